/*
 * Converts between the platform's UTF-16 paths and the engine's RelPath below the sync root. Paths
 * coming in from callbacks, change records and search location URLs lose the verbatim prefix and
 * drive, are matched against the root, and become '/'-separated relative paths. Paths going out
 * are joined under the root with '\' and get the verbatim prefix once long. Server names are
 * vetted before they become paths.
 */
#include "ombrix-windows/wire/paths.hpp"

#include <cstring>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "ombrix-core/text/text.hpp"
#include "platform/win32/files.hpp"
#include "platform/win32/path.hpp"

namespace ombrix_windows::wire {

namespace {

namespace text = ombrix_core::text;
namespace win32 = ombrix_platform::win32;

constexpr std::u16string_view kVerbatimWide = u"\\\\?\\";
constexpr std::string_view kVerbatim = "\\\\?\\";

bool is_separator(char16_t c) { return c == u'\\' || c == u'/'; }
bool is_letter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }
bool has_drive(std::u16string_view p) { return p.size() >= 2 && is_letter(p[0]) && p[1] == u':'; }

// A path taken apart as Windows compares paths: its drive (upper-cased, or 0), whether it starts at the
// volume's root, and its names without empty and "." ones.
struct Components {
  char16_t drive = 0;
  bool from_root = false;
  std::vector<std::u16string_view> names;
};

// Example: "\\?\c:\a\.\b\" gives drive 'C', from_root true and names {a, b}; the loop runs while
// start <= size, so a last name with no separator after it is still read.
Components components(std::u16string_view p) {
  Components out;
  if (p.starts_with(kVerbatimWide)) p.remove_prefix(kVerbatimWide.size());
  if (has_drive(p)) {
    out.drive = p[0] >= u'a' ? static_cast<char16_t>(p[0] - u'a' + u'A') : p[0];
    p.remove_prefix(2);
  }
  out.from_root = !p.empty() && is_separator(p.front());
  std::size_t start = 0;
  while (start <= p.size()) {
    std::size_t end = start;
    while (end < p.size() && !is_separator(p[end])) ++end;
    std::u16string_view name = p.substr(start, end - start);
    if (!name.empty() && name != u".") out.names.push_back(name);
    start = end + 1;
  }
  return out;
}

constexpr std::size_t kHeader = 12;  // next entry offset, action, name length: three 32-bit values

// Reads in host byte order at any alignment; the caller checks that the four bytes fit.
std::uint32_t u32_at(std::span<const std::uint8_t> bytes, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, bytes.data() + at, sizeof v);
  return v;
}

// XML 1.0 carries every character but the controls other than tab, LF and CR, surrogates, U+FFFE and U+FFFF.
bool xml_can_carry(std::string_view utf8) {
  for (std::size_t i = 0; i < utf8.size();) {
    auto d = text::decode_utf8(utf8, i);
    if (!d.valid || (d.code < 0x20 && d.code != '\t' && d.code != '\n' && d.code != '\r') || d.code == 0xFFFE ||
        d.code == 0xFFFF)
      return false;
    i += d.length;
  }
  return true;
}

}  // namespace

// A path that starts with a separator or a drive letter is kept as it is; any other is appended to
// cwd with one '\' between, so "x" under "C:\dir" gives "C:\dir\x".
IoResult<PlatformPath> absolute(std::u16string_view path, std::u16string_view cwd) {
  if (path.empty()) return std::unexpected(IoError::other("cannot make an empty path absolute"));
  if (is_separator(path.front()) || has_drive(path)) return PlatformPath(path);
  PlatformPath out(cwd);
  if (out.empty() || !is_separator(out.back())) out += u'\\';
  out += path;
  return out;
}

IoResult<PlatformPath> absolute(std::u16string_view path) {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return std::unexpected(IoError::from_error_code(ec));
  return absolute(path, win32::platform_path(cwd));
}

// Example: "\\?\C:\Sync\" becomes "\Sync", the form rel_path takes as its root.
std::string context_root(std::u16string_view absolute_root) {
  std::string text = text::utf8_from_utf16(absolute_root);
  std::string_view t = text;
  if (t.starts_with(kVerbatim)) t.remove_prefix(kVerbatim.size());
  if (t.size() >= 2 && t[1] == ':') t.remove_prefix(2);
  while (!t.empty() && t.back() == '\\') t.remove_suffix(1);
  return std::string(t);
}

// Example: root "\Sync" and "C:\sync\a\b.txt" give "a/b.txt", with case ignored; "C:\Syncer" fails
// because what follows the root does not start with '\'; the root itself gives the empty RelPath.
std::optional<RelPath> rel_path(std::string_view root, std::optional<std::u16string_view> platform_path) {
  if (!platform_path) return std::nullopt;
  std::string text = text::utf8_from_utf16(*platform_path);
  std::string_view p = text;
  if (p.starts_with(kVerbatim)) p.remove_prefix(kVerbatim.size());
  if (p.size() >= 2 && p[1] == ':') p.remove_prefix(2);
  while (!p.empty() && p.back() == '\\') p.remove_suffix(1);
  while (!p.empty() && p.front() == '\\') p.remove_prefix(1);
  while (!root.empty() && root.front() == '\\') root.remove_prefix(1);

  // ASCII case folding keeps every byte of a multi-byte character as it is, so equal prefixes end on a
  // character boundary of both texts.
  if (p.size() < root.size() || !text::iequals(p.substr(0, root.size()), root)) return std::nullopt;
  std::string_view rest = p.substr(root.size());
  if (rest.empty()) return RelPath();
  if (rest.front() != '\\') return std::nullopt;
  std::string inner(rest.substr(1));
  for (char& c : inner)
    if (c == '\\') c = '/';
  return RelPath(inner);
}

