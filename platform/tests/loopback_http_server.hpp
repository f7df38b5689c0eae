// LoopbackHttpServer: an HTTP/1.1 stand-in on 127.0.0.1 (ephemeral port) whose answers a test
// writes byte for byte: credential endpoints, answers cut short. One thread serves connections one
// after another, one request each; the handler returns the raw bytes to send, then the connection
// closes. Requests are recorded. Stops and joins on destruction.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace platform::storage::testing {

// The constructor sets the socket and port before the thread starts. After that, the two sides
// share only the stop flag, which is atomic, and the recorded requests, which the mutex guards.
// The handler runs on the server thread, so anything it shares with the test needs its own
// protection.
class LoopbackHttpServer {
 public:
  struct Request {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;

    // The name must be given in lower case, as stored. A missing header and an empty one both
    // return "".
    std::string header(const std::string& name) const {
      auto it = headers.find(name);
      return it == headers.end() ? std::string() : it->second;
    }
  };
  using Handler = std::function<std::string(const Request&)>;

  // A whole answer with a Content-Length; `extra` holds further header lines, each ending "\r\n".
  static std::string answer(int status, std::string_view body, std::string_view extra = {}) {
    // The blank line that ends the head follows extra directly, so an extra line without its own
    // "\r\n" would run into it.
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n" + std::string(extra) + "\r\n" + std::string(body);
  }

  // The port stays 0 in the address, so the kernel picks a free one and getsockname reads it back.
  // If a step fails, no thread starts and port_ remains 0; check ok() before using url().
  explicit LoopbackHttpServer(Handler handler) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }

  ~LoopbackHttpServer() {
    // The order matters: closing the socket before the join would leave the thread polling a
    // descriptor that is closed or already reused. An idle thread sees the flag within one 20 ms
    // poll.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }

  bool ok() const { return port_ != 0; }
  std::string url(std::string_view path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  std::vector<Request> requests() const {
    // Returns a copy made under the lock, so a test can walk it while the server records more.
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  // Waits (in short slices, so a stop is seen) until `fd` is readable; false on stop or error.
  bool wait_readable(int fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      int n = ::poll(&p, 1, 20);
      if (n > 0) return true;
      if (n < 0) return false;
    }
    return false;
  }

  void serve() {
    while (wait_readable(fd_)) {
      int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      Request request;
      if (read_request(conn, request)) {
        {
          // Recorded before the answer goes out, so a client that has its answer can already find
          // the request in requests().
          std::lock_guard lock(mutex_);
          requests_.push_back(request);
        }
        // Called with the lock released, so the handler may itself call requests() without
        // deadlock.
        std::string out = handler_(request);
        for (std::size_t sent = 0; sent < out.size();) {
          // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a client that
          // hung up into an error return instead of a SIGPIPE that would end the test process.
          ssize_t n = ::send(conn, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
          if (n <= 0) break;
          sent += static_cast<std::size_t>(n);
        }
      }
      ::shutdown(conn, SHUT_RDWR);
      ::close(conn);
    }
  }

  // Collects bytes until the head and the announced body are complete. Returns false if the peer
  // closes early or the server stops; such a request is neither recorded nor answered.
  bool read_request(int conn, Request& request) {
    std::string data;
    std::size_t head_end = std::string::npos;
    std::size_t length = 0;
    while (true) {
      if (head_end == std::string::npos) {
        // Searches all the data again after each read, because the blank line may be split between
        // two reads.
        head_end = data.find("\r\n\r\n");
        if (head_end != std::string::npos) {
          parse_head(data.substr(0, head_end), request);
          auto it = request.headers.find("content-length");
          length = it == request.headers.end() ? 0 : std::stoul(it->second);
        }
      }
      // The 4 is the length of "\r\n\r\n": a 50-byte head with Content-Length 10 needs 64 bytes.
      if (head_end != std::string::npos && data.size() >= head_end + 4 + length) {
        request.body = data.substr(head_end + 4, length);
        return true;
      }
      if (!wait_readable(conn)) return false;
      char buf[4096];
      ssize_t n = ::recv(conn, buf, sizeof buf, 0);
      if (n <= 0) return false;
      data.append(buf, static_cast<std::size_t>(n));
    }
  }

  static void parse_head(const std::string& head, Request& request) {
    std::size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    auto sp1 = first.find(' ');
    auto sp2 = first.find(' ', sp1 + 1);
    request.method = first.substr(0, sp1);
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is 6 - 3 - 1 = 2 characters
    // from position 4.
    request.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    while (line_end != std::string::npos) {
      std::size_t start = line_end + 2;
      line_end = head.find("\r\n", start);
      // The head arrives without its closing blank line, so the last header has no "\r\n" after
      // it; it runs to the end of the text, and the loop then stops.
      std::string line = head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      // The cast to unsigned char is needed because std::tolower is undefined for negative values.
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      // If a header is repeated, the last one wins.
      request.headers[name] = value;
    }
  }

  Handler handler_;
  int fd_ = -1;
  unsigned short port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<Request> requests_;
};

}  // namespace platform::storage::testing
