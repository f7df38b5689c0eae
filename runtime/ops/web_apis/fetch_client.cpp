/*
 * Runs HTTP exchanges as jobs on one thread that drives a libcurl multi handle. HttpClient::start
 * wraps a request in a Job, queues it under a mutex and wakes the thread, which checks the
 * headers, sends the request and collects head and body through callbacks. When a hop ends,
 * finish_hop either starts the next redirect hop on the same Job or delivers an outcome through
 * complete. The caller's Transfer and the Job share a State, whose mutex settles the race between
 * completion and cancellation. send puts a coroutine interface on top of start.
 */
#include "runtime/ops/web_apis/fetch_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>

namespace runtime::ops::web_apis {

using Clock = std::chrono::steady_clock;
using std::chrono::duration_cast;
using std::chrono::milliseconds;

// Shared by the caller's Transfer and the Job, so it lives until both are gone. A completion must
// not call cancel() on its own transfer, as that would lock the same mutex twice on one thread.
struct Transfer::State {
  std::mutex mutex;  // guards `done`; held while the completion runs
  HttpClient::Completion done;
  // Atomic because sweep_cancelled and finish_hop read it without taking the mutex.
  std::atomic<bool> cancelled{false};
  // Lets cancel() wake the poll, so the transfer thread sees the flag without waiting out its
  // interval.
  HttpClient::Engine* engine = nullptr;
};

namespace {

// The unsigned parameter matters: std::isalnum is undefined for negative values, which bytes from
// 0x80 up would give as signed chars.
bool is_tchar(unsigned char c) {
  return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) !=
                                std::string_view::npos;
}

bool is_token(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return is_tchar(c); });
}

bool iequals(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many characters from b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Trailing CR and LF are dropped too, leading ones are not. The result is a view into the caller's
// buffer.
std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

bool has_header(const HeaderList& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return iequals(h.first, name); });
}

void remove_headers(HeaderList& headers, std::initializer_list<std::string_view> names) {
  std::erase_if(headers, [&](const auto& h) {
    return std::any_of(names.begin(), names.end(), [&](auto n) { return iequals(h.first, n); });
  });
}

// scheme, host and port of an absolute URL, for the same-origin test of redirects.
struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

// curl's URL parser fills in the default port, so an https URL without a port equals the same host
// with port 443. A URL that does not parse or lacks a part gives nullopt.
std::optional<Origin> origin_of(const std::string& url) {
  CURLU* u = curl_url();
  std::optional<Origin> out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    // These start as null so that the frees below are harmless when an early get fails and the
    // later ones are not tried.
    char *scheme = nullptr, *host = nullptr, *port = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      out = Origin{scheme, host, port};
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return out;
}

bool starts_with_http(std::string_view url) {
  return url.starts_with("http://") || url.starts_with("https://");
}

// Content codings that curl decodes when an accepted encoding is configured.
bool curl_decodes(std::string_view coding) {
  if (iequals(coding, "gzip") || iequals(coding, "x-gzip") || iequals(coding, "deflate"))
    return true;
  // Brotli and zstd are optional in libcurl, so the answer depends on the features of the library
  // in use.
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (iequals(coding, "br")) return (info->features & CURL_VERSION_BROTLI) != 0;
  if (iequals(coding, "zstd")) return (info->features & CURL_VERSION_ZSTD) != 0;
  return false;
}

// One exchange, touched only by the transfer thread.
struct Job {
  std::shared_ptr<Transfer::State> state;
  // begin_hop lends curl a pointer into the body, so the request must stay unchanged while a hop
  // is in flight.
  FetchRequest req;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  HeaderList lines;
  bool head_done = false;
  std::vector<std::uint8_t> body;
  bool body_too_large = false;
  Clock::time_point start;
  Clock::time_point deadline;
  milliseconds head_elapsed{0};
  unsigned redirects = 0;

  // The easy handle must be off the multi handle before this runs, so the Engine detaches it
  // before erasing a job.
  ~Job() {
    if (header_list) curl_slist_free_all(header_list);
    if (easy) curl_easy_cleanup(easy);
  }
};

