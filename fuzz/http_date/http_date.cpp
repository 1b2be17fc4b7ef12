// HTTP dates on arbitrary text: a date that reads is a whole second; where it can be written, the written
// date reads back as the same time and is written again unchanged; an IMF-fixdate that reads is written
// back with its own day, month, year and clock (a leap second and the weekday excepted).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/check.hpp"
#include "ombrix-core/remote/http/text.hpp"

namespace http = ombrix_core::remote::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace std::chrono;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto time = http::parse_date(text);
  if (!time) return 0;
  FUZZ_CHECK(time->time_since_epoch() % seconds(1) == 0s, "a date is a whole second");
  auto written = http::format_date(*time);
  int year = static_cast<int>(year_month_day(floor<days>(*time)).year());
  FUZZ_CHECK(written.has_value() == (*time >= http::SystemTime{} && year < 10000),
             "every date from 1970 to the year 9999 can be written");
  if (!written) return 0;
  FUZZ_CHECK(written->size() == 29, "a written date is an IMF-fixdate");
  auto reread = http::parse_date(*written);
  FUZZ_CHECK(reread == time, "a written date reads back as the same time");
  FUZZ_CHECK(http::format_date(*reread) == written, "a written date is written again unchanged");
  bool imf = text.size() == 29 && text[3] == ',';
  if (imf && text.substr(23, 2) != "60") {
    FUZZ_CHECK(written->substr(3) == text.substr(3), "an IMF-fixdate keeps its fields");
  }
  return 0;
}
