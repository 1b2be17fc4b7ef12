#include "ombrix-core/remote/quillmere/listing.hpp"

#include <memory>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace ombrix_core::remote::quillmere {

namespace {

constexpr std::string_view kUndecodable = "invalid json response: error decoding response body";
constexpr std::size_t kMaxDepth = 128;  // deeper documents are refused rather than risk the stack

// A JSON value as read, keeping every member of an object (duplicates included) and the kind of each number.
struct Value {
  enum class Kind { Null, Bool, Int, Uint, Float, String, Array, Object } kind = Kind::Null;
  bool boolean = false;
  std::int64_t int_value = 0;
  std::uint64_t uint_value = 0;
  double float_value = 0;
  std::string raw;  // the text of a float as written; the value of a string
  std::vector<Value> items;
  std::vector<std::pair<std::string, Value>> members;
};

// Builds `Value` trees from SAX events, with an explicit stack (no recursion) and a depth limit.
class Builder : public nlohmann::json_sax<nlohmann::json> {
 public:
  Value root;

  bool null() override { return put(Value{}); }
  bool boolean(bool b) override {
    Value v{.kind = Value::Kind::Bool};
    v.boolean = b;
    return put(std::move(v));
  }
  bool number_integer(number_integer_t n) override {
    Value v{.kind = Value::Kind::Int};
    v.int_value = n;
    return put(std::move(v));
  }
  bool number_unsigned(number_unsigned_t n) override {
    Value v{.kind = Value::Kind::Uint};
    v.uint_value = n;
    return put(std::move(v));
  }
  bool number_float(number_float_t f, const string_t& s) override {
    Value v{.kind = Value::Kind::Float};
    v.float_value = f;
    v.raw = s;
    return put(std::move(v));
  }
  bool string(string_t& s) override {
    Value v{.kind = Value::Kind::String};
    v.raw = std::move(s);
    return put(std::move(v));
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(Value::Kind::Object); }
  bool key(string_t& k) override {
    stack_.back()->members.emplace_back(std::move(k), Value{});
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Value::Kind::Array); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // The slot the next value goes into.
  Value* slot() {
    if (stack_.empty()) return &root;
    Value* top = stack_.back();
    if (top->kind == Value::Kind::Array) {
      top->items.emplace_back();
      return &top->items.back();
    }
    return &top->members.back().second;
  }
  bool put(Value v) {
    *slot() = std::move(v);
    return true;
  }
  bool open(Value::Kind kind) {
    if (stack_.size() >= kMaxDepth) return false;
    Value* s = slot();
    s->kind = kind;
    stack_.push_back(s);
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }
  std::vector<Value*> stack_;
};

// Destroys a tree without recursion (the depth limit makes this a belt to the braces).
void dispose(Value& v) {
  std::vector<Value> pending;
  for (auto& i : v.items) pending.push_back(std::move(i));
  for (auto& [k, m] : v.members) pending.push_back(std::move(m));
  v.items.clear();
  v.members.clear();
  while (!pending.empty()) {
    Value x = std::move(pending.back());
    pending.pop_back();
    for (auto& i : x.items) pending.push_back(std::move(i));
    for (auto& [k, m] : x.members) pending.push_back(std::move(m));
  }
}

std::string describe(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return fmt::format("boolean `{}`", v.boolean);
    case Value::Kind::Int: return fmt::format("integer `{}`", v.int_value);
    case Value::Kind::Uint: return fmt::format("integer `{}`", v.uint_value);
    case Value::Kind::Float: return fmt::format("floating point `{}`", v.raw);
    case Value::Kind::String: return "a string";
    case Value::Kind::Array: return "a sequence";
    case Value::Kind::Object: return "a map";
  }
  return "a value";
}

std::string invalid_type(const Value& v, std::string_view expected) {
  if (v.kind == Value::Kind::String) return fmt::format("invalid type: string {}, expected {}", nlohmann::json(v.raw).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), expected);
  return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}

using Failure = std::string;

// Finds the members named in `known` (each at most once); anything else is skipped.
template <std::size_t N>
std::expected<std::array<const Value*, N>, Failure> members_of(const Value& obj, const std::array<std::string_view, N>& known) {
  std::array<const Value*, N> found{};
  for (const auto& [name, value] : obj.members) {
    for (std::size_t i = 0; i < N; ++i) {
      if (name == known[i]) {
        if (found[i]) return std::unexpected(fmt::format("duplicate field `{}`", name));
        found[i] = &value;
      }
    }
  }
  return found;
}

