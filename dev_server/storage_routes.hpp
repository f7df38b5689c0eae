// The object-storage routes of the development platform server: listing, object bytes or
// metadata, multipart upload, streamed PUT and delete, each on the storage acting for the
// request's tenant. Keys are passed as received; the storage below refuses any that would leave
// the tenant's part of the storage.
// Thread rule: handlers keep no state; a PUT owns its body stream for the length of its request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/async/task.hpp"
#include "common/http/reply.hpp"
#include "common/http/request.hpp"
#include "dev_server/app_state.hpp"

namespace dev_server {

inline constexpr std::uint64_t kDefaultStorageListLimit = 100;

// The "Content-Type" of an object reply, from the key's ending (".jpg", ".jpeg", ".png", ".gif",
// ".webp", case-sensitive), "application/octet-stream" otherwise.
std::string_view content_type_for_key(std::string_view key);
// For a key ending in "/metadata": the object key with every such ending removed; else nullopt.
std::optional<std::string_view> metadata_target(std::string_view key);

common::async::Task<common::http::Reply> storage_list(const AppState& state, common::http::Request& request);
common::async::Task<common::http::Reply> storage_get(const AppState& state, common::http::Request& request);
common::async::Task<common::http::Reply> storage_upload(const AppState& state, common::http::Request& request);
common::async::Task<common::http::Reply> storage_put(const AppState& state, common::http::Request& request);
common::async::Task<common::http::Reply> storage_delete(const AppState& state, common::http::Request& request);

}  // namespace dev_server
