#pragma once
// The browser engine behind webview.hpp: the headless one unless another was installed (before the first
// call), as the windows' implementation is chosen (ui/backend.hpp).

#include <filesystem>
#include <memory>
#include <string_view>

#include "platform/webview/user.hpp"
#include "platform/webview/webview.hpp"

namespace ombrix_platform::webview::detail {

class Engine {
 public:
  virtual ~Engine() = default;
  // None when the engine cannot be had on this machine.
  virtual std::shared_ptr<Runtime> load() = 0;
  virtual Hresult clear_cookies(const std::filesystem::path& user_data, std::string_view uri) = 0;
  // The user's side (user.hpp), on the newest open view.
  virtual std::optional<user::PageView> page() = 0;
  virtual bool navigate(std::string address) = 0;
  virtual bool submit(std::vector<std::pair<std::string, std::string>> values) = 0;
};

Engine& engine();
void install(std::unique_ptr<Engine> engine);
std::unique_ptr<Engine> make_headless();

}  // namespace ombrix_platform::webview::detail
