// Search-connector descriptions from arbitrary bytes, through the XML reader they rest on.
// Checks: what the reader accepts it accepts again with CR LF line ends (read as LF); an accepted connector
// names the OpenSearch provider and a data source that survives being written and read again.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.hpp"
#include "platform/search/connector.hpp"
#include "platform/search/xml.hpp"

namespace search = ombrix_platform::search;
namespace com = ombrix_platform::com;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto root = search::xml::parse(text, search::xml::Limits{search::kConnectorLimit, 8, 1000});
  if (root) {
    std::string crlf;
    for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    if (crlf.size() <= search::kConnectorLimit) {
      auto again = search::xml::parse(crlf, search::xml::Limits{search::kConnectorLimit, 8, 1000});
      FUZZ_CHECK(again && again->name == root->name && again->children.size() == root->children.size(),
                 "CR LF line ends read as LF");
    }
  }
  auto connector = search::parse_connector(text);
  FUZZ_CHECK(connector || !connector.error().empty(), "a refusal says why");
  if (connector) {
    FUZZ_CHECK(root, "a connector is well-formed XML");
    FUZZ_CHECK(connector->location_provider == search::kOpenSearchProvider, "only OpenSearch connectors");
    FUZZ_CHECK(com::parse_guid(com::format_guid(connector->data_source)) == connector->data_source,
               "the data source's GUID round-trips");
  }
  return 0;
}
