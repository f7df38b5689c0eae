/*
 * Maps each method and path pattern to a coroutine handler and returns the finished router.
 * create_router places the platform bundle in one shared const AppState, and handler_of gives the
 * key-value, database and storage routes a share in it, so the state lives as long as a handler
 * that uses it. The two informational routes need no state and wrap plain functions in small
 * coroutines. The body limit, CORS and Host rules are chained on after the routes.
 */
#include "dev_server/router.hpp"

#include <memory>

#include "dev_server/db_routes.hpp"
#include "dev_server/kv_routes.hpp"
#include "dev_server/storage_routes.hpp"

// GCC 12 inlines the frame allocation of the coroutines below and then mistakes Asio's aligned
// frame allocator for a mismatched new/delete pair (a false positive).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace dev_server {

using common::Json;
using common::async::Task;
using common::http::Reply;
using common::http::Request;

namespace {

using Route = Task<Reply> (*)(const AppState&, Request&);

// The lambda is not a coroutine itself: it returns the route's task, which holds plain references
// to the state and the request. The handler's captured pointer keeps the state alive, so the
// handler has to outlive the task, and so does the request.
common::http::Handler handler_of(const std::shared_ptr<const AppState>& state, Route route) {
  return [state, route](Request& request) { return route(*state, request); };
}

}  // namespace

Reply health() {
  // Members are written in the order they are set. HealthIsByteExact compares the whole body, so
  // reordering these lines changes the reply.
  Json body = Json::object();
  body["status"] = "healthy";
  body["service"] = "brisendal-dev-server";
  body["version"] = "0.1.0";
  return Reply::json(200, body);
}

Reply tenant_info(const Request& request) {
  Json features = Json::object();
  features["kv"] = true;
  features["database"] = true;
  features["storage"] = true;
  features["queue"] = false;
  const std::string tenant = request_tenant(request);
  // Header present but without a text form, such as one holding byte 0x80: refused. With no header
  // at all both lookups come back empty, and the tenant from request_tenant stands.
  if (!request.header_text("x-tenant-id") && request.header("x-tenant-id")) {
    return json_error(400, "Invalid tenant id: " + shown(tenant));
  }
  Json body = Json::object();
  body["tenant_id"] = tenant;
  body["environment"] = "development";
  body["features"] = std::move(features);
  return Reply::json(200, body);
}

common::http::Router create_router(platform::platform::PlatformServices::Ptr platform) {
  auto state = std::make_shared<const AppState>(AppState{std::move(platform)});
  common::http::Router router;
  router.get("/api/kv/:namespace/:key", handler_of(state, kv_get))
      .put("/api/kv/:namespace/:key", handler_of(state, kv_put))
      .del("/api/kv/:namespace/:key", handler_of(state, kv_delete))
      .post("/api/kv/:namespace", handler_of(state, kv_list))
      .post("/api/db/:collection", handler_of(state, db_find))
      .post("/api/db/:collection/findOne", handler_of(state, db_find_one))
      .put("/api/db/:collection", handler_of(state, db_insert_one))
      .post("/api/db/:collection/update", handler_of(state, db_update_one))
      .del("/api/db/:collection/delete", handler_of(state, db_delete_one))
      .get("/api/storage", handler_of(state, storage_list))
      .post("/api/storage/upload", handler_of(state, storage_upload))
      .get("/api/storage/*key", handler_of(state, storage_get))
      // Streamed into storage as it arrives: the tenant's file-size limit bounds it, not 2 MiB.
      .route("PUT", "/api/storage/*key", handler_of(state, storage_put), common::http::kNoBodyLimit)
      .del("/api/storage/*key", handler_of(state, storage_delete))
      .get("/health", [](Request&) -> Task<Reply> { co_return health(); })
      .get("/api/tenant", [](Request& request) -> Task<Reply> { co_return tenant_info(request); })
      .body_limit(common::http::kDefaultBodyLimit)
      .cors_allow_loopback()
      .require_loopback_host();
  return router;
}

}  // namespace dev_server
