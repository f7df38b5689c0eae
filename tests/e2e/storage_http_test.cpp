// The storage paths of `brisendal preview` and of `brisendal -q dev` as an application and an
// attacker use them: links an application issues are redeemable once (upload) or until they expire
// (download), for production tenants too and under their own prefix; a bad token is refused
// before any of its body is read; downloads stream; unsafe content types are downloads; failures
// carry nosniff; only this machine's host names reach the storage API; a large JSON upload is
// decoded in pieces without copies of its data; objects stored under keys no new object may have
// stay reachable; the dev server refuses bad tenant ids with 400 and stops on SIGTERM without
// leaving unfinished upload files.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/process.hpp>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/base64.hpp"
#include "common/digest.hpp"
#include "common/json.hpp"
#include "e2e_support.hpp"
#include "pipe_process.hpp"

namespace {

namespace fs = std::filesystem;
namespace bp = boost::process;
namespace asio = boost::asio;
using common::Json;

constexpr const char* k_manifest = e2e::k_bundle_only_manifest;

// "/links?key=K&ttl=S": stores "hello" under K and answers a download link for it (S seconds) and
// an upload link for "up/K"; "/read?key=K" answers the object's bytes ("missing" when there is
// none), "/remove?key=K" deletes it.
constexpr const char* k_server = R"(
async function handleRequest(req) {
  const url = new URL(req.url);
  if (url.pathname === '/links') {
    const key = url.searchParams.get('key');
    await platform.storage.put(key, new TextEncoder().encode('hello'), {contentType: 'text/plain'});
    const down = await platform.storage.generateDownloadUrl(key, {expiresIn: Number(url.searchParams.get('ttl') || 3600)});
    const up = await platform.storage.generateUploadUrl('up/' + key, 'text/plain');
    return new Response(JSON.stringify({download: down.url, upload: up.url}), {headers: {'content-type': 'application/json'}});
  }
  if (url.pathname === '/read') {
    const data = await platform.storage.get(url.searchParams.get('key'));
    return new Response(data === null ? 'missing' : new Uint8Array(data));
  }
  if (url.pathname === '/remove') {
    await platform.storage.delete(url.searchParams.get('key'));
    return new Response('removed');
  }
  return new Response('app', {headers: {'content-type': 'text/plain'}});
}
)";

// `brisendal preview` with the given environment changes, started in `workdir`; its storage lands
// beside the build, in BUILD/../.brisendal/storage.
class Preview {
 public:
  Preview(const fs::path& build, const fs::path& workdir, const std::vector<std::pair<std::string, std::string>>& env_set)
      : port_(e2e::free_loopback_port()), workdir_(workdir), storage_(build.parent_path() / ".brisendal" / "storage") {
    auto env = boost::this_process::environment();
    env.erase("ORIGIN");
    env.erase("BRISENDAL_ENVIRONMENT");
    for (const auto& [k, v] : env_set) env[k] = v;
    child_ = std::make_unique<bp::child>(BRISENDAL_PATH,
                                         bp::args({"preview", build.string(), "--port", std::to_string(port_)}), env,
                                         bp::start_dir(workdir.string()), bp::std_in < bp::null,
                                         bp::std_out > (workdir / "out.txt").string(),
                                         bp::std_err > (workdir / "err.txt").string());
  }
  ~Preview() {
    if (child_->running()) {
      child_->terminate();
      child_->wait();
    }
  }
  bool ready() { return e2e::wait_for_health(port_, [this] { return child_->running(); }); }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  unsigned short port() const { return port_; }
  const fs::path& storage() const { return storage_; }
  int pid() const { return child_->id(); }
  std::string output() const {
    return e2e::read_file(workdir_ / "out.txt") + e2e::read_file(workdir_ / "err.txt");
  }

 private:
  unsigned short port_;
  fs::path workdir_;
  fs::path storage_;
  std::unique_ptr<bp::child> child_;
};

