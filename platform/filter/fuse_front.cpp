#define FUSE_USE_VERSION 34
#include "platform/filter/fuse_front.hpp"

#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <dirent.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>

#include "ombrix-core/log/log.hpp"
#include "platform/shell/explorer.hpp"

namespace ombrix_platform::filter {

namespace cf = cloud_files;
namespace log = ombrix_core::log;

namespace {

constexpr const char* kFuseTarget = "ombrix_platform::filter::fuse";
constexpr const char* kPinAttribute = "user.pin";
constexpr const char* kStateView = "user.placeholder";
// How long the kernel may keep names and attributes. Changes made through the mount update the kernel's copy
// at once; changes made behind the mount (new placeholders, new sizes, freed data, and whatever the provider
// or a program does in process) are pushed to the kernel as invalidations. What may lag by this much: the
// allocated size of a file while it hydrates.
constexpr double kCacheSeconds = 1.0;
// The largest read the kernel sends. Reads are answered by splicing the backing file into the device through
// a pipe, which must hold the whole answer and its header: at this size it fits a pipe of the system's
// default largest size (1 MiB); with larger reads libfuse would fall back to copying through a fresh buffer.
constexpr std::size_t kMaxRead = 512 * 1024;
// How far the kernel reads ahead of a program reading a file in order. The kernel takes at most its default
// (128 KiB) from the session's start; a larger window, set afterwards through the mount's device, lets each
// window go as two requests of the largest size instead of several small ones (a sequential read of a file
// the kernel has not cached yet goes about half again as fast).
constexpr unsigned kReadAheadKiB = 2 * kMaxRead / 1024;
// The largest write the kernel sends (libfuse's own limit), also given to programs as every file's preferred
// I/O size: the kernel passes a program's write through in requests of at most one write each, so `cp`, which
// writes in pieces of the destination's preferred size (at least 128 KiB), makes a round trip to the filter
// (and another for the security attribute that each write looks up) per piece. At 1 MiB a copy into the
// folder takes an eighth of the round trips it took at 128 KiB.
constexpr std::size_t kMaxWrite = 1024 * 1024;

// The attributes of inode `ino` as the mount serves them.
void served_attributes(struct ::stat& st, fuse_ino_t ino) {
  st.st_ino = ino;
  st.st_blksize = static_cast<blksize_t>(kMaxWrite);
}

// Sets the read-ahead window of the mount at `root`; needs the right to write the device's settings (root).
void set_read_ahead(const std::filesystem::path& root) {
  struct ::stat st {};
  if (::stat(root.c_str(), &st) != 0) return;
  auto setting = fmt::format("/sys/class/bdi/{}:{}/read_ahead_kb", major(st.st_dev), minor(st.st_dev));
  int fd = ::open(setting.c_str(), O_WRONLY | O_CLOEXEC);
  std::string value = std::to_string(kReadAheadKiB);
  bool done = fd >= 0 && ::write(fd, value.data(), value.size()) == static_cast<ssize_t>(value.size());
  int err = errno;
  if (fd >= 0) ::close(fd);
  if (!done) log::debug(kFuseTarget, "read-ahead of {} left at the kernel's default: {}", root.string(), std::strerror(err));
}

// A listing in progress: the backing folder's stream, read as the kernel asks, with its own offsets.
struct OpenDir {
  DIR* dir = nullptr;
  off_t position = 0;  // the offset the stream stands at
  std::optional<std::filesystem::path> shown;  // the folder, when another program lists it
  ~OpenDir() {
    if (dir) ::closedir(dir);
    if (shown) shell::folder_released(*shown);
  }
};

// Whether the request comes from a thread of this process (the provider's and the program's own file calls
// through the mount), rather than from another program.
bool from_this_process(fuse_req_t req) {
  const fuse_ctx* ctx = fuse_req_ctx(req);
  if (!ctx || ctx->pid <= 0) return true;
  return ::access(("/proc/self/task/" + std::to_string(ctx->pid)).c_str(), F_OK) == 0;
}

// Set while this thread serves one of the kernel's requests: the kernel knows of the changes it asked for.
thread_local bool serving_kernel = false;

struct ServingKernel {
  ServingKernel() { serving_kernel = true; }
  ~ServingKernel() { serving_kernel = false; }
};

}  // namespace

struct FuseFront::Session : Observer {
  std::shared_ptr<Filter> filter;
  struct fuse_session* se = nullptr;
  std::thread loop;
  bool mounted = false;

  // Inode numbers of the paths the kernel knows, with the kernel's lookup count.
  struct Node {
    RelPath path;
    std::uint64_t lookups = 0;
    bool gone = false;  // deleted or replaced: the number no longer names a path
  };
  std::mutex mu;
  std::unordered_map<fuse_ino_t, Node> nodes;
  std::unordered_map<std::string, fuse_ino_t> by_path;
  fuse_ino_t next_ino = FUSE_ROOT_ID + 1;

  // Cache invalidations, sent by their own thread: the filter asks under its lock, and the kernel may wait
  // for the request being served to end before it takes one.
  struct Invalidation {
    fuse_ino_t parent = 0;  // an entry's name in its folder; 0: the inode `ino` (data and attributes)
    std::string name;
    fuse_ino_t ino = 0;
  };
  std::mutex inval_mu;
  std::condition_variable inval_cv;
  std::deque<Invalidation> inval_queue;
  std::set<std::tuple<fuse_ino_t, fuse_ino_t, std::string>> inval_waiting;  // those in `inval_queue`
  std::uint64_t queued = 0, delivered = 0;  // invalidations so far
  bool inval_stop = false;
  std::thread inval_thread;

