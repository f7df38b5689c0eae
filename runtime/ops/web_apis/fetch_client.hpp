// HttpClient: outbound HTTP exchanges on libcurl, run by one process-wide transfer thread (a curl
// multi handle), so no isolate thread ever blocks on the network. Thread-safe; completions run on
// the transfer thread, and a cancelled transfer never calls its completion after cancel() returns.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/async/task.hpp"
#include "common/result.hpp"

namespace runtime::ops::web_apis {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Time limit of an exchange whose caller gives none: generous, but one silent server cannot
// hold a worker forever.
inline constexpr std::chrono::milliseconds kDefaultFetchTimeout{300'000};

struct FetchRequest {
  std::string method = "GET";  // a valid method token, upper case for the standard methods
  std::string url;             // absolute http or https URL
  HeaderList headers;          // sent in order; the client adds "host" and "content-length"
  std::optional<std::vector<std::uint8_t>> body;
  // Limit for the whole exchange (connect, redirects, body). Zero fails at once.
  std::chrono::milliseconds timeout = kDefaultFetchTimeout;
  // Redirects followed before the exchange fails.
  unsigned max_redirects = 5;
  // Largest response body taken (after decoding); a larger one fails the exchange as soon as it
  // passes the bound. Zero: no bound.
  std::uint64_t max_body_bytes = 0;
  // Set by the owner (e.g. when its isolate goes away): the exchange is abandoned silently
  // within about 100 ms and its completion never runs.
  std::shared_ptr<const std::atomic<bool>> abandon;
};

struct FetchResponse {
  std::uint16_t status = 0;
  // Header lines of the final response in arrival order, repeated names kept, names as sent.
  // After a decoded gzip body, "content-encoding" and "content-length" are left out.
  HeaderList headers;
  std::vector<std::uint8_t> body;
  // From the start of the exchange until the final response's head was complete.
  std::chrono::milliseconds head_elapsed{0};
  unsigned redirects = 0;
  std::string final_url;
};

// The client's error text (connection, TLS, redirect limit, time limit, invalid header, URL...).
struct HttpClientError {
  std::string message;
};

using FetchOutcome = common::Result<FetchResponse, HttpClientError>;

// Handle of one exchange in flight. Dropping it does not cancel; call cancel().
class Transfer {
 public:
  struct State;
  explicit Transfer(std::shared_ptr<State> state) : state_(std::move(state)) {}
  // Abandons the exchange (any thread). Once this returns the completion will not run; if it was
  // already running, cancel() waits for it to finish.
  void cancel();

 private:
  std::shared_ptr<State> state_;
};

class HttpClient {
 public:
  using Completion = std::function<void(FetchOutcome)>;

  // The process-wide client; its transfer thread starts on first use.
  static HttpClient& shared();

  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Starts the exchange (any thread). `done` runs exactly once on the transfer thread unless
  // the transfer is cancelled first; it must be short (post the result elsewhere).
  Transfer start(FetchRequest request, Completion done);

  // The same as a coroutine; resumes on the awaiting coroutine's executor. Emitting the
  // coroutine's cancellation slot abandons the exchange with the error "request cancelled".
  common::async::Task<FetchOutcome> send(FetchRequest request);

  class Engine;

 private:
  HttpClient();
  std::unique_ptr<Engine> engine_;
};

// Canonical reason phrase of a status code ("OK", "Not Found"), or "" for a code without one.
std::string_view reason_phrase(std::uint16_t status);

}  // namespace runtime::ops::web_apis
