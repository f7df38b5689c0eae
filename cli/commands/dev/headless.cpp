#include "cli/commands/dev/headless.hpp"

#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string_view>

#include <fmt/format.h>

#include "cli/commands/dev/supervisor.hpp"
#include "cli/platform_client/platform_client.hpp"
#include "common/async/notify.hpp"
#include "common/async/timer.hpp"
#include "dev_server/server.hpp"

namespace brisendal::commands::dev {
namespace {

using common::Err;
using common::ErrorValue;

// Standard output may be a pipe: each line leaves at once.
void print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

bool present(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::status(path, ec)) && !ec;
}

// Ctrl+C (and SIGTERM, a service manager's or container's stop), caught from the start so that it
// is never lost between the hint and the wait.
struct Interrupt {
  explicit Interrupt(const common::async::Executor& executor) : signals(executor) {}
  boost::asio::signal_set signals;
  std::shared_ptr<common::async::Notify> raised = std::make_shared<common::async::Notify>();
  std::shared_ptr<std::atomic<bool>> seen = std::make_shared<std::atomic<bool>>(false);

  void arm() {
    signals.async_wait([raised = raised, seen = seen](const boost::system::error_code& ec, int) {
      if (ec) return;
      seen->store(true);
      raised->notify_one();
    });
  }
};

ErrorValue start_failure(ErrorValue cause) {
  return ErrorValue("Failed to start platform services", std::move(cause));
}

// Starts the server and asks "/health" until it answers. The server's own failure (services that
// cannot be created, a port taken) ends the wait once "/health" does not answer either. Ctrl+C ends it early with success: the
// caller says goodbye.
common::async::Task<common::Result<void, ErrorValue>> start_platform(const DevArgs& args,
                                                                     const platform_client::PlatformClient& client,
                                                                     const Interrupt& interrupt) {
  print(fmt::format("Starting platform services on port {}...\n", args.port));
  auto executor = co_await boost::asio::this_coro::executor;
  dev_server::StartOptions options;
  options.port = args.port;
  options.project_dir = args.path;
  auto server = dev_server::spawn_server(executor, std::move(options));
  for (int attempt = 1; attempt <= kHealthAttempts; ++attempt) {
    co_await common::async::sleep_for(kHealthInterval);
    if (interrupt.seen->load()) co_return common::Result<void, ErrorValue>{};
    // A server that answers is used, also when it is not ours: another dev started at the same
    // moment may have taken the port first.
    auto healthy = co_await client.health(kHealthLimit);
    if (healthy.ok() && *healthy) co_return common::Result<void, ErrorValue>{};
    if (auto ended = server.try_recv()) {
      if (!ended->ok()) co_return Err(start_failure(std::move(*ended).error()));
      co_return Err(start_failure(ErrorValue("the server stopped")));
    }
  }
  co_return Err(start_failure(ErrorValue(fmt::format("no answer from {}/health after {} attempts",
                                                     client.base_url(), kHealthAttempts))));
}

}  // namespace

CommandTask run_headless(DevArgs args) {
  auto executor = co_await boost::asio::this_coro::executor;
  Interrupt interrupt(executor);
  boost::system::error_code ec;
  interrupt.signals.add(SIGINT, ec);
  if (!ec) interrupt.signals.add(SIGTERM, ec);
  if (ec) co_return Err(ErrorValue("Failed to install Ctrl+C handler", ErrorValue(ec.message())));
  interrupt.arm();

  print("🌸 Brisendal Runtime - Development Server\n");
  print("Starting services in headless mode...\n\n");

  const platform_client::PlatformClient client(fmt::format("http://localhost:{}", args.port));
  auto healthy = co_await client.health(kHealthLimit);
  if (!healthy.ok() || !*healthy) {
    auto started = co_await start_platform(args, client, interrupt);
    if (!started) co_return Err(std::move(started).error());
  }

  if (!interrupt.seen->load()) {
    print(fmt::format("✅ Platform services ready at http://localhost:{}\n", args.port));
    if (present(args.path / "functions")) {
      // Computed wide: port 65535 has no successor to wrap to.
      print(fmt::format("✅ Functions server ready at http://localhost:{}/api\n", unsigned{args.port} + 1));
    }
    if (present(args.path / "package.json")) {
      print("✅ Frontend dev server ready at http://localhost:5173\n");
      if (args.open) {
        if (auto failed = open_browser("http://localhost:5173")) {
          failed->push_back('\n');
          std::fwrite(failed->data(), 1, failed->size(), stderr);
          std::fflush(stderr);
        }
      }
    }
    print("\nPress Ctrl+C to stop all services\n");
    co_await interrupt.raised->notified();
  }

  print("\n⚙️  Shutting down...\n");
  print("✨ Goodbye!\n");
  co_return CommandResult{};
}

}  // namespace brisendal::commands::dev
