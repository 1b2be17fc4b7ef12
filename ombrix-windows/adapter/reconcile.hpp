#pragma once
// `Reconcile`: brings the placeholders under the sync root into line with what the server and the engine say
// they hold, and the two jobs over the whole tree that are bound to no listing:
// - `dir`: one directory against a fresh server listing, merged with the engine's pending work: places what
//   is missing, rebuilds clean placeholders the server changed, adopts regular files and folders, journals
//   new local files, and drops what the server no longer has, but never anything with local edits;
// - `place`, `rebuild`, `take_plain`, `classify`, `tree_clean`, `discard`: its steps, also used by the population,
//   the heal, the sweep and the pin walker;
// - `sweep`: the whole tree, for edits made while nobody watched and for pins (spread to children, pinned
//   files hydrated, unpinned ones freed);
// - `vacuum`: every clean placeholder below a directory removed, at the end of a session;
// - `freshen`: a pinned, hydrated file that changed on the server downloaded anew and pinned again.
//
// Nothing with local edits is ever removed: files go only as clean in-sync placeholders, through a handle that
// shares nothing (no program holds them meanwhile), and folders only once empty; a folder the platform never
// listed is looked into like any other. The engine's temporary download files are never journaled. Once the
// session has stopped placing (`Adapter::stop_placing`), nothing is placed or rebuilt any more.
//
// Blocking code, on the caller's thread: a blocking-pool thread, a platform callback thread or a pin worker,
// never a runtime worker. Remote calls block on the engine's runtime; the engine's state lock is taken only
// around single ledger writes. Log target ombrix_windows::adapter::reconcile.

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ombrix-core/model.hpp"
#include "ombrix-core/remote/file.hpp"
#include "ombrix-windows/adapter/adapter.hpp"
#include "platform/win32/files.hpp"

namespace ombrix_windows::adapter {

namespace win32 = ombrix_platform::win32;
using ombrix_core::model::Observation;
using ombrix_core::remote::FileInfo;
using SystemTime = std::chrono::system_clock::time_point;

// A file's pin, from its attributes: pinned (0x80000), else unpinned (0x100000), else unspecified.
enum class Pin : std::uint8_t { Pinned = 0, Unpinned = 1, Unspecified = 2 };
Pin pin_of(std::uint32_t file_attributes);

// What a local file is. Two bytes: the first 0 or 1 (in sync, with `present`), 2 (modified), 3 (untracked)
// or 4 (tracked); the second the pin (meaningful for in-sync files).
struct FileState {
  enum class Kind : std::uint8_t { InSync, Modified, Untracked, Tracked };

  std::uint8_t code = 2;
  Pin pin = Pin::Unspecified;

  // A placeholder in sync; `present`: all of its data is on the disk.
  static FileState in_sync(bool present, Pin pin) { return {static_cast<std::uint8_t>(present ? 1 : 0), pin}; }
  // A placeholder not in sync: it holds local edits not uploaded yet.
  static FileState modified() { return {2, Pin::Unspecified}; }
  // Not a placeholder, and never observed: a new local file.
  static FileState untracked() { return {3, Pin::Unspecified}; }
  // Not a placeholder, but observed: a regular file where a known file was.
  static FileState tracked() { return {4, Pin::Unspecified}; }

  Kind kind() const { return code <= 1 ? Kind::InSync : static_cast<Kind>(code - 1); }
  bool present() const { return code == 1; }
  friend bool operator==(const FileState&, const FileState&) = default;
};

// Whether `path` is one of the engine's temporary download names: it ends with '.', a decimal number that fits
// in 64 bits (one optional '+' before the digits), and ".part".
bool is_part_name(std::string_view path);

// Whether a server name is one component naming a child of `dir`: no '/' anywhere (a path builds "a/", "/a"
// and "./a" into "a", which the server never listed), not empty, and not "." or ".." below the root.
bool names_a_child(const RelPath& dir, std::string_view name);
// Whether a Windows name can hold a server name: UTF-8, and no '\', ':', '<', '>', '"', '|', '?', '*' or
// control character.
bool windows_can_hold(std::string_view name);
// Whether a server name may be placed in `dir`: both of the above.
bool placeable_name(const RelPath& dir, std::string_view name);
// Whether `Reconcile::place` places a server entry of `dir`: a placeable name that does not end in a dot or a
// space, and a size a placeholder holds. The one rule of every path that places a listing; `place` says why
// an entry fails it.
bool placeable(const RelPath& dir, const FileInfo& entry);
// The names of `listing` (of `dir`) that differ only in case from a name in `present` (the folder's entries)
// or from an earlier `placeable` name of `listing`: a Windows folder holds one spelling of a name, so these
// have no place of their own. A spelling that is never placed takes no name from another.
std::set<std::string> second_spellings(const RelPath& dir, const std::vector<FileInfo>& listing,
                                       const std::vector<std::string>& present);

// Whether an entry the platform lists is a directory: the directory attribute, and no link (a reparse point
// whose tag has the name-surrogate bit). A link to a directory counts as a file.
bool is_directory(const win32::FileMetadata& entry);

class Reconcile {
 public:
  static constexpr std::string_view kTarget = "ombrix_windows::adapter::reconcile";

