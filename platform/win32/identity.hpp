#pragma once
// Who and where this process runs, as the platform names it: the user's security identifier, the computer's
// name and the running executable. On this machine the SID is made from the machine id and the user id, so it
// is the same for one user on one machine across runs. The SID and the executable's path can be failed on
// purpose by the platform's fault injection ("current_user_sid", "executable_path"). Safe from any thread.

#include <string>

#include "platform/win32/hresult.hpp"

namespace ombrix_platform::win32 {

// "S-1-5-21-{a}-{b}-{c}-{rid}".
Hresult current_user_sid(std::u16string* sid);
// The host name in upper case.
Hresult computer_name(std::u16string* name);
// The full path of the running executable.
Hresult executable_path(std::u16string* path);

}  // namespace ombrix_platform::win32
