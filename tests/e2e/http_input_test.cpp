// Hostile HTTP input against the real binary, on both servers (`brisendal preview` of the example
// and the development platform server of `brisendal dev`): framing that could smuggle a second
// request, missing or doubled Host, oversized chunk extensions and trailers, bodies in tiny
// chunks, large, slow and declared-but-unsent bodies against the process-wide budget of bodies in
// memory, and floods of idle connections. Each case checks the status, that the process is still
// alive afterwards and, where memory or CPU is at stake, the server's peak resident size (VmHWM)
// or its CPU time.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <boost/process.hpp>
#include <boost/process/extend.hpp>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.hpp"

namespace {

namespace bp = boost::process;
using namespace std::chrono_literals;

constexpr std::uint64_t kMiB = 1024 * 1024;

// One running server process with its own working directory and environment.
class Served {
 public:
  enum class Kind { Preview, Dev };

  // `open_files`: the server's soft limit of open files, when given.
  Served(Kind kind, const e2e::EnvChanges& env = {}, std::optional<rlim_t> open_files = {})
      : dir_("http-input-"), port_(e2e::free_loopback_port()) {
    auto environment = boost::this_process::environment();
    environment.erase("ORIGIN");
    environment["BRISENDAL_ENVIRONMENT"] = "development";
    for (const auto& [name, value] : env) {
      if (value) environment[name] = *value;
      else environment.erase(name);
    }
    std::vector<std::string> args;
    if (kind == Kind::Preview) {
      args = {"preview", EXAMPLE_BUILD_DIR, "--port", std::to_string(port_)};
    } else {
      args = {"-q", "dev", "--port", std::to_string(port_)};
    }
    const rlim_t files = open_files.value_or(0);
    child_ = std::make_unique<bp::child>(BRISENDAL_PATH, bp::args(args), environment, bp::start_dir(dir_.path().string()),
                                         bp::std_in < bp::null, bp::std_out > (dir_.path() / "out.txt").string(),
                                         bp::std_err > (dir_.path() / "err.txt").string(),
                                         bp::extend::on_exec_setup([files](auto&) {
                                           rlimit limit{};
                                           if (files == 0 || ::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
                                           limit.rlim_cur = std::min(files, limit.rlim_max);
                                           ::setrlimit(RLIMIT_NOFILE, &limit);
                                         }));
  }
  ~Served() {
    if (child_ && child_->running()) {
      child_->terminate();
      child_->wait();
    }
  }

  unsigned short port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  bool alive() { return child_->running() && e2e::http_request("GET", url("/health")).status == 200; }
  std::string output() const {
    return "--- stdout:\n" + e2e::read_file(dir_.path() / "out.txt") + "--- stderr:\n" +
           e2e::read_file(dir_.path() / "err.txt");
  }
  bool ready() { return e2e::wait_for_health(port_, [this] { return child_->running(); }, 60s); }
  // A figure of /proc/PID/status in KiB ("VmHWM": the peak resident size so far).
  std::uint64_t status_kib(const std::string& name) const {
    std::ifstream in("/proc/" + std::to_string(child_->id()) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind(name + ":", 0) == 0) return std::stoull(line.substr(name.size() + 1));
    }
    return 0;
  }
  std::uint64_t peak_mib() const { return status_kib("VmHWM") / 1024; }
  // CPU time the server has used so far, every thread counted (those that ended too).
  std::chrono::nanoseconds cpu_time() const {
    clockid_t clock{};
    timespec ts{};
    if (::clock_getcpuclockid(child_->id(), &clock) != 0 || ::clock_gettime(clock, &ts) != 0) return {};
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  }

