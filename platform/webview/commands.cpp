#include "platform/webview/commands.hpp"

#include "platform/webview/user.hpp"

namespace ombrix_platform::webview {

namespace {

using automation::protocol::Answer;

class Commands final : public automation::CommandGroup {
 public:
  bool has(std::string_view op) const override { return op == "web" || op == "web-navigate" || op == "web-submit"; }

  Answer serve(const std::vector<std::string>& fields) override {
    const std::string& op = fields.front();
    std::size_t args = fields.size() - 1;
    if (op == "web") {
      if (args != 0) return Answer::error("request", "web takes 0 argument(s)");
      auto page = user::page();
      if (!page) return Answer::error("none", "no web view is open");
      Answer out{true, {page->address, std::to_string(page->status), page->title}};
      if (!page->forms.empty())
        for (const auto& input : page->forms.front().inputs) out.fields.push_back(input.name);
      return out;
    }
    if (op == "web-navigate") {
      if (args != 1) return Answer::error("request", "web-navigate takes 1 argument(s)");
      return user::navigate(fields[1]) ? Answer{} : Answer::error("none", "no web view is open");
    }
    if (args % 2 != 0) return Answer::error("request", "web-submit takes NAME VALUE pairs");
    std::vector<std::pair<std::string, std::string>> values;
    for (std::size_t i = 1; i + 1 < fields.size(); i += 2) values.emplace_back(fields[i], fields[i + 1]);
    return user::submit(std::move(values)) ? Answer{} : Answer::error("none", "no such form or field");
  }
};

}  // namespace

std::shared_ptr<automation::CommandGroup> commands() { return std::make_shared<Commands>(); }

}  // namespace ombrix_platform::webview
