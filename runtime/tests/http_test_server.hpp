// HttpTestServer: a small Boost.Beast HTTP/1.1 server on 127.0.0.1 with an ephemeral port, for
// tests of outbound fetch. One thread per connection; the handler answers each request, or
// returns nullopt to stay silent until the server stops. Stops (and joins) on destruction.
// fetch_routes: the routes the fetch tests share ("/echo", "/redirect/N", "/gzip", ...).
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "common/json.hpp"

namespace runtime::testing {

// One thread accepts connections and starts a thread running serve() for each, which reads a
// request, records it, calls the handler and writes the answer. Tests watch from outside through
// requests() and the two wait functions. The connection threads, the waiters and the destructor
// share the state under mutex_, and cv_ signals a new request, a silent connection closed by its
// client, and the stop.
class HttpTestServer {
 public:
  using Request = boost::beast::http::request<boost::beast::http::string_body>;
  using Response = boost::beast::http::response<boost::beast::http::string_body>;
  using Handler = std::function<std::optional<Response>(const Request&)>;

  explicit HttpTestServer(Handler handler)
      : handler_(std::move(handler)), acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    // Port 0 in the bind lets the system pick a free port, so the real number has to be read back
    // here.
    port_ = acceptor_.local_endpoint().port();
    // Started last, in the constructor body, when all members the loop uses already exist.
    accept_thread_ = std::thread([this] { accept_loop(); });
  }

  ~HttpTestServer() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    cv_.notify_all();
    boost::system::error_code ec;
    acceptor_.close(ec);
    // Wake a blocked accept() with a throw-away connection.
    try {
      boost::asio::io_context io;
      boost::asio::ip::tcp::socket s(io);
      s.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ec);
    } catch (...) {
    }
    // After this join no thread can be added to connection_threads_, so the swap below takes the
    // complete list.
    accept_thread_.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      // Joined outside the lock: serve() and stay_silent() take mutex_ themselves, and joining
      // while holding it would deadlock.
      threads.swap(connection_threads_);
    }
    for (auto& t : threads) t.join();
  }

  unsigned short port() const { return port_; }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  // Requests received so far (copies), in arrival order.
  std::vector<Request> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  // Waits (bounded) until at least `count` requests have arrived; false when the limit passed.
  bool wait_for_requests(std::size_t count, std::chrono::seconds limit = std::chrono::seconds(20)) {
    // A request counts once it is recorded, before its answer is written, so silent requests count
    // too.
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
  }

  // Waits (bounded) until a silent connection has been closed by the client.
  bool wait_for_silent_close(std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    // The count is never reset: after the first such close, later calls return true at once. A
    // silent connection ended by the server's stop is not counted.
    return cv_.wait_for(lock, limit, [&] { return silent_closed_ > 0; });
  }

 private:
  void accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      boost::asio::ip::tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      // Held across the stop check and the emplace, so no connection thread is added once
      // stopping_ is set.
      std::lock_guard lock(mutex_);
      if (stopping_ || ec) return;
      connection_threads_.emplace_back(
          [this, s = std::move(socket)]() mutable { serve(std::move(s)); });
    }
  }

  void serve(boost::asio::ip::tcp::socket socket) {
    namespace http = boost::beast::http;
    // Outlives the loop's iterations because a read may pull in bytes of the next request on the
    // same connection.
    boost::beast::flat_buffer buffer;
    for (;;) {
      boost::system::error_code ec;
      // A parser handles a single message, hence a new one per request.
      http::request_parser<http::string_body> parser;
      // 67108864 bytes; a larger body makes the read fail, and the connection closes without an
      // answer.
      parser.body_limit(64 * 1024 * 1024);
      http::read(socket, buffer, parser, ec);
      if (ec) return;
      Request req = parser.release();
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(req);
      }
      cv_.notify_all();
      // Called without the lock and on the connection's own thread, so a handler with shared state
      // must do its own locking.
      std::optional<Response> res = handler_(req);
      if (!res) {
        stay_silent(socket);
        return;
      }
      // Sets Content-Length from the body, so handlers need not.
      res->prepare_payload();
      http::write(socket, *res, ec);
      if (ec || !req.keep_alive()) return;
    }
  }

  // Holds the connection without answering until the client closes it or the server stops.
  void stay_silent(boost::asio::ip::tcp::socket& socket) {
    // Lets read_some below return would_block at once, so the loop can keep checking for the stop.
    socket.non_blocking(true);
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        // The 20 ms wait is also the polling interval; the destructor's notify ends it early.
        if (cv_.wait_for(lock, std::chrono::milliseconds(20), [&] { return stopping_; })) return;
      }
      char byte;
      boost::system::error_code ec;
      // Bytes the client still sends are read and dropped; only an error such as end of stream
      // counts as its close.
      socket.read_some(boost::asio::buffer(&byte, 1), ec);
      if (ec == boost::asio::error::would_block) continue;
      if (ec) {
        std::lock_guard lock(mutex_);
        ++silent_closed_;
        cv_.notify_all();
        return;
      }
    }
  }

  Handler handler_;
  // Declared before acceptor_, which is built on it. Its run() is never called, as all socket
  // operations here are synchronous.
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  // Needs no lock: written before the accept thread starts, then only read.
  unsigned short port_ = 0;
  std::thread accept_thread_;
  std::mutex mutex_;  // guards everything below
  std::condition_variable cv_;
  bool stopping_ = false;
  int silent_closed_ = 0;
  std::vector<std::thread> connection_threads_;
  std::vector<Request> requests_;
};

