/*
 * Compares a toml++ table with what Python's tomllib read from the same file, received as one line
 * of JSON from a python3 child. Tables and arrays recurse key by key and index by index. Every
 * other node must be a JSON object with "type" and "value": text for strings, integers and floats,
 * a bool for booleans, and an array of numbers for dates and times. The walk stops at the first
 * difference and returns its path, such as root.a[2].b, with a reason. An empty string means the
 * two agree.
 */
#include "testing/toml_check.hpp"

#include <cmath>
#include <cstdlib>

#include <sys/wait.h>

#include <fmt/format.h>

#include "testing/process.hpp"

namespace ombrix_testing {
namespace {

using nlohmann::json;

std::string compare(const json& tagged, const toml::node& node, const std::string& where);

// `at` is where the hour sits: 0 for a bare time, 3 for a date-time whose first three entries are
// the date. Nanoseconds are truncated to microseconds, so 123456789 ns compares as 123456.
std::string compare_time(const json& v, const toml::time& t, const std::string& where, std::size_t at) {
  if (v[at] != t.hour || v[at + 1] != t.minute || v[at + 2] != t.second || v[at + 3] != t.nanosecond / 1000) {
    return where + ": time differs: " + v.dump();
  }
  return {};
}

std::string compare(const json& tagged, const toml::node& node, const std::string& where) {
  if (const toml::table* table = node.as_table()) {
    if (!tagged.is_object()) return where + ": expected a table";
    // Equal counts, plus every toml key being present in `tagged`, make the two key sets equal.
    if (tagged.size() != table->size()) return where + ": key count differs";
    for (const auto& [key, value] : *table) {
      std::string sub = where + "." + std::string(key.str());
      if (!tagged.contains(std::string(key.str()))) return sub + ": missing";
      std::string d = compare(tagged[std::string(key.str())], value, sub);
      if (!d.empty()) return d;
    }
    return {};
  }
  if (const toml::array* array = node.as_array()) {
    if (!tagged.is_array() || tagged.size() != array->size()) return where + ": array differs";
    for (std::size_t i = 0; i < array->size(); ++i) {
      std::string d = compare(tagged[i], *array->get(i), fmt::format("{}[{}]", where, i));
      if (!d.empty()) return d;
    }
    return {};
  }
  // Any node that is neither a table nor an array must arrive as a tagged leaf.
  if (!tagged.is_object() || !tagged.contains("type")) return where + ": expected a value";
  const std::string type = tagged["type"];
  const json& v = tagged["value"];
  switch (node.type()) {
    case toml::node_type::string:
      if (type != "string" || v.get<std::string>() != node.as_string()->get()) return where + ": string differs";
      return {};
    case toml::node_type::integer:
      // Integers arrive as decimal text and are compared as strings, so 64-bit values never pass
      // through a double.
      if (type != "integer" || v.get<std::string>() != std::to_string(node.as_integer()->get())) {
        return where + ": integer differs";
      }
      return {};
    case toml::node_type::floating_point: {
      if (type != "float") return where + ": not a float";
      double want = node.as_floating_point()->get();
      double got = std::strtod(v.get<std::string>().c_str(), nullptr);
      // A nan matches any nan. Otherwise both value and sign must match, so 0.0 and -0.0 differ
      // although they compare equal.
      if (std::isnan(want) ? !std::isnan(got) : (got != want || std::signbit(got) != std::signbit(want))) {
        return where + ": float differs: " + v.get<std::string>();
      }
      return {};
    }
    case toml::node_type::boolean:
      if (type != "bool" || v.get<bool>() != node.as_boolean()->get()) return where + ": bool differs";
      return {};
    case toml::node_type::date: {
      const toml::date& d = node.as_date()->get();
      if (type != "date" || v[0] != d.year || v[1] != d.month || v[2] != d.day) return where + ": date differs";
      return {};
    }
    case toml::node_type::time:
      if (type != "time") return where + ": not a time";
      return compare_time(v, node.as_time()->get(), where, 0);
    case toml::node_type::date_time: {
      const toml::date_time& dt = node.as_date_time()->get();
      if (type != "datetime" || v[0] != dt.date.year || v[1] != dt.date.month || v[2] != dt.date.day) {
        return where + ": date-time differs";
      }
      // A local date-time has no offset and expects null. An offset date-time expects its offset
      // in minutes, for example +05:30 as 330.
      if (dt.offset ? tagged["offset"] != dt.offset->minutes : !tagged["offset"].is_null()) {
        return where + ": offset differs";
      }
      return compare_time(v, dt.time, where, 3);
    }
    default: return where + ": unexpected node";
  }
}

}  // namespace

std::optional<json> tomllib_read(const std::filesystem::path& file) {
  std::string script = std::string(OMBRIX_SOURCE_DIR) + "/testing/toml_dump.py";
  Process child = Process::spawn({"python3", script, file.string()}, {.capture_stdout = true});
  // Only the first stdout line is read, and the child is reaped before the line is used.
  std::optional<std::string> line = child.read_line();
  int status = child.wait();
  // A non-zero exit, which is how the script reports that tomllib refused the file, gives none, as
  // does a missing line.
  if (!line || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  // With exceptions off, bad JSON yields a discarded value, which tomllib_difference reports.
  return json::parse(*line, nullptr, false);
}

std::string tomllib_difference(const json& tagged, const toml::table& table) {
  if (tagged.is_discarded()) return "tomllib output is not JSON";
  // "root" begins the path shown in every message.
  return compare(tagged, table, "root");
}

}  // namespace ombrix_testing
