// WHATWG basic URL parser (special and non-special schemes, IPv4/IPv6 hosts, IDNA through ICU
// UTS #46) and the component record behind `op_url_parse`. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace runtime::ops::web_apis::url_parser {

// Why a URL was refused; each kind has one fixed message (`message()`).
class UrlError {
 public:
  enum class Kind {
    EmptyHost,
    IdnaError,
    InvalidPort,
    InvalidIpv4Address,
    InvalidIpv6Address,
    InvalidDomainCharacter,
    RelativeUrlWithoutBase,
    RelativeUrlWithCannotBeABaseBase,
    Overflow,
  };

  explicit UrlError(Kind kind) : kind_(kind) {}
  Kind kind() const { return kind_; }
  // The fixed text, e.g. "empty host".
  std::string_view message() const;
  // Debug form: the kind's name, e.g. "EmptyHost".
  std::string debug() const;
  bool operator==(const UrlError&) const = default;

 private:
  Kind kind_;
};

// A parsed URL. The host is kept in its serialised form; the path is kept serialised too
// ("/a/b" for the segments a and b, "" for no segments), or as the opaque path text.
struct Url {
  std::string scheme;
  std::string username;
  std::string password;
  bool has_host = false;
  std::string host;
  std::optional<std::uint16_t> port;
  bool opaque_path = false;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  bool is_special() const;
  // The URL serialiser's output.
  std::string href() const;
};

// Parses `input` against an optional base URL. `input` should be UTF-8; invalid sequences are
// read as U+FFFD.
common::Result<Url, UrlError> parse(std::string_view input, const Url* base = nullptr);

// The record handed to scripts: every member a string, see `components`.
struct UrlComponents {
  std::string href;
  std::string protocol;
  std::string hostname;
  std::string port;
  std::string pathname;
  std::string search;
  std::string hash;
  std::string host;
  std::string origin;
};

// `search`/`hash` keep a lone "?"/"#" for an empty query/fragment; `origin` is
// scheme "://" host [":" port] for every scheme.
UrlComponents components(const Url& url);
UrlComponents components(Url&& url);

// Parses the base (when given) and then the input against it; the base's error wins.
common::Result<UrlComponents, UrlError> parse_components(std::string_view input,
                                                         const std::optional<std::string_view>& base);

// The default port of a special scheme, or nullopt.
std::optional<std::uint16_t> default_port(std::string_view scheme);

}  // namespace runtime::ops::web_apis::url_parser