  // What the kernel holds open: released when it says so, or by `unmount` for what it never will (a release
  // still queued in the kernel when the session ends is dropped with it).
  std::mutex handles_mu;
  std::set<int> open_files;
  std::set<OpenDir*> open_dirs;
  void opened_file(int fd) {
    std::lock_guard lock(handles_mu);
    open_files.insert(fd);
  }
  void released_file(int fd) {
    {
      std::lock_guard lock(handles_mu);
      open_files.erase(fd);
    }
    filter->close_file(fd);
  }
  void opened_dir(OpenDir* dir) {
    std::lock_guard lock(handles_mu);
    open_dirs.insert(dir);
  }
  void released_dir(OpenDir* dir) {
    {
      std::lock_guard lock(handles_mu);
      open_dirs.erase(dir);
    }
    delete dir;
  }
  // After the session's threads have ended.
  void release_all() {
    std::lock_guard lock(handles_mu);
    for (int fd : open_files) filter->close_file(fd);
    for (OpenDir* dir : open_dirs) delete dir;
    open_files.clear();
    open_dirs.clear();
  }

  std::optional<RelPath> path_of(fuse_ino_t ino) {
    std::lock_guard lock(mu);
    auto it = nodes.find(ino);
    if (it == nodes.end() || it->second.gone) return std::nullopt;
    return it->second.path;
  }
  std::optional<RelPath> child_of(fuse_ino_t parent, const char* name) {
    auto dir = path_of(parent);
    if (!dir) return std::nullopt;
    return dir->join(name);
  }
  fuse_ino_t remember(const RelPath& path) {
    std::lock_guard lock(mu);
    if (path.is_root()) return FUSE_ROOT_ID;
    auto [it, added] = by_path.try_emplace(path.str(), next_ino);
    if (added) nodes[next_ino++] = Node{path, 0, false};
    nodes[it->second].lookups++;
    return it->second;
  }
  fuse_ino_t known(const RelPath& path) {
    std::lock_guard lock(mu);
    if (path.is_root()) return FUSE_ROOT_ID;
    auto it = by_path.find(path.str());
    return it == by_path.end() ? 0 : it->second;
  }
  void forget(fuse_ino_t ino, std::uint64_t n) {
    std::lock_guard lock(mu);
    auto it = nodes.find(ino);
    if (it == nodes.end() || ino == FUSE_ROOT_ID) return;
    it->second.lookups -= std::min(n, it->second.lookups);
    if (it->second.lookups == 0) {
      auto p = by_path.find(it->second.path.str());
      if (!it->second.gone && p != by_path.end() && p->second == ino) by_path.erase(p);
      nodes.erase(it);
    }
  }
  // ---- The filter's news (Observer): under the filter's lock, so nothing here blocks.
  void removed(const RelPath& path) override {
    {
      std::lock_guard lock(mu);
      auto p = by_path.find(path.str());
      if (p != by_path.end()) {
        nodes[p->second].gone = true;
        by_path.erase(p);
      }
    }
    forget_name(path);
  }
  void moved(const RelPath& from, const RelPath& to) override {
    {
      std::lock_guard lock(mu);
      if (auto replaced = by_path.find(to.str()); replaced != by_path.end()) {
        nodes[replaced->second].gone = true;
        by_path.erase(replaced);
      }
      std::vector<std::pair<std::string, fuse_ino_t>> moving;
      for (auto& [path, ino] : by_path)
        if (RelPath(path).is_within(from)) moving.emplace_back(path, ino);
      for (auto& [path, ino] : moving) {
        by_path.erase(path);
        RelPath now = path == from.str() ? to : to.join(std::string_view(path).substr(from.str().size() + 1));
        nodes[ino].path = now;
        by_path[now.str()] = ino;
      }
    }
    forget_name(from);
    forget_name(to);
  }
  void changed(const RelPath& path) override {
    if (serving_kernel) return;
    if (fuse_ino_t ino = known(path)) queue(Invalidation{0, {}, ino});
  }
  void listed(const RelPath& dir) override {
    if (serving_kernel) return;
    if (fuse_ino_t ino = known(dir)) queue(Invalidation{0, {}, ino});
  }

