/*
 * Finds the address to show for a running preview and turns two stop signals into something a
 * coroutine can await. The caller passes local_ip's optional result to network_address, so a
 * machine without a route still gets an address to print. install_stop_signals must succeed before
 * shutdown_signal can wait, and the caller owns the returned set for the whole wait.
 */
#include "cli/commands/preview/network.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <cstdio>

#include "cli/commands/preview/console.hpp"

namespace brisendal::commands::preview {

namespace asio = boost::asio;

std::optional<std::string> local_ip() {
  asio::io_context context;
  asio::ip::udp::socket socket(context);
  boost::system::error_code ec;
  socket.open(asio::ip::udp::v4(), ec);
  if (ec) return std::nullopt;
  socket.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0), ec);
  if (ec) return std::nullopt;
  // Connecting makes the kernel choose a route, and with it the source address that local_endpoint
  // then reports.
  socket.connect(asio::ip::udp::endpoint(asio::ip::make_address_v4("8.8.8.8"), 80), ec);
  if (ec) return std::nullopt;
  const auto local = socket.local_endpoint(ec);
  if (ec) return std::nullopt;
  return local.address().to_string();
}

std::string network_address(const std::optional<std::string>& outbound,
                            const std::vector<asio::ip::tcp::endpoint>& listening) {
  for (const auto& endpoint : listening) {
    const auto address = endpoint.address();
    if (outbound && (address.is_unspecified() || address.to_string() == *outbound)) return *outbound;
  }
  if (!listening.empty()) return listening.front().address().to_string();
  return "127.0.0.1";
}

common::Result<std::unique_ptr<asio::signal_set>, common::ErrorValue> install_stop_signals(
    common::async::Executor executor) {
  auto signals = std::make_unique<asio::signal_set>(executor);
  boost::system::error_code ec;
  signals->add(SIGINT, ec);
  if (ec) return common::Err(common::ErrorValue("Failed to install Ctrl+C handler", common::ErrorValue(ec.message())));
  signals->add(SIGTERM, ec);
  if (ec) return common::Err(common::ErrorValue("Failed to install signal handler", common::ErrorValue(ec.message())));
  return signals;
}

common::async::Task<void> shutdown_signal(asio::signal_set& signals, bool quiet) {
  // as_tuple delivers a failed wait as a value instead of an exception; the task then completes
  // silently and its caller goes on to stop.
  auto [ec, number] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
  if (!ec && !quiet) {
      const std::string line = "\n" + std::string(WARN.text()) +
                               (number == SIGTERM ? " Received termination signal...\n"
                                                  : " Shutting down preview server...\n");
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
  }
}

}  // namespace brisendal::commands::preview
