#pragma once
// Result plumbing: every fallible operation returns Result<T>; TRY propagates a failure in one word.

#include <expected>
#include <utility>

#include "util/app_error.h"

namespace brimvale {

// An alias cannot carry [[nodiscard]]; the functions returning Result carry it instead.
template <typename T>
using Result = std::expected<T, AppError>;

using Unexpected = std::unexpected<AppError>;

// Shorthand for `return fail(AppError::io("..."));` inside a function returning Result<T>.
inline Unexpected fail(AppError error) { return Unexpected(std::move(error)); }

namespace detail {
template <typename T, typename E>
T take_value(std::expected<T, E>&& result) {
  return std::move(*result);
}
template <typename E>
void take_value(std::expected<void, E>&&) {}
}  // namespace detail

}  // namespace brimvale

// `auto value = TRY(expr);` in a function returning Result<U>: yields the value or returns the error.
#define TRY(expr)                                                                  \
  ({                                                                               \
    auto brimvale_try_result_ = (expr);                                            \
    if (!brimvale_try_result_.has_value())                                         \
      return ::brimvale::Unexpected(std::move(brimvale_try_result_).error());      \
    ::brimvale::detail::take_value(std::move(brimvale_try_result_));               \
  })

// The same inside a coroutine returning Result<U> (co_return instead of return).
#define CO_TRY(expr)                                                               \
  ({                                                                               \
    auto brimvale_try_result_ = (expr);                                            \
    if (!brimvale_try_result_.has_value())                                         \
      co_return ::brimvale::Unexpected(std::move(brimvale_try_result_).error());   \
    ::brimvale::detail::take_value(std::move(brimvale_try_result_));               \
  })