// Peak resident memory of a process in KiB (VmHWM).
long peak_rss_kib(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Sends a raw request head (and `body`) and returns what arrives until the head of the first
// final answer has been read.
std::string raw_exchange(unsigned short port, const std::string& head, const std::string& body = {}) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), port});
  asio::write(s, asio::buffer(head + body));
  asio::streambuf buf;
  boost::system::error_code ec;
  asio::read_until(s, buf, "\r\n\r\n", ec);
  return std::string(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
}

std::string path_of(const std::string& url) { return url.substr(url.find("/api/")); }

// `text` percent-encoded for a URL, "/" kept when `keep_slash`.
std::string encoded(std::string_view text, bool keep_slash) {
  static constexpr char k_hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || (keep_slash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out += {'%', k_hex[c >> 4], k_hex[c & 15]};
    }
  }
  return out;
}

// An object as the storage writes it: its file below the tenant's directory `tenant` (relative to
// the storage directory `root`) and its metadata sidecar.
void place_object(const fs::path& root, const std::string& tenant, const std::string& key, const std::string& data) {
  fs::create_directories((root / tenant / key).parent_path());
  e2e::write_file(root / tenant / key, data);
  const Json sidecar = {{"content_type", "text/old"}, {"size", data.size()}, {"uploaded_at", 5},
                        {"tags", Json::object()},     {"filename", nullptr},  {"etag", nullptr}};
  e2e::write_file(root / ".metadata" / ("_#" + common::digest::sha256_hex(tenant + key) + ".json"), sidecar.dump(2));
}

class StorageHttpE2e : public ::testing::Test {
 protected:
  StorageHttpE2e() : dir_("storage-http-e2e-") {
    fs::create_directories(build() / "static");
    fs::create_directories(work());
    e2e::write_file(build() / "manifest.json", k_manifest);
    e2e::write_file(build() / "server.js", k_server);
    e2e::write_file(work() / "package.json", "{}");
  }
  fs::path build() const { return dir_.path() / "build"; }
  fs::path work() const { return dir_.path() / "work"; }

  e2e::TempDir dir_;
};

TEST_F(StorageHttpE2e, ApplicationLinksAreRedeemable) {
  Preview p(build(), work(), {{"BRISENDAL_ENVIRONMENT", "development"}});
  ASSERT_TRUE(p.ready()) << p.output();
  auto links = e2e::http_request("GET", p.base() + "/links?key=doc.txt");
  ASSERT_EQ(links.status, 200) << links.body << p.output();
  Json l = Json::parse(links.body);
  const std::string down = path_of(l["download"]);
  const std::string up = path_of(l["upload"]);

  // A download link serves its object for as long as it lives, any number of times.
  for (int i = 0; i < 2; ++i) {
    auto got = e2e::http_request("GET", p.base() + down);
    EXPECT_EQ(got.status, 200) << got.body;
    EXPECT_EQ(got.body, "hello");
  }
  // Each token only for its own method and route.
  const std::string down_token = down.substr(down.rfind('/') + 1);
  const std::string up_token = up.substr(up.rfind('/') + 1);
  EXPECT_EQ(e2e::http_request("PUT", p.base() + "/api/storage/upload/" + down_token, {}, "x").status, 404);
  EXPECT_EQ(e2e::http_request("GET", p.base() + "/api/storage/download/" + up_token).status, 404);
  // A key that looks like a token but is none is an ordinary (missing) key.
  EXPECT_EQ(e2e::http_request("GET", p.base() + "/api/storage/download/00000000-0000-4000-8000-000000000000").status,
            404);

  // An upload link stores once, under the tenant's prefix, with the link's content type.
  auto put = e2e::http_request("PUT", p.base() + up, {{"Content-Type", "text/html"}}, "uploaded");
  EXPECT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(e2e::read_file(p.storage() / "tenants/dev-tenant-001/uploads/development/up/doc.txt"), "uploaded");
  auto again = e2e::http_request("PUT", p.base() + up, {}, "second");
  EXPECT_EQ(again.status, 404) << again.body;
  EXPECT_EQ(e2e::read_file(p.storage() / "tenants/dev-tenant-001/uploads/development/up/doc.txt"), "uploaded");

  // Two redemptions of one fresh link at once: exactly one stores.
  Json l2 = Json::parse(e2e::http_request("GET", p.base() + "/links?key=race.txt").body);
  const std::string up2 = path_of(l2["upload"]);
  std::vector<long> statuses(8);
  std::vector<std::thread> racers;
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    racers.emplace_back([&, i] { statuses[i] = e2e::http_request("PUT", p.base() + up2, {}, "r" + std::to_string(i)).status; });
  }
  for (auto& t : racers) t.join();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 1);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 404), 7);

  // An expired download link is gone (410), and says nothing of the token itself.
  Json l3 = Json::parse(e2e::http_request("GET", p.base() + "/links?key=short.txt&ttl=1").body);
  const std::string down3 = path_of(l3["download"]);
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  auto expired = e2e::http_request("GET", p.base() + down3);
  EXPECT_EQ(expired.status, 410) << expired.body;
  EXPECT_EQ(expired.body.find(down3.substr(down3.rfind('/') + 1)), std::string::npos) << expired.body;
  EXPECT_EQ(expired.one("x-content-type-options"), "nosniff");
}

