// The tenant worker's commands and the command loop that runs them on the worker thread. The
// loop is generic over the isolate owner (WorkerCore, or a test double) and owns it alone.
// Thread rule: run_command_loop runs on the worker thread's own scheduler, nowhere else.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/async/channel.hpp"
#include "common/async/oneshot.hpp"
#include "common/async/task.hpp"
#include "common/result.hpp"
#include "runtime/isolate/types.hpp"

namespace runtime::worker {

template <class T>
using Reply = common::async::OneshotSender<common::Result<T, types::RuntimeError>>;

struct ExecuteRequest {
  types::HttpRequest request;
  Reply<types::HttpResponse> reply;
};
struct ExecuteRequestStreaming {
  types::HttpRequest request;
  Reply<types::StreamingHttpResponse> reply;
};
struct LoadBundle {
  std::string code;
  std::optional<std::filesystem::path> bundle_root;
  Reply<void> reply;
};
struct DriveOnce {
  Reply<void> reply;
};
struct Shutdown {};

using WorkerCommand =
    std::variant<ExecuteRequest, ExecuteRequestStreaming, LoadBundle, DriveOnce, Shutdown>;
using CommandSender = common::async::UnboundedSender<WorkerCommand>;
using CommandReceiver = common::async::UnboundedReceiver<WorkerCommand>;

namespace detail {

types::RuntimeError worker_gone();

// The bodies this worker has streamed that may still be open. When the loop ends (all handles
// dropped, Shutdown, or an exception) every one still unsettled is marked failed, before the
// isolate owner and with it the bodies' sending ends go, so their readers see the cut.
class OpenBodies {
 public:
  OpenBodies() = default;
  OpenBodies(const OpenBodies&) = delete;
  OpenBodies& operator=(const OpenBodies&) = delete;
  ~OpenBodies() {
    for (auto& watched : bodies_)
      if (auto status = watched.lock()) status->fail(worker_gone());
  }
  void watch(std::weak_ptr<types::BodyStatus> status) {
    std::erase_if(bodies_, [](const auto& w) { return w.expired(); });
    bodies_.push_back(std::move(status));
  }

 private:
  std::vector<std::weak_ptr<types::BodyStatus>> bodies_;
};

}  // namespace detail

// Runs commands one at a time, in the order received, until every sender is gone or Shutdown
// arrives. A reply nobody waits for any more is discarded (a discarded streamed response drops
// its body with it). `Core` offers execute_request, execute_request_streaming, set_bundle_root,
// load_bundle, drive_once and shutdown as WorkerCore does.
template <class Core>
common::async::Task<void> run_command_loop(std::unique_ptr<Core> core, CommandReceiver commands) {
  std::unique_ptr<Core> owned = std::move(core);  // dropped on this thread when the loop ends
  detail::OpenBodies bodies;                      // declared after `owned`: settled before it goes
  while (auto command = co_await commands.recv()) {
    if (auto* c = std::get_if<ExecuteRequestStreaming>(&*command)) {
      auto result = co_await owned->execute_request_streaming(std::move(c->request));
      if (result.ok()) bodies.watch(result.value().body.status());
      c->reply.send(std::move(result));
    } else if (auto* c = std::get_if<DriveOnce>(&*command)) {
      auto result = co_await owned->drive_once();
      c->reply.send(std::move(result));
    } else if (auto* c = std::get_if<LoadBundle>(&*command)) {
      if (c->bundle_root) owned->set_bundle_root(*c->bundle_root);
      auto result = co_await owned->load_bundle(std::move(c->code));
      c->reply.send(std::move(result));
    } else if (auto* c = std::get_if<ExecuteRequest>(&*command)) {
      auto result = co_await owned->execute_request(std::move(c->request));
      c->reply.send(std::move(result));
    } else {
      co_await owned->shutdown();
      break;  // commands still queued are dropped; their requesters see "disconnected"
    }
  }
}

}  // namespace runtime::worker
