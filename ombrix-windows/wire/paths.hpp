#pragma once
// Paths in the platform's form, and how the wire layer moves between them and `RelPath`.
//
// The platform's calls take UTF-16 paths with '\' separators: C:\Users\ann\Quillmere on Windows,
// \home\ann\Quillmere on this machine, where paths have no drive letter (win32/wide.hpp). Every path the wire
// layer takes or hands out is in that form; callers holding a local folder convert it once with
// win32::platform_path, and the engine's own file calls take win32::local_path of what `abs_of` gives. The
// functions here are pure text work, so the same code serves both forms: `\\?\` prefixes, drive letters and
// either separator are understood wherever a Windows path may carry them. Safe from any thread.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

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
std::optional<RelPath> rel_path(std::string_view root, const std::optional<std::u16string>& platform_path);

// The local path of `rel` under `root`: the root itself for the empty `RelPath`, else the root with each
// component joined by '\' (the components are plain names: the reconciler places no other). A result of
// kLongPathBytes or more in UTF-8 gets the \\?\ prefix (once).
PlatformPath abs_of(std::u16string_view root, const RelPath& rel);

// What lies below `root` in `path`, compared component by component: component texts exactly, a drive letter
// in either case, \\?\ and repeated or trailing separators ignored. The empty `RelPath` for the root itself;
// none for a path elsewhere, or one whose remainder holds a ".." (it would name another folder than it says).
std::optional<RelPath> below(std::u16string_view root, std::u16string_view path);

// A path as it is written in log records when it may be absent: Some("\\Users\\ann") with backslashes and
// quotes escaped, or None.
std::string debug_text(const std::optional<std::u16string>& path);

}  // namespace ombrix_windows::wire
