// ServerConfig: the request service's configuration record (static-file storage, tenant-policy
// section, development flag, per-request runtime lifetime and count). Built in code, never changed
// afterwards; a plain owned value whose copies are deep, safe to read from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "site/tenant_policy_config.hpp"

namespace site::config {

// An owned heap value that copies deeply (for the nested backends of Hybrid).
template <class T>
class Box {
 public:
  explicit Box(T value) : p_(std::make_unique<T>(std::move(value))) {}
  Box(const Box& o) : p_(std::make_unique<T>(*o.p_)) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& o) {
    if (this != &o) p_ = std::make_unique<T>(*o.p_);
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }
  bool operator==(const Box& o) const { return *p_ == *o.p_; }

 private:
  std::unique_ptr<T> p_;
};

// Where static files and bundles live.
struct StorageBackend {
  struct Local {
    std::string path;
    bool watch_for_changes = false;  // carried, not consulted
    bool operator==(const Local&) const = default;
  };
  struct S3 {
    std::string bucket;
    std::string region;  // carried: the S3 client takes its region from the AWS configuration chain
    std::optional<std::string> prefix;
    std::uint64_t multipart_threshold_bytes = 0;  // carried, not consulted
    std::uint32_t max_retries = 0;                // carried, not consulted
    bool operator==(const S3&) const = default;
  };
  // Served from `primary` alone (down through nested Hybrid values); `fallback` is carried.
  struct Hybrid {
    Box<StorageBackend> primary;
    Box<StorageBackend> fallback;
    bool operator==(const Hybrid&) const = default;
  };

  std::variant<Local, S3, Hybrid> value;
  bool operator==(const StorageBackend&) const = default;
};

// Path of a bundle file ("server.js", "functions.js"): inside the Local directory, else the bare
// name relative to the working directory.
std::filesystem::path bundle_path(const StorageBackend& storage, std::string_view file_name);

// Optional connection limits of the security section; carried, not consulted.
struct ConnectionLimits {
  std::uint32_t max_connections_per_ip = 0;
  std::uint32_t window_seconds = 0;
  std::uint8_t burst = 0;
  std::uint8_t penalty_level = 0;
  std::uint8_t log_level = 0;
  bool enabled = false;
  bool operator==(const ConnectionLimits&) const = default;
};

// Security settings; carried with their defaults, not consulted.
struct SecurityConfig {
  bool cors_enabled = true;
  std::vector<std::string> allowed_origins{"*"};
  bool require_https = false;
  std::optional<std::string> trusted_proxy_header;
  std::optional<ConnectionLimits> connection_limits;
  bool operator==(const SecurityConfig&) const = default;
};

struct ServerConfig {
  StorageBackend storage{StorageBackend::Local{".brisendal", false}};
  bool cache_enabled = true;                                          // carried
  std::chrono::nanoseconds cache_ttl{std::chrono::seconds(3600)};     // carried
  bool compression_enabled = true;                                    // carried
  std::chrono::nanoseconds idle_timeout{std::chrono::seconds(300)};   // carried
  std::uint64_t max_connections = 100;                                // carried
  std::optional<std::string> cdn_base_url;                            // carried
  SecurityConfig security;                                            // carried
  bool development_mode = false;  // the policy resolver's development flag
  bool metrics_enabled = false;   // carried
  bool request_logging = false;   // carried
  bool console_output = false;    // carried
  std::optional<std::string> default_tenant_id{"dev-tenant-001"};  // carried
  TenantPolicyConfig tenant_policy;
  std::chrono::nanoseconds worker_ttl{std::chrono::seconds(60)};
  std::uint64_t max_workers = 10;
  // Base values of the per-request runtime; each request replaces both by its tenant policy's.
  std::uint64_t memory_limit_mb = 128;
  std::uint64_t request_timeout_ms = 5000;
  bool snapshot_enabled = true;  // carried

  bool operator==(const ServerConfig&) const = default;
};

}  // namespace site::config