  // The kernel's idea of a name made behind its back: its entry goes, and its folder's listing.
  void forget_name(const RelPath& path) {
    if (serving_kernel || path.is_root()) return;
    if (fuse_ino_t parent = known(path.parent_or_root())) {
      queue(Invalidation{parent, std::string(path.name()), 0});
      queue(Invalidation{0, {}, parent});
    }
  }
  void queue(Invalidation invalidation) {
    std::lock_guard lock(inval_mu);
    // One still waiting for its turn covers this change too (a population places thousands of entries in
    // one folder, each telling that the folder changed).
    if (!inval_waiting.emplace(invalidation.parent, invalidation.ino, invalidation.name).second) return;
    inval_queue.push_back(std::move(invalidation));
    ++queued;
    inval_cv.notify_all();
  }
  void settle() override {
    std::unique_lock lock(inval_mu);
    std::uint64_t target = queued;
    inval_cv.wait(lock, [&] { return delivered >= target || inval_stop; });
  }
  void invalidation_loop() {
    std::unique_lock lock(inval_mu);
    while (true) {
      inval_cv.wait(lock, [&] { return inval_stop || !inval_queue.empty(); });
      if (inval_stop) return;
      Invalidation next = std::move(inval_queue.front());
      inval_queue.pop_front();
      inval_waiting.erase({next.parent, next.ino, next.name});
      lock.unlock();
      if (next.parent)
        fuse_lowlevel_notify_inval_entry(se, next.parent, next.name.c_str(), next.name.size());
      else
        fuse_lowlevel_notify_inval_inode(se, next.ino, 0, 0);
      lock.lock();
      ++delivered;
      inval_cv.notify_all();
    }
  }

  // Fills `out` with the backing file's attributes under our inode number.
  int attributes(const RelPath& path, fuse_ino_t ino, struct ::stat* out) {
    auto st = filter->stat(path);
    if (!st) return st.error();
    *out = *st;
    served_attributes(*out, ino);
    return 0;
  }
  void reply_entry(fuse_req_t req, const RelPath& path) {
    struct fuse_entry_param e {};
    auto st = filter->stat(path);
    if (!st) {
      fuse_reply_err(req, st.error());
      return;
    }
    e.ino = remember(path);
    e.attr = *st;
    served_attributes(e.attr, e.ino);
    e.attr_timeout = kCacheSeconds;
    e.entry_timeout = kCacheSeconds;
    if (fuse_reply_entry(req, &e) != 0) forget(e.ino, 1);
  }
};

namespace {

using Session = FuseFront::Session;

Session& session_of(fuse_req_t req) { return *static_cast<Session*>(fuse_req_userdata(req)); }

// The interrupt of one request: set when the calling program gives up.
struct RequestInterrupt {
  RequestInterrupt(fuse_req_t req, Filter& filter) : req_(req), filter_(filter) {
    fuse_req_interrupt_func(req, &RequestInterrupt::on_interrupt, this);
  }
  ~RequestInterrupt() { fuse_req_interrupt_func(req_, nullptr, nullptr); }
  static void on_interrupt(fuse_req_t, void* data) {
    auto* self = static_cast<RequestInterrupt*>(data);
    self->flag = true;
    self->filter_.wake();
  }
  Interrupt flag{false};

 private:
  fuse_req_t req_;
  Filter& filter_;
};

// Runs `work` with the request's interrupt, which is let go before the caller replies (a reply frees `req`).
template <class Work>
auto guarded(fuse_req_t req, Session& s, Work&& work) {
  RequestInterrupt interrupt(req, *s.filter);
  return work(&interrupt.flag);
}

// Every request handler runs with this on its thread.
template <auto Handler>
struct Served;
template <class... Args, void (*Handler)(fuse_req_t, Args...)>
struct Served<Handler> {
  static void run(fuse_req_t req, Args... args) {
    ServingKernel serving;
    Handler(req, args...);
  }
};

void op_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  auto& s = session_of(req);
  auto path = s.child_of(parent, name);
  if (!path) return void(fuse_reply_err(req, ENOENT));
  auto found = guarded(req, s, [&](const Interrupt* i) { return s.filter->lookup(*path, i); });
  if (!found) return void(fuse_reply_err(req, found.error()));
  s.reply_entry(req, *path);
}

void op_forget(fuse_req_t req, fuse_ino_t ino, std::uint64_t nlookup) {
  session_of(req).forget(ino, nlookup);
  fuse_reply_none(req);
}

void op_forget_multi(fuse_req_t req, size_t count, struct fuse_forget_data* forgets) {
  for (size_t i = 0; i < count; ++i) session_of(req).forget(forgets[i].ino, forgets[i].nlookup);
  fuse_reply_none(req);
}

void op_getattr(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
  auto& s = session_of(req);
  struct ::stat st {};
  if (fi) {
    if (auto open = s.filter->stat_open(static_cast<int>(fi->fh))) {
      st = *open;
      served_attributes(st, ino);
      return void(fuse_reply_attr(req, &st, kCacheSeconds));
    }
  }
  auto path = s.path_of(ino);
  if (!path) return void(fuse_reply_err(req, ENOENT));
  if (int err = s.attributes(*path, ino, &st)) return void(fuse_reply_err(req, err));
  fuse_reply_attr(req, &st, kCacheSeconds);
}

int set_attributes(Session& s, const RelPath& path, struct ::stat* attr, int to_set, const Interrupt* interrupt);

void op_setattr(fuse_req_t req, fuse_ino_t ino, struct ::stat* attr, int to_set, struct fuse_file_info* fi) {
  auto& s = session_of(req);
  auto path = s.path_of(ino);
  if (!path) return void(fuse_reply_err(req, ENOENT));
  int err = guarded(req, s, [&](const Interrupt* interrupt) { return set_attributes(s, *path, attr, to_set, interrupt); });
  if (err) return void(fuse_reply_err(req, err));
  op_getattr(req, ino, fi);
}

int set_attributes(Session& s, const RelPath& path_, struct ::stat* attr, int to_set, const Interrupt* interrupt) {
  const RelPath* path = &path_;
  if (to_set & FUSE_SET_ATTR_MODE) {
    if (auto r = s.filter->set_mode(*path, attr->st_mode & 07777); !r) return r.error();
  }
  if (to_set & (FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID)) {
    uid_t uid = (to_set & FUSE_SET_ATTR_UID) ? attr->st_uid : static_cast<uid_t>(-1);
    gid_t gid = (to_set & FUSE_SET_ATTR_GID) ? attr->st_gid : static_cast<gid_t>(-1);
    if (::lchown(s.filter->backing_of(*path).c_str(), uid, gid) != 0) return errno;
  }
  if (to_set & FUSE_SET_ATTR_SIZE) {
    if (auto r = s.filter->truncate(*path, static_cast<std::uint64_t>(attr->st_size), interrupt); !r) return r.error();
  }
  if (to_set & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME)) {
    struct ::timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
    if (to_set & FUSE_SET_ATTR_ATIME) times[0] = (to_set & FUSE_SET_ATTR_ATIME_NOW) ? timespec{0, UTIME_NOW} : attr->st_atim;
    if (to_set & FUSE_SET_ATTR_MTIME) times[1] = (to_set & FUSE_SET_ATTR_MTIME_NOW) ? timespec{0, UTIME_NOW} : attr->st_mtim;
    if (auto r = s.filter->set_times(*path, times); !r) return r.error();
  }
  return 0;
}

