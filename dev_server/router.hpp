// The development platform server's router: its sixteen routes, the loopback-only CORS and Host
// rules over all of them, the 2 MiB limit on bodies read whole (the storage PUT streams without
// one), and the two informational routes.
// Thread rule: built once, then shared read-only by every connection.
#pragma once

#include "common/async/task.hpp"
#include "common/http/reply.hpp"
#include "common/http/request.hpp"
#include "common/http/router.hpp"
#include "dev_server/app_state.hpp"

namespace dev_server {

// The complete router over `platform` (the development tenant's bundle).
common::http::Router create_router(platform::platform::PlatformServices::Ptr platform);

// GET "/health": {"status":"healthy","service":"brisendal-dev-server","version":"0.1.0"}.
common::http::Reply health();
// GET "/api/tenant": the request tenant and the features this server offers.
common::http::Reply tenant_info(const common::http::Request& request);

}  // namespace dev_server
