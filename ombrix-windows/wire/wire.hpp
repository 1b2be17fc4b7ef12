#pragma once
// The sync root's connection to the platform's callbacks: the thin layer between Cloud Files and the adapter.
//
// `connect` registers four callbacks (fetch data, fetch placeholders, notify delete, notify rename). Each maps
// the platform's path to a `RelPath` under the root, calls one of the adapter's handlers (`Callbacks`) and
// answers the platform exactly once with what the handler's outcome calls for: a fetch answers through the
// data sink's transfers when the handler succeeds and with one failure of the range the platform asked for
// otherwise. A panic inside a handler is logged and answered as a failure (or a veto); it never reaches the
// platform and never skips the answer. Records have the target ombrix_windows::wire.
//
// Callbacks run on the platform's own threads, several at once (also of one kind and for one path); the
// handlers must be safe for that and may block. The context is read-only once connected, so nothing here
// locks. The same module maps a `RelPath` to its local path (paths.hpp) and holds the placeholder operations
// (placeholder.hpp).

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "ombrix-windows/wire/paths.hpp"
#include "platform/cloud_files/cloud_files.hpp"

namespace ombrix_windows::wire {

namespace cf = ombrix_platform::cloud_files;

// Hands `data` to the platform as the file's bytes from `offset` on (one TRANSFER_DATA, neither copied nor
// split: sizes and alignment are the fetch handler's business). Valid only while its fetch callback runs, from
// any thread. Errors: "reader gave up: {}" once the reading program gave up (the request was cancelled), else
// "CfExecute(TRANSFER_DATA): {}". It logs nothing.
using Sink = std::function<IoResult<void>(std::uint64_t offset, std::span<const std::uint8_t> data)>;

// The adapter's four handlers. Any platform thread may call any of them at any time, several at once.
struct Callbacks {
  // Delivers the whole content of the file through the sink; `size` is what the placeholder states. The count
  // of bytes delivered.
  std::function<IoResult<std::uint64_t>(const RelPath& path, std::int64_t size, const Sink& sink)> fetch;
  // Creates the placeholders of the folder itself; nothing is passed back to the platform.
  std::function<IoResult<void>(const RelPath& dir)> populate;
  // The user deletes `path`; an error vetoes it.
  std::function<IoResult<void>(const RelPath& path, bool is_directory)> delete_;
  // The user moves `from` to `to` inside the root; an error vetoes it.
  std::function<IoResult<void>(const RelPath& from, const RelPath& to, bool is_directory)> rename;
};

// What the platform passes back to every callback. Made by `connect`, never changed, owned by the
// `Connection`.
struct CallbackCtx {
  std::string root;  // `context_root` of the absolute root
  Callbacks callbacks;

  // The `RelPath` of a path a callback carries (empty: none), or none outside the root.
  std::optional<RelPath> rel_path(const std::u16string& platform_path) const;
};

// A connected sync root. Dropping it disconnects the root (a failure is logged "CfDisconnectSyncRoot: {}")
// and only then frees the context, so the context outlives every callback delivered before the disconnect
// returned. The root stays registered. Move-only.
class Connection {
 public:
  Connection(std::unique_ptr<CallbackCtx> context, cf::ConnectionKey key);
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  ~Connection();

  cf::ConnectionKey key() const { return key_; }

 private:
  void disconnect();
  std::unique_ptr<CallbackCtx> context_;
  cf::ConnectionKey key_ = 0;
};

// Connects the registered root (as passed; its absolute form goes into the context) to the callbacks, asking
// for full paths. Errors: "cannot make an empty path absolute" (nothing else happens), "CfConnectSyncRoot: {}".
IoResult<Connection> connect(std::u16string_view root, Callbacks callbacks);
// Removes the Cloud Files registration of the root. Error: "CfUnregisterSyncRoot: {}".
IoResult<void> unregister(std::u16string_view root);

// The four platform callbacks; they answer only through CfExecute.
void on_fetch_data(const cf::CallbackInfo& info, const cf::CallbackParameters& parameters);
void on_fetch_placeholders(const cf::CallbackInfo& info, const cf::CallbackParameters& parameters);
void on_notify_delete(const cf::CallbackInfo& info, const cf::CallbackParameters& parameters);
void on_notify_rename(const cf::CallbackInfo& info, const cf::CallbackParameters& parameters);

// Fails a fetch for the range the platform asked for; a failure of that is logged (debug when the reader gave
// up, else error).
void fail_fetch(const cf::CallbackInfo& info, std::int64_t offset, std::int64_t length);
// Answers a callback with one CfExecute of `type` with `parameters`; a failure is logged "CfExecute({name}): {}".
void ack(std::string_view operation_name, const cf::CallbackInfo& info, cf::OperationType type,
         cf::OperationParameters& parameters);

}  // namespace ombrix_windows::wire
