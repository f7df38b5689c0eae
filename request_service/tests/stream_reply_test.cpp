// Streamed isolate responses as HTTP replies, over the HTTP layer on loopback: a long body to a
// slow client, a body that fails mid-stream, a client that leaves; and the head's status and
// header rules.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "common/async/timer.hpp"
#include "common/testing/temp_dir.hpp"
#include "common/tests/http_test_util.hpp"
#include "request_service/isolate_admission.hpp"
#include "request_service/request_thread.hpp"
#include "request_service/runtime_pool.hpp"
#include "request_service/stream_reply.hpp"

namespace {

using common::async::Task;
using request_service::isolate_admission::AdmissionConfig;
using request_service::isolate_admission::IsolateAdmission;
using request_service::request_thread::IsolateJob;
using request_service::runtime_pool::RuntimePool;

// Each chunk is its index padded to four digits, "0000" to "0199", so the body is 800 bytes long
// and a lost, doubled or swapped chunk changes the text. start() enqueues everything and closes in
// one go, so a slow reader is served from what is already queued.
constexpr const char* k_two_hundred_chunks =
    "function handleRequest() {\n"
    "  const enc = new TextEncoder();\n"
    "  return new Response(new ReadableStream({start(c) {\n"
    "    for (let i = 0; i < 200; i++) c.enqueue(enc.encode(String(i).padStart(4, '0')));\n"
    "    c.close();\n"
    "  }}), {headers: {'Content-Type': 'text/plain'}});\n"
    "}\n";

// The timer puts the error on a later turn than the first chunk, which gives 'partial' and the
// head time to leave before the body breaks.
constexpr const char* k_fails_mid_stream =
    "async function handleRequest() {\n"
    "  const enc = new TextEncoder();\n"
    "  return new Response(new ReadableStream({async start(c) {\n"
    "    c.enqueue(enc.encode('partial'));\n"
    "    await new Promise((r) => setTimeout(r, 5));\n"
    "    c.error(new Error('broken'));\n"
    "  }}));\n"
    "}\n";

// A body that never ends: a chunk every few milliseconds.
constexpr const char* k_endless =
    "async function handleRequest() {\n"
    "  const enc = new TextEncoder();\n"
    "  return new Response(new ReadableStream({async pull(c) {\n"
    "    await new Promise((r) => setTimeout(r, 2));\n"
    "    c.enqueue(enc.encode('tick'));\n"
    "  }}));\n"
    "}\n";


// A server whose route "/:bundle" runs that bundle in a fresh isolate per request.
class StreamedReplies : public ::testing::Test {
 protected:
  // The pools are filled in before the server exists, because the handler reads pools_ from the
  // server's side without a lock. Nothing changes the map after that.
  StreamedReplies() {
    for (auto [name, code] : {std::pair{"chunks", k_two_hundred_chunks},
                              std::pair{"fails", k_fails_mid_stream},
                              std::pair{"endless", k_endless}}) {
      auto pool = std::make_shared<RuntimePool>();
      pool->bundle_path = bundles_.write(std::string(name) + ".js", code);
      // All the pools share one admission, so all_places_free() notices a place lost by any of the
      // bundles.
      pool->admission = admission_;
      pools_[name] = std::move(pool);
    }
    common::http::Router router;
    router.get("/:bundle", [this](common::http::Request& request) -> Task<common::http::Reply> {
      IsolateJob job;
      job.request_id = "req-test";
      job.tenant_id = "t1";
      job.request = runtime::types::HttpRequest{"GET", "http://127.0.0.1/", {}, {}, {}};
      // at() throws for a name that has no pool, so a new test bundle must be added to the list
      // above before its route is requested.
      job.pool = pools_.at(std::string(*request.param("bundle")));
      // This resumes with the head while the body may still be running. "/endless" depends on it,
      // since its body never finishes.
      auto head = co_await request_service::request_thread::run_in_isolate(std::move(job));
      if (!head.ok()) co_return common::http::Reply::text(500, head.error().to_string());
      co_return request_service::stream_reply::to_reply(std::move(head).value());
    });
    server_ = std::make_unique<http_test::TestServer>(std::move(router));
  }

