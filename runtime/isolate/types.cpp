/*
 * Gives requests, runtime errors and streamed bodies their behaviour. A request is rendered as
 * JSON, and headers are looked up without regard to case. An error is built by the factory for its
 * kind, which fills only the slots that kind uses; the two renderings, one for reading and one for
 * debugging, then switch on the kind to pick those slots again. A body's outcome is settled once
 * through an atomic state, so that a failure recorded on one thread can be read on another.
 */
#include "runtime/isolate/types.hpp"

#include <cctype>

#include "common/debug_format.hpp"

namespace runtime::types {

std::string HttpRequest::to_json() const {
  common::Json j = common::Json::object();
  j["method"] = method;
  j["url"] = url;
  common::Json h = common::Json::object();
  for (const auto& [name, value] : headers) h[name] = value;
  j["headers"] = std::move(h);
  // A missing body is written as null, whereas a missing raw_body leaves its key out altogether.
  j["body"] = body ? *body : common::Json(nullptr);
  if (raw_body) {
    common::Json arr = common::Json::array();
    // Each byte becomes a number, so the bytes 'h' and 'i' give [104,105].
    for (std::uint8_t b : *raw_body) arr.push_back(static_cast<unsigned>(b));
    j["raw_body"] = std::move(arr);
  }
  return common::json_dump(j);
}

// Returns the first match as a pointer into the caller's list, so it holds only while that list
// lives unchanged; null means no such header. The names are bound by reference for this reason: a
// copy would leave the pointer dangling.
const std::string* find_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (n.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < n.size() && same; ++i)
      same = std::tolower(static_cast<unsigned char>(n[i])) ==
             std::tolower(static_cast<unsigned char>(name[i]));
    if (same) return &v;
  }
  return nullptr;
}

using K = RuntimeErrorKind;

// The initialisers run in the order kind, text, source, timeout. The text slot holds whatever the
// kind needs, such as a path, a tenant id or a limit, so its meaning depends on the kind.
RuntimeError RuntimeError::module_resolution(std::string s) {
  return {K::ModuleResolution, std::move(s), std::nullopt, 0};
}
RuntimeError RuntimeError::bundle_validation(std::string s) {
  return {K::BundleValidation, std::move(s), std::nullopt, 0};
}
RuntimeError RuntimeError::worker_creation(common::ErrorValue e) {
  return {K::WorkerCreation, {}, std::move(e), 0};
}
RuntimeError RuntimeError::bundle_loading(std::string path, common::ErrorValue source) {
  return {K::BundleLoading, std::move(path), std::move(source), 0};
}
RuntimeError RuntimeError::execution(std::string tenant_id, common::ErrorValue source) {
  return {K::Execution, std::move(tenant_id), std::move(source), 0};
}
RuntimeError RuntimeError::resource_limit(std::string limit) {
  return {K::ResourceLimit, std::move(limit), std::nullopt, 0};
}
RuntimeError RuntimeError::timeout(std::uint64_t timeout_ms) {
  return {K::Timeout, {}, std::nullopt, timeout_ms};
}
RuntimeError RuntimeError::invalid_bundle() { return {K::InvalidBundle, {}, std::nullopt, 0}; }
RuntimeError RuntimeError::request_execution(std::string details) {
  return {K::RequestExecution, std::move(details), std::nullopt, 0};
}
RuntimeError RuntimeError::configuration(std::string message) {
  return {K::ConfigurationError, std::move(message), std::nullopt, 0};
}
RuntimeError RuntimeError::serialization(std::string json_error_text) {
  return {K::Serialization, std::move(json_error_text), std::nullopt, 0};
}
RuntimeError RuntimeError::io(std::error_code ec) { return io(ec.message()); }
RuntimeError RuntimeError::io(std::string io_error_text) {
  return {K::Io, std::move(io_error_text), std::nullopt, 0};
}
RuntimeError RuntimeError::worker_communication(std::string s) {
  return {K::WorkerCommunication, std::move(s), std::nullopt, 0};
}

