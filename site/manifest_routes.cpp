/*
 * Decides how a request path is served, using the lists and patterns of a loaded manifest.
 * route_decision trims the path and then tries the sources in a fixed order: named functions,
 * prerendered files, static assets, dynamic patterns, and last the include and exclude lists. The
 * first source that applies ends the search, so moving a step changes which one wins for a path
 * listed twice. The Manifest methods here do not modify the manifest; the logger is the one thing
 * they share beyond it.
 */
#include <array>

#include "common/log.hpp"
#include "site/manifest.hpp"

namespace site::manifest {
namespace {

constexpr const char* kLogTarget = "server_integration::manifest";

// The logger is looked up once, on the first call, and the static keeps it for later ones. C++
// makes that initialisation safe when threads arrive together.
spdlog::logger& logger() {
  static const auto l = common::log::get(kLogTarget);
  return *l;
}

// UTF-8 encodings of the Unicode White_Space characters beyond ASCII.
constexpr std::array<std::string_view, 19> kWideSpaces{
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
    "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
    "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};

// The range '\t' to '\r' takes in tab, line feed, vertical tab, form feed and carriage return,
// independent of the locale.
bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Gives the byte length of one leading space character, or 0 when there is none, which is what
// ends the loop in normalize_path. A no-break space, for instance, counts as 2.
std::size_t leading_space(std::string_view s) {
  if (s.empty()) return 0;
  if (is_ascii_space(s.front())) return 1;
  for (auto w : kWideSpaces) {
    if (s.starts_with(w)) return w.size();
  }
  return 0;
}

std::size_t trailing_space(std::string_view s) {
  if (s.empty()) return 0;
  if (is_ascii_space(s.back())) return 1;
  for (auto w : kWideSpaces) {
    if (s.ends_with(w)) return w.size();
  }
  return 0;
}

// Removes every slash at the end: "/docs//" becomes "/docs" and "/" becomes empty. Callers append
// ".html" or "/index.html" to the result, so the root still yields "/index.html".
std::string_view strip_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

bool contains(const std::vector<std::string>& list, std::string_view value) {
  for (const auto& entry : list) {
    if (entry == value) return true;
  }
  return false;
}

// The list as ["a", "b"] with each entry quoted and escaped.
std::string quoted_list(const std::vector<std::string>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ", ";
    // Bytes that are not valid UTF-8 are replaced; the library's default handler would throw, and
    // a log line could then break routing.
    out += common::Json(list[i]).dump(-1, ' ', false, common::Json::error_handler_t::replace);
  }
  return out + "]";
}

// The first named route whose path matches; `tolerant` also accepts the path with or without
// trailing slashes.
const FunctionRoute* find_function(const std::vector<FunctionRoute>& routes, std::string_view path, bool tolerant) {
  const bool ends_with_slash = path.ends_with('/');
  const std::string_view stripped = strip_trailing_slashes(path);
  for (const auto& route : routes) {
    // Nameless routes are skipped, which lets route_decision dereference the name of whatever is
    // returned.
    if (!route.name) continue;
    const std::string_view p = route.path;
    bool match = p == path;
    if (!match && tolerant) {
      // With a trailing slash, the route must equal the path without its slashes: "/a/" finds
      // "/a". Without one, the route may have exactly one more slash: "/a" finds "/a/" but not
      // "/a//".
      match = ends_with_slash ? p == stripped
                              : (p.size() == path.size() + 1 && p.starts_with(path) && p.back() == '/');
    }
    if (match) return &route;
  }
  return nullptr;
}

}  // namespace

// Trims spaces at both ends and keeps slashes, so " /docs/ " gives "/docs/". The result is a view
// into the caller's text, which must outlive it, or the literal "/".
std::string_view normalize_path(std::string_view path) {
  while (std::size_t n = leading_space(path)) path.remove_prefix(n);
  while (std::size_t n = trailing_space(path)) path.remove_suffix(n);
  return path.empty() ? std::string_view("/") : path;
}

bool Manifest::matches_pattern(std::string_view path, std::string_view pattern) {
  if (pattern == "/*") return true;
  if (pattern.size() > 2 && pattern.ends_with("/*")) {
    std::string_view base = pattern;
    while (base.ends_with("/*")) base.remove_suffix(2);
    if (base.empty()) return true;
    // By whole segments: "/api/*" covers "/api" and "/api/x", not "/apiary".
    return path.starts_with(base) && (path.size() == base.size() || path[base.size()] == '/' || base.back() == '/');
  }
  return path == pattern;
}

bool Manifest::is_prerendered(std::string_view path) const {
  const auto& list = routing.prerendered;
  // Tested once up front, because quoted_list would otherwise build a string of the whole list on
  // each request.
  const bool debug = logger().should_log(spdlog::level::debug);
  if (debug) logger().debug("Checking if '{}' is prerendered. Available: {}", path, quoted_list(list));
  if (contains(list, path)) {
    if (debug) logger().debug("Direct match found for '{}'", path);
    return true;
  }
  const std::string_view stripped = strip_trailing_slashes(path);
  // The root is left out, as its stripped form is empty and would ask for ".html".
  if (path != "/") {
    const std::string html = std::string(stripped) + ".html";
    if (contains(list, html)) {
      if (debug) logger().debug("HTML extension match found: '{}' -> '{}'", path, html);
      return true;
    }
  }
  // The index file is tried just for paths ending in a slash: "/docs/" looks for
  // "/docs/index.html", while "/docs" does not.
  if (path == "/" || path.ends_with('/')) {
    const std::string index = std::string(stripped) + "/index.html";
    if (debug) logger().debug("Checking index path: '{}' -> '{}'", path, index);
    if (contains(list, index)) {
      if (debug) logger().debug("Index.html match found for '{}'", path);
      return true;
    }
    return false;
  }
  if (debug) logger().debug("No prerendered match for '{}'", path);
  return false;
}

RouteDecision Manifest::route_decision(std::string_view raw_path) const {
  const std::string_view path = normalize_path(raw_path);
  const bool debug = logger().should_log(spdlog::level::debug);
  if (debug) logger().debug("🔍 Checking path: '{}' (normalized: '{}')", raw_path, path);

  const FunctionRoute* function = nullptr;
  // The functions section is asked first and forgives trailing slashes; routing.functions is a
  // fallback that wants the exact path.
  if (functions && functions->enabled) function = find_function(functions->routes, path, true);
  if (!function && routing.functions) function = find_function(*routing.functions, path, false);
  if (function) {
    if (debug) logger().debug("✅ Path '{}' matches function: '{}'", path, *function->name);
    return RouteDecision::function(*function->name);
  }

  if (is_prerendered(path)) {
    // A path that names a directory ("/", "/docs/") is served from its ".html" sibling or its
    // "index.html", never from the directory entry itself.
    const std::string_view stripped = strip_trailing_slashes(path);
    std::string file;
    // "/docs" gives "/docs" when that entry is listed, else "/docs.html", which is_prerendered has
    // just found. "/docs/" prefers a listed "/docs.html" over "/docs/index.html".
    if (!path.ends_with('/')) {
      file = contains(routing.prerendered, path) ? std::string(path) : std::string(stripped) + ".html";
    } else if (std::string html = std::string(stripped) + ".html"; path != "/" && contains(routing.prerendered, html)) {
      file = std::move(html);
    } else {
      file = std::string(stripped) + "/index.html";
    }
    if (debug) logger().debug("✅ Path '{}' is prerendered -> '{}'", path, file);
    return RouteDecision::prerendered(std::move(file));
  }
  if (debug) logger().debug("❌ Path '{}' is NOT prerendered", path);

  if (contains(routing.assets, path)) return RouteDecision::static_asset(std::string(path));

  const auto& dynamic = routing.dynamic;
  // Both dynamic patterns come before the include and exclude lists, so an excluded path that
  // matches one is still dynamic.
  if (dynamic.api && matches_pattern(path, *dynamic.api)) return RouteDecision::dynamic();
  if (dynamic.serverRoutes && matches_pattern(path, *dynamic.serverRoutes)) return RouteDecision::dynamic();

  const auto matches_any = [&](const std::vector<std::string>& patterns) {
    for (const auto& p : patterns) {
      if (matches_pattern(path, p)) return true;
    }
    return false;
  };
  if (!routes.include.empty() && !matches_any(routes.include)) return RouteDecision::not_found();
  if (matches_any(routes.exclude)) return RouteDecision::not_found();
  return RouteDecision::dynamic();
}

}  // namespace site::manifest
