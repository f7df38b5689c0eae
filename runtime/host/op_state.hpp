// OpState: the per-isolate typed store that ops read (at most one value per C++ type).
// Touched only on the isolate's thread; entries live until the runtime is dropped. Never keep a
// reference into it across a suspension: async ops copy what they need before they wait.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <utility>

#include "common/result.hpp"
#include "runtime/host/op_error.hpp"

namespace runtime::host {

// Readable C++ name of a type ("std::shared_ptr<runtime::platform_services::PlatformServices>").
std::string demangled_type_name(const std::type_info& type);

class OpState {
 public:
  OpState() = default;
  OpState(const OpState&) = delete;
  OpState& operator=(const OpState&) = delete;

  // Stores `value` in T's slot, replacing (and releasing) an earlier value of the same type.
  template <class T>
  void put(T value) {
    slots_.insert_or_assign(std::type_index(typeid(T)), std::make_shared<T>(std::move(value)));
  }

  template <class T>
  bool has() const {
    return slots_.find(std::type_index(typeid(T))) != slots_.end();
  }

  // The stored value, or null.
  template <class T>
  T* try_borrow() {
    auto it = slots_.find(std::type_index(typeid(T)));
    return it == slots_.end() ? nullptr : static_cast<T*>(it->second.get());
  }

  // The stored value, or an orderly op error (kind Other) naming the missing entry:
  // "op state entry missing: <type name>".
  template <class T>
  common::Result<std::reference_wrapper<T>, OpError> borrow() {
    if (T* p = try_borrow<T>()) return std::ref(*p);
    return common::Err(missing_entry(demangled_type_name(typeid(T))));
  }

  // The stored value, created with T{} on first use.
  template <class T>
  T& borrow_or_default() {
    if (T* p = try_borrow<T>()) return *p;
    put<T>(T{});
    return *try_borrow<T>();
  }

  // Releases every entry (the runtime does this before its isolate goes away).
  void clear() { slots_.clear(); }

  static OpError missing_entry(const std::string& name) {
    return OpError::other("op state entry missing: " + name);
  }

 private:
  std::unordered_map<std::type_index, std::shared_ptr<void>> slots_;
};

}  // namespace runtime::host
