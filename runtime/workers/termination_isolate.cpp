// The stopper of a JavaScript runtime's isolate: its thread-safe handle stops the running script;
// a stop that no script consumed is cancelled on the isolate's own thread.
#include "runtime/host/js_runtime.hpp"
#include "runtime/workers/termination.hpp"

namespace runtime::termination {

namespace {

class RuntimeStopper final : public IsolateStopper {
 public:
  explicit RuntimeStopper(host::IsolateHandle handle) : handle_(std::move(handle)) {}
  void terminate() override { handle_.terminate(); }
  void cancel_pending() override { handle_.cancel_pending(); }

 private:
  host::IsolateHandle handle_;
};

}  // namespace

std::shared_ptr<IsolateStopper> isolate_stopper(const host::JsRuntime& runtime) {
  return std::make_shared<RuntimeStopper>(runtime.isolate_handle());
}

}  // namespace runtime::termination