// The length test counts the UTF-8 bytes of the whole result, so only paths of kLongPathBytes or
// more get the verbatim prefix.
PlatformPath abs_of(std::u16string_view root, const RelPath& rel) {
  if (rel.is_root()) return PlatformPath(root);
  PlatformPath out(root);
  std::string_view rest = rel.view();
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view name = rest.substr(0, slash);
    if (out.empty() || !is_separator(out.back())) out += u'\\';
    out += text::utf16_from_utf8(name);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  if (text::utf8_from_utf16(out).size() >= kLongPathBytes && !out.starts_with(kVerbatimWide)) out.insert(0, kVerbatimWide);
  return out;
}

// Both sides go through components, so drive case, the verbatim prefix, '/' against '\' and "."
// names don't matter, while names are compared exactly; a ".." past the root refuses the path, as
// in "C:\R\a\..\b" under "C:\R".
std::optional<RelPath> below(std::u16string_view root, std::u16string_view path) {
  Components r = components(root), p = components(path);
  if (r.drive != p.drive || r.from_root != p.from_root || p.names.size() < r.names.size()) return std::nullopt;
  for (std::size_t i = 0; i < r.names.size(); ++i)
    if (r.names[i] != p.names[i]) return std::nullopt;
  std::string rest;
  for (std::size_t i = r.names.size(); i < p.names.size(); ++i) {
    if (p.names[i] == u"..") return std::nullopt;
    if (!rest.empty()) rest += '/';
    rest += text::utf8_from_utf16(p.names[i]);
  }
  return RelPath(rest);
}

// Each record is a 12-byte header followed by its name. A header or name that would run past the
// buffer, or an odd byte length, ends the walk. Old names of renames are skipped, names that are
// not valid UTF-16 are dropped, and a zero next offset marks the last record.
std::vector<RelPath> changed_paths(std::span<const std::uint8_t> records) {
  std::vector<RelPath> out;
  for (std::size_t at = 0;;) {
    if (records.size() < kHeader || at > records.size() - kHeader) break;
    std::uint32_t next = u32_at(records, at), action = u32_at(records, at + 4), length = u32_at(records, at + 8);
    if (length % 2 != 0 || length > records.size() - at - kHeader) break;
    if (action != win32::notify_action::kRenamedOldName) {
      std::u16string name(length / 2, u'\0');
      std::memcpy(name.data(), records.data() + at + kHeader, length);
      if (auto utf8 = text::utf8_from_utf16_strict(name)) {
        for (char& c : *utf8)
          if (c == '\\') c = '/';
        out.emplace_back(*utf8);
      }
    }
    if (next == 0) break;
    at += next;
  }
  return out;
}

std::optional<RelPath> location_folder(std::u16string_view root, std::u16string_view location_url) {
  constexpr std::string_view kScheme = "file:///";
  std::string url = text::utf8_from_utf16(location_url);
  if (!url.starts_with(kScheme)) return std::nullopt;
  // Invalid UTF-8 replaced: widening reads it that way.
  std::u16string path = text::utf16_from_utf8(text::percent_decode(std::string_view(url).substr(kScheme.size())));
  for (char16_t& c : path)
    if (c == u'/') c = u'\\';
  if (!has_drive(path)) path.insert(path.begin(), u'\\');
  return below(root, path);
}

// Rejects "..", names that XML cannot carry, and any '\', ':', control byte or DEL, so a name can
// neither climb out of its folder nor hold a separator.
bool plain_name(std::string_view name) {
  if (name == ".." || !xml_can_carry(name)) return false;
  for (unsigned char c : name)
    if (c == '\\' || c == ':' || c < 0x20 || c == 0x7F) return false;
  return true;
}

// Example: "/docs/a.txt/" is checked as "docs" and "a.txt" and gives root\docs\a.txt; one name
// that fails plain_name refuses the whole path.
std::optional<PlatformPath> hit_path(std::u16string_view root, std::string_view server_path) {
  while (server_path.starts_with('/')) server_path.remove_prefix(1);
  while (server_path.ends_with('/')) server_path.remove_suffix(1);
  for (std::string_view rest = server_path; !rest.empty();) {
    std::size_t slash = rest.find('/');
    if (!plain_name(rest.substr(0, slash))) return std::nullopt;
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  return abs_of(root, RelPath(server_path));
}

std::string debug_text(std::optional<std::u16string_view> path) {
  if (!path) return "None";
  std::string out = "Some(\"";
  for (char c : text::utf8_from_utf16(*path)) {
    if (c == '\\' || c == '"') out += '\\';
    if (static_cast<unsigned char>(c) < 0x20) {
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
      continue;
    }
    out += c;
  }
  return out + "\")";
}

}  // namespace ombrix_windows::wire
