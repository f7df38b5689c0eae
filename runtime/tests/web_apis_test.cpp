// Web APIs in an isolate: the assembled "web_apis_init.js", console output and formatting, the
// stream ops end to end, and the JavaScript test files of runtime/tests/js.
#include "common/log.hpp"
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "common/json.hpp"
#include "embedded_js.hpp"
#include "runtime/host/js_runtime.hpp"
#include "runtime/ops/web_apis/extension.hpp"
#include "runtime/ops/web_apis/stream_registry.hpp"

namespace {

namespace host = runtime::host;
namespace web = runtime::ops::web_apis;

// Captures what the process writes to `fd` (1 or 2) until finish().
class FdCapture {
 public:
  // Works on the descriptor, not the stdio stream, so direct write calls are caught as well.
  // Flushing first sends text buffered before the capture to its old destination instead of into
  // the file.
  explicit FdCapture(int fd) : fd_(fd), file_(std::tmpfile()) {
    std::fflush(stdout);
    std::fflush(stderr);
    // Keeps the original destination open for finish(). A value of 0 or more also means that the
    // capture is still active.
    saved_ = ::dup(fd_);
    ::dup2(::fileno(file_), fd_);
  }
  // Restores the descriptor even when an ASSERT leaves the test early. finish() reads file_, so
  // closing the file has to come second.
  ~FdCapture() {
    finish();
    std::fclose(file_);
  }
  // Can be called repeatedly: the first call restores the descriptor and stores the text, later
  // ones, the destructor's included, return the stored text.
  std::string finish() {
    if (saved_ >= 0) {
      // Must precede the dup2 back, or text still in the stdio buffer would land in the original
      // destination and be missing from the result.
      std::fflush(fd_ == 1 ? stdout : stderr);
      ::dup2(saved_, fd_);
      ::close(saved_);
      saved_ = -1;
      // The redirected descriptor shares its file offset with file_, so after the writes it stands
      // at the end and reading has to start over.
      std::rewind(file_);
      std::ostringstream out;
      char buf[4096];
      std::size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.write(buf, static_cast<std::streamsize>(n));
      text_ = out.str();
    }
    return text_;
  }

