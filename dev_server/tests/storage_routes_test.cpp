// The storage routes over the real server and real local storage in the project directory:
// listing queries, object and metadata reads, multipart uploads, streamed PUTs (chunked, aborted,
// over the tenant's file-size limit, bounded in memory), deletes, and keys or tenants that try to
// leave the tenant's storage.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "common/digest.hpp"
#include "common/log.hpp"
#include "dev_server/storage_routes.hpp"
#include "dev_server/tests/dev_server_fixture.hpp"

namespace dev_server {
namespace {

using common::Json;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::CurlReply;
using testing::CurlRequest;
using testing::DevServerTest;

namespace fs = std::filesystem;

// Where an object lies on disk, below root(), when the request names no tenant. For `x-tenant-id:
// acme` the second segment is `acme` instead. It has no leading slash because the path operator /
// would then drop root() and start again from the absolute path.
constexpr std::string_view kDevPrefix = "tenants/dev-tenant-001/uploads/development/";

// Two spellings of a key run through these helpers: put and put_chunked paste the key into the
// URL, so the caller percent-encodes it, while object_path wants the decoded name as it stands on
// disk. `a%20b` in a URL is the file `a b`.
class StorageRoutes : public DevServerTest {
 protected:
  fs::path root() const { return dir_.path() / ".brisendal" / "storage"; }
  fs::path object_path(std::string_view key, std::string_view prefix = kDevPrefix) const {
    return root() / std::string(prefix) / std::string(key);
  }
  CurlReply put(const std::string& key, std::string body, std::vector<std::string> headers = {}) {
    return client_.send({"PUT", "/api/storage/" + key, std::move(headers), std::move(body), {}, nullptr});
  }
  // A PUT whose body goes out chunked, `size` bytes in pieces of `piece` bytes, byte i = i % 251.
  CurlReply put_chunked(const std::string& key, std::size_t size, std::size_t piece) {
    // The producer captures this counter and `size` by reference, which holds because client_.send
    // below runs the whole transfer before the locals go away.
    std::size_t sent = 0;
    CurlRequest request{"PUT", "/api/storage/" + key, {}, std::nullopt, {}, nullptr};
    request.produce = [&, piece](std::string& out) {
      // False ends the body. It comes on the call after the last piece, or at once when size is 0.
      if (sent == size) return false;
      // The last piece may be short: 100 MiB + 1 byte in 1 MiB pieces gives 100 full pieces and
      // one of a single byte.
      std::size_t n = std::min(piece, size - sent);
      // 251 is prime, so the pattern does not line up with pieces of a power of two. The piece at
      // offset 4096 starts with byte 80 (4096 - 16 * 251), not 0, and a lost, doubled or swapped
      // piece shows up in the comparison.
      for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<char>((sent + i) % 251));
      sent += n;
      return true;
    };
    return client_.send(request);
  }
  // A leading dot in the file name is taken as the mark of an unfinished write. If the storage
  // names its temporary files in another way, this test has to follow, or the checks for an empty
  // list prove nothing.
  std::vector<std::string> temp_files() const {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code, a root that does not exist yet gives the end iterator and so an empty
    // list instead of an exception.
    for (auto it = fs::recursive_directory_iterator(root(), ec); it != fs::recursive_directory_iterator(); ++it) {
      auto name = it->path().filename().string();
      // A directory with a leading dot, such as `.metadata`, is walked but not reported itself.
      if (it->is_regular_file() && name.starts_with(".")) out.push_back(it->path().string());
    }
    return out;
  }
  // A file that is missing reads as an empty string, so a comparison with non-empty bytes fails
  // rather than throws.
  std::string read_file(const fs::path& p) const {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The form belongs to the caller until it is given to upload(), which frees it. Parts go out in
  // the order of the vector, and tests rely on that for repeated fields.
  curl_mime* form(std::vector<std::tuple<std::string, std::string, std::optional<std::string>, std::optional<std::string>>> parts) {
    curl_mime* mime = curl_mime_init(client_.handle());
    for (auto& [name, data, type, filename] : parts) {
      curl_mimepart* p = curl_mime_addpart(mime);
      // An empty name leaves the part without any name at all, which is what the "nameless" case
      // sends.
      if (!name.empty()) curl_mime_name(p, name.c_str());
      // The explicit length lets data hold zero bytes, as the decoded key `a%00b` does. libcurl
      // copies the bytes, so `parts` may end with this function.
      curl_mime_data(p, data.data(), data.size());
      if (type) curl_mime_type(p, type->c_str());
      if (filename) curl_mime_filename(p, filename->c_str());
    }
    return mime;
  }
  // Takes over `mime` and frees it only after the send, since libcurl reads the parts during the
  // transfer. A form can therefore be sent once.
  CurlReply upload(curl_mime* mime, std::vector<std::string> headers = {}) {
    auto reply = client_.send({"POST", "/api/storage/upload", std::move(headers), std::nullopt, {}, mime});
    curl_mime_free(mime);
    return reply;
  }
};

TEST_F(StorageRoutes, ListingQueries) {
  // With the two puts below this makes 122 objects, more than the 100 a listing returns without a
  // limit, so the cut is visible.
  for (int i = 0; i < 120; ++i) ASSERT_EQ(put("bulk/" + std::to_string(i), "x").status, 200);
  ASSERT_EQ(put("photos2/a.png", "p").status, 200);
  ASSERT_EQ(put("a%20b", "s").status, 200);
  auto count = [&](const std::string& query) {
    auto reply = client_.get("/api/storage" + query);
    EXPECT_EQ(reply.status, 200) << query;
    EXPECT_EQ(reply.header("content-type"), "application/json");
    return reply.json().size();
  };
  struct Case {
    const char* query;
    std::size_t count;
  };
  // A limit that does not parse falls back to 100: `+5` in a query decodes to a space and 5, while
  // `%2B5` is a real plus and counts as 5. 2^64 overflows and falls back too; 2^64 - 1 still fits
  // and lists all 122. Of a repeated prefix the last one counts. A prefix is plain text, not a
  // directory: `bulk/1` matches 1, 10 to 19 and 100 to 119, so 1 + 10 + 20 = 31.
  const Case cases[] = {
      {"", 100},          {"?limit=0", 0},   {"?limit=%2B5", 5},  {"?limit=+5", 100},
      {"?limit=-1", 100}, {"?limit=abc", 100}, {"?limit=", 100}, {"?limit=1.5", 100},
      {"?limit=18446744073709551616", 100}, {"?limit=5000", 122}, {"?limit=18446744073709551615", 122},
      {"?prefix=zzz&prefix=photos", 1},  {"?prefix=photos", 1}, {"?prefix=a+b", 1}, {"?prefix=bulk%2F1&limit=500", 31},
  };
  for (const auto& c : cases) EXPECT_EQ(count(c.query), c.count) << c.query;
  // The byte FF cannot occur in UTF-8. Unlike a bad limit, a prefix that is not text is refused.
  EXPECT_EQ(client_.get("/api/storage?prefix=%FF").status, 400);
  auto one = client_.get("/api/storage?prefix=photos").json()[0];
  EXPECT_EQ(one["key"], "photos2/a.png");
  std::vector<std::string> keys;
  for (auto it = one.begin(); it != one.end(); ++it) keys.push_back(it.key());
  // The order of the fields is part of the check: sorted keys would put last_modified before
  // metadata, so server and test must both keep the order of insertion.
  EXPECT_EQ(keys, (std::vector<std::string>{"key", "metadata", "last_modified"}));
  std::vector<std::string> meta_keys;
  for (auto it = one["metadata"].begin(); it != one["metadata"].end(); ++it) meta_keys.push_back(it.key());
  EXPECT_EQ(meta_keys, (std::vector<std::string>{"content_type", "size", "uploaded_at", "tags", "filename", "etag"}));
  // An object without a file name still has the field, set to null, rather than leaving it out.
  EXPECT_TRUE(one["metadata"]["filename"].is_null());
}

TEST_F(StorageRoutes, ObjectsAndMetadata) {
  // Each object is stored with the same text/plain type, so the types read back below can only
  // come from the key.
  for (const char* key : {"photos/cat.png", "a", "x.png/y", "UP.PNG", "p.jpeg", "p.jpg", "g.gif", "w.webp", "metadata",
                          "dir/file"}) {
    ASSERT_EQ(put(key, std::string("bytes of ") + key, {"Content-Type: text/plain; charset=utf-8"}).status, 200) << key;
  }
  struct Case {
    const char* key;
    const char* type;
  };
  // The type served with the bytes follows the ending of the key, case-sensitively: `UP.PNG` and
  // `x.png/y` both get the default type.
  const Case types[] = {{"photos/cat.png", "image/png"}, {"x.png/y", "application/octet-stream"},
                        {"UP.PNG", "application/octet-stream"}, {"p.jpeg", "image/jpeg"}, {"p.jpg", "image/jpeg"},
                        {"g.gif", "image/gif"}, {"w.webp", "image/webp"}, {"metadata", "application/octet-stream"}};
  for (const auto& c : types) {
    auto reply = client_.get(std::string("/api/storage/") + c.key);
    EXPECT_EQ(reply.status, 200) << c.key;
    EXPECT_EQ(reply.body, std::string("bytes of ") + c.key);
    EXPECT_EQ(reply.header("content-type"), c.type) << c.key;
  }
  auto meta = client_.get("/api/storage/photos/cat.png/metadata");
  EXPECT_EQ(meta.status, 200);
  // The record keeps the type sent with the PUT, parameters included, although the same object is
  // served as image/png above.
  EXPECT_EQ(meta.json()["content_type"], "text/plain; charset=utf-8");
  // "bytes of " has 9 characters and "photos/cat.png" has 14.
  EXPECT_EQ(meta.json()["size"], 23);
  EXPECT_EQ(meta.json()["etag"], common::digest::md5_hex("bytes of photos/cat.png"));
  // Both endings are stripped and the record of `a` comes back: 9 + 1 = 10 bytes.
  EXPECT_EQ(client_.get("/api/storage/a/metadata/metadata").json()["size"], 10);
  // The path `upload` is taken by the form route, so a GET there is a wrong method and not a
  // lookup of a missing object.
  EXPECT_EQ(client_.get("/api/storage/upload").status, 405);

  // Nothing under the key: 404 (the object and its record alike), with the storage's text.
  auto missing = client_.get("/api/storage/nothing/here");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"error":"Storage error: File not found: nothing/here"})");
  auto missing_meta = client_.get("/api/storage/nothing/here/metadata");
  EXPECT_EQ(missing_meta.status, 404);
  EXPECT_EQ(missing_meta.body, R"({"error":"Storage error: File not found: nothing/here"})");
  // `dir` exists on disk as the parent of `dir/file`, so the read fails in another way than for a
  // missing file and the answer is 500, not 404.
  auto directory = client_.get("/api/storage/dir");
  EXPECT_EQ(directory.status, 500);
  EXPECT_THAT(directory.json()["error"].get<std::string>(), StartsWith("Storage error: "));
  // An object without its sidecar is still listed, with the default record.
  fs::create_directories(object_path("bare").parent_path());
  // The unnamed stream is closed at the end of the statement, so the bytes are in the file before
  // the listing is asked for.
  std::ofstream(object_path("bare")) << "raw";
  auto listed = client_.get("/api/storage?prefix=bare").json();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["metadata"]["content_type"], "application/octet-stream");
  // No record gives this size; it is the length of "raw" on disk.
  EXPECT_EQ(listed[0]["metadata"]["size"], 3);
}

