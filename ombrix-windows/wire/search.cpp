/*
 * Offers search of the sync root through the shell: writes a search-connector file under the
 * user's Searches folder, sets two per-user shell verbs, and registers a COM class object in the
 * multithreaded apartment. A query reaches `Factory`, which makes a `Source`; the `Source` runs
 * the shared search function, and that blocks on the server search and maps each hit to a local
 * path. `feed` writes those paths as an RSS document, handed back as a memory stream.
 * `register_connector` writes the file, then the verbs, then takes MTA usage and registers the
 * class. The returned `Registration` owns the MTA cookie; its release revokes the class, drops the
 * MTA usage and calls `unregister` to delete the keys and the file.
 */
#include "ombrix-windows/wire/search.hpp"

#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "ombrix-core/log/log.hpp"
#include "ombrix-core/text/text.hpp"
#include "ombrix-core/write_atomic.hpp"
#include "ombrix-windows/wire/guard.hpp"
#include "ombrix-windows/wire/platform_error.hpp"
#include "ombrix-windows/wire/registry_key.hpp"
#include "platform/com/com.hpp"
#include "platform/win32/path.hpp"

namespace ombrix_windows::wire::search {

namespace {

namespace com = ombrix_platform::com;
namespace log = ombrix_core::log;
namespace reg = ombrix_platform::registry;
namespace runtime = ombrix_core::runtime;
namespace text = ombrix_core::text;
namespace win32 = ombrix_platform::win32;

// The log target of this file's records.
constexpr std::string_view kTarget = "ombrix_windows::wire::search";
// The class id COM is given, also written into the connector document's DataSourceCLSID.
constexpr com::Guid kClass = com::guid(kClassId);
// The verbs' keys under HKEY_CURRENT_USER.
constexpr std::u16string_view kSearchVerb = u"Software\\Classes\\Directory\\shell\\QuillmereSearch";
// Both verbs live under HKEY_CURRENT_USER, so they need no machine-wide rights and `unregister`
// deletes them as whole trees.
constexpr std::u16string_view kRevealVerb = u"Software\\Classes\\AllFilesystemObjects\\shell\\QuillmereReveal";

// Escapes only '&', '<' and '>', which is enough for element text; quotes pass through unchanged.
std::string escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

// `count` limits the items written, not the hits read: a hit whose last part `plain_name` rejects
// takes no slot. For example, with count 2 and hits a, (rejected), b, c, the feed lists a and b.
std::string feed(std::span<const PlatformPath> hits, std::uint32_t count) {
  std::string out = R"(<?xml version="1.0" encoding="UTF-8"?><rss version="2.0"><channel><title>Quillmere</title>)";
  std::uint32_t listed = 0;
  for (const PlatformPath& hit : hits) {
    // With count 0 the channel stays empty.
    if (listed == count) break;
    std::string link = text::utf8_from_utf16(hit);
    // The title is the text after the last '\' or '/', so "C:\r\d\b.txt" gives "b.txt"; a path
    // without a separator is its own title.
    std::size_t cut = link.find_last_of("\\/");
    std::string_view title = cut == std::string::npos ? std::string_view(link) : std::string_view(link).substr(cut + 1);
    if (!plain_name(title)) continue;
    out += fmt::format("<item><title>{}</title><link>{}</link></item>", escaped(title), escaped(link));
    ++listed;
  }
  return out + "</channel></rss>";
}

// `{{` and `}}` are fmt's escaped braces, so the fixed GUIDs keep their braces and only the single
// `{}` takes kClassId.
std::string connector_document() {
  return fmt::format(R"(<?xml version="1.0" encoding="UTF-8"?>
<searchConnectorDescription xmlns="http://schemas.microsoft.com/windows/2009/searchConnector">
  <description>Search Quillmere</description>
  <isSearchOnlyItem>true</isSearchOnlyItem>
  <supportsAdvancedQuerySyntax>false</supportsAdvancedQuerySyntax>
  <templateInfo>
    <folderType>{{8FAF9629-1980-46FF-8023-9DCEAB9C3EE3}}</folderType>
  </templateInfo>
  <locationProvider clsid="{{48E277F6-4E74-4cd6-BA6F-FA4F42898223}}">
    <propertyBag>
      <property name="DataSourceCLSID"><![CDATA[{}]]></property>
      <property name="LinkIsFilePath" type="boolean"><![CDATA[true]]></property>
      <property name="OpenSearchShortName"><![CDATA[Quillmere]]></property>
    </propertyBag>
  </locationProvider>
</searchConnectorDescription>
)",
                     kClassId);
}

std::filesystem::path connector() {
  // When USERPROFILE is unset or not UTF-8, the folder is a relative "Searches", resolved from the
  // working directory when `register_connector` makes the path absolute.
  const char* profile = std::getenv("USERPROFILE");
  std::filesystem::path folder = profile && text::is_utf8(profile)
                                     ? std::filesystem::path(profile) / "Searches"
                                     : std::filesystem::path("Searches");
  return folder / kConnectorName;
}

std::vector<VerbValue> verb_values(std::u16string_view root, std::u16string_view connector_path) {
  const std::u16string search(kSearchVerb), reveal(kRevealVerb);
  // Limits both verbs to items whose display path begins with the root, quoted as is.
  const std::u16string applies_to = u"System.ItemPathDisplay:~<\"" + std::u16string(root) + u"\"";
  return {
      {search, u"MUIVerb", u"Search in Quillmere"},
      {search, u"AppliesTo", applies_to},
      {search + u"\\command", u"",
       u"explorer.exe \"search-ms:query=&crumb=location:" + std::u16string(connector_path) + u"\""},
      {reveal, u"MUIVerb", u"Show in folder"},
      {reveal, u"AppliesTo", applies_to},
      {reveal + u"\\command", u"", u"explorer.exe /select,\"%1\""},
  };
}

namespace {

// The search object: answers one query with a feed in a memory stream. Agile and holding only the shared
// search function, so COM may call it from any thread, several at once.
class Source final : public com::Object<com::IOpenSearchSource, com::IAgileObject> {
 public:
  explicit Source(std::shared_ptr<const SearchFunction> search) : search_(std::move(search)) {}

