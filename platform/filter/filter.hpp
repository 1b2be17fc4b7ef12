#pragma once
// The cloud-files filter of one sync root on this machine.
//
// The root's data lives in a backing folder; each file's placeholder state lives on the file itself (see
// state.hpp). Programs reach the root through the program-side operations below, either over the FUSE front
// (fuse_front.hpp) or in process (the automation, tests); the sync provider reaches it through the cloud-files
// interface (cloud_files.hpp), which dispatches to the filter whose root holds the path.
//
// The filter behaves as the platform does where a program can see it: a directory that populates on demand
// asks the provider for its contents when listed (and lists what is on disk while no provider is connected);
// a read of data that is not on disk asks the provider for it and waits; deleting or renaming a placeholder
// asks the provider first and is refused on a veto; any change of a file's data or last-write time clears its
// in-sync state and gives the file a new change number (USN), while renames, pin changes and hydration keep
// both (the root is registered with a file's last-write time as its in-sync policy: a folder's times are not
// watched). Callbacks run on threads of the filter, several at once, never on the thread of the operation
// that raised them; that operation waits for the answer (at most the callback time-out, then the request is
// cancelled). Every answer the provider gives is validated and recorded (`answers`).
//
// A fetch's request stays open while its callback runs and while its reader waits; once both are over, later
// answers are refused (kInvalidRequest, or kRequestCanceled when the reader gave up), and a transfer never
// writes into data that is on disk already nor into a file no longer in sync.
//
// Safe from any thread. Program-side operations return an errno value on failure.

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ombrix-core/path.hpp"
#include "platform/cloud_files/cloud_files.hpp"
#include "platform/filter/changes.hpp"
#include "platform/filter/identities.hpp"
#include "platform/filter/state.hpp"

namespace ombrix_platform::filter {

using ombrix_core::RelPath;
using win32::Hresult;

struct Options {
  std::filesystem::path backing;  // where the data lives
  std::filesystem::path root;     // the sync root as programs see it: the mount point, or `backing` in process
  std::chrono::milliseconds callback_timeout{60'000};
  // Where recycled entries go; empty: beside the backing folder, as "{backing}.recycle".
  std::filesystem::path recycle_bin;
  // The file that keeps the placeholders' identities across the filter's lives (identities.hpp); empty: they
  // are kept in memory only, while the filter is open.
  std::filesystem::path identities;
};

// What the filter tells the FUSE front of the changes it makes, so that the kernel's copies of names,
// attributes and data follow. Called on the thread that made the change, under the filter's lock: an
// implementation must neither block nor call the filter.
class Observer {
 public:
  virtual ~Observer() = default;
  virtual void changed(const RelPath& rel) = 0;  // the entry's data, size or attributes
  virtual void listed(const RelPath& dir) = 0;   // the folder's entries
  virtual void moved(const RelPath& from, const RelPath& to) = 0;
  virtual void removed(const RelPath& rel) = 0;
  // Waits until the kernel has what the calls above told before (not under the filter's lock).
  virtual void settle() = 0;
};

// One answer as the platform received it.
struct Answer {
  cloud_files::CallbackType callback = cloud_files::CallbackType::None;  // None: the keys named no request
  RelPath path;
  cloud_files::OperationType operation = cloud_files::OperationType::TransferData;
  std::uint32_t flags = 0;
  win32::NtStatus completion_status = 0;
  std::int64_t offset = 0;  // TRANSFER_DATA
  std::int64_t length = 0;  // TRANSFER_DATA
  Hresult result = 0;
};

// Set by the program side when the program gives up on an operation (an interrupted system call); the
// filter cancels the request the operation waits for. Call `Filter::wake` after setting it.
using Interrupt = std::atomic<bool>;

template <class T>
using Errno = std::expected<T, int>;

struct DirEntry {
  std::string name;
  bool directory = false;
};

// The platform's sharing rules, for the access an open asks and what it lets others do: bits of kRead,
// kWrite and kDelete. An open that asks none of them (attributes only) takes no part in sharing.
namespace sharing {
constexpr std::uint32_t kRead = 0x1;
constexpr std::uint32_t kWrite = 0x2;
constexpr std::uint32_t kDelete = 0x4;
constexpr std::uint32_t kAll = kRead | kWrite | kDelete;
}  // namespace sharing

// A handle of the cloud-files interface as the platform keeps it.
struct ProtectedOpen {
  RelPath path;             // follows its file through renames
  std::uint32_t flags = 0;  // cloud_files::open_flags
  bool broken = false;      // another open broke its oplock: calls made with it fail
};

class Filter;
// Every open filter.
std::vector<std::shared_ptr<Filter>> all_filters();

class Filter : public std::enable_shared_from_this<Filter> {
 public:
  // Opens the filter of `options.root` and makes it reachable through the cloud-files interface (the
  // platform's host opens one for each root it serves). A root without placeholder state becomes a
  // placeholder directory that populates on demand.
  static std::expected<std::shared_ptr<Filter>, std::string> open(Options options);
  // Makes the filter unreachable (its root is no sync root any more): disconnects the provider and closes
  // the watchers. Idempotent; also done when the last reference goes.
  void close();
  // The open filter whose root holds `local` (the root itself included), with the path relative to the root.
  static std::shared_ptr<Filter> find(const std::filesystem::path& local, RelPath* rel);
  // Whether `key` is the key of this filter's open connection.
  bool owns_connection(cloud_files::ConnectionKey key) const;
  // The open filter that issued a cloud-files handle.
  static std::shared_ptr<Filter> find_handle(std::int64_t id);

