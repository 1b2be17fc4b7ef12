// The response head reader on arbitrary header lines, cut at each LF and fed one line at a time with its
// line end, as the transport hands them over. Once the head is done, nothing fed after it (a trailer, a
// second status line) changes its status or its headers; a head is done only with a final status.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/check.hpp"
#include "ombrix-core/remote/http/text.hpp"

namespace http = ombrix_core::remote::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  http::HeadReader reader;
  bool done = false;
  int status = 0;
  http::HeaderMap headers;
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::size_t len = end == std::string_view::npos ? rest.size() : end + 1;
    reader.line(rest.substr(0, len));
    rest.remove_prefix(len);
    if (done) {
      FUZZ_CHECK(reader.done() && reader.status() == status, "a done head keeps its status");
      FUZZ_CHECK(reader.headers().entries() == headers.entries(), "a done head keeps its headers");
    } else if (reader.done()) {
      done = true;
      status = reader.status();
      headers = reader.headers();
      FUZZ_CHECK(status >= 200 && status <= 999, "a head is done with a final status");
    }
  }
  return 0;
}
