// A tenant's code through `brisendal preview` written as an attacker would write it: values far
// past the store's and the storage's limits are refused before they leave the isolate (the
// process's peak memory barely moves) with the limit's own error, which the handler can catch; a
// streamed upload stops reading its source once the limit is passed; one tenant's burst of
// platform calls waits in its own line while another tenant's calls go through; storage keys are
// bounded, a listing reads only what its prefix names and a delete takes the empty directories
// above its object with it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.hpp"
#include "tenant_preview.hpp"

namespace {

namespace fs = std::filesystem;

// Every route answers 200 with "stored" or "refused: " and the caught error's message.
constexpr const char* k_server = R"(
async function handleRequest(req) {
  const url = new URL(req.url);
  const q = url.searchParams;
  const mib = Number(q.get('mib') || 0);
  const text = (s) => new Response(s, { headers: { 'content-type': 'text/plain' } });
  const attempt = async (f) => {
    try { await f(); return 'stored'; } catch (e) { return 'refused: ' + e.message; }
  };
  const key = () => q.has('depth') ? 'd/'.repeat(Number(q.get('depth'))) + 'x'
                                   : q.get('key') || 'c'.repeat(Number(q.get('component'))) + '/x';
  switch (url.pathname) {
    case '/kv-string': return text(await attempt(() => platform.kv.put('ns', 'k', 'x'.repeat(mib << 20))));
    case '/kv-nested':
      return text(await attempt(() => platform.kv.put('ns', 'k', { a: [1, 'x'.repeat(mib << 20)] })));
    case '/kv-long-key': return text(await attempt(() => platform.kv.put('ns', 'k'.repeat(mib << 20), 1)));
    case '/storage-long-key': return text(await attempt(() => platform.storage.get('k'.repeat(mib << 20))));
    case '/kv-small': return text(await attempt(() => platform.kv.put('ns', 'k', 'x'.repeat(1000))));
    case '/put-text': return text(await attempt(() => platform.storage.put('k', 'A'.repeat(mib << 20))));
    case '/put-bytes': return text(await attempt(() => platform.storage.put('k', new Uint8Array(mib << 20))));
    case '/put-stream': {
      let pulled = 0;
      const source = new ReadableStream({
        pull(c) {
          if (pulled === mib) { c.close(); return; }
          pulled++;
          c.enqueue(new Uint8Array(1 << 20));
        },
      });
      const outcome = await attempt(() => platform.storage.putStream('s', source));
      return text(outcome + ' | pulled ' + pulled);
    }
    case '/burst': {
      // `n` puts at once, to the key-value store or (op=storage) to storage.
      let failed = 0;
      const name = (i) => 'k' + q.get('i') + '-' + i;
      const put = q.get('op') === 'storage' ? (i) => platform.storage.put('burst/' + name(i), new Uint8Array(1024))
                                            : (i) => platform.kv.put('burst', name(i), i);
      await Promise.all(Array.from({ length: Number(q.get('n')) }, (_, i) => put(i).catch(() => { failed++; })));
      return text(failed ? 'failed ' + failed : 'stored');
    }
    case '/one-put':
      return text(await attempt(() => q.get('op') === 'storage' ? platform.storage.put('one/k' + q.get('i'), new Uint8Array([1]))
                                                                 : platform.kv.put('one', 'k' + q.get('i'), 'v')));
    case '/put': return text(await attempt(() => platform.storage.put(key(), new Uint8Array([1, 2, 3]))));
    case '/delete': return text(await attempt(() => platform.storage.delete(key())));
    case '/list': {
      const listed = await platform.storage.list({ prefix: q.get('prefix') });
      return text(JSON.stringify(listed));
    }
  }
  return text('app');
}
)";

using e2e::Preview;

class TenantLimits : public ::testing::Test {
 protected:
  TenantLimits() : bundle_("tenant-limits-", k_server) {}
  const fs::path& dir() const { return bundle_.path(); }

 private:
  e2e::BundleDir bundle_;
};

