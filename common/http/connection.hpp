// Internal: one accepted connection — reads request heads under the head and idle limits, hands
// each request to the router, writes its reply (fixed, shared or streamed: chunked, or under the
// Content-Length its handler named, cut off when the stream ends short of it or runs past it),
// and closes on demand.
// A connection waiting for a request head says since when in its registry entry, so that a full
// server can close the ones that have waited longest (shed()).
// Thread rule: everything runs on the connection's strand (its socket's executor); begin_close(),
// force_close() and shed() are posted there by the server. Every socket operation sets its own deadline
// first (a deadline left from an earlier one never cuts a later one short).
#pragma once

#include <boost/asio/cancellation_signal.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "common/http/input_limits.hpp"
#include "common/http/request.hpp"
#include "common/http/server_state.hpp"

namespace common::http {

class Connection : public detail::BodyIo, public std::enable_shared_from_this<Connection> {
 public:
  // `waiting_since` is the connection's stamp in the registry, written by the connection alone
  // (the server may only zero it to claim the connection for shed()).
  Connection(std::shared_ptr<Server::State> state, boost::asio::ip::tcp::socket socket,
             std::uint64_t id, std::atomic<std::int64_t>& waiting_since);

  // Spawns the connection's task on its strand, from a posted handler: never inline in the caller.
  static void start(std::shared_ptr<Connection> self);
  async::Executor executor() { return stream_.get_executor(); }
  // Shutdown began: an idle connection closes now, a busy one after its exchange.
  void begin_close();
  // The drain time has passed: cancel whatever the connection awaits and close it.
  void force_close();
  // The server is full: close now if the connection still waits for the request head it has
  // waited for since `since` (a connection that began serving a request meanwhile goes on).
  void shed(std::int64_t since);

  std::optional<std::uint64_t> declared_length() const override;
  async::Task<Result<std::optional<std::string_view>, HttpError>> read_chunk() override;

 private:
  static async::Task<void> run(std::shared_ptr<Connection> self);
  async::Task<void> serve();
  async::Task<bool> exchange();
  async::Task<bool> write_reply(const Request& request, Reply& reply, bool& keep_alive);
  async::Task<bool> write_stream(BodySource& source, bool chunked);
  async::Task<void> write_refusal(unsigned status, std::string_view text);
  // Logs why a request is answered before any handler ran, then answers it and closes.
  async::Task<void> refuse(const InputRefusal& refusal);
  void fail_body(HttpError error);
  async::Task<bool> drain_body(std::uint64_t cap);
  async::Task<void> linger_close();
  void log_request(const Request& request, unsigned status, std::chrono::steady_clock::time_point start);
  // Marks the start and the end of a wait for a request head in the registry.
  void begin_wait();
  void end_wait();

  std::shared_ptr<Server::State> state_;
  boost::beast::tcp_stream stream_;
  boost::asio::ip::tcp::endpoint remote_;
  std::uint64_t id_;
  std::atomic<std::int64_t>& waiting_since_;
  std::int64_t wait_began_ = 0;  // the stamp of the present wait for a head, 0 when none
  boost::beast::flat_buffer buffer_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::buffer_body>> parser_;
  std::unique_ptr<char[]> chunk_buf_;
  boost::asio::cancellation_signal cancel_;
  bool idle_ = false;
  bool closing_ = false;
  bool forced_ = false;
  bool shed_ = false;
  bool continue_sent_ = false;
  bool body_failed_ = false;
  // The body's first read and the bytes received since, for its total deadline.
  std::optional<std::chrono::steady_clock::time_point> body_start_;
  std::uint64_t body_received_ = 0;
  // Why the body could not be read (logged once when the exchange ends).
  std::optional<HttpError> body_error_;
};

}  // namespace common::http
