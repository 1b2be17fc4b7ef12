/*
 * Turns caught exceptions into text and routes panic reports. A single process-wide hook, held by
 * a shared pointer under a mutex, is swapped by `set_panic_hook` and read by `report_panic`. With
 * no hook set, the report goes to the error log.
 */
#include "ombrix-core/runtime/panic.hpp"

#include <memory>
#include <mutex>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "ombrix-core/log/log.hpp"

namespace ombrix_core::runtime {
namespace {

constexpr std::string_view kTarget = "ombrix_core::runtime";

// The hook is shared, not copied, at each report: a hook replaced while a report runs stays alive until that
// report is done with it.
std::mutex hook_mutex;
// Null means no hook is set and reports go to the log.
std::shared_ptr<const PanicHook> hook;

}  // namespace

// std::exception is caught first, so Panic and system_error both give their `what`; a null C
// string gives kNonStringPanic.
std::string panic_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (const std::string& text) {
    return text;
  } catch (const char* text) {
    return text ? std::string(text) : std::string(kNonStringPanic);
  } catch (...) {
    return std::string(kNonStringPanic);
  }
}

// A null pointer is not an abort.
bool is_abort(std::exception_ptr e) {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& ex) {
    return ex.code() == boost::asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

PanicHook set_panic_hook(PanicHook next) {
  // An empty function is stored as null, which restores the log record.
  auto replacement = next ? std::make_shared<const PanicHook>(std::move(next)) : nullptr;
  std::shared_ptr<const PanicHook> previous;
  {
    std::lock_guard lock(hook_mutex);
    previous = std::exchange(hook, std::move(replacement));
  }
  return previous ? *previous : PanicHook();
}

void report_panic(std::string_view text) {
  std::shared_ptr<const PanicHook> current;
  {
    std::lock_guard lock(hook_mutex);
    // The hook is copied under the lock and called after it is released, so a hook may itself call
    // set_panic_hook.
    current = hook;
  }
  if (current) {
    (*current)(text);
  } else {
    log::error(kTarget, "panic: {}", text);
  }
}

}  // namespace ombrix_core::runtime
