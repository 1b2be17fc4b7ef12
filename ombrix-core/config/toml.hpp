#pragma once
// The text side of "ombrix.toml": reading the file as UTF-8, parsing it with toml++, and writing a document
// back in the fixed pretty layout of the configuration.
//
// Every reader of the file (the session and feature readers, the sync settings, the application shell's own
// record) goes through `read_text` and `parse_document`, so they all refuse the same inputs in the same way;
// whatever the writer below writes, `parse_document` reads back.
// Pure functions over their arguments (apart from the file read); safe from any thread.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

#include "ombrix-core/io_error.hpp"

namespace ombrix_core::config {

// The configuration file's name, in the folder that each caller names.
inline constexpr std::string_view kFileName = "ombrix.toml";

// The one depth limit of the configuration, applied by the reader and the writer alike: a text whose
// `nesting_depth` is above it is refused before the parser sees it, and the writer never produces one. The
// parser builds its value tree by recursion and the tree is destroyed by recursion, one call per level, so a
// few hundred kilobytes of "a.a.a..." would otherwise overflow the stack; the limit keeps that well inside it.
inline constexpr std::size_t kMaxNesting = 512;

// How deeply `text` nests, from its lexical structure alone (a leading byte-order mark skipped, as the parser
// skips it): the components of the current table header,
// plus the components of each key, plus one per open array or inline table. Strings and comments are skipped
// exactly as the parser reads them, so no key or bracket can hide in what looks like a string. On every path
// of the tree that the parser builds from `text` (before it stops, if it does), the tables and arrays are no
// more than this count, an array of tables counting as its key alone (so the tree is at most twice as deep
// where "[[name]]" headers nest). Stops counting somewhere past `kMaxNesting`. Linear in the text's length.
std::size_t nesting_depth(std::string_view text);

// The whole file as text. A file that is not valid UTF-8 is an error of kind InvalidData; a path that is not a
// regular file (a folder, a FIFO, a device) is an error of kind InvalidInput, found out without blocking.
IoResult<std::string> read_text(const std::filesystem::path& file);

// Parses a whole document from bytes in memory. Refused: text that is not UTF-8, a `nesting_depth` above
// `kMaxNesting`, and anything that is not valid TOML 1.1. The error text is the parser's description with
// its position ("... at line 3, column 7"); it never quotes the document. Never throws.
std::expected<toml::table, std::string> parse_document(std::string_view text);

// The document of "ombrix.toml" in `dir`; none when the file is missing, unreadable or refused by
// `parse_document`.
std::optional<toml::table> read_document(const std::filesystem::path& dir);

// For a reader's error texts: the kind of a value ("string", "integer", "float", "boolean", "table", ...),
// and where it stands in the document, " at line 4, column 1" (empty for a value built in memory).
std::string_view type_name(const toml::node& node);
std::string position(const toml::node& node);

// Writes TOML documents in the configuration's layout:
// - each section (the top-level plain entries, then one per table header) is separated by one empty line;
//   the text has no leading empty line and ends with the newline of its last line;
// - in a section, plain entries ("key = value") come first, then its sub-tables as sections of their own
//   under their dotted names, and arrays of tables as "[[name]]" sections; a table holding only sub-tables
//   gets no header, an empty table is its header alone; keys come out in the table's (byte) order;
// - an array of two or more elements directly under a key is written one element per line, indented by four
//   spaces, each followed by a comma; other arrays, and everything nested in an array or an inline table,
//   stay on one line; inline tables and dotted keys of the input come out as sections;
// - strings are double-quoted with TOML escapes where needed; floats keep their exact value (shortest form
//   that reads back to the same double; inf and nan as TOML's inf/nan).
// Writing fails (and the caller must write nothing) when a key or string is not valid UTF-8, or when the text
// would not read back through `parse_document`: deeper than `kMaxNesting`, or past the parser's own limit of
// 256 nested arrays and inline tables (a table inside an array that also holds other values is written
// inline, so its whole subtree nests there).
// One writer builds one document; not for concurrent use.
class TomlWriter {
 public:
  // The plain (non-table) entries of `table`, as one section without a header. Call before any other section.
  bool write_plain_entries(const toml::table& table);
  // A section written by the caller, lines ending with '\n'.
  void write_section(std::string lines) { sections_.push_back(std::move(lines)); }
  // The tables and arrays of tables of `table`, as sections under `path` (empty for the root).
  bool write_sub_sections(const toml::table& table, const std::vector<std::string>& path = {});
  // The document so far; none when it nests deeper than `kMaxNesting`.
  std::optional<std::string> text() const;

 private:
  bool write_table(const std::vector<std::string>& path, const toml::table& table, bool array_element);

  std::vector<std::string> sections_;
};

// `table` as a whole document in the layout above; none when it cannot be written.
std::optional<std::string> emit_document(const toml::table& table);

// Pieces of the writer, for sections that a caller lays out itself.
std::optional<std::string> toml_string(std::string_view text);  // a double-quoted TOML string
std::optional<std::string> toml_key(std::string_view key);      // bare when it can be, else quoted
std::optional<std::string> toml_value(const toml::node& node, bool multiline_array);

}  // namespace ombrix_core::config
