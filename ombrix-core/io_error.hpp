#pragma once
// The I/O error value shared by every layer that touches files or streams.
//
// An `IoError` is a kind (what a caller may branch on) plus a display text. It may carry an inner error of a
// higher layer (the remote store's `Error` travelling through a byte stream or a platform callback); the inner
// value can be taken back out with `inner_as<T>()`. Plain value: copy and move freely between threads.

#include <any>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

namespace ombrix_core {

enum class IoKind {
  NotFound,
  PermissionDenied,
  AlreadyExists,
  InvalidInput,
  InvalidData,
  TimedOut,
  UnexpectedEof,
  StorageFull,
  Interrupted,
  Unsupported,
  Other,
};

// The standard text of a kind ("entity not found", "permission denied", ...).
std::string_view kind_text(IoKind kind);

struct IoError {
  IoKind kind = IoKind::Other;
  std::string text;  // the display text; the kind's standard text when built from a kind alone
  int os_code = 0;   // errno when the error came from the operating system, else 0
  std::any inner;    // an error of a higher layer wrapped by this one, or empty

  static IoError of_kind(IoKind kind);
  static IoError other(std::string text);
  // From an errno value: the kind it maps to and the system's message with "(os error N)".
  static IoError from_errno(int err);
  static IoError from_error_code(const std::error_code& ec);
  template <class T>
  static IoError wrapping(IoKind kind, std::string text, T inner_error) {
    return IoError{kind, std::move(text), 0, std::any(std::move(inner_error))};
  }

  template <class T>
  const T* inner_as() const {
    return std::any_cast<T>(&inner);
  }
  const std::string& display() const { return text; }
};

template <class T>
using IoResult = std::expected<T, IoError>;

}  // namespace ombrix_core
