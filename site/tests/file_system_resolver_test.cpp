// The directory resolver on a temporary build directory: metadata, cache keys and lifetimes,
// deployments, and every way a request path could reach a file outside its base.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <vector>

#include "common/async/clock.hpp"
#include "common/async/scheduler.hpp"
#include "platform/tests/storage_test_util.hpp"
#include "site/file_resolver/etag.hpp"
#include "site/file_resolver/file_system.hpp"

namespace site::file_resolver {
namespace {

using namespace std::chrono_literals;
using error::ServerErrorKind;
using platform::storage::testing::run;
using common::testing::TempDir;
using platform::tenant::TenantContext;
namespace fs = std::filesystem;

// Creates missing parent directories and replaces any earlier content, which the cache tests use
// to change a file in place. The temporary stream is destroyed at the end of its statement, so the
// bytes are flushed and the file closed before the function returns.
void write_file(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// A production tenant whose files come from the given directory instead of the resolver's root.
TenantContext deployed_tenant(std::string id, const fs::path& deployment) {
  return TenantContext::production_with_deployment(std::move(id), deployment.string(),
                                                   platform::tenant::TenantLimits::free_tier(), {}, {});
}

class FileSystemResolverTest : public ::testing::Test {
 protected:
  // The secret sits beside the build directory, one level above the base, so a path or link that
  // climbs a single step would find a real file. A refusal therefore shows containment and not
  // mere absence.
  void SetUp() override {
    write_file(root_ / "index.html", "<h1>home</h1>");
    write_file(root_ / "_app/immutable/chunk.js", "export{}");
    write_file(root_ / "empty.css", "");
    write_file(dir_.path() / "secret.txt", "secret");
    clock_ = std::make_shared<common::async::ManualClock>();
  }
  // Each call gives a resolver with an empty cache of its own, but all of them share the fixture's
  // clock.
  FileSystemResolver resolver() {
    FileCacheOptions o;
    o.clock = clock_;
    return FileSystemResolver(root_, o);
  }
  // Runs the coroutine to its end and returns the result, so tests read as plain calls. A null
  // tenant is served from root_.
  ServerResult<ResolvedFile> get(const FileSystemResolver& r, std::string path, const TenantContext* t = nullptr) {
    return run(r.resolve(std::move(path), t));
  }

  TempDir dir_;
  // Initialised from dir_, so it must stay declared after it: members are constructed in
  // declaration order.
  fs::path root_ = dir_.path() / "build";
  std::shared_ptr<common::async::ManualClock> clock_;
};

TEST_F(FileSystemResolverTest, ServesAFileWithItsMetadataAndOneEntryPerFile) {
  auto r = resolver();
  for (const char* path : {"/index.html", "//index.html", "index.html"}) {
    auto f = get(r, path);
    ASSERT_TRUE(f.ok()) << path << ": " << f.error().to_string();
    EXPECT_EQ(f->bytes(), "<h1>home</h1>");
    EXPECT_EQ(f->metadata.content_type, "text/html");
    // The resolver adds the quotes; calculate_etag returns the bare digits.
    EXPECT_EQ(f->metadata.etag, "\"" + calculate_etag("<h1>home</h1>") + "\"");
    EXPECT_EQ(f->metadata.size, 13u);
    EXPECT_FALSE(f->metadata.last_modified);
  }
  // Three spellings of one file share one entry; Cache-Control still follows each request path.
  EXPECT_EQ(r.cache().size(), 1u);
  // Cache-Control cannot be stored with the shared entry. The two chunk.js requests below reach
  // one file, yet the one without a leading slash misses the immutable rule and gets a day.
  EXPECT_EQ(get(r, "/index.html")->metadata.cache_control, "public, max-age=0, must-revalidate");
  EXPECT_EQ(get(r, "/_app/immutable/chunk.js")->metadata.cache_control, "public, max-age=31536000, immutable");
  EXPECT_EQ(get(r, "_app/immutable/chunk.js")->metadata.cache_control, "public, max-age=86400");

  // An empty file is a valid result with a tag of its own, not a missing file.
  auto empty = get(r, "/empty.css");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->metadata.size, 0u);
  EXPECT_EQ(empty->metadata.etag, "\"bd60acb658c79e45\"");
  EXPECT_EQ(empty->metadata.content_type, "text/css");
}

TEST_F(FileSystemResolverTest, NothingOutsideTheBaseIsEverServed) {
  fs::create_symlink(dir_.path() / "secret.txt", root_ / "abs-link.txt");
  fs::create_symlink("../secret.txt", root_ / "rel-link.txt");
  // This link names the directory above the base, so "up/secret.txt" escapes through a middle
  // segment, without any ".." in the request.
  fs::create_symlink("..", root_ / "up");
  fs::create_directories(root_ / "sub");
  fs::create_symlink("../index.html", root_ / "sub" / "inside.html");
  // Opening a FIFO for reading normally blocks until a writer appears, so a resolver that opened
  // it that way would hang here instead of failing.
  ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);
  auto r = resolver();
  std::string deep;
  // The result is 6000 bytes of one-letter segments: the whole path is too long although no single
  // name is. The row of 5000 letters covers the overlong name.
  for (int i = 0; i < 3000; ++i) deep += "/d";

