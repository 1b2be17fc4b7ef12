#pragma once
// Search-connector descriptions ("*.searchConnector-ms" files): which search source Windows Search asks when
// the user searches through the connector. Outside input: the reader is strict and refuses anything
// malformed, unknown or repeated rather than guess (see `parse_connector`). Pure functions: safe from any
// thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/com/guid.hpp"

namespace ombrix_platform::search {

// The namespace of the 2009 search-connector schema, the root element's default namespace.
inline constexpr std::string_view kConnectorNamespace = "http://schemas.microsoft.com/windows/2009/searchConnector";
// The location provider that runs OpenSearch queries through a search source's class (DataSourceCLSID).
inline constexpr com::Guid kOpenSearchProvider = com::guid("{48E277F6-4E74-4CD6-BA6F-FA4F42898223}");
inline constexpr std::size_t kConnectorLimit = 64 * 1024;

struct Connector {
  std::string description;
  bool search_only = false;
  bool advanced_query_syntax = false;
  std::optional<com::Guid> folder_type;
  com::Guid location_provider;
  com::Guid data_source;          // the class whose objects answer the queries
  bool link_is_file_path = false;  // results' links are local paths, not URLs
  std::string short_name;
};

// Reads a description: a `searchConnectorDescription` root in the schema's namespace holding, at most once
// each, description, isSearchOnlyItem and supportsAdvancedQuerySyntax ("true"/"false"), templateInfo with a
// folderType GUID, and (required) a locationProvider naming the OpenSearch provider with a propertyBag of
// properties DataSourceCLSID (required, a GUID), LinkIsFilePath (boolean) and OpenSearchShortName. Anything
// else is refused with the reason. At most kConnectorLimit bytes.
std::expected<Connector, std::string> parse_connector(std::string_view document);

}  // namespace ombrix_platform::search