// `count` GETs of `path` at once; their answers.
std::vector<e2e::HttpAnswer> at_once(const Preview& p, const std::string& path, int count,
                                     const std::string& credential = {}) {
  std::vector<std::future<e2e::HttpAnswer>> pending;
  for (int i = 0; i < count; ++i) pending.push_back(std::async(std::launch::async, [&] { return p.get(path, credential); }));
  std::vector<e2e::HttpAnswer> out;
  for (auto& f : pending) out.push_back(f.get());
  return out;
}

// The number N of the last listing's debug line "LocalStorage LIST read N directories".
long last_listing_work(const std::string& log) {
  const std::string marker = "LocalStorage LIST read ";
  const auto at = log.rfind(marker);
  if (at == std::string::npos) return -1;
  return std::stol(log.substr(at + marker.size()));
}

// Values past the limits, three at once (500 MB key-value strings, alone and inside an object,
// at --memory-limit 64; 200 MB base64 texts for storage and 300 MB keys at the default limit):
// each refused with the limit's error, and the process's peak resident memory grows by less than
// 128 MiB.
TEST_F(TenantLimits, HeavyRefusedValuesCostNothingOutsideTheHeap) {
  struct Row {
    std::string path;
    std::string refusal;
  };
  const std::vector<std::pair<std::vector<std::string>, std::vector<Row>>> runs = {
      {{"--memory-limit", "64"},
       {{"/kv-string?mib=500", "refused: KV put error: Value too large: 524288000 bytes (max: 1048576 bytes)"},
        {"/kv-nested?mib=500", "refused: KV put error: Value too large: "}}},
      {{}, {{"/put-text?mib=200", "refused: Storage put error: Storage error: File size exceeds maximum 104857600"},
            {"/kv-long-key?mib=300", "refused: expected a string of at most 65536 characters, got 314572800"},
            {"/storage-long-key?mib=300", "refused: expected a string of at most 65536 characters, got 314572800"}}},
  };
  for (const auto& [options, rows] : runs) {
    Preview p(dir(), options, false);
    ASSERT_TRUE(p.ready()) << p.output();
    ASSERT_EQ(p.get("/kv-small").body, "stored");
    const long before = e2e::status_figure(p.pid(), "VmHWM");
    for (const auto& row : rows) {
      SCOPED_TRACE(row.path);
      for (const auto& answer : at_once(p, row.path, 3)) {
        EXPECT_EQ(answer.status, 200) << answer.error << answer.body;
        EXPECT_EQ(answer.body.rfind(row.refusal, 0), 0u) << answer.body;
      }
    }
    const long grown_mib = (e2e::status_figure(p.pid(), "VmHWM") - before) / 1024;
    std::cout << "[ peak RSS growth over " << rows.front().path << " ... ] " << grown_mib << " MiB\n";
    EXPECT_LT(grown_mib, 128);
    EXPECT_TRUE(p.running());
  }
}

// A production tenant (10 MB file limit): a 200 MB base64 text, a 50 MB Uint8Array and a 200 MB
// streamed upload are refused with the file-size error; the upload stops pulling its source just
// past the limit instead of draining all 200 MB.
TEST_F(TenantLimits, ObjectsPastTheFileLimitAreRefusedAtOnce) {
  Preview p(dir(), {}, true);
  ASSERT_TRUE(p.ready()) << p.output();
  const std::string refusal = "File size exceeds maximum 10485760";
  for (const std::string path : {"/put-text?mib=200", "/put-bytes?mib=50"}) {
    const auto answer = p.get(path, "tenant-a-key");
    EXPECT_EQ(answer.status, 200) << path << answer.error;
    EXPECT_NE(answer.body.find("refused: Storage put error: Storage error: " + refusal), std::string::npos)
        << path << ": " << answer.body;
  }
  const auto streamed = p.get("/put-stream?mib=200", "tenant-a-key");
  ASSERT_EQ(streamed.status, 200) << streamed.error;
  ASSERT_EQ(streamed.body.rfind("refused: ", 0), 0u) << streamed.body;
  EXPECT_NE(streamed.body.find(refusal), std::string::npos) << streamed.body;
  const long pulled = std::stol(streamed.body.substr(streamed.body.rfind(' ') + 1));
  EXPECT_LE(pulled, 12) << streamed.body;
  // Within the limit the same calls store.
  EXPECT_EQ(p.get("/put-bytes?mib=5", "tenant-a-key").body, "stored");
  EXPECT_EQ(p.get("/put-stream?mib=10", "tenant-a-key").body, "stored | pulled 10");
}

