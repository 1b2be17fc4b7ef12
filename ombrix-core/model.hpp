#pragma once
// The values the engine reasons with: what is known of a file (`Observation`), one local change
// (`Operation`), one remote action (`Plan`), what pending work will do to a path (`Fate`), the folding of
// operations into the fewest plans (`coalesce`), and the ordered path sets and maps with a hash index that
// the journal and the ledger keep (`PathSet`, `PathMap`).
//
// Everything here is a plain value or a pure function: no I/O. Copy freely; share between threads what no
// thread changes.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>
#include <fmt/format.h>

#include "ombrix-core/path.hpp"
#include "ombrix-core/remote/file.hpp"

namespace ombrix_core::model {

// The number under which a plan is stored and scheduled: its journal row id, or a fallback number when
// the ledger could not store it.
using Seq = std::int64_t;

// An opaque byte string (a delta signature).
using Bytes = std::vector<std::uint8_t>;

// What is known of one file's content: its length, its modification time in whole seconds since 1970-01-01
// UTC (0 when unknown or before 1970), and the millisecond within that second where the source tells it.
//
// Only the server's listings (and local files) carry the millisecond: an HTTP date (a stat, a download, an
// upload's answer) and SFTP give whole seconds. `millis` is 1 to 999, or 0 when the source did not tell it; a
// time exactly on the second is 0 too, as a whole-second source would give it. The ledger stores `size` and
// `time` as they are and the millisecond beside them.
//
// Two observations are equal when their sizes and seconds are, and their milliseconds too where both know
// theirs: a side that lacks the millisecond never makes a file look changed. So equality is not transitive
// ({s, t, 0} equals {s, t, 3} and {s, t, 5}); it answers "may these be one version", nothing more.
struct Observation {
  std::uint64_t size = 0;
  std::uint64_t time = 0;
  std::uint16_t millis = 0;

  // From a remote listing or stat record; absent size or time count as 0.
  static Observation of(const remote::FileInfo& info);
  // From local file metadata: the length and the last-write time, which counts as the system clock's last
  // second when it lies beyond it (2262), as every conversion of a file time does (os/file_time.hpp).
  static Observation of_local(std::uint64_t size, std::filesystem::file_time_type last_write);
  // From a size and an optional modification time.
  static Observation make(std::uint64_t size, std::optional<std::chrono::system_clock::time_point> mtime);

  // This observation with the millisecond of `other`, when this one lacks it and `other` is equal to it: the
  // same version, seen once through a source that tells the millisecond and once through one that does not.
  Observation refined(const std::optional<Observation>& other) const;
  // All three fields equal: the same record, not merely possibly the same version.
  bool identical(const Observation& other) const {
    return size == other.size && time == other.time && millis == other.millis;
  }

  friend bool operator==(const Observation& a, const Observation& b) {
    return a.size == b.size && a.time == b.time && (a.millis == 0 || b.millis == 0 || a.millis == b.millis);
  }
};

// Whole seconds since 1970 of a time point; 0 for a time before 1970.
std::uint64_t unix_seconds(std::chrono::system_clock::time_point t);

// One journaled local change. `to` is used by `Move` only (its destination) and is the root otherwise.
struct Operation {
  enum class Kind : std::uint8_t { Create, Write, Move, Remove };
  Kind kind = Kind::Write;
  RelPath path;  // the path; for a Move, its source
  RelPath to;

  static Operation create(RelPath p) { return {Kind::Create, std::move(p), {}}; }
  static Operation write(RelPath p) { return {Kind::Write, std::move(p), {}}; }
  static Operation move(RelPath from, RelPath to) { return {Kind::Move, std::move(from), std::move(to)}; }
  static Operation remove(RelPath p) { return {Kind::Remove, std::move(p), {}}; }

  bool is_move() const { return kind == Kind::Move; }
  // The paths of the operation in order: a Move gives its source, then its destination.
  std::size_t path_count() const { return is_move() ? 2 : 1; }
  const RelPath& path_at(std::size_t i) const { return i == 0 ? path : to; }

  friend bool operator==(const Operation&, const Operation&) = default;
};

// One remote action.
struct Plan {
  // Upload the local content of `path`. `expected` is what the server was last known to hold there (absent:
  // a new file); `base` is another path whose server content may serve as a copy or delta source.
  struct Save {
    RelPath path;
    std::optional<RelPath> base;
    std::optional<Observation> expected;
    friend bool operator==(const Save&, const Save&) = default;
  };
  // Move `path` to `dest` on the server, once the source is checked to still be `expected`.
  struct Move {
    RelPath path;
    RelPath dest;
    Observation expected;
    friend bool operator==(const Move&, const Move&) = default;
  };
  // Remove `path` on the server; a directory with everything below it.
  struct Remove {
    RelPath path;
    bool dir = false;
    friend bool operator==(const Remove&, const Remove&) = default;
  };

  std::variant<Save, Move, Remove> action;

  Plan(Save s) : action(std::move(s)) {}
  Plan(Move m) : action(std::move(m)) {}
  Plan(Remove r) : action(std::move(r)) {}

