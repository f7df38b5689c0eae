// Helpers of the end-to-end tests: private temporary directories and running a program to its end.
// Thread rule: plain values; each test uses its own instances.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace e2e {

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

void write_file(const std::filesystem::path& path, const std::string& content);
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

// One HTTP/1.1 request (no redirects followed, 30 s limit).
HttpAnswer http_request(const std::string& method, const std::string& url, const HeaderList& headers = {},
                        const std::string& body = {});

// A TCP port on 127.0.0.1 that was free a moment ago.
unsigned short free_loopback_port();

}  // namespace e2e