namespace http = boost::beast::http;

inline const unsigned char kGzipBody[] = {
    0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x03, 0xcb, 0x48, 0xcd, 0xc9,
    0xc9, 0xd7, 0x51, 0x48, 0xaf, 0xca, 0x2c, 0x50, 0x28, 0xcf, 0x2f, 0xca, 0x49, 0x51,
    0x54, 0xc8, 0x18, 0x0c, 0x42, 0x00, 0x1d, 0x3d, 0x97, 0x8d, 0x98, 0x00, 0x00, 0x00};

inline std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Routes of the fetch tests (kGzipBody is repeat("hello, gzip world! ", 8) gzip-encoded). "/echo" answers a JSON description of the request it got.
inline std::optional<HttpTestServer::Response> fetch_routes(const HttpTestServer::Request& req,
                                                            unsigned short port) {
  HttpTestServer::Response res{http::status::ok, req.version()};
  const std::string target(req.target());
  auto redirect = [&](int code, std::string location) {
    res.result(static_cast<unsigned>(code));
    res.set(http::field::location, location);
    res.body() = "moving";
  };
  if (target.starts_with("/redirect/")) {
    // "/redirect/" is 10 characters. "/redirect/2" leads to "/redirect/1", then "/redirect/0",
    // which answers "done": two redirects, three requests.
    const int n = std::stoi(target.substr(10));
    if (n > 0) {
      redirect(302, "/redirect/" + std::to_string(n - 1));
    } else {
      res.body() = "done";
    }
  } else if (target.starts_with("/status/")) {
    // std::stoi stops at the first non-digit: "/status/307?to=/gzip" gives code 307 and location
    // "/gzip". Without "?to=" the location is "/echo".
    const int code = std::stoi(target.substr(8));
    const std::string to = target.find("?to=") != std::string::npos
                               ? target.substr(target.find("?to=") + 4)
                               : std::string("/echo");
    redirect(code, to);
  } else if (target == "/cross") {
    // Reaches the same port under another host name, which makes the redirect cross-origin for a
    // client that came through url().
    redirect(302, "http://localhost:" + std::to_string(port) + "/echo");
  } else if (target == "/echo") {
    common::Json headers = common::Json::array();
    for (const auto& f : req) {
      // Name and value pairs in an array, not an object, so repeated header names all survive.
      headers.push_back(common::Json::array({std::string(f.name_string()), std::string(f.value())}));
    }
    common::Json out = {{"method", std::string(req.method_string())},
                        {"body", req.body()},
                        {"headers", headers}};
    res.set(http::field::content_type, "application/json");
    res.body() = out.dump();
  } else if (target == "/gzip") {
    res.set(http::field::content_encoding, "gzip");
    // The explicit length matters: the data contains zero bytes, which would cut off a C string.
    res.body().assign(reinterpret_cast<const char*>(kGzipBody), sizeof kGzipBody);
  } else if (target == "/silent") {
    return std::nullopt;
  } else if (target == "/missing") {
    res.result(http::status::not_found);
    res.body() = "nope";
  } else if (target == "/odd") {
    // No http::status enumerator exists for 599, so the integer overload is used.
    res.result(599);
  } else if (target == "/cookies") {
    res.set("X-First", "f");
    // insert() adds a field, where set() would replace the one of the same name; both cookies
    // therefore reach the client as separate headers.
    res.insert(http::field::set_cookie, "a=1; Path=/");
    res.set("X-Middle", "m");
    res.insert(http::field::set_cookie, "b=2; Path=/");
  } else {
    res.result(http::status::bad_request);
  }
  return res;
}

}  // namespace runtime::testing
