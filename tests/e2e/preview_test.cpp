// `brisendal preview` as a user runs it: the start-up checks end with their message on standard
// error and status 1 (a snapshot that is refused, a manifest or bundle that is not a regular file,
// a build directory it may not read among them, none of them ever waiting); a served build stops on SIGTERM with status 0 while a response that never
// ends is still streaming and a keep-alive connection sits idle, within the bounded drain.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

constexpr const char* k_manifest = R"({"version": 2, "runtime": "brisendal", "entrypoint": "server.js",
  "static": "static", "routing": {"prerendered": ["/"], "assets": [], "dynamic": {}, "functions": []},
  "routes": {"include": ["/*"], "exclude": []}, "env": {"prefix": "PUBLIC_"},
  "features": {"ssr": true, "prerendering": true, "polyfill": false, "streaming": true, "compression": false},
  "metadata": {}})";

// "/endless" streams a line every 50 ms and never ends.
constexpr const char* k_server = R"(
async function handleRequest(req) {
  const enc = new TextEncoder();
  return new Response(new ReadableStream({async start(c) {
    for (;;) { c.enqueue(enc.encode('tick\n')); await new Promise((r) => setTimeout(r, 50)); }
  }}), {headers: {'content-type': 'text/plain'}});
}
)";

class PreviewE2e : public ::testing::Test {
 protected:
  PreviewE2e() : dir_("preview-e2e-") {
    fs::create_directories(build() / "static");
    e2e::write_file(build() / "manifest.json", k_manifest);
    e2e::write_file(build() / "static" / "index.html", "<h1>home</h1>");
    e2e::write_file(build() / "server.js", k_server);
  }
  fs::path build() const { return dir_.path() / "build"; }

  e2e::TempDir dir_;
};

TEST_F(PreviewE2e, StartUpChecksFailWithTheirMessage) {
  struct Row {
    std::string name;
    std::string remove;  // removed from the build directory first
    std::vector<std::string> extra_args;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"build directory", "", {"--port", "1"}, "Build directory not found: "},
      {"bundle", "server.js", {}, "Missing server.js bundle in build directory\n  Error:\nThe build appears to be incomplete."},
      {"snapshot", "", {"--snapshot"}, "Snapshot file not found: " + (build() / "server.bin").string() + "\n  Hint:\n"},
      {"manifest", "manifest.json", {}, "Missing manifest.json in build directory\n  Error:\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> args = {"preview", row.name == "build directory" ? (dir_.path() / "none").string()
                                                                               : build().string()};
    args.insert(args.end(), row.extra_args.begin(), row.extra_args.end());
    if (!row.remove.empty()) fs::rename(build() / row.remove, dir_.path() / row.remove);
    const auto result = e2e::run_process(BRISENDAL_PATH, args);
    if (!row.remove.empty()) fs::rename(dir_.path() / row.remove, build() / row.remove);
    EXPECT_EQ(result.exit_code, 1) << result.err;
    EXPECT_NE(result.err.find("Error: "), std::string::npos) << result.err;
    EXPECT_NE(result.err.find(row.message), std::string::npos) << result.err;
    EXPECT_EQ(result.out.find("Starting preview server"), std::string::npos) << result.out;
  }
}

// One run of `brisendal preview` that must end by itself within 20 s.
struct Ended {
  bool ended = false;  // false: it was still running at the deadline (and was killed)
  int exit_code = -1;
  std::string out;
  std::string err;
  bool not_switched = false;  // the child could not give up root's power over file permissions
};

// Gives up, for this process and what it runs, root's power to read, write and search files
// whatever their permissions (the bounding, inheritable and ambient sets lose both capabilities,
// so the program started next has them nowhere). False when that cannot be done.
bool give_up_file_override() {
  if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0) return false;
  for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH})
    if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) return false;
  __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &head, data) != 0) return false;
  const std::uint32_t mask = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
  data[0].inheritable &= ~mask;
  data[0].effective &= ~mask;
  data[0].permitted &= ~mask;
  return ::syscall(SYS_capset, &head, data) == 0;
}

