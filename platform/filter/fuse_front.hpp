#pragma once
// The FUSE front of a filter: mounts the sync root at the filter's root over its backing folder, so that every
// program's access goes through the filter (placeholders listed before their data is there, data fetched on
// first read, deletions and renames asked about first).
//
// Besides the files, each entry shows two extended attributes: "user.pin" ("pinned", "unpinned",
// "unspecified", "excluded", "inherit"; settable, as Explorer's "always keep on this device" and "free up
// space" set it) and the read-only "user.placeholder" (the placeholder state, for example
// "placeholder,in-sync,partial", or "plain"). Other extended attributes are not supported.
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
