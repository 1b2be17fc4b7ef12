#include "ombrix-core/remote/watch.hpp"

#include <nlohmann/json.hpp>

#include "ombrix-core/remote/http/text.hpp"
#include "ombrix-core/text/text.hpp"

namespace ombrix_core::remote {

std::expected<std::optional<WatchFrame>, Error> WatchDecoder::push(std::uint8_t b) {
  bool was_cr = after_cr_;
  after_cr_ = false;
  if (b == '\n' && was_cr) return std::nullopt;
  if (++count_ > kMaxWatchEvent) return std::unexpected(Error::api("watch event exceeds 64 KiB"));
  if (b != '\r' && b != '\n') {
    line_.push_back(b);
    return std::nullopt;
  }
  after_cr_ = b == '\r';
  std::string line(line_.begin(), line_.end());
  line_.clear();
  if (!text::is_utf8(line)) return std::unexpected(Error::api("invalid UTF-8 in watch event"));
  if (!bom_done_) {
    bom_done_ = true;
    static constexpr std::string_view kBom = "\xEF\xBB\xBF";
    std::size_t skip = 0;
    while (std::string_view(line).substr(skip).starts_with(kBom)) skip += kBom.size();
    line.erase(0, skip);
  }
  if (line.empty()) {
    count_ = 0;
    WatchFrame frame{std::move(event_), std::move(data_), std::move(id_)};
    event_.clear();
    data_.clear();
    id_.reset();
    if (!frame.data.empty() && frame.data.back() == '\n') frame.data.pop_back();
    return frame;
  }
  std::string_view name = line, value;
  if (auto colon = line.find(':'); colon != std::string::npos) {
    name = std::string_view(line).substr(0, colon);
    value = std::string_view(line).substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
  }
  if (name == "id") {
    if (value.find('\0') == std::string_view::npos) id_ = std::string(value);
  } else if (name == "data") {
    data_.append(value);
    data_ += '\n';
  } else if (name == "event") {
    event_ = std::string(value);
  }
  return std::nullopt;
}

std::optional<WatchMessage> parse_watch_message(std::string_view data) {
  // Members are counted on the way in: the DOM would fold a repeated member into one.
  struct Sax : nlohmann::json_sax<nlohmann::json> {
    int depth = 0;
    std::string current;
    std::optional<std::string> kind, op, path, target;
    bool target_seen = false, bad = false;
    bool scalar(const char* type, std::string* s) {
      if (depth != 1) return true;
      auto set = [&](std::optional<std::string>& slot) {
        if (slot || !s) bad = true;
        else slot = *s;
      };
      if (current == "kind") set(kind);
      else if (current == "op") set(op);
      else if (current == "path") set(path);
      else if (current == "target") {
        if (target_seen) bad = true;
        target_seen = true;
        if (s) target = *s;
        else if (std::string_view(type) != "null") bad = true;
      }
      return !bad;
    }
    bool null() override { return scalar("null", nullptr); }
    bool boolean(bool) override { return scalar("bool", nullptr); }
    bool number_integer(number_integer_t) override { return scalar("number", nullptr); }
    bool number_unsigned(number_unsigned_t) override { return scalar("number", nullptr); }
    bool number_float(number_float_t, const string_t&) override { return scalar("number", nullptr); }
    bool string(string_t& s) override { return scalar("string", &s); }
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override {
      if (depth == 1 && (current == "kind" || current == "op" || current == "path" || current == "target")) return false;
      if (depth == 0 && started) return false;
      started = true;
      return ++depth < 128;
    }
    bool key(string_t& k) override {
      if (depth == 1) current = k;
      return true;
    }
    bool end_object() override {
      --depth;
      return true;
    }
    bool start_array(std::size_t) override {
      if (depth == 0) return false;
      if (depth == 1 && (current == "kind" || current == "op" || current == "path" || current == "target")) return false;
      return ++depth < 128;
    }
    bool end_array() override {
      --depth;
      return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
    bool started = false;
  } sax;
  if (!nlohmann::json::sax_parse(data, &sax, nlohmann::json::input_format_t::json, true)) return std::nullopt;
  if (!sax.started || sax.bad || !sax.kind || !sax.op || !sax.path) return std::nullopt;
  return WatchMessage{*sax.kind, *sax.op, *sax.path, sax.target};
}

Task<std::optional<Result<WatchFrame>>> WatchStream::next() {
  using Item = Result<WatchFrame>;
  while (!ended_) {
    while (pos_ < pending_.size()) {
      auto pushed = decoder_.push(pending_[pos_++]);
      if (!pushed) {
        ended_ = true;
        co_return std::optional<Item>(std::unexpected(pushed.error()));
      }
      if (*pushed) co_return std::optional<Item>(std::move(**pushed));
    }
    auto piece = co_await body_.next();
    if (!piece) {
      ended_ = true;
      break;
    }
    if (!*piece) {
      ended_ = true;
      const IoError& io = piece->error();
      const Error* inner = io.inner_as<Error>();
      co_return std::optional<Item>(std::unexpected(inner ? *inner : Error::api(io.text)));
    }
    pending_ = std::move(**piece);
    pos_ = 0;
  }
  co_return std::nullopt;
}

Task<std::optional<Result<WatchEvent>>> WatchStream::next_event() {
  using Item = Result<WatchEvent>;
  auto frame = co_await next();
  if (!frame) co_return std::nullopt;
  if (!*frame) co_return std::optional<Item>(std::unexpected(frame->error()));
  WatchEvent ev;
  ev.id = (*frame)->id;
  ev.message = parse_watch_message((*frame)->data);
  ev.frame = std::move(**frame);
  co_return std::optional<Item>(std::move(ev));
}

bool resumable_id(std::string_view id) { return http::valid_header_value(id); }

}  // namespace ombrix_core::remote