// Runs brisendal with `args` in `dir`, its outputs in files of `dir`; with `without_override` the
// child first gives up root's power over file permissions (see give_up_file_override).
Ended run_bounded(const std::vector<std::string>& args, const fs::path& dir, bool without_override = false) {
  e2e::ExecImage image(BRISENDAL_PATH, args, {});
  const std::string out_path = (dir / "run-out.txt").string();
  const std::string err_path = (dir / "run-err.txt").string();
  const int out_fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(null_fd, 0);
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    if (without_override && !give_up_file_override()) ::_exit(125);
    ::execve(image.argv()[0], image.argv(), image.envp());
    ::_exit(127);
  }
  ::close(out_fd);
  ::close(err_fd);
  ::close(null_fd);
  Ended result;
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      result.out = e2e::read_file(out_path);
      result.err = e2e::read_file(err_path);
      return result;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  result.ended = true;
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.not_switched = without_override && result.exit_code == 125;
  result.out = e2e::read_file(out_path);
  result.err = e2e::read_file(err_path);
  return result;
}

// The lines of standard error that begin with "Error: ".
int error_lines(const std::string& err) {
  int n = 0;
  for (std::size_t at = 0; (at = err.find("Error: ", at)) != std::string::npos; at += 7)
    n += (at == 0 || err[at - 1] == '\n') ? 1 : 0;
  return n;
}

