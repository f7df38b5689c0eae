// The HTTP answer of a server error: its kind's status and {"error": display text}; an
// authentication failure also names the accepted scheme. Thread rule: pure functions.
#pragma once

#include "common/http/reply.hpp"
#include "site/error.hpp"

namespace site::error {

// Status by kind (status_of), a JSON body whose single member "error" holds the display text, and
// for 401 a "www-authenticate" header naming the Bearer scheme.
common::http::Reply to_reply(const ServerError& error);
// That body alone, compact: {"error":"Rate limit exceeded"}.
std::string to_json_body(const ServerError& error);

}  // namespace site::error
