// The listing reader on arbitrary bodies: it never crashes, fails only with its three documented errors,
// accepts only JSON, and what it reads, written back as JSON, reads back the same.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "fuzz/check.hpp"
#include "ombrix-core/remote/quillmere/listing.hpp"

namespace quillmere = ombrix_core::remote::quillmere;
using ombrix_core::remote::ErrorKind;

namespace {

nlohmann::json flag(const std::optional<bool>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); }

// Every field written out, absent ones in the form the reader maps to the same value.
nlohmann::json to_json(const quillmere::Entry& e) {
  const quillmere::Meta& m = e.metadata;
  return {{"name", e.name},
          {"path", e.path},
          {"size", e.size},
          {"time", e.time},
          {"type", e.type},
          {"metadata",
           {{"can_read", flag(m.can_read)},
            {"can_upload", flag(m.can_upload)},
            {"can_create_file", flag(m.can_create_file)},
            {"can_create_directory", flag(m.can_create_directory)},
            {"can_rename", flag(m.can_rename)},
            {"can_move", flag(m.can_move)},
            {"can_delete", flag(m.can_delete)}}}};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto listing = quillmere::parse_listing(body);
  if (!listing) {
    const std::string* text = listing.error().api_text();
    FUZZ_CHECK(listing.error().is(ErrorKind::Api) && text, "a listing fails with an Api error");
    FUZZ_CHECK(*text == "invalid json response: error decoding response body" || text->starts_with("status: ") ||
                   text->starts_with("invalid results: "),
               "a listing fails with one of its documented texts");
    return 0;
  }
  FUZZ_CHECK(nlohmann::json::accept(body), "only JSON reads as a listing");

  nlohmann::json results = nlohmann::json::array();
  for (const auto& e : *listing) results.push_back(to_json(e));
  std::string again = nlohmann::json{{"status", "ok"}, {"results", std::move(results)}}.dump();
  auto reread = quillmere::parse_listing(again);
  FUZZ_CHECK(reread.has_value(), "a listing written back from what was read reads");
  FUZZ_CHECK(*reread == *listing, "a listing written back reads back the same entries");

  for (auto e : *listing) {
    std::string name = e.name;
    auto info = std::move(e).info();
    FUZZ_CHECK(info.name == name, "the caller's view keeps the name");
  }
  return 0;
}