void op_opendir(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
  auto& s = session_of(req);
  auto path = s.path_of(ino);
  if (!path) return void(fuse_reply_err(req, ENOENT));
  auto ready = guarded(req, s, [&](const Interrupt* i) { return s.filter->prepare_list(*path, i); });
  if (!ready) return void(fuse_reply_err(req, ready.error()));
  auto open = std::make_unique<OpenDir>();
  open->dir = ::opendir(s.filter->backing_of(*path).c_str());
  if (!open->dir) return void(fuse_reply_err(req, errno));
  fi->fh = reinterpret_cast<std::uint64_t>(open.get());
  // The kernel keeps the listing until the filter says the folder changed behind its back.
  fi->cache_readdir = 1;
  fi->keep_cache = 1;
  // Another program listing the folder shows it, as an Explorer window would.
  if (!from_this_process(req)) {
    const auto& root = s.filter->options().root;
    open->shown = path->is_root() ? root : root / path->str();
    shell::folder_opened(*open->shown);
  }
  // Recorded before the reply: the release may come as soon as the kernel has it.
  s.opened_dir(open.release());
  if (fuse_reply_open(req, fi) != 0) s.released_dir(reinterpret_cast<OpenDir*>(fi->fh));
}

// One entry of a folder's stream, read for one buffer of its listing.
struct Listed {
  std::string name;
  ino_t ino = 0;
  unsigned char type = DT_UNKNOWN;
  off_t next = 0;  // the offset of the entry after it
};

// Reads the entries of a folder's stream from `off` on that fit a buffer of `size` bytes, each taking the room
// `room_for` gives (fuse_add_direntry's or its plus form's size for the name); the first one that does not fit
// stays for the next buffer. Fails with the stream's errno only when it fails before the first entry.
template <typename RoomFor>
Errno<std::vector<Listed>> read_listing(OpenDir* open, size_t size, off_t off, RoomFor room_for) {
  if (off != open->position) {
    ::seekdir(open->dir, off);
    open->position = off;
  }
  std::vector<Listed> listed;
  size_t used = 0;
  for (;;) {
    errno = 0;
    long before = ::telldir(open->dir);
    struct dirent* e = ::readdir(open->dir);
    if (!e) {
      if (errno && listed.empty()) return std::unexpected(errno);
      break;
    }
    size_t n = room_for(e->d_name, e->d_off);
    if (n > size - used) {
      ::seekdir(open->dir, before);
      break;
    }
    used += n;
    listed.push_back(Listed{e->d_name, e->d_ino, e->d_type, e->d_off});
    open->position = e->d_off;
  }
  return listed;
}

void op_readdir(fuse_req_t req, fuse_ino_t, size_t size, off_t off, struct fuse_file_info* fi) {
  struct ::stat none {};
  auto listed = read_listing(reinterpret_cast<OpenDir*>(fi->fh), size, off, [&](const char* name, off_t next) {
    return fuse_add_direntry(req, nullptr, 0, name, &none, next);
  });
  if (!listed) return void(fuse_reply_err(req, listed.error()));
  std::vector<char> buffer(size);
  size_t used = 0;
  for (const auto& e : *listed) {
    struct ::stat st {};
    st.st_ino = e.ino;
    st.st_mode = static_cast<mode_t>(DTTOIF(e.type));
    used += fuse_add_direntry(req, buffer.data() + used, size - used, e.name.c_str(), &st, e.next);
  }
  fuse_reply_buf(req, buffer.data(), used);
}

