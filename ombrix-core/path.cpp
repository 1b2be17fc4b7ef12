/*
 * Builds RelPath's canonical text and answers questions about it. The constructor splits on '/'
 * and drops empty, "." and ".." pieces. The other methods find the last slash or compare prefixes,
 * which is correct only because that text is canonical.
 */
#include "ombrix-core/path.hpp"

namespace ombrix_core::path {

RelPath::RelPath(std::string_view text) {
  text_.reserve(text.size());
  std::size_t start = 0;
  // `<=` also takes the piece after the final slash. For example, "a//./b/" yields "a/b".
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text.substr(start, end - start);
    if (!piece.empty() && piece != "." && piece != "..") {
      if (!text_.empty()) text_ += '/';
      text_ += piece;
    }
    start = end + 1;
  }
}

RelPath RelPath::join(std::string_view name) const {
  if (text_.empty()) return RelPath(name);
  std::string joined;
  joined.reserve(text_.size() + 1 + name.size());
  joined += text_;
  joined += '/';
  joined += name;
  return RelPath(joined);
}

std::string_view RelPath::name() const {
  std::size_t slash = text_.rfind('/');
  return slash == std::string::npos ? std::string_view(text_) : std::string_view(text_).substr(slash + 1);
}

std::optional<RelPath> RelPath::parent() const {
  std::size_t slash = text_.rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  RelPath p;
  p.text_ = text_.substr(0, slash);
  return p;
}

RelPath RelPath::parent_or_root() const { return parent().value_or(RelPath()); }

bool RelPath::is_descendant_of(const RelPath& other) const {
  const std::string& o = other.text_;
  // The '/' test after the prefix keeps "ab" from counting as below "a". For the root, text_[0]
  // would have to be '/', which canonical text never is.
  return text_.size() > o.size() && text_.compare(0, o.size(), o) == 0 && text_[o.size()] == '/';
}

std::string RelPath::as_dir() const { return text_.empty() ? std::string("/") : "/" + text_ + "/"; }

std::string RelPath::as_file() const { return "/" + text_; }

}  // namespace ombrix_core::path
