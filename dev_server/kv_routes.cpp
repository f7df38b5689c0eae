/*
 * Serves the key-value routes: get, put, delete and a paged listing on the store of the request's
 * tenant. A handler copies the route parameters and the tenant into its own strings, reads a body
 * where the route has one, logs the call with escaped names, and then awaits scoped_services and
 * the store. A refused tenant is answered by refusal_reply, a store failure by error_reply. For a
 * listing, KvListRequest decodes the body and KvListResponse copies the store's page into the JSON
 * sent back.
 */
#include "dev_server/kv_routes.hpp"

#include "common/debug_format.hpp"
#include "common/http/json_record.hpp"
#include "platform/kv/value.hpp"

// GCC 12 inlines the frame allocation of the coroutines below and then mistakes Asio's aligned
// frame allocator for a mismatched new/delete pair (a false positive).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace dev_server {

using common::Json;
using common::async::Task;
using common::http::HttpError;
using common::http::JsonRecord;
using common::http::Reply;
using common::http::Request;

namespace {

// An absent parameter reads as empty text. The copy lets the handler own the name while it is
// suspended.
std::string param(const Request& request, std::string_view name) {
  return std::string(request.param(name).value_or(""));
}

// Writes an optional the way the listing's log line needs it: None for an absent value, Some(...)
// around a present one, so an absent prefix and an empty one look different.
std::string debug_option(const std::optional<std::string>& v) {
  return v ? common::debug_tuple("Some", common::debug_quote(*v)) : "None";
}

std::string debug_option(const std::optional<std::uint64_t>& v) {
  return v ? common::debug_tuple("Some", std::to_string(*v)) : "None";
}

}  // namespace

common::Result<KvListRequest, HttpError> KvListRequest::from_json(const Json& body) {
  // Members are decoded in the order prefix, limit, cursor, and the first malformed one decides
  // the error. An absent member is no error and stays an empty optional.
  auto record = JsonRecord::open(body, "struct KvListRequest", {"prefix", "limit", "cursor"});
  if (!record) return common::Err(std::move(record).error());
  KvListRequest out;
  auto prefix = record->optional_string("prefix");
  if (!prefix) return common::Err(std::move(prefix).error());
  auto limit = record->optional_u64("limit");
  if (!limit) return common::Err(std::move(limit).error());
  auto cursor = record->optional_string("cursor");
  if (!cursor) return common::Err(std::move(cursor).error());
  // The results are unpacked only now, when all three are known to hold values.
  out.prefix = std::move(*prefix);
  out.limit = *limit;
  out.cursor = std::move(*cursor);
  return out;
}

KvListResponse KvListResponse::from(const platform::kv::ListResponse& page) {
  KvListResponse out;
  out.success = page.success;
  out.result.reserve(page.result.size());
  // Only the name and the expiration are taken over from a key; the page is const, so they are
  // copied.
  for (const auto& key : page.result) out.result.push_back({key.name, key.expiration});
  out.result_info = {page.result_info.count, page.result_info.cursor};
  return out;
}

// An absent expiration or cursor is written as null and not left out, so a client finds the same
// members in every reply. A page of one key without expiration gives {"name": ..., "expiration":
// null, "metadata": null} in result.
Json KvListResponse::to_json() const {
  Json keys = Json::array();
  for (const auto& key : result) {
    Json k = Json::object();
    k["name"] = key.name;
    k["expiration"] = key.expiration ? Json(*key.expiration) : Json(nullptr);
    // KvListResponse carries no metadata, so this member is null for every key.
    k["metadata"] = nullptr;
    keys.push_back(std::move(k));
  }
  Json info = Json::object();
  info["count"] = result_info.count;
  info["cursor"] = result_info.cursor ? Json(*result_info.cursor) : Json(nullptr);
  Json out = Json::object();
  out["success"] = success;
  out["result"] = std::move(keys);
  out["result_info"] = std::move(info);
  return out;
}

// "60" and "+60" give 60; "-1", "1.5" and an empty header give nullopt, the same as no header, so
// a malformed value does not fail the request.
std::optional<std::uint64_t> parse_ttl(std::optional<std::string_view> header) { return parse_unsigned(header); }