TEST_F(StorageHttpE2e, ProductionTenantLinksAndPrefix) {
  Preview p(build(), work(), {{"BRISENDAL_ACCEPTED_CREDENTIALS", "secret-credential"}});
  ASSERT_TRUE(p.ready()) << p.output();
  auto links = e2e::http_request("GET", p.base() + "/links?key=p.txt", {{"Authorization", "Bearer secret-credential"}});
  ASSERT_EQ(links.status, 200) << links.body << p.output();
  Json l = Json::parse(links.body);
  auto put = e2e::http_request("PUT", p.base() + path_of(l["upload"]), {}, "prod");
  EXPECT_EQ(put.status, 200) << put.body;
  auto got = e2e::http_request("GET", p.base() + path_of(l["download"]));
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "hello");

  // Both objects sit under the tenant's production prefix, none under a development one.
  bool production = false;
  for (const auto& e : fs::recursive_directory_iterator(p.storage() / "tenants")) {
    const std::string path = e.path().string();
    EXPECT_EQ(path.find("/uploads/development"), std::string::npos) << path;
    if (path.ends_with("/uploads/production/up/p.txt")) {
      production = true;
      EXPECT_EQ(e2e::read_file(e.path()), "prod");
    }
  }
  EXPECT_TRUE(production);
}

TEST_F(StorageHttpE2e, BadTokenRefusedBeforeTheBody) {
  Preview p(build(), work(), {{"BRISENDAL_ENVIRONMENT", "development"}});
  ASSERT_TRUE(p.ready()) << p.output();
  const std::string head =
      "PUT /api/storage/upload/forged-token HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 104857600\r\n"
      "Expect: 100-continue\r\n\r\n";
  std::string answer = raw_exchange(p.port(), head);
  EXPECT_EQ(answer.rfind("HTTP/1.1 404", 0), 0u) << answer;
  EXPECT_EQ(answer.find("100 Continue"), std::string::npos) << answer;

  // Without Expect: the refusal arrives while the client is still sending.
  std::string sent = raw_exchange(p.port(), head.substr(0, head.find("Expect")) + "\r\n", std::string(65536, 'x'));
  EXPECT_EQ(sent.rfind("HTTP/1.1 404", 0), 0u) << sent;
}

