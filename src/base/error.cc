// Construction of operating-system errors and the diagnostic chain text.
#include "base/error.h"

#include <cstring>

#include <asio/error.hpp>

namespace karvelo {

// The mapping loses detail: EACCES and EPERM both give kPermissionDenied, and a number without a
// case gives kOther. Code that must tell such errors apart needs os_code(), which Error::os fills
// in.
ErrorKind error_kind_from_errno(int errnum) {
  switch (errnum) {
    case ENOENT:
      return ErrorKind::kNotFound;
    case EACCES:
    case EPERM:
      return ErrorKind::kPermissionDenied;
    case ECONNREFUSED:
      return ErrorKind::kConnectionRefused;
    case ECONNRESET:
      return ErrorKind::kConnectionReset;
    case ECONNABORTED:
      return ErrorKind::kConnectionAborted;
    case ENOTCONN:
      return ErrorKind::kNotConnected;
    case EADDRINUSE:
      return ErrorKind::kAddrInUse;
    case EADDRNOTAVAIL:
      return ErrorKind::kAddrNotAvailable;
    case EPIPE:
      return ErrorKind::kBrokenPipe;
    case EEXIST:
      return ErrorKind::kAlreadyExists;
    case EAGAIN:
      return ErrorKind::kWouldBlock;
    case EINVAL:
      return ErrorKind::kInvalidInput;
    case ETIMEDOUT:
      return ErrorKind::kTimedOut;
    case EINTR:
      return ErrorKind::kInterrupted;
    case ENOMEM:
      return ErrorKind::kOutOfMemory;
    default:
      return ErrorKind::kOther;
  }
}

Error Error::os(int errnum) {
  // Holds the text when strerror_r has to build it, so it must stay alive until the message string
  // has copied from `text`.
  char buf[256];
  // GNU strerror_r returns the text, possibly not in buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  Error e(error_kind_from_errno(errnum),
          std::string(text) + " (os error " + std::to_string(errnum) + ")");
  // The constructor leaves os_code_ at 0, so the raw number is stored here.
  e.os_code_ = errnum;
  return e;
}

Error Error::from(const std::error_code& ec) {
  if (ec.category() == std::system_category() ||
      ec.category() == std::generic_category() ||
      ec.category() == asio::system_category()) {
    return os(ec.value());
  }
  // Asio keeps eof in a category of its own, so it gets past the test above and its value is never
  // read as an errno; os_code() stays 0.
  if (ec == asio::error::eof) {
    return Error(ErrorKind::kUnexpectedEof, "unexpected end of file");
  }
  return Error(ErrorKind::kOther, ec.message());
}

std::string Error::chain() const {
  std::string out = message_;
  // Starts at the cause because message_ is already in `out`; an error without a cause yields its
  // message alone.
  for (const Error* c = cause(); c != nullptr; c = c->cause()) {
    out += ": ";
    out += c->message();
  }
  return out;
}

}  // namespace karvelo
