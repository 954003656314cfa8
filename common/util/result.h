// Errors as values: an operation returns Status (nothing on success) or
// Result<T>; a failure carries one message text, which may be empty and may
// hold newlines of its own.
#pragma once

#include <expected>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace zarn {

struct Error {
  std::string message;
  // The run's exit status when this failure ends it. A command that has
  // reported its outcome itself (check's findings) ends with another status
  // and, with an empty message, writes nothing more.
  int exit_status = 1;
};

using Status = std::expected<void, Error>;

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error{std::move(message)});
}

template <class... Args>
std::unexpected<Error> failf(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected(Error{fmt::format(format, std::forward<Args>(args)...)});
}

// Passes a failed Status or Result on, keeping call sites flat:
//   TRY(step());
#define TRY(expr)                                    \
  do {                                               \
    if (auto&& try_result_ = (expr); !try_result_) { \
      return std::unexpected(try_result_.error());   \
    }                                                \
  } while (0)

// Declares or assigns the value of a Result, passing a failure on:
//   TRY_ASSIGN(auto fqdn, GetFQDN());
//   TRY_ASSIGN(const std::string address, IPof("lxdbr0"));
// `target` may be a declaration, so it cannot stand in parentheses.
#define TRY_ASSIGN(target, expr)                                         \
  auto ZARN_TRY_NAME(try_value_, __LINE__) = (expr);                     \
  if (!ZARN_TRY_NAME(try_value_, __LINE__)) {                            \
    return std::unexpected(ZARN_TRY_NAME(try_value_, __LINE__).error()); \
  }                                                                      \
  target = std::move(*ZARN_TRY_NAME(try_value_, __LINE__))  // NOLINT(bugprone-macro-parentheses)

#define ZARN_TRY_NAME(prefix, line) ZARN_TRY_NAME_(prefix, line)
#define ZARN_TRY_NAME_(prefix, line) prefix##line

}  // namespace zarn