  explicit Reconcile(Adapter& adapter) : adapter_(adapter) {}

  // Reconciles `dir` (at `abs_dir`) against `listing`. Returns the error of the local directory's scan (then
  // nothing is touched); every other failure is logged or passed over.
  IoResult<void> dir(const RelPath& dir, const PlatformPath& abs_dir, std::vector<FileInfo> listing) const;
  // Creates the in-sync placeholder of one listed entry, or passes it over: a name Windows cannot hold is
  // warned as such, one that names no child of `dir` as hostile, one ending in a dot or a space and a size no
  // placeholder holds logged at debug. Failures are logged. A server directory whose name a regular local
  // directory holds takes that directory over, in sync and populated on demand, as `dir` does.
  void place(const RelPath& dir, const FileInfo& entry) const;
  // `place` of every entry of a listing of `dir`: the placeable ones go to the platform in one call, and their
  // observations to the ledger in one transaction; a second name differing only in case is passed over.
  // False when placing has stopped (nothing was placed).
  bool place_all(const RelPath& dir, const std::vector<FileInfo>& listing) const;
  // How a local folder that the server did not show here meets the server: this client just made it there
  // (`Made`), or its creation there failed (`Refused`: a folder of that name is there already, or a file, or
  // something else went wrong), or the server lists a folder of that name (`Listed`).
  enum class Meeting { Made, Refused, Listed };
  // Takes in a local folder that the server did not show here (made by a program, moved in with what it holds,
  // or kept from an earlier registration of the root), on the caller's thread: its subfolders are made on the
  // server and taken in alike, its new files journaled, its plain files known to the ledger taken as
  // `take_plain` takes them, and the folder is then made an in-sync placeholder. A folder the server listed is
  // made one that populates on demand, so that its first listing places the server's entries beside its own.
  // A folder whose creation was refused:
  // - the server has a folder there: the two are merged (`engine::Fs::merged`), and the folder stays populated
  //   with what it holds: its removal takes away only that;
  // - the server has a file there, which pending work removes (a file replaced by this folder): the pending
  //   work is played first, at most a minute, and the folder is made on the server after it; any other file
  //   of that name stays the server's, and the folder stays plain and is left alone (warn "{} is a file on the
  //   server; the local folder stays as it is").
  // A folder gone before its conversion has its removal journaled when the server holds it (`went`). Passes
  // over a folder being taken in already; stops once the session has stopped placing. While it runs, the
  // refreshes leave the folder to it (`Adapter::taking_in`, taken here unless the caller gives it, as the change
  // handling does from the moment it decides on the folder).
  void take_in_folder(const RelPath& path, const PlatformPath& abs, Meeting how,
                      std::optional<Adapter::TakingIn> taking = std::nullopt) const;
  // Gives a clean placeholder the server's `size` and `mtime` under a hold of the path, its data freed: in
  // place, so that no program finds the name missing meanwhile, and its pin stays. Fails (and keeps the file)
  // when the placeholder is no longer clean or a program holds it open.
  IoResult<void> rebuild(const RelPath& path, std::uint64_t size, SystemTime mtime) const;
  // Takes a regular local file met by a refresh or the sweep, or reported by the change watcher (`reported`),
  // into the sync: an upload's own file not converted yet is looked after as its upload meant to
  // (`look_after_unconverted`); any other file that is still plain when looked at is marked in sync again when
  // it is what was last synced (`holds_synced_content`), and journaled as a write otherwise. A program that
  // saves by renaming a new file over a placeholder leaves such a file where the placeholder was, empty when it
  // emptied the file: a save the watcher reports is the user's whatever its length, while an empty husk of a
  // non-empty synced file that a refresh or the sweep meets unreported is left alone. Nothing happens to a path
  // with pending work.
  void take_plain(const RelPath& path, const PlatformPath& abs, bool reported = false) const;
  // Whether the local file of `path` holds the very content last synced, as the signature the ledger keeps of
  // it says; never for a file without one (shorter than a delta block). Its size and whole-second time cannot
  // tell: a program that rewrites a file within the second of its last sync keeps both (git rewrites its
  // index of the same length by renaming a new one over it).
  bool holds_synced_content(const RelPath& path) const;
  // A local file found gone that no platform callback reported (it was not a placeholder): forgotten among the
  // unconverted files and handed to the engine's rule on such paths (`engine::Fs::went`), which journals its
  // removal when the server holds it. An unconverted file is one the server holds from this client's upload.
  void went(const RelPath& path) const;
  // A file's state as the platform holds it now; the same from the metadata that a listing of its folder
  // gave (its attributes and reparse tag), with no further look at the file. A state read from a listing may
  // be out of date by the time it is acted on: what removes or rebuilds a file looks at it again.
  IoResult<FileState> classify(const PlatformPath& abs, const RelPath& path) const;
  FileState classify(const RelPath& path, const win32::FileMetadata& metadata) const;
  // Whether the directory holds only clean in-sync placeholders. With `require_placeholder`, a directory that
  // is not itself a placeholder is not clean.
  bool tree_clean(const PlatformPath& abs, const RelPath& path, bool require_placeholder) const;
  // Removes what the server no longer has, under a hold of `path`: a file when it is a clean placeholder, a
  // directory bottom-up (clean placeholders, then folders once empty). A directory that keeps an entry is
  // left with it and made to populate again, and the result is an error of kind AlreadyExists
  // ("{path} holds local edits"); a path already gone is not-found.
  IoResult<void> discard(const RelPath& path, const PlatformPath& abs, bool is_dir) const;

