#pragma once
// Sign-in helpers: the address of the server's sign-in page, and the bearer token made of the session cookies
// that the web view holds once that page reached the token endpoint. Pure functions; safe from any thread.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ombrix_core::remote::quillmere {

// "{server}/login?next={P}", P being the path of "{server}/api/session/token" as a URL parser writes it
// ("/api/session/token" when that text does not parse as an absolute URL). `server` is used unchanged.
std::string login_url(std::string_view server);

// The values of the cookies named "auth" (number 0) or "auth" followed by an unsigned decimal number that fits
// 32 bits (an optional '+', leading zeros allowed), ordered by that number (stable for equal numbers) and
// joined; the empty text when none qualifies.
std::string assemble_token(const std::vector<std::pair<std::string, std::string>>& cookies);

}  // namespace ombrix_core::remote::quillmere
