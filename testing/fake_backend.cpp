/*
 * Keeps an in-memory remote file tree for tests: an ordered map from normalized keys to nodes,
 * with "/" for the root and no trailing slashes. Every remote operation first passes through
 * enter. enter records the call, waits on any latch held for that op and first path, and then
 * applies the first matching script's delay and error. Only after that does the operation act on
 * the tree under the mutex. Timestamps come from the injected clock, floored to whole seconds.
 * Helpers such as put_file and content act on the tree directly, without recording calls or
 * meeting scripts. Latch is a one-shot gate built on a watch channel.
 */
#include "testing/fake_backend.hpp"

#include <algorithm>

namespace ombrix_testing {

namespace {
// Errors take the shape of an unexpected HTTP status from a server.
Error conflict() { return Error::api("unexpected status 409 Conflict"); }
Error bad_request() { return Error::api("unexpected status 400 Bad Request"); }
// A trailing slash marks a directory path, except for "/" itself: "/a/" is in dir form, "/" is
// not.
bool dir_form(std::string_view path) { return path.size() > 1 && path.ends_with('/'); }
}  // namespace

Latch::Latch() {
  auto [tx, rx] = ombrix_core::runtime::watch<bool>(false);
  tx_ = std::move(tx);
  rx_ = std::move(rx);
}

void Latch::open() { tx_.send(true); }

// The arrival is counted before waiting, so a test can tell that a waiter has reached the latch.
// Each waiter uses its own copy of the receiver. If changed() yields false, the wait ends without
// the latch having opened.
Task<void> Latch::wait() {
  ++arrived_;
  auto rx = rx_;
  while (!rx.borrow()) {
    if (!co_await rx.changed()) co_return;
  }
}

FakeBackend::FakeBackend(std::shared_ptr<ombrix_core::runtime::Clock> clock) : clock_(std::move(clock)) {
  // The root exists from the start as a directory.
  tree_["/"] = Node{.is_dir = true, .mtime = now()};
}

SystemTime FakeBackend::now() const { return std::chrono::floor<std::chrono::seconds>(clock_->wall()); }

std::string FakeBackend::key(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  std::string k(path);
  if (k.empty() || k.front() != '/') k.insert(k.begin(), '/');
  return k;
}

std::string FakeBackend::parent(const std::string& key) {
  auto slash = key.rfind('/');
  // Yields "/" for a top-level key and for "/" itself. For example, "/a" gives "/" and "/a/b"
  // gives "/a".
  return slash == 0 ? std::string("/") : key.substr(0, slash);
}

FileInfo FakeBackend::info_of(const std::string& key, const Node& node) const {
  FileInfo f;
  // The name is the last segment, or empty for the root. Size is set only for files.
  f.name = key == "/" ? std::string() : key.substr(key.rfind('/') + 1);
  f.is_dir = node.is_dir;
  if (!node.is_dir) f.size = node.content.size();
  f.mtime = node.mtime;
  return f;
}

// Recurses up first, so missing ancestors are created from the top down. An entry already at a
// key, even a file, is left as it is.
void FakeBackend::put_dirs(const std::string& k) const {
  if (k == "/") return;
  put_dirs(parent(k));
  auto [it, added] = tree_.try_emplace(k);
  if (added) it->second = Node{.is_dir = true, .mtime = now()};
}

void FakeBackend::put_file(std::string_view path, std::string_view content, std::optional<SystemTime> mtime) {
  std::lock_guard lock(mutex_);
  std::string k = key(path);
  put_dirs(parent(k));
  // Replaces whatever node sits at the key. The mtime defaults to the clock's current second.
  tree_[k] = Node{.is_dir = false, .content = std::string(content), .mtime = mtime.value_or(now())};
}

void FakeBackend::put_dir(std::string_view path) {
  std::lock_guard lock(mutex_);
  put_dirs(key(path));
}

std::optional<std::string> FakeBackend::content(std::string_view path) const {
  std::lock_guard lock(mutex_);
  auto it = tree_.find(key(path));
  if (it == tree_.end() || it->second.is_dir) return std::nullopt;
  return it->second.content;
}

std::optional<FileInfo> FakeBackend::info(std::string_view path) const {
  std::lock_guard lock(mutex_);
  auto it = tree_.find(key(path));
  if (it == tree_.end()) return std::nullopt;
  return info_of(it->first, it->second);
}

std::vector<std::string> FakeBackend::paths() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [k, node] : tree_) {
    // Directories are listed with a trailing slash and the root is omitted, in key order.
    if (k != "/") out.push_back(node.is_dir ? k + "/" : k);
  }
  return out;
}

