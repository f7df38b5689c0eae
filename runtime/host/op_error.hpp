// Op results and op errors: what an op body returns, and how its failure maps to a JavaScript
// exception. Plain values (no V8 handles), so async ops may complete them on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

namespace runtime::host {

// Error convention of every op:
//   InvalidInput -> TypeError with own property code = "EINVAL"
//   Url          -> URIError (the realm's original constructor, captured before tenant code)
//   Other        -> plain Error, no code
//   ArgType      -> TypeError without code (argument could not be read: "expected i32", ...)
//   Range        -> RangeError
//   Exception    -> a JavaScript exception is already pending (thrown by a V8 call inside the
//                   op, e.g. String(value) threw); it is rethrown unchanged. Only valid while
//                   the op's JavaScript call is still on the stack (sync part of an op).
enum class OpErrorKind { InvalidInput, Url, Other, ArgType, Range, Exception };

struct OpError {
  OpErrorKind kind = OpErrorKind::Other;
  std::string message;

  static OpError invalid_input(std::string m) { return {OpErrorKind::InvalidInput, std::move(m)}; }
  static OpError url(std::string m) { return {OpErrorKind::Url, std::move(m)}; }
  static OpError other(std::string m) { return {OpErrorKind::Other, std::move(m)}; }
  static OpError arg_type(std::string m) { return {OpErrorKind::ArgType, std::move(m)}; }
  static OpError range(std::string m) { return {OpErrorKind::Range, std::move(m)}; }
  static OpError pending_exception() { return {OpErrorKind::Exception, {}}; }
};

// Bytes handed to JavaScript as a fresh Uint8Array (copied once).
struct Uint8Bytes {
  std::vector<std::uint8_t> bytes;
};
// Bytes handed to JavaScript as a plain Array of numbers 0..255 (platform ops).
struct ByteList {
  std::vector<std::uint8_t> bytes;
};

// What an op produces. std::monostate = "nothing": a sync op leaves its return value as is
// (undefined unless the op set it itself through OpCall::info()); an async op resolves to null.
// Json: objects keep member order; integers with |n| <= 2^53-1 become Numbers, larger ones
// BigInt; unsigned/signed/double kinds as stored.
using OpValue = std::variant<std::monostate, bool, double, std::string, common::Json, Uint8Bytes,
                             ByteList>;

using OpResult = common::Result<OpValue, OpError>;

// Shorthand for failing an op: `return host::fail(OpError::other("..."));`
inline common::Unexpected<OpError> fail(OpError e) { return common::Err(std::move(e)); }

}  // namespace runtime::host

// HOST_TRY(var, expr): evaluates expr (a Result<T, OpError>); on error returns it from the
// enclosing op body, else declares `var` holding the value.
#define HOST_TRY(var, expr)                                  \
  auto var##_result_ = (expr);                               \
  if (!var##_result_.ok())                                   \
    return ::common::Err(std::move(var##_result_).error());  \
  auto var = std::move(var##_result_).value()

// Same for coroutine op bodies (Task<OpResult>).
#define HOST_CO_TRY(var, expr)                                  \
  auto var##_result_ = (expr);                                  \
  if (!var##_result_.ok())                                      \
    co_return ::common::Err(std::move(var##_result_).error());  \
  auto var = std::move(var##_result_).value()