TEST_F(StorageRoutes, OneKeyTwoTenants) {
  ASSERT_EQ(put("k", "dev").status, 200);
  ASSERT_EQ(put("k", "acme", {"x-tenant-id: acme"}).status, 200);
  EXPECT_EQ(client_.get("/api/storage/k").body, "dev");
  // The header value `dev-tenant` and no header at all reach the same objects, those under
  // kDevPrefix.
  EXPECT_EQ(client_.get("/api/storage/k", {"x-tenant-id: dev-tenant"}).body, "dev");
  EXPECT_EQ(client_.get("/api/storage/k", {"x-tenant-id: acme"}).body, "acme");
  EXPECT_EQ(read_file(object_path("k", "tenants/acme/uploads/development/")), "acme");
  EXPECT_EQ(client_.get("/api/storage", {"x-tenant-id: other"}).body, "[]");
}

TEST_F(StorageRoutes, Uploads) {
  using Part = std::tuple<std::string, std::string, std::optional<std::string>, std::optional<std::string>>;
  struct Case {
    const char* name;
    std::vector<Part> parts;
    long status;
    std::string body;
  };
  // Field names are matched exactly, so `File` and `KEY` count as absent. The order of the parts
  // is free: "typed" sends the file before the key. A missing key is reported ahead of a missing
  // file, as "nothing" shows.
  const std::vector<Case> cases = {
      {"nothing", {Part{"other", "x", {}, {}}}, 400, R"({"error":"Missing required field: key"})"},
      {"empty key", {Part{"key", "", {}, {}}, Part{"file", "d", {}, {}}}, 400, R"({"error":"Missing required field: key"})"},
      {"empty file", {Part{"key", "k", {}, {}}, Part{"file", "", {}, {}}}, 400, R"({"error":"Missing or empty file data"})"},
      {"File", {Part{"key", "k", {}, {}}, Part{"File", "d", {}, {}}}, 400, R"({"error":"Missing or empty file data"})"},
      {"KEY", {Part{"KEY", "k", {}, {}}, Part{"file", "d", {}, {}}}, 400, R"({"error":"Missing required field: key"})"},
      {"nameless", {Part{"", "k", {}, {}}, Part{"file", "d", {}, {}}}, 400, R"({"error":"Missing required field: key"})"},
      {"plain", {Part{"key", "up/plain", {}, {}}, Part{"file", "data", {}, {}}}, 200, R"({"success":true,"key":"up/plain"})"},
      {"typed", {Part{"file", "png!", "image/png", "cat.png"}, Part{"key", "up/typed", {}, {}}}, 200,
       R"({"success":true,"key":"up/typed"})"},
      {"two files", {Part{"key", "up/two", {}, {}}, Part{"file", "first", "text/csv", "a.csv"}, Part{"file", "second", {}, {}}},
       200, R"({"success":true,"key":"up/two"})"},
  };
  for (const auto& c : cases) {
    auto reply = upload(form(c.parts));
    EXPECT_EQ(reply.status, c.status) << c.name;
    EXPECT_EQ(reply.body, c.body) << c.name;
  }
  auto plain = client_.get("/api/storage/up/plain/metadata").json();
  EXPECT_EQ(plain["content_type"], "application/octet-stream");
  EXPECT_TRUE(plain["filename"].is_null());
  auto typed = client_.get("/api/storage/up/typed/metadata").json();
  EXPECT_EQ(typed["content_type"], "image/png");
  EXPECT_EQ(typed["filename"], "cat.png");
  // Of two file parts the later one supplies the bytes.
  EXPECT_EQ(client_.get("/api/storage/up/two").body, "second");
  // The second file part carried neither type nor file name, so those of the first part remain in
  // the record beside the bytes of the second.
  auto two = client_.get("/api/storage/up/two/metadata").json();
  EXPECT_EQ(two["content_type"], "text/csv");
  EXPECT_EQ(two["filename"], "a.csv");
  // The refused forms that carry a non-empty key value all use `k`, so this one check covers them.
  EXPECT_FALSE(fs::exists(object_path("k")));
  // Not a form at all.
  EXPECT_EQ(client_.json("POST", "/api/storage/upload", "{}").status, 400);
}

