/*
 * Turns a server error into a JSON reply; both public functions share one body builder, so their
 * JSON members agree.
 */
#include "site/error_reply.hpp"

#include "common/json.hpp"

namespace site::error {

namespace {

common::Json body_of(const ServerError& error) {
  common::Json body = common::Json::object();
  body["error"] = error.to_string();
  return body;
}

}  // namespace

std::string to_json_body(const ServerError& error) { return common::json_dump(body_of(error)); }

common::http::Reply to_reply(const ServerError& error) {
  auto reply = common::http::Reply::json(error.status(), body_of(error));
  // In the kind table only AuthenticationFailed has status 401.
  if (error.status() == 401) reply.header("www-authenticate", "Bearer");
  return reply;
}

}  // namespace site::error
