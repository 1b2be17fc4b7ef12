// The event-stream decoder on arbitrary streams. The stream is decoded twice: fed whole to one decoder, and
// cut into chunks at points the input chooses, the decoder moved to a new owner at every cut (as the stream
// reader's state moves between reads). Both must give the same frames and the same errors at the same bytes.
// Each frame holds to the documented limits, and a message read from a frame's data agrees with a plain JSON
// parse of that data.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz/check.hpp"
#include "ombrix-core/remote/quillmere/watch.hpp"

namespace quillmere = ombrix_core::remote::quillmere;

namespace {

constexpr std::string_view kTooLong = "watch event exceeds 64 KiB";
constexpr std::string_view kBadUtf8 = "invalid UTF-8 in watch event";

// The two ways a stream fails.
enum class Failure { TooLong, BadUtf8 };

// What one byte produced, with the byte's position.
struct Output {
  std::size_t at;
  std::variant<quillmere::WatchFrame, Failure> what;
  friend bool operator==(const Output&, const Output&) = default;
};

void feed(quillmere::WatchDecoder& decoder, std::string_view bytes, std::size_t offset, std::vector<Output>& out) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    auto r = decoder.push(static_cast<std::uint8_t>(bytes[i]));
    if (!r) {
      const std::string* text = r.error().api_text();
      FUZZ_CHECK(text && (*text == kTooLong || *text == kBadUtf8), "a stream fails only with its documented texts");
      out.push_back({offset + i, *text == kTooLong ? Failure::TooLong : Failure::BadUtf8});
    } else if (*r) {
      out.push_back({offset + i, std::move(**r)});
    }
  }
}

void check_message(const std::string& data) {
  auto message = quillmere::parse_watch_message(data);
  if (!message) return;
  // The message reader counts repeated members; a plain parse keeps the last one, which is then the only one.
  auto json = nlohmann::json::parse(data, nullptr, false);
  FUZZ_CHECK(!json.is_discarded() && json.is_object(), "a message is a JSON object");
  FUZZ_CHECK(json["kind"] == message->kind && json["op"] == message->op && json["path"] == message->path,
             "a message's members are the object's");
  const auto target = json.find("target");
  if (message->target) FUZZ_CHECK(target != json.end() && *target == *message->target, "a target is the object's");
  else FUZZ_CHECK(target == json.end() || target->is_null(), "no target only when the object has none");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The input: a count of cuts, the cuts, a run of one byte (length, byte, place), then the stream. The run
  // lets a short input reach the 64 KiB limit; most lengths stay short, as long runs are slow to decode.
  fuzz::Input in(data, size);
  std::size_t cut_count = in.byte() % 8;
  std::vector<std::size_t> cuts;
  for (std::size_t i = 0; i < cut_count; ++i) cuts.push_back(in.byte());
  std::size_t run_choice = in.byte();
  std::size_t run = run_choice <= 240 ? run_choice * 16 : quillmere::kMaxWatchEvent - 128 + (run_choice - 240) * 16;
  char run_byte = static_cast<char>(in.byte());
  std::size_t run_at = in.byte();
  std::string bytes(in.rest());
  bytes.insert(bytes.size() * run_at / 256, run, run_byte);
  std::string_view stream = bytes;
  // Cut points spread over the stream: each choice scaled to the stream's length.
  for (auto& c : cuts) c = stream.size() * c / 256;
  std::sort(cuts.begin(), cuts.end());

  std::vector<Output> whole;
  quillmere::WatchDecoder single;
  feed(single, stream, 0, whole);

  std::vector<Output> chunked;
  quillmere::WatchDecoder decoder;
  std::size_t from = 0;
  for (std::size_t to : cuts) {
    feed(decoder, stream.substr(from, to - from), from, chunked);
    quillmere::WatchDecoder moved = std::move(decoder);
    decoder = std::move(moved);
    from = to;
  }
  feed(decoder, stream.substr(from), from, chunked);
  FUZZ_CHECK(chunked == whole, "chunks give the frames and errors of one feed");

  bool spent = false;
  std::size_t spent_at = 0;
  std::size_t too_long_errors = 0;
  for (const auto& o : whole) {
    if (const auto* failure = std::get_if<Failure>(&o.what)) {
      if (*failure == Failure::TooLong) {
        if (!spent) spent_at = o.at;
        spent = true;
        ++too_long_errors;
      } else {
        FUZZ_CHECK(!spent, "a spent decoder fails only for the length");
      }
      continue;
    }
    FUZZ_CHECK(!spent, "a spent decoder gives no frame");
    const auto& f = std::get<quillmere::WatchFrame>(o.what);
    FUZZ_CHECK(quillmere::is_utf8(f.event) && quillmere::is_utf8(f.data) && (!f.id || quillmere::is_utf8(*f.id)),
               "frames hold UTF-8 only");
    FUZZ_CHECK(f.event.find_first_of("\r\n") == std::string::npos && f.data.find('\r') == std::string::npos &&
                   (!f.id || f.id->find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos),
               "no line break inside a field, no U+0000 in an id");
    FUZZ_CHECK(f.event.size() + f.data.size() <= quillmere::kMaxWatchEvent, "an event is at most 64 KiB");
    check_message(f.data);
  }
  if (spent) FUZZ_CHECK(too_long_errors == stream.size() - spent_at, "a spent decoder fails every further byte");
  return 0;
}
