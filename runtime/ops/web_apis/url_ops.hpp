// `op_url_parse` of the web API extension: argument conversion over the host layer, parsing in
// url_parser.hpp. Runs on the isolate's thread.
#pragma once

#include "runtime/host/op_call.hpp"
#include "runtime/host/op_error.hpp"

namespace runtime::ops::web_apis {

// (url, base) -> {href, protocol, hostname, port, pathname, search, hash, host, origin}.
// A non-string url is read as ""; a null/undefined base means none, any other non-string base
// is read as "". A refused URL (or base) throws URIError with the parser's message.
host::OpResult op_url_parse(host::OpCall& call);

}  // namespace runtime::ops::web_apis
