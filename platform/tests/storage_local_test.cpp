/*
 * Tests the storage service that keeps objects as files below a directory and describes each in a
 * JSON sidecar under .metadata. Most tests drive the service's coroutines to completion with run
 * and then compare its answers with what lies on disk, sometimes changing files directly to
 * imitate crashes, older data or hostile links. The tests with several threads give each thread a
 * scheduler of its own. Upload and download links are held by the service and checked against a
 * clock that tests may replace, so expiry needs no waiting. Object, sidecar and link rules are
 * tested separately, then under concurrent use.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/digest.hpp"
#include "common/log.hpp"
#include "platform/storage/local.hpp"
#include "platform/tests/storage_test_util.hpp"

namespace platform::storage::local {
namespace {

namespace stdfs = std::filesystem;
using testing::run;
using testing::TempDir;

// With this base, the key "a.txt" names the file "storage/tenants/t1/uploads/development/a.txt" in
// the test's directory.
constexpr const char* kBase = "tenants/t1/uploads/development/";

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }
// What errors and logs show of an upload token.
std::string shown(const std::string& token) { return "[redacted:" + common::digest::sha256_hex(token).substr(0, 8) + "]"; }
std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

// A file that cannot be opened reads as an empty string, so compare the result with known content
// when the file's existence matters.
std::string read_file(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every path below `dir`, for "nothing changed" checks.
std::set<std::string> tree(const stdfs::path& dir) {
  // The set makes comparisons independent of directory order. It holds paths only, so a changed
  // file content does not show.
  std::set<std::string> out;
  for (auto& e : stdfs::recursive_directory_iterator(dir)) out.insert(e.path().string());
  return out;
}

// The small default limit of 100 bytes applies to streams and links; put is not bound by it.
ServiceConfig config(std::string base = kBase, std::uint64_t max = 100) {
  ServiceConfig c;
  c.base_path = std::move(base);
  c.max_file_size = max;
  return c;
}

// The service works in the "storage" subdirectory, so several services made for one TempDir share
// the same objects. The check is an EXPECT because a function returning a value cannot use ASSERT.
LocalStorageService make(const TempDir& dir, ServiceConfig c = config(), WallClock clock = {}) {
  auto s = LocalStorageService::create(dir.str() + "/storage", std::move(c), std::move(clock));
  EXPECT_TRUE(s.ok()) << s.error().to_string();
  return std::move(*s);
}

StorageMetadata meta(std::string content_type = "text/plain") {
  StorageMetadata m;
  m.content_type = std::move(content_type);
  return m;
}

// Items may be errors as well as chunks, which lets a test break a stream off after some bytes
// have been consumed.
ChunkStreamPtr chunks(std::deque<StorageResult<Bytes>> items) {
  return std::make_unique<VectorChunkStream>(std::move(items));
}

TEST(LocalStorage, RefusedKeysTouchNothing) {
  TempDir dir;
  auto s = make(dir);
  // With an empty base path, keys start at the storage directory itself, next to .metadata.
  auto s_flat = make(dir, config(""));
  // Taken after both services exist, since creating them makes directories.
  auto before = tree(dir.path());
  // The key with a zero byte needs its explicit length; as a plain C string it would end after
  // "a".
  const std::string keys[] = {"", "/a", "..", "a/../b", "a/..", "../x", std::string("a\0b", 3), ".", "./",
                              "a/../../etc/passwd"};
  for (const auto& key : keys) {
    for (const auto* svc : {&s, &s_flat}) {
      auto put = run(svc->put(key, bytes_of("x"), meta()));
      ASSERT_FALSE(put.ok()) << key;
      EXPECT_EQ(put.error().kind(), error::PlatformErrorKind::InvalidKey) << key;
      EXPECT_EQ(put.error().to_string(), "Invalid key format: " + key);
      EXPECT_EQ(run(svc->get(key)).error().kind(), error::PlatformErrorKind::InvalidKey);
      EXPECT_EQ(run(svc->delete_object(key)).error().kind(), error::PlatformErrorKind::InvalidKey);
      // Issuing a link checks the key too, so a link for a path outside the base is never handed
      // out.
      EXPECT_EQ(run(svc->generate_download_url(key, std::chrono::seconds(5))).error().kind(),
                error::PlatformErrorKind::InvalidKey);
    }
  }
  // A backslash is refused in a new key only: an object stored under one before stays reachable.
  auto backslash = run(s.put("a\\b", bytes_of("x"), meta()));
  EXPECT_EQ(backslash.error().to_string(), "Invalid key format: a\\b");
  // The read gets past the key check and fails only because nothing is stored there. The stricter
  // rule applies to writes alone.
  EXPECT_EQ(run(s.get("a\\b")).error().to_string(), "Storage error: File not found: a\\b");
  // With an empty base path the sidecar directory is not an object key.
  auto forged = run(s_flat.put(".metadata/x.json", bytes_of("x"), meta()));
  EXPECT_EQ(forged.error().kind(), error::PlatformErrorKind::InvalidKey);
  // No refused operation may leave even an empty directory behind, because that would show as a
  // new path here.
  EXPECT_EQ(tree(dir.path()), before);
}

TEST(LocalStorage, BasePathIsValidated) {
  TempDir dir;
  // The last entry would place objects among the sidecars, where a put could overwrite another
  // object's metadata.
  for (const char* base : {"/abs/", "tenants/../../x/", "../x/", ".metadata/"}) {
    auto s = LocalStorageService::create(dir.str() + "/storage", config(base));
    ASSERT_FALSE(s.ok()) << base;
    EXPECT_EQ(s.error().kind(), error::PlatformErrorKind::InvalidKey) << base;
  }
}

TEST(LocalStorage, PutGetRoundTripSetsSizeTimeAndEtag) {
  TempDir dir;
  auto s = make(dir);
  StorageMetadata m = meta("image/png");
  // Size, etag and upload time are set to wrong values on purpose: the service must replace them
  // with its own, while tags and filename pass through.
  m.size = 999;
  m.etag = "bogus";
  m.uploaded_at = 1;
  m.tags = {{"k", "v"}};
  m.filename = "a.png";
  ASSERT_TRUE(run(s.put("img/a.png", bytes_of("hello"), m)).ok());
  auto got = run(s.get("img/a.png"));
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  EXPECT_EQ(text_of(got->data), "hello");
  EXPECT_EQ(got->metadata.size, 5u);
  // The etag is the MD5 of the content in hex, not the value the caller passed in.
  EXPECT_EQ(got->metadata.etag, "5d41402abc4b2a76b9719d911017c592");
  EXPECT_GT(got->metadata.uploaded_at, 1u);
  EXPECT_EQ(got->metadata.tags, m.tags);
  EXPECT_EQ(got->metadata.filename, "a.png");
  EXPECT_EQ(read_file(dir.path() / "storage" / kBase / "img/a.png"), "hello");
  // The sidecar is named from the object's path below the storage directory, in the two-space
  // form without a final newline.
  std::string sidecar_name = "_#" + common::digest::sha256_hex(std::string(kBase) + "img/a.png");
  // The name is "_#", 64 hex digits and ".json", 71 characters whatever the key's length. It is
  // hashed from the path below the storage directory, base path included.
  std::string sidecar = read_file(dir.path() / "storage" / ".metadata" / (sidecar_name + ".json"));
  EXPECT_EQ(sidecar, to_pretty_json(got->metadata));
  EXPECT_EQ(*run(s.get_metadata("img/a.png")), got->metadata);
  // put applies no size limit.
  EXPECT_TRUE(run(s.put("big", Bytes(500, 'x'), meta())).ok());
}

TEST(LocalStorage, MissingObjectsAndSidecars) {
  TempDir dir;
  auto s = make(dir);
  EXPECT_EQ(run(s.get("nope.txt")).error().to_string(), "Storage error: File not found: nope.txt");
  EXPECT_EQ(run(s.get_metadata("nope.txt")).error().to_string(), "Storage error: File not found: nope.txt");
  ASSERT_TRUE(run(s.put("a.txt", bytes_of("x"), meta())).ok());
  // Only the sidecar goes; the object's own file stays.
  stdfs::remove(*s.get_metadata_path("a.txt"));
  // As after a crash between writing the object and its sidecar: the bytes are still served,
  // described by what can be known of them; the metadata alone is reported missing.
  auto orphan = run(s.get("a.txt"));
  ASSERT_TRUE(orphan.ok()) << orphan.error().to_string();
  EXPECT_EQ(text_of(orphan->data), "x");
  EXPECT_EQ(orphan->metadata.content_type, "application/octet-stream");
  EXPECT_EQ(orphan->metadata.size, 1u);
  EXPECT_EQ(orphan->metadata.etag, common::digest::md5_hex("x"));
  EXPECT_THAT(run(s.get_metadata("a.txt")).error().to_string(),
              ::testing::StartsWith("Storage error: Failed to read metadata: "));
  // A sidecar left by an older version of the object never describes the newer bytes.
  ASSERT_TRUE(run(s.put("b.txt", bytes_of("older"), meta("text/b"))).ok());
  // The sidecar of the five-byte version is saved, the object is replaced by eleven bytes, and the
  // old sidecar is put back. This is the state after a crash between the two writes of a
  // replacement.
  std::string older_sidecar = read_file(*s.get_metadata_path("b.txt"));
  ASSERT_TRUE(run(s.put("b.txt", bytes_of("newer bytes"), meta("text/b"))).ok());
  std::ofstream(*s.get_metadata_path("b.txt"), std::ios::trunc) << older_sidecar;
  auto mixed = run(s.get("b.txt"));
  ASSERT_TRUE(mixed.ok());
  // Size and etag must be those of the bytes actually read, while the content type still comes
  // from the sidecar.
  EXPECT_EQ(mixed->metadata.size, 11u);
  EXPECT_EQ(mixed->metadata.content_type, "text/b");
  EXPECT_EQ(mixed->metadata.etag, common::digest::md5_hex("newer bytes"));
  ASSERT_TRUE(run(s.put("dir/x", bytes_of("x"), meta())).ok());
  // The key names a directory, which does exist, so the error is a failed read and not "File not
  // found".
  EXPECT_THAT(run(s.get("dir")).error().to_string(), ::testing::StartsWith("Storage error: Failed to read file: "));
}

TEST(LocalStorage, SymlinksOutOfTheRootAreRefused) {
  TempDir dir;
  TempDir outside;
  auto s = make(dir);
  std::ofstream(outside.path() / "secret.txt") << "secret";
  stdfs::path tenant = dir.path() / "storage" / kBase;
  // Made by hand because nothing has been put yet, and the links need a place inside the tenant's
  // directory.
  stdfs::create_directories(tenant);
  // One link stands in the middle of a path and the other is the last component. Checking only the
  // final component would miss the first.
  stdfs::create_directory_symlink(outside.path(), tenant / "link");
  stdfs::create_symlink(outside.path() / "secret.txt", tenant / "file-link");

  // A read needs no sidecar (it describes bare bytes itself), so only the refusal to follow links
  // keeps these out.
  for (const char* key : {"link/secret.txt", "file-link"}) {
    auto leaked = run(s.get(key));
    // The data is read only if the expectation fails, which is exactly when the result holds a
    // value.
    EXPECT_FALSE(leaked.ok()) << key << " served " << text_of(leaked->data);
  }
  EXPECT_FALSE(run(s.get_metadata("link/secret.txt")).ok());
  EXPECT_FALSE(run(s.put("link/new.txt", bytes_of("x"), meta())).ok());
  EXPECT_FALSE(run(s.put_stream("link/new2.txt", chunks({bytes_of("x")}), meta())).ok());
  EXPECT_FALSE(run(s.delete_object("link/secret.txt")).ok());
  // Replacing a link stores a new file in its place; the target is never written.
  EXPECT_TRUE(run(s.put("file-link", bytes_of("mine"), meta())).ok());
  // If the put had written through the link, the outside file would now hold "mine".
  EXPECT_EQ(read_file(outside.path() / "secret.txt"), "secret");
  EXPECT_FALSE(stdfs::exists(outside.path() / "new.txt"));
  EXPECT_FALSE(stdfs::exists(outside.path() / "new2.txt"));
  EXPECT_TRUE(stdfs::exists(outside.path() / "secret.txt"));
  auto listed = run(s.list("", 100));
  ASSERT_TRUE(listed.ok());
  // A listing that walked through the directory link would report "link/secret.txt".
  for (const auto& info : *listed) EXPECT_THAT(info.key, ::testing::Not(::testing::HasSubstr("secret")));
}

TEST(LocalStorage, PutStreamLimitAndAtomicReplacement) {
  TempDir dir;
  auto s = make(dir, config(kBase, 10));
  // Five, zero and five bytes make exactly the limit of 10, which is allowed. The empty chunk in
  // the middle must not be taken for the end of the stream.
  ASSERT_TRUE(run(s.put_stream("a.bin", chunks({bytes_of("12345"), bytes_of(""), bytes_of("67890")}), meta())).ok());
  auto first = run(s.get("a.bin"));
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->metadata.size, 10u);
  EXPECT_EQ(first->metadata.etag, common::digest::md5_hex("1234567890"));
  auto sidecar_before = read_file(*s.get_metadata_path("a.bin"));

  // One byte over the limit, an error item and a failing stream all leave the stored version.
  auto over = run(s.put_stream("a.bin", chunks({bytes_of("abcdef"), bytes_of("ghijk")}), meta("x/y")));
  EXPECT_EQ(over.error().to_string(), "Storage error: File size exceeds maximum 10");
  auto failed = run(s.put_stream("a.bin", chunks({bytes_of("abc"), common::Err(error::PlatformError::storage("boom"))}),
                                 meta("x/y")));
  EXPECT_EQ(failed.error().to_string(), "Storage error: boom");
  EXPECT_EQ(text_of(run(s.get("a.bin"))->data), "1234567890");
  // The failed uploads carried the type "x/y". An unchanged sidecar shows that the metadata is not
  // replaced ahead of the bytes.
  EXPECT_EQ(read_file(*s.get_metadata_path("a.bin")), sidecar_before);
  // No unfinished upload is left behind, and a stream over the limit leaves no new object.
  EXPECT_FALSE(run(s.put_stream("b.bin", chunks({Bytes(11, 'x')}), meta())).ok());
  // The refused object must not appear under its final name, not even partly written.
  EXPECT_FALSE(stdfs::exists(dir.path() / "storage" / kBase / "b.bin"));
  for (auto& e : stdfs::recursive_directory_iterator(dir.path()))
    EXPECT_THAT(e.path().filename().string(), ::testing::Not(::testing::StartsWith(".tmp-")));

  // A limit of 0 means that only empty objects fit; it does not mean unlimited.
  auto zero = make(dir, config(kBase, 0));
  ASSERT_TRUE(run(zero.put_stream("empty", chunks({}), meta())).ok());
  EXPECT_EQ(run(zero.get_metadata("empty"))->etag, "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_FALSE(run(zero.put_stream("one", chunks({bytes_of("x")}), meta())).ok());
}

TEST(LocalStorage, SidecarsOfCollidingAndLongKeysStayApart) {
  TempDir dir;
  auto s = make(dir);
  ASSERT_TRUE(run(s.put("a/b.txt", bytes_of("slash"), meta("text/slash"))).ok());
  // Turning "/" into "_" would give both keys the same sidecar name, so one object would take on
  // the other's content type.
  ASSERT_TRUE(run(s.put("a_b.txt", bytes_of("under"), meta("text/under"))).ok());
  EXPECT_EQ(run(s.get("a/b.txt"))->metadata.content_type, "text/slash");
  EXPECT_EQ(run(s.get("a_b.txt"))->metadata.content_type, "text/under");
  EXPECT_NE(*s.get_metadata_path("a/b.txt"), *s.get_metadata_path("a_b.txt"));
  ASSERT_TRUE(run(s.delete_object("a_b.txt")).ok());
  // Deleting one key must remove only its own sidecar.
  EXPECT_EQ(run(s.get("a/b.txt"))->metadata.content_type, "text/slash");

  // A 300-character key (in directories of fitting length) is stored and read back whole.
  std::string long_key = std::string(99, 'x') + "/" + std::string(99, 'y') + "/" + std::string(100, 'z');
  // 99 + 1 + 99 + 1 + 100. As a single file name this would be too long, but each component stays
  // below 255 bytes.
  ASSERT_EQ(long_key.size(), 300u);
  ASSERT_TRUE(run(s.put(long_key, bytes_of("long"), meta("text/long"))).ok());
  auto got = run(s.get(long_key));
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  EXPECT_EQ(got->metadata.content_type, "text/long");
  EXPECT_LE(stdfs::path(*s.get_metadata_path(long_key)).filename().string().size(), 255u);
  // New keys past the bounds (a name beyond the file system's limit, more than S3's 1,024 bytes, a
  // path thousands of levels deep) are refused as invalid keys with the reason, leaving nothing;
  // addressing them finds no object (the bounds do not apply to objects that may be stored).
  struct Refused {
    std::string key;
    std::string reason;
  };
  std::string deep;
  // Two bytes for each of the 8000 levels make 16000, and the final "x" makes 16001, the figure in
  // the expected reason.
  for (int i = 0; i < 8000; ++i) deep += "d/";
  // Each row breaks one bound in its own way. In the third, slashes at 200, 400, 600 and 800 cut
  // the 1025 bytes into components of 224 at most, so only the total length can be the reason.
  const std::vector<Refused> refused = {
      {std::string(300, 'n'), "(300 bytes: a path component longer than 255 bytes)"},
      {"a/" + std::string(256, 'n') + "/b", "(260 bytes: a path component longer than 255 bytes)"},
      {std::string(1025, 'k').replace(200, 1, "/").replace(400, 1, "/").replace(600, 1, "/").replace(800, 1, "/"),
       "(1025 bytes: longer than 1024 bytes)"},
      {deep + "x", "(16001 bytes: longer than 1024 bytes)"},
  };
  auto before = tree(dir.path());
  for (const auto& r : refused) {
    auto put = run(s.put(r.key, bytes_of("x"), meta()));
    ASSERT_FALSE(put.ok()) << r.reason;
    EXPECT_EQ(put.error().kind(), error::PlatformErrorKind::InvalidKey) << r.reason;
    // The message shows just the first 64 bytes of an overlong key, followed by the reason, so a
    // huge key does not fill the error text.
    EXPECT_EQ(put.error().to_string(), "Invalid key format: " + r.key.substr(0, 64) + "... " + r.reason);
    // A delete or read of such a key is an ordinary miss and names the key in full.
    EXPECT_EQ(run(s.delete_object(r.key)).error().to_string(), "Storage error: File not found: " + r.key) << r.reason;
    EXPECT_EQ(run(s.get(r.key)).error().to_string(), "Storage error: File not found: " + r.key) << r.reason;
  }
  EXPECT_EQ(tree(dir.path()), before);
  // At both bounds at once the key is stored.
  std::string at_bounds = std::string(255, 'p') + "/" + std::string(255, 'q') + "/" + std::string(255, 'r') + "/" +
                          std::string(254, 's') + "/t";
  // Three components of 255, one of 254 and one of 1, with four slashes between them, make 1024.
  ASSERT_EQ(at_bounds.size(), 1024u);
  ASSERT_TRUE(run(s.put(at_bounds, bytes_of("edge"), meta())).ok());
  EXPECT_EQ(run(s.get(at_bounds))->data, bytes_of("edge"));
}

TEST(LocalStorage, OlderSidecarNamesAreStillRead) {
  TempDir dir;
  auto s = make(dir);
  // An object stored under the established (ambiguous) sidecar name before.
  stdfs::path tenant = dir.path() / "storage" / kBase;
  stdfs::create_directories(tenant);
  // Written directly, because put would create a sidecar under the present naming scheme.
  std::ofstream(tenant / "my_file.txt") << "old";
  std::string legacy = dir.str() + "/storage/" + kBase + "my_file.txt";
  // The older name is the whole path with each slash turned into an underscore, so "my_file.txt"
  // and "my/file.txt" shared one. It also contains the storage directory's own path, unlike the
  // hashed name.
  for (char& c : legacy) c = c == '/' ? '_' : c;
  std::ofstream(dir.path() / "storage" / ".metadata" / (legacy + ".json"))
      << to_pretty_json(StorageMetadata{"text/old", 3, 5, {}, std::nullopt, std::nullopt});
  // Nothing exists under the hashed name, so the type can only come from the fallback to the older
  // one.
  EXPECT_EQ(run(s.get("my_file.txt"))->metadata.content_type, "text/old");
}

// Objects an earlier version stored under keys no new object may have (longer than 1,024 bytes, or
// with a backslash), each with its sidecar: listed under keys that address them, then read,
// described, linked and deleted, while new objects under those keys are still refused. Names that
// are not UTF-8 can be no key: such files are not listed.
TEST(LocalStorage, ObjectsStoredUnderKeysNoLongerAcceptedStayReachable) {
  TempDir dir;
  auto s = make(dir);
  const stdfs::path tenant = dir.path() / "storage" / kBase;
  std::string long_key = "old";
  // Twelve letters, a to l, each adding a slash and 250 characters: 3 + 12 * 251 = 3015.
  for (char c = 'a'; c < 'm'; ++c) long_key += "/" + std::string(250, c);
  ASSERT_EQ(long_key.size(), 3015u);
  struct Stored {
    std::string key;
    std::string data;
  };
  const std::vector<Stored> stored = {{long_key, "long-ago"}, {"back\\slash.txt", "bs"}};
  for (const auto& o : stored) {
    // The objects and their sidecars are laid down by hand, since put refuses both keys.
    stdfs::create_directories((tenant / o.key).parent_path());
    std::ofstream(tenant / o.key) << o.data;
    std::ofstream(dir.path() / "storage" / ".metadata" / ("_#" + common::digest::sha256_hex(kBase + o.key) + ".json"))
        << to_pretty_json(StorageMetadata{"text/old", o.data.size(), 5, {}, std::nullopt, std::nullopt});
  }
  // The byte 0xff occurs nowhere in UTF-8, so this file name cannot be turned into a key.
  std::ofstream(tenant / "bad\xff.bin") << "x";
  // Here the directory is the unreadable part. The file in it has a plain name but no valid key
  // either, because the key would contain the directory.
  stdfs::create_directories(tenant / "dir\xfe");
  std::ofstream(tenant / "dir\xfe" / "inner.txt") << "x";

  auto listed = run(s.list("", 100));
  ASSERT_TRUE(listed.ok()) << listed.error().to_string();
  std::set<std::string> keys;
  for (const auto& i : *listed) {
    keys.insert(i.key);
    // The type comes from the sidecar, so the listing must have found the one belonging to each
    // key.
    EXPECT_EQ(i.metadata.content_type, "text/old") << i.key.substr(0, 20);
  }
  EXPECT_EQ(keys, (std::set<std::string>{long_key, "back\\slash.txt"}));
  // The 2000-byte prefix is itself over the limit for new keys and ends inside the eighth
  // 250-letter component. A prefix is matched as text and need not name a directory.
  EXPECT_EQ(run(s.list(long_key.substr(0, 2000), 10))->size(), 1u);

  for (const auto& o : stored) {
    SCOPED_TRACE(o.key.substr(0, 20));
    // All three ways to store something are tried: whole, as a stream and through an upload link.
    // An existing object does not make its key acceptable again.
    EXPECT_EQ(run(s.put(o.key, bytes_of("new"), meta())).error().kind(), error::PlatformErrorKind::InvalidKey);
    EXPECT_EQ(run(s.put_stream(o.key, chunks({bytes_of("new")}), meta())).error().kind(),
              error::PlatformErrorKind::InvalidKey);
    EXPECT_EQ(run(s.generate_upload_url(o.key, "text/plain", 3)).error().kind(), error::PlatformErrorKind::InvalidKey);

    auto got = run(s.get(o.key));
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    EXPECT_EQ(text_of(got->data), o.data);
    auto described = run(s.get_metadata(o.key));
    ASSERT_TRUE(described.ok()) << described.error().to_string();
    EXPECT_EQ(described->size, o.data.size());
    auto link = run(s.generate_download_url(o.key, std::chrono::seconds(60)));
    ASSERT_TRUE(link.ok()) << link.error().to_string();
    auto opened = run(s.open_download(link->url.substr(link->url.rfind('/') + 1)));
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    EXPECT_EQ(text_of(*run(opened->reader->read(100))), o.data);

    ASSERT_TRUE(run(s.delete_object(o.key)).ok());
    // Checked on disk as well, since a get that fails does not prove that the file is gone.
    EXPECT_FALSE(stdfs::exists(tenant / o.key));
    EXPECT_EQ(run(s.get(o.key)).error().to_string(), "Storage error: File not found: " + o.key);
  }
}

TEST(LocalStorage, MovedOrDifferentlyNamedProjectKeepsMetadata) {
  TempDir dir;
  {
    // The block ends this service before its directory is moved.
    auto s = make(dir);
    ASSERT_TRUE(run(s.put("docs/a.txt", bytes_of("A"), meta("text/a"))).ok());
    ASSERT_TRUE(run(s.put_stream("b.bin", chunks({bytes_of("B")}), meta("application/b"))).ok());
  }
  // The same directory through another form of its path, then moved elsewhere.
  std::vector<std::string> roots = {dir.str() + "/./storage", dir.str() + "/moved/storage"};
  // A rename does not create missing parents, so the target's parent has to exist first.
  stdfs::create_directories(dir.path() / "moved");
  for (const std::string& root : roots) {
    SCOPED_TRACE(root);
    // Only the second root needs the move. The rename takes objects and .metadata along together,
    // and the sidecar names stay valid because they are hashed from the path below the storage
    // directory.
    if (root.find("moved") != std::string::npos) stdfs::rename(dir.path() / "storage", root);
    auto s = LocalStorageService::create(root, config());
    ASSERT_TRUE(s.ok());
    auto a = run(s->get("docs/a.txt"));
    ASSERT_TRUE(a.ok()) << a.error().to_string();
    EXPECT_EQ(a->metadata.content_type, "text/a");
    EXPECT_EQ(run(s->get_metadata("b.bin"))->content_type, "application/b");
  }
}

TEST(LocalStorage, KeysNamingOneFileShareOneObject) {
  struct Case {
    std::vector<std::string> forms;  // every form names the same file
  };
  const std::vector<Case> cases = {
      {{"a", "a/", "./a", "a/."}},
      {{"d/x", "d//x", "./d/./x", "d/x/"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.forms.front());
    TempDir dir;
    auto s = make(dir);
    for (std::size_t i = 0; i < c.forms.size(); ++i) {
      // Each round stores a body one byte longer than the last and a type with its own number, so
      // a read through any form shows whether it sees the newest version.
      std::string body(i + 1, 'b');
      ASSERT_TRUE(run(s.put(c.forms[i], bytes_of(body), meta("text/v" + std::to_string(i)))).ok());
      for (const std::string& other : c.forms) {
        auto got = run(s.get(other));
        ASSERT_TRUE(got.ok()) << other << ": " << got.error().to_string();
        EXPECT_EQ(text_of(got->data), body) << other;
        EXPECT_EQ(got->metadata.content_type, "text/v" + std::to_string(i)) << other;
        EXPECT_EQ(got->metadata.size, body.size()) << other;
      }
    }
    // Deletes through the last form and looks through the first. A sidecar kept under the spelling
    // of the key would survive this.
    ASSERT_TRUE(run(s.delete_object(c.forms.back())).ok());
    EXPECT_FALSE(run(s.get(c.forms.front())).ok());
    // No sidecar is left behind for any of the forms.
    EXPECT_TRUE(stdfs::is_empty(dir.path() / "storage" / ".metadata"));
  }
}

TEST(LocalStorage, ConcurrentPutsToOneKeyStayConsistent) {
  TempDir dir;
  auto s = make(dir, config(kBase, 1 << 20));
  constexpr int kWriters = 8;
  constexpr int kRounds = 300;
  // One scheduler for each writer and, at the last index, one for the reader. Being static, they
  // outlive the threads that use them.
  static std::array<common::async::SingleThreadScheduler, kWriters + 1> schedulers;
  std::atomic<int> bad{0};
  std::vector<std::string> errors;
  std::mutex errors_mu;
  // Counts each fault but keeps only the first five messages, so a broken build does not flood the
  // output.
  auto note = [&](std::string e) {
    bad++;
    std::lock_guard lock(errors_mu);
    if (errors.size() < 5) errors.push_back(std::move(e));
  };
  std::atomic<bool> writing{true};
  std::thread reader([&] {
    while (writing.load()) {
      auto got = testing::run_on(schedulers[kWriters], s.get("k"));
      if (!got.ok()) continue;  // before the first put
      // The content type spells out the size, so bytes of one version combined with the sidecar of
      // another fail at least one of the three comparisons.
      if (got->metadata.size != got->data.size() ||
          got->metadata.etag != common::digest::md5_hex(text_of(got->data)) ||
          got->metadata.content_type != "text/" + std::to_string(got->data.size())) {
        note("reader saw " + std::to_string(got->data.size()) + " bytes with " + got->metadata.content_type);
      }
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int r = 0; r < kRounds; ++r) {
        // The ranges do not overlap: writer 0 uses sizes 1 to 50, writer 3 uses 301 to 350. Two
        // writers therefore never store the same size, and a mix of their versions is visible.
        std::size_t size = 1 + static_cast<std::size_t>(w) * 100 + static_cast<std::size_t>(r % 50);
        auto put = testing::run_on(schedulers[w], s.put("k", Bytes(size, 'a' + w), meta("text/" + std::to_string(size))));
        if (!put.ok()) note(put.error().to_string());
      }
    });
  }
  for (auto& t : writers) t.join();
  // Cleared only after the writers have finished, so the reader checks during the whole run, and
  // before the reader is joined, or it would never stop.
  writing = false;
  reader.join();
  EXPECT_EQ(bad.load(), 0) << (errors.empty() ? "" : errors.front());
  auto last = run(s.get("k"));
  ASSERT_TRUE(last.ok());
  // With no writer left, the final bytes and the final sidecar must belong together.
  EXPECT_EQ(last->metadata.size, last->data.size());
}

TEST(LocalStorage, LogsShowKeysEscapedAndTokensByFingerprint) {
  TempDir dir;
  auto s = make(dir);
  // Captures from debug level upward, so the detailed lines of each operation are checked as well.
  common::log::CaptureGuard capture(spdlog::level::debug);
  // Logged as it is, the newline would start a second line that looks like a genuine log entry.
  const std::string key = "evil\nINFO forged line.txt";
  ASSERT_TRUE(run(s.put(key, bytes_of("x"), meta())).ok());
  ASSERT_TRUE(run(s.get(key)).ok());
  ASSERT_TRUE(run(s.list("", 10)).ok());
  ASSERT_TRUE(run(s.delete_object(key)).ok());
  const std::string secret = "0f1e2d3c-secret-upload-token";
  auto refused = run(s.put_with_token(secret, bytes_of("x")));
  ASSERT_FALSE(refused.ok());
  // The token is a credential: whoever reads the error must not be able to use it, so only a short
  // fingerprint is shown.
  EXPECT_THAT(refused.error().to_string(), ::testing::Not(::testing::HasSubstr(secret)));
  EXPECT_THAT(run(s.put_with_token(secret, bytes_of("x"))).error().to_string(),
              ::testing::HasSubstr("Invalid or expired token: [redacted:"));
  // Without this, the loop below would pass when nothing had been logged at all.
  ASSERT_FALSE(capture.sink().messages().empty());
  for (const auto& line : capture.sink().messages()) {
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    EXPECT_EQ(line.find(secret), std::string::npos) << line;
  }
}

// A delete takes the directories its object leaves empty with it, up to the tenant's own.
TEST(LocalStorage, DeleteRemovesTheDirectoriesItLeavesEmpty) {
  TempDir dir;
  auto s = make(dir);
  const stdfs::path tenant = dir.path() / "storage" / kBase;
  ASSERT_TRUE(run(s.put("a/b/c/x", bytes_of("x"), meta())).ok());
  ASSERT_TRUE(run(s.put("a/y", bytes_of("y"), meta())).ok());
  ASSERT_TRUE(run(s.delete_object("a/b/c/x")).ok());
  // Both "b" and "c" are empty once x is gone, while "a" stays because it still holds y.
  EXPECT_FALSE(stdfs::exists(tenant / "a" / "b"));
  EXPECT_TRUE(stdfs::exists(tenant / "a" / "y"));
  ASSERT_TRUE(run(s.delete_object("a/y")).ok());
  EXPECT_FALSE(stdfs::exists(tenant / "a"));
  // The climb stops at the tenant's directory, which stays even when it is empty.
  EXPECT_TRUE(stdfs::is_directory(tenant));
  // A later put into the same directories recreates them.
  ASSERT_TRUE(run(s.put("a/b/c/x", bytes_of("again"), meta())).ok());
  EXPECT_EQ(run(s.get("a/b/c/x"))->data, bytes_of("again"));
}

// Puts into a directory while deletes of its other objects empty it: every put succeeds and its
// object stays readable (no write lands in a directory being removed).
TEST(LocalStorage, DeletesEmptyingADirectoryNeverLoseAPutIntoIt) {
  TempDir dir;
  auto s = make(dir);
  // Replaces the imported run within this test. The thread_local scheduler gives each thread its
  // own, so the two threads do not wait on a shared one.
  auto run = []<class T>(common::async::Task<T> task) {
    thread_local common::async::SingleThreadScheduler scheduler;
    return testing::run_on(scheduler, std::move(task));
  };
  constexpr int kRounds = 200;
  std::atomic<int> failed_puts{0};
  std::thread deleter([&] {
    // Each round puts an object and deletes it, so "d/e" and "d" can become empty, and be removed,
    // just as the other thread is writing into them.
    for (int i = 0; i < kRounds; ++i) {
      (void)run(s.put("d/e/gone" + std::to_string(i), bytes_of("g"), meta()));
      (void)run(s.delete_object("d/e/gone" + std::to_string(i)));
    }
  });
  std::thread writer([&] {
    for (int i = 0; i < kRounds; ++i) {
      if (!run(s.put("d/e/kept" + std::to_string(i), bytes_of("k"), meta())).ok()) ++failed_puts;
      // Deletes are strict by default and report a missing object, so a put that was lost after
      // reporting success is caught here.
      if (!run(s.delete_object("d/e/kept" + std::to_string(i))).ok()) ++failed_puts;
    }
    // This last object is never deleted, so it has to survive whatever the deleter still does.
    if (!run(s.put("d/e/last", bytes_of("k"), meta())).ok()) ++failed_puts;
  });
  deleter.join();
  writer.join();
  EXPECT_EQ(failed_puts.load(), 0);
  // Qualified in full because the local lambda hides the imported name.
  auto last = ::platform::storage::testing::run(s.get("d/e/last"));
  ASSERT_TRUE(last.ok()) << last.error().to_string();
  EXPECT_EQ(last->data, bytes_of("k"));
}

TEST(LocalStorage, ListingTable) {
  TempDir dir;
  auto s = make(dir);
  for (const char* key : {"docs/a.txt", "docs2.txt", "top.txt", "x/y/z.txt"}) {
    ASSERT_TRUE(run(s.put(key, bytes_of("data"), meta())).ok());
  }
  stdfs::path tenant = dir.path() / "storage" / kBase;
  // Names that start with a dot are left out of listings, as are files inside a directory whose
  // name starts with one.
  std::ofstream(tenant / ".env") << "hidden";
  stdfs::create_directories(tenant / ".cache");
  std::ofstream(tenant / ".cache" / "c.txt") << "hidden";
  std::ofstream(tenant / "raw.bin") << "12345678";  // no sidecar
  // Both links lead back into the tree. A walk that followed them would report the same files
  // under ever longer keys.
  stdfs::create_directory_symlink(".", tenant / "loop1");
  stdfs::create_directory_symlink("..", tenant / "docs" / "loop2");

  auto keys = [&](std::string prefix, std::size_t limit) {
    auto r = run(s.list(prefix, limit));
    EXPECT_TRUE(r.ok());
    std::set<std::string> out;
    for (const auto& i : *r) out.insert(i.key);
    return out;
  };
  using Set = std::set<std::string>;
  const Set all = {"docs/a.txt", "docs2.txt", "top.txt", "x/y/z.txt", "raw.bin"};
  EXPECT_EQ(keys("", 100), all);
  // A prefix that starts with the full base path gives the same result as the key without it.
  EXPECT_EQ(keys(kBase, 100), all);
  EXPECT_EQ(keys(std::string(kBase) + "docs/", 100), Set{"docs/a.txt"});
  // The prefix is compared as text, so "docs" matches both the directory's content and
  // "docs2.txt".
  EXPECT_EQ(keys("docs", 100), (Set{"docs/a.txt", "docs2.txt"}));
  // Without its final slash this is not recognised as the base path, and no key starts with that
  // text.
  EXPECT_EQ(keys("tenants/t1/uploads/development", 100), Set{});
  EXPECT_EQ(keys("/docs", 100), Set{});
  // A limit of 0 returns nothing; it does not mean "no limit".
  EXPECT_EQ(keys("", 0), Set{});
  EXPECT_EQ(keys("", 2).size(), 2u);
  {
    // The closing line keeps its fixed text (log parsers match it); the work done has its own line.
    common::log::CaptureGuard capture(spdlog::level::debug);
    EXPECT_EQ(keys("", 100), all);
    const auto lines = capture.sink().messages();
    EXPECT_THAT(lines, ::testing::Contains("LocalStorage LIST returning 5 results"));
    EXPECT_THAT(lines, ::testing::Contains(::testing::StartsWith("LocalStorage LIST read ")));
  }

  auto r = run(s.list("raw", 10));
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].metadata.content_type, "application/octet-stream");
  EXPECT_EQ((*r)[0].metadata.size, 8u);
  // The size comes from the file system, but an etag would require reading the whole file, so a
  // listing leaves it unset. A get of an object without a sidecar does compute it.
  EXPECT_FALSE((*r)[0].metadata.etag.has_value());
  EXPECT_GT((*r)[0].last_modified, 0u);
  auto with_sidecar = run(s.list("top", 10));
  EXPECT_EQ((*with_sidecar)[0].metadata.etag, common::digest::md5_hex("data"));

  TempDir other;
  auto fresh = make(other);
  EXPECT_TRUE(run(fresh.list("", 10))->empty());  // tenant directory not made yet
  auto flat = make(dir, config(""));
  // The same five objects seen from the storage directory itself, now with the tenant path in
  // their keys. The sidecars lie inside the walked tree and must not be listed.
  auto everything = run(flat.list("", 100));
  for (const auto& i : *everything) EXPECT_THAT(i.key, ::testing::Not(::testing::HasSubstr(".metadata")));
  EXPECT_EQ(everything->size(), all.size());
  // Files of a directory come before those of its subdirectories.
  auto ordered = run(s.list("", 100));
  ASSERT_TRUE(ordered.ok());
  std::size_t last_top = 0;
  std::size_t first_nested = ordered->size();
  for (std::size_t i = 0; i < ordered->size(); ++i) {
    // A slash in the key marks an object in a subdirectory. With three objects at the top and two
    // below, the last top index is 2 and the first nested one 3.
    bool nested = (*ordered)[i].key.find('/') != std::string::npos;
    if (nested) first_nested = std::min(first_nested, i);
    if (!nested) last_top = i;
  }
  EXPECT_LT(last_top, first_nested);
}

// A listing still walking when its deadline (10 s) passes gives up with its line rather than hold
// its thread on. The walk is held in an object's sidecar, a pipe whose writer comes and goes only
// after the deadline.
TEST(LocalStorage, ListingPastItsDeadlineGivesUp) {
  TempDir dir;
  auto s = make(dir);
  // Files are read before subdirectories, so the walk reaches this object's sidecar before it
  // enters "later".
  ASSERT_TRUE(run(s.put("held.txt", bytes_of("x"), meta())).ok());
  ASSERT_TRUE(run(s.put("later/y.txt", bytes_of("y"), meta())).ok());
  const auto sidecar = s.get_metadata_path("held.txt");
  ASSERT_TRUE(sidecar.ok());
  ASSERT_TRUE(stdfs::remove(*sidecar));
  // Opening a pipe for reading blocks until someone opens it for writing, which stops the walk at
  // this point without any hook in the service.
  ASSERT_EQ(::mkfifo(sidecar->c_str(), 0600), 0);
  common::log::CaptureGuard capture(spdlog::level::debug);
  std::atomic<bool> listing{true};
  std::thread writer([&] {
    // A writer opens the pipe without waiting once the listing reads it.
    int fd = -1;
    // With O_NONBLOCK the open fails as long as nobody reads the pipe, so its success tells that
    // the listing has arrived. The flag ends the loop if the listing returns without ever reading
    // the sidecar.
    while (listing && (fd = ::open(sidecar->c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (fd < 0) return;
    // While this end is open and silent, the reader keeps waiting. Closing it after 10.1 s gives
    // the reader its end of file when the deadline has already passed.
    std::this_thread::sleep_for(std::chrono::seconds(10) + std::chrono::milliseconds(100));
    ::close(fd);
  });
  auto listed = run(s.list("", 100));
  // Cleared before the join, otherwise a writer that never found a reader would loop for ever.
  listing = false;
  writer.join();
  ASSERT_FALSE(listed.ok());
  EXPECT_THAT(listed.error().to_string(), ::testing::HasSubstr("Listing stopped: it took longer than 10 s"));
  // Only the tenant's directory was counted; "later" was not entered after the deadline.
  EXPECT_TRUE(capture.sink().contains("LocalStorage LIST stopped after 1 directories: deadline of 10 s passed"));
}

TEST(LocalStorage, DeleteStrictAndLenient) {
  TempDir dir;
  auto strict = make(dir);
  // Works on the same directory as the strict service, so each can be checked against what the
  // other left behind.
  auto lenient = make(dir, [] {
    auto c = config();
    c.strict_delete = false;
    return c;
  }());
  ASSERT_TRUE(run(strict.put("a.txt", bytes_of("x"), meta())).ok());
  // The path is fetched while the object exists, so the check after the delete looks at the very
  // same file.
  std::string sidecar = *strict.get_metadata_path("a.txt");
  ASSERT_TRUE(run(strict.delete_object("a.txt")).ok());
  EXPECT_FALSE(stdfs::exists(sidecar));
  EXPECT_EQ(run(strict.delete_object("a.txt")).error().to_string(), "Storage error: File not found: a.txt");
  // The object is already gone: lenient mode treats that as success, where strict mode reports it.
  EXPECT_TRUE(run(lenient.delete_object("a.txt")).ok());

  // A missing object with an orphaned sidecar: strict keeps it, lenient removes it.
  ASSERT_TRUE(run(strict.put("b.txt", bytes_of("x"), meta())).ok());
  // Removes the object behind the service's back, leaving its sidecar alone on disk.
  stdfs::remove(dir.path() / "storage" / kBase / "b.txt");
  EXPECT_FALSE(run(strict.delete_object("b.txt")).ok());
  EXPECT_TRUE(stdfs::exists(*strict.get_metadata_path("b.txt")));
  EXPECT_TRUE(run(lenient.delete_object("b.txt")).ok());
  EXPECT_FALSE(stdfs::exists(*strict.get_metadata_path("b.txt")));

  ASSERT_TRUE(run(strict.put("d/x.txt", bytes_of("x"), meta())).ok());
  // A key that names a directory with content is neither deleted nor reported as missing.
  EXPECT_THAT(run(strict.delete_object("d")).error().to_string(),
              ::testing::StartsWith("Storage error: Failed to delete file: "));
}

// A clock that tests move by hand, counted in nanoseconds. The counter is shared, so a function
// handed to a service sees later changes and stays valid even after this object is gone.
struct FakeClock {
  std::shared_ptr<std::atomic<std::int64_t>> ns = std::make_shared<std::atomic<std::int64_t>>(1'700'000'000'000'000'000);
  WallClock clock() const {
    // Copies the pointer into a local, so the lambda captures the counter itself and not this
    // object.
    auto p = ns;
    return [p] { return std::chrono::system_clock::time_point(std::chrono::nanoseconds(p->load())); };
  }
};

TEST(LocalStorage, UploadLinksExpireAtTheBoundary) {
  TempDir dir;
  FakeClock clock;
  auto c = config(kBase, 100);
  c.upload_url_ttl_secs = 900;
  c.url_base = "http://h/";
  auto s = make(dir, c, clock.clock());
  auto link = run(s.generate_upload_url("docs/r.pdf", "application/pdf", 10));
  ASSERT_TRUE(link.ok());
  std::string token = link->headers.at("X-Upload-Token");
  // The configured base is used as it stands, so its final slash appears in addition to the one of
  // the path.
  EXPECT_EQ(link->url, "http://h//api/storage/upload/" + token);
  EXPECT_EQ(token.size(), 36u);
  EXPECT_EQ(link->method, "PUT");
  EXPECT_EQ(link->headers.at("Content-Type"), "application/pdf");
  EXPECT_EQ(link->expires_in, 900u);

  *clock.ns += 900'000'000'001;  // one nanosecond past the expiry
  // The lifetime of 900 s is inclusive: one nanosecond later is too late, while the exact moment
  // still counts. The refusal leaves the link in place, since the same token works once the clock
  // is set back.
  EXPECT_EQ(run(s.put_with_token(token, bytes_of("x"))).error().to_string(), "Storage error: Token expired: " + shown(token));
  *clock.ns -= 1;  // exactly at the expiry
  {
    common::log::CaptureGuard logs;
    // An upload that is too large does not use up the link either; the next one, of exactly 10
    // bytes, succeeds with it.
    EXPECT_EQ(run(s.put_with_token(token, Bytes(11, 'x'))).error().to_string(),
              "Storage error: File size 11 exceeds limit 10");
    ASSERT_TRUE(run(s.put_with_token(token, bytes_of("0123456789"))).ok());
    for (const auto& line : logs.sink().messages()) EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr(token)));
  }
  auto got = run(s.get("docs/r.pdf"));
  EXPECT_EQ(got->metadata.content_type, "application/pdf");
  // The file name is the last component of the key "docs/r.pdf".
  EXPECT_EQ(got->metadata.filename, "r.pdf");
  // A redeemed token gets the same answer as one that never existed.
  EXPECT_EQ(run(s.put_with_token(token, bytes_of("x"))).error().to_string(),
            "Storage error: Invalid or expired token: " + shown(token));
}

TEST(LocalStorage, ExpiredLinksAreSwept) {
  TempDir dir;
  FakeClock clock;
  auto s = make(dir, config(), clock.clock());
  ASSERT_TRUE(run(s.put("a.txt", bytes_of("x"), meta())).ok());
  std::string first;
  // Enough links to make the later sweep worthwhile. They are upload links, so the key "k" need
  // not exist.
  for (int i = 0; i < 1000; ++i) {
    auto link = run(s.generate_upload_url("k", "text/plain", 1));
    ASSERT_TRUE(link.ok());
    if (i == 0) first = link->headers.at("X-Upload-Token");
  }
  *clock.ns += 901'000'000'000;
  // "Token expired" shows that the link is still remembered at this point.
  EXPECT_EQ(run(s.put_with_token(first, bytes_of("x"))).error().to_string(), "Storage error: Token expired: " + shown(first));
  // New links sweep the expired ones once the map has grown.
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(run(s.generate_download_url("a.txt", std::chrono::seconds(60))).ok());
  // The answer has changed to "Invalid or expired", so the entry itself is gone and no longer
  // takes up memory.
  EXPECT_EQ(run(s.put_with_token(first, bytes_of("x"))).error().to_string(),
            "Storage error: Invalid or expired token: " + shown(first));
}

TEST(LocalStorage, LinkCapRefusesThenRecoversAsLinksGo) {
  TempDir dir;
  FakeClock clock;
  auto s = make(dir, config(), clock.clock());
  // Download links are issued only for objects that exist, so one is stored before the links run
  // out.
  ASSERT_TRUE(run(s.put("d", bytes_of("d"), meta())).ok());
  std::string first;
  for (std::size_t i = 0; i < kMaxLinks; ++i) {
    auto link = run(s.generate_upload_url("k", "text/plain", 1));
    ASSERT_TRUE(link.ok()) << i;
    if (i == 0) first = link->headers.at("X-Upload-Token");
  }
  const std::string refused = "Storage error: Too many outstanding links (limit " + std::to_string(kMaxLinks) + ")";
  EXPECT_EQ(run(s.generate_upload_url("k", "text/plain", 1)).error().to_string(), refused);
  // Uploads and downloads draw on one common limit.
  EXPECT_EQ(run(s.generate_download_url("d", std::chrono::seconds(60))).error().to_string(), refused);
  // A redeemed link frees its place at once.
  ASSERT_TRUE(run(s.put_with_token(first, bytes_of("x"))).ok());
  ASSERT_TRUE(run(s.generate_download_url("d", std::chrono::seconds(60))).ok());
  // The single place freed by the redeemed link went to the download link, so the service is full
  // again.
  EXPECT_EQ(run(s.generate_upload_url("k", "text/plain", 1)).error().to_string(), refused);
  // Expired links are swept when the cap is reached, and new ones are handed out again.
  *clock.ns += 901'000'000'000;
  // By now the upload links and the 60 s download link have all expired, so the sweep has room to
  // make.
  EXPECT_TRUE(run(s.generate_upload_url("k", "text/plain", 1)).ok());
  EXPECT_TRUE(run(s.generate_upload_url("k", "text/plain", 1)).ok());
}

TEST(LocalStorage, LinkChecks) {
  TempDir dir;
  auto c = config(kBase, 100);
  c.allowed_content_types = {"image/png"};
  auto s = make(dir, c);
  struct Case {
    const char* type;
    std::uint64_t size;
    const char* error;
  };
  // Types are compared exactly, with case and parameters counting. The third row breaks both rules
  // and reports the type, so the type is checked before the size.
  for (const Case& k : {Case{"image/PNG", 1, "Storage error: Content type 'image/PNG' not allowed"},
                        Case{"image/png; charset=x", 1, "Storage error: Content type 'image/png; charset=x' not allowed"},
                        Case{"text/html", 101, "Storage error: Content type 'text/html' not allowed"},
                        Case{"image/png", 101, "Storage error: File size 101 exceeds maximum 100"},
                        Case{"image/png", 100, nullptr}}) {
    auto r = run(s.generate_upload_url("k.png", k.type, k.size));
    // A null error marks the row that has to succeed, here with a size of exactly the maximum.
    if (k.error) {
      EXPECT_EQ(r.error().to_string(), k.error);
    } else {
      EXPECT_TRUE(r.ok());
    }
  }
  // A declared size of 0 is bounded by the maximum, not unlimited.
  auto zero = run(s.generate_upload_url("z.png", "image/png", 0));
  std::string token = zero->headers.at("X-Upload-Token");
  // The declared size of 0 was replaced by the configured 100, the limit named in this message.
  // The refused attempt leaves the link usable for the 100 bytes that follow.
  EXPECT_EQ(run(s.put_with_token(token, Bytes(101, 'x'))).error().to_string(),
            "Storage error: File size 101 exceeds limit 100");
  EXPECT_TRUE(run(s.put_with_token(token, Bytes(100, 'x'))).ok());

  // Download links: the object must exist; their tokens cannot upload.
  EXPECT_EQ(run(s.generate_download_url("missing", std::chrono::seconds(5))).error().to_string(),
            "Storage error: File not found: missing");
  auto down = run(s.generate_download_url("z.png", std::chrono::seconds(60)));
  ASSERT_TRUE(down.ok());
  EXPECT_EQ(down->method, "GET");
  EXPECT_TRUE(down->headers.empty());
  EXPECT_EQ(down->expires_in, 60u);
  std::string down_token = down->url.substr(down->url.rfind('/') + 1);
  // The token resolves to the key as the caller gave it, without the base path.
  EXPECT_EQ(*s.resolve_download_token(down_token), "z.png");
  EXPECT_FALSE(run(s.put_with_token(down_token, bytes_of("x"))).ok());
  // Adding the longest possible duration to the present time would overflow, yet the caller must
  // still get a link.
  EXPECT_TRUE(run(s.generate_download_url("z.png", std::chrono::seconds::max())).ok());
}

TEST(LocalStorage, ConcurrentRedemptionsStoreOnce) {
  TempDir dir;
  auto s = make(dir);
  auto link = run(s.generate_upload_url("once.txt", "text/plain", 10));
  std::string token = link->headers.at("X-Upload-Token");
  std::atomic<int> stored{0};
  std::atomic<int> refused{0};
  // One scheduler for each of the 16 threads, so the redemptions race in the service and do not
  // queue up on a common one.
  static std::array<common::async::SingleThreadScheduler, 16> schedulers;
  std::vector<std::thread> threads;
  std::vector<std::string> errors(16);
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] {
      auto r = testing::run_on(schedulers[i], s.put_with_token(token, bytes_of(std::to_string(i))));
      (r.ok() ? stored : refused)++;
      // Each thread writes only to its own slot, so the vector needs no lock.
      if (!r.ok()) errors[i] = r.error().to_string();
    });
  }
  for (auto& t : threads) t.join();
  // If checking a link and using it up were separate steps, two threads could both pass the check
  // and store.
  EXPECT_EQ(stored.load(), 1);
  EXPECT_EQ(refused.load(), 15);
  for (const auto& e : errors) {
    // The empty slot belongs to the thread that succeeded. The others must see the ordinary
    // refusal, without the token in it.
    if (!e.empty()) {
      EXPECT_THAT(e, ::testing::StartsWith("Storage error: Invalid or expired token: [redacted:"));
      EXPECT_THAT(e, ::testing::Not(::testing::HasSubstr(token)));
    }
  }
}

}  // namespace
}  // namespace platform::storage::local
