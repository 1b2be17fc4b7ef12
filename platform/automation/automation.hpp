#pragma once
// Acts as the user and the programs on a sync root, in process: open, read and write files, hold a file open,
// list folders, delete (as Explorer does: a folder with everything in it), recycle, rename, pin and unpin,
// show folders in Explorer, choose Explorer verbs, run a search, and read a placeholder's state. Each call
// goes through the filter exactly as a program's would through the mount (a name in a folder that populates
// on demand is asked of the provider first, as the kernel looks names up), so the provider's callbacks fire
// where they would. control.hpp offers the same operations to other processes over a local socket.
//
// Safe from any thread; each call blocks until the filter is done (callbacks included).

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/filter/filter.hpp"
#include "platform/search/search.hpp"
#include "platform/shell/verbs.hpp"

namespace ombrix_platform::automation {

using filter::Errno;
using ombrix_core::RelPath;

class Automation {
 public:
  explicit Automation(std::shared_ptr<filter::Filter> filter) : filter_(std::move(filter)) {}
  ~Automation();

  // A read can be given up from another thread (`give_up`), as a program whose read is interrupted.
  Errno<std::string> read_file(const RelPath& path);
  // Interrupts the reads of `path` running now; how many.
  int give_up(const RelPath& path);
  // Creates the file or replaces its content, as a program saving it does.
  Errno<void> write_file(const RelPath& path, std::string_view data);
  Errno<std::vector<filter::DirEntry>> list(const RelPath& dir);
  Errno<void> make_dir(const RelPath& dir);
  // Deletes a file, or a folder with everything below it (deepest entries first).
  Errno<void> remove(const RelPath& path);
  Errno<void> recycle(const RelPath& path);
  Errno<void> rename(const RelPath& from, const RelPath& to);
  // Explorer's "always keep on this device" and "free up space".
  Errno<void> pin(const RelPath& path);
  Errno<void> unpin(const RelPath& path);
  // A program opens the file for reading and keeps it open until `release`: the handle's number.
  Errno<int> hold(const RelPath& path);
  Errno<void> release(int handle);
  // The placeholder-state bits of the path, as read from its attributes.
  Errno<std::uint32_t> placeholder_state(const RelPath& path);
  // The same as text ("placeholder,in-sync,partial", "plain"), and the pin state's name ("pinned", ...).
  Errno<std::pair<std::string, std::string>> state_text(const RelPath& path);
  // Opens an Explorer window on the folder; returns the window's number.
  int show_in_explorer(const RelPath& dir);
  // The Explorer verbs offered on the item, and choosing one: the command line the shell ran (recorded).
  Errno<std::vector<shell::Verb>> verbs(const RelPath& path);
  std::expected<std::u16string, win32::Hresult> run_verb(const RelPath& path, std::u16string_view name);
  // A search as the user runs it in Explorer through the connector file `connector`.
  std::expected<std::vector<search::Hit>, std::string> search(const std::filesystem::path& connector,
                                                              std::string_view query);

  filter::Filter& filter() { return *filter_; }
  // Where the item is for programs (under the root they see).
  std::filesystem::path local_path(const RelPath& path) const;

 private:
  // What a program sees through the mount follows the change before the call returns.
  Errno<void> settled(Errno<void> result);

  std::shared_ptr<filter::Filter> filter_;
  std::mutex mu_;
  std::multimap<std::string, filter::Interrupt*> reading_;  // reads running now, by path
  std::map<int, int> held_;                                 // handle number -> descriptor
  int next_held_ = 1;
};

}  // namespace ombrix_platform::automation