  // The explicit length 16 keeps the NUL and the ".txt" after it; a plain literal would end at
  // "/index.html", which exists. Directories and the FIFO are refused as well, since only regular
  // files are served.
  const std::string refused[] = {
      "/a/../secret.txt", "../secret.txt", "/..", "a/..", "..",  // ".." segments
      "%2e%2e/secret.txt",                                       // never decoded
      std::string("/index.html\0.txt", 16),                      // NUL byte
      "/abs-link.txt", "/rel-link.txt", "/up/secret.txt",        // symbolic links out of the base
      "/", "", "/sub", "/sub/", "/pipe", "/missing.html", "/index.html/x",
      "/" + std::string(5000, 'a'), deep,  // longer than the system allows
  };
  for (const auto& path : refused) {
    auto f = get(r, path);
    ASSERT_FALSE(f.ok()) << path << " served " << f->bytes();
    // Escapes, directories, overlong paths and plain absences all give the same kind, and the
    // error's text is the request path unchanged, including any NUL.
    EXPECT_EQ(f.error().kind(), ServerErrorKind::StaticFileNotFound) << path << ": " << f.error().to_string();
    EXPECT_EQ(f.error().text(), path);
  }
  EXPECT_EQ(r.cache().size(), 0u);  // failures are never cached

  // A link that stays inside the base is followed.
  auto inside = get(r, "/sub/inside.html");
  ASSERT_TRUE(inside.ok()) << inside.error().to_string();
  EXPECT_EQ(inside->bytes(), "<h1>home</h1>");