// A snapshot file that is not this binary's: refused at start, before serving, with status 1 and
// one line that says why and how to make a good one.
TEST_F(PreviewE2e, ARefusedSnapshotEndsTheStartWithOneLine) {
  std::string foreign = "BRSNAP1\n";
  const std::string id = "0123456789abcdef", version = "10.2.154.26";
  foreign += static_cast<char>(id.size());
  foreign += '\0';
  foreign += id;
  foreign += static_cast<char>(version.size());
  foreign += '\0';
  foreign += version;
  foreign += std::string(32, '\x11') + std::string(4096, '\x22');
  struct Row {
    std::string name;
    std::string bytes;
    std::string why;
  };
  const std::vector<Row> rows = {
      {"made by another build", foreign, "made by another build"},
      {"not a snapshot", "console.log('hello')", "not a snapshot file"},
      {"cut short", foreign.substr(0, 20), "damaged"},
      {"empty", "", "not a snapshot file"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    e2e::write_file(build() / "server.bin", row.bytes);
    const auto ran = run_bounded({"preview", build().string(), "--snapshot", "--port", std::to_string(e2e::free_loopback_port())},
                                 dir_.path());
    ASSERT_TRUE(ran.ended) << ran.out << ran.err;
    EXPECT_EQ(ran.exit_code, 1) << ran.err;
    const std::string line = " Snapshot refused: " + (build() / "server.bin").string() +
                             " is an invalid startup snapshot: " + row.why +
                             ". Rebuild it with 'brisendal build --snapshot'.\n";
    EXPECT_NE(ran.err.find(line), std::string::npos) << ran.err;
    // One line: the error report holds nothing else (no cause below it).
    EXPECT_EQ(ran.err.rfind("Error: ", 0), 0u) << ran.err;
    EXPECT_EQ(ran.err.find('\n'), ran.err.size() - 1) << ran.err;
    EXPECT_EQ(error_lines(ran.err), 1) << ran.err;
    EXPECT_EQ(ran.out.find("Preview server running!"), std::string::npos) << ran.out;
  }
}

// A manifest, bundle or snapshot that is a FIFO, a socket or a directory is refused at once.
TEST_F(PreviewE2e, EntriesThatAreNotRegularFilesAreRefusedAtOnce) {
  struct Row {
    std::string name;
    std::string file;  // replaced in the build directory
    std::string kind;  // "fifo", "socket" or "directory"
    bool snapshot;
    std::string message;
  };
  const std::string bundle = (build() / "server.js").string();
  const std::string snapshot = (build() / "server.bin").string();
  const std::vector<Row> rows = {
      {"manifest FIFO", "manifest.json", "fifo", false, "Failed to read manifest.json"},
      {"manifest socket", "manifest.json", "socket", false, "Failed to read manifest.json"},
      {"bundle FIFO", "server.js", "fifo", false, "Cannot read the server bundle: " + bundle + "\n  Error:\nit is a FIFO, not a regular file"},
      {"bundle directory", "server.js", "directory", false,
       "Cannot read the server bundle: " + bundle + "\n  Error:\nit is a directory, not a regular file"},
      {"snapshot FIFO", "server.bin", "fifo", true, "Cannot read the snapshot file: " + snapshot + "\n  Error:\nit is a FIFO, not a regular file"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path path = build() / row.file;
    const fs::path aside = dir_.path() / (row.file + ".aside");
    if (fs::exists(path)) fs::rename(path, aside);
    if (row.kind == "fifo") {
      ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
    } else if (row.kind == "socket") {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      ASSERT_LT(path.string().size(), sizeof addr.sun_path);
      std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
      ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      ::close(fd);
    } else {
      fs::create_directories(path);
    }
    std::vector<std::string> args = {"preview", build().string(), "--port", std::to_string(e2e::free_loopback_port())};
    if (row.snapshot) args.push_back("--snapshot");
    const auto ran = run_bounded(args, dir_.path());
    fs::remove_all(path);
    if (fs::exists(aside)) fs::rename(aside, path);
    ASSERT_TRUE(ran.ended) << "still running after 20 s: " << ran.out << ran.err;
    EXPECT_EQ(ran.exit_code, 1) << ran.err;
    EXPECT_NE(ran.err.find(row.message), std::string::npos) << ran.err;
    if (row.file == "manifest.json")
      EXPECT_NE(ran.err.find("not a regular file"), std::string::npos) << ran.err;
  }
}

// A build directory, or a bundle in it, that the user may not read: the message says so and
// names the path. Root reads everything, so as root the child first gives up its power over file
// permissions (it stays root, so it can still reach the binary wherever the build lies); where
// that cannot be done the test is skipped with the reason.
TEST_F(PreviewE2e, AnUnreadableBuildSaysWhichPathAndWhy) {
  const bool without_override = ::geteuid() == 0;
  struct Row {
    std::string name;
    fs::path target;
    fs::perms perms;
    std::string message;
  };
  const std::string shown = build().string();
  const std::vector<Row> rows = {
      {"directory without any permission", build(), fs::perms::none,
       "Cannot read the build directory: " + shown + "\n  Error:\nPermission denied (os error 13)"},
      {"directory that cannot be listed", build(), fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
       "Cannot read the build directory: " + shown + "\n  Error:\nPermission denied (os error 13)"},
      {"directory that cannot be searched", build(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read,
       "Cannot read the build directory: " + shown + "\n  Error:\nPermission denied (os error 13)"},
      {"bundle that cannot be read", build() / "server.js", fs::perms::owner_write,
       "Cannot read the server bundle: " + (build() / "server.js").string() + "\n  Error:\nPermission denied (os error 13)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::perms before = fs::status(row.target).permissions();
    fs::permissions(row.target, row.perms);
    const auto ran = run_bounded({"preview", build().string(), "--port", std::to_string(e2e::free_loopback_port())},
                                 dir_.path(), without_override);
    fs::permissions(row.target, before);
    if (ran.not_switched) GTEST_SKIP() << "running as root and could not give up root's power over file permissions";
    ASSERT_TRUE(ran.ended) << ran.out << ran.err;
    EXPECT_EQ(ran.exit_code, 1) << ran.err;
    EXPECT_NE(ran.err.find(row.message), std::string::npos) << ran.err;
    EXPECT_EQ(ran.err.find("Missing server.js"), std::string::npos) << ran.err;
  }
}

TEST_F(PreviewE2e, SigtermEndsTheServerWhileAResponseStreams) {
  e2e::PreviewServer server(BRISENDAL_PATH, build());
  ASSERT_TRUE(server.ready()) << server.output();
  EXPECT_EQ(e2e::http_request("GET", server.base() + "/").body, "<h1>home</h1>");

  const auto port = static_cast<unsigned short>(std::stoi(server.base().substr(server.base().rfind(':') + 1)));
  asio::io_context io;
  asio::ip::tcp::socket stream(io);
  stream.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port));
  asio::write(stream, asio::buffer(std::string("GET /endless HTTP/1.1\r\nHost: t\r\n\r\n")));
  // Every read has a deadline: a server that stops answering fails the test instead of hanging it.
  std::string seen;
  while (seen.find("tick") == std::string::npos)
    ASSERT_GT(e2e::read_within(stream.native_handle(), seen), 0) << seen;

  // A keep-alive connection left idle after its answer does not hold the stop either.
  asio::ip::tcp::socket idle(io);
  idle.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port));
  asio::write(idle, asio::buffer(std::string("GET /health HTTP/1.1\r\nHost: t\r\n\r\n")));
  std::string answered;
  while (answered.find("\r\n\r\nOK") == std::string::npos)
    ASSERT_GT(e2e::read_within(idle.native_handle(), answered), 0) << answered;

  EXPECT_EQ(server.stop(), 0) << server.output();
  const std::string out = server.output();
  EXPECT_NE(out.find("Preview server running!"), std::string::npos) << out;
  EXPECT_NE(out.find(" Received termination signal...\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" Preview server stopped\n"), std::string::npos) << out;
  std::string rest;
  long got = 1;
  while (got > 0) got = e2e::read_within(stream.native_handle(), rest);
  EXPECT_EQ(got, 0) << "the server did not close the stream";
}

}  // namespace