void FakeBackend::script(Script script) {
  std::lock_guard lock(mutex_);
  // The path is normalized so it compares with the key of a call's first argument. An empty op or
  // path matches any.
  if (!script.path.empty()) script.path = key(script.path);
  scripts_.push_back(std::move(script));
}

std::size_t FakeBackend::pending_scripts() const {
  std::lock_guard lock(mutex_);
  return scripts_.size();
}

std::shared_ptr<Latch> FakeBackend::hold(std::string op, std::string path) {
  auto latch = std::make_shared<Latch>();
  std::lock_guard lock(mutex_);
  // A later hold for the same op and path replaces the earlier one.
  holds_[{std::move(op), key(path)}] = latch;
  return latch;
}

std::vector<FakeBackend::Call> FakeBackend::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<FakeBackend::Call> FakeBackend::take_calls() {
  std::lock_guard lock(mutex_);
  return std::exchange(calls_, {});
}

Task<std::optional<Error>> FakeBackend::enter(Call call) const {
  std::string op = call.op;
  // Only the first argument is matched against holds and scripts; for mv, that is the source.
  std::string first = call.args.empty() ? std::string() : key(call.args.front());
  std::shared_ptr<Latch> latch;
  {
    std::lock_guard lock(mutex_);
    // The call is recorded before any hold wait, so a test sees a held call already listed. The
    // wait itself happens outside the mutex.
    calls_.push_back(std::move(call));
    if (auto it = holds_.find({op, first}); it != holds_.end()) latch = it->second;
  }
  if (latch) co_await latch->wait();
  std::optional<Script> found;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(scripts_.begin(), scripts_.end(), [&](const Script& s) {
      return (s.op.empty() || s.op == op) && (s.path.empty() || s.path == first);
    });
    if (it != scripts_.end()) {
      found = *it;
      // Scripts match in insertion order. A script is dropped once its count falls to zero or
      // below, so a count of 3 fires three times.
      if (--it->count <= 0) scripts_.erase(it);
    }
  }
  if (!found) co_return std::nullopt;
  // The delay sleeps on the injected clock, not on real time.
  if (found->delay > ombrix_core::runtime::Duration::zero()) co_await clock_->sleep_for(found->delay);
  co_return found->error;
}

Task<Result<std::string>> FakeBackend::probe() const {
  Call call{"probe", {}};
  if (auto e = co_await enter(std::move(call))) co_return std::unexpected(*e);
  co_return std::string("fake");
}

Task<Result<void>> FakeBackend::logout() const {
  Call call{"logout", {}};
  if (auto e = co_await enter(std::move(call))) co_return std::unexpected(*e);
  co_return Result<void>();
}

Task<Result<std::vector<FileInfo>>> FakeBackend::ls(std::string dir) const {
  Call call{"ls", {dir}};
  if (auto e = co_await enter(std::move(call))) co_return std::unexpected(*e);
  std::lock_guard lock(mutex_);
  std::string k = key(dir);
  auto it = tree_.find(k);
  if (it == tree_.end() || !it->second.is_dir) co_return std::unexpected(Error::not_found());
  std::vector<FileInfo> out;
  // Scans every key after the directory's and keeps only its direct children, in key order.
  for (++it; it != tree_.end(); ++it) {
    if (parent(it->first) == k) out.push_back(info_of(it->first, it->second));
  }
  co_return out;
}