// curl passes one header line per call, without a terminating NUL. Returning anything but n would
// make curl abort the transfer, so ignored lines return n as well.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* job = static_cast<Job*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim (1xx) head or the next response; only the last one counts.
    job->lines.clear();
    job->head_done = false;
    return n;
  }
  if (job->head_done) return n;  // trailers
  std::string_view content = line;
  while (!content.empty() && (content.back() == '\r' || content.back() == '\n'))
    content.remove_suffix(1);
  // The blank line ends the head. The time counts from the start of the exchange, so earlier
  // redirect hops are included.
  if (content.empty()) {
    job->head_done = true;
    job->head_elapsed = duration_cast<milliseconds>(Clock::now() - job->start);
    return n;
  }
  // A line that starts with a blank continues the previous value: "a" followed by a line "  b"
  // becomes "a b".
  if ((content.front() == ' ' || content.front() == '\t') && !job->lines.empty()) {
    auto& value = job->lines.back().second;  // obsolete line folding
    value += ' ';
    value += trim_ows(content);
    return n;
  }
  // Only the first colon splits the line, so a value such as "a:b" stays whole. A line without a
  // colon is skipped.
  const auto colon = content.find(':');
  if (colon == std::string_view::npos) return n;
  job->lines.emplace_back(std::string(trim_ows(content.substr(0, colon))),
                          std::string(trim_ows(content.substr(colon + 1))));
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* job = static_cast<Job*>(user);
  const size_t n = size * count;
  const std::uint64_t max = job->req.max_body_bytes;
  // Written as a subtraction so that the sum cannot overflow; testing n > max first keeps max - n
  // from wrapping. With max 100 and 60 bytes held, a chunk of 40 still fits, while one of 50 fails
  // because 60 > 50.
  if (max != 0 && (n > max || job->body.size() > max - n)) {
    job->body_too_large = true;
    return 0;  // curl ends the transfer with a write error
  }
  job->body.insert(job->body.end(), data, data + n);
  return n;
}

std::optional<std::string> validate_headers(const HeaderList& headers) {
  for (const auto& [name, value] : headers) {
    if (!is_token(name)) return fmt::format("invalid HTTP header name: {:?}", name);
    // A line break in a value would start a new header line in the request. The explicit length 3
    // keeps the NUL in the search set, where a plain literal would end before it.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      return fmt::format("invalid HTTP header value for {}", name);
  }
  return std::nullopt;
}

}  // namespace