  const Save* save() const { return std::get_if<Save>(&action); }
  const Move* move() const { return std::get_if<Move>(&action); }
  const Remove* remove() const { return std::get_if<Remove>(&action); }
  bool is_dir_remove() const { return remove() && remove()->dir; }

  // The plan's first path (a Save's or Remove's path, a Move's source).
  const RelPath& path() const;
  // The plan's paths in order: Save: path, then base when present; Move: path, then dest; Remove: path.
  struct Paths {
    const RelPath* items[2];
    std::size_t count;
    const RelPath* const* begin() const { return items; }
    const RelPath* const* end() const { return items + count; }
    std::size_t size() const { return count; }
  };
  Paths paths() const;
  // True when `p` equals one of the plan's paths or lies above or below one ('/'-separated, byte-wise).
  bool touches(const RelPath& p) const;
  // The ledger's journal letter: 's', 'm', 'r' (file) or 'd' (directory).
  char letter() const;

  friend bool operator==(const Plan&, const Plan&) = default;
};

// What pending work will do to a path on the server.
struct Fate {
  // Nothing will be at the path once the pending work is played.
  struct Gone {
    friend bool operator==(const Gone&, const Gone&) = default;
  };
  // A pending move brings here the server content now at `upstream`, last observed as `observation`.
  struct Incoming {
    RelPath upstream;
    Observation observation;
    friend bool operator==(const Incoming&, const Incoming&) = default;
  };

  std::variant<Gone, Incoming> value;

  Fate(Gone g) : value(g) {}
  Fate(Incoming i) : value(std::move(i)) {}
  bool gone() const { return std::holds_alternative<Gone>(value); }
  const Incoming* incoming() const { return std::get_if<Incoming>(&value); }

  friend bool operator==(const Fate&, const Fate&) = default;
};

// Equal, or one lies below the other ('/'-separated, byte-wise). The root relates only to itself.
bool related(const RelPath& a, const RelPath& b);

// A key from which the paths below `p` follow one another in an ordered container: every descendant of `p`
// sorts at or after it, and the descendants end at the first later key that is not one. (The root has no
// descendants; for it this is a path that sorts after the root and before every other path.)
RelPath below_start(const RelPath& p);

// Hashes a path's text, for the hash tables keyed by paths or by views of their texts. The journal hashes
// every path of every operation several times on its way to a plan, so this takes eight bytes a step with one
// multiply each. It is not avalanching: boost's flat tables mix its result further, the standard ones take it
// modulo a prime. Not seeded: the paths are the user's own, nobody else picks them.
struct PathHash {
  std::size_t operator()(std::string_view text) const noexcept {
    constexpr std::uint64_t kMul = 0x9E3779B97F4A7C15ull;
    std::uint64_t h = text.size() * kMul;
    const char* p = text.data();
    std::size_t n = text.size();
    auto mix = [&](std::uint64_t word) {
      h = (h ^ word) * kMul;
      h ^= h >> 29;
    };
    for (; n >= 8; p += 8, n -= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      mix(word);
    }
    if (n > 0) {
      std::uint64_t word = 0;
      std::memcpy(&word, p, n);
      mix(word);
    }
    return static_cast<std::size_t>(h);
  }
  std::size_t operator()(const RelPath& p) const noexcept { return (*this)(p.view()); }
};

// A set of path texts that views paths kept elsewhere.
using PathViews = boost::unordered_flat_set<std::string_view, PathHash>;

// An ordered set (`PathSet`) or map (`PathMap<V>`) of paths with a hash index over its nodes. Walks go in
// path order (a subtree is the path itself and the range from `below_start`); "is p in it?" and "what is at
// p?" cost one hash lookup instead of a walk down the tree, which is what the journal's and the ledger's
// common case (a write to a path already marked or pending, a lookup of an observation) pays.
//
// The lifetime rule: the index's keys view the texts of the tree's own nodes. A node, and the text in it,
// stays where it is for as long as it is in the tree, even when the container moves; so the index is kept
// only through the members here, each of which takes a key out of the index before it erases the key's node
// (the key is hashed and compared while it is taken out). A copy builds its own index over its own nodes.
// Iterators are the tree's; only the values of a map can be changed through them. Not synchronised.
template <class Tree>
class OrderedPaths {
  using Index = boost::unordered_flat_map<std::string_view, typename Tree::iterator, PathHash>;

 public:
  using value_type = typename Tree::value_type;
  using iterator = typename Tree::iterator;
  using const_iterator = typename Tree::const_iterator;

  OrderedPaths() = default;
  explicit OrderedPaths(Tree tree) : tree_(std::move(tree)) { reindex(); }
  OrderedPaths(std::initializer_list<value_type> items) : tree_(items) { reindex(); }
  OrderedPaths(const OrderedPaths& o) : tree_(o.tree_) { reindex(); }
  OrderedPaths& operator=(const OrderedPaths& o) {
    if (this != &o) assign(Tree(o.tree_));
    return *this;
  }
  // The nodes move with the tree: the index, moved along, still views them.
  OrderedPaths(OrderedPaths&&) noexcept = default;
  OrderedPaths& operator=(OrderedPaths&&) noexcept = default;

