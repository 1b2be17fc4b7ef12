// The configuration's TOML reader and writer on arbitrary text: reading never crashes; a document that
// reads is written (unless it nests past what the parser reads inline), what is written reads back equal,
// and writing it again gives the same text; the configuration file's rewrite keeps its session and every
// other key. The input is also tried as one key and one string value, which the writer's quoting must carry
// through unchanged.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.hpp"
#include "ombrix-core/config/config.hpp"
#include "ombrix-core/config/toml.hpp"
#include "ombrix-core/text/text.hpp"

namespace config = ombrix_core::config;

namespace {

template <typename T>
bool same_value(const toml::node& a, const toml::node& b) {
  return a.as<T>()->get() == b.as<T>()->get();
}

// Equal values, types and keys, in order. Floats: 0.0 differs from -0.0; every NaN equals every NaN (the
// reader gives "-nan" no sign, and a sign means nothing to a setting).
bool same(const toml::node& a, const toml::node& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case toml::node_type::table: {
      const toml::table& x = *a.as_table();
      const toml::table& y = *b.as_table();
      if (x.size() != y.size()) return false;
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
        if (i->first.str() != j->first.str() || !same(i->second, j->second)) return false;
      }
      return true;
    }
    case toml::node_type::array: {
      const toml::array& x = *a.as_array();
      const toml::array& y = *b.as_array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!same(x[i], y[i])) return false;
      }
      return true;
    }
    case toml::node_type::floating_point: {
      double x = a.as_floating_point()->get(), y = b.as_floating_point()->get();
      if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
      return x == y && std::signbit(x) == std::signbit(y);
    }
    case toml::node_type::string: return same_value<std::string>(a, b);
    case toml::node_type::integer: return same_value<std::int64_t>(a, b);
    case toml::node_type::boolean: return same_value<bool>(a, b);
    case toml::node_type::date: return same_value<toml::date>(a, b);
    case toml::node_type::time: return same_value<toml::time>(a, b);
    case toml::node_type::date_time: return same_value<toml::date_time>(a, b);
    case toml::node_type::none: return true;
  }
  return false;
}

// The parser reads at most this many nested arrays and inline tables. A table inside an array is written
// inline with its whole subtree, so a document whose tree is that deep may be refused by the writer; its tree
// is at most twice as deep as `nesting_depth` says.
constexpr std::size_t kInlineLimit = 256;

void check_document(std::string_view text) {
  auto doc = config::parse_document(text);
  if (!doc) return;
  auto written = config::emit_document(*doc);
  if (!written) {
    FUZZ_CHECK(config::nesting_depth(text) >= kInlineLimit / 2, "a document that reads can be written");
    return;
  }
  auto reread = config::parse_document(*written);
  FUZZ_CHECK(reread.has_value(), "what the writer writes, the reader reads");
  FUZZ_CHECK(same(*doc, *reread), "what the writer writes reads back equal");
  // From the second writing on, the text is fixed (the first may still carry a NaN's sign).
  auto rewritten = config::emit_document(*reread);
  FUZZ_CHECK(rewritten.has_value(), "what was written can be written again");
  auto third = config::parse_document(*rewritten);
  FUZZ_CHECK(third && config::emit_document(*third) == rewritten, "writing what was written gives the same text");
}

// The rewrite of the configuration file (a sign-in saved into it): whatever it writes reads back with the
// same session and every other key.
void check_rewrite(std::string_view text) {
  auto record = config::parse(text);
  if (!record) return;
  record->session = config::Session{"https://files.example/dav", "t\"ok\\en\n", true};
  auto written = config::to_text(*record);
  if (!written) {
    FUZZ_CHECK(config::nesting_depth(text) >= kInlineLimit / 2, "a configuration that reads can be rewritten");
    return;
  }
  auto back = config::parse(*written);
  FUZZ_CHECK(back.has_value(), "a rewritten configuration reads");
  FUZZ_CHECK(back->session == record->session, "a rewritten configuration keeps its session");
  FUZZ_CHECK(same(back->rest, record->rest), "a rewritten configuration keeps every other key");
}

void check_quoting(std::string_view text) {
  auto key = config::toml_key(text);
  auto value = config::toml_string(text);
  bool utf8 = ombrix_core::text::is_utf8(text);
  FUZZ_CHECK(key.has_value() == utf8 && value.has_value() == utf8, "keys and strings are written when UTF-8");
  if (!utf8) return;
  auto doc = config::parse_document(*key + " = " + *value + "\n");
  FUZZ_CHECK(doc.has_value(), "a written key and string read");
  FUZZ_CHECK(doc->size() == 1 && doc->begin()->first.str() == text, "a written key reads back as itself");
  const auto* read = doc->begin()->second.as_string();
  FUZZ_CHECK(read && read->get() == text, "a written string reads back as itself");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  check_document(text);
  check_rewrite(text);
  check_quoting(text);
  return 0;
}
