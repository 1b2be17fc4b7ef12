#pragma once
// The FUSE front of a filter: mounts the sync root at the filter's root over its backing folder, so that every
// program's access goes through the filter (placeholders listed before their data is there, data fetched on
// first read, deletions and renames asked about first).
//
// Besides the files, each entry shows two extended attributes: "user.pin" ("pinned", "unpinned",
// "unspecified", "excluded", "inherit"; settable, as Explorer's "always keep on this device" and "free up
// space" set it) and the read-only "user.placeholder" (the placeholder state, for example
// "placeholder,in-sync,partial", or "plain"). Other extended attributes are not supported: other names of the
// user namespace are not there (ENODATA), and the other namespaces (security labels, ACLs) not supported at all
// (ENOTSUP).
//
// What programs meet beyond files and folders, as on the platform's sync root:
// - symbolic links are stored and read back as given; the kernel follows them, the filter never does;
// - a hard link to a placeholder is refused (EPERM: the root allows none to its cloud files); a plain file
//   may have several names, and its state, should it become a placeholder, lives on the file for all of them;
// - a copy inside the mount (copy_file_range) first fetches the source range that is not on disk, so the
//   zeros of a sparse placeholder are never copied; the target is hydrated first, as for any write;
// - any change of a placeholder's data (write, truncation to a non-zero size, an allocation that grows the
//   file, a punched hole) fetches all of its data first; a truncation to nothing needs none of it, and an
//   allocation inside the file changes nothing a program reads, so neither fetches;
// - file locks (flock, fcntl) are the kernel's own, local to this machine;
// - statfs reports the backing folder's file system.
// - a listing gives each entry's attributes with its name where the kernel asks for them (the first part of a
//   listing, and the parts after a program looked at entries of it), so that a program that lists a folder and
//   then looks at every entry (`ls -l`) asks less entry by entry.
// Directory changes are recorded for each of these as programs made them, never for the fetches.
//
// A folder that a program other than this process lists or holds open is reported to the simulated Explorer
// as shown (shell/explorer.hpp, `folder_opened` and `folder_released`): on this machine that is what shows a
// folder to the user.
//
// One owner; the session runs on its own threads until `unmount` or destruction.

#include <expected>
#include <memory>
#include <string>

#include "platform/filter/filter.hpp"

namespace ombrix_platform::filter {

class FuseFront {
 public:
  // Mounts `filter` at its root, which must be an existing directory other than the backing folder. Fails with
  // a text naming the cause (no /dev/fuse, mount refused, ...).
  static std::expected<std::unique_ptr<FuseFront>, std::string> mount(std::shared_ptr<Filter> filter);
  ~FuseFront();
  FuseFront(const FuseFront&) = delete;
  FuseFront& operator=(const FuseFront&) = delete;

  // Unmounts (lazily, if a program still uses the mount) and waits for the session's threads. Idempotent.
  void unmount();

  struct Session;  // the FUSE side; public for the request handlers only

 private:
  explicit FuseFront(std::unique_ptr<Session> session);
  std::unique_ptr<Session> session_;
};

}  // namespace ombrix_platform::filter
