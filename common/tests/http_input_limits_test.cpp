// Bounds on client input: the framing rules of a head, the body deadline, the budget of bodies in
// memory, and the same bounds over real sockets (chunk lines and trailers past the head limit,
// slow bodies, bodies taking room in a budget as they arrive).
#include <gtest/gtest.h>

#include <boost/beast/http/message.hpp>

#include <cstdio>
#include <future>
#include <memory>
#include <thread>

#include "common/async/scheduler.hpp"
#include "common/http/body_budget.hpp"
#include "common/http/input_limits.hpp"
#include "common/http/router.hpp"
#include "http_test_util.hpp"

namespace {

using common::http::BodyBudget;
using common::http::BodyLease;
using common::http::Reply;
using common::http::Request;
using common::http::Router;
using common::http::ServerOptions;
using namespace http_test;
namespace bhttp = boost::beast::http;

struct HeadCase {
  const char* name;
  unsigned version;
  std::vector<std::pair<bhttp::field, std::string>> fields;
  unsigned status;  // 0: served
};

TEST(InputLimits, FramingRulesOfAHead) {
  using F = bhttp::field;
  const std::vector<HeadCase> cases = {
      {"plain 1.1", 11, {{F::host, "a"}}, 0},
      {"1.0 without host", 10, {}, 0},
      {"1.1 without host", 11, {}, 400},
      {"two hosts", 11, {{F::host, "a"}, {F::host, "a"}}, 400},
      {"two hosts on 1.0", 10, {{F::host, "a"}, {F::host, "b"}}, 400},
      {"chunked", 11, {{F::host, "a"}, {F::transfer_encoding, "Chunked"}}, 0},
      {"chunked with blanks", 11, {{F::host, "a"}, {F::transfer_encoding, " , chunked ,"}}, 0},
      {"identity", 11, {{F::host, "a"}, {F::transfer_encoding, "identity"}}, 400},
      {"xchunked", 11, {{F::host, "a"}, {F::transfer_encoding, "xchunked"}}, 400},
      {"chunked, identity", 11, {{F::host, "a"}, {F::transfer_encoding, "chunked, identity"}}, 400},
      {"chunked in two fields", 11, {{F::host, "a"}, {F::transfer_encoding, "chunked"}, {F::transfer_encoding, "chunked"}}, 400},
      {"gzip then chunked across fields", 11, {{F::host, "a"}, {F::transfer_encoding, "gzip"}, {F::transfer_encoding, "chunked"}}, 501},
      {"empty coding", 11, {{F::host, "a"}, {F::transfer_encoding, ""}}, 400},
      {"coding with a parameter", 11, {{F::host, "a"}, {F::transfer_encoding, "chunked;q=1"}}, 400},
      {"gzip with a length", 11, {{F::host, "a"}, {F::transfer_encoding, "gzip"}, {F::content_length, "0"}}, 400},
      {"chunked with a length", 11, {{F::host, "a"}, {F::transfer_encoding, "chunked"}, {F::content_length, "3"}}, 400},
      {"coding on 1.0", 10, {{F::transfer_encoding, "identity"}}, 400},
      {"chunked on 1.0", 10, {{F::transfer_encoding, "chunked"}}, 400},
      {"chunked on 1.0, keep-alive", 10, {{F::transfer_encoding, "chunked"}, {F::connection, "keep-alive"}}, 400},
      {"chunked on 1.0 with a host", 10, {{F::host, "a"}, {F::transfer_encoding, "chunked"}}, 400},
  };
  for (const auto& c : cases) {
    bhttp::request_header<> head;
    head.version(c.version);
    for (const auto& [name, value] : c.fields) head.insert(name, value);
    auto refusal = common::http::check_head(head);
    EXPECT_EQ(refusal ? refusal->status : 0u, c.status) << c.name;
    if (refusal) {
      EXPECT_FALSE(refusal->reason.empty()) << c.name;
    }
  }
}

TEST(InputLimits, BodyDeadlineGrowsWithTheBytesReceived) {
  const auto start = std::chrono::steady_clock::time_point{};
  using std::chrono::milliseconds;
  EXPECT_EQ(common::http::body_deadline(start, 0, milliseconds(1000), 100), start + milliseconds(1000));
  EXPECT_EQ(common::http::body_deadline(start, 250, milliseconds(1000), 100), start + milliseconds(3500));
  EXPECT_EQ(common::http::body_deadline(start, 5, milliseconds(0), 0), start);
  // Absurd counts stay finite.
  EXPECT_GT(common::http::body_deadline(start, UINT64_MAX, milliseconds(0), 1), start);
}

TEST(InputLimits, BudgetLeasesTakeAndGiveBackExactly) {
  BodyBudget budget(1000);
  {
    BodyLease a(budget);
    EXPECT_TRUE(a.grow_to(600));
    EXPECT_TRUE(a.grow_to(500));  // never shrinks
    EXPECT_EQ(budget.in_use(), 600u);
    BodyLease b(budget);
    EXPECT_FALSE(b.grow_to(401));
    EXPECT_TRUE(b.grow_to(400));
    EXPECT_FALSE(budget.try_take(1));
    BodyLease moved = std::move(b);
    EXPECT_EQ(budget.in_use(), 1000u);
  }
  EXPECT_EQ(budget.in_use(), 0u);
  EXPECT_FALSE(budget.try_take(1001));
}

// Many threads taking and giving back never pass the capacity and end at zero.
TEST(InputLimits, BudgetHoldsUnderConcurrentTakers) {
  BodyBudget budget(64);
  std::atomic<bool> over{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        if (budget.try_take(16)) {
          if (budget.in_use() > 64) over = true;
          budget.give_back(16);
        }
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_FALSE(over);
  EXPECT_EQ(budget.in_use(), 0u);
}

// A waiting taker gets room as soon as it is given back, or gives up after its wait.
TEST(InputLimits, BudgetWaitsForRoom) {
  common::async::MultiThreadScheduler sched(2);
  BodyBudget budget(100);
  ASSERT_TRUE(budget.try_take(80));
  auto waited = std::async(std::launch::async, [&] {
    return common::async::block_on(sched.executor(), budget.take(50, std::chrono::seconds(20)));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  budget.give_back(80);
  EXPECT_TRUE(waited.get());
  EXPECT_EQ(budget.in_use(), 50u);
  EXPECT_FALSE(common::async::block_on(sched.executor(), budget.take(60, std::chrono::milliseconds(20))));
}

// Two bodies that hold the whole budget between them and each wait for more would wait each
// other out: the one that began waiting last gives up at once, and the other goes on with the
// room it gave back.
TEST(InputLimits, WaitersHoldingTheWholeBudgetLetTheLastOneGiveUp) {
  common::async::MultiThreadScheduler sched(2);
  BodyBudget budget(100);
  ASSERT_TRUE(budget.try_take(50));
  ASSERT_TRUE(budget.try_take(50));
  auto waiter = [&] {
    const bool taken = common::async::block_on(sched.executor(), budget.take(30, std::chrono::seconds(30), 50));
    if (!taken) budget.give_back(50);  // its request ends
    return taken;
  };
  auto a = std::async(std::launch::async, waiter);
  auto b = std::async(std::launch::async, waiter);
  const bool a_taken = a.get();
  const bool b_taken = b.get();
  EXPECT_NE(a_taken, b_taken);
  EXPECT_EQ(budget.in_use(), 80u);
}

Router echo_router() {
  Router router;
  router.body_limit(1 << 20)
      .post("/echo",
            [](Request& req) -> common::async::Task<Reply> {
              auto body = co_await req.read_body();
              if (!body.ok()) co_return Reply::from_error(body.error());
              co_return Reply::text(200, std::to_string(body->size()));
            })
      .get("/ping", [](Request&) -> common::async::Task<Reply> { co_return Reply::text(200, "pong"); });
  return router;
}

// A chunk line or trailer longer than the head limit ends the request: the handler that reads the
// body answers 400 with the reason, a handler that does not has its answer sent, then the
// connection closes either way. Memory stays at the bound, whatever the client goes on sending.
TEST(InputLimitsServer, ChunkLinesAndTrailersPastTheHeadLimitEndTheRequest) {
  ServerOptions options;
  options.max_header_bytes = 4096;
  TestServer server(echo_router(), options);
  const std::string flood(64 * 1024, 'e');
  struct Row {
    const char* name;
    std::string request;
    unsigned status;
  };
  const std::vector<Row> rows = {
      {"extension, reading route",
       "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n1;x=" + flood, 400},
      {"trailer, reading route",
       "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\nX-T: " + flood, 400},
      {"extension, route that does not read",
       "GET /ping HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n1;x=" + flood, 200},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Client client(server.port());
    boost::system::error_code ec;
    asio::write(client.socket(), asio::buffer(row.request), ec);
    auto reply = client.read();
    EXPECT_EQ(reply.result_int(), row.status) << reply.body();
    if (row.status == 400) {
      EXPECT_NE(reply.body().find("chunk extension or trailer section too large"), std::string::npos);
    }
    EXPECT_TRUE(client.closed_by_server());
  }
  // Within the bound, extensions and trailers are fine.
  Client ok(server.port());
  auto reply = ok.request(
      "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3;name=" + std::string(1000, 'v') +
      "\r\nabc\r\n0\r\nX-T: " + std::string(1000, 't') + "\r\n\r\n");
  EXPECT_EQ(reply.result_int(), 200);
  EXPECT_EQ(reply.body(), "3");
}

// A refused head is answered once, in plain text, and what follows it is never read as a request.
TEST(InputLimitsServer, RefusedHeadsCloseWithoutServingTheRest) {
  TestServer server(echo_router());
  Client client(server.port());
  client.send("POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: identity\r\n\r\nGET /ping HTTP/1.1\r\nHost: t\r\n\r\n");
  boost::system::error_code ec;
  const std::string all = client.read_to_end(ec);
  EXPECT_EQ(all.rfind("HTTP/1.1 400", 0), 0u) << all;
  EXPECT_EQ(all.find("pong"), std::string::npos) << all;
  EXPECT_NE(all.find("text/plain"), std::string::npos) << all;
}

// A body slower than the minimum rate is answered 408 once its deadline passes, though every
// single read is well within the idle time.
TEST(InputLimitsServer, SlowBodyIsCutAtItsDeadline) {
  ServerOptions options;
  options.body_timeout = std::chrono::milliseconds(300);
  options.min_body_rate = 1024 * 1024;
  TestServer server(echo_router(), options);
  Client client(server.port());
  client.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n");
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    boost::system::error_code ec;
    while (!stop && !ec) {
      asio::write(client.socket(), asio::buffer("a", 1), ec);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  Response reply;
  try {
    reply = client.read();
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
  stop = true;
  trickle.join();
  EXPECT_EQ(reply.result_int(), 408);
  EXPECT_EQ(reply.body(), "the request body did not arrive in time");
}

// A router whose "/echo" reads the whole body against `budget` and answers its length.
Router budget_router(BodyBudget& budget) {
  Router router;
  router.body_limit(common::http::kNoBodyLimit).post("/echo", [&budget](Request& req) -> common::async::Task<Reply> {
    req.set_body_budget(budget);
    auto body = co_await req.read_body();
    if (!body.ok()) co_return Reply::from_error(body.error());
    co_return Reply::text(200, std::to_string(body->size()));
  });
  return router;
}

std::string chunked_body(std::size_t size, std::size_t chunk) {
  std::string out;
  for (std::size_t at = 0; at < size; at += chunk) {
    const std::size_t n = std::min(chunk, size - at);
    char line[32];
    std::snprintf(line, sizeof line, "%zx\r\n", n);
    out += line + std::string(n, 'c') + "\r\n";
  }
  return out + "0\r\n\r\n";
}

// A length declared past the whole budget is 413 before the body is read: the server answers
// at once, without the "100 Continue" that would ask the client for the body.
TEST(InputLimitsServer, BodyPastTheWholeBudgetIsRefusedBeforeItIsRead) {
  BodyBudget budget(1000);
  TestServer server(budget_router(budget));
  Client client(server.port(), std::chrono::seconds(10));
  client.send("POST /echo HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 1001\r\n\r\n");
  boost::system::error_code ec;
  const std::string all = client.read_to_end(ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(all.rfind("HTTP/1.1 413", 0), 0u) << all;
  EXPECT_NE(all.find("request body exceeds the limit of 1000 bytes"), std::string::npos) << all;
}

// Room is taken as bytes arrive: bodies that are declared and not sent hold none of it, and a
// body that arrives meanwhile is served though the declared lengths add up past the budget.
TEST(InputLimitsServer, DeclaredLengthsHoldNoRoomUntilTheirBytesArrive) {
  BodyBudget budget(256 * 1024);
  TestServer server(budget_router(budget));
  std::vector<std::unique_ptr<Client>> holders;
  for (int i = 0; i < 3; ++i) {
    holders.push_back(std::make_unique<Client>(server.port(), std::chrono::seconds(10)));
    holders.back()->send("POST /echo HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 262144\r\n\r\n");
    // The handler is reading the body: it asked for it.
    EXPECT_EQ(holders.back()->read().result_int(), 100);
  }
  Client other(server.port());
  auto reply = other.request("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 204800\r\n\r\n" +
                             std::string(204800, 'b'));
  EXPECT_EQ(reply.result_int(), 200) << reply.body();
  EXPECT_EQ(reply.body(), "204800");
}

// Bytes that find no room wait for it, and the body goes on as soon as another request gives
// its room back.
TEST(InputLimitsServer, BytesWaitForRoomAndGoOnWhenItComesBack) {
  BodyBudget budget(64 * 1024);
  TestServer server(budget_router(budget));
  auto holder = std::make_unique<Client>(server.port(), std::chrono::seconds(10));
  holder->send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 65536\r\n\r\n" + std::string(48 * 1024, 'h'));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (budget.in_use() < 48 * 1024 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(budget.in_use(), 48u * 1024);
  Client waiting(server.port(), std::chrono::seconds(10));
  waiting.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 32768\r\n\r\n" + std::string(32 * 1024, 'w'));
  EXPECT_TRUE(waiting.silent_for(std::chrono::milliseconds(100))) << "served past the budget";
  holder.reset();
  auto reply = waiting.read();
  EXPECT_EQ(reply.result_int(), 200) << reply.body();
  EXPECT_EQ(reply.body(), "32768");
}

// A chunked body that grows past a small budget is refused, and its room comes back: a body of
// the whole budget is served right after it.
TEST(InputLimitsServer, ChunkedBodyPastASmallBudgetIsRefusedAndGivesItsRoomBack) {
  BodyBudget budget(64 * 1024);
  TestServer server(budget_router(budget));
  const std::string head = "POST /echo HTTP/1.1\r\nHost: t\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Client over(server.port(), std::chrono::seconds(10));
    auto refused = over.request(head + chunked_body(64 * 1024 + 1, 4096));
    EXPECT_EQ(refused.result_int(), 413);
    EXPECT_EQ(refused.body(), "request body exceeds the limit of 65536 bytes");
    Client whole(server.port(), std::chrono::seconds(10));
    auto served = whole.request(head + chunked_body(64 * 1024, 4096));
    EXPECT_EQ(served.result_int(), 200) << served.body();
    EXPECT_EQ(served.body(), "65536");
  }
}

}  // namespace
