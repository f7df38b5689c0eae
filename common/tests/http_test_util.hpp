// Test helpers for the HTTP layer: a server on 127.0.0.1 with its own scheduler, and a blocking
// raw-socket client that writes exact bytes and reads replies with Beast's parser. Every read has a
// deadline (a minute unless set), so a server that never answers fails the test instead of hanging it.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "common/async/scheduler.hpp"
#include "common/http/server.hpp"

namespace http_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Response = beast::http::response<beast::http::string_body>;

class TestServer {
 public:
  explicit TestServer(common::http::Router router, common::http::ServerOptions options = {},
                      std::size_t threads = 4)
      : sched_(threads) {
    auto s = common::http::Server::bind(sched_.executor(),
                                        {tcp::endpoint(asio::ip::address_v4::loopback(), 0)},
                                        std::move(router), std::move(options));
    if (!s.ok()) throw std::runtime_error(s.error().message());
    server_ = std::move(s).value();
    server_->start();
  }
  ~TestServer() { stop(); }
  void stop() {
    if (server_ && !stopped_) {
      stopped_ = true;
      common::async::block_on(sched_.executor(), server_->shutdown());
    }
  }
  std::uint16_t port() const { return server_->local_endpoints().front().port(); }
  common::http::Server& server() { return *server_; }
  common::async::MultiThreadScheduler& scheduler() { return sched_; }

 private:
  common::async::MultiThreadScheduler sched_;
  std::shared_ptr<common::http::Server> server_;
  bool stopped_ = false;
};

// A socket whose reads give up (timed_out) once nothing has arrived for `limit`.
class DeadlineReader {
 public:
  using executor_type = tcp::socket::executor_type;
  DeadlineReader(tcp::socket& socket, std::chrono::milliseconds limit)
      : socket_(socket), limit_(limit) {}
  executor_type get_executor() { return socket_.get_executor(); }

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    pollfd p{socket_.native_handle(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(limit_.count()));
    if (ready == 0) {
      ec = asio::error::timed_out;
      return 0;
    }
    return socket_.read_some(buffers, ec);
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    boost::system::error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  tcp::socket& socket_;
  std::chrono::milliseconds limit_;
};

class Client {
 public:
  explicit Client(std::uint16_t port, std::chrono::milliseconds read_limit = std::chrono::seconds(60))
      : socket_(io_), read_limit_(read_limit) {
    socket_.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  }
  void send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes)); }
  // Reads one reply; `head` for the reply to a HEAD request. Throws when the read limit passes
  // with nothing arriving.
  Response read(bool head = false) {
    beast::http::response_parser<beast::http::string_body> parser;
    parser.body_limit(boost::none);
    parser.skip(head);
    DeadlineReader reader(socket_, read_limit_);
    beast::http::read(reader, buffer_, parser);
    return parser.release();
  }
  Response request(std::string_view bytes, bool head = false) {
    send(bytes);
    return read(head);
  }
  // Everything until the server closes (error_code set when it ends otherwise, timed_out when
  // nothing arrives for the read limit).
  std::string read_to_end(boost::system::error_code& ec) {
    std::string out(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    buffer_.consume(buffer_.size());
    char tmp[16384];
    DeadlineReader reader(socket_, read_limit_);
    for (;;) {
      std::size_t n = reader.read_some(asio::buffer(tmp), ec);
      out.append(tmp, n);
      if (ec) {
        if (ec == asio::error::eof) ec = {};
        return out;
      }
    }
  }
  // True once the server has closed the connection (reads until end of stream).
  bool closed_by_server() {
    boost::system::error_code ec;
    read_to_end(ec);
    return !ec || ec == asio::error::connection_reset;
  }
  // True when not a byte arrives (nor the end of the stream) for `window`. Only a failure is
  // conclusive: a slow server passes too.
  bool silent_for(std::chrono::milliseconds window) {
    if (buffer_.size() > 0) return false;
    pollfd p{socket_.native_handle(), POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(window.count())) == 0;
  }
  tcp::socket& socket() { return socket_; }
  // The socket read through the client's read limit, for tests that read raw bytes themselves.
  DeadlineReader reader() { return DeadlineReader(socket_, read_limit_); }

 private:
  asio::io_context io_;
  tcp::socket socket_;
  std::chrono::milliseconds read_limit_;
  beast::flat_buffer buffer_;
};

inline std::string get(std::string_view target) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n\r\n";
}

}  // namespace http_test