TEST_F(StorageRoutes, UploadsThatCannotBeReadWhole) {
  using Part = std::tuple<std::string, std::string, std::optional<std::string>, std::optional<std::string>>;
  // The file alone is 2 MiB, and the delimiters and the key part push the body above that.
  // StreamedPuts sends 3 MiB by PUT and succeeds, so forms have a lower limit than streamed
  // bodies.
  auto big = upload(form({Part{"key", "big", {}, {}}, Part{"file", std::string(2'097'152, 'b'), {}, {}}}));
  EXPECT_EQ(big.status, 413);
  EXPECT_FALSE(fs::exists(object_path("big")));
  // A form cut off before its closing delimiter stores nothing, even when its parts came whole.
  const std::string truncated =
      "--XyZ\r\nContent-Disposition: form-data; name=\"key\"\r\n\r\ncut\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\ndata\r\n";
  // The body is written by hand because libcurl's form builder adds the closing delimiter itself.
  auto cut = client_.send({"POST", "/api/storage/upload", {"Content-Type: multipart/form-data; boundary=XyZ"}, truncated,
                           {}, nullptr});
  EXPECT_EQ(cut.status, 400);
  EXPECT_FALSE(fs::exists(object_path("cut")));
  // A boundary with a space has to be quoted in the header. The file data begins with `--a`, which
  // a parser that cut the boundary at the space would take for a delimiter.
  const std::string quoted =
      "--a b\r\nContent-Disposition: form-data; name=\"key\"\r\n\r\nq\r\n"
      "--a b\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\n--a\r\nb\r\n--a b--\r\n";
  auto q = client_.send({"POST", "/api/storage/upload", {"Content-Type: multipart/form-data; boundary=\"a b\""}, quoted,
                         {}, nullptr});
  EXPECT_EQ(q.status, 200) << q.body;
  EXPECT_EQ(client_.get("/api/storage/q").body, "--a\r\nb");
}

