/*
 * Turns each health, key-value or document operation into one HTTP exchange and the reply into a
 * typed result. An operation builds its path from encoded names, lets make_request add the tenant
 * and body it needs, then awaits exchange or exchange_ok; parse_body and the shape checks read
 * what comes back. Failures travel as values: Request when no reply arrived, Status for a refused
 * one, Decode for a body that does not fit. health and kv_get await plain exchange because they
 * give their own meaning to statuses that exchange_ok would turn into errors.
 */
#include "cli/platform_client/platform_client.hpp"

#include <string_view>
#include <utility>

#include "cli/platform_client/path_segment.hpp"
#include "runtime/ops/web_apis/fetch_client.hpp"

namespace brisendal::platform_client {
namespace {

using common::Json;
using runtime::ops::web_apis::FetchRequest;
using runtime::ops::web_apis::FetchResponse;
using runtime::ops::web_apis::HttpClient;

// The view borrows the reply's bytes and must not outlive the response.
std::string_view body_text(const FetchResponse& response) {
  return {reinterpret_cast<const char*>(response.body.data()), response.body.size()};
}

bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

ClientError decode_error(std::string detail) { return ClientError{ClientError::Kind::Decode, std::move(detail), 0}; }

// The error of a reply outside 2xx, with the server's {"error": text} when the body has one.
ClientError status_error(const FetchResponse& response) {
  // Stays empty when the body is not JSON, is not an object or has no string under "error"; the
  // error then carries the status alone.
  std::string text;
  if (auto parsed = common::parse_json(body_text(response)); parsed.ok() && parsed->is_object()) {
    auto it = parsed->find("error");
    if (it != parsed->end() && it->is_string()) text = it->get<std::string>();
  }
  return ClientError{ClientError::Kind::Status, std::move(text), response.status};
}

// An empty body is a Decode error too, so operations that expect no content (kv_put, kv_delete,
// db_delete_one) never call this.
ClientResult<Json> parse_body(const FetchResponse& response) {
  auto parsed = common::parse_json(body_text(response));
  if (!parsed) return common::Err(decode_error(parsed.error().to_string()));
  return std::move(parsed).value();
}

// The request of one operation: the path appended to the base address, the tenant header where
// the operation names a tenant, and a JSON body where it sends one.
FetchRequest make_request(const std::string& base, std::string method, std::string_view path,
                          const std::string* tenant, const Json* body) {
  FetchRequest request;
  request.method = std::move(method);
  request.url.reserve(base.size() + path.size());
  request.url.append(base).append(path);
  if (tenant != nullptr) request.headers.emplace_back("X-Tenant-Id", *tenant);
  // Body and Content-Type are set together or not at all. An empty JSON object still counts as a
  // body and is sent as "{}".
  if (body != nullptr) {
    request.headers.emplace_back("Content-Type", "application/json");
    const std::string text = common::json_dump(*body);
    request.body.emplace(text.begin(), text.end());
  }
  return request;
}

// Slashes are joined on after encoding, so only the literal ones separate segments: namespace
// "n/s" gives "/api/kv/n%2Fs".
std::string kv_path(const std::string& namespace_) { return "/api/kv/" + encode_path_segment(namespace_); }
std::string kv_key_path(const std::string& namespace_, const std::string& key) {
  return kv_path(namespace_) + "/" + encode_path_segment(key);
}
std::string db_path(const std::string& collection) { return "/api/db/" + encode_path_segment(collection); }

// Sends the request; no reply at all is a Request error.
ClientTask<FetchResponse> exchange(HttpClient& client, FetchRequest request) {
  auto outcome = co_await client.send(std::move(request));
  // Status 0 stands for "no HTTP status", since the server never answered.
  if (!outcome) co_return common::Err(ClientError{ClientError::Kind::Request, outcome.error().message, 0});
  co_return std::move(outcome).value();
}

// Sends the request and keeps only a 2xx reply.
ClientTask<FetchResponse> exchange_ok(HttpClient& client, FetchRequest request) {
  auto response = co_await exchange(client, std::move(request));
  if (!response) co_return common::Err(std::move(response).error());
  if (!is_success(response->status)) co_return common::Err(status_error(*response));
  co_return std::move(response).value();
}

}  // namespace

// The HTTP client is shared and not owned here. The loop drops any number of trailing slashes, and
// tests for empty first because back() on an empty string is undefined.
PlatformClient::PlatformClient(std::string base_url)
    : base_url_(std::move(base_url)), tenant_id_(kTenantId), client_(&HttpClient::shared()) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
}

ClientTask<bool> PlatformClient::health(std::optional<std::chrono::milliseconds> limit) const {
  FetchRequest request = make_request(base_url_, "GET", "/health", nullptr, nullptr);
  // Set only when a limit is given, so the request otherwise keeps its own default timeout.
  if (limit) request.timeout = *limit;
  auto response = co_await exchange(*client_, std::move(request));
  if (!response) co_return common::Err(std::move(response).error());
  co_return is_success(response->status);
}

