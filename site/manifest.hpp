// The build manifest ("manifest.json") as plain records, its strict reader, and the route decision
// of a request path. A Manifest is an immutable value once read: copies are deep and share nothing,
// and its const operations may run on any thread at once.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "site/record_reader.hpp"

namespace site::manifest {

// Field names are the JSON keys ("static" is spelled static_).
struct FunctionRoute {
  std::string path;
  std::optional<std::string> name;  // a route without a name is never chosen
  std::vector<std::string> methods;
  std::optional<std::string> file;
  bool operator==(const FunctionRoute&) const = default;
};

struct DynamicRoutes {
  std::optional<std::string> api;
  std::optional<std::string> serverRoutes;
  bool operator==(const DynamicRoutes&) const = default;
};

struct RoutingConfig {
  std::vector<std::string> prerendered;
  std::vector<std::string> assets;
  DynamicRoutes dynamic;
  std::optional<std::vector<FunctionRoute>> functions;
  bool operator==(const RoutingConfig&) const = default;
};

struct RouteConfig {
  std::vector<std::string> include;
  std::vector<std::string> exclude;
  bool operator==(const RouteConfig&) const = default;
};

struct EnvConfig {
  std::string prefix;
  bool operator==(const EnvConfig&) const = default;
};

struct Features {
  bool ssr = false;
  bool prerendering = false;
  bool polyfill = false;
  bool streaming = false;
  bool compression = false;
  bool operator==(const Features&) const = default;
};

struct FunctionsMetadata {
  std::uint64_t count = 0;
  std::string buildTime;
  bool operator==(const FunctionsMetadata&) const = default;
};

struct FunctionsConfig {
  bool enabled = false;
  std::string bundle;
  std::vector<FunctionRoute> routes;
  FunctionsMetadata metadata;
  bool operator==(const FunctionsConfig&) const = default;
};

// The classification of one request path.
struct RouteDecision {
  enum class Kind : std::uint8_t { Prerendered, StaticAsset, Dynamic, Function, NotFound };
  Kind kind = Kind::NotFound;
  // The prerendered file, the asset's path or the function's name; empty for the other kinds.
  std::string value;

  static RouteDecision prerendered(std::string file) { return {Kind::Prerendered, std::move(file)}; }
  static RouteDecision static_asset(std::string path) { return {Kind::StaticAsset, std::move(path)}; }
  static RouteDecision dynamic() { return {Kind::Dynamic, {}}; }
  static RouteDecision function(std::string name) { return {Kind::Function, std::move(name)}; }
  static RouteDecision not_found() { return {Kind::NotFound, {}}; }
  bool operator==(const RouteDecision&) const = default;
};

struct Manifest {
  std::uint32_t version = 0;
  std::string runtime;
  std::string entrypoint;
  std::string static_;
  RoutingConfig routing;
  RouteConfig routes;
  EnvConfig env;
  Features features;
  std::map<std::string, common::Json> metadata;
  std::optional<FunctionsConfig> functions;

  // Classifies a request path (the URI's path, not decoded): function routes, then prerendered
  // pages, assets, dynamic patterns, and the include and exclude lists. Never fails.
  RouteDecision route_decision(std::string_view path) const;
  // Whether a normalized path names a prerendered page (directly, with ".html", or as a
  // directory's "index.html").
  bool is_prerendered(std::string_view path) const;
  // "/*" matches every path; "base/*" (trailing "/*" repeated or not) matches "base" and every
  // path below it, segment by segment; any other pattern matches only itself.
  static bool matches_pattern(std::string_view path, std::string_view pattern);

  bool operator==(const Manifest&) const = default;
};

// Reads a manifest from JSON text by the strict record rules (see record_reader.hpp).
common::Result<Manifest, record_reader::ReadError> read_manifest(std::string_view text);

// Removes leading and trailing Unicode White_Space; an empty result is "/".
std::string_view normalize_path(std::string_view path);

}  // namespace site::manifest
