// Test support: a platform bundle holding only local storage in a directory, laid out as the
// development tenant's (base path "tenants/dev-tenant-001/uploads/development/", 100 MiB files,
// 900-second links), with an optional wall clock for its links.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "platform/platform.hpp"
#include "platform/storage/storage.hpp"

namespace site::testing {

inline constexpr std::string_view k_dev_prefix = "tenants/dev-tenant-001/uploads/development/";

inline platform::platform::PlatformServices::Ptr dev_storage_bundle(const std::string& root,
                                                                    platform::storage::local::WallClock clock = {}) {
  platform::storage::ServiceConfig config;
  config.base_path = std::string(k_dev_prefix);
  config.max_file_size = 104857600;
  config.upload_url_ttl_secs = 900;
  auto local = platform::storage::local::LocalStorageService::create(root, config, std::move(clock));
  EXPECT_TRUE(local.ok());
  auto bundle = std::make_shared<platform::platform::PlatformServices>();
  bundle->storage = std::make_shared<const platform::storage::Storage>(
      std::move(*local), platform::tenant::TenantContext::development());
  return bundle;
}

}  // namespace site::testing
