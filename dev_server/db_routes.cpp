/*
 * Serves the document routes, each turning a JSON body into one call on the tenant's document
 * database and its result into a reply. A handler reads and decodes the body first, then takes
 * collection and tenant through scope_of, gets the services from scoped_services and awaits the
 * database. The first step that fails ends the request: body errors are answered from their
 * HttpError, a refused tenant through refusal_reply and a store failure through error_reply.
 * Handlers share only the read-only AppState, and what they need across a suspension lives in
 * their own locals.
 */
#include "dev_server/db_routes.hpp"

#include "common/http/json_record.hpp"

// GCC 12 inlines the frame allocation of the coroutines below and then mistakes Asio's aligned
// frame allocator for a mismatched new/delete pair (a false positive).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace dev_server {

using common::Err;
using common::Json;
using common::async::Task;
using common::http::HttpError;
using common::http::JsonRecord;
using common::http::Reply;
using common::http::Request;
using platform::error::PlatformError;

namespace {

// Each optional_u64 result has two layers: the outer one fails for a malformed member, the inner
// optional is empty when none was given. The first malformed member ends the decoding, so limit is
// reported before skip.
common::Result<DbFindOptions, HttpError> read_options(const Json& value) {
  auto record = JsonRecord::open(value, "struct DbFindOptions", {"limit", "skip", "sort"});
  if (!record) return Err(std::move(record).error());
  DbFindOptions out;
  auto limit = record->optional_u64("limit");
  if (!limit) return Err(std::move(limit).error());
  auto skip = record->optional_u64("skip");
  if (!skip) return Err(std::move(skip).error());
  out.limit = *limit;
  out.skip = *skip;
  // The sort value is taken over as raw JSON without a look at its shape, and copied so that it
  // does not depend on the record.
  if (const Json* sort = record->optional_value("sort")) out.sort = *sort;
  return out;
}

// The collection, the tenant, the entry log line and the services acting for the tenant.
struct Scope {
  // Kept exactly as received; the store is given this text, and only the log line gets an escaped
  // form.
  std::string collection;
  std::string tenant;
};

Scope scope_of(const Request& request, std::string_view operation) {
  // A route parameter that is absent becomes an empty collection name rather than an error here.
  Scope s{std::string(request.param("collection").value_or("")), request_tenant(request)};
  logger()->debug("{}: tenant={}, collection={}", operation, shown(s.tenant), shown(s.collection));
  return s;
}

Reply count_reply(std::string_view key, std::uint64_t count) {
  Json body = Json::object();
  body[std::string(key)] = count;
  return Reply::json(200, body);
}

}  // namespace

common::Result<DbFindRequest, HttpError> DbFindRequest::from_json(const Json& body) {
  auto record = JsonRecord::open(body, "struct DbFindRequest", {"filter", "options"});
  if (!record) return Err(std::move(record).error());
  auto filter = record->required("filter");
  if (!filter) return Err(std::move(filter).error());
  DbFindRequest out;
  // The first star opens the result, the second follows the pointer to the member; the filter is
  // copied because body is const.
  out.filter = **filter;
  // Without options the optional stays empty and find_options applies its default limit. An empty
  // object does set it, with no members inside, and then that default does not apply.
  if (const Json* options = record->optional_value("options")) {
    auto read = read_options(*options);
    if (!read) return Err(std::move(read).error());
    out.options = std::move(*read);
  }
  return out;
}

// Options given without a limit leave the limit as FindOptions itself initialises it; 50 is used
// only when there are no options at all. A given limit is capped before the cast to signed:
// 18446744073709551615 becomes 9223372036854775807, where a plain cast would give -1.
platform::database::FindOptions DbFindRequest::find_options() const {
  platform::database::FindOptions out;
  if (!options) {
    out.limit = kDefaultFindLimit;
    return out;
  }
  // A limit past the signed range is no bound at all in practice.
  if (options->limit) out.limit = static_cast<std::int64_t>(std::min<std::uint64_t>(*options->limit, INT64_MAX));
  out.skip = options->skip;
  out.sort = options->sort;
  return out;
}

common::Result<DbUpdateRequest, HttpError> DbUpdateRequest::from_json(const Json& body) {
  auto record = JsonRecord::open(body, "struct DbUpdateRequest", {"filter", "update"});
  if (!record) return Err(std::move(record).error());
  auto filter = record->required("filter");
  if (!filter) return Err(std::move(filter).error());
  // The filter is checked first, so a body lacking both members is reported for its filter.
  auto update = record->required("update");
  if (!update) return Err(std::move(update).error());
  return DbUpdateRequest{**filter, **update};
}