namespace {

// The record as an HTTP answer's headers give it: its date has whole seconds, where a listing has milliseconds.
FileInfo dated(FileInfo info) {
  // Drops the sub-second part; for example, 10.7 s becomes 10 s.
  if (info.mtime) info.mtime = std::chrono::floor<std::chrono::seconds>(*info.mtime);
  return info;
}

}  // namespace

Task<Result<FileInfo>> FakeBackend::stat(std::string path) const {
  Call call{"stat", {path}};
  if (auto e = co_await enter(std::move(call))) co_return std::unexpected(*e);
  auto found = info(path);
  if (!found) co_return std::unexpected(Error::not_found());
  co_return dated(std::move(*found));
}

Task<Result<std::pair<FileInfo, ByteStream>>> FakeBackend::cat(std::string path) const {
  Call call{"cat", {path}};
  if (auto e = co_await enter(std::move(call))) co_return std::unexpected(*e);
  // A dir-form path is rejected before any lookup.
  if (dir_form(path)) co_return std::unexpected(bad_request());
  auto found = info(path);
  auto bytes = content(path);
  if (!found) co_return std::unexpected(Error::not_found());
  // An existing directory named without its slash gets a bad request; a missing path gets not
  // found.
  if (!bytes) co_return std::unexpected(bad_request());
  co_return std::pair(dated(std::move(*found)), ByteStream::from_bytes(Bytes(bytes->begin(), bytes->end())));
}

Task<Result<Bytes>> FakeBackend::cat_range(std::string path, std::uint64_t first, std::uint64_t last) const {
  Call call{"cat_range", {path}};
  if (auto e = co_await enter(std::move(call))) co_return std::unexpected(*e);
  auto bytes = content(path);
  if (!bytes) co_return std::unexpected(info(path) ? bad_request() : Error::not_found());
  Bytes out;
  // The range is inclusive and clamped. On "abcdef", first 2 and last 4 give "cde". A last value
  // before first still gives one byte, and a first value past the end gives an empty body.
  if (first < bytes->size()) {
    auto end = std::min<std::uint64_t>(bytes->size(), std::max(last, first) + 1);
    out.assign(bytes->begin() + static_cast<std::ptrdiff_t>(first), bytes->begin() + static_cast<std::ptrdiff_t>(end));
  }
  co_return out;
}

Task<Result<std::optional<SystemTime>>> FakeBackend::save(std::string path, ByteStream body,
                                                          std::optional<SystemTime> expected) const {
  Call call{"save", {path}};
  if (auto e = co_await enter(std::move(call))) co_return std::unexpected(*e);
  if (dir_form(path)) co_return std::unexpected(bad_request());
  // The body is read before the tree is checked, as a server reads an upload before it answers.
  auto all = co_await body.collect();
  if (!all) {
    // A back-end error inside the body's failure is passed on as it is; any other failure becomes
    // an api error carrying its text.
    const Error* inner = all.error().inner_as<Error>();
    co_return std::unexpected(inner ? *inner : Error::api(all.error().text));
  }
  std::lock_guard lock(mutex_);
  std::string k = key(path);
  auto up = tree_.find(parent(k));
  // No parents are created; the parent must already exist as a directory.
  if (up == tree_.end() || !up->second.is_dir) co_return std::unexpected(Error::not_found());
  auto it = tree_.find(k);
  if (it != tree_.end() && it->second.is_dir) co_return std::unexpected(conflict());
  // The dates are compared in whole seconds, and the save fails only when the stored date is
  // later. For example, stored 10.0 s against expected 9.7 s compares 10 with 9 and fails. Without
  // `expected`, no check is made.
  if (it != tree_.end() && expected &&
      std::chrono::floor<std::chrono::seconds>(it->second.mtime) > std::chrono::floor<std::chrono::seconds>(*expected)) {
    co_return std::unexpected(Error::precondition_failed());
  }
  Node& node = tree_[k];
  // The stored mtime is the clock's current second, and it is returned to the caller.
  node = Node{.is_dir = false, .content = std::string(all->begin(), all->end()), .mtime = now()};
  co_return std::optional<SystemTime>(node.mtime);
}

