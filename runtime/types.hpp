// The plain values that cross the isolate layer's border: the request handed to an isolate, its
// streamed or buffered response, and RuntimeError. Moved between threads whole, never shared
// (only a streamed response's body channel and close notification are shared, both thread-safe).
#pragma once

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

  // Compact JSON: {"method","url","headers","body"(null when absent)[,"raw_body":[bytes]]}.
  std::string to_json() const;
};

struct StreamingHttpResponse {
  std::uint16_t status = 200;
  HeaderList headers;
  common::async::BoundedReceiver<Bytes> body;
  // Fired by the script's closing of the stream (wakes all waiters, stores one permit).
  std::shared_ptr<common::async::Notify> closed;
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

const char* to_string(RuntimeErrorKind kind);

}  // namespace runtime::types
