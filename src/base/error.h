// The error value every layer of karvelo returns: a kind, a message and an
// optional cause, which is itself an error. `Result<T>` carries either a value
// or such an error. Nothing here prints; printing is left to the front end and
// to the session's background task.
#pragma once

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

namespace karvelo {

// The operating system's error kinds, as far as the program tells them apart.
enum class ErrorKind {
  kOther,
  kNotFound,
  kPermissionDenied,
  kConnectionRefused,
  kConnectionReset,
  kConnectionAborted,
  kNotConnected,
  kAddrInUse,
  kAddrNotAvailable,
  kBrokenPipe,
  kAlreadyExists,
  kWouldBlock,
  kInvalidInput,
  kInvalidData,
  kTimedOut,
  kWriteZero,
  kInterrupted,
  kUnexpectedEof,
  kOutOfMemory,
};

class [[nodiscard]] Error {
 public:
  Error(ErrorKind kind, std::string message,
        std::shared_ptr<const Error> cause = nullptr)
      : kind_(kind), message_(std::move(message)), cause_(std::move(cause)) {}

  // An error of kind other with the given message.
  static Error other(std::string message) {
    return Error(ErrorKind::kOther, std::move(message));
  }
  // The operating system's error `errnum`: its description followed by
  // " (os error N)", with the kind derived from the number.
  static Error os(int errnum);
  // The last operating system error (errno).
  static Error last_os() { return os(errno); }
  // An error from a `std::error_code` (system or Asio category); system
  // errors take the form of `os`.
  static Error from(const std::error_code& ec);
  // A new layer: `message` caused by `cause`, of kind `kind`.
  static Error wrap(std::string message, Error cause,
                    ErrorKind kind = ErrorKind::kOther) {
    return Error(kind, std::move(message),
                 std::make_shared<const Error>(std::move(cause)));
  }

  ErrorKind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }
  // The operating-system error number, or 0 when the error did not come
  // from the operating system.
  int os_code() const { return os_code_; }

  // The whole chain, outermost first, joined with ": " (diagnostics only).
  std::string chain() const;

 private:
  ErrorKind kind_;
  std::string message_;
  std::shared_ptr<const Error> cause_;
  int os_code_ = 0;
};

// The kind that an errno value stands for.
ErrorKind error_kind_from_errno(int errnum);

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  void value() const {}

  const Error& error() const& { return *error_; }
  Error&& error() && { return std::move(*error_); }

 private:
  std::optional<Error> error_;
};

// Success of a `Result<void>`.
inline Result<void> ok() { return {}; }

}  // namespace karvelo
