// Extensions: ordered tables of named ops that the host layer publishes to scripts as functions
// on the op table (globalThis.Brisendal.core.ops.<name>). One C++ callback per op, so a snapshot
// needs only the fixed list of callback addresses (external_references_of).
#pragma once

#include <v8.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/host/op_call.hpp"
#include "runtime/host/op_state.hpp"

namespace runtime::host {

// Op bodies. A sync op returns its value or fails (thrown as the exception of its error kind);
// an async op returns an AsyncOpResult (see op_call.hpp) and its JavaScript call returns a
// promise at once.
using SyncOpFn = OpResult (*)(OpCall&);
using AsyncOpFn = AsyncOpResult (*)(OpCall&);

enum class OpKind { Sync, Async };

namespace detail {
void run_sync_op(const v8::FunctionCallbackInfo<v8::Value>& info, SyncOpFn body) noexcept;
void run_async_op(const v8::FunctionCallbackInfo<v8::Value>& info, AsyncOpFn body) noexcept;

// The single V8 crossing of every op: opens scopes, converts the result or error, catches
// every C++ exception (it becomes a plain Error) so none reaches V8.
template <SyncOpFn F>
void sync_entry(const v8::FunctionCallbackInfo<v8::Value>& info) {
  run_sync_op(info, F);
}
template <AsyncOpFn F>
void async_entry(const v8::FunctionCallbackInfo<v8::Value>& info) {
  run_async_op(info, F);
}
}  // namespace detail

// One op declaration. `declared_args` is the declared argument count of the op tables (the
// JavaScript arguments, +1 for an async op's promise, +1 when the op takes the op state); the
// host keeps it as data only. `callback` null = the op is not built yet: it is left out of the
// op table (scripts see it as absent).
struct OpDecl {
  std::string_view name;
  OpKind kind = OpKind::Sync;
  std::uint8_t declared_args = 0;
  bool fast = false;  // the op table marks a fast-call variant; it behaves like the ordinary one
  v8::FunctionCallback callback = nullptr;

  template <SyncOpFn F>
  static constexpr OpDecl sync(std::string_view name, std::uint8_t declared_args,
                               bool fast = false) {
    return OpDecl{name, OpKind::Sync, declared_args, fast, &detail::sync_entry<F>};
  }
  template <AsyncOpFn F>
  static constexpr OpDecl async(std::string_view name, std::uint8_t declared_args,
                                bool fast = false) {
    return OpDecl{name, OpKind::Async, declared_args, fast, &detail::async_entry<F>};
  }
  static constexpr OpDecl absent(std::string_view name, OpKind kind, std::uint8_t declared_args,
                                 bool fast = false) {
    return OpDecl{name, kind, declared_args, fast, nullptr};
  }
};

// An extension record: its name, its ops in declaration order, and an optional op-state
// initializer run when the runtime is created (before any script).
struct Extension {
  std::string name;
  std::vector<OpDecl> ops;
  std::function<void(OpState&)> init_state;
};

// Null-terminated list of every callback of `extensions` (in order, absent ops skipped) plus the
// host layer's own. Snapshot creation and loading must use the same list: build it from the
// complete set of extensions (runtime::ops::external_references()), not from those registered.
std::vector<std::intptr_t> external_references_of(std::span<const Extension> extensions);

}  // namespace runtime::host
