#pragma once
// For the wire layer's tests: a folder registered as a sync root through the wire layer and served by the
// test's machine (in process unless the test made a mounted one), a program acting on it through the
// platform's calls, and handlers that a test sets before it connects. One test thread; the handlers are called
// on the platform's threads, so a test that changes one after connecting synchronises itself.

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "ombrix-windows/wire/shell.hpp"
#include "ombrix-windows/wire/wire.hpp"
#include "platform/automation/automation.hpp"
#include "platform/host/host.hpp"
#include "platform/win32/path.hpp"
#include "testing/scratch_dir.hpp"

namespace ombrix_testing {

namespace wire = ombrix_windows::wire;

class ServedRoot {
 public:
  using RelPath = ombrix_core::RelPath;
  template <class T>
  using IoResult = ombrix_core::IoResult<T>;

  ServedRoot() {
    std::filesystem::create_directory(local_);
    auto registered = wire::shell::register_root(
        root_, {.id = id_, .display_name = "Quillmere", .icon = wire::shell::default_icon()});
    EXPECT_TRUE(registered) << registered.error().text;
    program_ = std::make_unique<ombrix_platform::automation::Automation>(ombrix_platform::host::served(local_));
  }
  ~ServedRoot() {
    connection_.reset();
    program_.reset();
    (void)wire::shell::unregister(id_);
  }
  ServedRoot(const ServedRoot&) = delete;
  ServedRoot& operator=(const ServedRoot&) = delete;

  // Hands `data` to the platform in one piece from offset 0, as a fetch handler does with a small file.
  static IoResult<std::uint64_t> deliver(const wire::Sink& sink, std::string_view data) {
    if (auto sent = sink(0, std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size())); !sent)
      return std::unexpected(sent.error());
    return data.size();
  }

  // The handlers `connect` hands the platform until a test sets its own: the server holds as many 'x' as a
  // placeholder states, and everything else succeeds doing nothing.
  std::function<IoResult<std::uint64_t>(const RelPath&, std::int64_t, const wire::Sink&)> fetch =
      [](const RelPath&, std::int64_t size, const wire::Sink& sink) {
        return deliver(sink, std::string(static_cast<std::size_t>(size), 'x'));
      };
  std::function<IoResult<void>(const RelPath&)> populate = [](const RelPath&) -> IoResult<void> { return {}; };
  std::function<IoResult<void>(const RelPath&, bool)> delete_ = [](const RelPath&, bool) -> IoResult<void> {
    return {};
  };
  std::function<IoResult<void>(const RelPath&, const RelPath&, bool)> rename =
      [](const RelPath&, const RelPath&, bool) -> IoResult<void> { return {}; };

  void connect() {
    auto connected = wire::connect(root_, {
        .fetch = [this](const RelPath& p, std::int64_t size, const wire::Sink& sink) { return fetch(p, size, sink); },
        .populate = [this](const RelPath& dir) { return populate(dir); },
        .delete_ = [this](const RelPath& p, bool directory) { return delete_(p, directory); },
        .rename = [this](const RelPath& from, const RelPath& to, bool directory) { return rename(from, to, directory); },
    });
    ASSERT_TRUE(connected) << connected.error().text;
    connection_.emplace(std::move(*connected));
  }
  void disconnect() { connection_.reset(); }

  const std::string& id() const { return id_; }
  const std::filesystem::path& local() const { return local_; }
  const std::filesystem::path& scratch() const { return dir_.path(); }
  // The root's platform path, and that of a path below it.
  const wire::PlatformPath& root() const { return root_; }
  wire::PlatformPath path(std::string_view rel) const { return wire::abs_of(root_, RelPath(rel)); }
  ombrix_platform::automation::Automation& program() { return *program_; }

  // The answers the platform received for callbacks of one type, in order.
  std::vector<ombrix_platform::filter::Answer> answers(ombrix_platform::cloud_files::CallbackType type) {
    std::vector<ombrix_platform::filter::Answer> out;
    for (auto& a : program_->filter().answers())
      if (a.callback == type) out.push_back(a);
    return out;
  }

 private:
  ScratchDir dir_{"ombrix-wire"};
  std::filesystem::path local_ = dir_ / "Quillmere";
  wire::PlatformPath root_ = ombrix_platform::win32::platform_path(local_);
  std::string id_ = "WireTest!" + std::to_string(::getpid()) + "!" + local_.filename().string() +
                    std::to_string(reinterpret_cast<std::uintptr_t>(this));
  std::unique_ptr<ombrix_platform::automation::Automation> program_;
  std::optional<wire::Connection> connection_;
};

}  // namespace ombrix_testing
