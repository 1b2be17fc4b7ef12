/*
 * Bridges Cloud Files callbacks to the adapter's handlers. `connect` puts the absolute root and
 * the handlers into a heap-allocated `CallbackCtx` and registers four callbacks with its address.
 * Each callback gets that context back, maps the platform path to a `RelPath`, runs a handler
 * under `guarded`, and answers through `ack`, `fail_fetch` or the fetch sink. `Connection` owns
 * the context and the connection key, and disconnects before freeing the context.
 */
#include "ombrix-windows/wire/wire.hpp"

#include <array>
#include <utility>

#include "ombrix-core/log/log.hpp"
#include "ombrix-core/text/text.hpp"
#include "ombrix-windows/wire/guard.hpp"
#include "ombrix-windows/wire/platform_error.hpp"

namespace ombrix_windows::wire {

namespace {

namespace log = ombrix_core::log;
namespace text = ombrix_core::text;
namespace win32 = ombrix_platform::win32;
using ombrix_core::IoKind;

constexpr std::string_view kTarget = "ombrix_windows::wire";

// `callback_context` is the `context.get()` that `connect` registered, so it stays valid only
// while the owning `Connection` has not disconnected.
const CallbackCtx& context_of(const cf::CallbackInfo& info) {
  return *static_cast<const CallbackCtx*>(info.callback_context);
}

// A path the platform passed, or none: the platform passes an empty one when it has none.
std::optional<std::u16string_view> present(const std::u16string& path) {
  if (path.empty()) return std::nullopt;
  return path;
}

// Copying the three keys makes the CfExecute answer the very request this callback delivered.
cf::OperationInfo answer_to(const cf::CallbackInfo& info, cf::OperationType type) {
  return cf::OperationInfo{
      .type = type,
      .connection_key = info.connection_key,
      .transfer_key = info.transfer_key,
      .request_key = info.request_key,
  };
}

// Runs a delete or rename handler under the guard; the status to answer with.
win32::NtStatus vetoable(const std::string& label, const std::function<IoResult<void>()>& handler) {
  // `guarded` fails on a panic, and otherwise holds the handler's own result. Both kinds of
  // failure become access denied, which vetoes the user's delete or rename.
  auto outcome = guarded(handler);
  if (!outcome) {
    log::error(kTarget, "panic in {}: {}", label, outcome.error());
    return win32::kStatusAccessDenied;
  }
  if (!*outcome) {
    log::warn(kTarget, "{}: {}; denying", label, outcome->error().text);
    return win32::kStatusAccessDenied;
  }
  return win32::kStatusSuccess;
}

void answer_placeholders(const cf::CallbackInfo& info, std::uint32_t flags, win32::NtStatus status) {
  cf::OperationParameters p;
  p.transfer_placeholders.flags = flags;
  p.transfer_placeholders.completion_status = status;
  ack("TRANSFER_PLACEHOLDERS", info, cf::OperationType::TransferPlaceholders, p);
}

}  // namespace

std::optional<RelPath> CallbackCtx::rel_path(const std::u16string& platform_path) const {
  return wire::rel_path(root, present(platform_path));
}

Connection::Connection(std::unique_ptr<CallbackCtx> context, cf::ConnectionKey key)
    : context_(std::move(context)), key_(key) {}

// The source keeps a null context and a zero key, so its destructor's `disconnect` returns without
// touching the platform.
Connection::Connection(Connection&& other) noexcept
    : context_(std::move(other.context_)), key_(std::exchange(other.key_, 0)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  // Without this check, a self-move would disconnect the root and then move from the emptied
  // object.
  if (this != &other) {
    disconnect();
    context_ = std::move(other.context_);
    key_ = std::exchange(other.key_, 0);
  }
  return *this;
}

Connection::~Connection() { disconnect(); }

void Connection::disconnect() {
  // After a disconnect the context is null, so a later destructor or move-assignment does not
  // disconnect a second time.
  if (!context_) return;
  if (win32::Hresult hr = cf::disconnect_sync_root(key_); win32::failed(hr))
    log::error(kTarget, "CfDisconnectSyncRoot: {}", win32::hresult_text(hr));
  // Only now: the platform delivers no callback once the disconnect has returned.
  context_.reset();
}

IoResult<Connection> connect(std::u16string_view root, Callbacks callbacks) {
  log::debug(kTarget, "connect root={}", text::utf8_from_utf16(root));
  auto absolute_root = absolute(root);
  if (!absolute_root) return std::unexpected(absolute_root.error());
  // The context lives on the heap because the platform keeps its raw address. A moved `Connection`
  // moves only the pointer, and the address stays the same.
  auto context = std::make_unique<CallbackCtx>(CallbackCtx{context_root(*absolute_root), std::move(callbacks)});

  // The entry of type `None` ends the registration table.
  const std::array<cf::CallbackRegistration, 5> table{{
      {cf::CallbackType::FetchData, on_fetch_data},
      {cf::CallbackType::FetchPlaceholders, on_fetch_placeholders},
      {cf::CallbackType::NotifyRename, on_notify_rename},
      {cf::CallbackType::NotifyDelete, on_notify_delete},
      {cf::CallbackType::None, {}},
  }};
  cf::ConnectionKey key = 0;
  win32::Hresult hr =
      cf::connect_sync_root(root, table, context.get(), cf::connect_flags::kRequireFullFilePath, &key);
  // On failure the unique_ptr frees the context when this function returns.
  if (win32::failed(hr)) return platform_error("CfConnectSyncRoot", hr);
  return Connection(std::move(context), key);
}

IoResult<void> unregister(std::u16string_view root) {
  if (win32::Hresult hr = cf::unregister_sync_root(root); win32::failed(hr))
    return platform_error("CfUnregisterSyncRoot", hr);
  return {};
}

void on_fetch_data(const cf::CallbackInfo& info, const cf::CallbackParameters& parameters) {
  const CallbackCtx& ctx = context_of(info);
  const auto& asked = parameters.fetch_data;
  auto path = ctx.rel_path(info.normalized_path);
  if (!path) {
    log::error(kTarget, "fetch callback outside the root: {}", debug_text(present(info.normalized_path)));
    // A path outside the root still gets an answer: a failure for exactly the offset and length
    // the platform asked for.
    fail_fetch(info, asked.required_file_offset, asked.required_length);
    return;
  }
  log::debug(kTarget, "fetch path={} offset={} length={}", *path, asked.required_file_offset, asked.required_length);

  // The keys are copied: a sink called after its callback returned names a request that takes no answer any
  // more, and the platform refuses it.
  const cf::OperationInfo transfer = answer_to(info, cf::OperationType::TransferData);
  Sink sink = [transfer](std::uint64_t offset, std::span<const std::uint8_t> data) -> IoResult<void> {
    cf::OperationParameters p;
    p.transfer_data.completion_status = win32::kStatusSuccess;
    p.transfer_data.buffer = data.data();
    p.transfer_data.offset = static_cast<std::int64_t>(offset);
    p.transfer_data.length = static_cast<std::int64_t>(data.size());
    win32::Hresult hr = cf::execute(transfer, p);
    if (win32::succeeded(hr)) return {};
    if (hr == win32::kRequestCanceled) return platform_error("reader gave up", hr);
    return platform_error("CfExecute(TRANSFER_DATA)", hr);
  };

  // On success the sink's transfers have already answered the platform, so the function returns
  // without calling `fail_fetch`.
  auto outcome = guarded([&] { return ctx.callbacks.fetch(*path, info.file_size, sink); });
  if (!outcome) {
    log::error(kTarget, "panic fetching {}: {}", *path, outcome.error());
  } else if (*outcome) {
    log::info(kTarget, "hydrated {} ({} bytes)", *path, **outcome);
    return;
  } else if (outcome->error().kind == IoKind::NotFound) {
    log::warn(kTarget, "hydrate {}: gone on the server", *path);
  } else {
    log::error(kTarget, "hydrate {}: {}", *path, outcome->error().text);
  }
  // Panic, handler error and not-found all end here, so the platform always gets its one answer.
  fail_fetch(info, asked.required_file_offset, asked.required_length);
}

void on_fetch_placeholders(const cf::CallbackInfo& info, const cf::CallbackParameters&) {
  const CallbackCtx& ctx = context_of(info);
  auto dir = ctx.rel_path(info.normalized_path);
  if (!dir) {
    log::error(kTarget, "fetch-placeholders outside the root: {}", debug_text(present(info.normalized_path)));
    // No flags go with a failure, so on-demand population stays enabled for the folder.
    answer_placeholders(info, cf::transfer_placeholders_flags::kNone, win32::kStatusUnsuccessful);
    return;
  }
  log::debug(kTarget, "fetch-placeholders dir={}", *dir);
  auto outcome = guarded([&] { return ctx.callbacks.populate(*dir); });
  if (!outcome) {
    log::error(kTarget, "panic listing {}: {}", *dir, outcome.error());
  } else if (!*outcome) {
    log::error(kTarget, "list {}: {}", *dir, outcome->error().text);
  } else {
    // The adapter keeps the folder current itself from now on; the platform stops asking for it.
    answer_placeholders(info, cf::transfer_placeholders_flags::kDisableOnDemandPopulation, win32::kStatusSuccess);
    return;
  }
  answer_placeholders(info, cf::transfer_placeholders_flags::kNone, win32::kStatusUnsuccessful);
}

void on_notify_delete(const cf::CallbackInfo& info, const cf::CallbackParameters& parameters) {
  const CallbackCtx& ctx = context_of(info);
  // A path outside the root never reaches the handler: it is acknowledged with success, so the
  // delete goes ahead.
  win32::NtStatus status = win32::kStatusSuccess;
  if (auto path = ctx.rel_path(info.normalized_path)) {
    bool directory = (parameters.delete_.flags & cf::delete_flags::kIsDirectory) != 0;
    status = vetoable(fmt::format("delete {}", *path), [&] { return ctx.callbacks.delete_(*path, directory); });
  }
  cf::OperationParameters p;
  p.ack_delete.completion_status = status;
  ack("ACK_DELETE", info, cf::OperationType::AckDelete, p);
}

void on_notify_rename(const cf::CallbackInfo& info, const cf::CallbackParameters& parameters) {
  const CallbackCtx& ctx = context_of(info);
  const auto& rename = parameters.rename;
  bool directory = (rename.flags & cf::rename_flags::kIsDirectory) != 0;
  win32::NtStatus status = win32::kStatusSuccess;
  if (auto source = ctx.rel_path(info.normalized_path)) {
    // Both ends lie inside the root, for example "a/x.txt" to "b/x.txt". A target that cannot be
    // mapped is denied without calling the handler.
    if (rename.flags & cf::rename_flags::kTargetInScope) {
      if (auto target = ctx.rel_path(rename.target_path)) {
        status = vetoable(fmt::format("rename {}", *source),
                          [&] { return ctx.callbacks.rename(*source, *target, directory); });
      } else {
        status = win32::kStatusAccessDenied;
      }
    } else if (text::unicode_lower(text::utf8_from_utf16(rename.target_path)).find("\\$recycle.bin\\") !=
               std::string::npos) {
      // Explorer's deletion moves the entry into the volume's recycle bin.
      status = vetoable(fmt::format("recycle {}", *source), [&] { return ctx.callbacks.delete_(*source, directory); });
    } else {
      // Any other move out of scope is vetoed, so the entry stays under the root.
      log::info(kTarget, "denying move out of the sync root (copy instead hydrates first)");
      status = win32::kStatusAccessDenied;
    }
  }
  cf::OperationParameters p;
  p.ack_rename.completion_status = status;
  ack("ACK_RENAME", info, cf::OperationType::AckRename, p);
}

void fail_fetch(const cf::CallbackInfo& info, std::int64_t offset, std::int64_t length) {
  cf::OperationParameters p;
  // Only a status, offset and length are set. No buffer is passed, and the range is reported as
  // failed.
  p.transfer_data.completion_status = win32::kStatusUnsuccessful;
  p.transfer_data.offset = offset;
  p.transfer_data.length = length;
  win32::Hresult hr = cf::execute(answer_to(info, cf::OperationType::TransferData), p);
  if (win32::succeeded(hr)) return;
  // A cancelled request means the reading program gave up, which is expected, so it is logged only
  // at debug level.
  if (hr == win32::kRequestCanceled)
    log::debug(kTarget, "CfExecute(TRANSFER_DATA): reader gave up: {}", win32::hresult_text(hr));
  else
    log::error(kTarget, "CfExecute(TRANSFER_DATA): {}", win32::hresult_text(hr));
}

void ack(std::string_view operation_name, const cf::CallbackInfo& info, cf::OperationType type,
         cf::OperationParameters& parameters) {
  // The operation parameters are filled in by the caller. A failed answer is only logged, because
  // a callback has no one to report it to.
  win32::Hresult hr = cf::execute(answer_to(info, type), parameters);
  if (win32::failed(hr)) log::error(kTarget, "CfExecute({}): {}", operation_name, win32::hresult_text(hr));
}

}  // namespace ombrix_windows::wire