  // Waits, polling with a deadline, until every isolate place is free again.
  bool all_places_free() {
    // The deadline only bounds a failing run. A passing one returns as soon as the last place
    // comes back.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (admission_->available() < admission_->config().max_running) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  // Members are destroyed in reverse order, so server_ goes first, while the pools, the admission
  // and the bundle files its handler uses still exist. Keep server_ last.
  common::testing::TempDir bundles_;
  std::shared_ptr<IsolateAdmission> admission_ =
      std::make_shared<IsolateAdmission>(AdmissionConfig{2, 4});
  std::map<std::string, std::shared_ptr<const RuntimePool>> pools_;
  std::unique_ptr<http_test::TestServer> server_;
};

// Reads the raw reply in small pieces with pauses (a slow client) until the server closes.
std::string read_slowly(http_test::Client& client) {
  // Any error ends the loop, so a clean close and a broken connection look the same here; callers
  // tell them apart with dechunk(). The server has to close the connection, or the loop keeps
  // waiting.
  std::string out;
  char piece[64];
  boost::system::error_code ec;
  auto reader = client.reader();
  for (;;) {
    std::size_t n = reader.read_some(boost::asio::buffer(piece), ec);
    // Appended before the error is looked at, so bytes that arrive together with the error are
    // kept.
    out.append(piece, n);
    if (ec) break;
    std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
  return out;
}

// The data of a chunked body; `complete` is set when the terminating chunk was there.
std::string dechunk(std::string_view body, bool& complete) {
  // For example "4\r\n0000\r\n0\r\n\r\n" gives "0000" and complete = true. Without the final
  // "0\r\n\r\n" the next search finds no line end and returns "0000" with complete still false.
  std::string out;
  complete = false;
  for (;;) {
    auto eol = body.find("\r\n");
    if (eol == std::string_view::npos) return out;
    // Chunk sizes are hexadecimal: "10" means 16 bytes. stoul throws when the line does not start
    // with a number, which fails the test.
    const std::size_t size = std::stoul(std::string(body.substr(0, eol)), nullptr, 16);
    body.remove_prefix(eol + 2);
    if (size == 0) {
      // The zero chunk alone is not enough: the blank line after it must have arrived too. Trailer
      // fields would count as incomplete.
      complete = body.substr(0, 2) == "\r\n";
      return out;
    }
    // The 2 is the line end after the data. A chunk that was cut off is left out whole, not added
    // in part.
    if (body.size() < size + 2) return out;
    out.append(body.substr(0, size));
    body.remove_prefix(size + 2);
  }
}

TEST_F(StreamedReplies, TwoHundredChunksReachASlowClientCompleteAndInOrder) {
  std::string expected;
  for (int i = 0; i < 200; ++i) {
    std::string n = std::to_string(i);
    // Pads as the bundle does: 7 becomes "0007", 42 becomes "0042", 199 becomes "0199".
    expected += std::string(4 - n.size(), '0') + n;
  }
  http_test::Client client(server_->port());
  // "Connection: close" makes the server close after the reply, which is what ends read_slowly().
  client.send("GET /chunks HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  const std::string raw = read_slowly(client);
  const auto split = raw.find("\r\n\r\n");
  ASSERT_NE(split, std::string::npos) << raw;
  const std::string head = raw.substr(0, split);
  EXPECT_NE(head.find("HTTP/1.1 200"), std::string::npos) << head;
  // The bundle writes the name as 'Content-Type', and it goes out in lower case. As `head` stops
  // before the blank line, its last field has no line end, so this match also needs another field
  // after this one.
  EXPECT_NE(head.find("content-type: text/plain\r\n"), std::string::npos) << head;
  bool complete = false;
  EXPECT_EQ(dechunk(std::string_view(raw).substr(split + 4), complete), expected);
  EXPECT_TRUE(complete);
  EXPECT_TRUE(all_places_free());
}

TEST_F(StreamedReplies, AHandlerFailingMidStreamAbortsTheTransfer) {
  http_test::Client client(server_->port());
  client.send(http_test::get("/fails"));
  const std::string raw = read_slowly(client);
  const auto split = raw.find("\r\n\r\n");
  ASSERT_NE(split, std::string::npos) << raw;
  // Starts as true, so the false expected below must come from dechunk().
  bool complete = true;
  EXPECT_EQ(dechunk(std::string_view(raw).substr(split + 4), complete), "partial");
  // The 200 status has already been sent when the body breaks, so the missing last chunk is the
  // client's only sign of the failure.
  EXPECT_FALSE(complete) << "a failed body must not end like a complete one";
  EXPECT_TRUE(all_places_free());
}

TEST_F(StreamedReplies, AClientThatLeavesMidStreamLeavesNoIsolateBehind) {
  for (int i = 0; i < 3; ++i) {
    http_test::Client client(server_->port());
    client.send(http_test::get("/endless"));
    char piece[16];
    boost::system::error_code ec;
    // Waiting for the first bytes makes sure the reply has begun, so the client leaves in the
    // middle of it and not before it.
    client.reader().read_some(boost::asio::buffer(piece), ec);
    EXPECT_FALSE(ec);
  }  // each client closes its socket with the body still open
  // The endless body never finishes by itself, so the places come back only if the client's
  // leaving ends the isolate.
  EXPECT_TRUE(all_places_free());
  // The server still answers.
  http_test::Client client(server_->port());
  auto reply = client.request("GET /chunks HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(reply.result_int(), 200);
  // 200 chunks of 4 bytes each.
  EXPECT_EQ(reply.body().size(), 800u);
}

// A head with an empty, finished body and the given status and headers.
runtime::types::StreamingHttpResponse head_with(std::uint16_t status,
                                                runtime::types::HeaderList headers) {
  // The error head serves only as a ready-made response object. Its own status and headers are
  // overwritten below, so nothing of the error shows in the tests.
  auto head = request_service::request_thread::execution_error_head(
      request_service::request_thread::Route::Dynamic, "x");
  head.status = status;
  head.headers = std::move(headers);
  return head;
}

TEST(StreamReply, StatusAndHeaderRules) {
  struct Case {
    std::uint16_t status;
    unsigned expected;
  };
  // The cases sit on the edges of the accepted range: 199 and 1000 turn into 500, while 200 and
  // 999 pass unchanged. The 1xx codes are refused because they announce an interim reply, not a
  // final one.
  for (const Case c : {Case{100, 500}, Case{101, 500}, Case{199, 500}, Case{200, 200},
                       Case{599, 599}, Case{999, 999}, Case{1000, 500}, Case{0, 500}}) {
    EXPECT_EQ(request_service::stream_reply::to_reply(head_with(c.status, {})).status(),
              c.expected)
        << c.status;
  }
  // Names are lowercased and repeats joined, so X-Tag and x-tag give "a, b", but the cookies stay
  // separate because a comma cannot join them. The length, encoding and connection fields are
  // dropped, as framing belongs to the server. A name with a space and a value with a line break
  // are dropped as well, since the break would start a new header line; a tab is allowed in a
  // value.
  auto reply = request_service::stream_reply::to_reply(head_with(
      200, {{"X-Tag", "a"},
            {"x-tag", "b"},
            {"Set-Cookie", "s=1"},
            {"set-cookie", "t=2"},
            {"Content-Length", "99999"},
            {"Transfer-Encoding", "chunked"},
            {"Connection", "close"},
            {"bad name", "v"},
            {"x-split", "a\r\nInjected: 1"},
            {"x-tab", "a\tb"}}));
  const common::http::Headers expected = {
      {"x-tag", "a, b"}, {"set-cookie", "s=1"}, {"set-cookie", "t=2"}, {"x-tab", "a\tb"}};
  EXPECT_EQ(reply.headers(), expected);
}

}  // namespace