TEST_F(StorageHttpE2e, DownloadsAreSafeAndFailuresNosniff) {
  Preview p(build(), work(), {{"BRISENDAL_ENVIRONMENT", "development"}});
  ASSERT_TRUE(p.ready()) << p.output();
  struct Row {
    std::string content_type;
    std::string served_type;
    bool attachment;
  };
  const std::vector<Row> rows = {
      {"text/plain", "text/plain", false},
      {"text/plain; charset=utf-8", "text/plain; charset=utf-8", false},
      {"text/plain, text/html", "application/octet-stream", true},
      {"application/octet-stream, text/html", "application/octet-stream", true},
      {"text/html", "application/octet-stream", true},
      {"image/svg+xml", "application/octet-stream", true},
      {"nonsense", "application/octet-stream", true},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    Json record = {{"key", "t" + std::to_string(i)}, {"data", "PGI+aGk8L2I+"}, {"content_type", rows[i].content_type}};
    auto up = e2e::http_request("POST", p.base() + "/api/storage/upload", {{"Content-Type", "application/json"}},
                                record.dump());
    ASSERT_EQ(up.status, 201) << up.body;
    auto got = e2e::http_request("GET", p.base() + "/api/storage/download/t" + std::to_string(i));
    EXPECT_EQ(got.status, 200) << rows[i].content_type;
    EXPECT_EQ(got.body, "<b>hi</b>");
    EXPECT_EQ(got.one("content-type"), rows[i].served_type) << rows[i].content_type;
    EXPECT_EQ(got.one("content-disposition").rfind("attachment", 0) == 0, rows[i].attachment) << rows[i].content_type;
    EXPECT_EQ(got.one("x-content-type-options"), "nosniff");
  }

  // Failures never echo control characters and are never sniffed.
  auto missing = e2e::http_request("GET", p.base() + "/api/storage/download/a%1Bb%3Cscript%3E");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body.find('\x1b'), std::string::npos) << missing.body;
  EXPECT_EQ(missing.one("x-content-type-options"), "nosniff");
  auto bad = e2e::http_request("GET", p.base() + "/api/storage/metadata/..%2Fx");
  EXPECT_GE(bad.status, 400);
  EXPECT_EQ(bad.one("x-content-type-options"), "nosniff");
}

TEST_F(StorageHttpE2e, StorageApiOnlyForThisMachinesHostNames) {
  Preview p(build(), work(), {{"BRISENDAL_ENVIRONMENT", "development"}});
  ASSERT_TRUE(p.ready()) << p.output();
  const std::string rebound = "attacker.example:" + std::to_string(p.port());
  const e2e::HeaderList hostile = {{"Host", rebound}, {"Origin", "http://" + rebound},
                                   {"Content-Type", "application/json"}};
  auto list = e2e::http_request("GET", p.base() + "/api/storage/list", hostile);
  EXPECT_EQ(list.status, 403) << list.body;
  EXPECT_NE(list.body.find("host"), std::string::npos) << list.body;
  auto up = e2e::http_request("POST", p.base() + "/api/storage/upload", hostile,
                              R"({"key":"x","data":"aGk=","content_type":"text/plain"})");
  EXPECT_EQ(up.status, 403);
  EXPECT_FALSE(fs::exists(p.storage() / "tenants/dev-tenant-001/uploads/development/x"));
  EXPECT_EQ(e2e::http_request("DELETE", p.base() + "/api/storage/delete/x", hostile).status, 403);
  // The application itself answers any host (a reverse proxy sends its own).
  auto app = e2e::http_request("GET", p.base() + "/", {{"Host", rebound}});
  EXPECT_EQ(app.status, 200) << app.body;
  for (const char* host : {"localhost", "127.0.0.1", "[::1]"}) {
    auto own = e2e::http_request("GET", p.base() + "/api/storage/list",
                                 {{"Host", std::string(host) + ":" + std::to_string(p.port())}});
    EXPECT_EQ(own.status, 200) << host << ": " << own.body;
  }
}

