// Where the preview listens and how it stops: the outbound interface's address, the address shown
// on the "Network:" line, and the Ctrl+C / SIGTERM wait.
// Thread rule: local_ip and network_address are plain functions; a signal set belongs to the
// task of run(), which installs it before serving and awaits shutdown_signal once.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/async/scheduler.hpp"
#include "common/async/task.hpp"
#include "common/error_value.hpp"
#include "common/result.hpp"

namespace brisendal::commands::preview {

// The address of the interface that carries outbound traffic (a UDP socket connected to a public
// address; no datagram is sent); nothing on any failure.
std::optional<std::string> local_ip();

// The address for the "Network:" line: the outbound interface's address only when the server
// listens there (on it or on every interface); otherwise the address it does listen on. The
// preview listens on 127.0.0.1 alone, so other machines are never pointed at a closed port.
std::string network_address(const std::optional<std::string>& outbound,
                            const std::vector<boost::asio::ip::tcp::endpoint>& listening);

// Ctrl+C and SIGTERM, caught from now on. Fails with "Failed to install Ctrl+C handler" or
// "Failed to install signal handler".
common::Result<std::unique_ptr<boost::asio::signal_set>, common::ErrorValue> install_stop_signals(
    common::async::Executor executor);

// Completes on the first of Ctrl+C and SIGTERM, after printing (unless `quiet`) the
// shutting-down or the termination line.
common::async::Task<void> shutdown_signal(boost::asio::signal_set& signals, bool quiet);

}  // namespace brisendal::commands::preview