  ~Filter();
  Filter(const Filter&) = delete;
  Filter& operator=(const Filter&) = delete;

  const Options& options() const { return options_; }
  std::chrono::milliseconds callback_timeout() const;
  void set_callback_timeout(std::chrono::milliseconds timeout);
  std::filesystem::path backing_of(const RelPath& rel) const;
  // The platform form of the path of `rel` under the root.
  std::u16string platform_path_of(const RelPath& rel) const;

  // ---- The provider's side (called by the cloud-files interface).
  Hresult connect(std::span<const cloud_files::CallbackRegistration> table, void* context, std::uint32_t flags,
                  cloud_files::ConnectionKey* key);
  Hresult disconnect(cloud_files::ConnectionKey key);
  Hresult execute(const cloud_files::OperationInfo& info, cloud_files::OperationParameters& parameters);
  Hresult create_placeholders(const RelPath& base, std::span<cloud_files::PlaceholderCreateInfo> entries,
                              std::uint32_t flags, std::uint32_t* processed);
  // With `usn` not null and not 0: only while the file's change number is still `*usn` (else kNotInSync);
  // afterwards `*usn` holds the file's change number.
  Hresult set_in_sync(const RelPath& rel, cloud_files::InSyncState state, cloud_files::Usn* usn = nullptr);
  Hresult set_pin(const RelPath& rel, cloud_files::PinState state, std::uint32_t flags);
  Hresult convert(const RelPath& rel, std::span<const std::uint8_t> identity, std::uint32_t flags);
  Hresult update(const RelPath& rel, const cloud_files::FsMetadata* metadata, std::span<const std::uint8_t> identity,
                 std::span<const cloud_files::FileRange> dehydrate_ranges, std::uint32_t flags);
  Hresult hydrate(const RelPath& rel, std::int64_t offset, std::int64_t length);
  Hresult dehydrate(const RelPath& rel, std::int64_t offset, std::int64_t length);
  // The attributes and reparse tag of an entry (a symbolic link is a reparse point, a directory one when its
  // target is a directory); with `info`, also its own metadata, read at the same moment.
  Hresult attribute_tag(const RelPath& rel, cloud_files::AttributeTag* out, struct ::stat* info = nullptr,
                        cloud_files::Usn* usn = nullptr);
  // The file's change number: it changes with every change of its data or last-write time made through the
  // filter (never with hydration, renames or state changes).
  Errno<cloud_files::Usn> usn(const RelPath& rel);
  // Handles of the cloud-files interface follow their file through renames. The handle holds an oplock:
  // any later open of the file for its data (a program's, a platform handle's, another protected one's)
  // breaks it, and every call made with it afterwards fails with kOplockHandleClosed. With kExclusive it
  // shares nothing, so it cannot be had while anyone holds the file open for its data (kSharingViolation).
  Hresult open_handle(const RelPath& rel, std::uint32_t flags, std::int64_t* id);
  void close_handle(std::int64_t id);
  std::optional<ProtectedOpen> protected_handle(std::int64_t id) const;
  // The path of an open request, by its key.
  std::optional<RelPath> request_path(cloud_files::RequestKey key) const;
  // A platform file handle (win32/files.hpp) that asks for the file's data (`access` and `share` as
  // `sharing` bits) takes part in sharing until `share_close`: kSharingViolation when it and an open
  // handle or program exclude each other. It breaks the oplocks on the file.
  Hresult share_open(const RelPath& rel, std::uint32_t access, std::uint32_t share, std::int64_t handle);
  void share_close(std::int64_t handle);