TEST_F(StorageRoutes, StreamedPuts) {
  for (std::size_t piece : {std::size_t(1) << 16, std::size_t(4096), std::size_t(1)}) {
    // Single-byte pieces get a smaller body, 65,536 chunks instead of about three million. That
    // run comes last and replaces a 3 MiB object with 64 KiB, so a leftover tail of the old bytes
    // would fail the comparison.
    const std::size_t size = piece == 1 ? 64 * 1024 : 3 * 1024 * 1024;
    auto reply = put_chunked("big.bin", size, piece);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.body, R"({"success":true,"key":"big.bin"})");
    std::string expected;
    for (std::size_t i = 0; i < size; ++i) expected.push_back(static_cast<char>(i % 251));
    // A plain truth check, as EXPECT_EQ would print both strings of up to 3 MiB on a mismatch.
    EXPECT_TRUE(read_file(object_path("big.bin")) == expected) << piece;
    auto meta = client_.get("/api/storage/big.bin/metadata").json();
    EXPECT_EQ(meta["size"], size);
    EXPECT_EQ(meta["etag"], common::digest::md5_hex(expected));
  }
  auto empty = put("empty", "");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(client_.get("/api/storage/empty/metadata").json()["size"], 0);
  struct TypeCase {
    std::vector<std::string> headers;
    const char* stored;
  };
  // A header with nothing after its colon tells libcurl to leave the header out, so the first case
  // is a PUT without a type. The last has bytes outside ASCII and is stored with the default type,
  // not refused.
  const TypeCase types[] = {{{"Content-Type:"}, "application/octet-stream"},
                            {{"Content-Type: text/plain; charset=utf-8"}, "text/plain; charset=utf-8"},
                            {{"Content-Type: caf\xc3\xa9/x"}, "application/octet-stream"}};
  for (const auto& t : types) {
    ASSERT_EQ(put("typed", "t", t.headers).status, 200);
    EXPECT_EQ(client_.get("/api/storage/typed/metadata").json()["content_type"], t.stored);
  }
  EXPECT_TRUE(temp_files().empty());
}