const char* to_string(RuntimeErrorKind kind) {
  switch (kind) {
    case K::ModuleResolution: return "ModuleResolution";
    case K::BundleValidation: return "BundleValidation";
    case K::WorkerCreation: return "WorkerCreation";
    case K::BundleLoading: return "BundleLoading";
    case K::Execution: return "Execution";
    case K::ResourceLimit: return "ResourceLimit";
    case K::Timeout: return "Timeout";
    case K::InvalidBundle: return "InvalidBundle";
    case K::RequestExecution: return "RequestExecution";
    case K::ConfigurationError: return "ConfigurationError";
    case K::Serialization: return "Serialization";
    case K::Io: return "Io";
    case K::WorkerCommunication: return "WorkerCommunication";
  }
  return "?";
}

std::string RuntimeError::to_string() const {
  const std::string src = source_ ? source_->to_string() : std::string();
  switch (kind_) {
    case K::ModuleResolution: return "Module resolution error: " + text_;
    case K::BundleValidation: return "Bundle validation error: " + text_;
    case K::WorkerCreation: return "Worker creation failed: " + src;
    case K::BundleLoading: return "Bundle loading failed for path " + text_ + ": " + src;
    case K::Execution: return "JavaScript execution failed for tenant " + text_ + ": " + src;
    case K::ResourceLimit: return "Resource limit exceeded: " + text_;
    case K::Timeout: return "Worker timeout after " + std::to_string(timeout_ms_) + "ms";
    case K::InvalidBundle: return "Invalid bundle format: missing handleRequest export";
    case K::RequestExecution: return "Request execution failed: " + text_;
    case K::ConfigurationError: return "Configuration error: " + text_;
    case K::Serialization: return "Serialization error: " + text_;
    case K::Io: return "IO error: " + text_;
    case K::WorkerCommunication: return "Worker communication error: " + text_;
  }
  return {};
}

std::string RuntimeError::debug() const {
  // The qualification is needed: inside the class, the member to_string() hides the free function
  // that takes a kind.
  const char* name = types::to_string(kind_);
  const std::string src = source_ ? source_->debug() : std::string();
  switch (kind_) {
    case K::InvalidBundle: return name;
    case K::WorkerCreation: return common::debug_tuple(name, src);
    case K::BundleLoading:
      return common::DebugStruct(name).str("path", text_).field("source", src).finish();
    case K::Execution:
      return common::DebugStruct(name).str("tenant_id", text_).field("source", src).finish();
    case K::ResourceLimit: return common::DebugStruct(name).str("limit", text_).finish();
    case K::Timeout:
      return common::DebugStruct(name).field("timeout_ms", std::to_string(timeout_ms_)).finish();
    case K::RequestExecution: return common::DebugStruct(name).str("details", text_).finish();
    case K::ConfigurationError: return common::DebugStruct(name).str("message", text_).finish();
    // Kinds with a single unnamed text end here, among them Io and Serialization. A new kind that
    // carries a source or a timeout needs its own case, or that value is not shown.
    default: return common::debug_tuple(name, common::debug_quote(text_));
  }
}

bool BodyStatus::fail(RuntimeError error) {
  std::uint8_t expected = k_open;
  // Only the caller that moves the state out of k_open may write error_; a later fail() or
  // finish() gets false and changes nothing. While k_writing stands, error() still returns null,
  // so nobody sees a half-built error.
  if (!state_.compare_exchange_strong(expected, k_writing, std::memory_order_acquire)) return false;
  error_.emplace(std::move(error));
  state_.store(k_failed, std::memory_order_release);
  rx_.close();  // after the store: a reader woken by the close finds the error
  return true;
}

bool BodyStatus::finish() {
  std::uint8_t expected = k_open;
  // Relaxed order is enough, as finishing publishes no other data; the exchange alone decides
  // whether finish() or fail() wins.
  return state_.compare_exchange_strong(expected, k_finished, std::memory_order_relaxed);
}

const RuntimeError* BodyStatus::error() const {
  // The acquire load pairs with the release store in fail(), so a reader that sees k_failed also
  // sees the complete error. Null covers a body that is open, finished or still recording its
  // failure.
  return state_.load(std::memory_order_acquire) == k_failed ? &*error_ : nullptr;
}

}  // namespace runtime::types
