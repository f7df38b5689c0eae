// The six Web Crypto ops of the web API extension: argument conversion over the host layer, work
// done in crypto.hpp. All run on the isolate's thread; the async ones settle inside the call.
#pragma once

#include "runtime/host/op_call.hpp"
#include "runtime/host/op_error.hpp"

namespace runtime::ops::web_apis {

// () -> string
host::OpResult op_crypto_random_uuid(host::OpCall& call);
// (array) -> array of random numbers 0..255, one per element
host::OpResult op_crypto_get_random_values(host::OpCall& call);
// (algorithm, data: Uint8Array) -> promise of base64 text
host::AsyncOpResult op_crypto_subtle_digest(host::OpCall& call);
// (algorithm, key: Uint8Array, data: Uint8Array, params) -> promise of base64 text
host::AsyncOpResult op_crypto_subtle_encrypt(host::OpCall& call);
host::AsyncOpResult op_crypto_subtle_decrypt(host::OpCall& call);
// (algorithm, extractable, usages) -> promise of the key description
host::AsyncOpResult op_crypto_subtle_generate_key(host::OpCall& call);

}  // namespace runtime::ops::web_apis
