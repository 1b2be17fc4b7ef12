#pragma once
// The search connector: Windows Search runs the user's searches on the server through a class that this
// process serves, found through a connector file in the user's Searches folder; two Explorer verbs offer a
// search and "show in folder" for items inside the sync root.
//
// `register_connector` writes the connector file and the verbs and registers the class object; dropping its
// `Registration` undoes all of it. `unregister` also runs at every start, to remove what a process that ended
// without dropping its registration left. Searches arrive on COM's worker threads, several at once, and each
// blocks its thread on the async runtime until the server answers. Records have the target
// ombrix_windows::wire::search.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ombrix-core/remote/remote.hpp"
#include "ombrix-core/runtime/runtime.hpp"
#include "ombrix-windows/wire/paths.hpp"

namespace ombrix_windows::wire::search {

// The class of the search source: fixed once, the same in the class registration, the connector file and the
// class key that `unregister` deletes.
inline constexpr std::string_view kClassId = "{637090BB-6310-4CB4-AB25-C6B82995F86B}";
inline constexpr std::string_view kConnectorName = "Quillmere.searchConnector-ms";

// The local paths of the server's matches for a query, in the server's order. Safe to call from several
// threads at once.
using SearchFunction = std::function<std::vector<PlatformPath>(std::string_view query)>;

// The search on `remote` over the whole store, run on `runtime` while the calling (COM) thread waits: a
// failure is warned "search: {}" and gives no paths. Each hit is its `hit_path` below `root`; a hit that is
// none is passed over.
SearchFunction search_function(ombrix_core::runtime::Runtime& runtime, PlatformPath root,
                               ombrix_core::remote::Remote remote);

// The RSS 2.0 feed that answers a query: a channel titled "Quillmere" with one item per path, its title the
// path's last name and its link the path, '&', '<' and '>' escaped; of the paths whose last name is a
// `plain_name`, the first `count`. One line, UTF-8.
std::string feed(std::span<const PlatformPath> hits, std::uint32_t count);

// The connector file's bytes (UTF-8, LF line ends, 809 bytes).
std::string connector_document();
// The connector file: Quillmere.searchConnector-ms in the Searches folder of USERPROFILE, or the relative
// Searches/Quillmere.searchConnector-ms when USERPROFILE is missing or not UTF-8.
std::filesystem::path connector();

// One registry string value of the verbs: key under HKEY_CURRENT_USER, value name (empty: the default), data.
struct VerbValue {
  std::u16string key, name, data;
  friend bool operator==(const VerbValue&, const VerbValue&) = default;
};
// The verbs' six values, in the order they are written: "Search in Quillmere" on folders, "Show in folder" on
// every item, each offered only at or below `root` (absolute) and running explorer.exe with the connector
// (`connector_path`, absolute) or the item.
std::vector<VerbValue> verb_values(std::u16string_view root, std::u16string_view connector_path);

// Undoes a registration when dropped: revokes the class object, ends this process's use of the multithreaded
// apartment, then `unregister`. Move-only.
class Registration {
 public:
  Registration(std::uint64_t mta_cookie, std::uint32_t class_cookie);
  Registration(Registration&& other) noexcept;
  Registration& operator=(Registration&& other) noexcept;
  ~Registration();

 private:
  void release();
  std::optional<std::uint64_t> mta_cookie_;
  std::uint32_t class_cookie_ = 0;
};

// Writes the connector file and the verbs for `root` (empty: "cannot make an empty path absolute") and
// registers the class object for local servers, answering with `search_function` on the calling thread's
// async runtime (none: an error). The first failure is returned; what was written stays until `unregister`.
IoResult<Registration> register_connector(std::u16string_view root, ombrix_core::remote::Remote remote);
// Sets a string value under HKEY_CURRENT_USER, creating the key when missing.
IoResult<void> set(std::u16string_view key, std::u16string_view name, std::u16string_view data);
// Deletes the verbs' keys, the class key and the connector file; never fails.
void unregister();

}  // namespace ombrix_windows::wire::search