Task<Reply> kv_get(const AppState& state, Request& request) {
  const std::string ns = param(request, "namespace");
  const std::string key = param(request, "key");
  const std::string tenant = request_tenant(request);
  logger()->debug("KV GET: tenant={}, namespace={}, key={}", shown(tenant), shown(ns), shown(key));
  auto services = co_await scoped_services(state, tenant);
  if (!services) co_return refusal_reply("KV GET", services.error());
  auto value = co_await (*services)->kv_store->get(ns, key);
  if (!value) co_return error_reply("KV GET", value.error());
  // Two layers again: an error means the store failed, an empty optional that it has no value for
  // the key, which is answered 404 without a body.
  if (!*value) co_return Reply::empty(404);
  co_return Reply::json(200, (*value)->to_json_value());
}

Task<Reply> kv_put(const AppState& state, Request& request) {
  const std::string ns = param(request, "namespace");
  const std::string key = param(request, "key");
  const std::string tenant = request_tenant(request);
  const auto ttl = parse_ttl(request.header_text("x-ttl"));
  auto body = co_await request.read_json();
  // A body that cannot be read ends the request before the log line and before the store is
  // touched.
  if (!body) co_return Reply::from_error(body.error());
  logger()->debug("KV PUT: tenant={}, namespace={}, key={}", shown(tenant), shown(ns), shown(key));
  auto services = co_await scoped_services(state, tenant);
  if (!services) co_return refusal_reply("KV PUT", services.error());
  // The store receives the optional ttl as parsed, so nullopt reaches it both for a missing header
  // and for one that is not a number.
  auto stored = co_await (*services)->kv_store->put(ns, key, platform::kv::Value::from_json_value(*body), ttl);
  if (!stored) co_return error_reply("KV PUT", stored.error());
  co_return Reply::empty(200);
}

Task<Reply> kv_delete(const AppState& state, Request& request) {
  const std::string ns = param(request, "namespace");
  const std::string key = param(request, "key");
  const std::string tenant = request_tenant(request);
  logger()->debug("KV DELETE: tenant={}, namespace={}, key={}", shown(tenant), shown(ns), shown(key));
  auto services = co_await scoped_services(state, tenant);
  if (!services) co_return refusal_reply("KV DELETE", services.error());
  // Only a failure is looked at; what a successful removal returns is not passed on, so the client
  // gets 200 with no body in that case.
  auto removed = co_await (*services)->kv_store->delete_key(ns, key);
  if (!removed) co_return error_reply("KV DELETE", removed.error());
  co_return Reply::empty(200);
}

Task<Reply> kv_list(const AppState& state, Request& request) {
  const std::string ns = param(request, "namespace");
  const std::string tenant = request_tenant(request);
  auto body = co_await request.read_json();
  if (!body) co_return Reply::from_error(body.error());
  auto list = KvListRequest::from_json(*body);
  if (!list) co_return Reply::from_error(list.error());
  // This has to come before the store request is filled: prefix and cursor are moved out of list
  // further down and would no longer show what the client sent.
  logger()->debug("KV LIST: tenant={}, namespace={}, prefix={}, limit={}, cursor={}", shown(tenant), shown(ns),
                  debug_option(list->prefix), debug_option(list->limit), debug_option(list->cursor));
  auto services = co_await scoped_services(state, tenant);
  if (!services) co_return refusal_reply("KV LIST", services.error());
  platform::kv::ListRequest store_request;
  store_request.prefix = std::move(list->prefix);
  store_request.cursor = std::move(list->cursor);
  // The default applies only to a missing limit; an explicit 0 goes to the store as 0.
  store_request.limit = list->limit.value_or(kDefaultKvListLimit);
  auto page = co_await (*services)->kv_store->list_paginated(ns, std::move(store_request));
  if (!page) co_return error_reply("KV LIST", page.error());
  // The store's page is first copied into the reply type, which keeps the JSON layout in to_json
  // and apart from the store's own types.
  co_return Reply::json(200, KvListResponse::from(*page).to_json());
}

}  // namespace dev_server
