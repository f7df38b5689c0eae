/*
 * Serves one set of credentials to concurrent callers and lets one caller at a time run the
 * loader, with the mutex released meanwhile. The others sign with what is still valid or wait,
 * then judge the state afresh. The mutex guards the held credentials, the last error, the retry
 * time and the loading flag.
 */
#include "platform/storage/s3_client/credential_cache.hpp"

#include "common/log.hpp"

namespace platform::storage::s3_client {

using common::Err;

CredentialCache::CredentialCache(Loader loader, Clock clock) : loader_(std::move(loader)), clock_(std::move(clock)) {}

std::chrono::system_clock::time_point CredentialCache::now() const {
  return clock_ ? clock_() : std::chrono::system_clock::now();
}

common::Result<Credentials, std::string> CredentialCache::get() {
  std::unique_lock lock(mutex_);
  while (true) {
    auto t = now();
    const bool valid = held_ && (!held_->expiration || t < *held_->expiration);
    // Credentials expiring at 12:00:00 are due from 11:55:00; those without an expiration are
    // never due.
    const bool due = !held_ || (held_->expiration && t + kRefreshAhead >= *held_->expiration);
    const bool resting = next_load_ && t < *next_load_;
    if (valid && (!due || resting || loading_)) return *held_;
    if (loading_) {
      loaded_.wait(lock);
      continue;
    }
    // A successful load clears error_, so credentials that expire within the retry delay are
    // loaded again at once.
    if (!valid && error_ && resting) return Err(*error_);
    break;
  }

  loading_ = true;
  // The loader may block on HTTP; loading_ keeps other callers from starting a second load.
  lock.unlock();
  common::Result<Credentials, std::string> loaded = Err(std::string("no credentials loaded"));
  try {
    loaded = loader_();
  } catch (const std::exception& e) {
    loaded = Err(std::string("loading credentials failed: ") + e.what());
  }
  if (loaded && loaded->expiration && *loaded->expiration <= now()) {
    loaded = Err(std::string("the credentials served have already expired"));
  }
  lock.lock();
  loading_ = false;
  next_load_ = now() + kRetryDelay;
  loaded_.notify_all();
  if (loaded) {
    held_ = std::move(*loaded);
    error_.reset();
    return *held_;
  }
  error_ = loaded.error();
  if (held_ && (!held_->expiration || now() < *held_->expiration)) {
    common::log::get("platform::storage")
        ->warn("S3 credentials could not be renewed, the current ones stay in use until they expire: {}", *error_);
    return *held_;
  }
  return Err(*error_);
}

}  // namespace platform::storage::s3_client
