// RelPath from arbitrary bytes: the canonical form holds whatever the input, and joining never leaves the
// path joined to. The first byte picks where the rest is cut for the join.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.hpp"
#include "ombrix-core/path.hpp"

using ombrix_core::RelPath;

namespace {

// Empty components come from doubled, leading or trailing slashes; these three kinds are the only
// ones the canonical form drops.
bool ignored_component(std::string_view c) { return c.empty() || c == "." || c == ".."; }

// The components of `text` that survive, joined by '/': the canonical form, written the slow way.
std::string canonical(std::string_view text) {
  // Splits on every '/' and keeps each component that is not ignored; '..' is dropped, not
  // resolved, so "a/./../b/" splits into "a", ".", "..", "b", "" and yields "a/b".
  std::string out;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find('/', start);
    std::string_view c = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!ignored_component(c)) {
      if (!out.empty()) out += '/';
      out += c;
    }
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

void check_path(const RelPath& p, std::string_view from) {
  const std::string& s = p.str();
  FUZZ_CHECK(s == canonical(from), "the canonical form drops exactly the empty, '.' and '..' components");
  FUZZ_CHECK(RelPath(s) == p, "the canonical form is a fixed point");
  FUZZ_CHECK(RelPath(p.as_file()) == p && RelPath(p.as_dir()) == p, "the remote forms name the same path");
  FUZZ_CHECK(!p.is_descendant_of(RelPath::root()), "the root is an ancestor of nothing");
  FUZZ_CHECK(p.is_within(p) && !p.is_descendant_of(p), "a path is within itself, not below itself");
  // The root returns early because the name and parent checks below need a last component to take
  // apart.
  if (p.is_root()) {
    FUZZ_CHECK(!p.parent() && p.name().empty(), "the root has no parent and no name");
    return;
  }
  std::string_view name = p.name();
  FUZZ_CHECK(!ignored_component(name) && name.find('/') == std::string_view::npos, "a name is one component");
  RelPath parent = p.parent_or_root();
  FUZZ_CHECK(p.parent().has_value() == !parent.is_root(), "only a top-level path has no parent");
  FUZZ_CHECK(parent.join(name) == p, "parent and name give the path back");
  FUZZ_CHECK(parent.is_root() || p.is_descendant_of(parent), "a path lies below its parent");
  FUZZ_CHECK(parent < p, "a parent sorts before its children");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  std::size_t cut = in.byte();
  std::string_view text = in.rest();
  RelPath p(text);
  check_path(p, text);

  // Clamping keeps both substr calls in range: for text "ab/c" and a cut of 9, cut becomes 4, base
  // is "ab/c" and name is empty.
  cut = std::min(cut, text.size());
  RelPath base(text.substr(0, cut));
  std::string_view name = text.substr(cut);
  RelPath joined = base.join(name);
  // The reference text joins the base's canonical text to the raw name, so base "a" and name
  // "../b" expect "a/../b", canonical "a/b": a '..' in the name cannot climb above the base.
  check_path(joined, std::string(base.str()) + "/" + std::string(name));
  FUZZ_CHECK(base.is_root() || joined.is_within(base), "joining never leaves the base, whatever the name holds");
  return 0;
}