ClientTask<std::optional<Json>> PlatformClient::kv_get(std::string namespace_, std::string key) const {
  const std::string path = kv_key_path(namespace_, key);
  FetchRequest request = make_request(base_url_, "GET", path, &tenant_id_, nullptr);
  auto response = co_await exchange(*client_, std::move(request));
  if (!response) co_return common::Err(std::move(response).error());
  // Must come before the 2xx check, which would report 404 as an error. The empty optional means
  // "no such key"; a stored JSON null comes back below as an optional that holds null.
  if (response->status == 404) co_return std::optional<Json>{};
  if (!is_success(response->status)) co_return common::Err(status_error(*response));
  auto value = parse_body(*response);
  if (!value) co_return common::Err(std::move(value).error());
  co_return std::optional<Json>(std::move(value).value());
}

ClientTask<void> PlatformClient::kv_put(std::string namespace_, std::string key, Json value) const {
  const std::string path = kv_key_path(namespace_, key);
  // make_request serialises the value before it returns, so the pointer into this coroutine's
  // parameter is not kept.
  FetchRequest request = make_request(base_url_, "PUT", path, &tenant_id_, &value);
  auto response = co_await exchange_ok(*client_, std::move(request));
  if (!response) co_return common::Err(std::move(response).error());
  co_return ClientResult<void>{};
}

ClientTask<KvListResponse> PlatformClient::kv_list(std::string namespace_,
                                                   std::optional<std::string> prefix) const {
  // Starts as an object because a default Json is null: without a prefix the body has to be "{}",
  // not "null".
  Json body = Json::object();
  if (prefix) body["prefix"] = *prefix;
  const std::string path = kv_path(namespace_);
  FetchRequest request = make_request(base_url_, "POST", path, &tenant_id_, &body);
  auto response = co_await exchange_ok(*client_, std::move(request));
  if (!response) co_return common::Err(std::move(response).error());
  auto parsed = parse_body(*response);
  if (!parsed) co_return common::Err(std::move(parsed).error());
  // The decoder's text, which names the offending member, becomes the detail of a Decode error.
  // The success flag is passed on as decoded, not judged here.
  auto listing = KvListResponse::from_json(*parsed);
  if (!listing) co_return common::Err(decode_error(std::move(listing).error()));
  co_return std::move(listing).value();
}

ClientTask<void> PlatformClient::kv_delete(std::string namespace_, std::string key) const {
  const std::string path = kv_key_path(namespace_, key);
  FetchRequest request = make_request(base_url_, "DELETE", path, &tenant_id_, nullptr);
  auto response = co_await exchange_ok(*client_, std::move(request));
  if (!response) co_return common::Err(std::move(response).error());
  co_return ClientResult<void>{};
}

ClientTask<std::vector<Json>> PlatformClient::db_find(std::string collection, Json filter, Json options) const {
  Json body = Json::object();
  body["filter"] = std::move(filter);
  body["options"] = std::move(options);
  const std::string path = db_path(collection);
  FetchRequest request = make_request(base_url_, "POST", path, &tenant_id_, &body);
  auto response = co_await exchange_ok(*client_, std::move(request));
  if (!response) co_return common::Err(std::move(response).error());
  auto parsed = parse_body(*response);
  if (!parsed) co_return common::Err(std::move(parsed).error());
  // Checked before the loop so that an object or null reply cannot pass for an empty list of
  // documents. The elements themselves may be of any JSON type.
  if (!parsed->is_array()) co_return common::Err(decode_error("reply: expected an array"));
  std::vector<Json> documents;
  documents.reserve(parsed->size());
  for (auto& document : *parsed) documents.push_back(std::move(document));
  co_return documents;
}

ClientTask<std::string> PlatformClient::db_insert_one(std::string collection, Json document) const {
  const std::string path = db_path(collection);
  FetchRequest request = make_request(base_url_, "PUT", path, &tenant_id_, &document);
  auto response = co_await exchange_ok(*client_, std::move(request));
  if (!response) co_return common::Err(std::move(response).error());
  auto parsed = parse_body(*response);
  if (!parsed) co_return common::Err(std::move(parsed).error());
  // A 2xx reply in JSON counts as a successful insert even without a usable id: {"id":42} or [1]
  // yields "", as the number is not converted to text.
  std::string id;
  if (parsed->is_object()) {
    auto it = parsed->find("id");
    if (it != parsed->end() && it->is_string()) id = it->get<std::string>();
  }
  co_return id;
}

ClientTask<void> PlatformClient::db_delete_one(std::string collection, Json filter) const {
  // "/delete" is added after encoding and so stays a segment of its own, whatever the collection
  // is called.
  const std::string path = db_path(collection) + "/delete";
  FetchRequest request = make_request(base_url_, "DELETE", path, &tenant_id_, &filter);
  auto response = co_await exchange_ok(*client_, std::move(request));
  if (!response) co_return common::Err(std::move(response).error());
  co_return ClientResult<void>{};
}

}  // namespace brisendal::platform_client