// Owns the multi handle, the transfer thread and every job from submit on. A job waits in
// incoming_, moves to active_ once the thread picks it up, and is destroyed when it is erased
// there.
class HttpClient::Engine {
 public:
  Engine() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    multi_ = curl_multi_init();
    // Started in the constructor body, when the members are initialised and multi_ is set, because
    // run() uses them at once.
    thread_ = std::thread([this] { run(); });
  }

  ~Engine() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    // Ends a poll in progress, so the join does not wait for the poll interval.
    curl_multi_wakeup(multi_);
    thread_.join();
    // With the thread joined, active_ can be touched from here. Handles are detached before the
    // jobs free them, and the multi handle goes last.
    for (auto& [ptr, job] : active_) curl_multi_remove_handle(multi_, job->easy);
    active_.clear();
    curl_multi_cleanup(multi_);
  }

  void submit(std::unique_ptr<Job> job) {
    {
      std::lock_guard lock(mutex_);
      incoming_.push_back(std::move(job));
    }
    curl_multi_wakeup(multi_);
  }

  void wake() { curl_multi_wakeup(multi_); }

 private:
  void run() {
    for (;;) {
      std::deque<std::unique_ptr<Job>> fresh;
      {
        std::lock_guard lock(mutex_);
        if (stop_) return;
        // Swapping the queue out keeps the lock short and lets a completion run below start
        // another exchange, which locks mutex_ again in submit.
        fresh.swap(incoming_);
      }
      for (auto& job : fresh) {
        Job* raw = job.get();
        active_.emplace(raw, std::move(job));
        // Checked before any handle exists, so a request with a bad header never reaches the
        // network.
        if (auto bad = validate_headers(raw->req.headers)) {
          complete(raw, common::Err(HttpClientError{*bad}));
          continue;
        }
        begin_hop(raw);
      }
      // Runs before curl_multi_perform, so a transfer cancelled while still queued is dropped
      // before any of its network work.
      sweep_cancelled();
      int running = 0;
      curl_multi_perform(multi_, &running);
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
        if (msg->msg != CURLMSG_DONE) continue;
        Job* job = nullptr;
        // begin_hop stored the Job pointer in the handle; this is the way back from curl's message
        // to the job.
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &job);
        // Copied first because the message is no longer valid once its handle is removed from the
        // multi handle.
        const CURLcode rc = msg->data.result;
        curl_multi_remove_handle(multi_, msg->easy_handle);
        if (job) finish_hop(job, rc);
      }
      // Owners may abandon transfers through a flag without waking us: look again soon.
      const bool watch = std::any_of(active_.begin(), active_.end(),
                                     [](const auto& j) { return j.second->req.abandon != nullptr; });
      // Network activity, curl's own timers and curl_multi_wakeup end the wait early. The interval
      // sets how soon an abandon flag is noticed: 100 ms while some job carries one, otherwise
      // 1000 ms.
      curl_multi_poll(multi_, nullptr, 0, watch ? 100 : 1000, nullptr);
    }
  }

  void sweep_cancelled() {
    for (auto it = active_.begin(); it != active_.end();) {
      const Job& job = *it->second;
      if (job.state->cancelled.load() || (job.req.abandon && job.req.abandon->load())) {
        curl_multi_remove_handle(multi_, it->second->easy);
        // erase destroys the job and returns the next iterator, so the loop advances only in the
        // other branch. The completion is not called.
        it = active_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Delivers the outcome and destroys the job, so callers must not touch `job` afterwards.
  void complete(Job* job, FetchOutcome outcome) {
    // The handle may be detached already, or still null after a header error; curl tolerates both,
    // so one path serves all callers.
    curl_multi_remove_handle(multi_, job->easy);
    {
      std::lock_guard lock(job->state->mutex);
      // Tested under the mutex that cancel() takes: either cancel() comes first and nothing is
      // called, or it waits until the callback has returned.
      if (!job->state->cancelled.load() && job->state->done) {
        auto done = std::move(job->state->done);
        job->state->done = nullptr;
        done(std::move(outcome));
      }
    }
    active_.erase(job);
  }

  // Sets up one request and attaches it to the multi handle, for the first hop and for each
  // redirect. The deadline is fixed at the start: with a limit of 30000 ms and 12000 ms spent, the
  // next hop gets 18000 ms.
  void begin_hop(Job* job) {
    const auto now = Clock::now();
    if (now >= job->deadline) {
      complete(job, common::Err(HttpClientError{fmt::format(
                        "Operation timed out after {} milliseconds", job->req.timeout.count())}));
      return;
    }
    // At least 1, because curl reads a timeout of 0 as no limit and a remainder below one
    // millisecond truncates to 0.
    const auto remaining = std::max<long>(1, duration_cast<milliseconds>(job->deadline - now).count());
    if (!job->easy) {
      job->easy = curl_easy_init();
    } else {
      // A reset clears the options of the previous hop, including its header list pointer, so the
      // list can be freed next and every option is set again below.
      curl_easy_reset(job->easy);
    }
    if (job->header_list) {
      curl_slist_free_all(job->header_list);
      job->header_list = nullptr;
    }
    job->errbuf[0] = '\0';
    // Drops what the previous hop received, so the head and body of a redirect response cannot mix
    // with the final one.
    job->lines.clear();
    job->head_done = false;
    job->body.clear();
    job->body.shrink_to_fit();
    job->body_too_large = false;

    CURL* e = job->easy;
    const FetchRequest& r = job->req;
    curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps curl from using signals for timeouts, which is unsafe in a process with several
    // threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, job->errbuf);
    curl_easy_setopt(e, CURLOPT_PRIVATE, job);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, job);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, job);
    // curl decodes the body before on_body sees it, so the size bound counts decoded bytes.
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, remaining);
    // Every exchange opens its own connection; nothing is shared between calls.
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    // Redirects are followed here, hop by hop, so the method rules are explicit.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);

    const bool head = r.method == "HEAD";
    // A POST without a body still goes out as a POST with length 0; a body given for HEAD is not
    // sent.
    const bool sends_body = !head && (r.body.has_value() || r.method == "POST");
    if (head) {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (sends_body) {
      static const std::uint8_t empty = 0;
      // curl does not copy this data, so it points into the job's own request. An empty body needs
      // a non-null pointer, since with null curl would ask a read callback for the data.
      const std::uint8_t* data = r.body && !r.body->empty() ? r.body->data() : &empty;
      const curl_off_t size = r.body ? static_cast<curl_off_t>(r.body->size()) : 0;
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, size);
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, data);
      // CURLOPT_POST selects sending a body; this replaces only the method word, for example for a
      // PUT with a body.
      if (r.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    } else {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
      if (r.method != "GET") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    }

    curl_slist* list = nullptr;
    for (const auto& [name, value] : r.headers) {
      // curl takes "Name;" as a header with an empty value, whereas "Name:" would remove the
      // header instead.
      const std::string line = value.empty() ? name + ";" : name + ": " + value;
      list = curl_slist_append(list, line.c_str());
    }
    // curl would add a form content type and "Expect: 100-continue" to bodies on its own.
    if (sends_body && !has_header(r.headers, "content-type"))
      list = curl_slist_append(list, "Content-Type:");
    if (!has_header(r.headers, "expect")) list = curl_slist_append(list, "Expect:");
    // The list is not copied by curl, so the job keeps it until the next hop or its own end.
    job->header_list = list;
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);

    const CURLMcode mc = curl_multi_add_handle(multi_, e);
    // No message will arrive for a handle that was not added, so the job has to be completed here.
    if (mc != CURLM_OK) complete(job, common::Err(HttpClientError{curl_multi_strerror(mc)}));
  }

  // Decides what follows a finished hop. Cancellation comes first, then the size bound, curl
  // errors, redirects and finally the response. run() has already detached the handle, so the
  // cancelled case only erases the job.
  void finish_hop(Job* job, CURLcode rc) {
    if (job->state->cancelled.load() || (job->req.abandon && job->req.abandon->load())) {
      active_.erase(job);
      return;
    }
    // Tested before rc because on_body's refusal also shows up as a generic write error, which
    // would hide the real cause.
    if (job->body_too_large) {
      complete(job, common::Err(HttpClientError{fmt::format(
                        "Response body larger than {} bytes", job->req.max_body_bytes)}));
      return;
    }
    if (rc != CURLE_OK) {
      // The error buffer has more detail than the generic text, but curl does not fill it for
      // every failure.
      std::string text = job->errbuf[0] ? job->errbuf : curl_easy_strerror(rc);
      complete(job, common::Err(HttpClientError{std::move(text)}));
      return;
    }
    long code = 0;
    curl_easy_getinfo(job->easy, CURLINFO_RESPONSE_CODE, &code);
    const bool redirect_status =
        code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
    char* location = nullptr;
    if (redirect_status && has_header(job->lines, "location"))
      curl_easy_getinfo(job->easy, CURLINFO_REDIRECT_URL, &location);
    // curl gives the target resolved against the current URL, so a relative Location works. A
    // redirect status without a Location is delivered as an ordinary response.
    if (location) {
      // With a limit of 5, five redirects are followed and the sixth redirect response fails the
      // exchange.
      if (job->redirects >= job->req.max_redirects) {
        complete(job, common::Err(HttpClientError{
                          fmt::format("Maximum ({}) redirects followed", job->req.max_redirects)}));
        return;
      }
      // Copied because the string belongs to the easy handle, which begin_hop resets.
      std::string next(location);
      if (!starts_with_http(next)) {
        complete(job, common::Err(HttpClientError{"redirect to a URL that is not http or https"}));
        return;
      }
      follow(job, static_cast<int>(code), std::move(next));
      begin_hop(job);
      return;
    }

    FetchResponse response;
    response.status = static_cast<std::uint16_t>(code);
    response.headers = std::move(job->lines);
    response.body = std::move(job->body);
    response.head_elapsed = job->head_elapsed;
    response.redirects = job->redirects;
    response.final_url = job->req.url;
    // The body has been decoded: its coding and length no longer describe it.
    for (const auto& [name, value] : response.headers) {
      // A HEAD response has no body to decode, so its headers stay as they were sent.
      if (iequals(name, "content-encoding") && curl_decodes(trim_ows(value)) &&
          job->req.method != "HEAD") {
        // Removal invalidates the references of this loop, so it must end right after.
        remove_headers(response.headers, {"content-encoding", "content-length"});
        break;
      }
    }
    complete(job, std::move(response));
  }

  // Applies the standard redirect rules to the next hop's request.
  static void follow(Job* job, int code, std::string next) {
    FetchRequest& r = job->req;
    // A POST answered with 302 becomes a GET without a body, while a PUT keeps its method and
    // body. 303 turns both into GET but leaves HEAD alone; 307 and 308 change nothing.
    const bool to_get = ((code == 301 || code == 302) && r.method == "POST") ||
                        (code == 303 && r.method != "GET" && r.method != "HEAD");
    if (to_get) {
      r.method = "GET";
      r.body.reset();
      remove_headers(r.headers,
                     {"content-type", "content-encoding", "content-language", "content-location"});
    }
    const auto from = origin_of(r.url);
    const auto to = origin_of(next);
    // Credentials go on only to the same scheme, host and port; a URL that cannot be parsed counts
    // as another origin.
    if (!from || !to || !(*from == *to))
      remove_headers(r.headers, {"authorization", "cookie", "proxy-authorization"});
    r.url = std::move(next);
    ++job->redirects;
  }

  // Used by the transfer thread alone while it runs, except for curl_multi_wakeup, which curl
  // allows from other threads.
  CURLM* multi_ = nullptr;
  std::thread thread_;
  std::mutex mutex_;  // guards incoming_ and stop_
  std::deque<std::unique_ptr<Job>> incoming_;
  bool stop_ = false;
  std::unordered_map<Job*, std::unique_ptr<Job>> active_;  // transfer thread only
};

