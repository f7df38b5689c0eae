#include <memory>

#include "runtime/ops/web_apis/fetch.hpp"

namespace runtime::ops::web_apis {

using host::OpError;

host::AsyncOpResult op_fetch(host::OpCall& call) {
  const std::string url = call.string_or_empty(0);
  HOST_TRY(options, call.json(1));
  FetchSettings settings;
  if (auto* s = call.state().try_borrow<FetchSettings>()) settings = *s;
  HOST_TRY(prepared, prepare_fetch(url, options, settings));

  auto completer = std::make_shared<host::Completer>(call.defer());
  prepared.request.abandon = completer->cancel_flag();
  // The completion runs on the client's shared transfer thread: it only hands the response over.
  // The result (base64 body, headers) is made on the isolate's thread when the op settles, so a
  // large body never holds up other tenants' exchanges; a runtime already gone drops it.
  auto done = [completer, debug = prepared.debug, url](FetchOutcome outcome) {
    if (!outcome.ok()) {
      completer->reject(OpError::other(outcome.error().message));
      return;
    }
    auto response = std::make_shared<FetchResponse>(std::move(*outcome));
    completer->complete_with([response, debug, url]() -> host::OpResult {
      return host::OpValue(fetch_result(debug, url, *response));
    });
  };
  HttpClient::shared().start(std::move(prepared.request), std::move(done));
  return host::AsyncOpResult::deferred();
}

}  // namespace runtime::ops::web_apis