  // ---- The programs' side.
  Errno<struct ::stat> stat(const RelPath& rel);
  // As `stat`, for a descriptor from `open_file` or `create_file`.
  Errno<struct ::stat> stat_open(int fd);
  // As `stat` for entries of one folder, by name in that folder's backing folder open as `dir_fd`, all read
  // under one hold of the lock (a listing's attributes at about the cost of one `stat`).
  std::vector<Errno<struct ::stat>> stat_entries(int dir_fd, std::span<const std::string> names);
  // As `stat`, but a name missing from a directory that populates on demand is asked for first (the provider
  // is asked for the directory with the name as the pattern), as opening a path does.
  Errno<struct ::stat> lookup(const RelPath& rel, const Interrupt* interrupt = nullptr);
  // As `lookup` for every component of the path in turn, as the kernel resolves a path: a program's view of
  // a name under folders the provider has not populated yet.
  Errno<struct ::stat> resolve(const RelPath& rel, const Interrupt* interrupt = nullptr);
  // Lists a directory (asking the provider first when it populates on demand), without "." and "..".
  Errno<std::vector<DirEntry>> list(const RelPath& dir, const Interrupt* interrupt = nullptr);
  // What `list` does before reading the folder: the provider's population when the folder asks for it.
  Errno<void> prepare_list(const RelPath& dir, const Interrupt* interrupt = nullptr);
  // Opens the backing file for reading and/or writing (O_TRUNC truncates as `truncate` does); the caller
  // closes the descriptor. `read` and `write` then work on it.
  Errno<int> open_file(const RelPath& rel, int flags, const Interrupt* interrupt = nullptr);
  Errno<int> create_file(const RelPath& rel, int flags, mode_t mode);
  // Closes a descriptor from `open_file` or `create_file`.
  void close_file(int fd);
  // How many descriptors programs hold open on the file now. A program opens a file for reading and/or
  // writing and shares everything; the open fails with EBUSY while a platform handle that does not share
  // that access is open, and breaks the oplocks of protected handles on the file.
  int open_count(const RelPath& rel) const;
  // What `read` does before reading: brings the range onto the disk; returns how many bytes of it the file has.
  Errno<std::size_t> ensure_readable(const RelPath& rel, int fd, std::uint64_t offset, std::size_t length,
                                     const Interrupt* interrupt = nullptr);
  Errno<std::size_t> read(const RelPath& rel, int fd, std::uint64_t offset, std::span<char> out,
                          const Interrupt* interrupt = nullptr);
  Errno<std::size_t> write(const RelPath& rel, int fd, std::uint64_t offset, std::span<const char> data,
                           const Interrupt* interrupt = nullptr);
  Errno<void> truncate(const RelPath& rel, std::uint64_t size, const Interrupt* interrupt = nullptr);
  Errno<void> set_times(const RelPath& rel, const struct ::timespec times[2]);
  Errno<void> set_mode(const RelPath& rel, mode_t mode);
  Errno<void> make_dir(const RelPath& rel, mode_t mode);
  // Deletes a file (`directory` false) or an empty directory, asking the provider first for a placeholder
  // (unless `asked`: a handle's delete disposition asked when it was set).
  Errno<void> remove(const RelPath& rel, bool directory, const Interrupt* interrupt = nullptr, bool asked = false);
  // What setting a handle's delete disposition does: asks the provider about a placeholder now (EACCES on a
  // veto), so that the deletion at the handle's close asks nothing. The handle's own sharing is not checked.
  Errno<void> ask_delete(const RelPath& rel, bool directory, const Interrupt* interrupt = nullptr);
  // `flags`: RENAME_NOREPLACE or 0.
  Errno<void> rename(const RelPath& from, const RelPath& to, unsigned flags, const Interrupt* interrupt = nullptr);
  // Moves an entry into the recycle bin, outside the root: for a placeholder the provider is asked first, as
  // for a move out of the root whose target is the volume's recycle bin.
  Errno<void> recycle(const RelPath& rel, const Interrupt* interrupt = nullptr);
  // Moves an entry out of the root to `target`, a local path under no sync root on the same file system (as
  // Explorer moves it to another folder of the volume): for a placeholder the provider is asked first, with
  // the target as a path from the volume's root and no "target in scope" flag. EXDEV for a target under a
  // sync root or on another file system.
  Errno<void> move_out(const RelPath& rel, const std::filesystem::path& target, const Interrupt* interrupt = nullptr);
  // Moves an entry from `source`, a local path under no sync root on the same file system, into the root at
  // `rel` (`flags`: RENAME_NOREPLACE or 0). It arrives as a plain file or folder, not a placeholder (state it
  // carries from an earlier stay in a root goes, below a folder too), and the provider hears nothing of it.
  // EXDEV for a source under a sync root or on another file system.
  Errno<void> move_in(const std::filesystem::path& source, const RelPath& rel, unsigned flags);
  // The pin state as Explorer's "always keep on this device" (Pinned) and "free up space" (Unpinned) set it:
  // on a folder, for the folder and everything in it but symbolic links; unpinning frees the data of the
  // placeholders in sync. A link itself has no pin state (EPERM).
  Errno<cloud_files::PinState> pin_state(const RelPath& rel);
  Errno<void> set_pin_state(const RelPath& rel, cloud_files::PinState pin);
  // Wakes operations waiting for an answer so that they see an interrupt.
  void wake();
  // A symbolic link at `rel` holding `target` as given; the filter never follows it.
  Errno<void> make_symlink(const RelPath& rel, const std::string& target);
  // A second name `rel` for the file `existing`. A placeholder gets none (EPERM): the root is registered
  // without hard links to its cloud files. A plain file gets one; if it later becomes a placeholder, both
  // names share its state, which lives on the file.
  Errno<void> make_link(const RelPath& existing, const RelPath& rel);
  // For a change of a file's data that a program makes through its descriptor other than by `write` (an
  // allocation that grows the file, a copied range, a punched hole): `prepare_change` first brings all of a
  // placeholder's data on disk, as `write` does; `data_changed` then clears the in-sync state and records
  // the modification.
  Errno<void> prepare_change(const RelPath& rel, int fd, const Interrupt* interrupt = nullptr);
  void data_changed(const RelPath& rel);

