/*
 * Decides whether an SSH server's host key is listed for one host in known_hosts text. lookup
 * walks the text line by line and tests each line's host patterns against the look-up text through
 * applies, which uses plain equality or a salted HMAC-SHA1 in hashed_match. For a matching line,
 * it decodes the key with decode_base64 and compares it with the server blob only when blob_type
 * reports the same key type. lookup_file reads the file and turns read errors into answers;
 * Verifier::check_host_key applies this to one connection's host and port.
 */
#include "ombrix-core/remote/sftp/known_hosts.hpp"

#include <array>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "ombrix-core/os/os.hpp"
#include "ombrix-core/text/text.hpp"

namespace ombrix_core::remote::sftp::known_hosts {

namespace {

constexpr std::size_t kMaxFile = 16 * 1024 * 1024;

// Gives the 6-bit value of a standard-alphabet character, or -1 for anything else; decode_base64
// handles '=' before calling this.
int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::optional<std::string> decode_base64(std::string_view in) {
  std::string text;
  text.reserve(in.size());
  for (char c : in) {
    if (c != '\r' && c != '\n') text.push_back(c);
  }
  // Only CR and LF are stripped before this length check; any other whitespace reaches b64_value
  // and fails. Empty input decodes to an empty string.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      if (c == '=') {
        if (!last || k < 2) return std::nullopt;
        ++pad;
        v[k] = 0;
      } else {
        if (pad > 0) return std::nullopt;  // data after padding
        v[k] = b64_value(c);
        if (v[k] < 0) return std::nullopt;
      }
    }
    // For example, "TWE=" gives v = 19, 22, 4, 0 and n = 0x4D6100. With pad 1 the low byte is
    // zero, so the output is "Ma".
    std::uint32_t n = (std::uint32_t(v[0]) << 18) | (std::uint32_t(v[1]) << 12) | (std::uint32_t(v[2]) << 6) |
                      std::uint32_t(v[3]);
    // Bits past the last whole byte must be zero, which gives each byte string exactly one
    // accepted encoding.
    if (pad == 2 && (n & 0xFFFF) != 0) return std::nullopt;
    if (pad == 1 && (n & 0xFF) != 0) return std::nullopt;
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xFF));
  }
  return out;
}

namespace {

// The key type named at the start of a public-key blob, or none when the blob is too short for it.
std::optional<std::string_view> blob_type(std::string_view blob) {
  if (blob.size() < 4) return std::nullopt;
  std::uint32_t n = (std::uint32_t(std::uint8_t(blob[0])) << 24) | (std::uint32_t(std::uint8_t(blob[1])) << 16) |
                    (std::uint32_t(std::uint8_t(blob[2])) << 8) | std::uint32_t(std::uint8_t(blob[3]));
  // The bound is checked as size - 4, which cannot underflow after the check above, rather than as
  // 4 + n, which could overflow.
  if (n > blob.size() - 4) return std::nullopt;
  return blob.substr(4, n);
}

bool hashed_match(std::string_view entry, std::string_view text) {
  // entry: "|1|" salt "|" hash
  std::string_view rest = entry.substr(3);
  auto bar = rest.find('|');
  if (bar == std::string_view::npos) return false;
  auto salt = decode_base64(rest.substr(0, bar));
  auto hash = decode_base64(rest.substr(bar + 1));
  if (!salt || !hash || hash->size() != 20) return false;
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int len = 0;
  if (!HMAC(EVP_sha1(), salt->data(), static_cast<int>(salt->size()),
            reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac.data(), &len) ||
      len != 20) {
    return false;
  }
  return std::string_view(reinterpret_cast<const char*>(mac.data()), len) == *hash;
}

bool applies(std::string_view patterns, std::string_view text) {
  while (true) {
    auto comma = patterns.find(',');
    std::string_view entry = patterns.substr(0, comma);
    // An empty entry, from ",," or a trailing comma, matches only an empty look-up text.
    if (entry.starts_with("|1|") ? hashed_match(entry, text) : entry == text) return true;
    if (comma == std::string_view::npos) return false;
    patterns.remove_prefix(comma + 1);
  }
}

}  // namespace

std::string lookup_text(std::string_view host, std::uint16_t port) {
  // For example, host "example.org" on port 2222 gives "[example.org]:2222".
  if (port == 22) return std::string(host);
  return "[" + std::string(host) + "]:" + std::to_string(port);
}

Answer lookup(std::string_view contents, std::string_view text, std::string_view server_key) {
  // One byte that is not UTF-8 anywhere in the file fails every host, not just the line it is on.
  if (!ombrix_core::text::is_utf8(contents)) return Answer::Failed;
  // If the server blob has no readable type, no line can match, so the result is NotListed unless
  // a line fails first.
  auto server_type = blob_type(server_key);
  bool matched = false;
  while (!contents.empty()) {
    auto lf = contents.find('\n');
    std::string_view line = contents.substr(0, lf);
    contents.remove_prefix(lf == std::string_view::npos ? contents.size() : lf + 1);
    // Only a '#' in the first column starts a comment. Lines with fewer than two spaces are
    // skipped as unparsable.
    if (line.starts_with('#')) continue;
    auto s1 = line.find(' ');
    if (s1 == std::string_view::npos) continue;
    auto s2 = line.find(' ', s1 + 1);
    if (s2 == std::string_view::npos) continue;
    std::string_view patterns = line.substr(0, s1);
    std::string_view key_text = line.substr(s2 + 1);
    key_text = key_text.substr(0, key_text.find(' '));
    if (!applies(patterns, text)) continue;
    auto key = decode_base64(key_text);
    // A key that does not decode fails the lookup only on a line whose patterns apply to this
    // host.
    if (!key) return Answer::Failed;
    auto type = blob_type(*key);
    if (!type || !server_type || *type != *server_type) continue;
    // The lookup returns at once, so a same-type line with another key fails even when an earlier
    // line listed the right key.
    if (*key != server_key) return Answer::Failed;  // a changed key
    matched = true;
  }
  return matched ? Answer::Listed : Answer::NotListed;
}

Answer lookup_file(const std::filesystem::path& file, std::string_view text, std::string_view server_key) {
  auto contents = os::read_file(file, kMaxFile);
  if (!contents) {
    auto kind = contents.error().kind;
    return kind == IoKind::NotFound || kind == IoKind::PermissionDenied ? Answer::NotListed : Answer::Failed;
  }
  return lookup(*contents, text, server_key);
}

bool Verifier::check_host_key(const ServerKey& key) const {
  if (insecure) return true;
  // A certificate is refused even when a known_hosts path is set.
  if (key.certificate || !known_hosts) return false;
  return lookup_file(*known_hosts, lookup_text(host, port), key.blob) == Answer::Listed;
}

}  // namespace ombrix_core::remote::sftp::known_hosts
