// The program's settings reader on arbitrary text: it never crashes, a text it accepts is a TOML document,
// and what it refuses comes with a text that a message box can show (not empty, valid UTF-8).

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/check.hpp"
#include "ombrix-core/config/toml.hpp"
#include "ombrix-core/text/text.hpp"
#include "ombrix-windows/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = ombrix_windows::config::AppConfig::parse(text);
  if (config) {
    FUZZ_CHECK(ombrix_core::config::parse_document(text).has_value(), "accepted settings are a TOML document");
    FUZZ_CHECK(ombrix_core::text::is_utf8(config->windows.provider_name), "texts read are UTF-8");
  } else {
    FUZZ_CHECK(!config.error().empty(), "a refusal says why");
    FUZZ_CHECK(ombrix_core::text::is_utf8(config.error()), "a refusal's text can be shown");
  }
  return 0;
}
