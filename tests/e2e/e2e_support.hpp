// Helpers of the end-to-end tests: private temporary directories, running a program to its end,
// HTTP requests and a `brisendal preview` server. Thread rule: each test uses its own instances.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace boost::process {
class child;
}

namespace e2e {

// A build manifest whose every path goes to the server bundle "server.js" (no static files).
inline constexpr const char* k_bundle_only_manifest =
    R"({"version": 2, "runtime": "brisendal", "entrypoint": "server.js",
  "static": "static", "routing": {"prerendered": [], "assets": [], "dynamic": {}, "functions": []},
  "routes": {"include": ["/*"], "exclude": []}, "env": {"prefix": "PUBLIC_"},
  "features": {"ssr": true, "prerendering": false, "polyfill": false, "streaming": true, "compression": false},
  "metadata": {}})";

// A fresh directory under the system's temporary directory, removed with everything in it when
// the object goes away.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct ProcessResult {
  int exit_code = -1;
  std::string out;  // standard output, whole
  std::string err;  // standard error, whole
};

// Changes to the child's environment: a value sets the variable, nullopt removes it.
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Runs `program` with `args` to its end (standard input empty) and collects both outputs; the
// child gets this process's environment with `env` applied.
ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const EnvChanges& env = {});

// What execve needs, built before a fork (after it only async-signal-safe calls may run): the
// argument vector `program` then `args`, and this process's environment with `env` applied.
class ExecImage {
 public:
  ExecImage(const std::string& program, const std::vector<std::string>& args, const EnvChanges& env);
  ExecImage(const ExecImage&) = delete;
  ExecImage& operator=(const ExecImage&) = delete;
  char* const* argv() { return argv_.data(); }
  char* const* envp() { return envp_.data(); }

 private:
  std::vector<std::string> argv_text_;
  std::vector<std::string> env_text_;
  std::vector<char*> argv_;
  std::vector<char*> envp_;
};

// Calls `read_some` (false once the output has ended) until `out` holds `text` at or after
// `matched`, then moves `matched` past it; false when the output ends or the deadline passes first.
bool expect_output(const std::string& out, std::size_t& matched, const std::string& text,
                   std::chrono::seconds deadline, const std::function<bool()>& read_some);

struct RunOptions {
  EnvChanges env;
  // Written to the child's standard input, which then ends.
  std::string input;
  // The child's working directory (empty: this process's).
  std::filesystem::path cwd;
};

// run_process with input and a working directory.
ProcessResult run_process_with(const std::string& program, const std::vector<std::string>& args,
                               const RunOptions& options);

void write_file(const std::filesystem::path& path, const std::string& content);
// Copies a directory with everything below it to `to` (created, must not exist yet).
void copy_tree(const std::filesystem::path& from, const std::filesystem::path& to);
std::string read_file(const std::filesystem::path& path);

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpAnswer {
  long status = 0;  // 0: no answer (the error says why)
  HeaderList headers;  // names lower-cased, in arrival order
  std::string body;
  std::string error;

  std::vector<std::string> all(const std::string& name) const;
  std::string one(const std::string& name) const;  // first value, or empty
};

// One HTTP/1.1 request (no redirects followed, 30 s limit). The URL's path is sent as written:
// "." and ".." segments are not resolved first.
HttpAnswer http_request(const std::string& method, const std::string& url, const HeaderList& headers = {},
                        const std::string& body = {});

// Reads what arrives on the socket `fd` into `out`, waiting at most `limit` for it: the bytes
// appended (> 0), 0 at the end of the stream, -1 when the limit passed first or the read failed.
long read_within(int fd, std::string& out, std::chrono::milliseconds limit = std::chrono::seconds(60));

// A figure of /proc/PID/status in KiB ("VmHWM", "VmRSS") or as a count ("Threads"); -1 when absent.
long status_figure(int pid, const std::string& name);
// The CPU time process `pid` has used so far (user and system), in milliseconds.
long cpu_time_ms(int pid);

// A TCP port on 127.0.0.1 that was free a moment ago (see common/testing/free_port.hpp).
unsigned short free_loopback_port();

// Asks "/health" of the server on 127.0.0.1:`port` every 50 ms until it answers 200 (true), or
// `running` turns false or `limit` passes (false).
bool wait_for_health(unsigned short port, const std::function<bool()>& running,
                     std::chrono::milliseconds limit = std::chrono::seconds(30));

// `brisendal preview BUILD_DIR --port P` on a free loopback port for the development tenant, started
// in a private working directory (its database lands there) without ORIGIN in its environment.
// The destructor ends a server that is still running.
class PreviewServer {
 public:
  // `options` go after the build directory (for example "--snapshot").
  PreviewServer(const std::string& brisendal, const std::filesystem::path& build_dir,
                const std::vector<std::string>& options = {});
  ~PreviewServer();
  PreviewServer(const PreviewServer&) = delete;
  PreviewServer& operator=(const PreviewServer&) = delete;

  std::string base() const;    // http://127.0.0.1:PORT
  std::string origin() const;  // http://localhost:PORT, the origin the preview gives the application
  std::string output() const;  // both outputs so far, for failure messages

  // Waits until this server holds its port and "/health" answers 200 (false when the process
  // ended or 30 s passed). A port another process took first is replaced by a new one and the
  // server started again, so base() may change until ready() returns.
  bool ready();
  // SIGTERM, then the exit status once the process has ended (-1 when it did not end in 20 s).
  int stop();
  int pid() const;

 private:
  void launch();  // starts the child on a newly chosen free port

  TempDir dir_;
  std::string brisendal_;
  std::filesystem::path build_dir_;
  std::vector<std::string> options_;
  unsigned short port_ = 0;
  std::unique_ptr<boost::process::child> child_;
};

}  // namespace e2e
