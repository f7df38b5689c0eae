// The server over real loopback sockets: keep-alive and pipelining, HTTP/1.0, HEAD, body limits
// and streamed uploads, streamed replies with backpressure, aborts and departed clients, reply
// header hygiene, head/idle limits, connection limits, log lines and graceful shutdown.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "common/async/notify.hpp"
#include "common/async/timer.hpp"
#include "common/http/router.hpp"
#include "common/log.hpp"
#include "http_test_util.hpp"

namespace {

using common::async::Task;
using common::http::BodyChunk;
using common::http::BodySource;
using common::http::Reply;
using common::http::Request;
using common::http::Router;
using common::http::ServerOptions;
using namespace http_test;

struct StreamStats {
  std::atomic<int> produced{0};
  std::promise<void> released;
};

// Produces `count` chunks of `size` bytes (endless when count < 0), failing after `fail_after`
// chunks when set, waiting `pause` before each chunk when non-zero.
class CountingSource : public BodySource {
 public:
  CountingSource(std::shared_ptr<StreamStats> stats, int count, std::size_t size, int fail_after = -1,
                 std::chrono::milliseconds pause = {})
      : stats_(std::move(stats)), count_(count), fail_after_(fail_after), pause_(pause),
        chunk_(size, 'x') {}
  ~CountingSource() override { stats_->released.set_value(); }
  Task<BodyChunk> next() override {
    if (pause_.count() > 0) co_await common::async::sleep_for(pause_);
    int n = stats_->produced.load();
    if (fail_after_ >= 0 && n == fail_after_) co_return BodyChunk::fail("producer failed");
    if (count_ >= 0 && n == count_) co_return BodyChunk::end();
    stats_->produced.fetch_add(1);
    co_return BodyChunk::of(chunk_);
  }

