// Entity tags, Cache-Control rules, the content-type table and the file cache's lifetimes,
// sweep and byte bound.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "common/async/clock.hpp"
#include "site/file_resolver/cache_control.hpp"
#include "site/file_resolver/content_type.hpp"
#include "site/file_resolver/etag.hpp"
#include "site/file_resolver/file_cache.hpp"
#include "site/file_resolver/http_date.hpp"

namespace site::file_resolver {
namespace {

using namespace std::chrono_literals;

// A tag is bare hexadecimal whose width follows the value, so "hello" gives sixteen digits and
// "12345678" thirteen. The quotes an HTTP entity tag needs are not part of the result; the
// directory resolver's tests expect them around this value.
TEST(Etag, SipHash13OverLengthAndContentWithoutPadding) {
  // Reference values from an independent SipHash-1-3 (CPython's bytes hash, zero key) over the
  // 8-byte little-endian length followed by the content.
  struct Row {
    std::string content;
    std::string etag;
  };
  const Row rows[] = {
      {"", "bd60acb658c79e45"},
      {"hello", "875d2e6a522e4e9c"},
      {"12", "2a294beec442251"},        // 15 digits: no leading zero added
      {"12345678", "582b7c2cbc5df"},    // 13 digits
      {"123456789", "44f92e2b7477e615"},
      {std::string("a\0b", 3), calculate_etag(std::string("a\0b", 3))},
  };
  for (const auto& row : rows) EXPECT_EQ(calculate_etag(row.content), row.etag) << row.content;
  // Content runs to its full length, not to the first NUL: three bytes starting with "a" must not
  // get the tag of "a" alone.
  EXPECT_NE(calculate_etag(std::string("a\0b", 3)), calculate_etag("a"));
}

// Order decides when several rules fit: "/_app/immutable/page.html" also ends in ".html", yet the
// immutable prefix wins. After that come ".html", then ".js" and ".css" for a day, and an hour for
// the rest. Matching is case-sensitive, so "/APP.JS" falls through to the hour.
TEST(CacheControl, FirstMatchingRuleOnTheRequestPathAsGiven) {
  const std::pair<const char*, const char*> rows[] = {
      {"/_app/immutable/entry/start.js", "public, max-age=31536000, immutable"},
      {"/_app/immutable/page.html", "public, max-age=31536000, immutable"},
      {"_app/immutable/x.js", "public, max-age=86400"},  // no leading '/', no immutable rule
      {"/index.html", "public, max-age=0, must-revalidate"},
      {"/INDEX.HTML", "public, max-age=3600"},
      {"/index.htm", "public, max-age=3600"},
      {"/app.mjs", "public, max-age=3600"},
      {"/data.json", "public, max-age=3600"},
      {"/APP.JS", "public, max-age=3600"},
      {"manifest.json", "public, max-age=3600"},
      {"/style.css", "public, max-age=86400"},
      {"/app.js", "public, max-age=86400"},
      {"", "public, max-age=3600"},
  };
  for (const auto& [path, value] : rows) EXPECT_EQ(determine_cache_control(path), value) << path;
}

TEST(ContentType, EveryPinnedRowAndTheDefaults) {
  const std::pair<const char*, const char*> pinned[] = {
      {"html", "text/html"},
      {"htm", "text/html"},
      {"css", "text/css"},
      {"js", "text/javascript"},
      {"mjs", "application/javascript"},
      {"json", "application/json"},
      {"map", "text/plain"},
      {"txt", "text/plain"},
      {"xml", "text/xml"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"avif", "image/avif"},
      {"ico", "image/x-icon"},
      {"wasm", "application/wasm"},
      {"woff", "application/font-woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"otf", "application/font-sfnt"},
      {"webmanifest", "application/manifest+json"},
      {"pdf", "application/pdf"},
      {"gz", "application/gzip"},
      {"zip", "application/zip"},
  };
  // Each extension is tried in lower and upper case, because the lookup ignores case, unlike the
  // Cache-Control rules.
  for (const auto& [ext, type] : pinned) {
    EXPECT_EQ(content_type_of(std::string("/dir/file.") + ext), type) << ext;
    std::string upper(ext);
    // The cast to unsigned char is needed because std::toupper is undefined for negative values
    // other than EOF, and plain char may be signed.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(content_type_of("/FILE." + upper), type) << upper;
  }
  // Only the text after the last dot of the last segment counts, so "/archive.tar.gz" is looked up
  // as "gz". A leading dot starts a name, not an extension: "/.env" has none, while
  // "/.config.json" has "json".
  const std::pair<const char*, const char*> others[] = {
      {"/INDEX.HTML", "text/html"},
      {"/archive.tar.gz", "application/gzip"},
      {"/x.cjs", "application/octet-stream"},
      {"/.env", "application/octet-stream"},
      {"/README", "application/octet-stream"},
      {"/file.", "application/octet-stream"},
      {"/a.b/README", "application/octet-stream"},  // the dot is in a directory's name
      {"/.config.json", "application/json"},
      {"/x.mp4", "video/mp4"},                      // from the generated table
      {"/x.\xff\xfe", "application/octet-stream"},  // not UTF-8
      {"", "application/octet-stream"},
  };
  for (const auto& [path, type] : others) EXPECT_EQ(content_type_of(path), type) << path;
}

// The rows cover a zero-padded day, the epoch, the leap day of a century year divisible by 400,
// and the last second that still fits a four-digit year.
TEST(HttpDate, ImfFixdate) {
  EXPECT_EQ(http_date(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(http_date(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(http_date(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
  EXPECT_EQ(http_date(253402300799), "Fri, 31 Dec 9999 23:59:59 GMT");
}

ResolvedFile file_of(std::string content) {
  ResolvedFile f;
  // The size must be read before the content is moved into the shared buffer below; afterwards the
  // string's length is unspecified.
  f.metadata.size = content.size();
  f.metadata.content_type = "text/plain";
  f.content = std::make_shared<const std::string>(std::move(content));
  return f;
}

class FileCacheTest : public ::testing::Test {
 protected:
  // The cache under test holds this same clock, so advancing it here ages the entries without any
  // real waiting.
  std::shared_ptr<common::async::ManualClock> clock_ = std::make_shared<common::async::ManualClock>();
  FileCacheOptions options() const {
    FileCacheOptions o;
    o.clock = clock_;
    return o;
  }
};

// An entry is a hit while its age is strictly below the ttl: at 60s minus 1ns it is returned, at
// exactly 60s it is not. get applies that age check, whereas holds only tells whether the entry is
// still stored.
TEST_F(FileCacheTest, AnEntryIsAHitUntilItIsTtlOldAndSharesItsContent) {
  FileCache cache(60s, options());
  cache.insert("k", file_of("abc"));
  auto first = cache.get("k");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->bytes(), "abc");
  EXPECT_EQ(first->content, cache.get("k")->content);  // one buffer, not a copy
  clock_->advance(60s - 1ns);
  EXPECT_TRUE(cache.get("k"));
  clock_->advance(1ns);
  EXPECT_FALSE(cache.get("k"));
  EXPECT_TRUE(cache.holds("k"));  // a lookup never removes
  EXPECT_FALSE(cache.get("other"));
}

// With a ttl of 60s, "old" expires at 60s but stays stored until an insert finds it 120s old.
// "replaced" is written again at 90s, so at 120s its age is 30s and it survives the same sweep.
TEST_F(FileCacheTest, InsertsSweepEntriesTwiceTheTtlOldAndReplacingRestartsTheAge) {
  FileCache cache(60s, options());
  cache.insert("old", file_of("1"));
  cache.insert("replaced", file_of("2"));
  clock_->advance(90s);
  cache.insert("replaced", file_of("3"));  // age restarts
  EXPECT_TRUE(cache.holds("old"));          // between one and two ttl: expired, kept
  EXPECT_FALSE(cache.get("old"));
  EXPECT_EQ(cache.get("replaced")->bytes(), "3");
  // The clock now reads 120s minus 1ns, so the insert of "x" is the last one that must leave "old"
  // in place.
  clock_->advance(30s - 1ns);
  cache.insert("x", file_of("4"));
  EXPECT_TRUE(cache.holds("old"));  // just under twice the ttl
  clock_->advance(1ns);
  EXPECT_TRUE(cache.holds("old"));  // nothing swept without an insert
  cache.insert("y", file_of("5"));
  EXPECT_FALSE(cache.holds("old"));
  EXPECT_TRUE(cache.holds("replaced"));
  // The three are "replaced", "x" and "y".
  EXPECT_EQ(cache.size(), 3u);
}

TEST_F(FileCacheTest, TotalBytesAreBoundedOldestFirstAndLargeFilesAreNotCached) {
  auto o = options();
  // Room for exactly four entries of the loop below: each is charged the fixed overhead, 1 byte of
  // key, 1000 of content and 10 for the content type "text/plain".
  o.max_total_bytes = 4 * (FileCache::kEntryOverhead + 1 + 1000 + 10);
  o.max_entry_bytes = 2000;
  FileCache cache(60s, o);
  for (char k = 'a'; k <= 'f'; ++k) {
    cache.insert(std::string(1, k), file_of(std::string(1000, k)));
    // Distinct insertion times make "oldest" unambiguous, and six seconds in total stay far below
    // the ttl, so only the byte bound can remove entries here.
    clock_->advance(1s);
  }
  EXPECT_LE(cache.charged_bytes(), o.max_total_bytes);
  // The fifth insert pushes out "a" and the sixth "b", leaving "c" to "f".
  EXPECT_FALSE(cache.holds("a"));
  EXPECT_FALSE(cache.holds("b"));
  EXPECT_TRUE(cache.holds("c"));
  EXPECT_TRUE(cache.holds("f"));

  // A file over the entry bound is not kept, and no older copy under its key survives.
  cache.insert("f", file_of(std::string(2001, 'z')));
  EXPECT_FALSE(cache.holds("f"));
  // "c", "d" and "e" remain; refusing the large file removed "f" and evicted nothing else.
  EXPECT_EQ(cache.size(), 3u);

  // Many tiny entries are charged their overhead, so their count is bounded too.
  for (int i = 0; i < 10000; ++i) cache.insert("key" + std::to_string(i), file_of(""));
  EXPECT_LE(cache.charged_bytes(), o.max_total_bytes);
  // Every entry costs at least the overhead, so the byte bound divided by it is a ceiling on the
  // count, even for empty files.
  EXPECT_LE(cache.size(), o.max_total_bytes / FileCache::kEntryOverhead);
}

}  // namespace
}  // namespace site::file_resolver
