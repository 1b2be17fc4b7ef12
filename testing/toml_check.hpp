#pragma once
// Checks a TOML text with an independent reader: Python's tomllib, through testing/toml_dump.py.
// Test-only; each call starts one python3 process and waits for it. Not for concurrent use with one path.

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include <toml++/toml.h>

namespace ombrix_testing {

// The tagged values that tomllib reads from `file` (see toml_dump.py); none when tomllib refuses the file.
std::optional<nlohmann::json> tomllib_read(const std::filesystem::path& file);

// Empty when `tagged` (tomllib's reading) holds exactly the values of `table`, key for key and type for type;
// otherwise a description of the first difference. Times are compared to the microsecond (tomllib's
// precision); nan equals nan.
std::string tomllib_difference(const nlohmann::json& tagged, const toml::table& table);

}  // namespace ombrix_testing