  // ---- For tests and the automation.
  std::vector<Answer> answers() const;
  std::optional<StoredState> stored_state(const RelPath& rel) const;
  ChangeJournal& changes() { return changes_; }
  void set_observer(Observer* observer);
  // Waits until the kernel's copies follow the changes made so far behind its back. For callers that act
  // as programs in process and hold none of the kernel's locks (the automation): a change made otherwise
  // reaches the kernel a moment later.
  void settle();
  // How many callbacks are running now.
  int running_callbacks() const;
  // Whether a provider is connected and takes new callbacks (false from the start of its disconnection).
  bool accepting_callbacks() const;

 private:
  struct Request;
  struct Connection;

  explicit Filter(Options options);

  // State access; `mu_` held. `load` leaves the identity out; `identity_of` reads it.
  std::optional<StoredState> load(const RelPath& rel) const;
  std::vector<std::uint8_t> identity_of(const RelPath& rel) const;
  void keep_old_identity(const RelPath& rel, StoredState& state) const;
  // The file with inode `ino` and `links` names lost one of them: with the last, its identity goes.
  void name_gone(ino_t ino, nlink_t links, bool directory);
  bool save(const RelPath& rel, const StoredState& state) const;
  void remove_state(const RelPath& rel) const;
  std::shared_ptr<Request> raise(cloud_files::CallbackType type, const RelPath& rel, std::int64_t file_size,
                                 cloud_files::CallbackParameters parameters);
  // Waits with `lock` until `done`, a failure answer, disconnection, cancellation or the time-out. 0 or errno.
  int await(std::unique_lock<std::mutex>& lock, Request& request, const std::function<bool()>& done,
            const Interrupt* interrupt);
  // Asks the provider about deleting a placeholder; 0 or errno. `mu_` held.
  int ask_delete_locked(std::unique_lock<std::mutex>& lock, const RelPath& rel, bool directory, off_t size,
                        const Interrupt* interrupt);
  // Gives the file a new change number. `mu_` held.
  void bump_usn(ino_t ino);
  cloud_files::Usn usn_of(ino_t ino) const;
  int ensure_on_disk(std::unique_lock<std::mutex>& lock, const RelPath& rel, std::uint64_t begin, std::uint64_t end,
                     std::uint64_t size, const Interrupt* interrupt);
  int clear_in_sync(const RelPath& rel);
  // A program changed the file's data, size or last-write time (`fd`: a descriptor on it, or -1): a new change
  // number, not in sync, the kernel's copies dropped, the change recorded. `mu_` held.
  void changed_by_program(const RelPath& rel, int fd);
  // Asks the provider for the contents of a directory that populates on demand; 0 or errno. `mu_` held.
  int populate(std::unique_lock<std::mutex>& lock, const RelPath& dir, std::u16string pattern,
               const Interrupt* interrupt);
  // Placing a piece of a batch of entries in one folder, `mu_` held throughout: the folder is opened and its
  // names are read once, and the kernel is told once that the folder changed.
  struct Names;
  struct Placing {
    RelPath base;
    int dir = -1;      // the backing folder
    int error = 0;     // why it could not be opened
    Names* names = nullptr;
    bool placed = false;
  };
  Placing start_placing(const RelPath& base);
  void end_placing(Placing& placing);
  Hresult create_one(Placing& placing, cloud_files::PlaceholderCreateInfo& entry);
  // As `create_one` for a file made whole already without a name (open as `unnamed`, inode `ino`): names it.
  Hresult name_one(Placing& placing, cloud_files::PlaceholderCreateInfo& entry, int unnamed, ino_t ino);
  // What a placeholder created as inode `ino` (its name case-folded as `folded`) leaves in the batch's tables.
  void record_placed(Placing& placing, cloud_files::PlaceholderCreateInfo& entry, ino_t ino, std::string folded);
  // `update` with `mu_` held.
  Hresult update_locked(const RelPath& rel, const cloud_files::FsMetadata* metadata,
                        std::span<const std::uint8_t> identity,
                        std::span<const cloud_files::FileRange> dehydrate_ranges, std::uint32_t flags);
  Hresult transfer_data(Request& request, const cloud_files::OperationParameters::TransferData& data);
  Hresult transfer_placeholders(Request& request, cloud_files::OperationParameters::TransferPlaceholders& data);
  void record(const Request* request, const cloud_files::OperationInfo& info, std::uint32_t flags,
              win32::NtStatus status, std::int64_t offset, std::int64_t length, Hresult result);
  // Forgets a request that takes no further answer; `mu_` held.
  void retire(Request& request);
  // Cancels the fetches of a file that went away (deleted or moved out of the root) at or below `rel`: their
  // readers fail and later answers learn that they were cancelled. `mu_` held.
  void cancel_fetches(const RelPath& rel);
  // Where a program's descriptor is now: it follows its file through renames, which the caller's path (a
  // kernel's idea of the name, say) may have missed. `given` for a descriptor the filter did not open. `mu_` held.
  const RelPath& path_of_open(int fd, const RelPath& given) const;
  void move_paths(const RelPath& from, const RelPath& to);
  // The entries below `dir`, parents first, each with whether it is a symbolic link (never followed).
  std::vector<std::pair<RelPath, bool>> subtree(const RelPath& dir) const;
  Errno<void> move_outside(const RelPath& rel, const std::filesystem::path& target,
                           const std::u16string& platform_target, const Interrupt* interrupt);
  void invalidate(const RelPath& rel);
  // A callback thread: runs callbacks from `jobs_` until it has waited `kIdleWorkerLife` for one, or the
  // filter goes.
  void work(std::shared_ptr<std::atomic<bool>> done);
  void reap_threads();
  // The case-folded names in `dir`, read anew when it changed since. `mu_` held.
  Names& names_of(const RelPath& dir);
  void forget_names(const RelPath& dir);

