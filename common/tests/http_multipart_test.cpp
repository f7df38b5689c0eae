// multipart/form-data: the parser fed whole and in every piece size gives the same parts, its
// refusals, the boundary reader, and MultipartReader over a real request with the body limit.
#include <gtest/gtest.h>

#include "common/http/multipart.hpp"
#include "common/http/router.hpp"
#include "http_test_util.hpp"

namespace {

using common::http::MultipartLimits;
using common::http::MultipartParser;
using common::http::MultipartReader;
using common::http::Reply;
using common::http::Request;
using common::http::Router;
using Kind = MultipartParser::Event::Kind;
using namespace http_test;

// The four vectors run in parallel: each part adds one entry to every one of them, so index i is
// the same part throughout. On an error they keep what was read before it.
struct Parsed {
  std::vector<std::string> names;
  std::vector<std::optional<std::string>> filenames;
  std::vector<std::optional<std::string>> types;
  std::vector<std::string> data;
  std::string error;  // empty when the body parsed
};

// Feeds `body` in pieces of `piece` bytes (0: whole).
Parsed parse(const std::string& body, std::size_t piece, MultipartLimits limits = {}) {
  // The boundary is fixed, so every body given to parse() has to use "XyZ".
  MultipartParser p("XyZ", limits);
  Parsed out;
  std::size_t fed = 0;
  // The parser is pulled: next() is called until it asks for more, and only then is the next piece
  // fed. One piece can therefore give several events, or none.
  for (;;) {
    auto ev = p.next();
    if (!ev.ok()) {
      out.error = ev.error().message();
      return out;
    }
    switch (ev->kind) {
      case Kind::NeedMore: {
        // With all bytes fed, finish() tells the parser that no more will come, so that the next
        // call can end in Done or in an error. An empty body gets here on the first request.
        if (fed == body.size()) {
          p.finish();
          break;
        }
        // The case above has ruled out an empty remainder, so n is at least 1 and each feed makes
        // progress.
        std::size_t n = piece == 0 ? body.size() : std::min(piece, body.size() - fed);
        p.feed(std::string_view(body).substr(fed, n));
        fed += n;
        break;
      }
      case Kind::PartBegin:
        out.names.push_back(p.part().name);
        out.filenames.push_back(p.part().filename);
        out.types.push_back(p.part().content_type);
        // Opens the slot that Data events append to; back() needs it, so PartBegin has to come
        // before the data of its part.
        out.data.emplace_back();
        break;
      // The data of one part may come in several events, depending on how the body was cut, so it
      // is joined here.
      case Kind::Data: out.data.back().append(ev->data); break;
      case Kind::PartEnd: break;
      case Kind::Done: return out;
    }
  }
}

// The form packs the awkward cases together: text before the first boundary, blanks after a
// boundary, a header name in lower case, escaped quotes, data that starts like a boundary
// ("--XyNot"), an empty file with two forms of its name, a part without headers, and a boundary in
// the text after the end.
const std::string kForm =
    "preamble to skip\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"key\"\r\n"
    "\r\n"
    "photos/a b.png\r\n"
    "--XyZ  \r\n"
    "content-disposition: form-data; name=\"file\"; filename=\"a \\\"b\\\".png\"\r\n"
    "Content-Type: image/png\r\n"
    "\r\n"
    "\x89PNG\r\n--XyNot a boundary\r\n--X still data\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"ext\"; filename=\"plain.txt\"; filename*=UTF-8''na%C3%AFve.txt\r\n"
    "\r\n"
    "\r\n"
    "--XyZ\r\n"
    "\r\n"
    "no headers\r\n"
    "--XyZ--\r\n"
    "epilogue --XyZ garbage";

TEST(HttpMultipart, SameResultForEveryPieceSize) {
  const Parsed whole = parse(kForm, 0);
  // The two ASSERTs guard the indexing below: without four parts, data[3] would read past the end.
  ASSERT_EQ(whole.error, "");
  ASSERT_EQ(whole.names, (std::vector<std::string>{"key", "file", "ext", ""}));
  EXPECT_EQ(whole.data[0], "photos/a b.png");
  // The CRLF before the next boundary belongs to the delimiter, so the data ends at "still data",
  // while the CRLFs further in are kept.
  EXPECT_EQ(whole.data[1], "\x89PNG\r\n--XyNot a boundary\r\n--X still data");
  EXPECT_EQ(whole.filenames[1], "a \"b\".png");
  EXPECT_EQ(whole.types[1], "image/png");
  EXPECT_EQ(whole.types[0], std::nullopt);
  // The encoded filename* wins over the plain filename beside it, and %C3%AF becomes the two UTF-8
  // bytes of one letter.
  EXPECT_EQ(whole.filenames[2], "na\xC3\xAFve.txt");
  EXPECT_EQ(whole.data[2], "");
  EXPECT_EQ(whole.data[3], "no headers");
  // Piece size 1 cuts inside every delimiter and header; the larger sizes move the cuts around, so
  // a delimiter is met whole in one piece and split in another.
  for (std::size_t piece = 1; piece <= 40; ++piece) {
    SCOPED_TRACE(piece);
    const Parsed split = parse(kForm, piece);
    EXPECT_EQ(split.error, "");
    EXPECT_EQ(split.names, whole.names);
    EXPECT_EQ(split.filenames, whole.filenames);
    EXPECT_EQ(split.types, whole.types);
    EXPECT_EQ(split.data, whole.data);
  }
}

TEST(HttpMultipart, MalformedBodiesAreRefused) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "the body ended before its first part"},
      {"no boundary here at all", "the body holds no boundary"},
      {"--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\ncut", "the body ended inside a part"},
      {"--XyZ\r\nContent-Disposition: form-data; name=\"a\"", "the body ended inside a part's headers"},
      {"--XyZ\r\nNo colon line\r\n\r\nx\r\n--XyZ--", "a part header has no name"},
      {"--XyZ\r\nContent-Disposition: form-data; name=\"unterminated\r\n\r\nx\r\n--XyZ--",
       "a content-disposition cannot be read"},
      {"--XyZjunk\r\n", "a boundary is not followed by CRLF"},
      {"--XyZ\r\n\r\nx\r\n--XyZ", "the body ended after a boundary"},
  };
  // Each body is parsed whole and byte by byte, as the message must not depend on where the input
  // was cut.
  for (const auto& [body, detail] : cases) {
    SCOPED_TRACE(body);
    EXPECT_EQ(parse(body, 0).error, "invalid multipart body: " + detail);
    EXPECT_EQ(parse(body, 1).error, "invalid multipart body: " + detail);
  }
}

