/*
 * Runs child programs, sends HTTP requests through libcurl and controls a preview server process
 * for end-to-end tests. A one-shot run goes from run_process to run_process_with, which gathers
 * both outputs through pipes while it feeds the input. A PreviewServer instead writes its outputs
 * to files in its own TempDir, and ready() polls those files and the health address to learn when
 * the server can be used. Call ready() before relying on the port or the pid, since it may launch
 * the server again with new ones. The HTTP, polling and /proc helpers keep no state between calls
 * and report most failures through their return values.
 */
#include "e2e_support.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/process.hpp>
#include <cctype>
#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include "common/random.hpp"
#include "common/testing/free_port.hpp"

extern char** environ;

namespace e2e {

namespace bp = boost::process;

TempDir::TempDir(const std::string& prefix)
    : path_(std::filesystem::temp_directory_path() / (prefix + common::random::uuid_v4())) {
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor; whatever
  // could not be removed is left behind.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

ExecImage::ExecImage(const std::string& program, const std::vector<std::string>& args, const EnvChanges& env) {
  // The map holds each name once, so a change replaces the inherited value instead of adding a
  // second entry for the same name.
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const auto eq = entry.find('=');
    // The split is at the first '=', so "A=b=c" gives the name "A" and the value "b=c". An entry
    // without '=' is dropped.
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : env) {
    if (value) {
      vars[name] = *value;
    } else {
      vars.erase(name);
    }
  }
  for (const auto& [name, value] : vars) env_text_.push_back(name + "=" + value);
  // Pointers are taken only once env_text_ is complete, because a later push_back could move the
  // strings and leave them dangling. The same order holds for argv_text_ below, and both arrays
  // end in the null pointer that execve requires.
  for (auto& e : env_text_) envp_.push_back(e.data());
  envp_.push_back(nullptr);
  argv_text_ = {program};
  argv_text_.insert(argv_text_.end(), args.begin(), args.end());
  for (auto& a : argv_text_) argv_.push_back(a.data());
  argv_.push_back(nullptr);
}

bool expect_output(const std::string& out, std::size_t& matched, const std::string& text,
                   std::chrono::seconds deadline, const std::function<bool()>& read_some) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (bool open = true;;) {
    const auto at = out.find(text, matched);
    if (at != std::string::npos) {
      // Moving past the match lets repeated calls find successive occurrences. With out "a ready b
      // ready" and text "ready", matched goes from 0 to 7 and then to 15.
      matched = at + text.size();
      return true;
    }
    // This check follows the search, so text that came with the last read is still found after the
    // output has ended. The deadline is looked at between reads, so a read_some that blocks can
    // overrun it.
    if (!open || std::chrono::steady_clock::now() >= until) return false;
    open = read_some();
  }
}

ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const EnvChanges& env) {
  RunOptions options;
  options.env = env;
  return run_process_with(program, args, options);
}

ProcessResult run_process_with(const std::string& program, const std::vector<std::string>& args,
                               const RunOptions& options) {
  boost::asio::io_context io;
  std::future<std::string> out;
  std::future<std::string> err;
  // Declaring the type as bp::environment makes a separate copy, so the changes below reach the
  // child and not this process.
  bp::environment child_env = boost::this_process::environment();
  for (const auto& [name, value] : options.env) {
    if (value) {
      child_env[name] = *value;
    } else {
      child_env.erase(name);
    }
  }
  // A child that ends before reading its input must not end this process.
  ::signal(SIGPIPE, SIG_IGN);
  const std::filesystem::path cwd = options.cwd.empty() ? std::filesystem::current_path() : options.cwd;
  // The input pipe and both output readers run on the one io_context. Writing all the input before
  // reading could block both sides once the pipes are full.
  bp::async_pipe input(io);
  bp::child child(program, bp::args(args), child_env, bp::start_dir = cwd.string(), bp::std_in < input,
                  bp::std_out > out, bp::std_err > err, io);
  // The input is written while the outputs are read; a child that stops reading early is fine.
  boost::asio::async_write(input, boost::asio::buffer(options.input),
                           [&input](const boost::system::error_code&, std::size_t) { input.close(); });
  // Returns when the input has been dealt with and both outputs have reached their end, so the
  // futures read below are already filled.
  io.run();
  child.wait();
  ProcessResult result;
  result.exit_code = child.exit_code();
  result.out = out.get();
  result.err = err.get();
  return result;
}