std::optional<std::string> insert_refusal(const Json& document) {
  if (!document.is_object()) return "document must be a JSON object";
  // "_id" takes precedence, and the break stops the search at the first of the two that is
  // present: {"_id": "a", "id": 5} is accepted, {"id": 5} is refused, and a document with neither
  // passes.
  for (const char* id : {"_id", "id"}) {
    auto it = document.find(id);
    if (it == document.end()) continue;
    if (!it->is_string()) return std::string("document \"") + id + "\" must be text";
    break;
  }
  return std::nullopt;
}

Task<Reply> db_find(const AppState& state, Request& request) {
  auto body = co_await request.read_json();
  if (!body) co_return Reply::from_error(body.error());
  auto find = DbFindRequest::from_json(*body);
  if (!find) co_return Reply::from_error(find.error());
  // The entry line is logged only after the body has been decoded, so a malformed request leaves
  // none.
  const Scope s = scope_of(request, "DB FIND");
  auto services = co_await scoped_services(state, s.tenant);
  if (!services) co_return refusal_reply("DB FIND", services.error());
  // Moving the filter and calling find_options on the same object in one call is fine in either
  // order of evaluation, because find_options reads only the options.
  auto found = co_await (*services)->database->find(s.collection, std::move(find->filter), find->find_options());
  if (!found) co_return error_reply("DB FIND", found.error());
  co_return Reply::json(200, Json(std::move(*found)));
}

Task<Reply> db_find_one(const AppState& state, Request& request) {
  // The whole body is the filter here; unlike db_find there is no surrounding record and there are
  // no options.
  auto filter = co_await request.read_json();
  if (!filter) co_return Reply::from_error(filter.error());
  const Scope s = scope_of(request, "DB FIND_ONE");
  auto services = co_await scoped_services(state, s.tenant);
  if (!services) co_return refusal_reply("DB FIND_ONE", services.error());
  auto found = co_await (*services)->database->find_one(s.collection, std::move(*filter));
  if (!found) co_return error_reply("DB FIND_ONE", found.error());
  // The outer layer reports a failed lookup, the inner one whether a document matched; no match is
  // answered 404 with no body.
  if (!*found) co_return Reply::empty(404);
  co_return Reply::json(200, **found);
}

Task<Reply> db_insert_one(const AppState& state, Request& request) {
  auto document = co_await request.read_json();
  if (!document) co_return Reply::from_error(document.error());
  const Scope s = scope_of(request, "DB INSERT_ONE");
  // Checked before the services are requested, so an unacceptable document causes neither a tenant
  // view nor a database call.
  if (auto refusal = insert_refusal(*document)) co_return error_reply("DB INSERT_ONE", PlatformError::invalid_request(*refusal));
  auto services = co_await scoped_services(state, s.tenant);
  if (!services) co_return refusal_reply("DB INSERT_ONE", services.error());
  auto id = co_await (*services)->database->insert_one(s.collection, std::move(*document));
  if (!id) co_return error_reply("DB INSERT_ONE", id.error());
  Json body = Json::object();
  // The id comes from the store's answer and not from the document, which has been moved away by
  // now and need not have held one.
  body["id"] = std::move(*id);
  co_return Reply::json(200, body);
}

Task<Reply> db_update_one(const AppState& state, Request& request) {
  auto body = co_await request.read_json();
  if (!body) co_return Reply::from_error(body.error());
  auto update = DbUpdateRequest::from_json(*body);
  if (!update) co_return Reply::from_error(update.error());
  const Scope s = scope_of(request, "DB UPDATE_ONE");
  auto services = co_await scoped_services(state, s.tenant);
  if (!services) co_return refusal_reply("DB UPDATE_ONE", services.error());
  auto result = co_await (*services)->database->update_one(s.collection, std::move(update->filter),
                                                           std::move(update->update));
  if (!result) co_return error_reply("DB UPDATE_ONE", result.error());
  co_return count_reply("modified", result->matched_count);
}

Task<Reply> db_delete_one(const AppState& state, Request& request) {
  auto filter = co_await request.read_json();
  if (!filter) co_return Reply::from_error(filter.error());
  const Scope s = scope_of(request, "DB DELETE_ONE");
  auto services = co_await scoped_services(state, s.tenant);
  if (!services) co_return refusal_reply("DB DELETE_ONE", services.error());
  auto removed = co_await (*services)->database->delete_one(s.collection, std::move(*filter));
  if (!removed) co_return error_reply("DB DELETE_ONE", removed.error());
  // Removing nothing is not an error: the reply is still 200, with a count of zero.
  co_return count_reply("deleted", *removed);
}

}  // namespace dev_server