TEST_F(StorageRoutes, AbortedPutKeepsTheOldObject) {
  ASSERT_EQ(put("keep", "old bytes").status, 200);
  auto& capture = capture_;
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    socket.connect({boost::asio::ip::address_v4::loopback(), server_.port()});
    // The head promises 1,000,000 bytes but only 300,000 follow, so the server is in the middle of
    // the body when the connection ends.
    std::string head = "PUT /api/storage/keep HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1000000\r\n\r\n";
    boost::asio::write(socket, boost::asio::buffer(head + std::string(300'000, 'n')));
    ::shutdown(socket.native_handle(), SHUT_RDWR);
  }
  // Wait until the server has seen the cut body and given up the request.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // No reply arrives on the closed socket, so the log line is the sign that the server noticed.
  // Without the wait, the reads below could run while the request is still open and prove nothing
  // about the abort. The deadline turns a missing line into a failure instead of a hang.
  while (!capture.sink().contains("Read stream error") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(capture.sink().contains("Read stream error")) << ::testing::PrintToString(capture.sink().messages());
  EXPECT_EQ(client_.get("/api/storage/keep").body, "old bytes");
  EXPECT_TRUE(temp_files().empty());
}

TEST_F(StorageRoutes, ConcurrentPutsOfOneKeyLeaveOneWholeObject) {
  constexpr int kWriters = 8;
  std::vector<std::thread> writers;
  // Sized before the threads start: each writes its own element and the vector never reallocates,
  // so no lock is needed.
  std::vector<long> statuses(kWriters);
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      // Each thread needs its own client, because a libcurl handle must not be used by two threads
      // at once.
      testing::CurlClient client(server_.port());
      // Writer 0 sends only `a`, writer 7 only `h`, so one foreign byte is enough to reveal a mix.
      statuses[w] = client.send({"PUT", "/api/storage/contended", {}, std::string(256 * 1024, static_cast<char>('a' + w)),
                                 {}, nullptr}).status;
    });
  }
  for (auto& t : writers) t.join();
  for (long s : statuses) EXPECT_EQ(s, 200);
  const std::string stored = read_file(object_path("contended"));
  ASSERT_EQ(stored.size(), 256u * 1024);
  // Any writer may win, so each byte is compared with the first one stored and not with a fixed
  // letter.
  EXPECT_EQ(stored.find_first_not_of(stored.front()), std::string::npos) << "bytes of two writers mixed";
  // The record has to come from the same writer as the bytes; the etag of another writer would
  // differ.
  EXPECT_EQ(client_.get("/api/storage/contended/metadata").json()["etag"], common::digest::md5_hex(stored));
  EXPECT_TRUE(temp_files().empty());
}

