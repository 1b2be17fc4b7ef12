// The headless backend: nothing is drawn; the records of ui.cpp are what there is to see. Its one outside
// trace is the desktop: each top-level window is a small file under the platform's home, locked while the
// window exists, so that other processes find it (`window_exists`), and a process that ended without
// destroying its windows leaves nothing that still counts.

#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "ombrix-core/os/os.hpp"
#include "platform/ui/backend.hpp"
#include "ombrix-core/text/text.hpp"
#include "platform/host/host.hpp"

namespace ombrix_platform::ui::detail {

namespace {

namespace fs = std::filesystem;
namespace os = ombrix_core::os;

// "desktop" in the platform's home folder; none without a home.
std::optional<fs::path> desktop_folder() {
  auto home = host::home();
  if (!home) return std::nullopt;
  return *home / "desktop";
}

std::string entry_text(std::string_view class_name, std::u16string_view title) {
  return fmt::format("{}\n{}", class_name, ombrix_core::text::utf8_from_utf16(title));
}

class Headless final : public Backend {
 public:
  bool create(const WindowInfo& info) override {
    if (!info.parent) publish(info.handle, info.class_name, info.text);
    return true;
  }
  void set_text(Window window, std::u16string_view text) override {
    std::lock_guard lock(mu_);
    auto it = entries_.find(window.value);
    if (it == entries_.end()) return;
    std::string content = entry_text(it->second.class_name, text);
    if (::ftruncate(it->second.fd.get(), 0) == 0) (void)os::pwrite_all(it->second.fd.get(), content, 0);
  }
  void destroy(Window window) override {
    std::lock_guard lock(mu_);
    auto it = entries_.find(window.value);
    if (it == entries_.end()) return;
    std::error_code ec;
    fs::remove(it->second.path, ec);  // before the lock goes with the descriptor
    entries_.erase(it);
  }
  bool exists_elsewhere(std::string_view class_name, std::u16string_view title) override {
    auto folder = desktop_folder();
    if (!folder) return false;
    std::string wanted = entry_text(class_name, title);
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(*folder, ec)) {
      auto content = os::read_file(entry.path(), 4096);
      if (!content || *content != wanted) continue;
      auto fd = os::open_read(entry.path());
      if (!fd) continue;
      if (::flock(fd->get(), LOCK_SH | LOCK_NB) != 0) return true;  // its window's process holds it
      fs::remove(entry.path(), ec);                                  // left by a process that ended
    }
    return false;
  }

 private:
  struct Entry {
    fs::path path;
    os::Fd fd;
    std::string class_name;
  };

  void publish(Window window, const std::string& class_name, std::u16string_view title) {
    auto folder = desktop_folder();
    if (!folder) return;
    std::error_code ec;
    fs::create_directories(*folder, ec);
    fs::path path = *folder / fmt::format("{}-{}", ::getpid(), window.value);
    auto fd = os::create_private_file(path);
    if (!fd) return;
    if (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0 || !os::write_all(fd->get(), entry_text(class_name, title))) {
      fs::remove(path, ec);
      return;
    }
    std::lock_guard lock(mu_);
    entries_[window.value] = Entry{std::move(path), std::move(*fd), class_name};
  }

  std::mutex mu_;
  std::map<std::uint32_t, Entry> entries_;
};

}  // namespace

std::unique_ptr<Backend> make_headless() { return std::make_unique<Headless>(); }

}  // namespace ombrix_platform::ui::detail
