/*
 * Turns script calls for environment variables, key-value data, documents and stored objects into
 * calls on the tenant's services object. Apart from the environment op, which answers at once from
 * the op state, each op reads and weighs its arguments, asks the weigher for a ticket, fetches the
 * services and tenant id, starts the operation and hands it to settle or settle_void. A failure in
 * the argument steps returns before any service is called. Arguments are taken out of the call
 * before the coroutine starts, because it holds no reference to the OpCall. Service failures reach
 * the script with the op's own prefix.
 */
#include "runtime/ops/platform/platform_ops.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/host/convert.hpp"
#include "runtime/isolate/platform_services.hpp"
#include "runtime/ops/platform/services_access.hpp"
#include "runtime/ops/platform/waiting_calls.hpp"

namespace runtime::ops::platform {

namespace ps = runtime::platform_services;
using common::Json;
using common::async::Task;
using host::OpCall;
using host::OpError;
using host::OpResult;
using host::OpValue;

namespace {

// Joins the two texts without adding a separator, so each prefix carries its own colon and space:
// "KV get error: " and "timeout" give "KV get error: timeout".
OpError prefixed(const char* prefix, const common::ErrorValue& e) {
  return OpError::other(std::string(prefix) + e.message());
}

// Awaits one interface operation; `keep` holds the services object and `ticket` the call's share
// of the isolate's bound on waiting calls until the call settles.
template <class T, class Conv>
Task<OpResult> settle([[maybe_unused]] ps::PlatformServicesPtr keep, [[maybe_unused]] CallTicket ticket,
                      Task<ps::PsResult<T>> op, const char* prefix, Conv conv) {
  // All parameters are taken by value, so they live in the coroutine frame across this wait; a
  // reference to the op's locals would dangle once the op has returned. The prefix may stay a bare
  // pointer because the ops pass string literals.
  auto r = co_await std::move(op);
  if (!r.ok()) co_return host::fail(prefixed(prefix, r.error()));
  // The converter runs only on success and takes the value by move, so large documents or objects
  // need not be copied here.
  co_return OpResult(conv(std::move(r).value()));
}

// The counterpart of settle for operations without a result: there is no value to convert, so
// success gives the script an empty OpValue. The services object and ticket are held in the same
// way.
Task<OpResult> settle_void([[maybe_unused]] ps::PlatformServicesPtr keep, [[maybe_unused]] CallTicket ticket,
                           Task<ps::PsResult<void>> op, const char* prefix) {
  auto r = co_await std::move(op);
  if (!r.ok()) co_return host::fail(prefixed(prefix, r.error()));
  co_return OpResult(OpValue{});
}

// A key, namespace, collection or prefix, counted against the call's weight.
common::Result<std::string, OpError> weighed_text(OpCall& call, CallWeigher& weigher, int i) {
  auto text = platform_text(call, i);
  // Only text that was read successfully adds weight; an error passes through unchanged for the
  // caller's HOST_TRY to return. A namespace "app" and a key "user:1" add 3 + 6 = 9 to the call's
  // weight.
  if (text.ok()) weigher.add(text->size());
  return text;
}

OpValue json_value(Json j) { return OpValue(std::move(j)); }
// Keeps absence apart from content: nullopt becomes an empty OpValue, while a stored JSON null is
// still passed on as a Json value.
OpValue optional_json(std::optional<Json> j) {
  return j ? OpValue(std::move(*j)) : OpValue{};
}

}  // namespace

host::AsyncOpResult op_env_get_all(OpCall& call) {
  Json out = Json::object();
  // A tenant without a TenantEnv in its op state gets an empty object, not an error. No service is
  // called, so this op needs neither a ticket nor a prefix.
  if (auto* env = call.state().try_borrow<ps::TenantEnv>()) {
    for (const auto& [name, value] : env->vars) out[name] = value;
  }
  return OpValue(std::move(out));
}

host::AsyncOpResult op_kv_get(OpCall& call) {
  const char* prefix = "KV get error: ";
  CallWeigher weigher(call, prefix);
  HOST_TRY(ns, weighed_text(call, weigher, 0));
  HOST_TRY(key, weighed_text(call, weigher, 1));
  // Admission comes after the last weighed argument, so that the ticket covers the whole call, and
  // before the services are fetched, so that a refused call starts no operation. The other ops
  // that call a service keep this order.
  HOST_TRY(ticket, weigher.admit());
  HOST_TRY(h, services_of(call));
  // The operation is created in its own statement because the next line moves h.services away.
  // Inside one argument list the evaluation order is not fixed, and the pointer could be moved
  // from before it is used.
  auto op = h.services->kv_get(std::move(h.tenant_id), std::move(ns), std::move(key));
  return settle(std::move(h.services), std::move(ticket), std::move(op), prefix, optional_json);
}

host::AsyncOpResult op_kv_put(OpCall& call) {
  const char* prefix = "KV put error: ";
  CallWeigher weigher(call, prefix);
  HOST_TRY(ns, weighed_text(call, weigher, 0));
  HOST_TRY(key, weighed_text(call, weigher, 1));
  // A value past the store's bound is refused before it is copied out of the isolate.
  const auto limit = size_limit_of(call, ps::SizedValue::KvValue);
  // Without a known limit the bound is UINT64_MAX, which no 64-bit size can exceed, so only the
  // weigher's other checks can refuse the value.
  auto value = weigher.json(2, limit.value_or(UINT64_MAX));
  // Tested before value.ok(), so that an oversized value is reported through size_refusal_of, with
  // its measured size, and not through whatever error the value result holds.
  if (auto size = weigher.past_own_bound()) {
    return host::fail(size_refusal_of(call, ps::SizedValue::KvValue, *size, prefix));
  }
  if (!value.ok()) return host::fail(std::move(value).error());
  // The ttl stays optional all the way to kv_put, so leaving it out remains distinct from passing
  // a number.
  HOST_TRY(ttl, call.optional_u64(3));
  HOST_TRY(ticket, weigher.admit());
  HOST_TRY(h, services_of(call));
  auto op = h.services->kv_put(std::move(h.tenant_id), std::move(ns), std::move(key),
                               std::move(value).value(), ttl);
  return settle_void(std::move(h.services), std::move(ticket), std::move(op), prefix);
}

host::AsyncOpResult op_kv_delete(OpCall& call) {
  const char* prefix = "KV delete error: ";
  CallWeigher weigher(call, prefix);
  HOST_TRY(ns, weighed_text(call, weigher, 0));
  HOST_TRY(key, weighed_text(call, weigher, 1));
  HOST_TRY(ticket, weigher.admit());
  HOST_TRY(h, services_of(call));
  auto op = h.services->kv_delete(std::move(h.tenant_id), std::move(ns), std::move(key));
  return settle_void(std::move(h.services), std::move(ticket), std::move(op), prefix);
}

host::AsyncOpResult op_kv_list(OpCall& call) {
  const char* prefix = "KV list error: ";
  CallWeigher weigher(call, prefix);
  HOST_TRY(ns, weighed_text(call, weigher, 0));
  HOST_TRY(options, weigher.json(1));
  HOST_TRY(ticket, weigher.admit());
  HOST_TRY(h, services_of(call));
  auto op = h.services->kv_list(std::move(h.tenant_id), std::move(ns), std::move(options));
  return settle(std::move(h.services), std::move(ticket), std::move(op), prefix, json_value);
}

host::AsyncOpResult op_db_find(OpCall& call) {
  const char* prefix = "DB find error: ";
  CallWeigher weigher(call, prefix);
  HOST_TRY(collection, weighed_text(call, weigher, 0));
  HOST_TRY(filter, weigher.json(1));
  HOST_TRY(options, weigher.json(2));
  HOST_TRY(ticket, weigher.admit());
  HOST_TRY(h, services_of(call));
  auto op = h.services->db_find(std::move(h.tenant_id), std::move(collection), std::move(filter),
                                std::move(options));
  return settle(std::move(h.services), std::move(ticket), std::move(op), prefix,
                [](std::vector<Json> docs) {
                  // The documents are moved one by one into a single JSON array, in the order the
                  // service returned them. No match gives an empty array, unlike findOne, which
                  // gives an empty OpValue.
                  Json arr = Json::array();
                  for (auto& d : docs) arr.push_back(std::move(d));
                  return OpValue(std::move(arr));
                });
}

host::AsyncOpResult op_db_find_one(OpCall& call) {
  const char* prefix = "DB findOne error: ";
  CallWeigher weigher(call, prefix);
  HOST_TRY(collection, weighed_text(call, weigher, 0));
  HOST_TRY(filter, weigher.json(1));
  HOST_TRY(ticket, weigher.admit());
  HOST_TRY(h, services_of(call));
  auto op = h.services->db_find_one(std::move(h.tenant_id), std::move(collection),
                                    std::move(filter));
  // Finding no document is a success with an empty value; only a failed lookup becomes an error
  // with the prefix.
  return settle(std::move(h.services), std::move(ticket), std::move(op), prefix, optional_json);
}

host::AsyncOpResult op_db_insert_one(OpCall& call) {
  const char* prefix = "DB insertOne error: ";
  CallWeigher weigher(call, prefix);
  HOST_TRY(collection, weighed_text(call, weigher, 0));
  HOST_TRY(document, weigher.json(1));
  HOST_TRY(ticket, weigher.admit());
  HOST_TRY(h, services_of(call));
  auto op = h.services->db_insert_one(std::move(h.tenant_id), std::move(collection),
                                      std::move(document));
  // The service's id string is passed on as a plain string value, not wrapped in a JSON object.
  return settle(std::move(h.services), std::move(ticket), std::move(op), prefix,
                [](std::string id) { return OpValue(std::move(id)); });
}

host::AsyncOpResult op_db_update_one(OpCall& call) {
  const char* prefix = "DB updateOne error: ";
  CallWeigher weigher(call, prefix);
  HOST_TRY(collection, weighed_text(call, weigher, 0));
  HOST_TRY(filter, weigher.json(1));
  // The filter and the update are weighed by the same weigher, so together with the collection
  // name they count as one call at admission.
  HOST_TRY(update, weigher.json(2));
  HOST_TRY(ticket, weigher.admit());
  HOST_TRY(h, services_of(call));
  auto op = h.services->db_update_one(std::move(h.tenant_id), std::move(collection),
                                      std::move(filter), std::move(update));
  return settle(std::move(h.services), std::move(ticket), std::move(op), prefix, json_value);
}

host::AsyncOpResult op_db_delete_one(OpCall& call) {
  const char* prefix = "DB deleteOne error: ";
  CallWeigher weigher(call, prefix);
  HOST_TRY(collection, weighed_text(call, weigher, 0));
  HOST_TRY(filter, weigher.json(1));
  HOST_TRY(ticket, weigher.admit());
  HOST_TRY(h, services_of(call));
  auto op = h.services->db_delete_one(std::move(h.tenant_id), std::move(collection),
                                      std::move(filter));
  return settle(std::move(h.services), std::move(ticket), std::move(op), prefix, json_value);
}

host::AsyncOpResult op_storage_generate_upload_url(OpCall& call) {
  const char* prefix = "Storage generate upload URL error: ";
  CallWeigher weigher(call, prefix);
  HOST_TRY(key, weighed_text(call, weigher, 0));
  // The length is checked on the raw argument, before string_or_empty makes a C++ copy of it. This
  // path replaces weighed_text because the content type may be an empty string.
  if (auto refused = text_too_long(call.arg(1))) return host::fail(std::move(*refused));
  const std::string content_type = call.string_or_empty(1);
  weigher.add(content_type.size());
  // Read with u64, so the size limit is a required argument here, whereas the download URL's
  // expiry goes through optional_u64 and may be left out.
  HOST_TRY(size_limit, call.u64(2));
  HOST_TRY(ticket, weigher.admit());
  HOST_TRY(h, services_of(call));
  auto op = h.services->storage_generate_upload_url(std::move(h.tenant_id), std::move(key),
                                                    content_type, size_limit);
  return settle(std::move(h.services), std::move(ticket), std::move(op), prefix, json_value);
}

host::AsyncOpResult op_storage_generate_download_url(OpCall& call) {
  const char* prefix = "Storage generate download URL error: ";
  CallWeigher weigher(call, prefix);
  HOST_TRY(key, weighed_text(call, weigher, 0));
  HOST_TRY(expires_in, call.optional_u64(1));
  HOST_TRY(ticket, weigher.admit());
  HOST_TRY(h, services_of(call));
  auto op = h.services->storage_generate_download_url(std::move(h.tenant_id), std::move(key),
                                                      expires_in);
  return settle(std::move(h.services), std::move(ticket), std::move(op), prefix, json_value);
}

host::AsyncOpResult op_storage_get(OpCall& call) {
  const char* prefix = "Storage get error: ";
  CallWeigher weigher(call, prefix);
  HOST_TRY(key, weighed_text(call, weigher, 0));
  HOST_TRY(ticket, weigher.admit());
  HOST_TRY(h, services_of(call));
  auto op = h.services->storage_get(std::move(h.tenant_id), std::move(key));
  return settle(std::move(h.services), std::move(ticket), std::move(op), prefix,
                [](std::optional<ps::Bytes> b) {
                  // An object of zero bytes still gives a ByteList, an empty one; only a missing
                  // object gives the empty OpValue, so the script can tell the two apart.
                  return b ? OpValue(host::ByteList{std::move(*b)}) : OpValue{};
                });
}

host::AsyncOpResult op_storage_put(OpCall& call) {
  const char* prefix = "Storage put error: ";
  CallWeigher weigher(call, prefix);
  HOST_TRY(key, weighed_text(call, weigher, 0));
  HOST_TRY(data, object_bytes(call, 1, true, 0, prefix));
  // The bytes do not pass through the weigher when they are read, so their size is added by hand;
  // without this line admission would ignore the largest part of the call.
  weigher.add(data.size());
  Json metadata = Json::object();
  // Null or undefined metadata leaves the empty object in place, so storage_put receives an object
  // in that case. Anything else is read and weighed as JSON, and a failed read ends the call.
  if (!call.is_nullish(2)) {
    HOST_TRY(m, weigher.json(2));
    metadata = std::move(m);
  }
  HOST_TRY(ticket, weigher.admit());
  HOST_TRY(h, services_of(call));
  auto op = h.services->storage_put(std::move(h.tenant_id), std::move(key), std::move(data),
                                    std::move(metadata));
  return settle_void(std::move(h.services), std::move(ticket), std::move(op), prefix);
}

host::AsyncOpResult op_storage_delete(OpCall& call) {
  const char* prefix = "Storage delete error: ";
  CallWeigher weigher(call, prefix);
  HOST_TRY(key, weighed_text(call, weigher, 0));
  HOST_TRY(ticket, weigher.admit());
  HOST_TRY(h, services_of(call));
  auto op = h.services->storage_delete(std::move(h.tenant_id), std::move(key));
  return settle_void(std::move(h.services), std::move(ticket), std::move(op), prefix);
}

host::AsyncOpResult op_storage_list(OpCall& call) {
  const char* prefix = "Storage list error: ";
  CallWeigher weigher(call, prefix);
  // The prefix may be empty (list everything), so it keeps the plain text conversion.
  if (auto refused = text_too_long(call.arg(0))) return host::fail(std::move(*refused));
  const std::string key_prefix = call.string_or_empty(0);
  weigher.add(key_prefix.size());
  HOST_TRY(limit, call.optional_u64(1));
  HOST_TRY(ticket, weigher.admit());
  HOST_TRY(h, services_of(call));
  // The value 100 replaces only an absent limit; a limit of 5 is passed on as 5. No upper bound is
  // applied here.
  auto op = h.services->storage_list(std::move(h.tenant_id), key_prefix, limit.value_or(100));
  return settle(std::move(h.services), std::move(ticket), std::move(op), prefix, json_value);
}

host::AsyncOpResult op_storage_get_metadata(OpCall& call) {
  const char* prefix = "Storage get metadata error: ";
  CallWeigher weigher(call, prefix);
  HOST_TRY(key, weighed_text(call, weigher, 0));
  HOST_TRY(ticket, weigher.admit());
  HOST_TRY(h, services_of(call));
  auto op = h.services->storage_get_metadata(std::move(h.tenant_id), std::move(key));
  // Missing metadata follows the same path as a missing key in op_kv_get: optional_json turns it
  // into an empty value, not an error.
  return settle(std::move(h.services), std::move(ticket), std::move(op), prefix, optional_json);
}

}  // namespace runtime::ops::platform
