// CredentialCache: the credentials a client signs with, loaded on first use and loaded again
// shortly before they expire. Thread-safe; get() may run the loader (HTTP to a credentials
// endpoint), so call it from the blocking pool. While one caller loads, others keep signing with
// credentials that are still valid and only wait when there are none.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "platform/storage/s3_client/sigv4.hpp"

namespace platform::storage::s3_client {

class CredentialCache {
 public:
  using Loader = std::function<common::Result<Credentials, std::string>()>;
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  // Expiring credentials are replaced this long before their expiration.
  static constexpr std::chrono::seconds kRefreshAhead{300};
  // After a load (whatever its outcome) the loader is not run again for this long, unless the
  // credentials held have expired: a failing or slow endpoint is not asked on every request.
  static constexpr std::chrono::seconds kRetryDelay{10};

  // `clock` gives the time that expirations are compared with (the system clock when empty).
  explicit CredentialCache(Loader loader, Clock clock = {});
  CredentialCache(const CredentialCache&) = delete;
  CredentialCache& operator=(const CredentialCache&) = delete;

  // Credentials valid now: those held while they are not within kRefreshAhead of expiring,
  // else newly loaded ones; when a load fails, those held as long as they have not expired,
  // else the loader's error.
  common::Result<Credentials, std::string> get();

 private:
  std::chrono::system_clock::time_point now() const;

  const Loader loader_;
  const Clock clock_;
  std::mutex mutex_;
  std::condition_variable loaded_;
  std::optional<Credentials> held_;  // guarded by mutex_
  std::optional<std::string> error_;  // the last load's error while no credentials are held; guarded by mutex_
  std::optional<std::chrono::system_clock::time_point> next_load_;  // guarded by mutex_
  bool loading_ = false;  // guarded by mutex_
};

}  // namespace platform::storage::s3_client
