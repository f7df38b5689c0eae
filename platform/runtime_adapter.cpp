#include "platform/runtime_adapter.hpp"

// GCC 12 inlines the frame allocation of the coroutines below and then mistakes Asio's aligned
// frame allocator for a mismatched new/delete pair (a false positive).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace platform::runtime_adapter {

using common::Err;

EnvMap RuntimePlatformAdapter::get_environment_variables() const {
  const auto& vars = platform_->config.environment_variables;
  return vars ? *vars : EnvMap{};
}

Task<PlatformResult<Json>> RuntimePlatformAdapter::db_update_one(std::string collection, Json filter,
                                                                 Json update) const {
  auto counts = co_await ops_.db_update_one(std::move(collection), std::move(filter), std::move(update));
  if (!counts) co_return Err(std::move(counts).error());
  Json out = Json::object();
  out["matchedCount"] = counts->matched_count;
  out["modifiedCount"] = counts->modified_count;
  co_return out;
}

Task<PlatformResult<Json>> RuntimePlatformAdapter::db_delete_one(std::string collection, Json filter) const {
  auto deleted = co_await ops_.db_delete_one(std::move(collection), std::move(filter));
  if (!deleted) co_return Err(std::move(deleted).error());
  Json out = Json::object();
  out["deletedCount"] = *deleted;
  co_return out;
}

}  // namespace platform::runtime_adapter
