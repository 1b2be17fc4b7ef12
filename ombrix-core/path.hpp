#pragma once
// `RelPath`: a path relative to the sync root in its one canonical text form.
//
// Components are separated by '/'; none is empty, "." or ".."; the root is the empty text. Every per-path
// table, lock and ledger row is keyed by this text, so two spellings of one path always meet. Ordering and
// equality are byte-wise. Immutable plain value: share and copy freely between threads.

#include <compare>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace ombrix_core::path {

class RelPath {
 public:
  RelPath() = default;  // the root
  // Canonical form of any text: empty, "." and ".." components are dropped (".." is not resolved).
  explicit RelPath(std::string_view text);
  static RelPath root() { return RelPath(); }

  RelPath join(std::string_view name) const;
  // The last component; empty for the root.
  std::string_view name() const;
  // The path without its last component; none for a top-level path and for the root.
  std::optional<RelPath> parent() const;
  RelPath parent_or_root() const;
  // True when this path lies strictly below `other`. The root is an ancestor of nothing: every path
  // answers false for it.
  bool is_descendant_of(const RelPath& other) const;
  // This path or anything below it.
  bool is_within(const RelPath& other) const { return *this == other || is_descendant_of(other); }
  bool is_root() const { return text_.empty(); }

  // Remote forms: a directory "/{}/" ("/" for the root), a file "/{}" ("/" for the root).
  std::string as_dir() const;
  std::string as_file() const;

  const std::string& str() const { return text_; }
  std::string_view view() const { return text_; }

  friend bool operator==(const RelPath&, const RelPath&) = default;
  friend std::strong_ordering operator<=>(const RelPath& a, const RelPath& b) {
    // std::string compares with char_traits<char>, which is unsigned-byte order for std::string.
    int c = a.text_.compare(b.text_);
    return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
  }

 private:
  std::string text_;
};

}  // namespace ombrix_core::path

namespace ombrix_core {
using path::RelPath;
}

template <>
struct std::hash<ombrix_core::path::RelPath> {
  std::size_t operator()(const ombrix_core::path::RelPath& p) const noexcept {
    return std::hash<std::string_view>{}(p.view());
  }
};

template <>
struct fmt::formatter<ombrix_core::path::RelPath> : fmt::formatter<std::string_view> {
  auto format(const ombrix_core::path::RelPath& p, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(p.view(), ctx);
  }
};
