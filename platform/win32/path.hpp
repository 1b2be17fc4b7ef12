#pragma once
// The platform's path form on this machine.
//
// The platform's interfaces take and hand out UTF-16 paths with '\' separators, as Windows does. On this
// machine a local path /home/ann/Quillmere has the platform form \home\ann\Quillmere (no drive letter); both
// separators are accepted on input, and a leading \\?\ and a drive letter ("C:") are dropped. UTF-16 text
// itself converts with ombrix-core's text helpers. Pure functions: safe from any thread.

#include <filesystem>
#include <string>
#include <string_view>

namespace ombrix_platform::win32 {

// The platform form of a local path: '\' separators, no trailing separator (except for the volume root "\").
std::u16string platform_path(const std::filesystem::path& local);
// The local path of a platform path: drops \\?\ and a drive letter, turns '\' into '/', and makes it absolute
// from the volume's root.
std::filesystem::path local_path(std::u16string_view platform);

}  // namespace ombrix_platform::win32