 private:
  int fd_;
  std::FILE* file_;
  int saved_ = -1;
  std::string text_;
};

// A missing script is recorded as a test failure and yields empty text, so the caller still runs
// to its end.
std::string_view init_script() {
  auto script = runtime::js::find_script("web_apis_init.js");
  EXPECT_TRUE(script.has_value());
  return script.value_or("");
}

// A runtime with the web ops and the web APIs installed; the completion line goes to `init_out`.
std::unique_ptr<host::JsRuntime> web_runtime(std::string* init_out = nullptr) {
  host::RuntimeOptions options;
  options.extensions.push_back(web::brisendal_web_apis::ext());
  auto created = host::JsRuntime::create(std::move(options));
  EXPECT_TRUE(created.ok()) << (created.ok() ? "" : created.error().message);
  // EXPECT does not end the function, so a failed creation returns null here; the tests check for
  // it with ASSERT_TRUE(rt).
  if (!created.ok()) return nullptr;
  auto rt = std::move(created).value();
  // Standard output is captured only while the init script runs, and released before the next
  // EXPECT so that a failure report is not swallowed.
  FdCapture out(1);
  auto ran = rt->execute_script("web_apis_init.js", init_script());
  const std::string printed = out.finish();
  EXPECT_TRUE(ran.ok()) << (ran.ok() ? "" : ran.error().message);
  if (init_out) *init_out = printed;
  return rt;
}

// A failed script becomes ordinary text starting with "ERROR ", so a comparison in a test fails
// with the reason in view.
std::string eval(host::JsRuntime& rt, const std::string& js) {
  auto r = rt.execute_script_string("t.js", js);
  return r.ok() ? r.value() : "ERROR " + r.error().message;
}

// Result of a statement list as text, or "<Class>: <message>" when it throws.
std::string eval_catching(host::JsRuntime& rt, const std::string& body) {
  // The inner function lets the body use return and keeps its const names local, so calls on one
  // runtime can each declare ops. For example, "return 3 > 2;" gives "true".
  return eval(rt, "(() => { try { return String((() => {" + body +
                      "})()); } catch (e) { return e.constructor.name + ': ' + e.message; } })()");
}

// Takes only what is queued at this moment and never waits for more. An empty chunk stays in the
// list as an empty string.
std::vector<std::string> drain_now(common::async::BoundedReceiver<web::Chunk>& receiver) {
  std::vector<std::string> out;
  while (auto c = receiver.try_recv()) out.emplace_back(c->begin(), c->end());
  return out;
}

TEST(WebApisInit, LogsTheCompletionLineInsteadOfPrintingItAndDefinesTheGlobals) {
  auto capture = std::make_shared<common::log::CaptureSink>();
  (void)common::log::install("brisendal=debug");
  // The sink has to be in place before the runtime is created, because the completion line is
  // logged during the init script.
  auto previous = common::log::redirect(capture);
  std::string printed;
  auto rt = web_runtime(&printed);
  // Put back before the ASSERT, which could otherwise return with the capturing sink still
  // installed.
  common::log::redirect(previous);
  ASSERT_TRUE(rt);
  // The application's standard output stays the application's.
  EXPECT_EQ(printed, "");
  EXPECT_TRUE(capture->contains("Web APIs initialized successfully"));
  // The filter keeps the names that are undefined, so a failure lists exactly the missing globals.
  EXPECT_EQ(eval(*rt,
                 "['console','TextEncoder','TextDecoder','atob','btoa','ReadableStream',"
                 "'WritableStream','TransformStream','setTimeout','clearTimeout','Headers','Blob',"
                 "'File','Response','FormData','Request'].filter(n => typeof globalThis[n] === "
                 "'undefined').join(',')"),
            "");
  EXPECT_EQ(eval(*rt, "Object.keys(console).join(',')"), "log,error,warn,info,debug");
}

struct ConsoleCase {
  const char* script;
  int fd;
  const char* expected;
};

TEST(WebApisConsole, FormattingAndStreams) {
  auto rt = web_runtime();
  ASSERT_TRUE(rt);
  // Arguments are joined by spaces and format specifiers are not expanded. A cycle or a BigInt
  // inside an object makes JSON fail, leaving the plain string form. A toJSON that returns
  // undefined adds an empty piece, hence the leading space in " after". A lone surrogate comes out
  // as U+FFFD, the bytes EF BF BD.
  const ConsoleCase cases[] = {
      {"console.log('a', 1, null, undefined, {x: 1}, [1, 2])", 1,
       "a 1 null undefined {\"x\":1} [1,2]\n"},
      {"console.warn('w')", 2, "WARN: w\n"},
      {"console.info('i')", 1, "INFO: i\n"},
      {"console.debug('d')", 1, "DEBUG: d\n"},
      {"console.error('e')", 2, "e\n"},
      {"const o = {}; o.self = o; console.log(o)", 1, "[object Object]\n"},
      {"console.log({big: 1n})", 1, "[object Object]\n"},
      {"console.log('%s', 'x')", 1, "%s x\n"},
      {"console.log(new TypeError('boom'))", 1, "{}\n"},
      {"console.log(10n, true, Symbol('s'), 'two\\nlines')", 1, "10 true Symbol(s) two\nlines\n"},
      {"console.log({toJSON() { return undefined; }}, 'after')", 1, " after\n"},
      {"console.log('\\ud800')", 1, "\xEF\xBF\xBD\n"},
      {"const { log } = console; log('detached')", 1, "detached\n"},
      {"console.info()", 1, "INFO: \n"},
  };
  for (const auto& c : cases) {
    FdCapture capture(c.fd);
    auto ran = rt->execute_script("t.js", c.script);
    // Ends the capture before the checks, so that their failure messages reach the real output.
    const std::string got = capture.finish();
    EXPECT_TRUE(ran.ok()) << c.script;
    EXPECT_EQ(got, c.expected) << c.script;
  }

  FdCapture err(2);
  ASSERT_TRUE(rt->execute_script("t.js", "console.error(new TypeError('boom'))").ok());
  const std::string printed = err.finish();
  // The message appears twice: once by itself and once as the first line of the stack. Only the
  // start is compared, since the frames depend on script positions. console.log in the table
  // prints the same error as {}, because it has no enumerable properties of its own.
  EXPECT_EQ(printed.rfind("TypeError: boom\nTypeError: boom\n    at ", 0), 0u) << printed;

  // A throwing conversion propagates out of the console method.
  EXPECT_EQ(eval_catching(*rt, "console.log({toJSON() { throw 1; }, toString() { throw new "
                               "RangeError('no text'); }}); return 'printed';"),
            "RangeError: no text");
}

TEST(WebApisStreamOps, ArgumentsResultsAndCopies) {
  auto rt = web_runtime();
  ASSERT_TRUE(rt);
  auto handle = web::open_stream_in_state(rt->op_state());
  // The scripts below write the id 0 literally, so the first stream of a fresh runtime must get
  // it.
  ASSERT_EQ(handle.id, 0u);
  const std::string ops = "const ops = Brisendal.core.ops; ";
  // A numeric string is refused with an exception, not converted to a number.
  EXPECT_EQ(eval_catching(*rt, ops + "return ops.op_stream_write('0', new Uint8Array(1));"),
            "TypeError: expected i32");
  EXPECT_EQ(eval_catching(*rt, ops + "return ops.op_stream_write(0, [1]);"),
            "TypeError: expected typed ArrayBufferView");
  EXPECT_EQ(eval_catching(*rt, ops + "return ops.op_stream_write();"), "TypeError: expected i32");
  // The id 0.9 is cut to 0. The subarray covers bytes 1 and 2, "bc", and a[1] is overwritten after
  // the write; the drain below must still give "bc", which shows that the op copied the bytes.
  EXPECT_EQ(eval_catching(*rt, ops +
                                   "const a = new Uint8Array([0x61, 0x62, 0x63, 0x64]);"
                                   "const r = ops.op_stream_write(0.9, a.subarray(1, 3));"
                                   "a[1] = 0x7a; return r;"),
            "true");
  // A BigInt is accepted as an id, and a view of length zero still counts as a chunk.
  EXPECT_EQ(eval_catching(*rt, ops + "return ops.op_stream_write(0n, new Uint8Array(0));"), "true");
  // An id of the right type that names no stream gives false instead of an exception, for negative
  // and for unopened ids.
  EXPECT_EQ(eval_catching(*rt, ops + "return ops.op_stream_write(-1, new Uint8Array(1));"), "false");
  EXPECT_EQ(eval_catching(*rt, ops + "return ops.op_stream_write(3, new Uint8Array(1));"), "false");
  // A second close does nothing harmful, and a write after it reports false.
  EXPECT_EQ(eval_catching(*rt, ops + "ops.op_stream_close(0); ops.op_stream_close(0);"
                                     "return ops.op_stream_write(0, new Uint8Array(1));"),
            "false");
  // Chunks queued before the close stay readable, and the refused writes left nothing behind.
  EXPECT_EQ(drain_now(handle.receiver), (std::vector<std::string>{"bc", ""}));
  // The closed id 0 is not handed out again.
  EXPECT_EQ(web::open_stream_in_state(rt->op_state()).id, 1u);
}

// A script streams three chunks through a ReadableStream into a registry stream, the way the
// request driver pumps a body; C++ reads them back.
TEST(WebApisStreamOps, ReadableStreamPumpedIntoARegistryStream) {
  auto rt = web_runtime();
  ASSERT_TRUE(rt);
  auto handle = web::open_stream_in_state(rt->op_state());
  const std::string script = R"(
    const ops = Brisendal.core.ops;
    const id = )" + std::to_string(handle.id) + R"(;
    const enc = new TextEncoder();
    const body = new ReadableStream({
      async start(c) {
        c.enqueue(enc.encode("one "));
        await new Promise((r) => setTimeout(r, 5));
        c.enqueue(enc.encode("two "));
        c.enqueue(enc.encode("three"));
        c.close();
      },
    });
    (async () => {
      const reader = body.getReader();
      try {
        for (;;) {
          const { done, value } = await reader.read();
          if (done) break;
          ops.op_stream_write(id, value);
        }
      } finally {
        ops.op_stream_close(id);
      }
    })();
  )";
  ASSERT_TRUE(rt->execute_script("pump.js", script).ok());
  // The script call only starts the pump; the loop has to run for the 5 ms timer and the reads
  // after it. Nothing reads the receiver meanwhile, so all three chunks wait in the channel until
  // the drain.
  auto loop = rt->run_event_loop();
  ASSERT_TRUE(loop.ok()) << loop.error().message;
  EXPECT_EQ(drain_now(handle.receiver), (std::vector<std::string>{"one ", "two ", "three"}));
  // The stream is closed: the receiver sees the end.
  boost::asio::io_context io;
  auto end = boost::asio::co_spawn(io, handle.receiver.recv(), boost::asio::use_future);
  // Runs until recv() has completed, so the future is ready when get() is called.
  io.run();
  EXPECT_FALSE(end.get().has_value());
}