TEST_F(StorageRoutes, PutOverTheFileSizeLimit) {
  const std::size_t limit = 100 * 1024 * 1024;
  // One byte too many, sent chunked: there is no Content-Length to refuse in advance, so the
  // server has to count the bytes as they come.
  auto over = put_chunked("huge", limit + 1, 1 << 20);
  EXPECT_EQ(over.status, 413);
  EXPECT_THAT(over.json()["error"].get<std::string>(), HasSubstr("exceeds"));
  EXPECT_FALSE(fs::exists(object_path("huge")));
  EXPECT_TRUE(temp_files().empty());
}

// Reads the peak resident size of this process from Linux's /proc, in KiB, or 0 if the line is not
// there.
std::size_t peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The 6 characters of `VmHWM:` are skipped; stoul then passes over the blanks and stops at the
    // unit.
    if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6));
  }
  return 0;
}

TEST_F(StorageRoutes, PutMemoryStaysBounded) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer keeps freed pieces in its quarantine: the peak shows that, not the route";
#endif
  std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak to the current size
  // Server and client share this process, so the peak covers both. put_chunked makes its bytes
  // piece by piece and adds no 64 MiB buffer of its own.
  const std::size_t before = peak_rss_kib();
  ASSERT_EQ(put_chunked("mem.bin", 64 * 1024 * 1024, 1 << 16).status, 200);
  const std::size_t grown = peak_rss_kib() - before;
  // 16 MiB is a quarter of the body, so holding the body whole, even once, goes over it.
  EXPECT_LT(grown, 16u * 1024) << "peak grew by " << grown << " KiB for a 64 MiB body";
}

TEST_F(StorageRoutes, Deletes) {
  ASSERT_EQ(put("gone", "x").status, 200);
  EXPECT_EQ(client_.del("/api/storage/gone").body, R"({"success":true})");
  auto again = client_.del("/api/storage/gone");
  EXPECT_EQ(again.status, 404);
  // The text names no key, unlike the one a GET gives for a missing object, and the body also
  // carries `success`.
  EXPECT_EQ(again.body, R"({"error":"Storage error: File not found","success":false})");
  // A refused key is not a missing object, whatever its text says.
  auto refused = client_.del("/api/storage/..%2Fnot%20found");
  // The key itself contains "not found". If the status were picked by searching the error text, a
  // message that quotes the key could turn this 400 into a 404.
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(client_.del("/api/storage/upload").status, 405);
}