// A listing with each entry's attributes: the kernel then knows every name of the folder and what `stat` says
// of it, so that a program that looks at each entry after listing them (`ls -l`, a file manager) asks nothing
// more per entry. The names that fit the buffer are read first, then their attributes in one go, under one
// hold of the filter's lock. "." and ".." go without (the kernel takes none for them), and so does an entry
// whose attributes cannot be read.
void op_readdirplus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, struct fuse_file_info* fi) {
  auto& s = session_of(req);
  auto dir = s.path_of(ino);
  if (!dir) return void(fuse_reply_err(req, ENOENT));
  auto* open = reinterpret_cast<OpenDir*>(fi->fh);
  const struct fuse_entry_param none {};
  auto listed = read_listing(open, size, off, [&](const char* name, off_t next) {
    return fuse_add_direntry_plus(req, nullptr, 0, name, &none, next);
  });
  if (!listed) return void(fuse_reply_err(req, listed.error()));
  std::vector<std::string> names;
  names.reserve(listed->size());
  for (const auto& e : *listed) names.push_back(e.name);
  auto attributes = s.filter->stat_entries(::dirfd(open->dir), names);
  std::vector<char> buffer(size);
  std::vector<fuse_ino_t> remembered;
  size_t used = 0;
  for (size_t i = 0; i < listed->size(); ++i) {
    const Listed& e = (*listed)[i];
    struct fuse_entry_param entry {};
    if (e.name != "." && e.name != ".." && attributes[i]) {
      entry.attr = *attributes[i];
      entry.ino = s.remember(dir->join(e.name));
      served_attributes(entry.attr, entry.ino);
      entry.attr_timeout = kCacheSeconds;
      entry.entry_timeout = kCacheSeconds;
      remembered.push_back(entry.ino);
    } else {  // a name only, as a plain listing gives it
      entry.attr.st_ino = e.ino;
      entry.attr.st_mode = static_cast<mode_t>(DTTOIF(e.type));
    }
    used += fuse_add_direntry_plus(req, buffer.data() + used, size - used, e.name.c_str(), &entry, e.next);
  }
  // Not delivered: the kernel takes no reference to what it never saw.
  if (fuse_reply_buf(req, buffer.data(), used) != 0)
    for (fuse_ino_t unseen : remembered) s.forget(unseen, 1);
}

void op_releasedir(fuse_req_t req, fuse_ino_t, struct fuse_file_info* fi) {
  session_of(req).released_dir(reinterpret_cast<OpenDir*>(fi->fh));
  fuse_reply_err(req, 0);
}

void op_open(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
  auto& s = session_of(req);
  auto path = s.path_of(ino);
  if (!path) return void(fuse_reply_err(req, ENOENT));
  // The kernel resolves symbolic links itself: an open that reaches here names no link, and none is followed.
  auto fd = guarded(req, s, [&](const Interrupt* i) { return s.filter->open_file(*path, fi->flags | O_NOFOLLOW, i); });
  if (!fd) return void(fuse_reply_err(req, fd.error()));
  fi->fh = static_cast<std::uint64_t>(*fd);
  // Cached pages stay valid: data reaches the backing file behind the kernel only as hydration of ranges no
  // read was answered from, and the filter drops the cache when it changes a file's data or size.
  fi->keep_cache = 1;
  s.opened_file(*fd);
  if (fuse_reply_open(req, fi) != 0) s.released_file(*fd);
}

void op_create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, struct fuse_file_info* fi) {
  auto& s = session_of(req);
  auto path = s.child_of(parent, name);
  if (!path) return void(fuse_reply_err(req, ENOENT));
  auto fd = s.filter->create_file(*path, fi->flags | O_NOFOLLOW, mode);
  if (!fd) return void(fuse_reply_err(req, fd.error()));
  struct fuse_entry_param e {};
  if (::fstat(*fd, &e.attr) != 0) {
    int err = errno;
    s.filter->close_file(*fd);
    return void(fuse_reply_err(req, err));
  }
  e.ino = s.remember(*path);
  served_attributes(e.attr, e.ino);
  e.attr_timeout = kCacheSeconds;
  e.entry_timeout = kCacheSeconds;
  fi->fh = static_cast<std::uint64_t>(*fd);
  s.opened_file(*fd);
  if (fuse_reply_create(req, &e, fi) != 0) {
    s.released_file(*fd);
    s.forget(e.ino, 1);
  }
}

void op_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, struct fuse_file_info* fi) {
  auto& s = session_of(req);
  auto path = s.path_of(ino);
  if (!path) return void(fuse_reply_err(req, ENOENT));
  int fd = static_cast<int>(fi->fh);
  auto n = guarded(req, s, [&](const Interrupt* i) {
    return s.filter->ensure_readable(*path, fd, static_cast<std::uint64_t>(off), size, i);
  });
  if (!n) return void(fuse_reply_err(req, n.error()));
  // The data goes from the backing file to the kernel without a copy here.
  struct fuse_bufvec data = FUSE_BUFVEC_INIT(*n);
  data.buf[0].flags = static_cast<enum fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
  data.buf[0].fd = fd;
  data.buf[0].pos = off;
  fuse_reply_data(req, &data, FUSE_BUF_SPLICE_MOVE);
}

void op_write(fuse_req_t req, fuse_ino_t ino, const char* buf, size_t size, off_t off, struct fuse_file_info* fi) {
  auto& s = session_of(req);
  auto path = s.path_of(ino);
  if (!path) return void(fuse_reply_err(req, ENOENT));
  auto n = guarded(req, s, [&](const Interrupt* i) {
    return s.filter->write(*path, static_cast<int>(fi->fh), static_cast<std::uint64_t>(off),
                           std::span<const char>(buf, size), i);
  });
  if (!n) return void(fuse_reply_err(req, n.error()));
  fuse_reply_write(req, *n);
}

