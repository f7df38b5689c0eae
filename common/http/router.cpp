/*
 * Finds the handler for a request's path and method, after checking host and origin, and adds CORS
 * headers to the reply. Each route is stored twice: in a tree of path segments that dispatch()
 * searches, and in a flat list that nest() replays into a parent's tree under a prefix. Captured
 * values stay raw views of the path until a route has been chosen, and are decoded only then.
 * Fallbacks serve paths the tree doesn't match. Refusals made before routing return at once, while
 * later ones leave through add_cors() like a handler's reply.
 */
#include "common/http/router.hpp"

#include <algorithm>
#include <cassert>
#include <stdexcept>

namespace common::http {

namespace {

// Names belong to the entry, not the node, so GET "/a/:id" and POST "/a/:key" share a node and
// each keeps its own name. An unset limit defers to the router's.
struct MethodEntry {
  std::string method;
  std::shared_ptr<const Handler> handler;
  std::optional<std::uint64_t> limit;
  std::vector<std::string> names;  // parameter names in pattern order
};

// Literal children are unique by text, and there is a single parameter child whatever the
// parameters are called.
struct Node {
  std::vector<std::pair<std::string, std::unique_ptr<Node>>> literals;
  std::unique_ptr<Node> param;
  std::vector<MethodEntry> here;       // routes ending at this node
  std::vector<MethodEntry> catch_all;  // "*name" routes below this node
};

struct Fallback {
  std::string prefix;  // "" for the top router's own
  std::shared_ptr<const Handler> handler;
  std::optional<std::uint64_t> limit;
};

struct RouteDefinition {
  std::string method;
  std::string pattern;
  std::shared_ptr<const Handler> handler;
  std::optional<std::uint64_t> limit;
};

// Splits "/a/b" into {"a","b"}; "/" gives nothing.
std::vector<std::string_view> split_path(std::string_view path) {
  // Empty segments are kept: "/a/" gives {"a", ""} and so differs from "/a". The pieces are views
  // into the argument, which match() relies on.
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (path.empty()) return out;
  for (;;) {
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

struct Match {
  const std::vector<MethodEntry>* entries = nullptr;
  std::vector<std::string_view> raw;  // captured raw values
};

// Depth-first search that tries literals, then the parameter, then the catch-all, and backs up
// when a branch fails. With "/users/me" and "/users/:id/x", the path "/users/me/x" first enters
// the literal "me", finds no "x", and then matches with id = "me". The method plays no part here.
bool match(const Node& node, const std::vector<std::string_view>& segs, std::size_t i,
           std::string_view path, Match& m) {
  if (i == segs.size()) {
    if (node.here.empty()) return false;
    m.entries = &node.here;
    return true;
  }
  const auto seg = segs[i];
  for (const auto& [lit, child] : node.literals) {
    if (lit == seg && match(*child, segs, i + 1, path, m)) return true;
  }
  if (node.param && !seg.empty()) {
    m.raw.push_back(seg);
    if (match(*node.param, segs, i + 1, path, m)) return true;
    // Undoes the capture of the failed branch; a leftover would shift later values against the
    // entry's names.
    m.raw.pop_back();
  }
  if (!node.catch_all.empty()) {
    std::string_view rest(seg.data(), static_cast<std::size_t>(path.data() + path.size() - seg.data()));
    if (!rest.empty()) {
      m.raw.push_back(rest);
      m.entries = &node.catch_all;
      return true;
    }
  }
  return false;
}

// Joins with one slash: "/api/" and "/x" give "/api/x", "/api" and "/" give "/api", and an empty
// prefix with "/" gives "/".
std::string join_prefix(std::string_view prefix, std::string_view pattern) {
  std::string p(prefix);
  while (!p.empty() && p.back() == '/') p.pop_back();
  if (pattern == "/" || pattern.empty()) return p.empty() ? "/" : p;
  if (pattern.front() != '/') p.push_back('/');
  p.append(pattern);
  return p;
}

bool under_prefix(std::string_view path, std::string_view prefix) {
  if (prefix.empty()) return true;
  if (path.substr(0, prefix.size()) != prefix) return false;
  // The match must end at a segment border: "/api" covers "/api" and "/api/x" but not "/apis".
  return path.size() == prefix.size() || path[prefix.size()] == '/';
}

const MethodEntry* find_method(const std::vector<MethodEntry>& entries, std::string_view method) {
  for (const auto& e : entries) {
    if (e.method == method) return &e;
  }
  // A HEAD route of its own wins; otherwise GET's handler answers. The recursion goes one level
  // deep, as "GET" can't come back here.
  if (method == "HEAD") return find_method(entries, "GET");
  return nullptr;
}

std::string allow_of(const std::vector<MethodEntry>& entries) {
  std::vector<std::string_view> names;
  for (const auto& e : entries) names.push_back(e.method);
  // HEAD is listed because find_method() serves it through GET: routes for GET and POST give
  // "GET,POST,HEAD".
  if (std::find(names.begin(), names.end(), "GET") != names.end() &&
      std::find(names.begin(), names.end(), "HEAD") == names.end())
    names.push_back("HEAD");
  std::string out;
  for (auto n : names) {
    if (!out.empty()) out.append(",");
    out.append(n);
  }
  return out;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// "host" or "host:port" with a loopback host and a port of 1 to 5 digits.
bool is_loopback_authority(std::string_view authority) {
  std::string_view host = authority;
  std::string_view port;
  // A bracketed IPv6 host is cut at its bracket so that its own colons aren't taken for the
  // port's: "[::1]:8080" gives "[::1]" and "8080".
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(0, close + 1);
    auto rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
      if (port.empty()) return false;
    }
  } else if (auto colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (port.empty()) return false;
  }
  // An empty port gets here only when no colon was given, and passes as "no port".
  if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  // The whole host is compared, so a longer name that merely begins with "localhost" fails.
  return iequal(host, "localhost") || host == "127.0.0.1" || host == "[::1]";
}

enum class Cors { None, AnyOrigin, Loopback };

}  // namespace

bool is_loopback_origin(std::string_view origin) {
  std::string_view rest;
  // The strict size test requires something after the scheme. What follows must be host and port
  // alone; a path would become part of the host or port and fail.
  if (origin.size() > 7 && iequal(origin.substr(0, 7), "http://")) {
    rest = origin.substr(7);
  } else if (origin.size() > 8 && iequal(origin.substr(0, 8), "https://")) {
    rest = origin.substr(8);
  } else {
    return false;
  }
  return is_loopback_authority(rest);
}

bool is_loopback_host(std::string_view host) { return is_loopback_authority(host); }

namespace {

// Echoes the origin unchecked in loopback mode, so dispatch() must have refused foreign origins
// first. The vary header is set even without an origin, since the reply would differ with one.
void add_cors(Reply& reply, Cors mode, std::optional<std::string_view> origin) {
  if (mode == Cors::AnyOrigin) {
    reply.set_header("access-control-allow-origin", "*");
  } else if (mode == Cors::Loopback) {
    reply.set_header("vary", "origin");
    if (origin) reply.set_header("access-control-allow-origin", std::string(*origin));
  }
}

}  // namespace

struct Router::Impl {
  Node root;
  std::vector<RouteDefinition> definitions;  // kept for nesting
  std::vector<Fallback> fallbacks;
  std::optional<std::uint64_t> limit;
  Cors cors = Cors::None;
  bool loopback_host = false;