// Large bodies and slow readers: memory per client stays bounded. Heavy; labelled apart.
TEST_F(StorageHttpE2e, HeavyStreamingStaysBounded) {
  Preview p(build(), work(), {{"BRISENDAL_ENVIRONMENT", "development"}});
  ASSERT_TRUE(p.ready()) << p.output();
  const long idle = peak_rss_kib(p.pid());

  // A 100 MB object, uploaded through a link (streamed to disk).
  auto link = e2e::http_request("POST", p.base() + "/api/storage/upload-url", {{"Content-Type", "application/json"}},
                                R"({"key":"big.bin","content_type":"application/octet-stream"})");
  ASSERT_EQ(link.status, 200) << link.body;
  const std::string big(100 * 1024 * 1024, 'b');
  auto put = e2e::http_request("PUT", p.base() + path_of(Json::parse(link.body)["url"]), {}, big);
  ASSERT_EQ(put.status, 200) << put.body;
  const long after_upload = peak_rss_kib(p.pid());

  // 30 forged-token uploads of 100 MB at once: refused before their bodies.
  const std::string head =
      "PUT /api/storage/upload/forged HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 104857600\r\n\r\n";
  std::vector<std::thread> forgers;
  for (int i = 0; i < 30; ++i) {
    forgers.emplace_back([&] { raw_exchange(p.port(), head, std::string(1 << 20, 'f')); });
  }
  for (auto& t : forgers) t.join();

  // 10 clients ask for the object and never read it.
  asio::io_context io;
  std::vector<std::unique_ptr<asio::ip::tcp::socket>> stalled;
  for (int i = 0; i < 10; ++i) {
    auto s = std::make_unique<asio::ip::tcp::socket>(io);
    s->connect({asio::ip::make_address("127.0.0.1"), p.port()});
    asio::write(*s, asio::buffer(std::string("GET /api/storage/download/big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")));
    stalled.push_back(std::move(s));
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(e2e::http_request("GET", p.base() + "/health").status, 200);
  const long peak = peak_rss_kib(p.pid());
  std::printf("peak RSS KiB: idle %ld, after 100 MB upload %ld, after forged uploads and stalled downloads %ld\n",
              idle, after_upload, peak);
  EXPECT_LT(after_upload - idle, 64 * 1024) << "a streamed 100 MB upload held in memory";
  EXPECT_LT(peak - idle, 96 * 1024) << "stalled downloads or refused uploads held in memory";
}

// A JSON upload of 64 MiB of base64: decoded in pieces straight to disk, so the server holds the
// body once and little more; a fault at its very end stores nothing and leaves no unfinished file.
TEST_F(StorageHttpE2e, HeavyJsonUploadDecodesInPieces) {
  Preview p(build(), work(), {{"BRISENDAL_ENVIRONMENT", "development"}});
  ASSERT_TRUE(p.ready()) << p.output();
  const long idle = peak_rss_kib(p.pid());

  std::string bytes(48 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
  std::string text = common::base64::encode(bytes);
  const std::string body = R"({"key":"json/big.bin","data":")" + text +
                           R"(","content_type":"application/octet-stream","metadata":{"data":"not this"}})";
  auto up = e2e::http_request("POST", p.base() + "/api/storage/upload", {{"Content-Type", "application/json"}}, body);
  ASSERT_EQ(up.status, 201) << up.body;
  const long after = peak_rss_kib(p.pid());
  const long body_kib = static_cast<long>(body.size() / 1024);
  std::printf("peak RSS KiB: idle %ld, after a %ld KiB JSON upload %ld (growth %ld)\n", idle, body_kib, after,
              after - idle);
  EXPECT_LT(after - idle, body_kib + 64 * 1024) << "the JSON upload was copied while decoding";

  auto down = e2e::http_request("GET", p.base() + "/api/storage/download/json/big.bin");
  ASSERT_EQ(down.status, 200);
  EXPECT_TRUE(down.body == bytes) << "stored " << down.body.size() << " bytes";

  // The same body with its last group cut short: refused with the decoder's text, nothing kept.
  text.resize(text.size() - 2);
  const std::string bad = R"({"key":"json/bad.bin","data":")" + text + R"(","content_type":"text/plain"})";
  auto refused = e2e::http_request("POST", p.base() + "/api/storage/upload", {{"Content-Type", "application/json"}}, bad);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, R"({"error":"Invalid configuration: Invalid base64 data: Invalid padding"})");
  EXPECT_EQ(e2e::http_request("GET", p.base() + "/api/storage/metadata/json/bad.bin").status, 404);
  for (const auto& entry : fs::recursive_directory_iterator(p.storage())) {
    EXPECT_EQ(entry.path().filename().string().rfind(".tmp-", 0), std::string::npos) << entry.path();
  }
}