 private:
  e2e::TempDir dir_;
  unsigned short port_;
  std::unique_ptr<bp::child> child_;
};

// What came back on one raw connection: everything read until the server closed it (or the
// deadline passed, then `closed` is false).
struct RawAnswer {
  std::string bytes;
  bool closed = false;
  long status() const {
    if (bytes.rfind("HTTP/1.", 0) != 0 || bytes.size() < 12) return 0;
    return std::stol(bytes.substr(9, 3));
  }
  // Status lines at the start of a line ("HTTP/1.x NNN"): the number of answers received.
  std::size_t answers() const {
    std::size_t n = 0;
    for (std::size_t at = bytes.find("HTTP/1."); at != std::string::npos; at = bytes.find("HTTP/1.", at + 1))
      if (at == 0 || bytes[at - 1] == '\n') ++n;
    return n;
  }
  bool has_header(const std::string& lower_name) const {
    std::string lowered;
    for (char c : bytes.substr(0, bytes.find("\r\n\r\n"))) lowered.push_back(static_cast<char>(std::tolower(c)));
    return lowered.find("\r\n" + lower_name + ":") != std::string::npos;
  }
};

int connect_to(unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Writes all `size` bytes to `fd`; false when the connection ended first.
bool send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Sends `head`, then `filler` bytes of 'a' in pieces (the server may stop reading and close), then
// `tail`; reads at the same time until the server closes or `wait` passes.
RawAnswer raw_exchange(unsigned short port, const std::string& head, std::uint64_t filler = 0,
                       const std::string& tail = {}, std::chrono::seconds wait = 30s) {
  RawAnswer answer;
  int fd = connect_to(port);
  if (fd < 0) return answer;
  auto reader = std::async(std::launch::async, [fd, wait] {
    RawAnswer got;
    timeval tv{static_cast<time_t>(wait.count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[16 * 1024];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n == 0) {
        got.closed = true;
        break;
      }
      if (n < 0) {
        got.closed = errno == ECONNRESET;
        break;
      }
      got.bytes.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  });
  bool sending = send_all(fd, head.data(), head.size());
  const std::string block(64 * 1024, 'a');
  for (std::uint64_t sent = 0; sending && sent < filler; sent += block.size())
    sending = send_all(fd, block.data(), static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), filler - sent)));
  if (sending && !tail.empty()) send_all(fd, tail.data(), tail.size());
  answer = reader.get();
  ::close(fd);
  return answer;
}

bool send_all(int fd, const std::string& bytes) { return send_all(fd, bytes.data(), bytes.size()); }