  void insert(const RouteDefinition& definition) {
    Node* node = &root;
    MethodEntry entry{definition.method, definition.handler, definition.limit, {}};
    auto segs = split_path(definition.pattern);
    for (std::size_t i = 0; i < segs.size(); ++i) {
      auto seg = segs[i];
      if (!seg.empty() && seg.front() == '*') {
        // A throw may leave new nodes behind, but they hold no entries and so match nothing;
        // route() has not yet recorded the definition either.
        if (i + 1 != segs.size()) throw std::invalid_argument("catch-all must end a pattern");
        entry.names.emplace_back(seg.substr(1));
        // Stored on the node before the star, since the catch-all takes the rest of the path and
        // has no child.
        node->catch_all.push_back(std::move(entry));
        return;
      }
      if (!seg.empty() && seg.front() == ':') {
        entry.names.emplace_back(seg.substr(1));
        if (!node->param) node->param = std::make_unique<Node>();
        node = node->param.get();
        continue;
      }
      auto it = std::find_if(node->literals.begin(), node->literals.end(),
                             [&](const auto& l) { return l.first == seg; });
      if (it == node->literals.end()) {
        // Nodes live on the heap, so growth of this vector leaves pointers to them valid.
        node->literals.emplace_back(std::string(seg), std::make_unique<Node>());
        it = std::prev(node->literals.end());
      }
      node = it->second.get();
    }
    node->here.push_back(std::move(entry));
  }
};

Router::Router() : impl_(std::make_unique<Impl>()) {}
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

Router& Router::route(std::string_view method, std::string_view pattern, Handler handler,
                      std::optional<std::uint64_t> body_limit) {
  RouteDefinition definition{std::string(method), std::string(pattern),
                             std::make_shared<const Handler>(std::move(handler)), body_limit};
  impl_->insert(definition);
  impl_->definitions.push_back(std::move(definition));
  return *this;
}

// Copies the child's routes and fallbacks as they are now, writing its body limit into those
// without their own, because the child's limit isn't consulted at dispatch.
Router& Router::nest(std::string_view prefix, Router child) {
  auto& c = *child.impl_;
  for (auto& definition : c.definitions) {
    RouteDefinition nested{definition.method, join_prefix(prefix, definition.pattern), definition.handler,
                           definition.limit ? definition.limit : c.limit};
    impl_->insert(nested);
    impl_->definitions.push_back(std::move(nested));
  }
  for (auto& fb : c.fallbacks) {
    impl_->fallbacks.push_back(
        {join_prefix(prefix, fb.prefix.empty() ? "/" : fb.prefix), fb.handler,
         fb.limit ? fb.limit : c.limit});
  }
  // Longest prefix first, the top router's own fallback ("") last.
  std::stable_sort(impl_->fallbacks.begin(), impl_->fallbacks.end(),
                   [](const Fallback& a, const Fallback& b) { return a.prefix.size() > b.prefix.size(); });
  return *this;
}

Router& Router::fallback(Handler handler) {
  // A router has one fallback of its own; a second call replaces it and leaves nested ones alone.
  // Adding it at the end keeps the longest-first order.
  std::erase_if(impl_->fallbacks, [](const Fallback& f) { return f.prefix.empty(); });
  impl_->fallbacks.push_back({"", std::make_shared<const Handler>(std::move(handler)), std::nullopt});
  return *this;
}

Router& Router::body_limit(std::uint64_t bytes) {
  impl_->limit = bytes;
  return *this;
}

Router& Router::cors_allow_any() {
  impl_->cors = Cors::AnyOrigin;
  return *this;
}

Router& Router::cors_allow_loopback() {
  impl_->cors = Cors::Loopback;
  return *this;
}

Router& Router::require_loopback_host() {
  impl_->loopback_host = true;
  return *this;
}

async::Task<Reply> Router::dispatch(Request& request) const {
  const Impl& impl = *impl_;
  const auto path = request.path();
  const Cors cors = impl.cors;
  const auto origin = request.header("origin");

  if (impl.loopback_host) {
    if (auto host = request.header("host"); host && !is_loopback_host(*host))
      co_return Reply::text(403, "requests must name this machine as their host");
  }
  if (cors == Cors::Loopback && origin && !is_loopback_origin(*origin))
    co_return Reply::text(403, "cross-origin requests are allowed only from pages of this machine");
  // Preflights are answered before routing, whether or not the path exists. An OPTIONS request
  // lacking either header is routed like any other.
  if (cors != Cors::None && request.verb() == boost::beast::http::verb::options && origin &&
      request.header("access-control-request-method")) {
    Reply pre(200);
    add_cors(pre, cors, origin);
    pre.header("access-control-allow-methods", "*");
    pre.header("access-control-allow-headers", "*");
    co_return pre;
  }

  auto segs = split_path(path);
  Match m;
  const MethodEntry* entry = nullptr;
  std::optional<Reply> refusal;
  if (match(impl.root, segs, 0, path, m)) {
    entry = find_method(*m.entries, request.method());
    if (!entry) {
      // A path that matched under another method is a 405 and does not go on to the fallbacks.
      refusal.emplace(405);
      refusal->header("allow", allow_of(*m.entries));
    }
  }

  std::shared_ptr<const Handler> handler;
  // The route's or fallback's limit replaces the router's, and kDefaultBodyLimit applies when
  // neither is set.
  std::optional<std::uint64_t> limit = impl.limit;
  if (entry) {
    Params params;
    params.reserve(m.raw.size());
    for (std::size_t i = 0; i < m.raw.size(); ++i) {
      // Decoding after the match keeps an escaped slash inside its value: "a%2Fb" is one segment
      // and becomes "a/b". A plus stays a plus.
      auto decoded = percent_decode(m.raw[i], false);
      if (!decoded) {
        refusal.emplace(Reply::from_error(HttpError::bad_path()));
        break;
      }
      params.emplace_back(entry->names[i], std::move(*decoded));
    }
    if (!refusal) {
      request.set_params(std::move(params));
      handler = entry->handler;
      if (entry->limit) limit = entry->limit;
    }
  } else if (!refusal) {
    // The list is ordered longest prefix first, so the first hit is the most specific.
    for (const auto& fb : impl.fallbacks) {
      if (under_prefix(path, fb.prefix)) {
        handler = fb.handler;
        if (fb.limit) limit = fb.limit;
        break;
      }
    }
    if (!handler) refusal.emplace(404);
  }

  Reply reply;
  if (handler) {
    request.set_body_limit(limit.value_or(kDefaultBodyLimit));
    reply = co_await (*handler)(request);
  } else {
    // Without a handler a refusal has been set on each path above: 405, bad path or 404.
    reply = std::move(*refusal);
  }
  add_cors(reply, cors, origin);
  co_return reply;
}

}  // namespace common::http
