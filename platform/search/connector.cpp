/*
 * Parses a search-connector description into a Connector. It walks the tree that xml::parse
 * returns, checks each element's namespace, name, attributes and text, and fails at the first
 * problem with a reason. parse_connector handles the root's children, each at most once.
 * property_bag fills the same Connector from the locationProvider's propertyBag. The required
 * parts are tracked by flags that are checked after each loop.
 */
#include "platform/search/connector.hpp"

#include <set>

#include <fmt/format.h>

#include "platform/search/xml.hpp"

namespace ombrix_platform::search {

namespace {

using Fail = std::unexpected<std::string>;

// Only exactly "true" or "false" after trimming; "True" or "1" gives nullopt.
std::optional<bool> boolean(std::string_view text) {
  text = xml::trim(text);
  if (text == "true") return true;
  if (text == "false") return false;
  return std::nullopt;
}

// A leaf: no attributes, no children.
bool leaf(const xml::Element& e) { return e.attributes.empty() && e.children.empty(); }

// No text other than white space directly inside.
bool only_elements(const xml::Element& e) { return xml::trim(e.text).empty(); }

// The bag may hold only property elements, each without children, with a `name` and an optional
// `type`, and no property name may appear twice.
std::expected<void, std::string> property_bag(const xml::Element& bag, Connector& out) {
  if (!bag.attributes.empty() || !only_elements(bag)) return Fail("a malformed propertyBag");
  std::set<std::string> seen;
  bool data_source = false;
  for (const auto& p : bag.children) {
    if (p.ns != kConnectorNamespace || p.name != "property" || !p.children.empty())
      return Fail(fmt::format("an unexpected element {} in propertyBag", p.name));
    const std::string* name = p.attribute("name");
    const std::string* type = p.attribute("type");
    // Two attributes with a type and one without, so any other attribute is refused.
    if (!name || p.attributes.size() != (type ? 2u : 1u)) return Fail("a property with unexpected attributes");
    if (!seen.insert(*name).second) return Fail(fmt::format("the property {} twice", *name));
    if (type && *type != "string" && *type != "boolean") return Fail(fmt::format("a property of type {}", *type));
    std::string_view value = xml::trim(p.text);
    if (*name == "DataSourceCLSID") {
      auto clsid = com::parse_guid(value);
      // DataSourceCLSID must carry no type attribute at all.
      if (!clsid || type) return Fail("a DataSourceCLSID that is no GUID");
      out.data_source = *clsid;
      data_source = true;
    } else if (*name == "LinkIsFilePath") {
      auto b = boolean(value);
      // Unlike the other properties, LinkIsFilePath needs type="boolean" written out.
      if (!b || !type || *type != "boolean") return Fail("a LinkIsFilePath that is no boolean");
      out.link_is_file_path = *b;
    } else if (*name == "OpenSearchShortName") {
      // A property typed "boolean" passes the check above, so it is refused here.
      if (type && *type != "string") return Fail("an OpenSearchShortName that is no string");
      out.short_name = value;
    } else {
      return Fail(fmt::format("an unknown property {}", *name));
    }
  }
  // Presence needs a flag because data_source is a plain Guid, not an optional.
  if (!data_source) return Fail("no DataSourceCLSID");
  return {};
}

}  // namespace

std::expected<Connector, std::string> parse_connector(std::string_view document) {
  // The document is refused when it is over kConnectorLimit bytes.
  auto root = xml::parse(document, xml::Limits{kConnectorLimit, 8, 1000});
  if (!root) return Fail(root.error());
  if (root->ns != kConnectorNamespace || root->name != "searchConnectorDescription")
    return Fail("no search-connector description");
  if (!root->attributes.empty() || !only_elements(*root)) return Fail("a malformed searchConnectorDescription");
  Connector out;
  // Tracked by element name, so a second description is refused even when the first was valid.
  std::set<std::string> seen;
  bool location = false;
  for (const auto& e : root->children) {
    if (e.ns != kConnectorNamespace) return Fail(fmt::format("an element {} of another namespace", e.name));
    if (!seen.insert(e.name).second) return Fail(fmt::format("the element {} twice", e.name));
    if (e.name == "description") {
      if (!leaf(e)) return Fail("a malformed description");
      // The description keeps its text untrimmed. Booleans and GUIDs are trimmed before they are
      // read.
      out.description = e.text;
    } else if (e.name == "isSearchOnlyItem" || e.name == "supportsAdvancedQuerySyntax") {
      auto b = boolean(e.text);
      if (!leaf(e) || !b) return Fail(fmt::format("a {} that is no boolean", e.name));
      (e.name == "isSearchOnlyItem" ? out.search_only : out.advanced_query_syntax) = *b;
    } else if (e.name == "templateInfo") {
      // templateInfo must hold exactly one child, a folderType leaf whose trimmed text is a GUID.
      if (!e.attributes.empty() || !only_elements(e) || e.children.size() != 1) return Fail("a malformed templateInfo");
      const auto& folder = e.children.front();
      auto type = com::parse_guid(xml::trim(folder.text));
      if (folder.ns != kConnectorNamespace || folder.name != "folderType" || !leaf(folder) || !type)
        return Fail("a malformed folderType");
      out.folder_type = *type;
    } else if (e.name == "locationProvider") {
      const std::string* clsid = e.attribute("clsid");
      // A missing clsid gives nullopt and fails the same way as one that is no GUID.
      auto provider = clsid ? com::parse_guid(*clsid) : std::nullopt;
      if (!provider || e.attributes.size() != 1) return Fail("a locationProvider without a clsid");
      if (*provider != kOpenSearchProvider)
        return Fail(fmt::format("the location provider {} is not OpenSearch", com::format_guid(*provider)));
      out.location_provider = *provider;
      if (!only_elements(e) || e.children.size() != 1 || e.children.front().ns != kConnectorNamespace ||
          e.children.front().name != "propertyBag")
        return Fail("a locationProvider without one propertyBag");
      // The bag's own reason is passed on unchanged.
      if (auto bag = property_bag(e.children.front(), out); !bag) return Fail(bag.error());
      location = true;
    } else {
      return Fail(fmt::format("an unknown element {}", e.name));
    }
  }
  // Without a templateInfo, folder_type stays empty, but a locationProvider is required.
  if (!location) return Fail("no locationProvider");
  return out;
}

}  // namespace ombrix_platform::search
