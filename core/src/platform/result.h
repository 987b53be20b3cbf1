// A small result type: a value or an error, standing in for std::expected,
// which this toolchain does not have. Failures are values and never thrown.
#pragma once

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace brindlex {

template <class T, class E>
class [[nodiscard]] Expected {
 public:
  Expected(const T& value) : v_(std::in_place_index<0>, value) {}
  Expected(T&& value) : v_(std::in_place_index<0>, std::move(value)) {}
  Expected(const E& error) : v_(std::in_place_index<1>, error) {}
  Expected(E&& error) : v_(std::in_place_index<1>, std::move(error)) {}
  template <class U>
    requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, T> &&
             !std::is_same_v<std::decay_t<U>, E> && !std::is_same_v<std::decay_t<U>, Expected>)
  Expected(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const E& error() const& {
    assert(!ok());
    return std::get<1>(v_);
  }
  E&& error() && {
    assert(!ok());
    return std::get<1>(std::move(v_));
  }

 private:
  std::variant<T, E> v_;
};

// The value-less form: success, or an error. The error is held only when
// there is one, so a success costs no construction of E: hot per-cell writes
// return this.
template <class E>
class [[nodiscard]] Expected<void, E> {
 public:
  Expected() = default;
  Expected(const E& error) : err_(error) {}
  Expected(E&& error) : err_(std::move(error)) {}

  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  void value() const { assert(ok()); }
  const E& error() const& {
    assert(!ok());
    return *err_;
  }
  E&& error() && {
    assert(!ok());
    return std::move(*err_);
  }

 private:
  std::optional<E> err_;
};

}  // namespace brindlex

// Propagates the error of an expression that returns an Expected.
#define BX_TRY(expr)                                     \
  do {                                                   \
    auto bx_try_result_ = (expr);                        \
    if (!bx_try_result_.ok()) return std::move(bx_try_result_).error(); \
  } while (0)

#define BX_CONCAT_INNER_(a, b) a##b
#define BX_CONCAT_(a, b) BX_CONCAT_INNER_(a, b)
// Declares `decl` from the value of an Expected expression, or returns its error.
#define BX_ASSIGN_OR_RETURN(decl, expr) BX_ASSIGN_OR_RETURN_IMPL_(BX_CONCAT_(bx_r_, __LINE__), decl, expr)
#define BX_ASSIGN_OR_RETURN_IMPL_(tmp, decl, expr) \
  auto tmp = (expr);                               \
  if (!tmp.ok()) return std::move(tmp).error();    \
  decl = std::move(tmp).value()