// With the debug switch on, the constructor's lines show URLs without query and header names
// only: no header value, query or body reaches the output.
TEST(WebApisHttp, RequestDebugLinesShowNoSecrets) {
  auto rt = web_runtime();
  ASSERT_TRUE(rt);
  // Both outputs are captured, since a leak on either one would count.
  FdCapture out(1);
  FdCapture err(2);
  // Each sensitive value contains the word "secret", so a single search covers headers, queries
  // and bodies. The two requests without a url sit in try blocks, so the script reaches "done"
  // whether or not they throw.
  const std::string result = eval_catching(*rt, R"(
    globalThis.BRISENDAL_DEBUG_FETCH = "1";
    globalThis.location = { href: "https://app.example" };
    const init = { method: "post", headers: { Authorization: "Bearer secret-token", Cookie: "sid=secret-cookie" },
                   body: "password=secret-body" };
    new Request("/login?token=secret-query", init);
    new Request({ url: "https://api.example/x?key=secret-key", headers: init.headers, body: "secret-body" });
    new Request(new Request("https://b.example/?q=secret-q", init));
    try { new Request({ method: "GET", headers: { "x-api-key": "secret-api" } }); } catch (_) {}
    try { new Request({ note: "secret-note" }); } catch (_) {}
    return "done";)");
  const std::string printed = out.finish() + err.finish();
  EXPECT_EQ(result, "done");
  // The relative "/login?token=..." is resolved against location and loses its query, and "post"
  // is shown in upper case.
  EXPECT_NE(printed.find("[request:ctor] final url= https://app.example/login method= POST"),
            std::string::npos) << printed;
  // Shows that header names really were printed; with no output at all, the search for "secret"
  // below would pass without proving anything.
  EXPECT_NE(printed.find("authorization"), std::string::npos) << printed;
  EXPECT_EQ(printed.find("secret"), std::string::npos) << printed;
}

