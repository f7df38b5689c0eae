// The document routes of the development platform server: find and findOne (reads), insert,
// update and delete one document (writes), each on the document database acting for the
// request's tenant; with their body records.
// Thread rule: handlers keep no state; records are plain values of one request.
#pragma once

#include <cstdint>
#include <optional>

#include "common/async/task.hpp"
#include "common/http/reply.hpp"
#include "common/http/request.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "dev_server/app_state.hpp"
#include "platform/database/documents.hpp"

namespace dev_server {

// Documents a find answers when the request gives no options.
inline constexpr std::int64_t kDefaultFindLimit = 50;

struct DbFindOptions {
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> skip;
  std::optional<common::Json> sort;
};

struct DbFindRequest {
  common::Json filter;
  std::optional<DbFindOptions> options;  // absent or null: none given

  // An object (other members ignored) or [filter, options]; options an object, [limit, skip,
  // sort] or null. Anything else is Unprocessable.
  static common::Result<DbFindRequest, common::http::HttpError> from_json(const common::Json& body);
  // What the store is asked: limit 50 without options, else the options' members as given.
  platform::database::FindOptions find_options() const;
};

struct DbUpdateRequest {
  common::Json filter;
  common::Json update;

  // {"filter","update"} (other members ignored) or [filter, update]; both required.
  static common::Result<DbUpdateRequest, common::http::HttpError> from_json(const common::Json& body);
};

// Why an insert is refused before it reaches the store (nullopt: acceptable): a document that is
// not an object, or whose "_id" (else "id") is present but not text, would get an id stored nowhere.
std::optional<std::string> insert_refusal(const common::Json& document);

common::async::Task<common::http::Reply> db_find(const AppState& state, common::http::Request& request);
common::async::Task<common::http::Reply> db_find_one(const AppState& state, common::http::Request& request);
common::async::Task<common::http::Reply> db_insert_one(const AppState& state, common::http::Request& request);
common::async::Task<common::http::Reply> db_update_one(const AppState& state, common::http::Request& request);
common::async::Task<common::http::Reply> db_delete_one(const AppState& state, common::http::Request& request);

}  // namespace dev_server