std::expected<std::int64_t, Failure> read_i64(const Value& v) {
  if (v.kind == Value::Kind::Int) return v.int_value;
  if (v.kind == Value::Kind::Uint) {
    if (v.uint_value <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(v.uint_value);
    return std::unexpected(fmt::format("invalid value: integer `{}`, expected i64", v.uint_value));
  }
  return std::unexpected(invalid_type(v, "i64"));
}

std::expected<std::optional<bool>, Failure> read_flag(const Value* v) {
  if (!v || v->kind == Value::Kind::Null) return std::optional<bool>();
  if (v->kind == Value::Kind::Bool) return std::optional<bool>(v->boolean);
  return std::unexpected(invalid_type(*v, "a boolean"));
}

std::expected<Meta, Failure> read_meta(const Value& v) {
  if (v.kind != Value::Kind::Object) return std::unexpected(invalid_type(v, "struct Meta"));
  static constexpr std::array<std::string_view, 7> kNames = {"can_read", "can_upload", "can_create_file",
                                                             "can_create_directory", "can_rename", "can_move",
                                                             "can_delete"};
  auto m = members_of(v, kNames);
  if (!m) return std::unexpected(m.error());
  Meta meta;
  std::optional<bool>* fields[] = {&meta.can_read, &meta.can_upload, &meta.can_create_file, &meta.can_create_directory,
                                   &meta.can_rename, &meta.can_move, &meta.can_delete};
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    auto f = read_flag((*m)[i]);
    if (!f) return std::unexpected(f.error());
    *fields[i] = *f;
  }
  return meta;
}

std::expected<Entry, Failure> read_entry(const Value& v) {
  if (v.kind != Value::Kind::Object) return std::unexpected(invalid_type(v, "struct Entry"));
  static constexpr std::array<std::string_view, 6> kNames = {"name", "path", "size", "time", "type", "metadata"};
  auto m = members_of(v, kNames);
  if (!m) return std::unexpected(m.error());
  auto [name, path, size, time, type, metadata] = *m;
  Entry e;
  auto text = [](const Value* x, std::string& out) -> std::optional<Failure> {
    if (x->kind != Value::Kind::String) return invalid_type(*x, "a string");
    out = x->raw;
    return std::nullopt;
  };
  if (!name) return std::unexpected(Failure("missing field `name`"));
  if (auto f = text(name, e.name)) return std::unexpected(*f);
  if (path) {
    if (auto f = text(path, e.path)) return std::unexpected(*f);
  }
  if (size) {
    auto n = read_i64(*size);
    if (!n) return std::unexpected(n.error());
    e.size = *n;
  }
  if (time) {
    auto n = read_i64(*time);
    if (!n) return std::unexpected(n.error());
    e.time = *n;
  }
  if (!type) return std::unexpected(Failure("missing field `type`"));
  if (auto f = text(type, e.type)) return std::unexpected(*f);
  if (metadata) {
    auto meta = read_meta(*metadata);
    if (!meta) return std::unexpected(meta.error());
    e.metadata = *meta;
  }
  return e;
}

}  // namespace

FileInfo Entry::info() && {
  FileInfo f;
  f.name = std::move(name);
  if (size >= 0) f.size = static_cast<std::uint64_t>(size);
  if (time > 0) {
    // Times beyond what the clock type holds (about year 2262 in nanoseconds) are treated as unknown.
    constexpr std::int64_t kMaxMillis = INT64_MAX / 1'000'000;
    if (time <= kMaxMillis) f.mtime = SystemTime(std::chrono::duration_cast<SystemTime::duration>(std::chrono::milliseconds(time)));
  }
  f.is_dir = type == "directory";
  auto flag = [](std::optional<bool> v) { return v.value_or(true); };
  f.can_read = flag(metadata.can_read);
  if (f.is_dir) {
    f.can_write = flag(metadata.can_create_file.has_value() ? metadata.can_create_file : metadata.can_create_directory);
  } else {
    f.can_write = flag(metadata.can_upload);
  }
  f.can_rename = flag(metadata.can_rename);
  f.can_move = flag(metadata.can_move);
  f.can_delete = flag(metadata.can_delete);
  return f;
}

std::expected<std::vector<Entry>, Error> parse_listing(std::string_view body) {
  Builder builder;
  bool ok = nlohmann::json::sax_parse(body, &builder, nlohmann::json::input_format_t::json, true);
  struct Cleanup {
    Value& v;
    ~Cleanup() { dispose(v); }
  } cleanup{builder.root};
  if (!ok || builder.root.kind != Value::Kind::Object) return std::unexpected(Error::api(std::string(kUndecodable)));
  static constexpr std::array<std::string_view, 2> kNames = {"status", "results"};
  auto m = members_of(builder.root, kNames);
  if (!m) return std::unexpected(Error::api(std::string(kUndecodable)));
  auto [status, results] = *m;
  if (!status || !results || status->kind != Value::Kind::String) return std::unexpected(Error::api(std::string(kUndecodable)));
  if (status->raw != "ok") return std::unexpected(Error::api("status: " + status->raw));
  if (results->kind != Value::Kind::Array) {
    return std::unexpected(Error::api("invalid results: " + invalid_type(*results, "a sequence")));
  }
  std::vector<Entry> entries;
  entries.reserve(results->items.size());
  for (const Value& item : results->items) {
    auto e = read_entry(item);
    if (!e) return std::unexpected(Error::api("invalid results: " + e.error()));
    entries.push_back(std::move(*e));
  }
  return entries;
}

}  // namespace ombrix_core::remote::quillmere
