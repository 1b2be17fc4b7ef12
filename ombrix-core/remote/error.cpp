#include "ombrix-core/remote/error.hpp"

#include <nlohmann/json.hpp>

namespace ombrix_core::remote::error {

Error Error::api(std::string text) {
  Error e(ErrorKind::Api);
  e.value_ = std::move(text);
  return e;
}

Error Error::http(HttpError error) {
  Error e(ErrorKind::Http);
  e.value_ = std::move(error);
  return e;
}

Error Error::url(UrlError error) {
  Error e(ErrorKind::Url);
  e.value_ = std::move(error);
  return e;
}

std::string_view kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::NotAuthenticated: return "NotAuthenticated";
    case ErrorKind::PermissionDenied: return "PermissionDenied";
    case ErrorKind::NotFound: return "NotFound";
    case ErrorKind::PreconditionFailed: return "PreconditionFailed";
    case ErrorKind::Unsupported: return "Unsupported";
    case ErrorKind::NotQuillmere: return "NotQuillmere";
    case ErrorKind::Api: return "Api";
    case ErrorKind::Http: return "Http";
    case ErrorKind::Url: return "Url";
  }
  return "Api";
}

std::string Error::display() const {
  switch (kind_) {
    case ErrorKind::NotAuthenticated: return "not authenticated";
    case ErrorKind::PermissionDenied: return "permission denied";
    case ErrorKind::NotFound: return "not found";
    case ErrorKind::PreconditionFailed: return "precondition failed";
    case ErrorKind::Unsupported: return "not supported by this server";
    case ErrorKind::NotQuillmere: return "not a Quillmere server";
    case ErrorKind::Api: return "api error: " + *api_text();
    case ErrorKind::Http: return http_error()->text;
    case ErrorKind::Url: return "invalid url: " + url_error()->text;
  }
  return {};
}

namespace {
// A quoted, escaped text, as a debug form shows strings.
std::string quoted(const std::string& text) { return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }
}  // namespace

std::string Error::debug() const {
  std::string name(kind_name(kind_));
  switch (kind_) {
    case ErrorKind::Api: return name + "(" + quoted(*api_text()) + ")";
    case ErrorKind::Http: {
      const HttpError& h = *http_error();
      return name + "(HttpError { code: " + std::to_string(h.code) + ", text: " + quoted(h.text) + " })";
    }
    case ErrorKind::Url: return name + "(" + quoted(url_error()->text) + ")";
    default: return name;
  }
}

std::optional<std::string> Error::source() const {
  if (kind_ == ErrorKind::Url) return url_error()->text;
  if (kind_ == ErrorKind::Http) return http_error()->source;
  return std::nullopt;
}

IoError to_io_error(Error error) {
  switch (error.kind()) {
    case ErrorKind::PermissionDenied: return IoError::of_kind(IoKind::PermissionDenied);
    case ErrorKind::NotFound: return IoError::of_kind(IoKind::NotFound);
    default: {
      std::string text = error.display();
      return IoError::wrapping(IoKind::Other, std::move(text), std::move(error));
    }
  }
}

}  // namespace ombrix_core::remote::error