void op_release(fuse_req_t req, fuse_ino_t, struct fuse_file_info* fi) {
  session_of(req).released_file(static_cast<int>(fi->fh));
  fuse_reply_err(req, 0);
}

void op_fsync(fuse_req_t req, fuse_ino_t, int datasync, struct fuse_file_info* fi) {
  int fd = static_cast<int>(fi->fh);
  fuse_reply_err(req, (datasync ? ::fdatasync(fd) : ::fsync(fd)) == 0 ? 0 : errno);
}

void remove_entry(fuse_req_t req, fuse_ino_t parent, const char* name, bool directory) {
  auto& s = session_of(req);
  auto path = s.child_of(parent, name);
  if (!path) return void(fuse_reply_err(req, ENOENT));
  auto r = guarded(req, s, [&](const Interrupt* i) { return s.filter->remove(*path, directory, i); });
  fuse_reply_err(req, r ? 0 : r.error());
}

void op_unlink(fuse_req_t req, fuse_ino_t parent, const char* name) { remove_entry(req, parent, name, false); }
void op_rmdir(fuse_req_t req, fuse_ino_t parent, const char* name) { remove_entry(req, parent, name, true); }

void op_mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
  auto& s = session_of(req);
  auto path = s.child_of(parent, name);
  if (!path) return void(fuse_reply_err(req, ENOENT));
  if (auto r = s.filter->make_dir(*path, mode); !r) return void(fuse_reply_err(req, r.error()));
  s.reply_entry(req, *path);
}

void op_rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newparent, const char* newname,
               unsigned int flags) {
  auto& s = session_of(req);
  auto from = s.child_of(parent, name);
  auto to = s.child_of(newparent, newname);
  if (!from || !to) return void(fuse_reply_err(req, ENOENT));
  auto r = guarded(req, s, [&](const Interrupt* i) { return s.filter->rename(*from, *to, flags, i); });
  fuse_reply_err(req, r ? 0 : r.error());
}

void op_symlink(fuse_req_t req, const char* target, fuse_ino_t parent, const char* name) {
  auto& s = session_of(req);
  auto path = s.child_of(parent, name);
  if (!path) return void(fuse_reply_err(req, ENOENT));
  if (auto r = s.filter->make_symlink(*path, target); !r) return void(fuse_reply_err(req, r.error()));
  s.reply_entry(req, *path);
}

void op_link(fuse_req_t req, fuse_ino_t ino, fuse_ino_t newparent, const char* newname) {
  auto& s = session_of(req);
  auto existing = s.path_of(ino);
  auto path = s.child_of(newparent, newname);
  if (!existing || !path) return void(fuse_reply_err(req, ENOENT));
  if (auto r = s.filter->make_link(*existing, *path); !r) return void(fuse_reply_err(req, r.error()));
  s.reply_entry(req, *path);
}

void op_fsyncdir(fuse_req_t req, fuse_ino_t, int datasync, struct fuse_file_info* fi) {
  int fd = ::dirfd(reinterpret_cast<OpenDir*>(fi->fh)->dir);
  fuse_reply_err(req, (datasync ? ::fdatasync(fd) : ::fsync(fd)) == 0 ? 0 : errno);
}

void op_fallocate(fuse_req_t req, fuse_ino_t ino, int mode, off_t offset, off_t length, struct fuse_file_info* fi) {
  auto& s = session_of(req);
  auto path = s.path_of(ino);
  if (!path) return void(fuse_reply_err(req, ENOENT));
  int fd = static_cast<int>(fi->fh);
  int err = guarded(req, s, [&](const Interrupt* interrupt) {
    auto st = s.filter->stat_open(fd);
    if (!st) return st.error();
    // Reserving space inside the file changes nothing a program can read. Anything else (a larger size, a
    // punched hole, zeroed or shifted ranges) changes the data, which a placeholder must have on disk first.
    bool reserve_only = mode == FALLOC_FL_KEEP_SIZE || (mode == 0 && offset + length <= st->st_size);
    if (!reserve_only) {
      if (auto r = s.filter->prepare_change(*path, fd, interrupt); !r) return r.error();
    }
    if (::fallocate(fd, mode, offset, length) != 0) return errno;
    if (!reserve_only) s.filter->data_changed(*path);
    return 0;
  });
  fuse_reply_err(req, err);
}

