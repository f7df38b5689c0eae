/*
 * Turns the manifest's JSON text into a Manifest, or into the reader's error. Each nested struct
 * has a small function that hands Reader a constant table, whose entries pair a JSON key with a
 * callback that fills one member. Control starts in read_manifest, enters read_root and descends
 * through those callbacks, with a single Reader passed by reference all the way down. A false
 * result goes straight back up, and read_manifest then asks the Reader what went wrong. The
 * meaning of the values, such as which version is acceptable, is not judged here.
 */
#include <limits>

#include "site/manifest.hpp"

namespace site::manifest {
namespace {

using record_reader::Reader;

// These bounds go to read_unsigned together with a type name ("u32" or "u64"), so the bound and
// the name have to be changed as a pair.
constexpr std::uint64_t kU32 = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kU64 = std::numeric_limits<std::uint64_t>::max();

// A free function around the member call, so that it can be passed as the inner reader to
// read_optional and read_list.
bool read_str(Reader& r, std::string& v) { return r.read_string(v); }
bool read_opt_str(Reader& r, std::optional<std::string>& v) { return r.read_optional(v, read_str); }
bool read_strings(Reader& r, std::vector<std::string>& v) { return r.read_list(v, read_str); }

template <class T>
using Field = Reader::Field<T>;

bool read_function_route(Reader& r, FunctionRoute& out) {
  // The flag is false where the member is a std::optional and true for plain members, here and in
  // the tables below, so making a member optional means changing both its flag and its reader. The
  // array size must follow the number of entries: too small does not compile, too large leaves
  // value-initialised entries at the end.
  static constexpr std::array<Field<FunctionRoute>, 4> fields{{
      {"path", true, [](Reader& r, FunctionRoute& o) { return read_str(r, o.path); }},
      {"name", false, [](Reader& r, FunctionRoute& o) { return read_opt_str(r, o.name); }},
      {"methods", true, [](Reader& r, FunctionRoute& o) { return read_strings(r, o.methods); }},
      {"file", false, [](Reader& r, FunctionRoute& o) { return read_opt_str(r, o.file); }},
  }};
  return r.read_record(out, "struct FunctionRoute", fields);
}

// Has the same shape as read_str, so it serves both as the body of a callback and as the inner
// reader of an optional list.
bool read_function_routes(Reader& r, std::vector<FunctionRoute>& v) { return r.read_list(v, read_function_route); }

bool read_dynamic(Reader& r, DynamicRoutes& out) {
  static constexpr std::array<Field<DynamicRoutes>, 2> fields{{
      {"api", false, [](Reader& r, DynamicRoutes& o) { return read_opt_str(r, o.api); }},
      {"serverRoutes", false, [](Reader& r, DynamicRoutes& o) { return read_opt_str(r, o.serverRoutes); }},
  }};
  return r.read_record(out, "struct DynamicRoutes", fields);
}

bool read_routing(Reader& r, RoutingConfig& out) {
  // "functions" here is a bare list of routes, unlike the root's "functions", an object with its
  // own switch, bundle and metadata.
  static constexpr std::array<Field<RoutingConfig>, 4> fields{{
      {"prerendered", true, [](Reader& r, RoutingConfig& o) { return read_strings(r, o.prerendered); }},
      {"assets", true, [](Reader& r, RoutingConfig& o) { return read_strings(r, o.assets); }},
      {"dynamic", true, [](Reader& r, RoutingConfig& o) { return read_dynamic(r, o.dynamic); }},
      {"functions", false,
       [](Reader& r, RoutingConfig& o) { return r.read_optional(o.functions, read_function_routes); }},
  }};
  return r.read_record(out, "struct RoutingConfig", fields);
}

bool read_routes(Reader& r, RouteConfig& out) {
  static constexpr std::array<Field<RouteConfig>, 2> fields{{
      {"include", true, [](Reader& r, RouteConfig& o) { return read_strings(r, o.include); }},
      {"exclude", true, [](Reader& r, RouteConfig& o) { return read_strings(r, o.exclude); }},
  }};
  return r.read_record(out, "struct RouteConfig", fields);
}

bool read_env(Reader& r, EnvConfig& out) {
  static constexpr std::array<Field<EnvConfig>, 1> fields{{
      {"prefix", true, [](Reader& r, EnvConfig& o) { return read_str(r, o.prefix); }},
  }};
  return r.read_record(out, "struct EnvConfig", fields);
}

bool read_features(Reader& r, Features& out) {
  static constexpr std::array<Field<Features>, 5> fields{{
      {"ssr", true, [](Reader& r, Features& o) { return r.read_bool(o.ssr); }},
      {"prerendering", true, [](Reader& r, Features& o) { return r.read_bool(o.prerendering); }},
      {"polyfill", true, [](Reader& r, Features& o) { return r.read_bool(o.polyfill); }},
      {"streaming", true, [](Reader& r, Features& o) { return r.read_bool(o.streaming); }},
      {"compression", true, [](Reader& r, Features& o) { return r.read_bool(o.compression); }},
  }};
  return r.read_record(out, "struct Features", fields);
}

bool read_functions_metadata(Reader& r, FunctionsMetadata& out) {
  static constexpr std::array<Field<FunctionsMetadata>, 2> fields{{
      {"count", true, [](Reader& r, FunctionsMetadata& o) { return r.read_unsigned(o.count, kU64, "u64"); }},
      {"buildTime", true, [](Reader& r, FunctionsMetadata& o) { return read_str(r, o.buildTime); }},
  }};
  return r.read_record(out, "struct FunctionsMetadata", fields);
}

bool read_functions(Reader& r, FunctionsConfig& out) {
  static constexpr std::array<Field<FunctionsConfig>, 4> fields{{
      {"enabled", true, [](Reader& r, FunctionsConfig& o) { return r.read_bool(o.enabled); }},
      {"bundle", true, [](Reader& r, FunctionsConfig& o) { return read_str(r, o.bundle); }},
      {"routes", true, [](Reader& r, FunctionsConfig& o) { return read_function_routes(r, o.routes); }},
      {"metadata", true, [](Reader& r, FunctionsConfig& o) { return read_functions_metadata(r, o.metadata); }},
  }};
  return r.read_record(out, "struct FunctionsConfig", fields);
}

// Reads into a 64-bit local, then narrows. With kU32 as the bound, 4294967295 is the largest
// version expected, so the cast keeps the value.
bool read_version(Reader& r, Manifest& o) {
  std::uint64_t v = 0;
  if (!r.read_unsigned(v, kU32, "u32")) return false;
  o.version = static_cast<std::uint32_t>(v);
  return true;
}

bool read_root(Reader& r, Manifest& out) {
  // The key "static" fills static_, because static is a reserved word in C++. "version" names its
  // function directly, since read_version already takes the whole Manifest.
  static constexpr std::array<Field<Manifest>, 10> fields{{
      {"version", true, read_version},
      {"runtime", true, [](Reader& r, Manifest& o) { return read_str(r, o.runtime); }},
      {"entrypoint", true, [](Reader& r, Manifest& o) { return read_str(r, o.entrypoint); }},
      {"static", true, [](Reader& r, Manifest& o) { return read_str(r, o.static_); }},
      {"routing", true, [](Reader& r, Manifest& o) { return read_routing(r, o.routing); }},
      {"routes", true, [](Reader& r, Manifest& o) { return read_routes(r, o.routes); }},
      {"env", true, [](Reader& r, Manifest& o) { return read_env(r, o.env); }},
      {"features", true, [](Reader& r, Manifest& o) { return read_features(r, o.features); }},
      {"metadata", true, [](Reader& r, Manifest& o) { return r.read_value_map(o.metadata); }},
      {"functions", false, [](Reader& r, Manifest& o) { return r.read_optional(o.functions, read_functions); }},
  }};
  return r.read_record(out, "struct Manifest", fields);
}

}  // namespace

common::Result<Manifest, record_reader::ReadError> read_manifest(std::string_view text) {
  Reader reader(text);
  Manifest manifest;
  // finish() runs after the root has been read and is skipped when that failed, so the first error
  // is the one reported. A partly filled manifest is dropped on failure.
  if (read_root(reader, manifest) && reader.finish()) return manifest;
  // error() is dereferenced without a test, so either kind of failure must have left an error in
  // the reader.
  return common::Err(*reader.error());
}

}  // namespace site::manifest
