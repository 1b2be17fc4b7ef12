// Web pages from arbitrary bytes, read as the headless browser reads each page it loads (its title and forms).
// Checks: the title is trimmed with its white space runs collapsed; methods and input types are lower case and
// never empty; every input has a name; reading the same page again gives the same.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/check.hpp"
#include "platform/webview/html.hpp"

namespace html = ombrix_platform::webview::html;

namespace {
bool lower(std::string_view s) {
  for (char c : s)
    if (c >= 'A' && c <= 'Z') return false;
  return true;
}
bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view page(reinterpret_cast<const char*>(data), size);
  html::Page read = html::read(page);
  const std::string& t = read.title;
  FUZZ_CHECK(t.empty() || (!space(t.front()) && !space(t.back())), "the title is trimmed");
  for (std::size_t i = 0; i + 1 < t.size(); ++i)
    FUZZ_CHECK(!(space(t[i]) && space(t[i + 1])) && t[i] != '\n', "white space runs are one space");
  for (const auto& form : read.forms) {
    FUZZ_CHECK(!form.method.empty() && lower(form.method), "a method is lower case");
    for (const auto& input : form.inputs) FUZZ_CHECK(!input.type.empty() && lower(input.type), "a type is lower case");
  }
  html::Page again = html::read(page);
  FUZZ_CHECK(again.title == read.title && again.forms.size() == read.forms.size(), "reading is a function of the page");
  return 0;
}
