#pragma once
// What a person sees of a web page when they fill it in: its title and its forms. The headless view reads
// every page it loads with this, so the input is the server's: the reader is lenient as browsers are
// (anything that is not a tag it knows is passed over, unclosed things end at the end of the page), never
// fails, and keeps nothing but texts. Character references are decoded in attribute values and the title
// (the named ones amp, lt, gt, quot, apos and nbsp, and numeric ones). Pure functions; safe from any thread.

#include <string>
#include <string_view>
#include <vector>

namespace ombrix_platform::webview::html {

struct Input {
  std::string name;
  std::string type;   // lower case; "text" when not given
  std::string value;
};

struct Form {
  std::string action;  // as written ("" for the page's own address)
  std::string method;  // lower case; "get" when not given
  std::vector<Input> inputs;  // the named <input> and <button> elements, in page order
};

struct Page {
  std::string title;  // white space runs collapsed to one space, trimmed
  std::vector<Form> forms;
};

Page read(std::string_view html);

}  // namespace ombrix_platform::webview::html
