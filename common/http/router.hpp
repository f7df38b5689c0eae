// Router: method + path patterns ("/api/kv/:key", catch-all "/files/*rest") matched on the raw
// path segments — literals before parameters before a catch-all — then percent-decoded parameters
// (a segment that does not decode to UTF-8 is 400). Nested routers under a prefix, fallbacks, 404
// for an unknown path, 405 with Allow for a known path, a body limit per router or route, optional
// CORS (any origin, or loopback origins only) and an optional loopback-Host rule.
// Thread rule: built on one thread, then shared read-only (dispatch is const and lock-free).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/async/task.hpp"
#include "common/http/reply.hpp"
#include "common/http/request.hpp"

namespace common::http {

using Handler = std::function<async::Task<Reply>(Request&)>;

// Body limit of a router that sets none: 2 MiB.
inline constexpr std::uint64_t kDefaultBodyLimit = 2'097'152;
// A route limit that lets a body of any length through (the handler bounds what it keeps).
inline constexpr std::uint64_t kNoBodyLimit = UINT64_MAX;

// True for an Origin naming a page of this machine: "http" or "https", host "localhost",
// "127.0.0.1" or "[::1]" (ASCII case ignored), any port, nothing after it.
bool is_loopback_origin(std::string_view origin);
// True for a Host header naming this machine: "localhost", "127.0.0.1" or "[::1]", any port.
bool is_loopback_host(std::string_view host);

class Router {
 public:
  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  // Adds a route; `method` is upper case ("GET"). A HEAD request uses the GET route when no HEAD
  // route exists. Pattern segments: "literal", ":name" (one non-empty segment), "*name" (the rest
  // of the path, one or more characters, slashes kept; last only).
  // `body_limit` overrides the router's limit for this route alone.
  Router& route(std::string_view method, std::string_view pattern, Handler handler,
                std::optional<std::uint64_t> body_limit = std::nullopt);
  Router& get(std::string_view pattern, Handler h) { return route("GET", pattern, std::move(h)); }
  Router& post(std::string_view pattern, Handler h) { return route("POST", pattern, std::move(h)); }
  Router& put(std::string_view pattern, Handler h) { return route("PUT", pattern, std::move(h)); }
  Router& del(std::string_view pattern, Handler h) { return route("DELETE", pattern, std::move(h)); }
  // Mounts `child` under `prefix` ("/api/storage"): its routes, its fallback for paths under the
  // prefix that none of its routes knows, and its body limit for both (when it sets one).
  Router& nest(std::string_view prefix, Router child);
  // Answers every path no route knows (instead of the empty 404).
  Router& fallback(Handler handler);
  // Body limit of this router's routes (kDefaultBodyLimit when never set).
  Router& body_limit(std::uint64_t bytes);
  // Cross-origin requests from any origin: every reply carries "access-control-allow-origin: *";
  // a preflight (OPTIONS with origin and access-control-request-method) is answered 200 with "*"
  // for the allowed methods and headers, without reaching a route. Honoured on the top router.
  Router& cors_allow_any();
  // Cross-origin requests only from pages of this machine (is_loopback_origin): their Origin is
  // echoed in "access-control-allow-origin" with "vary: origin", and their preflight answered 200
  // with "*" for the allowed methods and headers. A request carrying any other Origin, preflight or
  // not, is answered 403 without reaching a route. Honoured on the top router.
  Router& cors_allow_loopback();
  // A request whose Host is not a loopback name (is_loopback_host) is answered 403 before routing:
  // a page of another site reaching a local server by DNS rebinding names its own host. A request
  // without Host passes. Honoured on the top router.
  Router& require_loopback_host();

  // Picks the handler, sets the request's parameters and body limit, and runs it.
  async::Task<Reply> dispatch(Request& request) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace common::http
