// The storage HTTP API as a router to nest under "/api/storage": upload links, JSON and token
// uploads, listing, download, metadata and delete, all on the development tenant's storage of one
// platform service bundle, with a 100 MiB body limit. Requests a browser sends from a page of
// another origin are refused (403); no route answers with permissive CORS headers.
// Thread rule: the router is built once and then shared read-only by every connection; handlers
// keep no state between requests.
#pragma once

#include "common/http/router.hpp"
#include "platform/platform.hpp"

namespace site::storage_routes {

// The seven routes (relative to the nesting point):
//   POST   /upload-url      {"key","content_type","size_limit"?} -> 200 {"url","method","headers","expires_in"}
//   POST   /upload          {"key","data"(base64),"content_type","metadata"?} -> 201
//   PUT    /upload/*token   raw body -> 200 {"success":true}; unknown or used token 404, expired 410, too large 413
//   GET    /list            ?prefix=&limit= -> 200 [ {"key","metadata","last_modified"} ]
//   GET    /download/*key   -> 200 the bytes (nosniff; HTML, SVG and XML as attachments)
//   GET    /metadata/*key   -> 200 the metadata object
//   DELETE /delete/*key     -> 204
// Refusals of the JSON routes are {"error": message} with the error's status; a missing object is 404.
common::http::Router create_storage_routes(platform::platform::PlatformServices::Ptr platform);

}  // namespace site::storage_routes
