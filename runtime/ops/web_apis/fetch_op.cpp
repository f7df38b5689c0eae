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
  // The completion runs on the client's thread; the Completer hands the result to the isolate's
  // thread, and drops it on purpose when the runtime is already gone.
  auto done = [completer, debug = prepared.debug, url](FetchOutcome outcome) {
    if (!outcome.ok()) {
      completer->reject(OpError::other(outcome.error().message));
      return;
    }
    completer->resolve(fetch_result(debug, url, *outcome));
  };
  HttpClient::shared().start(std::move(prepared.request), std::move(done));
  return host::AsyncOpResult::deferred();
}

}  // namespace runtime::ops::web_apis