TEST_F(StorageRoutes, KeysAndTenantsCannotLeaveTheTenantsStorage) {
  // Canaries lie where an escaping key would land, and their unchanged bytes at the end show that
  // nothing was written through.
  const fs::path canary = dir_.path() / "canary";
  std::ofstream(canary) << "canary";
  fs::create_directories(root() / ".metadata");
  const fs::path sidecar_canary = root() / ".metadata" / "x";
  std::ofstream(sidecar_canary) << "sidecar";
  // The six steps up in the first key lead from `development` over `uploads`, `dev-tenant-001`,
  // `tenants`, `storage` and `.brisendal` to the project directory, where the canary is.
  const std::vector<std::string> keys = {"..%2F..%2F..%2F..%2F..%2F..%2Fcanary", "..%2Fx", "%2Fetc%2Fpasswd", "a%00b",
                                         "a%5Cb", "a%2F..%2F..%2Fx"};
  using Part = std::tuple<std::string, std::string, std::optional<std::string>, std::optional<std::string>>;
  for (const auto& key : keys) {
    EXPECT_EQ(put(key, "evil").status, 400) << key;
    // A backslash is only refused in a new key: reading or deleting under one finds no object.
    const long read_status = key == "a%5Cb" ? 404 : 400;
    EXPECT_EQ(client_.get("/api/storage/" + key).status, read_status) << key;
    EXPECT_EQ(client_.del("/api/storage/" + key).status, read_status) << key;
    // A form field is not percent-encoded, so the key goes in decoded. The optional may be
    // dereferenced because each key in the list is well encoded.
    std::string decoded = *common::http::percent_decode(key, false);
    EXPECT_EQ(upload(form({Part{"key", decoded, {}, {}}, Part{"file", "evil", {}, {}}})).status, 400) << key;
  }
  // ".metadata/x" of a tenant is an ordinary key below the tenant's prefix, never a sidecar.
  put(".metadata%2Fx", "evil");
  // The tenant becomes a directory name under `tenants`, so separators and `..` in it have to be
  // refused for reads as well as writes.
  for (const char* tenant : {"../x", "..", "a/b", "a\\b"}) {
    EXPECT_EQ(put("k", "evil", {std::string("x-tenant-id: ") + tenant}).status, 400) << tenant;
    EXPECT_EQ(client_.get("/api/storage", {std::string("x-tenant-id: ") + tenant}).status, 400) << tenant;
  }
  EXPECT_EQ(read_file(canary), "canary");
  EXPECT_EQ(read_file(sidecar_canary), "sidecar");
  EXPECT_FALSE(fs::exists(dir_.path() / "x"));
  // `tenants/../x` is this path, where the tenant `../x` would have put its files.
  EXPECT_FALSE(fs::exists(root() / "x"));
  EXPECT_FALSE(fs::exists(root() / "tenants" / "x"));
  EXPECT_FALSE(fs::exists("/etc/passwd.evil"));
}

// metadata_target strips each trailing `/metadata` and returns nothing when there is no such
// ending. A bare `metadata` has no object in front of it, so it stays an ordinary key, as
// ObjectsAndMetadata reads it.
TEST(StorageKeyRules, MetadataSuffixAndContentTypes) {
  EXPECT_EQ(metadata_target("photos/cat.png/metadata"), "photos/cat.png");
  EXPECT_EQ(metadata_target("a/metadata/metadata"), "a");
  EXPECT_FALSE(metadata_target("metadata"));
  EXPECT_FALSE(metadata_target("a/Metadata"));
  EXPECT_EQ(content_type_for_key("a.PNG"), "application/octet-stream");
  EXPECT_EQ(content_type_for_key("a.webp"), "image/webp");
}

}  // namespace
}  // namespace dev_server
