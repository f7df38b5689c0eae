/*
 * Turns a ServerError into a JSON reply with its status and its text under "error".
 */
#include "server_integration/error_reply.hpp"

#include "common/json.hpp"

namespace server_integration::error {

common::http::Reply to_reply(const ServerError& error) {
  common::Json body = common::Json::object();
  body["error"] = error.to_string();
  auto reply = common::http::Reply::json(error.status(), body);
  // HTTP requires a 401 to name an authentication scheme.
  if (error.status() == 401) reply.header("www-authenticate", "Bearer");
  return reply;
}

}  // namespace server_integration::error
