#include "ombrix-core/remote/quillmere/listing.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace ombrix_core::remote::quillmere {

namespace {

constexpr std::string_view kUndecodable = "invalid json response: error decoding response body";
constexpr std::size_t kMaxDepth = 128;  // deeper documents are refused rather than risk the stack

// A JSON value as read, keeping every member of an object (duplicates included) and the kind of each number.
// Members are a struct of their own: a std::pair holding the Value being defined does not compile with clang.
struct Member;
struct Value {
  enum class Kind { Null, Bool, Int, Uint, Float, String, Array, Object } kind = Kind::Null;
  bool boolean = false;
  std::int64_t int_value = 0;
  std::uint64_t uint_value = 0;
  double float_value = 0;
  std::string raw;  // the text of a float as written; the value of a string
  std::vector<Value> items;
  std::vector<Member> members;
};
struct Member {
  std::string name;
  Value value;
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

// Builds `Value` trees from SAX events, with an explicit stack (no recursion) and a depth limit, keeping only
// what the reader looks at: the envelope, one entry at a time and its permissions. Members that no record
// knows, the contents of containers found where a plain value belongs, and every entry after the first one
// that fails are skipped as they stream past, so a hostile body costs no more memory than the entries it
// really holds. Each entry is read as soon as it is complete (`entries`, `failure`).
class Builder : public nlohmann::json_sax<nlohmann::json> {
 public:
  Value root;
  std::vector<Entry> entries;
  std::optional<std::string> failure;  // the first entry that failed to read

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
    if (skip_ > 0) return true;
    Frame& top = stack_.back();
    // Only the envelope, entries and permissions keep members, and only those their records know; a known
    // member is kept twice at most (enough to tell that it was repeated).
    if (!known(top.role, k) ||
        std::count_if(top.value->members.begin(), top.value->members.end(), [&](const auto& m) { return m.name == k; }) >= 2) {
      skip_next_ = true;
      return true;
    }
    top.value->members.emplace_back(std::move(k), Value{});
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Value::Kind::Array); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  enum class Role { Envelope, Results, Entry, Meta };
  struct Frame {
    Value* value;
    Role role;
  };

  static bool known(Role role, std::string_view k) {
    switch (role) {
      case Role::Envelope: return k == "status" || k == "results";
      case Role::Entry:
        return k == "name" || k == "path" || k == "size" || k == "time" || k == "type" || k == "metadata";
      case Role::Meta:
        return k == "can_read" || k == "can_upload" || k == "can_create_file" || k == "can_create_directory" ||
               k == "can_rename" || k == "can_move" || k == "can_delete";
      case Role::Results: return false;
    }
    return false;
  }

  bool in_results() const { return !stack_.empty() && stack_.back().role == Role::Results; }

  // The slot the next value goes into.
  Value* slot() {
    if (stack_.empty()) return &root;
    if (in_results()) {
      item_ = Value{};
      return &item_;
    }
    return &stack_.back().value->members.back().value;
  }

  // A complete item of "results": read it now, keep the entry, and forget the item.
  void item_done() {
    if (!failure) {
      auto e = read_entry(item_);
      if (e) {
        entries.push_back(std::move(*e));
      } else {
        failure = std::move(e.error());
        entries.clear();
        entries.shrink_to_fit();
      }
    }
    dispose(item_);
    item_ = Value{};
  }

  bool put(Value v) {
    if (skip_ > 0) return true;
    if (skip_next_) {
      skip_next_ = false;
      return true;
    }
    if (in_results() && failure) return true;  // the listing has failed: later items are only parsed
    *slot() = std::move(v);
    if (in_results()) item_done();
    return true;
  }

  bool open(Value::Kind kind) {
    if (stack_.size() + skip_ >= kMaxDepth) return false;
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    if (skip_next_) {
      skip_next_ = false;
      skip_ = 1;
      return true;
    }
    if (stack_.empty()) {
      if (kind != Value::Kind::Object) return false;  // not an envelope: undecodable whatever follows
      root.kind = kind;
      stack_.push_back({&root, Role::Envelope});
      return true;
    }
    const Frame& top = stack_.back();
    std::optional<Role> role;
    if (top.role == Role::Envelope && top.value->members.back().name == "results" && kind == Value::Kind::Array) {
      role = Role::Results;
    } else if (top.role == Role::Results && kind == Value::Kind::Object && !failure) {
      role = Role::Entry;
    } else if (top.role == Role::Entry && top.value->members.back().name == "metadata" && kind == Value::Kind::Object) {
      role = Role::Meta;
    }
    if (top.role == Role::Results && failure) {
      skip_ = 1;
      return true;
    }
    Value* s = slot();
    s->kind = kind;
    if (!role) {
      // A container where no record reads one: only its kind matters (for the failure's text).
      opaque_item_ = top.role == Role::Results;
      skip_ = 1;
      return true;
    }
    stack_.push_back({s, *role});
    return true;
  }

  bool close() {
    if (skip_ > 0) {
      if (--skip_ == 0 && opaque_item_) {
        opaque_item_ = false;
        item_done();
      }
      return true;
    }
    Role role = stack_.back().role;
    stack_.pop_back();
    if (role == Role::Entry) item_done();
    return true;
  }

  std::vector<Frame> stack_;
  Value item_;                // the item of "results" being read
  std::size_t skip_ = 0;      // depth inside a skipped container
  bool skip_next_ = false;    // the next value belongs to a skipped member
  bool opaque_item_ = false;  // the skipped container is an item of "results"
};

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
  // The entries were read as the array streamed past.
  if (builder.failure) return std::unexpected(Error::api("invalid results: " + *builder.failure));
  return std::move(builder.entries);
}

}  // namespace ombrix_core::remote::quillmere
