/*
 * Builds `IoError` values from a kind alone with its standard text, from free text as `Other`, or
 * from an OS error number mapped to a kind, with the number kept in `os_code`. A `std::error_code`
 * of the generic or system category takes the errno path; a code of any other category keeps only
 * its message, as `Other`.
 */
#include "ombrix-core/io_error.hpp"

#include <cerrno>
#include <cstring>
#include <string>

namespace ombrix_core {

std::string_view kind_text(IoKind kind) {
  switch (kind) {
    case IoKind::NotFound: return "entity not found";
    case IoKind::PermissionDenied: return "permission denied";
    case IoKind::AlreadyExists: return "entity already exists";
    case IoKind::InvalidInput: return "invalid input parameter";
    case IoKind::InvalidData: return "invalid data";
    case IoKind::TimedOut: return "timed out";
    case IoKind::UnexpectedEof: return "unexpected end of file";
    case IoKind::StorageFull: return "no storage space";
    case IoKind::Interrupted: return "operation interrupted";
    case IoKind::Unsupported: return "unsupported";
    case IoKind::Other: return "other error";
  }
  // Reached only when `kind` holds a value outside the enumerators, such as an integer cast to
  // `IoKind`.
  return "other error";
}

IoError IoError::of_kind(IoKind kind) { return IoError{kind, std::string(kind_text(kind)), 0, {}}; }

IoError IoError::other(std::string text) { return IoError{IoKind::Other, std::move(text), 0, {}}; }

// Several errno values share one kind (ENOTDIR counts as not found, EROFS as permission denied);
// any value not listed, 0 included, maps to `Other`.
static IoKind kind_of_errno(int err) {
  switch (err) {
    case ENOENT: case ENOTDIR: return IoKind::NotFound;
    case EACCES: case EPERM: case EROFS: return IoKind::PermissionDenied;
    case EEXIST: return IoKind::AlreadyExists;
    case EINVAL: case ENAMETOOLONG: return IoKind::InvalidInput;
    case ETIMEDOUT: return IoKind::TimedOut;
    case ENOSPC: case EDQUOT: return IoKind::StorageFull;
    case EINTR: return IoKind::Interrupted;
    case ENOTSUP: return IoKind::Unsupported;
    default: return IoKind::Other;
  }
}

IoError IoError::from_errno(int err) {
  std::string msg = std::strerror(err);
  msg += " (os error " + std::to_string(err) + ")";
  return IoError{kind_of_errno(err), std::move(msg), err, {}};
}

IoError IoError::from_error_code(const std::error_code& ec) {
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
    return from_errno(ec.value());
  }
  return other(ec.message());
}

}  // namespace ombrix_core