  win32::Hresult get_results(std::int64_t, std::u16string_view query, std::uint32_t start_index, std::uint32_t count,
                             const com::Guid& iid, void** out) override {
    // Clears `out` first, so a failure or a panic never leaves the caller a stale pointer.
    if (out) *out = nullptr;
    // A panic in the search is caught here, logged, and returned as kFail instead of crossing into
    // COM.
    auto answered = guarded([&] { return answer(query, start_index, count, iid, out); });
    if (answered) return *answered;
    log::error(kTarget, "panic in search: {}", answered.error());
    return win32::kFail;
  }

 private:
  win32::Hresult answer(std::u16string_view query, std::uint32_t start_index, std::uint32_t count,
                        const com::Guid& iid, void** out) const {
    // A query that is not valid UTF-16 becomes empty, and an empty or blank query runs no search.
    std::string asked = text::utf8_from_utf16_strict(query).value_or("");
    std::string_view trimmed = text::trim(asked);
    std::vector<PlatformPath> hits;
    // Later pages are always empty: the first page holds everything the server found.
    if (start_index == 0 && !trimmed.empty()) hits = (*search_)(trimmed);
    log::debug(kTarget, "search query={:?} start={} count={} hits={}", asked, start_index, count, hits.size());
    std::string document = feed(hits, count);
    auto stream = com::Ptr<com::IStream>::adopt(com::create_mem_stream(
        std::span(reinterpret_cast<const std::uint8_t*>(document.data()), document.size())));
    // A failed stream creation is reported as kPointer.
    if (!stream) return com::kPointer;
    return stream->query_interface(iid, out);
  }

  std::shared_ptr<const SearchFunction> search_;
};

// The class object that the registration hands to COM.
class Factory final : public com::Object<com::IClassFactory, com::IAgileObject> {
 public:
  explicit Factory(std::shared_ptr<const SearchFunction> search) : search_(std::move(search)) {}

  win32::Hresult create_instance(com::IUnknown* outer, const com::Guid& iid, void** out) override {
    if (out) *out = nullptr;
    // Aggregation is refused; each instance shares the one search function of the factory.
    if (outer) return com::kNoInterface;
    auto source = com::make<com::IOpenSearchSource, Source>(search_);
    return source->query_interface(iid, out);
  }
  // Locking the server does nothing; the `Registration`, not a lock count, keeps the class alive.
  win32::Hresult lock_server(bool) override { return win32::kOk; }

