#pragma once
// The configuration file "ombrix.toml": the saved sign-in (`Session`) and the feature switches (`Features`).
//
// The file lives in a folder that the caller names (the per-user data folder, which also holds the ledger).
// Each reader parses only its own table and carries or ignores the rest. The policy for every function here:
// - the file is read anew on every call; nothing is cached;
// - a missing, unreadable (I/O error, not UTF-8) or invalid file means defaults, silently;
// - only `update` (and so `remember` and `forget`) writes, and only when the saved session changes; the other
//   keys of a readable file keep their values (not their comments or layout) across the rewrite;
// - nothing is returned as an error, and nothing of the file's content is logged (it holds a bearer token in
//   clear); the one record is the warning that a rewrite was refused because its text would not read back.
// A rewrite goes through `write_atomic` (the file is private to its owner, mode 0600); a data folder created
// here is mode 0700. A path that is not a regular file (a FIFO, a folder) is an unreadable file, found out
// without blocking. Blocking file operations without a lock of their own: safe from any thread, but a
// read-compare-rewrite is not atomic against another writer of the same file (the last rename wins).
//
// The sync settings of the same file are read by config/sync.hpp; both read through config/toml.hpp.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <toml++/toml.h>

#include "ombrix-core/config/toml.hpp"

namespace ombrix_core::config {

// The saved sign-in, table `session`. Empty texts and false when absent. Plain value.
struct Session {
  std::string url;
  std::string token;     // the bearer token, stored in clear
  bool insecure = false; // accept any TLS certificate of the server of `url`; never set by the program
  friend bool operator==(const Session&, const Session&) = default;
};

// The feature switches, table `features`; both off by default. Plain value.
struct Features {
  bool server_locked = false;
  bool remote_search = false;
  friend bool operator==(const Features&, const Features&) = default;
};

// The whole file as `update` sees it: the table `session`, and every other top-level key with its value as
// read (in byte order of the keys, unvalidated). `rest` never holds "session". Plain value.
struct ConfigFile {
  std::optional<Session> session;
  toml::table rest;
};

// The file at `file` (a full path). None when it cannot be read whole as UTF-8 text, is not valid TOML, or
// its `session` is not a table or has `url`/`token` that is not a string or `insecure` that is not a boolean.
// Unknown keys inside `session` are ignored (and dropped by the next rewrite).
std::optional<ConfigFile> read(const std::filesystem::path& file);

// `read` on the file's content in memory: none when `text` is not UTF-8, not valid TOML or has a `session` of
// the wrong form. Whatever text `to_text` gives for a record, `parse` reads back to the same values.
std::optional<ConfigFile> parse(std::string_view text);

// The saved session of "ombrix.toml" in `dir`; the default session when there is none or the file is
// missing, unreadable or invalid.
Session load(const std::filesystem::path& dir);

// Makes the saved session equal to `session` (none: no saved session). Writes only when that changes the
// file: the file is rewritten with every other key kept, or deleted when nothing would be left in it. An
// unreadable or invalid file counts as empty: an update with a session replaces it, one without leaves it.
void update(const std::filesystem::path& dir, const std::optional<Session>& session);

// Whether two URLs reach the same server: the same scheme and authority (user, host and port), compared in
// lower case, a scheme's default port (or an empty one) equal to none. Only an exact match counts: a text
// without "scheme://host" is the same server as nothing, itself included. The one test of whether the
// `insecure` flag goes with a URL.
bool same_server(std::string_view a, std::string_view b);

// Saves a sign-in. The saved `insecure` flag is kept when `url` names the saved server (`same_server`) and is
// false for any other server. Does nothing when `url` or `token` is empty.
void remember(const std::filesystem::path& dir, std::string_view url, std::string_view token);

// Empties the saved token; the saved `url` and `insecure` stay. Does nothing when no session is saved.
void forget(const std::filesystem::path& dir);

// The table `features` of the file (the defaults when the table is absent). None when the file is missing,
// unreadable or not valid TOML, or when `features` is not a table, holds a non-boolean switch or any key
// besides the two switches.
std::optional<Features> features(const std::filesystem::path& dir);

// The `Features` record reader on its own, for a caller that parses the document itself (the application
// shell reads `features` inside its own configuration record). `node` is the value of the key "features",
// or null when the key is absent. The error text names what is wrong and where, for example
// "unknown field `beta`, expected `server_locked` or `remote_search` at line 4, column 1", and
// "invalid type: string, expected struct Features at line 1, column 12"; it never quotes a value.
std::expected<Features, std::string> read_features(const toml::node* node);

// The file's text for `file`, in the configuration's layout: the top-level plain entries of `rest`, then the
// table `session` (always `url`, `token`, `insecure`, in that order), then the tables of `rest` in key order.
// None when it cannot be written (a text that is not valid UTF-8).
std::optional<std::string> to_text(const ConfigFile& file);

}  // namespace ombrix_core::config