Task<Result<void>> FakeBackend::mkdir(std::string dir) const {
  Call call{"mkdir", {dir}};
  if (auto e = co_await enter(std::move(call))) co_return std::unexpected(*e);
  std::lock_guard lock(mutex_);
  std::string k = key(dir);
  // Anything at the key, file or directory, is a conflict.
  if (tree_.contains(k)) co_return std::unexpected(conflict());
  auto up = tree_.find(parent(k));
  if (up == tree_.end() || !up->second.is_dir) co_return std::unexpected(Error::not_found());
  tree_[k] = Node{.is_dir = true, .mtime = now()};
  co_return Result<void>();
}

Task<Result<void>> FakeBackend::rm(std::string path) const {
  Call call{"rm", {path}};
  if (auto e = co_await enter(std::move(call))) co_return std::unexpected(*e);
  std::lock_guard lock(mutex_);
  std::string k = key(path);
  // The root can never be removed.
  if (k == "/") co_return std::unexpected(Error::permission_denied());
  auto it = tree_.find(k);
  if (it == tree_.end()) co_return std::unexpected(Error::not_found());
  // The path's form must match the node's kind. A directory named without its slash gets a bad
  // request; a file named with a slash gets not found.
  if (it->second.is_dir != dir_form(path)) co_return std::unexpected(it->second.is_dir ? bad_request() : Error::not_found());
  std::string below = k + "/";
  // Descendants are keys starting with k + "/", so they follow lower_bound in one run and are
  // erased together.
  for (auto at = tree_.lower_bound(below); at != tree_.end() && at->first.starts_with(below);) at = tree_.erase(at);
  tree_.erase(k);
  co_return Result<void>();
}

Task<Result<void>> FakeBackend::mv(std::string from, std::string to) const {
  Call call{"mv", {from, to}};
  if (auto e = co_await enter(std::move(call))) co_return std::unexpected(*e);
  std::lock_guard lock(mutex_);
  std::string src = key(from), dst = key(to);
  if (src == "/") co_return std::unexpected(Error::permission_denied());
  // Both paths must have the same form, and a move onto itself or into its own subtree is
  // rejected: mv /a/ /a/b/ is a bad request.
  if (dir_form(from) != dir_form(to) || dst == src || dst.starts_with(src + "/")) co_return std::unexpected(bad_request());
  auto it = tree_.find(src);
  auto up = tree_.find(parent(dst));
  if (it == tree_.end() || up == tree_.end() || !up->second.is_dir) co_return std::unexpected(Error::not_found());
  auto there = tree_.find(dst);
  // A file may replace a file; if either side is a directory, it is a conflict.
  if (there != tree_.end() && (there->second.is_dir || it->second.is_dir)) co_return std::unexpected(conflict());
  // The entry and everything below it move under the new name.
  std::vector<std::pair<std::string, Node>> moved;
  std::string below = src + "/";
  for (auto at = tree_.lower_bound(below); at != tree_.end() && at->first.starts_with(below);) {
    // Descendants are renamed by swapping the prefix, so "/a/x" moved from "/a" to "/b" becomes
    // "/b/x". Everything is collected and erased before reinsertion, and a file already at the
    // target is then overwritten.
    moved.emplace_back(dst + at->first.substr(src.size()), std::move(at->second));
    at = tree_.erase(at);
  }
  moved.emplace_back(dst, std::move(tree_.at(src)));
  tree_.erase(src);
  for (auto& [k, node] : moved) tree_[k] = std::move(node);
  co_return Result<void>();
}

}  // namespace ombrix_testing