void write_file(const std::filesystem::path& path, const std::string& content) {
  // The temporary stream is closed at the end of the statement, so the content is written out
  // before the function returns. Existing content is replaced; a missing parent directory is not
  // created.
  std::ofstream(path, std::ios::binary) << content;
}

void copy_tree(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Only the parent is created here; the recursive copy then creates `to` itself.
  std::filesystem::create_directories(to.parent_path());
  std::filesystem::copy(from, to, std::filesystem::copy_options::recursive);
}

std::string read_file(const std::filesystem::path& path) {
  // A file that cannot be opened reads as an empty string, which lets a caller poll for a file
  // that does not exist yet.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> HttpAnswer::all(const std::string& name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers) {
    // The comparison is exact and stored names are lower case, so ask for "set-cookie", not
    // "Set-Cookie".
    if (n == name) out.push_back(v);
  }
  return out;
}

std::string HttpAnswer::one(const std::string& name) const {
  auto values = all(name);
  return values.empty() ? std::string() : values.front();
}

namespace {

// libcurl may deliver a body in several pieces, hence the append. Returning any count other than
// the one received would make it abort the transfer.
size_t collect_body(char* data, size_t size, size_t count, void* user) {
  static_cast<HttpAnswer*>(user)->body.append(data, size * count);
  return size * count;
}

// One header line: "name: value\r\n"; the status line and the blank end line carry no colon.
size_t collect_header(char* data, size_t size, size_t count, void* user) {
  // The data has no terminating zero, so the length must be passed.
  std::string line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  const auto colon = line.find(':');
  // The prefix test keeps out a status line whose reason text happens to contain a colon.
  if (colon != std::string::npos && line.rfind("HTTP/", 0) != 0) {
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    auto value = line.substr(colon + 1);
    // "Set-Cookie: a=b:c" is stored as "set-cookie" with "a=b:c". For a blank value the search
    // gives npos, and the erase then leaves an empty string.
    value.erase(0, value.find_first_not_of(" \t"));
    static_cast<HttpAnswer*>(user)->headers.emplace_back(std::move(name), std::move(value));
  }
  return size * count;
}

}  // namespace

HttpAnswer http_request(const std::string& method, const std::string& url, const HeaderList& headers,
                        const std::string& body) {
  HttpAnswer answer;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  curl_slist* list = nullptr;
  for (const auto& [name, value] : headers) list = curl_slist_append(list, (name + ": " + value).c_str());
  // The handle refers to this list without copying it, so it must live until the transfer is over.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> owned(list, &curl_slist_free_all);
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, method.c_str());
  // Without this, libcurl would wait for the body that a HEAD answer's Content-Length announces
  // but never sends.
  if (method == "HEAD") curl_easy_setopt(curl.get(), CURLOPT_NOBODY, 1L);
  // A POST comes here even with an empty body, so that it is sent with a length of zero.
  if (!body.empty() || method == "POST") {
    // libcurl keeps this pointer and does not copy the bytes; `body` outlives the transfer. The
    // explicit size lets a body contain zero bytes.
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 30L);
  // The "*" bypasses any proxy named in the environment, so requests go straight to the server
  // under test.
  curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl.get(), CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &collect_body);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, &collect_header);
  curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &answer);
  if (const auto code = curl_easy_perform(curl.get()); code != CURLE_OK) {
    // The status stays 0 here, but headers and body parts that came before the failure remain in
    // the answer.
    answer.error = curl_easy_strerror(code);
    return answer;
  }
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &answer.status);
  return answer;
}

long read_within(int fd, std::string& out, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  // Zero means the limit passed and a negative value means poll failed. A closed peer also wakes
  // poll, and the read then returns 0 for the end of the stream.
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return -1;
  char buffer[16384];
  // One read takes at most 16384 bytes; anything beyond that waits for the next call.
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  if (n > 0) out.append(buffer, static_cast<std::size_t>(n));
  return n < 0 ? -1 : static_cast<long>(n);
}

