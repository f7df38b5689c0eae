// The plain values that cross the isolate layer's border: the request handed to an isolate, its
// streamed or buffered response, and RuntimeError. Moved between threads whole, never shared
// (only a streamed response's body channel, body status and close notification are shared, all
// thread-safe).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "common/async/bounded_channel.hpp"
#include "common/async/notify.hpp"
#include "common/async/task.hpp"
#include "common/error_value.hpp"
#include "common/json.hpp"
#include "common/result.hpp"

namespace runtime::types {

using Bytes = std::vector<std::uint8_t>;
// Request headers: one value per name.
using HeaderMap = std::map<std::string, std::string>;
// Response headers in order; a name may repeat (several "set-cookie" lines survive).
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Capacity of a streamed response's body channel.
inline constexpr std::size_t k_body_channel_capacity = 16;

struct HttpRequest {
  std::string method;
  std::string url;
  HeaderMap headers;
  std::optional<common::Json> body;  // parsed JSON, or a JSON string for text bodies
  std::optional<Bytes> raw_body;     // exact body bytes (multipart form data)
  // The server's id of the request, for log lines; not part of the JSON form.
  std::string request_id;

  // Compact JSON: {"method","url","headers","body"(null when absent)[,"raw_body":[bytes]]}.
  std::string to_json() const;
};

struct HttpResponse {
  std::uint16_t status = 200;
  HeaderList headers;
  std::optional<Bytes> body;
};

// Finds the first header value with this name (ASCII case-insensitive).
const std::string* find_header(const HeaderList& headers, std::string_view name);

enum class RuntimeErrorKind {
  ModuleResolution,
  BundleValidation,
  WorkerCreation,
  BundleLoading,
  Execution,
  ResourceLimit,
  Timeout,
  InvalidBundle,
  RequestExecution,
  ConfigurationError,
  Serialization,
  Io,
  WorkerCommunication,
};

// The runtime's error: one of 13 kinds, each with a fixed display text.
class RuntimeError {
 public:
  static RuntimeError module_resolution(std::string s);
  static RuntimeError bundle_validation(std::string s);
  static RuntimeError worker_creation(common::ErrorValue e);
  static RuntimeError bundle_loading(std::string path, common::ErrorValue source);
  static RuntimeError execution(std::string tenant_id, common::ErrorValue source);
  static RuntimeError resource_limit(std::string limit);
  static RuntimeError timeout(std::uint64_t timeout_ms);
  static RuntimeError invalid_bundle();
  static RuntimeError request_execution(std::string details);
  static RuntimeError configuration(std::string message);
  // A JSON reader/writer error, by its text.
  static RuntimeError serialization(std::string json_error_text);
  static RuntimeError io(std::error_code ec);
  static RuntimeError io(std::string io_error_text);
  static RuntimeError worker_communication(std::string s);

  RuntimeErrorKind kind() const { return kind_; }
  // Display text, e.g. "Worker timeout after 1500ms".
  std::string to_string() const;
  // Structural debug form: InvalidBundle, Timeout { timeout_ms: 1500 }, BundleValidation("x").
  std::string debug() const;

  // Fields (meaningful for the kinds that carry them).
  const std::string& text() const { return text_; }  // unnamed string / limit / details / ...
  const std::string& path() const { return text_; }       // BundleLoading
  const std::string& tenant_id() const { return text_; }  // Execution
  const common::ErrorValue* source() const { return source_ ? &*source_ : nullptr; }
  std::uint64_t timeout_ms() const { return timeout_ms_; }

 private:
  RuntimeError(RuntimeErrorKind kind, std::string text, std::optional<common::ErrorValue> source,
               std::uint64_t timeout_ms)
      : kind_(kind), text_(std::move(text)), source_(std::move(source)), timeout_ms_(timeout_ms) {}

  RuntimeErrorKind kind_ = RuntimeErrorKind::InvalidBundle;
  std::string text_;
  std::optional<common::ErrorValue> source_;
  std::uint64_t timeout_ms_ = 0;
};

// How a streamed body ends, shared by its reader (through BodyReceiver) and the side that keeps
// the isolate turning. It owns the receiving end of the chunk channel, so the driving side can end
// the body when the script cannot (worker gone, time or memory limit): fail() records the error,
// then closes the channel; the reader receives the chunks already queued, then the end, and finds
// error() set. The outcome is set at most once (the first wins), without a lock of its own.
class BodyStatus {
 public:
  explicit BodyStatus(common::async::BoundedReceiver<Bytes> rx) : rx_(std::move(rx)) {}
  BodyStatus(const BodyStatus&) = delete;
  BodyStatus& operator=(const BodyStatus&) = delete;

  // Ends the body with `error` (callable from any thread); false when an outcome was already set.
  bool fail(RuntimeError error);
  // Records a normal end (the script closed its stream); false when an outcome was already set.
  bool finish();
  // The failure the body ended with, or null. Meaningful once recv() has returned nullopt.
  const RuntimeError* error() const;

 private:
  friend class BodyReceiver;
  enum : std::uint8_t { k_open, k_writing, k_finished, k_failed };
  common::async::BoundedReceiver<Bytes> rx_;  // never moved or reassigned: closed from any thread
  std::atomic<std::uint8_t> state_{k_open};
  std::optional<RuntimeError> error_;  // written once, before state_ becomes k_failed
};

// The receiving end of a streamed body, for its one reader. The driving side watches the body's
// status through a weak_ptr: once the receiver is dropped it knows the reader has gone.
class BodyReceiver {
 public:
  BodyReceiver() = default;
  // Takes over the channel.
  BodyReceiver(common::async::BoundedReceiver<Bytes>&& rx)  // NOLINT(google-explicit-constructor)
      : status_(std::make_shared<BodyStatus>(std::move(rx))) {}
  BodyReceiver& operator=(common::async::BoundedReceiver<Bytes>&& rx) {
    status_ = std::make_shared<BodyStatus>(std::move(rx));
    return *this;
  }
  BodyReceiver(BodyReceiver&&) noexcept = default;
  BodyReceiver& operator=(BodyReceiver&&) noexcept = default;

  // The next chunk; nullopt at the end of the body (then check error()). One receive at a time.
  common::async::Task<std::optional<Bytes>> recv() {
    return status_ ? status_->rx_.recv() : common::async::BoundedReceiver<Bytes>().recv();
  }
  std::optional<Bytes> try_recv() { return status_ ? status_->rx_.try_recv() : std::nullopt; }
  // Refuses further chunks; those already queued can still be received.
  void close() {
    if (status_) status_->rx_.close();
  }
  std::size_t size() const { return status_ ? status_->rx_.size() : 0; }

  // Non-null when the body was cut short (worker gone, time or memory limit): the bytes received
  // are incomplete. Check after recv() has returned nullopt.
  const RuntimeError* error() const { return status_ ? status_->error() : nullptr; }
  // For the driving side: the status, watched without keeping the reader alive.
  std::weak_ptr<BodyStatus> status() const { return status_; }

 private:
  std::shared_ptr<BodyStatus> status_;
};

struct StreamingHttpResponse {
  std::uint16_t status = 200;
  HeaderList headers;
  BodyReceiver body;
  // Fired by the script's closing of the stream (wakes all waiters, stores one permit).
  std::shared_ptr<common::async::Notify> closed;
};

const char* to_string(RuntimeErrorKind kind);

}  // namespace runtime::types
