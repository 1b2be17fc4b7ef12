#pragma once
// Fault injection for the platform's operations: the next N calls of an operation (for one path, or for any)
// fail with a given HRESULT, or are held for a while before they run.
//
// Operations are named as the cloud-files and file interfaces name their functions ("execute",
// "create_placeholders", "set_in_sync_state", "open_file_with_oplock", "create_file",
// "get_attribute_tag_info", ...). The path is the platform path the call is about: for "execute", the path of
// the request answered; for calls made with a handle, the handle's file. A callback that never answers is
// caught by the filter's callback time-out (filter::Options). Process-wide; safe from any thread.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/win32/hresult.hpp"

namespace ombrix_platform::faults {

// The next `count` calls of `operation` on `path` (any path when empty) fail with `hr`.
void fail_next(std::string_view operation, int count, win32::Hresult hr, std::u16string path = {});
// The next `count` calls of `operation` on `path` (any path when empty) wait `delay` first.
void delay_next(std::string_view operation, int count, std::chrono::milliseconds delay, std::u16string path = {});
// The next call of `operation` on `path` (any path when empty) first runs `action` on its own thread, as
// another program acting at that very moment would: a test's way into the window between two calls.
void run_before_next(std::string_view operation, std::function<void()> action, std::u16string path = {});
void clear();

// Called by an operation before it runs (never under a lock of its own): runs an armed action, waits out an
// armed delay, then returns the armed failure, if any.
std::optional<win32::Hresult> check(std::string_view operation, std::u16string_view path = {});

}  // namespace ombrix_platform::faults
