/*
 * Lays environment values over the struct's defaults. from_env wraps getenv in a lookup function
 * and hands it to from_lookup, which does the parsing, so another source can be plugged in the
 * same way. Text that is not valid UTF-8, or a number that does not parse or fit, counts as unset
 * and leaves the default. Zero is accepted here; validate refuses it for the pool size and has to
 * be called separately before the settings are used.
 */
#include "platform/config.hpp"

#include <cstdlib>
#include <limits>

#include "platform/unicode.hpp"

namespace platform::config {
namespace {

// "+"? digits, fitting in Max; anything else is ignored.
template <class T>
std::optional<T> parse_unsigned(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string_view s = *value;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so out * 10 + d cannot pass T's maximum. With 32 bits, 429496729
    // followed by 5 fits, but followed by 6 the bound drops to 429496728 and the value is refused.
    if (out > (std::numeric_limits<T>::max() - d) / 10) return std::nullopt;
    out = out * 10 + d;
  }
  return static_cast<T>(out);
}

std::optional<std::string> valid_text(std::optional<std::string> v) {
  if (v && !unicode::is_valid_utf8(*v)) return std::nullopt;
  return v;
}

std::string ascii_lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace

PlatformSettings PlatformSettings::from_env() {
  return from_lookup([](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  });
}

PlatformSettings PlatformSettings::from_lookup(const EnvLookup& lookup) {
  PlatformSettings s;
  auto get = [&](std::string_view name) { return valid_text(lookup(name)); };
  if (auto v = parse_unsigned<std::uint32_t>(get("PLATFORM_DB_MAX_CONNECTIONS"))) s.db_max_connections = *v;
  if (auto v = parse_unsigned<std::uint64_t>(get("PLATFORM_DB_CONNECTION_TIMEOUT_MS"))) {
    s.db_connection_timeout_ms = *v;
  }
  if (auto v = parse_unsigned<std::uint32_t>(get("PLATFORM_CB_FAILURE_THRESHOLD"))) s.cb_failure_threshold = *v;
  if (auto v = parse_unsigned<std::uint64_t>(get("PLATFORM_CB_RECOVERY_TIMEOUT_MS"))) {
    s.cb_recovery_timeout_ms = *v;
  }
  // Once set, only "true" in some mix of letter case keeps metrics on; "1" or "yes" turns them
  // off.
  if (auto v = get("PLATFORM_METRICS_ENABLED")) s.metrics_enabled = ascii_lower(*v) == "true";
  if (auto v = get("PLATFORM_METRICS_PREFIX")) s.metrics_prefix = *v;
  if (auto v = get("PLATFORM_PREMIUM_CREDENTIALS")) {
    std::string_view rest = *v;
    while (!rest.empty()) {
      std::size_t comma = rest.find(',');
      // Without a further comma this takes the whole rest. Empty items are dropped and spaces
      // kept: "a,, b" gives "a" and " b".
      std::string_view item = rest.substr(0, comma);
      if (!item.empty()) s.premium_credentials.emplace_back(item);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return s;
}

error::PlatformResult<void> PlatformSettings::validate() const {
  if (db_max_connections == 0) {
    return common::Err(error::PlatformError::configuration(
        "PLATFORM_DB_MAX_CONNECTIONS must be at least 1 (a pool of 0 connections cannot serve anything)"));
  }
  return {};
}

}  // namespace platform::config
