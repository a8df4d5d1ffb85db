#pragma once
// Reading a command's arguments from its call, before the body does anything else.
//
// A body names its arguments once, in reading order, by key and type:
//
//   CommandReply delete_profile(const CommandCall& call) {
//     auto [profile_id, confirmed] = TRY_ARGS(read_args<Uuid, bool>(call, "profileId", "confirmed"));
//     ...
//   }
//   asio::awaitable<CommandReply> runtime_logs(CommandCall call) {
//     auto [limit] = CO_TRY_ARGS(read_args<ReadAs<std::optional<std::uint64_t>, json::UsizeReader>>(call, "limit"));
//     ...
//   }
//
// A type is read by its json::Reader (strings, booleans, the integer kinds with their ranges, Uuid,
// enumerations, records, lists). `std::optional<T>` makes an argument optional: a missing key or
// null gives no value. `ReadAs<T, R>` reads T (or the T inside an optional) with reader R instead of
// T's own, for a kind whose errors name it differently (a machine-word count: json::UsizeReader).
//
// The arguments are read in order and the first failure ends the reading: the call's error value is
// then the plain string "invalid args `{key}` for command `{command}`: {detail}", which TRY_ARGS
// returns (CO_TRY_ARGS co_returns) as the body's error reply; the body goes no further.

#include <concepts>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "app/command.h"
#include "util/json_read.h"

namespace brimvale::app {

// Reads T (or the T inside std::optional<T>) with reader R.
template <typename T, typename R>
struct ReadAs {};

// "invalid args `{key}` for command `{command}`: {detail}".
[[nodiscard]] IpcValue argument_error(std::string_view key, std::string_view command, std::string_view detail);

// The value under `key`, or nullptr when there is none (a payload that is not an object has no keys;
// a null value is returned as a value). The failures are the argument error of the raw-bytes payload
// and, when `required`, that of a missing key.
[[nodiscard]] std::expected<const json::Value*, IpcValue> find_argument(const CommandCall& call, std::string_view key,
                                                                        bool required);

namespace detail {

template <typename T>
struct ArgumentKind {
  using Value = T;
  using Reader = json::Reader<T>;
  static constexpr bool optional = false;
};
template <typename T>
struct ArgumentKind<std::optional<T>> {
  using Value = std::optional<T>;
  using Reader = json::Reader<T>;
  static constexpr bool optional = true;
};
template <typename T, typename R>
struct ArgumentKind<ReadAs<T, R>> : ArgumentKind<T> {
  using Reader = R;
};

template <typename Inner, typename R>
json::Read<void> read_with(json::Source& source, void* out) {
  *static_cast<Inner*>(out) = JSON_TRY(R::read(source));
  return {};
}

// Reads one argument into `out`; false (with `failure` set) ends the reading.
template <typename Spec>
bool read_argument(const CommandCall& call, std::string_view key, typename ArgumentKind<Spec>::Value& out,
                   std::optional<IpcValue>& failure) {
  using Kind = ArgumentKind<Spec>;
  auto found = find_argument(call, key, !Kind::optional);
  if (!found) {
    failure = std::move(found).error();
    return false;
  }
  const json::Value* value = *found;
  if constexpr (Kind::optional) {
    if (value == nullptr || std::holds_alternative<std::nullptr_t>(value->data)) return true;
    using Inner = typename Kind::Value::value_type;
    Inner inner{};
    auto read = json::read_value_into(*value, &read_with<Inner, typename Kind::Reader>, &inner);
    if (!read) {
      failure = argument_error(key, call.command, read.error().text);
      return false;
    }
    out = std::move(inner);
  } else {
    auto read = json::read_value_into(*value, &read_with<typename Kind::Value, typename Kind::Reader>, &out);
    if (!read) {
      failure = argument_error(key, call.command, read.error().text);
      return false;
    }
  }
  return true;
}

}  // namespace detail

template <typename... Specs>
using Arguments = std::tuple<typename detail::ArgumentKind<Specs>::Value...>;

// The arguments of `call` under `keys`, one key per type, read in that order.
template <typename... Specs, typename... Keys>
  requires(sizeof...(Specs) == sizeof...(Keys) && (std::convertible_to<const Keys&, std::string_view> && ...))
[[nodiscard]] std::expected<Arguments<Specs...>, IpcValue> read_args(const CommandCall& call, const Keys&... keys) {
  Arguments<Specs...> values{};
  std::optional<IpcValue> failure;
  const std::string_view names[] = {std::string_view(keys)...};
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (... && detail::read_argument<Specs>(call, names[I], std::get<I>(values), failure));
  }(std::index_sequence_for<Specs...>{});
  if (failure) return std::unexpected(std::move(*failure));
  return values;
}

}  // namespace brimvale::app

// `auto [a, b] = TRY_ARGS(read_args<A, B>(call, "a", "b"));` in a body returning CommandReply.
#define TRY_ARGS(expr)                                                               \
  ({                                                                                 \
    auto brimvale_args_ = (expr);                                                    \
    if (!brimvale_args_.has_value()) return std::unexpected(std::move(brimvale_args_).error()); \
    std::move(*brimvale_args_);                                                      \
  })

// The same inside a task body (a coroutine giving CommandReply).
#define CO_TRY_ARGS(expr)                                                            \
  ({                                                                                 \
    auto brimvale_args_ = (expr);                                                    \
    if (!brimvale_args_.has_value()) co_return std::unexpected(std::move(brimvale_args_).error()); \
    std::move(*brimvale_args_);                                                      \
  })