// A handler-style script: a Request built from a JSON description, its multipart form read,
// and a Response with two cookies and a streamed body whose head and bytes C++ checks.
TEST(WebApisHttp, HandlerReadsAFormAndAnswersWithCookiesAndAStreamedBody) {
  auto rt = web_runtime();
  ASSERT_TRUE(rt);
  auto handle = web::open_stream_in_state(rt->op_state());
  // The file's content ends in a line break and two dashes, which look like the start of a
  // delimiter but lack the boundary name. Its length is 8: the byte 0x89, "PNG", CR, LF and two
  // dashes; the last line break belongs to the delimiter.
  const std::string multipart =
      "--b0undary\r\n"
      "Content-Disposition: form-data; name=\"user\"\r\n\r\n"
      "ada\r\n"
      "--b0undary\r\n"
      "Content-Disposition: form-data; name=\"avatar\"; filename=\"a=b.png\"\r\n"
      "Content-Type: image/png\r\n\r\n"
      "\x89PNG\r\n--\r\n"
      "--b0undary--\r\n";
  common::Json description = {
      {"method", "POST"},
      {"url", "/profile?tab=1"},
      {"headers", {{"content-type", "multipart/form-data; boundary=b0undary"}}},
      {"raw_body", common::Json::array()}};
  // Going through unsigned char keeps each number within 0 to 255: the byte 0x89 becomes 137,
  // where a signed char would give -119.
  for (unsigned char c : multipart) description["raw_body"].push_back(c);

  // The JSON text is pasted in as a JavaScript literal. The head is stored on globalThis before
  // the body is pumped, so C++ can fetch it with a separate script once the loop has finished.
  const std::string script = R"(
    const ops = Brisendal.core.ops;
    const id = )" + std::to_string(handle.id) + R"(;
    const data = )" + common::json_dump(description) + R"(;
    globalThis.location = new URL("http://127.0.0.1:8080");
    async function handleRequest(request) {
      const form = await request.formData();
      const avatar = form.get("avatar");
      const bytes = await avatar.bytes();
      const headers = new Headers({ "Content-Type": "text/plain; charset=utf-8" });
      headers.append("Set-Cookie", "session=abc; HttpOnly");
      headers.append("Set-Cookie", "csrf=xyz; Path=/");
      const enc = new TextEncoder();
      const body = new ReadableStream({
        start(c) {
          c.enqueue(enc.encode(request.method + " " + request.url + "\n"));
          c.enqueue(enc.encode("user=" + form.get("user") + "\n"));
          c.enqueue(enc.encode(avatar.name + " " + avatar.type + " " + bytes.length + "\n"));
          c.close();
        },
      });
      return new Response(body, { status: 201, headers });
    }
    (async () => {
      const request = new Request(data.url, {
        method: data.method,
        headers: data.headers,
        body: new Uint8Array(data.raw_body),
      });
      const response = await handleRequest(request);
      const head = [];
      response.headers.forEach((value, name) => head.push([name, value]));
      globalThis.__head = JSON.stringify({ status: response.status, headers: head });
      const reader = response._bodySource.getReader();
      try {
        for (;;) {
          const { done, value } = await reader.read();
          if (done) break;
          ops.op_stream_write(id, value);
        }
      } finally {
        ops.op_stream_close(id);
      }
    })();
  )";
  ASSERT_TRUE(rt->execute_script("handler.js", script).ok());
  auto loop = rt->run_event_loop();
  ASSERT_TRUE(loop.ok()) << loop.error().message;
  auto head = common::parse_json(eval(*rt, "globalThis.__head"));
  ASSERT_TRUE(head.ok());
  EXPECT_EQ((*head)["status"], 201);
  // Names come back in lower case, and the two cookies stay separate entries instead of being
  // joined into one value.
  EXPECT_EQ(common::json_dump((*head)["headers"]),
            R"([["content-type","text/plain; charset=utf-8"],)"
            R"(["set-cookie","session=abc; HttpOnly"],["set-cookie","csrf=xyz; Path=/"]])");
  // Joins the chunks, so the check covers the bytes and their order, not where the chunks were
  // split.
  std::string body;
  for (const auto& c : drain_now(handle.receiver)) body += c;
  EXPECT_EQ(body,
            "POST http://127.0.0.1:8080/profile?tab=1\n"
            "user=ada\n"
            "a=b.png image/png 8\n");
}

}  // namespace
