#include "ombrix-windows/wire/search.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "ombrix-core/text/text.hpp"
#include "platform/win32/wide.hpp"

namespace ombrix_windows::wire::search {

namespace {

using ombrix_platform::win32::narrow;

// XML 1.0 carries every character but the controls other than tab, LF and CR, surrogates, U+FFFE and U+FFFF.
bool xml_can_carry(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    auto d = ombrix_core::text::decode_utf8(text, i);
    if (!d.valid || (d.code < 0x20 && d.code != '\t' && d.code != '\n' && d.code != '\r') || d.code == 0xFFFE ||
        d.code == 0xFFFF)
      return false;
    i += d.length;
  }
  return true;
}

// A name that stands for itself in a path under the root: no separator, drive or stream colon, control
// character or parent reference, and nothing XML could not carry into a feed.
bool plain_name(std::string_view name) {
  if (name == ".." || !xml_can_carry(name)) return false;
  for (unsigned char c : name)
    if (c == '\\' || c == ':' || c < 0x20 || c == 0x7F) return false;
  return true;
}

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

std::optional<PlatformPath> hit_path(std::u16string_view root, std::string_view server_path) {
  while (server_path.starts_with('/')) server_path.remove_prefix(1);
  while (server_path.ends_with('/')) server_path.remove_suffix(1);
  for (std::string_view rest = server_path; !rest.empty();) {
    std::size_t slash = rest.find('/');
    if (!plain_name(rest.substr(0, slash))) return std::nullopt;
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  return abs_of(root, RelPath(server_path));
}

std::string feed(std::span<const PlatformPath> hits, std::uint32_t count) {
  std::string out = R"(<?xml version="1.0" encoding="UTF-8"?><rss version="2.0"><channel><title>Quillmere</title>)";
  std::uint32_t listed = 0;
  for (const PlatformPath& hit : hits) {
    if (listed == count) break;
    std::string link = narrow(hit);
    std::size_t cut = link.find_last_of("\\/");
    std::string_view title = cut == std::string::npos ? std::string_view(link) : std::string_view(link).substr(cut + 1);
    if (!xml_can_carry(link)) continue;
    out += fmt::format("<item><title>{}</title><link>{}</link></item>", escaped(title), escaped(link));
    ++listed;
  }
  return out + "</channel></rss>";
}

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
  const char* profile = std::getenv("USERPROFILE");
  std::filesystem::path folder = profile && ombrix_core::text::is_utf8(profile)
                                     ? std::filesystem::path(profile) / "Searches"
                                     : std::filesystem::path("Searches");
  return folder / kConnectorName;
}

std::vector<VerbValue> verb_values(std::u16string_view root, std::u16string_view connector_path) {
  const std::u16string search = u"Software\\Classes\\Directory\\shell\\QuillmereSearch";
  const std::u16string reveal = u"Software\\Classes\\AllFilesystemObjects\\shell\\QuillmereReveal";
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

}  // namespace ombrix_windows::wire::search
