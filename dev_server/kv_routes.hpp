// The key-value routes of the development platform server: read, write (optional "x-ttl"),
// delete one entry, and list a namespace page by page, each on the store acting for the request's
// tenant; with the listing's request and reply records.
// Thread rule: handlers keep no state; records are plain values of one request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/async/task.hpp"
#include "common/http/reply.hpp"
#include "common/http/request.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "dev_server/app_state.hpp"
#include "platform/kv/records.hpp"

namespace dev_server {

inline constexpr std::uint64_t kDefaultKvListLimit = 100;

struct KvListRequest {
  std::optional<std::string> prefix;
  std::optional<std::uint64_t> limit;
  std::optional<std::string> cursor;

  // From the body: an object (other members ignored) or [prefix, limit, cursor]; absent and null
  // mean not given; anything else is Unprocessable.
  static common::Result<KvListRequest, common::http::HttpError> from_json(const common::Json& body);
};

struct KvKeyMetadata {
  std::string name;
  std::optional<std::uint64_t> expiration;
};

struct KvResultInfo {
  std::uint64_t count = 0;
  std::optional<std::string> cursor;
};

struct KvListResponse {
  bool success = true;
  std::vector<KvKeyMetadata> result;
  KvResultInfo result_info;

  static KvListResponse from(const platform::kv::ListResponse& page);
  // {"success","result":[{"name","expiration","metadata":null}],"result_info":{"count","cursor"}},
  // absent values as null.
  common::Json to_json() const;
};

// "x-ttl" as whole seconds: visible ASCII, an optional "+" and decimal digits within 64 bits;
// anything else is no time-to-live.
std::optional<std::uint64_t> parse_ttl(std::optional<std::string_view> header);

common::async::Task<common::http::Reply> kv_get(const AppState& state, common::http::Request& request);
common::async::Task<common::http::Reply> kv_put(const AppState& state, common::http::Request& request);
common::async::Task<common::http::Reply> kv_delete(const AppState& state, common::http::Request& request);
common::async::Task<common::http::Reply> kv_list(const AppState& state, common::http::Request& request);

}  // namespace dev_server
