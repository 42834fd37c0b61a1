#pragma once
// Errors are values: every operation that handles outside input returns
// Result<T> (std::expected) whose error carries a lower-case message, wrapped
// with a prefix as it travels up ("failed to load config: <cause>").

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace vantrel {

struct Error {
  std::string message;
  const std::string& what() const { return message; }
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected(Error{std::move(message)});
}

// "prefix: cause"
inline Error Wrap(std::string_view prefix, const Error& cause) {
  std::string m;
  m.reserve(prefix.size() + 2 + cause.message.size());
  m.append(prefix).append(": ").append(cause.message);
  return Error{std::move(m)};
}

inline std::unexpected<Error> FailWrap(std::string_view prefix, const Error& cause) {
  return std::unexpected(Wrap(prefix, cause));
}

inline Status Ok() { return {}; }

}  // namespace vantrel