 private:
  std::shared_ptr<StreamStats> stats_;
  int count_;
  int fail_after_;
  std::chrono::milliseconds pause_;
  std::string chunk_;
};

Task<Reply> hello(Request&) { co_return Reply::text(200, "Hello, World!"); }

Task<Reply> upload_stats(Request& req) {
  req.set_body_limit(std::nullopt);
  std::size_t chunks = 0, bytes = 0;
  for (;;) {
    auto chunk = co_await req.read_chunk();
    if (!chunk.ok()) co_return Reply::from_error(chunk.error());
    if (!*chunk) break;
    ++chunks;
    bytes += (*chunk)->size();
  }
  co_return Reply::text(200, std::to_string(chunks) + " " + std::to_string(bytes));
}

TEST(HttpServer, PipelinedRequestsAnsweredInOrder) {
  Router r;
  r.get("/slow", [](Request&) -> Task<Reply> {
     co_await common::async::sleep_for(std::chrono::milliseconds(20));
     co_return Reply::text(200, "slow");
   })
      .get("/fast", hello)
      .post("/echo", [](Request& req) -> Task<Reply> {
        auto body = co_await req.read_body();
        co_return Reply::text(200, body.ok() ? *body : body.error().message());
      });
  TestServer server(std::move(r));
  Client client(server.port());
  client.send(get("/slow") + "POST /echo HTTP/1.1\r\nHost: t\r\ncontent-length: 3\r\n\r\nabc" +
              get("/fast") + "POST /echo HTTP/1.1\r\nHost: t\r\ntransfer-encoding: chunked\r\n\r\n"
              "2\r\nde\r\n1\r\nf\r\n0\r\n\r\n" + get("/slow"));
  for (const char* expected : {"slow", "abc", "Hello, World!", "def", "slow"}) {
    EXPECT_EQ(client.read().body(), expected);
  }
}

TEST(HttpServer, Http10AndHeadAndKeepAlive) {
  Router r;
  r.get("/hello", hello).get("/stream", [](Request&) -> Task<Reply> {
    co_return Reply::stream(200, std::make_unique<CountingSource>(std::make_shared<StreamStats>(), 3, 2),
                            "text/plain");
  });
  TestServer server(std::move(r));
  {
    // HTTP/1.0 without keep-alive: a fixed reply with its length, then the server closes.
    Client client(server.port());
    client.send("GET /hello HTTP/1.0\r\n\r\n");
    boost::system::error_code ec;
    auto raw = client.read_to_end(ec);
    EXPECT_NE(raw.find("HTTP/1.0 200 OK\r\n"), std::string::npos) << raw;
    EXPECT_NE(raw.find("Content-Length: 13\r\n"), std::string::npos) << raw;
    EXPECT_EQ(raw.substr(raw.size() - 13), "Hello, World!");
  }
  {
    // HTTP/1.0 stream: close-delimited, no chunked framing.
    Client client(server.port());
    client.send("GET /stream HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    boost::system::error_code ec;
    auto raw = client.read_to_end(ec);
    EXPECT_EQ(raw.find("chunked"), std::string::npos) << raw;
    EXPECT_EQ(raw.substr(raw.size() - 10), "\r\n\r\nxxxxxx");
  }
  {
    // HTTP/1.0 with keep-alive stays open for a second request.
    Client client(server.port());
    auto a = client.request("GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_TRUE(a.keep_alive());
    auto b = client.request("GET /hello HTTP/1.0\r\n\r\n");
    EXPECT_EQ(b.body(), "Hello, World!");
    EXPECT_TRUE(client.closed_by_server());
  }
  {
    // HEAD: the GET route's headers and length, no body; the connection stays usable.
    Client client(server.port());
    auto head = client.request("HEAD /hello HTTP/1.1\r\nHost: t\r\n\r\n", true);
    EXPECT_EQ(head.result_int(), 200);
    EXPECT_EQ(head[boost::beast::http::field::content_length], "13");
    auto head_stream = client.request("HEAD /stream HTTP/1.1\r\nHost: t\r\n\r\n", true);
    EXPECT_EQ(head_stream.result_int(), 200);
    EXPECT_EQ(client.request(get("/hello")).body(), "Hello, World!");
  }
}

TEST(HttpServer, HugeDeclaredBodyRefusedWithoutReadingIt) {
  std::atomic<std::uint64_t> read_by_handler{99};
  Router r;
  r.post("/upload", [&](Request& req) -> Task<Reply> {
    auto body = co_await req.read_body();
    read_by_handler = req.body_bytes_read();
    co_return body.ok() ? Reply::text(200, "ok") : Reply::from_error(body.error());
  });
  r.body_limit(104'857'600);
  TestServer server(std::move(r));
  for (const char* expect : {"", "Expect: 100-continue\r\n"}) {
    Client client(server.port());
    auto res = client.request(std::string("POST /upload HTTP/1.1\r\nHost: t\r\ncontent-length: 1073741824\r\n") +
                              expect + "\r\n");
    EXPECT_EQ(res.result_int(), 413);
    EXPECT_EQ(res.body(), "request body exceeds the limit of 104857600 bytes");
    EXPECT_FALSE(res.keep_alive());
    EXPECT_EQ(read_by_handler.load(), 0u);
    EXPECT_TRUE(client.closed_by_server());
  }
  // A chunked body is counted as it arrives and refused once it passes the limit.
  Router small;
  small.post("/upload", [](Request& req) -> Task<Reply> {
    auto body = co_await req.read_body();
    co_return body.ok() ? Reply::text(200, "ok") : Reply::from_error(body.error());
  });
  small.body_limit(10);
  TestServer server2(std::move(small));
  Client client(server2.port());
  auto res = client.request(
      "POST /upload HTTP/1.1\r\nHost: t\r\ntransfer-encoding: chunked\r\n\r\n8\r\n12345678\r\n8\r\n12345678\r\n");
  EXPECT_EQ(res.result_int(), 413);
}

TEST(HttpServer, ChunkedUploadStreamsThroughInPieces) {
  Router r;
  r.put("/put", upload_stats);
  TestServer server(std::move(r));
  Client client(server.port());
  client.send("PUT /put HTTP/1.1\r\nHost: t\r\ntransfer-encoding: chunked\r\n\r\n");
  // The handler sees the pieces as they come: each is sent only after the previous one was
  // written, and the total passes the default whole-body limit.
  std::string piece(100'000, 'p');
  char size_line[32];
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece.size());
  for (int i = 0; i < 30; ++i) client.send(std::string(size_line) + piece + "\r\n");
  client.send("0\r\n\r\n");
  auto res = client.read();
  ASSERT_EQ(res.result_int(), 200);
  auto space = res.body().find(' ');
  EXPECT_GE(std::stoul(res.body().substr(0, space)), 30u);
  EXPECT_EQ(res.body().substr(space + 1), "3000000");
  // The connection stays usable after the chunked body.
  client.send("PUT /put HTTP/1.1\r\nHost: t\r\ncontent-length: 5\r\n\r\nhello");
  EXPECT_EQ(client.read().body(), "1 5");
}

TEST(HttpServer, StreamedReplyToSlowReaderIsCompleteAndBounded) {
  // 10,000 chunks of 4 KiB (40 MiB): far more than the socket buffers hold, so a producer that
  // did not wait for the socket would be done long before the reader.
  static constexpr std::size_t kChunk = 4096;
  auto stats = std::make_shared<StreamStats>();
  auto released = stats->released.get_future();
  Router r;
  r.get("/stream", [stats](Request&) -> Task<Reply> {
    co_return Reply::stream(200, std::make_unique<CountingSource>(stats, 10'000, kChunk),
                            "application/octet-stream");
  });
  TestServer server(std::move(r));
  Client client(server.port());
  client.socket().set_option(boost::asio::socket_base::receive_buffer_size(1 << 20));
  client.send("GET /stream HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  char buf[4096];
  std::size_t got = 0;
  for (int round = 0; round < 4; ++round) {
    while (got < (round + 1) * 1024 * 1024) got += client.reader().read_some(boost::asio::buffer(buf));
    const std::size_t ahead = stats->produced.load() * kChunk;
    EXPECT_LT(ahead, got + 16 * 1024 * 1024) << "the producer ran ahead of the reader";
  }
  boost::system::error_code ec;
  std::string rest = client.read_to_end(ec);
  EXPECT_FALSE(ec);
  EXPECT_EQ(rest.substr(rest.size() - 5), "0\r\n\r\n");
  EXPECT_EQ(stats->produced.load(), 10'000);
  EXPECT_EQ(released.wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

TEST(HttpServer, StreamedReplyCompleteAndAbortedAndReleased) {
  struct Setup {
    int count;
    int fail_after;
  };
  auto complete = std::make_shared<StreamStats>();
  auto failing = std::make_shared<StreamStats>();
  Router r;
  r.get("/complete", [complete](Request&) -> Task<Reply> {
     co_return Reply::stream(200, std::make_unique<CountingSource>(complete, 10'000, 10), "text/plain");
   })
      .get("/failing", [failing](Request&) -> Task<Reply> {
        co_return Reply::stream(200, std::make_unique<CountingSource>(failing, -1, 10, 50), "text/plain");
      });
  TestServer server(std::move(r));
  Client client(server.port());
  auto res = client.request(get("/complete"));
  EXPECT_EQ(res.body().size(), 100'000u);
  EXPECT_EQ(res[boost::beast::http::field::transfer_encoding], "chunked");
  EXPECT_EQ(complete->released.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);

  // A producer error: the client gets a cut transfer (no terminating chunk), never a whole body.
  client.send(get("/failing"));
  boost::beast::http::response_parser<boost::beast::http::string_body> parser;
  boost::beast::flat_buffer buffer;
  boost::system::error_code ec;
  auto reader = client.reader();
  boost::beast::http::read(reader, buffer, parser, ec);
  EXPECT_TRUE(ec) << "a failed stream must not read as complete";
  EXPECT_FALSE(parser.is_done());
  EXPECT_EQ(failing->released.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

// A stream whose handler names its Content-Length goes out under it and keeps the connection; one
// whose producer ends short of the length or runs past it is cut, never read as whole, and its
// connection closed at once: the server's idle time is far longer than the client's read limit, so
// a connection left open shows as the client's timeout, not as a close.
TEST(HttpServer, StreamWithADeclaredLengthIsSentUnderIt) {
  struct Case {
    const char* path;
    std::uint64_t declared;
    bool whole;
  };
  const Case cases[] = {{"/exact", 100, true}, {"/short", 150, false}, {"/past", 95, false}};
  Router r;
  for (const Case& c : cases) {
    r.get(c.path, [declared = c.declared](Request&) -> Task<Reply> {
      co_return Reply::stream(200, std::make_unique<CountingSource>(std::make_shared<StreamStats>(), 10, 10),
                              "text/plain")
          .header("content-length", std::to_string(declared));
    });
  }
  r.get("/hello", hello);
  ServerOptions options;
  options.idle_timeout = std::chrono::minutes(10);
  TestServer server(std::move(r), options);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Client client(server.port(), std::chrono::seconds(10));
    client.send(get(c.path));
    boost::beast::http::response_parser<boost::beast::http::string_body> parser;
    parser.body_limit(1 << 20);
    boost::beast::flat_buffer buffer;
    boost::system::error_code ec;
    auto reader = client.reader();
    boost::beast::http::read(reader, buffer, parser, ec);
    const auto& res = parser.get();
    EXPECT_EQ(res[boost::beast::http::field::content_length], std::to_string(c.declared));
    EXPECT_EQ(res.count(boost::beast::http::field::transfer_encoding), 0u);
    if (c.whole) {
      ASSERT_FALSE(ec) << ec.message();
      EXPECT_EQ(res.body(), std::string(100, 'x'));
      EXPECT_EQ(client.request(get("/hello")).body(), "Hello, World!");
      auto head = client.request("HEAD /exact HTTP/1.1\r\nHost: t\r\n\r\n", true);
      EXPECT_EQ(head[boost::beast::http::field::content_length], "100");
    } else {
      EXPECT_TRUE(ec) << "a stream of another length than declared must not read as complete";
      EXPECT_NE(ec, boost::asio::error::timed_out) << "the cut stream's connection must be closed";
      EXPECT_FALSE(parser.is_done());
    }
  }
}

TEST(HttpServer, DepartedClientReleasesTheProducer) {
  auto stats = std::make_shared<StreamStats>();
  auto released = stats->released.get_future();
  Router r;
  r.get("/endless", [stats](Request&) -> Task<Reply> {
    co_return Reply::stream(200, std::make_unique<CountingSource>(stats, -1, 4096), "text/plain");
  });
  TestServer server(std::move(r));
  {
    Client client(server.port());
    client.send(get("/endless"));
    char buf[4096];
    std::size_t got = 0;
    while (got < 100'000) got += client.reader().read_some(boost::asio::buffer(buf));
  }  // the client closes with unread data
  EXPECT_EQ(released.wait_for(std::chrono::seconds(60)), std::future_status::ready);
}

TEST(HttpServer, ShutdownClosesAnEndlessStreamAfterTheDrainTime) {
  auto stats = std::make_shared<StreamStats>();
  Router r;
  r.get("/endless", [stats](Request&) -> Task<Reply> {
     co_return Reply::stream(200, std::make_unique<CountingSource>(stats, -1, 16, -1, std::chrono::milliseconds(5)),
                             "text/plain");
   }).get("/hello", hello);
  ServerOptions options;
  options.drain_time = std::chrono::milliseconds(200);
  TestServer server(std::move(r), options);
  Client streaming(server.port());
  Client idle(server.port());
  EXPECT_EQ(idle.request(get("/hello")).body(), "Hello, World!");
  streaming.send(get("/endless"));
  char buf[256];
  streaming.reader().read_some(boost::asio::buffer(buf));
  server.stop();  // returns once the stream has been cut
  EXPECT_EQ(server.server().open_connections(), 0u);
  EXPECT_TRUE(idle.closed_by_server());
  boost::system::error_code ec;
  auto rest = streaming.read_to_end(ec);
  EXPECT_EQ(rest.find("0\r\n\r\n"), std::string::npos) << "the cut stream must not end cleanly";
  EXPECT_EQ(stats->released.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

TEST(HttpServer, ShutdownLetsARunningExchangeFinish) {
  auto gate = std::make_shared<common::async::Notify>();
  std::promise<void> entered;
  Router r;
  r.get("/wait", [gate, &entered](Request&) -> Task<Reply> {
    entered.set_value();
    co_await gate->notified();
    co_return Reply::text(200, "finished");
  });
  TestServer server(std::move(r));
  Client client(server.port());
  client.send(get("/wait"));
  entered.get_future().wait();
  auto stopping = std::async(std::launch::async, [&] { server.stop(); });
  // Shutdown has begun once the listener refuses new connections.
  for (;;) {
    boost::asio::io_context io;
    tcp::socket probe(io);
    boost::system::error_code ec;
    probe.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), server.port()), ec);
    if (ec) break;
  }
  gate->notify_one();
  auto res = client.read();
  EXPECT_EQ(res.body(), "finished");
  EXPECT_TRUE(client.closed_by_server());
  stopping.get();
}

// A connection accepted while the server shuts down ends at once, before it reads a byte; that
// end must not wait on the server's own bookkeeping the accept still holds. Rounds of shutdown
// under clients that keep connecting catch a hang there.
TEST(HttpServer, ShutdownWhileClientsKeepConnecting) {
  for (int round = 0; round < 100; ++round) {
    Router r;
    r.get("/hello", hello);
    TestServer server(std::move(r));
    const auto port = server.port();
    std::atomic<bool> done{false};
    std::thread connecting([&] {
      while (!done) {
        boost::asio::io_context io;
        tcp::socket socket(io);
        boost::system::error_code ec;
        socket.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port), ec);
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    auto stopping = std::async(std::launch::async, [&] { server.stop(); });
    const bool stopped = stopping.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    done = true;
    connecting.join();
    if (!stopped) {
      // The server's threads are stuck: report and leave rather than hang in their joins.
      std::fprintf(stderr, "shutdown did not finish in round %d\n", round);
      std::_Exit(1);
    }
  }
}

TEST(HttpServer, ReplyHeadersAreReconciledAndChecked) {
  auto shared = std::make_shared<const std::string>(54 * 1024, 'b');
  Router r;
  r.get("/framing", [](Request&) -> Task<Reply> {
     Reply reply = Reply::text(200, "four");
     reply.header("Content-Length", "999").header("Transfer-Encoding", "chunked");
     reply.header("Connection", "upgrade").header("Keep-Alive", "timeout=1").header("Upgrade", "h2c");
     reply.header("X-Kept", "yes");
     co_return reply;
   })
      .get("/crlf", [](Request&) -> Task<Reply> {
        co_return Reply::text(200, "body").header("X-Evil", "a\r\nSet-Cookie: injected=1");
      })
      .get("/badname", [](Request&) -> Task<Reply> {
        co_return Reply::text(200, "body").header("X Evil", "v");
      })
      .get("/shared", [shared](Request&) -> Task<Reply> {
        co_return Reply::bytes(200, common::http::SharedBytes::of(shared), "application/octet-stream");
      })
      .get("/nocontent", [](Request&) -> Task<Reply> { co_return Reply::text(204, "dropped"); });
  TestServer server(std::move(r));
  Client client(server.port());
  auto res = client.request(get("/framing"));
  EXPECT_EQ(res.body(), "four");
  EXPECT_EQ(res[boost::beast::http::field::content_length], "4");
  EXPECT_EQ(res.count(boost::beast::http::field::transfer_encoding), 0u);
  EXPECT_EQ(res.count(boost::beast::http::field::upgrade), 0u);
  EXPECT_EQ(res.count("keep-alive"), 0u);
  EXPECT_EQ(res["x-kept"], "yes");
  for (const char* target : {"/crlf", "/badname"}) {
    auto bad = client.request(get(target));
    EXPECT_EQ(bad.result_int(), 500);
    EXPECT_EQ(bad.count("set-cookie"), 0u);
    EXPECT_EQ(bad.body(), "internal server error");
  }
  auto bytes = client.request(get("/shared"));
  EXPECT_EQ(bytes.body(), *shared);
  auto nc = client.request(get("/nocontent"));
  EXPECT_EQ(nc.result_int(), 204);
  EXPECT_EQ(nc.body(), "");
  EXPECT_EQ(client.request(get("/shared")).body().size(), shared->size());  // still in step
}

TEST(HttpServer, HeadLimitsAndMalformedRequests) {
  Router r;
  r.get("/hello", hello);
  ServerOptions options;
  options.max_header_bytes = 1024;
  options.head_timeout = std::chrono::milliseconds(300);
  TestServer server(std::move(r), options);
  {
    Client client(server.port());
    auto res = client.request("GET /hello HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(2000, 'a') + "\r\n\r\n");
    EXPECT_EQ(res.result_int(), 431);
    EXPECT_TRUE(client.closed_by_server());
  }
  for (const char* bad : {"GARBAGE\r\n\r\n", "GET /hello HTTP/1.1\r\nHost: t\r\ncontent-length: 1\r\ncontent-length: 2\r\n\r\n",
                          "GET /hello HTTP/1.1\r\nBad Header: x\r\n\r\n"}) {
    Client client(server.port());
    auto res = client.request(bad);
    EXPECT_EQ(res.result_int(), 400) << bad;
    EXPECT_TRUE(client.closed_by_server());
  }
  {
    // A client that sends its head a byte at a time is closed after the head time, while
    // another client is served meanwhile.
    Client slow(server.port());
    slow.send("G");
    slow.send("E");
    Client other(server.port());
    EXPECT_EQ(other.request(get("/hello")).body(), "Hello, World!");
    EXPECT_TRUE(slow.closed_by_server());
  }
}

TEST(HttpServer, IdleKeepAliveConnectionsAreClosed) {
  Router r;
  r.get("/hello", hello);
  ServerOptions options;
  options.idle_timeout = std::chrono::milliseconds(200);
  TestServer server(std::move(r), options);
  Client client(server.port());
  EXPECT_EQ(client.request(get("/hello")).body(), "Hello, World!");
  EXPECT_TRUE(client.closed_by_server());
}

// A full server makes room for a new client by closing the connection that has waited longest
// for a request head (one that sent part of a head counts, so does an idle keep-alive); one that
// serves a request is never cut, so while every connection is busy a new one waits for a slot.
TEST(HttpServer, ConnectionsPastTheLimitWaitForAFreeSlot) {
  std::atomic<int> holding{0};
  std::atomic<bool> release{false};
  Router r;
  r.get("/hello", hello);
  r.get("/hold", [&](Request&) -> Task<Reply> {
    holding.fetch_add(1);
    while (!release) co_await common::async::sleep_for(std::chrono::milliseconds(5));
    co_return Reply::text(200, "held");
  });
  ServerOptions options;
  options.max_connections = 3;
  TestServer server(std::move(r), options);
  auto wait_for = [](auto done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return done();
  };

  Client busy1(server.port()), busy2(server.port());
  busy1.send(get("/hold"));
  busy2.send(get("/hold"));
  ASSERT_TRUE(wait_for([&] { return holding.load() == 2; }));
  Client partial(server.port());
  partial.send("GET /hel");
  ASSERT_TRUE(wait_for([&] { return server.server().open_connections() == 3; }));

  // The partial head makes room.
  Client newcomer(server.port());
  EXPECT_EQ(newcomer.request(get("/hello")).body(), "Hello, World!");
  EXPECT_TRUE(partial.closed_by_server());

  // Every connection busy: a new one hears nothing until a request ends and its connection,
  // idle then, makes room.
  newcomer.send(get("/hold"));
  ASSERT_TRUE(wait_for([&] { return holding.load() == 3; }));
  Client waiter(server.port());
  waiter.send(get("/hello"));
  EXPECT_TRUE(waiter.silent_for(std::chrono::milliseconds(200))) << "served past the limit";
  release = true;
  EXPECT_EQ(busy1.read().body(), "held");
  EXPECT_EQ(busy2.read().body(), "held");
  EXPECT_EQ(newcomer.read().body(), "held");
  EXPECT_EQ(waiter.read().body(), "Hello, World!");
}

TEST(HttpServer, LogLinesShowMethodPathStatusOnly) {
  common::log::CaptureGuard capture;
  Router r;
  r.get("/hello", hello);
  ServerOptions options;
  options.log_requests = true;
  TestServer server(std::move(r), options);
  Client client(server.port());
  client.request("GET /hello?token=secret HTTP/1.1\r\nHost: t\r\nCookie: sid=topsecret\r\n\r\n");
  client.request(get("/missing"));
  server.stop();
  EXPECT_TRUE(capture.sink().contains("GET /hello 200 "));
  EXPECT_TRUE(capture.sink().contains("GET /missing 404 "));
  for (const auto& line : capture.sink().messages()) {
    EXPECT_EQ(line.find("secret"), std::string::npos) << line;
  }
}

TEST(HttpServer, BindsIpv6AndReportsPorts) {
  Router r;
  r.get("/hello", hello);
  common::async::MultiThreadScheduler sched(2);
  auto server = common::http::Server::bind(
      sched.executor(),
      {tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0),
       tcp::endpoint(boost::asio::ip::address_v6::loopback(), 0)},
      std::move(r));
  ASSERT_TRUE(server.ok()) << server.error().message();
  auto& s = **server;
  ASSERT_EQ(s.local_endpoints().size(), 2u);
  EXPECT_NE(s.local_endpoints()[0].port(), 0);
  s.start();
  boost::asio::io_context io;
  tcp::socket sock(io);
  sock.connect(s.local_endpoints()[1]);
  boost::asio::write(sock, boost::asio::buffer(get("/hello")));
  boost::beast::flat_buffer buf;
  Response res;
  http_test::DeadlineReader reader(sock, std::chrono::seconds(60));
  boost::beast::http::read(reader, buf, res);
  EXPECT_EQ(res.body(), "Hello, World!");
  // A port already taken is a bind error naming the address.
  auto again = common::http::Server::bind(sched.executor(), {s.local_endpoints()[0]}, Router());
  ASSERT_FALSE(again.ok());
  EXPECT_NE(again.error().message().find("127.0.0.1:"), std::string::npos) << again.error().message();
  common::async::block_on(sched.executor(), s.shutdown());
}

// With event loops of its own, every request of a connection runs on the one thread its
// connection was handed to, the connections are spread over the loops, shutdown still drains
// (an endless stream is cut), and a server dropped without shutdown closes its connections.
TEST(HttpServer, EventLoopsKeepEachConnectionOnOneThread) {
  auto stats = std::make_shared<StreamStats>();
  std::mutex mutex;
  std::map<std::string, std::set<std::thread::id>> threads_of;  // by connection tag
  Router r;
  r.get("/where/:tag", [&](Request& req) -> Task<Reply> {
     co_await common::async::sleep_for(std::chrono::milliseconds(1));  // resumes on its loop
     std::lock_guard lock(mutex);
     threads_of[std::string(req.param("tag").value_or(""))].insert(std::this_thread::get_id());
     co_return Reply::text(200, "here");
   }).get("/endless", [stats](Request&) -> Task<Reply> {
    co_return Reply::stream(200, std::make_unique<CountingSource>(stats, -1, 16, -1, std::chrono::milliseconds(5)),
                            "text/plain");
  });
  ServerOptions options;
  options.event_loops = 2;
  options.drain_time = std::chrono::milliseconds(200);
  TestServer server(std::move(r), options);
  std::vector<std::unique_ptr<Client>> clients;
  for (int c = 0; c < 4; ++c) clients.push_back(std::make_unique<Client>(server.port()));
  for (int round = 0; round < 5; ++round) {
    for (int c = 0; c < 4; ++c) EXPECT_EQ(clients[c]->request(get("/where/c" + std::to_string(c))).body(), "here");
  }
  std::set<std::thread::id> all;
  for (const auto& [tag, ids] : threads_of) {
    EXPECT_EQ(ids.size(), 1u) << tag << " ran on more than one thread";
    all.insert(ids.begin(), ids.end());
  }
  EXPECT_EQ(all.size(), 2u) << "four connections over two loops";

  Client streaming(server.port());
  streaming.send(get("/endless"));
  char buf[256];
  streaming.socket().read_some(boost::asio::buffer(buf));
  server.stop();
  EXPECT_EQ(server.server().open_connections(), 0u);
  for (auto& c : clients) EXPECT_TRUE(c->closed_by_server());
  EXPECT_EQ(stats->released.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);

  // Dropped while a connection is open and a task its handler started on the loop still runs:
  // no shutdown needed, and the task finishes before the loops go (it is neither cut off nor
  // left to resume on a destroyed loop).
  auto finished = std::make_shared<std::atomic<bool>>(false);
  Router r2;
  r2.get("/hello", hello).get("/later", [finished](Request&) -> Task<Reply> {
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(
        ex,
        [finished]() -> Task<void> {
          co_await common::async::sleep_for(std::chrono::milliseconds(200));
          finished->store(true);
        },
        boost::asio::detached);
    co_return Reply::text(200, "started");
  });
  common::async::MultiThreadScheduler sched(2);
  auto dropped = common::http::Server::bind(sched.executor(), {tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)},
                                            std::move(r2), options);
  ASSERT_TRUE(dropped.ok());
  auto server2 = std::move(dropped).value();
  server2->start();
  Client open(server2->local_endpoints().front().port());
  EXPECT_EQ(open.request(get("/hello")).body(), "Hello, World!");
  EXPECT_EQ(open.request(get("/later")).body(), "started");
  server2.reset();
  EXPECT_TRUE(finished->load());
  EXPECT_TRUE(open.closed_by_server());
}

}  // namespace