  // The walk used where the kernel cannot open beneath a directory refuses every link.
  for (const char* relative : {"abs-link.txt", "rel-link.txt", "up/secret.txt", "sub/inside.html", "pipe", "sub",
                               "sub/../index.html", "../secret.txt"}) {
    // The walk is stricter than the default: "sub/inside.html" was served above but is refused
    // here, and so is "sub/../index.html", although both end inside the base.
    auto f = read_beneath(root_.string(), relative, relative, BeneathOpen::Walk);
    ASSERT_FALSE(f.ok()) << relative;
    EXPECT_EQ(f.error().kind(), ServerErrorKind::StaticFileNotFound) << relative;
  }
  // "." and empty segments do not change the directory, so the walk accepts them.
  for (const char* relative : {"index.html", "./_app//immutable/chunk.js"}) {
    auto f = read_beneath(root_.string(), relative, relative, BeneathOpen::Walk);
    EXPECT_TRUE(f.ok()) << relative << ": " << f.error().to_string();
  }
}

// The cache key has to include the base directory as well as the file's path, because every
// request here is for the same "/index.html". A key made from the tenant id alone would serve the
// first deployment's page after a redeployment.
TEST_F(FileSystemResolverTest, ADeploymentReplacesTheRootAndNeverSharesEntries) {
  write_file(dir_.path() / "t1" / "index.html", "tenant one");
  write_file(dir_.path() / "t2" / "index.html", "tenant two");
  auto r = resolver();
  auto dev = TenantContext::development();
  auto t1 = deployed_tenant("t", dir_.path() / "t1");
  auto t1_redeployed = t1;
  t1_redeployed.deployment_path = (dir_.path() / "t2").string();

  EXPECT_EQ(get(r, "/index.html", &dev)->bytes(), "<h1>home</h1>");
  EXPECT_EQ(get(r, "/index.html", &t1)->bytes(), "tenant one");
  // Same tenant id, another deployment: its own file, not the cached one.
  EXPECT_EQ(get(r, "/index.html", &t1_redeployed)->bytes(), "tenant two");
  EXPECT_EQ(get(r, "/index.html")->bytes(), "<h1>home</h1>");
  // One entry per base: the root, t1 and t2. The development tenant and the null tenant both use
  // the root and share its entry.
  EXPECT_EQ(r.cache().size(), 3u);

  // A deployment path is a base of its own: nothing above it is reachable either.
  EXPECT_FALSE(get(r, "/../secret.txt", &t1).ok());
  auto bad = t1;
  // Length 7 keeps the NUL inside the path; cut at the NUL it would name "/tmp", a different
  // directory. Such a base is reported as a missing file.
  bad.deployment_path = std::string("/tmp\0/x", 7);
  EXPECT_EQ(get(r, "/index.html", &bad).error().kind(), ServerErrorKind::StaticFileNotFound);
}

TEST_F(FileSystemResolverTest, AChangedFileIsServedFromTheCacheUntilTheTtlAndMissesAreNotCached) {
  auto r = resolver();
  // This read fills the cache and starts the entry's 60s, so the rewrite below stays invisible
  // until the clock has advanced that far.
  auto before = get(r, "/index.html");
  write_file(root_ / "index.html", "<h1>new</h1>");
  clock_->advance(60s - 1ns);
  EXPECT_EQ(get(r, "/index.html")->bytes(), "<h1>home</h1>");
  clock_->advance(1ns);
  auto after = get(r, "/index.html");
  EXPECT_EQ(after->bytes(), "<h1>new</h1>");
  EXPECT_NE(after->metadata.etag, before->metadata.etag);

  // The clock does not move between this miss and the later hit, so a remembered miss would make
  // the second lookup fail.
  EXPECT_FALSE(get(r, "/late.txt").ok());
  write_file(root_ / "late.txt", "here");
  EXPECT_EQ(get(r, "/late.txt")->bytes(), "here");
}

TEST_F(FileSystemResolverTest, FailuresOtherThanAbsenceAreServerErrors) {
  // Out of file descriptors: the limit sits at the lowest free descriptor, so the next open
  // fails with EMFILE.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // dup returns the lowest unused descriptor number, and closing it at once leaves that number
  // free again.
  int lowest_free = ::dup(0);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit tight = saved;
  // A limit of n allows descriptors 0 to n-1. If the lowest free one is 5, a limit of 5 leaves
  // none, because 0 to 4 are taken.
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  auto r = read_beneath(root_.string(), "index.html", "/index.html");
  ::setrlimit(RLIMIT_NOFILE, &saved);
  // The saved limit is already back before the first check, so a failing assertion cannot leave
  // the rest of the process without descriptors.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ServerErrorKind::FileSystem) << r.error().to_string();

  if (::geteuid() != 0) {  // permissions do not stop root
    fs::permissions(root_ / "index.html", fs::perms::none);
    // A new resolver starts with an empty cache, so the file must really be opened and the denied
    // permission is met.
    auto denied = get(resolver(), "/index.html");
    ASSERT_FALSE(denied.ok());
    EXPECT_EQ(denied.error().kind(), ServerErrorKind::FileSystem);
  }
}

TEST_F(FileSystemResolverTest, ConcurrentResolvesOfSharedAndDistinctFiles) {
  // Each file holds its own number, so content delivered for the wrong path is noticed.
  for (int i = 0; i < 16; ++i) write_file(root_ / ("f" + std::to_string(i) + ".txt"), std::to_string(i));
  FileSystemResolver r(root_);
  common::async::MultiThreadScheduler scheduler(4);
  std::vector<std::future<bool>> done;
  for (int t = 0; t < 8; ++t) {
    done.push_back(boost::asio::co_spawn(
        scheduler.executor(),
        [&r, t]() -> common::async::Task<bool> {
          for (int i = 0; i < 200; ++i) {
            // 7 and 16 have no common factor, so any 16 consecutive rounds visit every file once.
            // The offset t makes the tasks start on different files: task 1 goes 1, 8, 15, 6 and
            // so on.
            int n = (i * 7 + t) % 16;
            auto f = co_await r.resolve("/f" + std::to_string(n) + ".txt", nullptr);
            if (!f.ok() || f->bytes() != std::to_string(n)) co_return false;
          }
          co_return true;
        },
        boost::asio::use_future));
  }
  // get waits for its task, and the tasks use r by reference, so every future must be drained
  // before the test returns.
  for (auto& d : done) EXPECT_TRUE(d.get());
  // The 1600 resolves leave one entry per file, even where tasks missed on the same file at the
  // same time.
  EXPECT_EQ(r.cache().size(), 16u);
}

}  // namespace
}  // namespace site::file_resolver
