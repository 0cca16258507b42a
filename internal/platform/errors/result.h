// Result<T>: either a value of type T or an Error. Result<void> carries only success or an
// Error. Results are [[nodiscard]]; the macros below keep call sites flat:
//
//   ORVA_RETURN_IF_ERROR(store.Save(cert));          // Result<void> or any Result<T>
//   ORVA_ASSIGN_OR_RETURN(auto cert, store.Get(id)); // binds the value or returns the error
//
// Accessing value() of a failed result (or error() of a successful one) is a programming error
// and aborts.
#pragma once

#include <cstdlib>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "internal/platform/errors/error.h"

namespace orva::platform::errors {

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT
  template <typename U>
    requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::decay_t<U>, T> &&
             !std::is_same_v<std::decay_t<U>, Error> && !std::is_same_v<std::decay_t<U>, Result>)
  Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}  // NOLINT

  [[nodiscard]] bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  [[nodiscard]] T& value() & { Check(true); return std::get<0>(v_); }
  [[nodiscard]] const T& value() const& { Check(true); return std::get<0>(v_); }
  [[nodiscard]] T&& value() && { Check(true); return std::get<0>(std::move(v_)); }
  [[nodiscard]] const Error& error() const { Check(false); return std::get<1>(v_); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  void Check(bool want_ok) const {
    if (ok() != want_ok) std::abort();
  }
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT: implicit by design

  [[nodiscard]] bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  [[nodiscard]] const Error& error() const {
    if (ok()) std::abort();
    return *error_;
  }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

// Success for Result<void>.
inline Status Ok() { return Status(); }

}  // namespace orva::platform::errors

#define ORVA_CONCAT_INNER_(a, b) a##b
#define ORVA_CONCAT_(a, b) ORVA_CONCAT_INNER_(a, b)

// Evaluates `expr` (any Result); returns its error from the enclosing function when it failed.
#define ORVA_RETURN_IF_ERROR(expr)                                    \
  do {                                                                \
    auto&& orva_result_ = (expr);                                     \
    if (!orva_result_.ok()) return orva_result_.error();              \
  } while (false)

// Evaluates `expr` (a Result<T>); on success binds its value to `lhs`, otherwise returns the
// error from the enclosing function.
#define ORVA_ASSIGN_OR_RETURN(lhs, expr) \
  ORVA_ASSIGN_OR_RETURN_IMPL_(ORVA_CONCAT_(orva_result_, __LINE__), lhs, expr)
#define ORVA_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                                \
  if (!tmp.ok()) return tmp.error();                \
  lhs = std::move(tmp).value()