// Copies `length` bytes between two open files of the mount, on the backing files' side.
Errno<std::size_t> copy_range(Session& s, const RelPath& from, int in, off_t in_offset, const RelPath& to, int out,
                              off_t out_offset, std::size_t length, const Interrupt* interrupt) {
  // The source's range comes onto the disk first: the missing data of a placeholder is fetched, never copied
  // as the zeros of its sparse backing file.
  auto readable = s.filter->ensure_readable(from, in, static_cast<std::uint64_t>(in_offset), length, interrupt);
  if (!readable || *readable == 0) return readable;
  if (auto r = s.filter->prepare_change(to, out, interrupt); !r) return std::unexpected(r.error());
  std::size_t done = 0;
  loff_t source = in_offset, target = out_offset;
  while (done < *readable) {
    ssize_t n = ::copy_file_range(in, &source, out, &target, *readable - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && done == 0) return std::unexpected(errno);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  if (done > 0) s.filter->data_changed(to);
  return done;
}

void op_copy_file_range(fuse_req_t req, fuse_ino_t ino_in, off_t off_in, struct fuse_file_info* fi_in,
                        fuse_ino_t ino_out, off_t off_out, struct fuse_file_info* fi_out, size_t len, int flags) {
  auto& s = session_of(req);
  auto from = s.path_of(ino_in);
  auto to = s.path_of(ino_out);
  if (!from || !to) return void(fuse_reply_err(req, ENOENT));
  if (flags != 0) return void(fuse_reply_err(req, EINVAL));
  // The answer carries the count in 32 bits: a longer copy is done in parts, as the caller loops anyway.
  len = std::min<std::size_t>(len, 0xFFFFF000u);
  auto copied = guarded(req, s, [&](const Interrupt* interrupt) {
    return copy_range(s, *from, static_cast<int>(fi_in->fh), off_in, *to, static_cast<int>(fi_out->fh), off_out, len,
                      interrupt);
  });
  if (!copied) return void(fuse_reply_err(req, copied.error()));
  fuse_reply_write(req, *copied);
}

void reply_xattr(fuse_req_t req, const std::string& value, size_t size) {
  if (size == 0) return void(fuse_reply_xattr(req, value.size()));
  if (size < value.size()) return void(fuse_reply_err(req, ERANGE));
  fuse_reply_buf(req, value.data(), value.size());
}

void op_getxattr(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size) {
  // Only the user namespace is there: a program that asks for another (`ls -l` asks for every file's security
  // label) learns that the mount does not support it, and asks no more for the files that follow.
  if (std::strncmp(name, "user.", 5) != 0) return void(fuse_reply_err(req, ENOTSUP));
  auto& s = session_of(req);
  auto path = s.path_of(ino);
  if (!path) return void(fuse_reply_err(req, ENOENT));
  if (std::strcmp(name, kPinAttribute) == 0) {
    auto pin = s.filter->pin_state(*path);
    if (!pin) return void(fuse_reply_err(req, pin.error()));
    return reply_xattr(req, std::string(pin_name(*pin)), size);
  }
  if (std::strcmp(name, kStateView) == 0) {
    auto st = s.filter->stat(*path);
    if (!st) return void(fuse_reply_err(req, st.error()));
    return reply_xattr(req,
                       state_text(s.filter->stored_state(*path), S_ISDIR(st->st_mode),
                                  static_cast<std::uint64_t>(st->st_size)),
                       size);
  }
  fuse_reply_err(req, ENODATA);
}

void op_setxattr(fuse_req_t req, fuse_ino_t ino, const char* name, const char* value, size_t size, int) {
  auto& s = session_of(req);
  auto path = s.path_of(ino);
  if (!path) return void(fuse_reply_err(req, ENOENT));
  if (std::strcmp(name, kStateView) == 0) return void(fuse_reply_err(req, EPERM));
  if (std::strcmp(name, kPinAttribute) != 0) return void(fuse_reply_err(req, ENOTSUP));
  auto pin = pin_of(std::string_view(value, size));
  if (!pin) return void(fuse_reply_err(req, EINVAL));
  auto r = s.filter->set_pin_state(*path, *pin);
  fuse_reply_err(req, r ? 0 : r.error());
}

void op_listxattr(fuse_req_t req, fuse_ino_t, size_t size) {
  static const std::string names = std::string(kPinAttribute) + '\0' + kStateView + '\0';
  reply_xattr(req, names, size);
}

void op_removexattr(fuse_req_t req, fuse_ino_t, const char* name) {
  fuse_reply_err(req, std::strcmp(name, kPinAttribute) == 0 || std::strcmp(name, kStateView) == 0 ? EPERM : ENODATA);
}

void op_statfs(fuse_req_t req, fuse_ino_t) {
  struct ::statvfs st {};
  if (::statvfs(session_of(req).filter->options().backing.c_str(), &st) != 0) return void(fuse_reply_err(req, errno));
  fuse_reply_statfs(req, &st);
}

void op_readlink(fuse_req_t req, fuse_ino_t ino) {
  auto& s = session_of(req);
  auto path = s.path_of(ino);
  if (!path) return void(fuse_reply_err(req, ENOENT));
  char target[PATH_MAX + 1];
  ssize_t n = ::readlink(s.filter->backing_of(*path).c_str(), target, PATH_MAX);
  if (n < 0) return void(fuse_reply_err(req, errno));
  target[n] = '\0';
  fuse_reply_readlink(req, target);
}

void op_init(void*, struct fuse_conn_info* conn) {
  conn->max_read = kMaxRead;
  conn->max_write = kMaxWrite;
  if (conn->capable & FUSE_CAP_SPLICE_WRITE) conn->want |= FUSE_CAP_SPLICE_WRITE | FUSE_CAP_SPLICE_MOVE;
  // Programs see every change of a file as they made it: no write-back caching.
  conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
  // Listings with attributes only where the kernel sees them used: for the first part of a listing, and for the
  // parts that follow lookups of its entries. Asked for every listing, they made a plain listing of a large
  // folder several times slower than it is without them.
  conn->want |= conn->capable & (FUSE_CAP_READDIRPLUS | FUSE_CAP_READDIRPLUS_AUTO);
}

const struct fuse_lowlevel_ops* operations() {
  static const struct fuse_lowlevel_ops ops = [] {
    struct fuse_lowlevel_ops o {};
    o.init = op_init;
    o.lookup = Served<op_lookup>::run;
    o.forget = Served<op_forget>::run;
    o.forget_multi = Served<op_forget_multi>::run;
    o.getattr = Served<op_getattr>::run;
    o.setattr = Served<op_setattr>::run;
    o.readlink = Served<op_readlink>::run;
    o.symlink = Served<op_symlink>::run;
    o.link = Served<op_link>::run;
    o.fsyncdir = Served<op_fsyncdir>::run;
    o.fallocate = Served<op_fallocate>::run;
    o.copy_file_range = Served<op_copy_file_range>::run;
    o.mkdir = Served<op_mkdir>::run;
    o.unlink = Served<op_unlink>::run;
    o.rmdir = Served<op_rmdir>::run;
    o.rename = Served<op_rename>::run;
    o.open = Served<op_open>::run;
    o.read = Served<op_read>::run;
    o.write = Served<op_write>::run;
    // No flush: it had nothing to do, and left unanswered once (ENOSYS) the kernel stops asking for it at every
    // close. A process killed while it holds a file open on the mount it serves itself would otherwise wait at
    // its exit for that close's answer from its own serving threads, which are already gone.
    o.release = Served<op_release>::run;
    o.fsync = Served<op_fsync>::run;
    o.opendir = Served<op_opendir>::run;
    o.readdir = Served<op_readdir>::run;
    o.readdirplus = Served<op_readdirplus>::run;
    o.releasedir = Served<op_releasedir>::run;
    o.statfs = Served<op_statfs>::run;
    o.setxattr = Served<op_setxattr>::run;
    o.getxattr = Served<op_getxattr>::run;
    o.listxattr = Served<op_listxattr>::run;
    o.removexattr = Served<op_removexattr>::run;
    o.create = Served<op_create>::run;
    return o;
  }();
  return &ops;
}

}  // namespace