void Transfer::cancel() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->cancelled.store(true);
    // Releases what the callback captured. For send this also breaks a cycle: its Pending record
    // holds the Transfer, whose state holds the callback.
    state_->done = nullptr;
  }
  if (state_->engine) state_->engine->wake();
}

HttpClient::HttpClient() : engine_(std::make_unique<Engine>()) {}
HttpClient::~HttpClient() = default;

HttpClient& HttpClient::shared() {
  static HttpClient client;
  return client;
}

Transfer HttpClient::start(FetchRequest request, Completion done) {
  auto state = std::make_shared<Transfer::State>();
  state->done = std::move(done);
  state->engine = engine_.get();
  auto job = std::make_unique<Job>();
  job->state = state;
  job->start = Clock::now();
  // Both times are set before queueing, so waiting for the transfer thread counts against the
  // limit. The timeout is read before the request is moved below.
  job->deadline = job->start + request.timeout;
  job->req = std::move(request);
  engine_->submit(std::move(job));
  return Transfer(std::move(state));
}

common::async::Task<FetchOutcome> HttpClient::send(FetchRequest request) {
  namespace asio = boost::asio;
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(FetchOutcome)>(
      [this, &request](auto handler) {
        using Handler = decltype(handler);
        // Shared by the completion and the cancellation handler. Whichever takes the handler out
        // first resumes the coroutine; the other finds it empty and does nothing.
        struct Pending {
          std::mutex mutex;
          std::optional<Handler> handler;
          std::optional<Transfer> transfer;  // set once started
          bool cancelled = false;
        };
        // Slot and executor are read before the handler is moved away.
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto executor = asio::get_associated_executor(handler);
        auto pending = std::make_shared<Pending>();
        pending->handler.emplace(std::move(handler));
        auto finish = [pending, executor](FetchOutcome outcome) {
          std::optional<Handler> h;
          {
            std::lock_guard lock(pending->mutex);
            if (pending->handler) {
              h.emplace(std::move(*pending->handler));
              pending->handler.reset();
            }
          }
          if (!h) return;
          // Posting resumes the coroutine on its own executor instead of inside the completion,
          // which runs with the transfer's mutex held.
          asio::post(executor, [h = std::move(*h), outcome = std::move(outcome)]() mutable {
            std::move(h)(std::move(outcome));
          });
        };
        // The slot is set up before the exchange starts: once started, its completion may resume
        // the awaiting coroutine on another thread, which then clears the slot.
        if (slot.is_connected()) {
          slot.assign([pending, finish](asio::cancellation_type) mutable {
            std::optional<Transfer> transfer;
            {
              std::lock_guard lock(pending->mutex);
              pending->cancelled = true;
              // Copied so that cancel() runs without pending->mutex. A completion holds the
              // transfer's mutex while it takes this one, so nesting them the other way round
              // could deadlock.
              transfer = pending->transfer;
            }
            if (transfer) transfer->cancel();
            finish(common::Err(HttpClientError{"request cancelled"}));
          });
        }
        Transfer transfer = start(std::move(request), finish);
        bool cancelled = false;
        {
          std::lock_guard lock(pending->mutex);
          pending->transfer = transfer;
          // A cancellation may arrive after the start but before the transfer is stored; its
          // handler then had nothing to cancel, so it is done here.
          cancelled = pending->cancelled;
        }
        if (cancelled) transfer.cancel();
      },
      asio::use_awaitable);
}

// The views point to string literals and stay valid for the life of the program. Codes not listed,
// such as 306, give an empty view.
std::string_view reason_phrase(std::uint16_t status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

}  // namespace runtime::ops::web_apis
