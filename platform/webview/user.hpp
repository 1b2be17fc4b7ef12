#pragma once
// The user's side of the headless browser: the page that the newest open view shows, and what a person does
// on it (go to an address, fill in its form and send it). Acts run on the view's thread, from its message
// loop, and return at once (ui/user.hpp's `settle` waits for them). Safe from any thread.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/webview/html.hpp"

namespace ombrix_platform::webview::user {

struct PageView {
  std::string address;  // the view's address
  int status = 0;       // the last answer's HTTP status; 0 when unknown or the server could not be reached
  std::string title;
  std::vector<html::Form> forms;  // (the headless browser's)
  bool loading = false;
};

std::optional<PageView> page();
bool navigate(std::string address);
// Fills the page's first form (each (name, value) replaces the value of the input of that name; the others
// keep theirs) and sends it as its submit button would. False without a view, a form, or an input of a name.
// (The headless browser's; a person fills in WebKit's pages themselves.)
bool submit(std::vector<std::pair<std::string, std::string>> values);

}  // namespace ombrix_platform::webview::user