 private:
  std::shared_ptr<const SearchFunction> search_;
};

}  // namespace

SearchFunction search_function(runtime::Runtime& runtime, PlatformPath root, ombrix_core::remote::Remote remote) {
  // Captures the runtime by reference: it must outlive every search the registration can still
  // receive.
  return [&runtime, root = std::move(root), remote = std::move(remote)](std::string_view query) {
    std::vector<PlatformPath> paths;
    // Blocks the calling COM thread until the server's search from "/" returns.
    auto found = runtime::block_on(runtime, remote->search("/", std::string(query)));
    // A failed search is logged and gives no hits, so the shell shows an empty result, not an
    // error.
    if (!found) {
      log::warn(kTarget, "search: {}", found.error().display());
      return paths;
    }
    for (const auto& [server_path, info] : *found)
      if (auto path = hit_path(root, server_path)) paths.push_back(std::move(*path));
    return paths;
  };
}

Registration::Registration(std::uint64_t mta_cookie, std::uint32_t class_cookie)
    : mta_cookie_(mta_cookie), class_cookie_(class_cookie) {}

// Takes the MTA cookie and leaves `other` empty, so only one of the two runs `release`; the class
// cookie is copied but unused without it.
Registration::Registration(Registration&& other) noexcept
    : mta_cookie_(std::exchange(other.mta_cookie_, std::nullopt)), class_cookie_(other.class_cookie_) {}

Registration& Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    // Releases this registration's own class and keys before taking over `other`'s.
    release();
    mta_cookie_ = std::exchange(other.mta_cookie_, std::nullopt);
    class_cookie_ = other.class_cookie_;
  }
  return *this;
}

Registration::~Registration() { release(); }

void Registration::release() {
  // An empty MTA cookie means moved from or already released, so a second call does nothing.
  if (!mta_cookie_) return;
  // Order: the class is revoked while the MTA usage still holds, then the registry keys and
  // connector file go.
  com::revoke_class_object(class_cookie_);
  com::decrement_mta_usage(*std::exchange(mta_cookie_, std::nullopt));
  unregister();
}

IoResult<Registration> register_connector(std::u16string_view root, ombrix_core::remote::Remote remote) {
  // The root must be absolute, since the AppliesTo condition compares it with full display paths.
  auto absolute_root = absolute(root);
  if (!absolute_root) return std::unexpected(absolute_root.error());

  std::filesystem::path file = connector();
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return std::unexpected(IoError::from_error_code(ec));
  // Written atomically, so the shell never reads a half-written connector.
  if (auto written = ombrix_core::write_atomic(file, connector_document()); !written)
    return std::unexpected(written.error());

  // The command line must hold an absolute path; a relative Searches folder is resolved here.
  auto connector_path = std::filesystem::absolute(file, ec);
  if (ec) return std::unexpected(IoError::from_error_code(ec));
  for (const VerbValue& v : verb_values(*absolute_root, win32::platform_path(connector_path)))
    if (auto done = set(v.key, v.name, v.data); !done) return std::unexpected(done.error());

  // The search function blocks on this runtime, so registering without one fails before any COM
  // state is touched.
  runtime::Runtime* rt = runtime::Runtime::current();
  if (!rt) return std::unexpected(IoError::other("the search connector needs the async runtime"));
  auto search = std::make_shared<const SearchFunction>(search_function(*rt, *absolute_root, std::move(remote)));
  auto factory = com::make<com::IClassFactory, Factory>(std::move(search));

  std::uint64_t mta = 0;
  // MTA usage keeps the apartment the class object lives in, even when no thread of the program
  // has joined it.
  if (win32::Hresult hr = com::increment_mta_usage(&mta); win32::failed(hr)) return platform_error(hr);
  std::uint32_t cookie = 0;
  if (win32::Hresult hr = com::register_class_object(kClass, factory.get(), com::context::kLocalServer,
                                                      com::regcls::kMultipleUse, &cookie);
      win32::failed(hr)) {
    // Drops the MTA usage just taken, so a failed class registration leaves nothing of COM behind.
    com::decrement_mta_usage(mta);
    return platform_error(hr);
  }
  return Registration(mta, cookie);
}

IoResult<void> set(std::u16string_view key, std::u16string_view name, std::u16string_view data) {
  RegistryKey k;
  // Creates the key when it is missing, then writes `data` as a string value named `name` (an
  // empty name is the key's default value).
  if (win32::Hresult hr = k.open(reg::hkey::kCurrentUser, key, reg::access::kReadWrite, true); win32::failed(hr))
    return platform_error(hr);
  if (win32::Hresult hr = reg::set_value(k.get(), name, reg::Value::string(std::u16string(data))); win32::failed(hr))
    return platform_error(hr);
  return {};
}

void unregister() {
  // Failures are ignored, so keys that were never written do not stop the rest.
  reg::delete_tree(reg::hkey::kCurrentUser, kSearchVerb);
  reg::delete_tree(reg::hkey::kCurrentUser, kRevealVerb);
  reg::delete_tree(reg::hkey::kCurrentUser, u"Software\\Classes\\CLSID\\" + text::utf16_from_utf8(kClassId));
  std::error_code ec;
  // The error code absorbs a missing file.
  std::filesystem::remove(connector(), ec);
}

}  // namespace ombrix_windows::wire::search
