/*
 * Builds the automation's web command group: each entry gives a name, its argument kinds, a usage
 * line, a description and a handler. The handler turns the call into a user:: request on the open
 * web view and wraps the outcome in an Answer.
 */
#include "platform/webview/commands.hpp"

#include "platform/webview/user.hpp"

namespace ombrix_platform::webview {

namespace {
using automation::Arguments;
using automation::protocol::Answer;
using automation::protocol::Arg;
}  // namespace

std::vector<automation::Command> web_commands() {
  return {
      {"web", {}, "-> ADDRESS STATUS TITLE FIELD...",
       "the open web view's page (FIELD: the names of its first form's inputs)",
       [](const Arguments&) {
         auto page = user::page();
         // With no open view every command answers with the error kind "none" rather than an empty
         // page.
         if (!page) return Answer::error("none", "no web view is open");
         Answer out{true, {page->address, std::to_string(page->status), page->title}};
         if (!page->forms.empty())
           for (const auto& input : page->forms.front().inputs) out.fields.push_back(input.name);
         return out;
       }},
      {"web-navigate", {{Arg::Text}}, "ADDRESS", "the open web view goes to the address",
       [](const Arguments& a) {
         return user::navigate(a[0]) ? Answer{} : Answer::error("none", "no web view is open");
       }},
      {"web-submit", {{Arg::Text, Arg::Text, Arg::Text, Arg::Text, Arg::Text, Arg::Text, Arg::Text, Arg::Text}, 8},
       "[NAME VALUE]...", "fills in the page's first form (up to four fields) and sends it",
       [](const Arguments& a) {
         // An odd count would leave a name without its value, so the request is refused before
         // anything is sent.
         if (a.size() % 2 != 0) return Answer::error("request", "web-submit takes NAME VALUE pairs");
         std::vector<std::pair<std::string, std::string>> values;
         // Arguments pair up in order: "user a pass b" gives (user, a) and (pass, b).
         for (std::size_t i = 0; i + 1 < a.size(); i += 2) values.emplace_back(a[i], a[i + 1]);
         return user::submit(std::move(values)) ? Answer{} : Answer::error("none", "no such form or field");
       }},
  };
}

}  // namespace ombrix_platform::webview