FuseFront::FuseFront(std::unique_ptr<Session> session) : session_(std::move(session)) {}

std::expected<std::unique_ptr<FuseFront>, std::string> FuseFront::mount(std::shared_ptr<Filter> filter) {
  const auto& options = filter->options();
  if (options.root == options.backing) return std::unexpected("the mount point is the backing folder");
  if (::access("/dev/fuse", R_OK | W_OK) != 0)
    return std::unexpected(std::string("/dev/fuse is not usable: ") + std::strerror(errno));

  auto session = std::make_unique<Session>();
  session->filter = filter;
  session->nodes[FUSE_ROOT_ID] = Session::Node{RelPath(), 1, false};

  std::vector<std::string> arguments = {"ombrix", "-o", "fsname=ombrix,subtype=ombrix,default_permissions,max_read=" + std::to_string(kMaxRead)};
  if (::getuid() == 0) arguments.back() += ",allow_other";
  std::vector<char*> argv;
  for (auto& a : arguments) argv.push_back(a.data());
  struct fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
  session->se = fuse_session_new(&args, operations(), sizeof(struct fuse_lowlevel_ops), session.get());
  fuse_opt_free_args(&args);
  if (!session->se) return std::unexpected("cannot start a FUSE session");
  if (fuse_session_mount(session->se, options.root.c_str()) != 0) {
    fuse_session_destroy(session->se);
    return std::unexpected("cannot mount " + options.root.string() + " (see the log of libfuse above)");
  }
  session->mounted = true;
  auto* raw = session.get();
  session->loop = std::thread([raw] {
    struct fuse_loop_config config {};
    config.clone_fd = 0;
    config.max_idle_threads = 16;
    fuse_session_loop_mt(raw->se, &config);
  });
  session->inval_thread = std::thread([raw] { raw->invalidation_loop(); });
  set_read_ahead(options.root);
  filter->set_observer(raw);
  log::info(kFuseTarget, "mounted {} over {}", options.root.string(), options.backing.string());
  return std::unique_ptr<FuseFront>(new FuseFront(std::move(session)));
}

void FuseFront::unmount() {
  if (!session_ || !session_->mounted) return;
  session_->filter->set_observer(nullptr);
  {
    std::lock_guard lock(session_->inval_mu);
    session_->inval_stop = true;
    session_->inval_cv.notify_all();
  }
  session_->inval_thread.join();
  // The loop's threads notice the end only once their wait for the next request ends. Unmounting ends it
  // when the mount goes with it; while a program still uses the mount it is only detached, and a program
  // holding a folder open may send nothing for as long as it likes. So one request goes through the mount's
  // root, held across the detach.
  int root = ::open(session_->filter->options().root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  fuse_session_exit(session_->se);
  fuse_session_unmount(session_->se);
  if (root >= 0) {
    struct ::statvfs st {};
    (void)::fstatvfs(root, &st);
    ::close(root);
  }
  session_->loop.join();
  session_->release_all();
  fuse_session_destroy(session_->se);
  session_->mounted = false;
  log::info(kFuseTarget, "unmounted {}", session_->filter->options().root.string());
}

FuseFront::~FuseFront() { unmount(); }

}  // namespace ombrix_platform::filter