TEST(HttpMultipart, LimitsOnHeadsAndParts) {
  MultipartLimits limits;
  limits.max_part_header_bytes = 64;
  // The header line is 108 bytes, 8 for "X-Long: " and 100 for its value, against a limit of 64.
  // The head is complete here, so its size alone is what refuses it.
  std::string big_head = "--XyZ\r\nX-Long: " + std::string(100, 'a') + "\r\n\r\nx\r\n--XyZ--";
  EXPECT_EQ(parse(big_head, 0, limits).error, "invalid multipart body: a part's headers are too large");
  // Without its end in sight, a head is refused once the buffered bytes pass the limit.
  std::string endless = "--XyZ\r\nX-Long: " + std::string(100'000, 'a');
  EXPECT_EQ(parse(endless, 7, limits).error, "invalid multipart body: a part's headers are too large");
  // Back to the defaults, so that the small header limit plays no part in the count check.
  limits = {};
  limits.max_parts = 3;
  std::string many;
  // Five parts against a limit of three; each has an empty head and one byte of data, so only
  // their number can be refused.
  for (int i = 0; i < 5; ++i) many += "--XyZ\r\n\r\nx\r\n";
  many += "--XyZ--";
  EXPECT_EQ(parse(many, 0, limits).error, "invalid multipart body: too many parts");
}

TEST(HttpMultipart, BoundaryFromContentType) {
  EXPECT_EQ(*common::http::multipart_boundary("multipart/form-data; boundary=abc"), "abc");
  // The type is matched without regard to case, a blank before the semicolon and an unrelated
  // parameter are passed over, and the quotes let the boundary hold a blank and a semicolon of its
  // own.
  EXPECT_EQ(*common::http::multipart_boundary("Multipart/Form-Data ; charset=x; boundary=\"a b;c\""), "a b;c");
  for (const char* bad : {"application/json", "multipart/form-data", "multipart/form-data; boundary=",
                          "multipart/mixed; boundary=abc"}) {
    EXPECT_FALSE(common::http::multipart_boundary(bad).ok()) << bad;
  }
  // 71 characters is one more than the multipart standard allows for a boundary.
  EXPECT_FALSE(common::http::multipart_boundary("multipart/form-data; boundary=" + std::string(71, 'b')).ok());
}

// The upload shape of the storage routes: "key" as text, "file" whole, other parts passed over.
common::async::Task<Reply> upload(Request& req) {
  // A request with an unsuitable content type is answered here, before any part is read.
  auto form = MultipartReader::open(req);
  if (!form.ok()) co_return Reply::from_error(form.error());
  std::string out;
  for (;;) {
    auto part = co_await form->next_part();
    if (!part.ok()) co_return Reply::from_error(part.error());
    // A good result that holds no part marks the end of the form, which is different from the
    // error handled above.
    if (!*part) break;
    // The data of a skipped part is left unread; the next call to next_part() has to move past it
    // to the following boundary.
    if ((*part)->name == "skip") continue;
    auto data = co_await form->read_all();
    if (!data.ok()) co_return Reply::from_error(data.error());
    out += (*part)->name + "=" + *data + ";";
  }
  co_return Reply::text(200, out);
}

std::string post_form(std::string_view body, std::string_view type = "multipart/form-data; boundary=XyZ") {
  // Content-Length is taken from the real body size, so a form that breaks off is still a complete
  // HTTP body and the fault lies in the form alone.
  return "POST /upload HTTP/1.1\r\nHost: t\r\nContent-Type: " + std::string(type) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

TEST(HttpMultipart, ReaderOverARequest) {
  Router r;
  // The limit counts the whole body: the 500 skipped bytes below fit within 1024, while the 2000
  // bytes of the last form don't.
  r.post("/upload", upload).body_limit(1024);
  TestServer server(std::move(r));
  Client client(server.port());
  std::string form =
      "--XyZ\r\nContent-Disposition: form-data; name=\"key\"\r\n\r\nk1\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"skip\"\r\n\r\n" + std::string(500, 's') + "\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f\"\r\n\r\nDATA\r\n--XyZ--\r\n";
  // The skipped part is missing from the answer, and "file" after it is read intact.
  EXPECT_EQ(client.request(post_form(form)).body(), "key=k1;file=DATA;");
  EXPECT_EQ(client.request(post_form(form, "text/plain")).result_int(), 400);
  // The body ends inside the headers of a part, so the error comes from next_part() and not from
  // open().
  EXPECT_EQ(client.request(post_form("--XyZ\r\nbroken")).result_int(), 400);
  // Past the body limit the form stops with the length error.
  Client other(server.port());
  std::string big = "--XyZ\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\n" + std::string(2000, 'd') +
                    "\r\n--XyZ--\r\n";
  EXPECT_EQ(other.request(post_form(big)).result_int(), 413);
}

}  // namespace

namespace {

TEST(MultipartForm, WholeBodies) {
  struct Case {
    const char* name;
    std::string content_type;
    std::string body;
    // For a faulty body these are the parts completed before the fault, so the list can hold
    // entries while fault is true.
    std::vector<std::pair<std::string, std::string>> parts;  // name, data
    bool fault;
  };
  // The data of the first part holds CRLF and dashes that aren't the boundary. The second has two
  // CRLFs after its headers: the first is its data, and the other belongs to the closing
  // delimiter.
  const std::string two =
      "pre\r\n--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nx\r\n--y\r\n--\r\n"
      "--b\r\nContent-Disposition: form-data; filename=\"f.txt\"\r\nContent-Type: text/plain\r\n\r\n\r\n\r\n--b--\r\nepi";
  // In the second row "k" is closed by the next delimiter and kept, while "cut" has no end and is
  // dropped. Bare LF line ends give a fault and no parts.
  const std::vector<Case> cases = {
      {"quoted boundary, CRLF and dashes in data, nameless part", "multipart/form-data; boundary=\"b\"", two,
       {{"a", "x\r\n--y\r\n--"}, {"", "\r\n"}}, false},
      {"no closing delimiter keeps the parts before", "multipart/form-data; boundary=b",
       "--b\r\nContent-Disposition: form-data; name=\"k\"\r\n\r\nv\r\n--b\r\nContent-Disposition: form-data; name=\"cut\"\r\n\r\nha",
       {{"k", "v"}}, true},
      {"bare LF", "multipart/form-data; boundary=b", "--b\nContent-Disposition: form-data; name=\"k\"\n\nv\n--b--\n", {}, true},
      {"no delimiter at all", "multipart/form-data; boundary=b", "nothing here", {}, true},
  };
  for (const auto& c : cases) {
    auto boundary = common::http::multipart_boundary(c.content_type);
    // Stops before the boundary is dereferenced in the call below.
    ASSERT_TRUE(boundary.ok()) << c.name;
    auto form = common::http::parse_form(c.body, *boundary);
    // The error comes beside the parts and doesn't replace them, so both are checked for each row.
    EXPECT_EQ(form.error.has_value(), c.fault) << c.name;
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& p : form.parts) got.emplace_back(p.headers.name, p.data);
    EXPECT_EQ(got, c.parts) << c.name;
  }
  auto f = common::http::parse_form(two, "b");
  // The second part is indexed next, so a wrong count has to end the test here.
  ASSERT_EQ(f.parts.size(), 2u);
  // The part has a filename but no name, and its other headers must still be read.
  EXPECT_EQ(f.parts[1].headers.filename, "f.txt");
  EXPECT_EQ(f.parts[1].headers.content_type, "text/plain");
}

}  // namespace