// Tenant A runs three bursts of 1,000 puts at once, to the key-value store and to storage, one
// request after another (a production tenant runs one at a time, and one queued behind a burst
// could outwait its queue on a slow disk), while tenant B makes single puts of the same kind: B's
// puts all succeed, A's bursts are all answered, and the process gains fewer than 4 × 8 threads:
// A's calls wait in its line of 8 (allowing for threads still finishing a job as the next starts,
// and the two tenants' requests), where without the line each storage call of the burst would
// take a blocking thread of its own. A burst takes about a second on a fast disk: well within the
// request time limit on a slow one.
TEST_F(TenantLimits, OneTenantsBurstWaitsInItsOwnLine) {
  for (const std::string op : {"kv", "storage"}) {
    SCOPED_TRACE(op);
    Preview p(dir(), {}, true);
    ASSERT_TRUE(p.ready()) << p.output();
    // Both tenants' code is running before the threads are counted.
    ASSERT_EQ(p.get("/one-put?i=a&op=" + op, "tenant-a-key").body, "stored");
    ASSERT_EQ(p.get("/one-put?i=b&op=" + op, "tenant-b-key").body, "stored");
    const long threads_before = e2e::status_figure(p.pid(), "Threads");
    std::atomic<bool> bursting{true};
    auto burst = std::async(std::launch::async, [&] {
      std::vector<e2e::HttpAnswer> answers;
      for (int i = 0; i < 3; ++i)
        answers.push_back(p.get("/burst?n=1000&op=" + op + "&i=" + std::to_string(i), "tenant-a-key"));
      bursting = false;
      return answers;
    });
    long peak_threads = threads_before;
    const int b_calls = e2e::calls_while(p, bursting, "/one-put?op=" + op, "tenant-b-key", [&] {
      peak_threads = std::max(peak_threads, e2e::status_figure(p.pid(), "Threads"));
    });
    for (const auto& answer : burst.get()) EXPECT_EQ(answer.body, "stored") << answer.status << " " << answer.error;
    // Blocking threads stay a while once idle: a count taken now still shows the burst's.
    peak_threads = std::max(peak_threads, e2e::status_figure(p.pid(), "Threads"));
    std::cout << "[ " << op << " burst ] tenant B calls during it: " << b_calls << ", threads " << threads_before
              << " -> " << peak_threads << "\n";
    EXPECT_GE(b_calls, 1);
    EXPECT_LT(peak_threads - threads_before, 4 * 8);
  }
}

// New keys longer than S3 allows or with a component longer than a file name are refused with the
// reason; a key just inside both bounds is stored. A delete of such a key is no new key: it finds
// nothing to delete.
TEST_F(TenantLimits, StorageKeysAreBounded) {
  Preview p(dir(), {}, false);
  ASSERT_TRUE(p.ready()) << p.output();
  struct Row {
    std::string query;
    std::string outcome;  // "stored", or the refusal after "refused: Storage put|delete error: "
  };
  const std::string at_bound = std::string(255, 'a') + "/" + std::string(255, 'b') + "/" + std::string(255, 'c') +
                               "/" + std::string(255, 'd') + "/" + std::string(10, 'e');  // 1,030 bytes
  const std::vector<Row> rows = {
      {"depth=8000", "Invalid key format: "},
      {"component=256", "Invalid key format: "},
      {"key=" + at_bound, "Invalid key format: "},
      {"key=" + at_bound.substr(0, 1024), "stored"},
      {"component=255", "stored"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.query.substr(0, 40));
    const bool stored = row.outcome == "stored";
    const auto put = p.get("/put?" + row.query);
    EXPECT_EQ(put.body.rfind(stored ? row.outcome : "refused: Storage put error: " + row.outcome, 0), 0u)
        << put.body.substr(0, 300);
    const auto removed = p.get("/delete?" + row.query);
    const std::string not_found = "refused: Storage delete error: Storage error: File not found: ";
    EXPECT_EQ(removed.body.rfind(stored ? row.outcome : not_found, 0), 0u) << removed.body.substr(0, 300);
    if (!stored) {
      EXPECT_NE(put.body.find(row.query.starts_with("component") ? "component longer than 255 bytes"
                                                                  : "longer than 1024 bytes"),
                std::string::npos)
          << put.body.substr(0, 300);
    }
  }
  // What the key rules refuse never reached the disk; deleting what was stored left no directory.
  EXPECT_TRUE(fs::is_empty(p.objects())) << fs::directory_iterator(p.objects())->path();
}