  // Replaces the whole content.
  void assign(Tree tree) {
    index_.clear();  // before the nodes its keys view
    tree_ = std::move(tree);
    reindex();
  }

  bool empty() const { return tree_.empty(); }
  std::size_t size() const { return tree_.size(); }
  const_iterator begin() const { return tree_.begin(); }
  const_iterator end() const { return tree_.end(); }
  iterator begin() { return tree_.begin(); }
  iterator end() { return tree_.end(); }
  // The first path not less than `p`, in path order.
  const_iterator lower_bound(const RelPath& p) const { return tree_.lower_bound(p); }
  // The whole tree, for a caller that wants the standard container.
  const Tree& ordered() const { return tree_; }

  bool contains(const RelPath& p) const { return index_.contains(p.view()); }
  const_iterator find(const RelPath& p) const {
    auto it = index_.find(p.view());
    return it == index_.end() ? tree_.end() : const_iterator(it->second);
  }
  iterator find(const RelPath& p) {
    auto it = index_.find(p.view());
    return it == index_.end() ? tree_.end() : it->second;
  }

  // Adds `p` to a set; false when it was there already.
  bool insert(const RelPath& p)
    requires std::same_as<value_type, RelPath>
  {
    if (contains(p)) return false;
    index_node(tree_.insert(p).first);
    return true;
  }
  // Sets the value of `p` in a map; true when `p` was not there before.
  template <class V>
  bool insert_or_assign(const RelPath& p, V&& value)
    requires(!std::same_as<value_type, RelPath>)
  {
    if (auto it = index_.find(p.view()); it != index_.end()) {
      it->second->second = std::forward<V>(value);
      return false;
    }
    index_node(tree_.try_emplace(p, std::forward<V>(value)).first);
    return true;
  }

  // Takes `p` out; false when it was not there.
  bool erase(const RelPath& p) {
    auto it = index_.find(p.view());
    if (it == index_.end()) return false;
    iterator node = it->second;
    index_.erase(it);
    tree_.erase(node);
    return true;
  }
  // Takes out the entry at `at`; the entry after it.
  iterator erase(const_iterator at) {
    index_.erase(key_of(*at).view());
    return tree_.erase(at);
  }
  void clear() {
    index_.clear();
    tree_.clear();
  }

  friend bool operator==(const OrderedPaths& a, const OrderedPaths& b) { return a.tree_ == b.tree_; }
  friend bool operator==(const OrderedPaths& a, const Tree& b) { return a.tree_ == b; }

 private:
  static const RelPath& key_of(const RelPath& p) { return p; }
  template <class P>
  static const RelPath& key_of(const P& entry) {
    return entry.first;
  }
  void index_node(iterator node) { index_.emplace(key_of(*node).view(), node); }
  void reindex() {
    index_.reserve(tree_.size());
    for (auto it = tree_.begin(); it != tree_.end(); ++it) index_node(it);
  }

  Tree tree_;
  Index index_;  // declared after the tree: destroyed before the nodes its keys view
};

using PathSet = OrderedPaths<std::set<RelPath>>;
template <class V>
using PathMap = OrderedPaths<std::map<RelPath, V>>;

// What the server was last known to hold, by path: the ledger's observations, as `coalesce` and the
// journal's holds consult them.
using Known = PathMap<Observation>;

// Folds one batch into the plans that bring the server from what `known` records to what the batch
// describes: `folded` are plans taken back out of the schedule (only the plans are read), `ops` the released
// operations, both in arrival order. Moves where content only changed place, saves where a path holds new
// local data, removals where a path the server holds is gone; a cycle of moves is played as saves; a folded
// directory removal comes out last. Time O(n log n) in the size of the batch.
std::vector<Plan> coalesce(std::span<const std::pair<Seq, Plan>> folded, std::span<const Operation> ops,
                           const Known& known);

// The sources of `moves` (source, destination pairs; each source and each destination at most once) that
// lie on a cycle of moves. One walk per chain of moves.
std::set<RelPath> cycle_members(std::span<const std::pair<RelPath, RelPath>> moves);

// The display texts joined by ", ".
std::string render(std::span<const Plan> plans);
std::string render(std::span<const Operation> ops);

}  // namespace ombrix_core::model

namespace ombrix_core {
using model::Fate;
using model::Observation;
using model::Operation;
using model::Plan;
using model::Seq;
}  // namespace ombrix_core

// "c {}", "w {}", "mv {}->{}", "rm {}".
template <>
struct fmt::formatter<ombrix_core::model::Operation> : fmt::formatter<std::string_view> {
  auto format(const ombrix_core::model::Operation& op, fmt::format_context& ctx) const -> decltype(ctx.out());
};

// "save {}" [" (new)"] [" <{}"], "move {}->{}", "remove {}", "rmdir {}".
template <>
struct fmt::formatter<ombrix_core::model::Plan> : fmt::formatter<std::string_view> {
  auto format(const ombrix_core::model::Plan& plan, fmt::format_context& ctx) const -> decltype(ctx.out());
};