// Objects an earlier version stored under keys no new object may have (over 1,024 bytes, with a
// backslash), placed in the storage directory as it wrote them, beside files whose names are not
// UTF-8. Through the storage routes of the preview and of the development server, and through the
// application's platform object, every listed key reads, describes and deletes its object; files
// no key can name are not listed; the same keys are still refused for new objects.
TEST_F(StorageHttpE2e, ObjectsStoredUnderKeysNoLongerAcceptedStayReachable) {
  std::string long_key = "old";
  for (char c = 'a'; c < 'm'; ++c) long_key += "/" + std::string(250, c);
  ASSERT_EQ(long_key.size(), 3015u);
  const std::map<std::string, std::string> stored = {{long_key, "long-ago"}, {"back\\slash.txt", "bs"}};

  Preview p(build(), work(), {{"BRISENDAL_ENVIRONMENT", "development"}});
  ASSERT_TRUE(p.ready()) << p.output();
  const unsigned dev_port = e2e::free_loopback_port();
  e2e::PipeProcess dev(BRISENDAL_PATH, {"-q", "dev", "--port", std::to_string(dev_port)}, work());
  ASSERT_TRUE(dev.expect("Press Ctrl+C to stop all services\n")) << dev.out() << dev.err();
  const std::string dev_base = "http://127.0.0.1:" + std::to_string(dev_port) + "/api/storage";
  // The development server's tenant directory: where an object it stores lands.
  const fs::path dev_root = work() / ".brisendal" / "storage";
  ASSERT_EQ(e2e::http_request("PUT", dev_base + "/probe.txt", {}, "p").status, 200);
  std::string dev_tenant;
  for (const auto& e : fs::recursive_directory_iterator(dev_root)) {
    if (e.path().filename() == "probe.txt") dev_tenant = fs::relative(e.path().parent_path(), dev_root).string() + "/";
  }
  ASSERT_FALSE(dev_tenant.empty());
  ASSERT_EQ(e2e::http_request("DELETE", dev_base + "/probe.txt").status, 200);

  // Each server's storage directory and tenant, and its routes (an object's path is a prefix, the
  // key and a suffix).
  struct Server {
    std::string name;
    fs::path root;
    std::string tenant;
    std::string list;
    std::string object, metadata, metadata_suffix, remove;
    long removed_status;
  };
  const std::string preview_base = p.base() + "/api/storage";
  const std::vector<Server> servers = {
      {"preview", p.storage(), "tenants/dev-tenant-001/uploads/development/", preview_base + "/list",
       preview_base + "/download/", preview_base + "/metadata/", "", preview_base + "/delete/", 204},
      {"dev", dev_root, dev_tenant, dev_base, dev_base + "/", dev_base + "/", "/metadata", dev_base + "/", 200},
  };
  for (const auto& server : servers) {
    SCOPED_TRACE(server.name);
    for (const auto& [key, data] : stored) place_object(server.root, server.tenant, key, data);
    e2e::write_file(server.root / server.tenant / "bad\xff.bin", "x");
    fs::create_directories(server.root / server.tenant / "dir\xfe");
    e2e::write_file(server.root / server.tenant / "dir\xfe" / "inner.txt", "x");

    const auto listing = e2e::http_request("GET", server.list);
    ASSERT_EQ(listing.status, 200) << listing.body;
    std::map<std::string, std::string> keys;
    for (const auto& entry : Json::parse(listing.body)) keys[entry["key"]] = entry["metadata"]["content_type"];
    EXPECT_EQ(keys, (std::map<std::string, std::string>{{long_key, "text/old"}, {"back\\slash.txt", "text/old"}}))
        << listing.body.substr(0, 300);
    for (const auto& [key, data] : stored) {
      SCOPED_TRACE(key.substr(0, 20));
      const std::string path = encoded(key, true);
      // A new object under the key is refused.
      const auto upload = server.name == "dev"
                              ? e2e::http_request("PUT", server.object + path, {}, "new")
                              : e2e::http_request("POST", preview_base + "/upload", {{"Content-Type", "application/json"}},
                                                  Json{{"key", key}, {"data", "bmV3"}, {"content_type", "text/plain"}}.dump());
      EXPECT_EQ(upload.status, 400) << upload.body.substr(0, 300);
      const auto got = e2e::http_request("GET", server.object + path);
      EXPECT_EQ(got.status, 200) << got.body.substr(0, 300);
      EXPECT_EQ(got.body, data);
      const auto meta = e2e::http_request("GET", server.metadata + path + server.metadata_suffix);
      ASSERT_EQ(meta.status, 200) << meta.body.substr(0, 300);
      EXPECT_EQ(Json::parse(meta.body)["size"], data.size());
      EXPECT_EQ(e2e::http_request("DELETE", server.remove + path).status, server.removed_status);
      EXPECT_FALSE(fs::exists(server.root / server.tenant / key));
    }
  }

  // The application reads and deletes them through its platform object.
  for (const auto& [key, data] : stored) place_object(p.storage(), "tenants/dev-tenant-001/uploads/development/", key, data);
  for (const auto& [key, data] : stored) {
    SCOPED_TRACE(key.substr(0, 20));
    EXPECT_EQ(e2e::http_request("GET", p.base() + "/read?key=" + encoded(key, false)).body, data);
    EXPECT_EQ(e2e::http_request("GET", p.base() + "/remove?key=" + encoded(key, false)).body, "removed");
    EXPECT_EQ(e2e::http_request("GET", p.base() + "/read?key=" + encoded(key, false)).body, "missing");
  }
}