// Reads from `fd` until `want` has come, the connection ends or `wait` passes; what came.
std::string read_until(int fd, const std::string& want, std::chrono::seconds wait) {
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  char buf[4096];
  while (got.find(want) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// True when the server closes `fd` (nothing more arrives) within `wait`.
bool closed_within(int fd, std::chrono::seconds wait) {
  const std::string got = read_until(fd, std::string(1, '\0'), wait);
  char byte;
  return got.empty() && ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
}

// A body of `size` bytes in chunks of `chunk` bytes, with its last chunk.
std::string chunked_body(std::uint64_t size, std::uint64_t chunk) {
  std::string out;
  out.reserve(static_cast<std::size_t>(size + size / chunk * 8 + 16));
  char line[32];
  for (std::uint64_t at = 0; at < size; at += chunk) {
    const std::uint64_t n = std::min(chunk, size - at);
    out += std::string_view(line, static_cast<std::size_t>(std::snprintf(line, sizeof line, "%llx\r\n",
                                                                          static_cast<unsigned long long>(n))));
    out.append(static_cast<std::size_t>(n), 'c');
    out += "\r\n";
  }
  return out + "0\r\n\r\n";
}

// Bytes the server has received on the connection from `client_port` and not read yet, from the
// kernel's table of TCP sockets (nullopt when the connection is not there).
std::optional<std::uint64_t> unread_by_server(unsigned short server_port, unsigned short client_port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    auto port_of = [](const std::string& address) { return std::stoul(address.substr(address.find(':') + 1), nullptr, 16); };
    if (port_of(local) != server_port || port_of(remote) != client_port) continue;
    return std::stoull(queues.substr(queues.find(':') + 1), nullptr, 16);
  }
  return std::nullopt;
}

unsigned short local_port(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// Waits until the server has read every byte sent on `fd` (its send queue empty and the server's
// receive queue empty), or a minute passes.
bool read_by_server(unsigned short server_port, int fd) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    int unsent = 0;
    ::ioctl(fd, SIOCOUTQ, &unsent);
    if (unsent == 0 && unread_by_server(server_port, local_port(fd)) == std::uint64_t{0}) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

class HttpInput : public ::testing::TestWithParam<Served::Kind> {
 protected:
  void SetUp() override {
    server_ = std::make_unique<Served>(GetParam());
    ASSERT_TRUE(server_->ready()) << server_->output();
  }
  std::unique_ptr<Served> server_;
};

// A request whose body length is unknown or ambiguous (an HTTP/1.0 request has no transfer
// codings), or whose Host is missing or doubled, is answered once and the connection closed: the
// bytes after its head never run as a second request.
TEST_P(HttpInput, AmbiguousFramingIsRefusedAndNothingIsSmuggled) {
  const std::string smuggled = "GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n";
  struct Row {
    const char* name;
    std::string head;
    long status;
  };
  const std::vector<Row> rows = {
      {"identity", "POST /health HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: identity\r\n\r\n", 400},
      {"gzip with an empty length",
       "POST /health HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: gzip\r\nContent-Length: 0\r\n\r\n", 400},
      {"xchunked", "POST /health HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: xchunked\r\n\r\n", 400},
      {"chunked then identity", "POST /health HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked, identity\r\n\r\n", 400},
      {"chunked twice", "POST /health HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
       400},
      {"empty coding", "POST /health HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: \r\n\r\n", 400},
      {"chunked and a length",
       "POST /health HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\nContent-Length: 40\r\n\r\n", 400},
      {"gzip before chunked", "POST /health HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 501},
      {"HTTP/1.1 without Host", "GET /health HTTP/1.1\r\n\r\n", 400},
      {"two Host fields", "GET /health HTTP/1.1\r\nHost: localhost\r\nHost: localhost\r\n\r\n", 400},
      {"HTTP/1.0 chunked, keep-alive",
       "POST /health HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 400},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto answer = raw_exchange(server_->port(), row.head + smuggled);
    EXPECT_EQ(answer.status(), row.status) << answer.bytes;
    EXPECT_EQ(answer.answers(), 1u) << answer.bytes;
    EXPECT_TRUE(answer.closed);
    EXPECT_NE(answer.bytes.find("text/plain"), std::string::npos) << answer.bytes;
  }
  // HTTP/1.0 may leave Host out; a well-framed chunked body is served.
  EXPECT_EQ(raw_exchange(server_->port(), "GET /health HTTP/1.0\r\n\r\n").status(), 200);
  auto chunked = raw_exchange(server_->port(),
                              "POST /health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n"
                              "3;ok=1\r\nabc\r\n0\r\n\r\n");
  EXPECT_EQ(chunked.status(), 405) << chunked.bytes;
  EXPECT_TRUE(server_->alive()) << server_->output();
  if (GetParam() == Served::Kind::Preview) {
    EXPECT_NE(server_->output().find("refused 400: transfer-encoding must end with chunked"), std::string::npos)
        << server_->output();
  }
}

// Chunk extensions and trailers cost at most the head limit: the connection is answered and closed
// long before the bytes reach the process's memory.
TEST_P(HttpInput, ChunkExtensionsAndTrailersAreBounded) {
  const std::string head = "GET /health HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::uint64_t filler = 64 * kMiB;
  const std::uint64_t idle = server_->peak_mib();
  for (const std::string& start : {std::string("1;x="), std::string("1\r\na\r\n0\r\nX-Trailer: ")}) {
    SCOPED_TRACE(start);
    auto answer = raw_exchange(server_->port(), head + start, filler, "\r\n\r\n");
    // /health answers before it would read the body; the framing error then closes.
    EXPECT_TRUE(answer.status() == 200 || answer.status() == 400 || answer.status() == 431) << answer.bytes;
    EXPECT_TRUE(answer.closed);
  }
  EXPECT_TRUE(server_->alive()) << server_->output();
  EXPECT_LT(server_->peak_mib(), idle + 16) << "idle peak " << idle << " MiB";
}

// A server at its connection limit still admits a new client: the connections that have waited
// longest for a request are closed to make room. The server runs with 512 open files, which leave
// room for 384 connections: 434 that send nothing do not keep /health from being answered (the
// read limit is well below the 30 s a connection may take to send its head).
TEST_P(HttpInput, FullServerStillAnswersANewClient) {
  Served server(GetParam(), {}, rlim_t{512});
  ASSERT_TRUE(server.ready()) << server.output();
  std::vector<int> flood;
  for (int i = 0; i < 434; ++i) {
    const int fd = connect_to(server.port());
    ASSERT_GE(fd, 0) << "connection " << i;
    flood.push_back(fd);
  }
  auto health = raw_exchange(server.port(), "GET /health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n", 0,
                             {}, 10s);
  EXPECT_EQ(health.status(), 200) << health.bytes;
  // The oldest were closed first.
  EXPECT_TRUE(closed_within(flood.front(), 10s));
  EXPECT_TRUE(server.alive()) << server.output();
  for (int fd : flood) ::close(fd);
  if (GetParam() == Served::Kind::Preview) {
    EXPECT_NE(server.output().find("connection limit (384) reached: closed"), std::string::npos) << server.output();
  }
}

INSTANTIATE_TEST_SUITE_P(BothServers, HttpInput, ::testing::Values(Served::Kind::Preview, Served::Kind::Dev),
                         [](const auto& info) { return info.param == Served::Kind::Preview ? "Preview" : "Dev"; });

// A route that reads its body (the application's dynamic routes) refuses an oversized chunk line
// with 400 and closes.
TEST(HttpInputPreview, DynamicRouteRefusesAnOversizedChunkLine) {
  Served server(Served::Kind::Preview);
  ASSERT_TRUE(server.ready()) << server.output();
  const std::uint64_t idle = server.peak_mib();
  auto answer = raw_exchange(server.port(), "POST /visits HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n1;x=",
                             64 * kMiB);
  EXPECT_EQ(answer.status(), 400) << answer.bytes;
  EXPECT_NE(answer.bytes.find("chunk extension or trailer section too large"), std::string::npos) << answer.bytes;
  EXPECT_TRUE(answer.closed);
  EXPECT_TRUE(server.alive()) << server.output();
  EXPECT_LT(server.peak_mib(), idle + 16) << "idle peak " << idle << " MiB";
  EXPECT_NE(server.output().find("POST /visits answered 400: failed to read the request body: chunk extension"),
            std::string::npos)
      << server.output();
}

// The budget of bodies held in memory: bytes that find no room wait for it, then the request is
// turned away with 503 and retry-after; a length past the whole budget is 413 before it is read;
// room comes back when a request ends, for one near-capacity body after another.
TEST(HttpInputPreview, BodiesWaitForRoomInTheBudget) {
  Served server(Served::Kind::Preview, {{"BRISENDAL_REQUEST_BODY_BUDGET", std::to_string(kMiB)}});
  ASSERT_TRUE(server.ready()) << server.output();
  const std::string post = "POST /visits HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\nContent-Length: ";

  // Holds 768 KiB of the budget: three quarters of its body came, the rest never does.
  int holder = connect_to(server.port());
  ASSERT_GE(holder, 0);
  ASSERT_TRUE(send_all(holder, post + std::to_string(kMiB) + "\r\nExpect: 100-continue\r\n\r\n"));
  ASSERT_EQ(read_until(holder, "\r\n\r\n", 30s).substr(0, 12), "HTTP/1.1 100");
  ASSERT_TRUE(send_all(holder, std::string(768 * 1024, 'h')));
  ASSERT_TRUE(read_by_server(server.port(), holder));

  auto busy = raw_exchange(server.port(), post + std::to_string(512 * 1024) + "\r\n\r\n", 512 * 1024);
  EXPECT_EQ(busy.status(), 503) << busy.bytes;
  EXPECT_TRUE(busy.has_header("retry-after")) << busy.bytes;
  auto too_large = raw_exchange(server.port(), post + std::to_string(2 * kMiB) + "\r\n\r\n");
  EXPECT_EQ(too_large.status(), 413) << too_large.bytes;
  ::close(holder);

  // The holder's room came back, and each body's comes back in turn: bodies of nearly the whole
  // budget, one after another, are all served.
  for (int i = 0; i < 3; ++i) {
    auto answer = raw_exchange(server.port(), post + std::to_string(960 * 1024) + "\r\n\r\n", 960 * 1024);
    EXPECT_EQ(answer.status(), 405) << "body " << i << ": " << answer.bytes;
  }
  EXPECT_TRUE(server.alive()) << server.output();
  EXPECT_NE(server.output().find("answered 503: server busy"), std::string::npos) << server.output();
}

// Room in the budget is taken by bytes that came, not by lengths declared: bodies that are
// declared and never sent, or trickled in, leave room for every other client's body.
TEST(HttpInputPreview, DeclaredBodiesHoldOnlyTheBytesThatCame) {
  constexpr std::uint64_t k100MiB = 100 * kMiB;
  struct Row {
    const char* name;
    std::uint64_t budget;
    std::vector<std::uint64_t> declared;
    bool trickle;  // the first one sends 20 KiB a second while the others are served
  };
  const std::vector<Row> rows = {
      {"nine bodies declared, none sent", 512 * kMiB,
       {k100MiB, k100MiB, k100MiB, k100MiB, k100MiB, 4 * kMiB, 4 * kMiB, 4 * kMiB, 4 * kMiB}, false},
      {"the whole budget declared and trickled", k100MiB, {k100MiB}, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Served server(Served::Kind::Preview, {{"BRISENDAL_REQUEST_BODY_BUDGET", std::to_string(row.budget)}});
    ASSERT_TRUE(server.ready()) << server.output();
    std::vector<int> holders;
    for (std::uint64_t length : row.declared) {
      const int fd = connect_to(server.port());
      ASSERT_GE(fd, 0);
      holders.push_back(fd);
      ASSERT_TRUE(send_all(fd, "POST /visits HTTP/1.1\r\nHost: localhost\r\nContent-Type: text/plain\r\nContent-Length: " +
                                   std::to_string(length) + "\r\nExpect: 100-continue\r\n\r\n"));
      // Asked for its body: the handler is reading it.
      EXPECT_EQ(read_until(fd, "\r\n\r\n", 30s).substr(0, 12), "HTTP/1.1 100");
    }
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
      const std::string piece(2048, 't');
      while (row.trickle && !stop && send_all(holders.front(), piece)) std::this_thread::sleep_for(100ms);
    });
    for (int i = 0; i < 4; ++i) {
      auto answer = raw_exchange(server.port(),
                                 "POST /visits HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\nContent-Length: " +
                                     std::to_string(64 * 1024) + "\r\n\r\n",
                                 64 * 1024);
      EXPECT_EQ(answer.status(), 405) << "body " << i << ": " << answer.bytes;
    }
    stop = true;
    trickle.join();
    for (int fd : holders) ::close(fd);
    EXPECT_TRUE(server.alive()) << server.output();
  }
}

// A body in one-byte chunks costs the server about what the chunk parser does: the CPU time of
// 1,000,000 one-byte chunks (6 MB on the wire) stays within ten times that of the same body in
// 64 KiB chunks, measured on the server's own clock in one run.
TEST(HttpInputPreview, TinyChunksCostAboutWhatTheParserDoes) {
  Served server(Served::Kind::Preview);
  ASSERT_TRUE(server.ready()) << server.output();
  const std::string head =
      "POST /visits HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\nContent-Type: text/plain\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  const std::string large = head + chunked_body(1'000'000, 64 * 1024);
  const std::string tiny = head + chunked_body(1'000'000, 1);
  ASSERT_EQ(raw_exchange(server.port(), large).status(), 405);  // the isolate machinery warmed up
  auto cost = [&](const std::string& request) {
    const auto before = server.cpu_time();
    auto answer = raw_exchange(server.port(), request, 0, {}, 120s);
    EXPECT_EQ(answer.status(), 405) << answer.bytes.substr(0, 200);
    return server.cpu_time() - before;
  };
  std::chrono::nanoseconds large_cpu{}, tiny_cpu{};
  for (int i = 0; i < 3; ++i) {
    large_cpu += cost(large);
    tiny_cpu += cost(tiny);
  }
  EXPECT_GT(large_cpu.count(), 0);
  EXPECT_LE(tiny_cpu.count(), 10 * large_cpu.count())
      << "one-byte chunks " << tiny_cpu.count() / 1000 << " us, 64 KiB chunks " << large_cpu.count() / 1000 << " us";
  RecordProperty("tiny_chunks_cpu_us", std::to_string(tiny_cpu.count() / 1000));
  RecordProperty("large_chunks_cpu_us", std::to_string(large_cpu.count() / 1000));
  EXPECT_TRUE(server.alive()) << server.output();
}

// Heavy: one large body to a dynamic route costs about its size once; a declared length past the
// route's limit is 413 before any of it is read.
TEST(HttpInputHeavy, LargeBodyCostsAboutItsSizeOnce) {
  Served server(Served::Kind::Preview);
  ASSERT_TRUE(server.ready()) << server.output();
  // One small request first, so the isolate machinery's own memory is in the idle figure.
  ASSERT_EQ(e2e::http_request("POST", server.url("/visits"), {{"content-type", "text/plain"}}, "x").status, 405);
  const std::uint64_t idle = server.peak_mib();
  const std::uint64_t size = 100 * 1000 * 1000;
  auto answer = raw_exchange(server.port(),
                             "POST /visits HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\nContent-Type: text/plain\r\n"
                             "Content-Length: " + std::to_string(size) + "\r\n\r\n",
                             size, {}, 120s);
  EXPECT_EQ(answer.status(), 405) << answer.bytes.substr(0, 200);
  EXPECT_LT(server.peak_mib(), idle + 400) << "idle peak " << idle << " MiB";
  auto over = raw_exchange(server.port(), "POST /visits HTTP/1.1\r\nHost: localhost\r\nContent-Length: " +
                                              std::to_string(200 * kMiB) + "\r\n\r\n");
  EXPECT_EQ(over.status(), 413) << over.bytes;
  EXPECT_TRUE(over.closed);
  EXPECT_TRUE(server.alive()) << server.output();
  RecordProperty("idle_peak_mib", std::to_string(idle));
  RecordProperty("peak_mib", std::to_string(server.peak_mib()));
}

// Heavy: 10,050 connections opened at once, sending nothing, against the default limit of 10,000
// connections: /health from a new connection is answered while they are held. This process and
// the server (which inherits its limit) need some 20,000 open files.
TEST(HttpInputHeavy, TenThousandIdleConnectionsLeaveRoomForANewClient) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max < 20'000) GTEST_SKIP() << "the open-file limit is " << limit.rlim_max << ", 20000 are needed";
  const rlimit saved = limit;
  limit.rlim_cur = 20'000;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  {
    Served server(Served::Kind::Preview);
    ASSERT_TRUE(server.ready()) << server.output();
    std::vector<int> flood;
    for (int i = 0; i < 10'050; ++i) {
      const int fd = connect_to(server.port());
      ASSERT_GE(fd, 0) << "connection " << i;
      flood.push_back(fd);
    }
    auto health = raw_exchange(server.port(), "GET /health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n",
                               0, {}, 10s);
    EXPECT_EQ(health.status(), 200) << health.bytes;
    EXPECT_TRUE(server.alive()) << server.output();
    EXPECT_NE(server.output().find("connection limit (10000) reached: closed"), std::string::npos) << server.output();
    for (int fd : flood) ::close(fd);
    RecordProperty("peak_mib", std::to_string(server.peak_mib()));
  }
  ::setrlimit(RLIMIT_NOFILE, &saved);
}

// Heavy: a body trickled in far below the minimum rate is answered 408 at its deadline (about
// 30 s), while other clients are served meanwhile.
TEST(HttpInputHeavy, SlowBodyIsCutAtItsDeadline) {
  Served server(Served::Kind::Preview);
  ASSERT_TRUE(server.ready()) << server.output();
  int fd = connect_to(server.port());
  ASSERT_GE(fd, 0);
  const std::string head = "POST /visits HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1000\r\n\r\n";
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    while (!stop) {
      if (::send(fd, "a", 1, MSG_NOSIGNAL) != 1) break;
      for (int i = 0; i < 20 && !stop; ++i) std::this_thread::sleep_for(100ms);
    }
  });
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(e2e::http_request("GET", server.url("/health")).status, 200);
  timeval tv{120, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  stop = true;
  trickle.join();
  ::close(fd);
  EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 408") << got;
  EXPECT_TRUE(server.alive()) << server.output();
  EXPECT_NE(server.output().find("answered 408: the request body did not arrive in time"), std::string::npos)
      << server.output();
}

}  // namespace
