#pragma once
// Who and where this process runs, as the platform names it: the user's security identifier, the computer's
// name and the running executable. On this machine the SID is made from the machine id and the user id, so it
// is the same for one user on one machine across runs. Safe from any thread.

#include <expected>
#include <string>

#include "platform/win32/hresult.hpp"

namespace ombrix_platform::win32 {

// "S-1-5-21-{a}-{b}-{c}-{rid}".
std::expected<std::u16string, Hresult> current_user_sid();
// The host name in upper case.
std::u16string computer_name();
// The full path of the running executable.
std::expected<std::u16string, Hresult> executable_path();

}  // namespace ombrix_platform::win32