unsigned short free_loopback_port() { return common::testing::free_loopback_port(); }

bool wait_for_health(unsigned short port, const std::function<bool()>& running, std::chrono::milliseconds limit) {
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/health";
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline && running()) {
    // A refused connection leaves the status at 0 and is simply tried again. The limit is checked
    // between requests, so one slow request can overrun it.
    if (http_request("GET", url).status == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

PreviewServer::PreviewServer(const std::string& brisendal, const std::filesystem::path& build_dir,
                             const std::vector<std::string>& options)
    : dir_("preview-"), brisendal_(brisendal), build_dir_(build_dir), options_(options) {
  launch();
}

void PreviewServer::launch() {
  // Each launch picks a new port, so base() and origin() change with it.
  port_ = free_loopback_port();
  auto env = boost::this_process::environment();
  env.erase("ORIGIN");
  env["BRISENDAL_ENVIRONMENT"] = "development";
  std::vector<std::string> args = {"preview", build_dir_.string(), "--port", std::to_string(port_)};
  args.insert(args.end(), options_.begin(), options_.end());
  child_ = std::make_unique<bp::child>(
      brisendal_, bp::args(args), env,
      bp::start_dir(dir_.path().string()), bp::std_in < bp::null, bp::std_out > (dir_.path() / "out.txt").string(),
      bp::std_err > (dir_.path() / "err.txt").string());
}

PreviewServer::~PreviewServer() {
  // The child is ended and waited for here, before the members are destroyed and dir_ removes the
  // directory it works in.
  if (child_ && child_->running()) {
    child_->terminate();
    child_->wait();
  }
}

std::string PreviewServer::base() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string PreviewServer::origin() const { return "http://localhost:" + std::to_string(port_); }

std::string PreviewServer::output() const {
  return "--- stdout:\n" + read_file(dir_.path() / "out.txt") + "--- stderr:\n" + read_file(dir_.path() / "err.txt");
}

bool PreviewServer::ready() {
  // Another process may take the port between the choice and the bind: the child then ends with
  // "Failed to bind to port" and is started again on a new port. The child prints its running
  // line only once it holds its port, so whatever answers there after that line is this server.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int restarts = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!child_->running()) {
      // Only a failed bind is worth another try; any other early end is final. Five restarts allow
      // six launches in all, and they share the one 30-second deadline.
      if (restarts == 5 || output().find("Failed to bind to port") == std::string::npos) return false;
      ++restarts;
      child_->wait();
      launch();
      continue;
    }
    // The printed line is tested first, so no request goes out before the child holds its port.
    if (read_file(dir_.path() / "out.txt").find("Preview server running!") != std::string::npos &&
        http_request("GET", base() + "/health").status == 200)
      return child_->running();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Fits status_figure and cpu_time_ms; the value changes when ready() restarts the server.
int PreviewServer::pid() const { return child_->id(); }

long status_figure(int pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The colon makes the whole name match. stol skips the blanks and stops at the unit, so
    // "VmRSS:   5120 kB" gives 5120.
    if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
  }
  return -1;
}

long cpu_time_ms(int pid) {
  // Fields 14 and 15 of /proc/PID/stat, after the command name in parentheses (which may hold
  // blanks), are the user and system time in clock ticks.
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  // The last ')' is searched because the command name may contain one too. Skipping ") " makes the
  // first field read number 3, where the loop starts counting.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i >= 14) ticks += std::stol(field);
  }
  // Multiplying before dividing keeps the fraction of a second: at 100 ticks a second, 150 + 55
  // ticks give 2050 ms.
  return ticks * 1000 / sysconf(_SC_CLK_TCK);
}

int PreviewServer::stop() {
  ::kill(child_->id(), SIGTERM);
  // On a timeout the child is left running, and the destructor then terminates it.
  if (!child_->wait_for(std::chrono::seconds(20))) return -1;
  return child_->exit_code();
}

}  // namespace e2e