// A listing reads the directories its prefix names and those below them, not the tenant's whole
// tree; a delete removes the empty directories above its object and keeps those still in use.
TEST_F(TenantLimits, ListingsReadWhatTheirPrefixHoldsAndDeletesLeaveNoEmptyDirectories) {
  Preview p(dir(), {}, false);
  ASSERT_TRUE(p.ready()) << p.output();
  for (int i = 0; i < 40; ++i) ASSERT_EQ(p.get("/put?key=wide/d" + std::to_string(i) + "/x").body, "stored");
  ASSERT_EQ(p.get("/put?depth=300").body, "stored");  // 300 directories deep
  ASSERT_EQ(p.get("/put?key=narrow/x").body, "stored");
  ASSERT_EQ(p.get("/put?key=narrow/sub/y").body, "stored");

  struct Row {
    std::string prefix;
    long dirs_read;
    std::size_t objects;
  };
  for (const Row& row : std::vector<Row>{{"narrow/", 2, 2}, {"narrow/s", 2, 1}, {"nar", 3, 2}, {"wide/d7/", 1, 1},
                                         {"missing/", 1, 0}}) {
    SCOPED_TRACE(row.prefix);
    const auto listed = p.get("/list?prefix=" + row.prefix);
    ASSERT_EQ(listed.status, 200) << listed.body;
    std::size_t objects = 0;
    for (std::size_t at = listed.body.find("\"key\""); at != std::string::npos; at = listed.body.find("\"key\"", at + 1))
      ++objects;
    EXPECT_EQ(objects, row.objects) << listed.body;
    // The log line of this listing comes before its answer.
    EXPECT_EQ(last_listing_work(p.output()), row.dirs_read);
  }

  ASSERT_EQ(p.get("/delete?depth=300").body, "stored");
  EXPECT_FALSE(fs::exists(p.objects() / "d")) << "the 300 empty directories stayed";
  ASSERT_EQ(p.get("/delete?key=narrow/x").body, "stored");
  EXPECT_TRUE(fs::exists(p.objects() / "narrow/sub/y"));
  ASSERT_EQ(p.get("/delete?key=narrow/sub/y").body, "stored");
  EXPECT_FALSE(fs::exists(p.objects() / "narrow"));
  EXPECT_TRUE(fs::exists(p.objects() / "wide/d7/x"));
}

// The preview's storage API refuses the same new keys with 400 and the reason; reading under such
// a key finds no object.
TEST_F(TenantLimits, StorageApiRefusesLongKeysWith400) {
  Preview p(dir(), {}, false);
  ASSERT_TRUE(p.ready()) << p.output();
  const std::string component(256, 'c');
  for (const std::string route : {"/api/storage/download/", "/api/storage/metadata/"}) {
    const auto answer = e2e::http_request("GET", p.url(route + component + "/x"));
    EXPECT_EQ(answer.status, 404) << route << answer.body;
  }
  const auto upload = e2e::http_request("POST", p.url("/api/storage/upload"), {{"Content-Type", "application/json"}},
                                        R"({"key":")" + component + R"(","data":"AAAA","content_type":"text/plain"})");
  EXPECT_EQ(upload.status, 400) << upload.body;
  EXPECT_NE(upload.body.find("component longer than 255 bytes"), std::string::npos) << upload.body;
}

}  // namespace
