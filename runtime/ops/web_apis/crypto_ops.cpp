/*
 * Converts script arguments to native values, calls the matching crypto function and turns its
 * result into an op result. Arguments are converted in order and the first failure returns early,
 * so the crypto code sees only complete argument sets.
 */
#include "runtime/ops/web_apis/crypto_ops.hpp"

#include "runtime/ops/web_apis/crypto.hpp"

namespace runtime::ops::web_apis {

namespace {

// Takes the result by value so that the error or the value can be moved out rather than copied.
template <class T>
host::OpResult to_op_result(common::Result<T, host::OpError> r) {
  if (!r.ok()) return host::fail(std::move(r).error());
  return host::OpValue(std::move(r).value());
}

}  // namespace

host::OpResult op_crypto_random_uuid(host::OpCall&) { return host::OpValue(crypto_random_uuid()); }

host::OpResult op_crypto_get_random_values(host::OpCall& call) {
  HOST_TRY(array, call.json(0));
  return to_op_result(crypto_get_random_values(array));
}

host::AsyncOpResult op_crypto_subtle_digest(host::OpCall& call) {
  // Reading the name has no error path here; crypto_subtle_digest decides whether it is supported,
  // after the data has been converted.
  const std::string algorithm = call.string_or_empty(0);
  HOST_TRY(data, call.uint8array(1));
  return to_op_result(crypto_subtle_digest(algorithm, data));
}

host::AsyncOpResult op_crypto_subtle_encrypt(host::OpCall& call) {
  const std::string algorithm = call.string_or_empty(0);
  // A bad key is reported before bad data, and bad data before bad params.
  HOST_TRY(key, call.uint8array(1));
  HOST_TRY(data, call.uint8array(2));
  HOST_TRY(params, call.json(3));
  return to_op_result(crypto_subtle_encrypt(algorithm, key, data, params));
}

host::AsyncOpResult op_crypto_subtle_decrypt(host::OpCall& call) {
  const std::string algorithm = call.string_or_empty(0);
  HOST_TRY(key, call.uint8array(1));
  HOST_TRY(data, call.uint8array(2));
  HOST_TRY(params, call.json(3));
  return to_op_result(crypto_subtle_decrypt(algorithm, key, data, params));
}

host::AsyncOpResult op_crypto_subtle_generate_key(host::OpCall& call) {
  const std::string algorithm = call.string_or_empty(0);
  const bool extractable = call.is_true(1);
  HOST_TRY(usages, call.json(2));
  return to_op_result(crypto_subtle_generate_key(algorithm, extractable, usages));
}

}  // namespace runtime::ops::web_apis
