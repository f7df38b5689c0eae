/*
 * Answers the preview's HTTP requests. The router picks the health answer, the storage routes or
 * the fallback; the fallback turns the request into metadata, lets the context builder settle the
 * tenant, then passes the context to the service. A failed result at either step becomes a
 * plain-text reply, and without a context the service is not called. The state is const and held
 * by shared pointer, so a running request keeps it alive.
 */
#include "cli/commands/preview/request_handler.hpp"

#include <cctype>
#include <chrono>
#include <utility>

#include "common/log.hpp"
#include "site/storage_routes.hpp"

namespace brisendal::commands::preview {

namespace {

using common::http::Reply;
using common::http::Request;
using request_service::context::ContextBuilder;
using request_service::context::RequestContext;
using request_service::context::RequestMetadata;

// Loggers are never dropped and are reconfigured in place: one lookup serves every request.
const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = common::log::get("brisendal::commands::preview");
  return logger;
}

// Visible ASCII (0x20 to 0x7E) and tab only.
bool is_visible_ascii(std::string_view value) {
  for (char c : value) {
    // The cast makes bytes from 0x80 up count as 128 to 255 whether or not char is signed. An
    // empty value has no byte to reject and passes.
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return false;
  }
  return true;
}

// Copies the value out, so the result does not depend on the request's storage. A header that is
// present but empty gives an empty string, not nothing.
std::optional<std::string> usable(std::optional<std::string_view> value) {
  if (!value || !is_visible_ascii(*value)) return std::nullopt;
  return std::string(*value);
}

std::string lower(std::string_view text) {
  std::string out(text);
  // tolower is undefined for negative values other than EOF, hence the cast before the call.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A plain-text failure answer. The text may repeat parts of the request, so browsers are told
// not to read it as anything else.
Reply failure(unsigned status, std::string body) {
  Reply reply = Reply::text(status, std::move(body));
  reply.header("x-content-type-options", "nosniff");
  // HTTP requires a 401 to name the scheme the client should use.
  if (status == 401) reply.header("www-authenticate", "Bearer");
  return reply;
}

double elapsed_ms(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

std::string refused_hint() {
  return std::string("For a local preview set ") +
         std::string(request_service::context::k_environment_switch) +
         "=development; otherwise list the accepted credentials in " +
         std::string(request_service::context::k_accepted_credentials_env) +
         " and send one as \"Authorization: Bearer <credential>\".";
}

std::optional<std::string> extract_header(const Request& request, std::string_view name) {
  return usable(request.header(name));
}

std::optional<std::string> extract_client_ip(const Request& request) {
  // The presence of the first header decides, not its usability: when it holds a byte outside the
  // accepted range the result is nothing, and "x-real-ip" is not consulted.
  if (auto forwarded = request.header("x-forwarded-for")) return usable(forwarded);
  return usable(request.header("x-real-ip"));
}

RequestMetadata request_metadata(const Request& request) {
  RequestMetadata metadata;
  metadata.client_ip = extract_client_ip(request);
  metadata.user_agent = extract_header(request, "user-agent");
  metadata.path = std::string(request.path().empty() ? std::string_view("/") : request.path());
  metadata.method = std::string(request.method());
  for (const auto& field : request.headers()) {
    const std::string_view value(field.value().data(), field.value().size());
    // One unusable value drops only its own pair; the request still goes on with the other
    // headers.
    if (!is_visible_ascii(value)) continue;
    metadata.headers.emplace_back(lower(std::string_view(field.name_string().data(), field.name_string().size())),
                                  std::string(value));
  }
  return metadata;
}

site::error::ServerResult<RequestContext> create_request_context(const Request& request,
                                                                               const AppState& state) {
  ContextBuilder builder;
  // A missing header and one with unusable bytes both reach the builder as an empty string, so it
  // cannot tell them apart.
  builder.authorization(extract_header(request, "authorization").value_or(std::string()))
      .platform_services(state.platform)
      .manifest(state.manifest)
      .metadata(request_metadata(request))
      .use_development_tenant(state.tenants.development)
      .credentials(state.tenants.credentials);
  return builder.build();
}

// Runs in two steps that fail differently: a context error keeps its own status, a service error
// becomes 500. The state is taken by value so that the coroutine frame owns a share across the
// suspension; the request is only referenced and must outlive the task, as `path` may view its
// storage. The logged time ends when the service hands back its reply.
common::async::Task<Reply> handle_request_with_state(std::shared_ptr<const AppState> state, Request& request) {
  const auto start = std::chrono::steady_clock::now();
  const std::string_view path = request.path().empty() ? std::string_view("/") : request.path();

  auto context = create_request_context(request, *state);
  if (!context) {
    const std::string text = "Failed to build context: " + context.error().to_string();
    log()->error("Failed to create context: {}", text);
    std::string body = "Context creation failed: " + text;
    // The hint helps only when a credential was refused, so other statuses end after the error
    // text.
    if (context.error().status() == 401) body.append("\n").append(refused_hint()).append("\n");
    co_return failure(context.error().status(), std::move(body));
  }

  auto reply = co_await state->service->handle_request(request, std::move(context).value());
  if (!reply) {
    const std::string message = reply.error().to_string();
    log()->error("Request handling failed: {}", message);
    log()->info("📊 Request failed: {} - {:.2f}ms", path, elapsed_ms(start));
    co_return failure(500, "Error: " + message);
  }
  // One fixed text for every answer (log parsers match it); a failed request's status and cause
  // stand on its own failure line.
  log()->info("📊 Request completed: {} - {:.2f}ms", path, elapsed_ms(start));
  co_return std::move(reply).value();
}

common::async::Task<Reply> health_check(Request&) { co_return Reply::text(200, "OK"); }

common::http::Router create_router(std::shared_ptr<const AppState> state) {
  common::http::Router router;
  router.get("/health", health_check);
  router.nest("/api/storage", site::storage_routes::create_storage_routes(state->platform));
  // The lambda is not a coroutine itself: it copies the pointer into the task it returns, which
  // therefore does not rely on the lambda's capture.
  router.fallback([state](Request& request) { return handle_request_with_state(state, request); });
  router.body_limit(k_body_limit);
  return router;
}

}  // namespace brisendal::commands::preview
