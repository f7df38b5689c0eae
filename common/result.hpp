// Result<T, E>: a value or a module error, passed upwards instead of throwing.
// Construct failures with common::Err(error); `Result<void, E>` carries only the error.
#pragma once

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace common {

// A separate wrapper type marks a failure, so a Result whose T and E are the same type can still
// tell an error from a value.
template <class E>
struct Unexpected {
  E error;
};

// Wraps an error so it converts into any Result<T, E>.
template <class E>
Unexpected<std::decay_t<E>> Err(E&& e) {
  return Unexpected<std::decay_t<E>>{std::forward<E>(e)};
}

// Holds either the value at index 0 or the error at index 1. The index, not the type, decides, and
// moving the content out does not change what ok() reports.
template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  // Lets a function return something T can be built from, such as a string literal for a
  // std::string. The constraints leave T itself to the constructor above and keep this template
  // from capturing copies of a Result.
  template <class U>
    requires std::is_constructible_v<T, U&&> && (!std::is_same_v<std::decay_t<U>, Result>) &&
             (!std::is_same_v<std::decay_t<U>, T>)
  Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}
  template <class G>
  Result(Unexpected<G> e) : v_(std::in_place_index<1>, E(std::move(e.error))) {}

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  // Check ok() first. With NDEBUG the assert is gone, and std::get throws std::bad_variant_access
  // when the other alternative is held.
  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { assert(!ok()); return std::get<1>(v_); }
  const E& error() const& { assert(!ok()); return std::get<1>(v_); }
  E&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

  // Returns a copy of the value even when called on a temporary, and fallback is evaluated by the
  // caller in either case.
  template <class U>
  T value_or(U&& fallback) const& {
    return ok() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  std::variant<T, E> v_;
};

// A variant cannot hold void, so success is the absence of an error: a default-constructed Result,
// as in "return {};", is a success.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  template <class G>
  Result(Unexpected<G> e) : err_(E(std::move(e.error))) {}

  bool ok() const noexcept { return !err_.has_value(); }
  explicit operator bool() const noexcept { return ok(); }
  void value() const { assert(ok()); }
  E& error() & { assert(!ok()); return *err_; }
  const E& error() const& { assert(!ok()); return *err_; }
  E&& error() && { assert(!ok()); return std::move(*err_); }

 private:
  std::optional<E> err_;
};

// Returns early with the error of a failed Result expression, else yields nothing.
#define BRISENDAL_TRY_VOID(expr)                          \
  do {                                                    \
    auto&& brisendal_try_r_ = (expr);                     \
    if (!brisendal_try_r_.ok())                           \
      return ::common::Err(std::move(brisendal_try_r_).error()); \
  } while (0)

}  // namespace common