  // Walks the whole tree: journals placeholders edited while nobody watched (returned, in the order found),
  // takes back regular files the ledger knows, spreads pins, frees unpinned files and hydrates pinned ones
  // without data (six at a time; it returns once they are done). Folders never listed and not pinned are not
  // entered; every unconverted file, in them or not, is looked after (`look_after_unconverted`).
  std::vector<RelPath> sweep() const;
  // One of the tree's unconverted files (uploaded, but still plain: `PlaceholderTree::unconverted`), uploaded
  // at the last-write time `uploaded`:
  // - gone locally: `went`, which journals its removal as the platform's delete callback would have, unless
  //   pending work already takes the path away;
  // - still as uploaded: converted now, as its upload's settling meant to (while a program holds it open,
  //   that fails, and it stays unconverted until the next look);
  // - written since: journaled as a local edit ("adopting local edit {}"), whose upload settles it anew; it
  //   stays unconverted meanwhile, so that its removal before then is still seen;
  // - a placeholder by now: no longer unconverted.
  void look_after_unconverted(const RelPath& path, std::optional<std::filesystem::file_time_type> uploaded) const;
  // Removes every clean placeholder below `dir`, bottom-up; whether everything went. A folder that keeps an
  // entry is made to populate again. Errors: the directory or an entry that cannot be read. With `until`, it
  // goes on only while the engine's clock is before that time: once past it, the entries not looked at yet stay
  // (logged once, "vacuum: out of time; the rest stays for the next session"), and so nothing is emptied.
  IoResult<bool> vacuum(const RelPath& dir, std::optional<runtime::Instant> until = std::nullopt) const;

  // Downloads a pinned, hydrated file that changed on the server (to `now`) over itself and pins it again,
  // holding the path throughout. Spawned detached on the engine's runtime; logged "refreshed pinned {}" or
  // "refresh pinned {}: {}".
  static Task<void> freshen(std::shared_ptr<engine::Engine> engine, RelPath path, Observation now);

 private:
  // A regular local folder where the server lists a folder: taken in (`take_in_folder`, `Listed`) unless the
  // change handling has yet to hear of it or is taking it in (a program's new folder is that handling's).
  void adopt_dir(const RelPath& path, const PlatformPath& abs) const;
  // `take_in_folder` of a folder the caller holds as being taken in; `listed_above`: a folder inside one the
  // server listed, whose server folder of that name populates on demand as its parent does.
  void take_in(const RelPath& path, const PlatformPath& abs, Meeting how, bool listed_above) const;
  // A folder made where the server has a file: true once the pending removal of that file played and the
  // folder was made on the server.
  bool replace_file_by_folder(const RelPath& path) const;
  // The vacuum of one directory below a hold; `emptied` says whether every entry went.
  struct Until;
  IoResult<bool> empty_out(const RelPath& dir, const PlatformPath& abs, Until* until = nullptr) const;
  void note_gone(const RelPath& child, const PlatformPath& abs, bool is_dir) const;

  Adapter& adapter_;
};

}  // namespace ombrix_windows::adapter
