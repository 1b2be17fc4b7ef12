// The event stream on arbitrary bytes. One decoder is fed the whole stream a byte at a time; a WatchStream
// reads the same bytes from a body cut into chunks where the input chooses (empty chunks included). The
// stream must give the decoder's frames, in order, up to and including its first error, then end. Each frame
// holds to the documented limits, a spent decoder fails every further byte, and a message read from a frame's
// data agrees with a plain JSON parse of that data.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "fuzz/check.hpp"
#include "ombrix-core/remote/watch.hpp"
#include "ombrix-core/text/text.hpp"

namespace remote = ombrix_core::remote;
namespace text = ombrix_core::text;
using ombrix_core::Bytes;
using ombrix_core::ByteStream;
using ombrix_core::remote::Result;

namespace {

constexpr std::string_view kTooLong = "watch event exceeds 64 KiB";
constexpr std::string_view kBadUtf8 = "invalid UTF-8 in watch event";

void check_message(const std::string& data) {
  auto message = remote::parse_watch_message(data);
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

// A body that hands out the given chunks, then ends.
class Chunks : public ByteStream::Source {
 public:
  explicit Chunks(std::vector<Bytes> chunks) : chunks_(std::move(chunks)) {}
  boost::asio::awaitable<std::optional<ByteStream::Item>> next() override {
    if (next_ == chunks_.size()) co_return std::nullopt;
    co_return ByteStream::Item(std::move(chunks_[next_++]));
  }

 private:
  std::vector<Bytes> chunks_;
  std::size_t next_ = 0;
};

// Everything a WatchStream over `chunks` gives; checks that it stays ended.
boost::asio::awaitable<void> read_stream(std::vector<Bytes> chunks, std::vector<Result<remote::WatchFrame>>* out) {
  remote::WatchStream stream(ByteStream(std::make_unique<Chunks>(std::move(chunks))));
  while (auto item = co_await stream.next()) out->push_back(std::move(*item));
  FUZZ_CHECK(!co_await stream.next(), "an ended stream stays ended");
}

std::vector<Result<remote::WatchFrame>> read_chunked(std::string_view stream, const std::vector<std::size_t>& cuts) {
  std::vector<Bytes> chunks;
  std::size_t from = 0;
  for (std::size_t to : cuts) {
    chunks.emplace_back(stream.begin() + from, stream.begin() + to);
    from = to;
  }
  chunks.emplace_back(stream.begin() + from, stream.end());
  std::vector<Result<remote::WatchFrame>> out;
  boost::asio::io_context io;
  boost::asio::co_spawn(io, read_stream(std::move(chunks), &out), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
  return out;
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
  std::size_t run = run_choice <= 240 ? run_choice * 16 : remote::kMaxWatchEvent - 128 + (run_choice - 240) * 16;
  char run_byte = static_cast<char>(in.byte());
  std::size_t run_at = in.byte();
  std::string bytes(in.rest());
  bytes.insert(bytes.size() * run_at / 256, run, run_byte);
  std::string_view stream = bytes;
  // Cut points spread over the stream: each choice scaled to the stream's length.
  for (auto& c : cuts) c = stream.size() * c / 256;
  std::sort(cuts.begin(), cuts.end());

  remote::WatchDecoder single;
  std::vector<Result<remote::WatchFrame>> expected;  // frames up to the first error, and that error
  std::optional<std::size_t> spent_at;
  std::string last_data;  // a run of blank lines gives many frames with the same data: read it once
  bool data_checked = false;
  for (std::size_t i = 0; i < stream.size(); ++i) {
    auto out = single.push(static_cast<std::uint8_t>(stream[i]));
    if (out && *out) {
      if (expected.empty() || expected.back()) expected.push_back(**out);
    } else if (!out && (expected.empty() || expected.back())) {
      expected.push_back(std::unexpected(out.error()));
    }
    if (spent_at) {
      FUZZ_CHECK(!out && out.error().api_text() && *out.error().api_text() == kTooLong,
                 "a spent decoder fails every further byte for the length");
      continue;
    }
    if (!out) {
      const std::string* text = out.error().api_text();
      FUZZ_CHECK(text && (*text == kTooLong || *text == kBadUtf8), "a stream fails only with its documented texts");
      if (*text == kTooLong) spent_at = i;
      continue;
    }
    if (!*out) continue;
    const remote::WatchFrame& f = **out;
    FUZZ_CHECK(text::is_utf8(f.event) && text::is_utf8(f.data) && (!f.id || text::is_utf8(*f.id)),
               "frames hold UTF-8 only");
    FUZZ_CHECK(f.event.find_first_of("\r\n") == std::string::npos && f.data.find('\r') == std::string::npos &&
                   (!f.id || f.id->find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos),
               "no line break inside a field, no U+0000 in an id");
    FUZZ_CHECK(f.event.size() + f.data.size() <= remote::kMaxWatchEvent, "an event is at most 64 KiB");
    if (!data_checked || f.data != last_data) {
      check_message(f.data);
      last_data = f.data;
      data_checked = true;
    }
  }
  FUZZ_CHECK(read_chunked(stream, cuts) == expected, "a stream read in chunks gives the frames of one feed");
  return 0;
}