  Options options_;
  mutable std::mutex mu_;
  mutable Identities identities_;  // mu_
  std::chrono::milliseconds callback_timeout_;  // mu_
  bool closed_ = false;                         // mu_
  std::condition_variable cv_;
  std::unique_ptr<Connection> connection_;
  std::map<cloud_files::RequestKey, std::shared_ptr<Request>> requests_;
  std::deque<std::pair<cloud_files::RequestKey, cloud_files::TransferKey>> cancelled_;  // the latest ones
  struct Opening {
    RelPath path;
    std::uint32_t access = 0;  // sharing bits
    std::uint32_t share = 0;
  };
  // Whether an open of `rel` asking `access` and sharing `share` is refused by the opens there now
  // (programs' descriptors and platform handles). `mu_` held.
  bool sharing_conflict(const RelPath& rel, std::uint32_t access, std::uint32_t share) const;
  // Breaks the oplocks of the protected handles on `rel`. `mu_` held.
  void break_oplocks(const RelPath& rel);

  std::map<std::int64_t, ProtectedOpen> handles_;
  std::map<std::int64_t, Opening> shared_handles_;  // platform file handles that ask for data
  std::map<int, Opening> open_files_;               // the programs' descriptors
  std::vector<Answer> answers_;
  int running_ = 0;
  // Callback threads, each with whether it has ended. A thread waits a while for the next callback once its own
  // is done: starting one for every callback cost more than most callbacks (a vacuum raises one per file).
  static constexpr std::chrono::seconds kIdleWorkerLife{10};
  std::vector<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> threads_;
  std::deque<std::function<void()>> jobs_;  // callbacks raised, not yet taken by a thread
  int idle_workers_ = 0;
  bool stopping_ = false;
  std::condition_variable jobs_cv_;
  Observer* observer_ = nullptr;  // mu_
  std::shared_mutex settling_;    // held shared while a settle waits on `observer_`
  ChangeJournal changes_;
  // Change numbers of the files changed since the filter opened, by inode; the others have `base_usn_`.
  std::unordered_map<ino_t, cloud_files::Usn> usns_;
  cloud_files::Usn base_usn_ = 0, next_usn_ = 0;
  // The case-folded names of folders placeholders were lately created in, with the folder's inode and
  // modification time when they were read: refreshed when the folder changed since. `mu_` held.
  struct Names {
    ino_t ino = 0;
    struct ::timespec modified {};
    std::unordered_set<std::string> folded;
  };
  std::unordered_map<std::string, Names> names_;
  // Files a read found with all their data (or no placeholder state), by path, with the inode then: state
  // changes only through `save` and `remove_state`, which forget the path. `mu_` held.
  static constexpr std::size_t kSettledLimit = 4096;
  mutable std::unordered_map<std::string, ino_t> settled_;
};

}  // namespace ombrix_platform::filter