TEST_F(StorageHttpE2e, DevServerRefusesBadTenantsAndStopsCleanOnSigterm) {
  const unsigned port = e2e::free_loopback_port();
  e2e::PipeProcess dev(BRISENDAL_PATH, {"-q", "dev", "--port", std::to_string(port)}, work());
  ASSERT_TRUE(dev.expect("Press Ctrl+C to stop all services\n")) << dev.out() << dev.err();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  struct Row {
    std::string tenant;
    std::string path;
  };
  for (const Row& r : std::vector<Row>{{"../escape", "/api/storage"},
                                       {"a/b", "/api/kv/ns/k"},
                                       {"t\xc3\xa9nant", "/api/storage"},
                                       {"t\xc3\xa9nant", "/api/tenant"},
                                       {std::string(300, 't'), "/api/storage"},
                                       {std::string(300, 't'), "/api/kv/ns/k"}}) {
    auto a = e2e::http_request("GET", base + r.path, {{"X-Tenant-Id", r.tenant}});
    EXPECT_EQ(a.status, 400) << r.tenant << " " << r.path << ": " << a.body;
  }
  EXPECT_EQ(e2e::http_request("GET", base + "/api/storage/..%2Fx").status, 400);
  // A new key with a component longer than a file name may be: 400 with the reason. Addressing
  // one finds no object (the bounds hold for new keys only).
  const std::string long_key = "/api/storage/" + std::string(256, 'c') + "/x";
  auto refused = e2e::http_request("PUT", base + long_key, {}, "data");
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_NE(refused.body.find("component longer than 255 bytes"), std::string::npos) << refused.body;
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", long_key}, {"DELETE", long_key}, {"GET", long_key + "/metadata"}}) {
    auto a = e2e::http_request(method, base + path);
    EXPECT_EQ(a.status, 404) << method << " " << path.substr(0, 40) << ": " << a.body;
  }
  EXPECT_EQ(e2e::http_request("PUT", base + "/api/storage/ok.txt", {}, "fine").status, 200);

  // SIGTERM while an upload is half sent: goodbye, status 0, and no unfinished file anywhere.
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  asio::write(s, asio::buffer(std::string("PUT /api/storage/half.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                          "Content-Length: 10000000\r\n\r\n") +
                              std::string(3 << 20, 'h')));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  dev.signal(SIGTERM);
  EXPECT_EQ(dev.wait(), 0) << dev.err();
  EXPECT_NE(dev.out().find("Goodbye!"), std::string::npos) << dev.out();
  for (const auto& e : fs::recursive_directory_iterator(work() / ".brisendal" / "storage")) {
    EXPECT_EQ(e.path().filename().string().rfind(".tmp-", 0), std::string::npos) << e.path();
    EXPECT_NE(e.path().filename().string(), "half.bin");
  }
}

}  // namespace
