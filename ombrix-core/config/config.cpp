#include "ombrix-core/config/config.hpp"

#include <system_error>

#include <fmt/format.h>

#include "ombrix-core/log/log.hpp"
#include "ombrix-core/os/os.hpp"
#include "ombrix-core/text/text.hpp"
#include "ombrix-core/write_atomic.hpp"

namespace ombrix_core::config {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "ombrix_core::config";

// The server a URL connects to, as text: the scheme and the authority (user, host and port), in lower case,
// without the scheme's default port. The authority ends where the URL parser ends it (at the first '/', '?'
// or '#'), so two URLs with the same text here reach the same server whatever else they hold; none for a
// text without "scheme://host".
std::optional<std::string> server_of(std::string_view url) {
  std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return std::nullopt;
  std::string scheme = text::to_lower(url.substr(0, scheme_end));
  std::string_view rest = url.substr(scheme_end + 3);
  std::string authority = text::to_lower(rest.substr(0, rest.find_first_of("/?#")));
  std::string_view default_port = scheme == "https" ? ":443" : scheme == "http" ? ":80" : "";
  if (!default_port.empty() && authority.ends_with(default_port)) {
    authority.resize(authority.size() - default_port.size());
  } else if (authority.ends_with(':')) {
    authority.pop_back();  // an empty port is the default one
  }
  if (authority.empty()) return std::nullopt;
  return scheme + "://" + authority;
}

// Rewrites or deletes the file for `record`; every failure is dropped. A record that cannot be written so that
// it reads back leaves the file as it was, and says so (never what it holds).
void store(const fs::path& dir, const fs::path& file, const ConfigFile& record) {
  if (!record.session && record.rest.empty()) {
    std::error_code ec;
    fs::remove(file, ec);
    return;
  }
  auto text = to_text(record);
  if (!text) {
    log::warn(kTarget, "{} is kept as it was: its new content cannot be written so that it reads back", file.string());
    return;
  }
  (void)os::make_private_dir(dir);  // a failure here shows in the write
  (void)write_atomic(file, *text);
}

}  // namespace

bool same_server(std::string_view a, std::string_view b) {
  auto server = server_of(a);
  return server && server == server_of(b);
}

std::optional<ConfigFile> read(const fs::path& file) {
  auto text = read_text(file);
  if (!text) return std::nullopt;
  return parse(*text);
}

std::optional<ConfigFile> parse(std::string_view text) {
  auto doc = parse_document(text);
  if (!doc) return std::nullopt;

  ConfigFile record;
  if (const toml::node* node = doc->get("session")) {
    const toml::table* table = node->as_table();
    if (table == nullptr) return std::nullopt;
    Session session;
    if (const toml::node* url = table->get("url")) {
      if (!url->is_string()) return std::nullopt;
      session.url = url->as_string()->get();
    }
    if (const toml::node* token = table->get("token")) {
      if (!token->is_string()) return std::nullopt;
      session.token = token->as_string()->get();
    }
    if (const toml::node* insecure = table->get("insecure")) {
      if (!insecure->is_boolean()) return std::nullopt;
      session.insecure = insecure->as_boolean()->get();
    }
    record.session = std::move(session);
    doc->erase("session");
  }
  record.rest = std::move(*doc);
  return record;
}

Session load(const fs::path& dir) {
  auto record = read(dir / kFileName);
  if (!record || !record->session) return Session{};
  return std::move(*record->session);
}

void update(const fs::path& dir, const std::optional<Session>& session) {
  fs::path file = dir / kFileName;
  ConfigFile record = read(file).value_or(ConfigFile{});
  if (record.session) {
    if (session && *session == *record.session) return;  // unchanged: the file keeps its bytes
  } else if (!session) {
    return;  // nothing saved and nothing to save: never delete what the user wrote
  }
  record.session = session;
  store(dir, file, record);
}

void remember(const fs::path& dir, std::string_view url, std::string_view token) {
  if (url.empty() || token.empty()) return;
  // The flag was set for one server: another server starts with its certificate checked.
  Session saved = load(dir);
  update(dir, Session{std::string(url), std::string(token), saved.insecure && same_server(url, saved.url)});
}

void forget(const fs::path& dir) {
  auto record = read(dir / kFileName);
  if (!record || !record->session) return;  // an update with no session would change nothing
  update(dir, Session{record->session->url, std::string(), record->session->insecure});
}

std::expected<Features, std::string> read_features(const toml::node* node) {
  Features features;
  if (node == nullptr) return features;
  const toml::table* table = node->as_table();
  if (table == nullptr) {
    return std::unexpected(
        fmt::format("invalid type: {}, expected struct Features{}", type_name(*node), position(*node)));
  }
  for (const auto& [key, value] : *table) {
    bool* field = nullptr;
    if (key.str() == "server_locked") field = &features.server_locked;
    if (key.str() == "remote_search") field = &features.remote_search;
    if (field == nullptr) {
      // Key names are the user's own text; they are not secret.
      return std::unexpected(fmt::format("unknown field `{}`, expected `server_locked` or `remote_search`{}",
                                         key.str(), position(value)));
    }
    if (!value.is_boolean()) {
      return std::unexpected(fmt::format("invalid type: {}, expected a boolean for `{}`{}", type_name(value),
                                         key.str(), position(value)));
    }
    *field = value.as_boolean()->get();
  }
  return features;
}

std::optional<Features> features(const fs::path& dir) {
  auto doc = read_document(dir);
  if (!doc) return std::nullopt;
  auto result = read_features(doc->get("features"));
  if (!result) return std::nullopt;
  return *result;
}

std::optional<std::string> to_text(const ConfigFile& file) {
  if (file.session && file.rest.contains("session")) return std::nullopt;
  TomlWriter writer;
  if (!writer.write_plain_entries(file.rest)) return std::nullopt;
  if (file.session) {
    auto url = toml_string(file.session->url);
    auto token = toml_string(file.session->token);
    if (!url || !token) return std::nullopt;
    writer.write_section(fmt::format("[session]\nurl = {}\ntoken = {}\ninsecure = {}\n", *url, *token,
                                     file.session->insecure ? "true" : "false"));
  }
  if (!writer.write_sub_sections(file.rest)) return std::nullopt;
  return writer.text();
}

}  // namespace ombrix_core::config
