#pragma once
// Paths in the platform's form, and how the wire layer moves between them and `RelPath`: the local path of a
// `RelPath`, and the `RelPath` (or local path) of what the platform and the server hand in: a callback's path,
// a batch of change records, an Explorer window's location, a search hit. Those are outside input: each
// mapping gives a path under the root or nothing, never a path elsewhere.
//
// The platform's calls take UTF-16 paths with '\' separators: C:\Users\ann\Quillmere on Windows,
// \home\ann\Quillmere on this machine, where paths have no drive letter (win32/path.hpp). Every path the wire
// layer takes or hands out is in that form; callers holding a local folder convert it once with
// win32::platform_path, and the engine's own file calls take win32::local_path of what `abs_of` gives. The
// functions here are pure text work (but for `absolute`'s look at the working folder), so the same code serves
// both forms: `\\?\` prefixes, drive letters and either separator are understood wherever a Windows path may
// carry them. Safe from any thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ombrix-core/io_error.hpp"
#include "ombrix-core/path.hpp"

namespace ombrix_windows::wire {

using ombrix_core::IoError;
using ombrix_core::IoResult;
using ombrix_core::RelPath;

// A path as the platform's calls take it.
using PlatformPath = std::u16string;

// The UTF-8 length at which `abs_of` gives the long-path form: 248 bytes, the longest folder path Windows
// creates without it, rather than MAX_PATH, so that a file name can still be added below a folder.
inline constexpr std::size_t kLongPathBytes = 248;

// `path` made absolute against the working folder `cwd` (itself absolute): a path that starts with a
// separator, a drive letter and ':', or \\?\ is absolute already; any other is joined below `cwd`. An empty
// path is the error "cannot make an empty path absolute".
IoResult<PlatformPath> absolute(std::u16string_view path, std::u16string_view cwd);
// The same against the process's working folder.
IoResult<PlatformPath> absolute(std::u16string_view path);

// The root as a callback context keeps it, to compare with the paths that callbacks carry: as text (unpaired
// surrogates replaced), without a leading \\?\, then without a drive letter and its ':', then without trailing
// '\'. C:\Users\ann\Quillmere gives \Users\ann\Quillmere.
std::string context_root(std::u16string_view absolute_root);

// The `RelPath` of a path that a callback carries (NormalizedPath, TargetPath: from the volume's root), or none
// when there is no path or it lies outside `root` (a `context_root`). The root part compares the ASCII letters
// without regard to case and every other character exactly; the rest is split at '\' and made a `RelPath`,
// which drops empty, "." and ".." components. \USERS\ANN\QUILLMERE\Docs\a.txt under \Users\ann\Quillmere is
// Docs/a.txt; \Users\ann\QuillmereOld\a.txt is outside.
std::optional<RelPath> rel_path(std::string_view root, std::optional<std::u16string_view> platform_path);

// The local path of `rel` under `root`: the root itself for the empty `RelPath`, else the root with each
// component joined by '\' (the components are plain names: the reconciler places no other). A result of
// kLongPathBytes or more in UTF-8 gets the \\?\ prefix (once).
PlatformPath abs_of(std::u16string_view root, const RelPath& rel);

// What lies below `root` in `path`, compared component by component: component texts exactly, a drive letter
// in either case, \\?\ and repeated or trailing separators ignored. The empty `RelPath` for the root itself;
// none for a path elsewhere, or one whose remainder holds a ".." (it would name another folder than it says).
std::optional<RelPath> below(std::u16string_view root, std::u16string_view path);

// The paths that one batch of directory-change records names, in record order (one path may come several
// times): every record but the old name of a rename, its name ('\' separated, relative to the watched root)
// made a `RelPath`. The records are {next entry offset, action, name length in bytes, UTF-16 name}, 32-bit
// values in the machine's order. A name that is not valid UTF-16 is passed over rather than reported as
// another path; a record that does not fit the batch ends the walk.
std::vector<RelPath> changed_paths(std::span<const std::uint8_t> records);

// The folder under `root` that an Explorer window's location shows: a "file:///" URL, percent escapes
// decoded (a '%' without two hexadecimal digits stays as it is) and read as UTF-8 with invalid sequences
// replaced, compared with the root as `below` does. None for another location (a search, a network share), a
// folder elsewhere, or one that names a parent. On this machine a location has no drive letter and starts at
// the volume's root: file:///home/ann/Quillmere is \home\ann\Quillmere.
std::optional<RelPath> location_folder(std::u16string_view root, std::u16string_view location_url);

// A name that stands for itself below the root: not "..", and no '\', ':' or control character (no
// separator, drive, stream or line break of another path's making), and text that XML can carry (a search
// feed lists it: valid UTF-8 without U+FFFE and U+FFFF).
bool plain_name(std::string_view name);
// The local path below `root` of a search hit's server path ('/' separated; leading and trailing '/'
// ignored; empty and "." names dropped), or none when a name in it is not a `plain_name`.
std::optional<PlatformPath> hit_path(std::u16string_view root, std::string_view server_path);

// A path as it is written in log records when it may be absent: Some("\\Users\\ann") with backslashes and
// quotes escaped, or None.
std::string debug_text(std::optional<std::u16string_view> path);

}  // namespace ombrix_windows::wire
