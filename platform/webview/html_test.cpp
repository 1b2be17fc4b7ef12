#include "platform/webview/html.hpp"

#include <gtest/gtest.h>

namespace ombrix_platform::webview::html {
namespace {

TEST(Html, ReadsTheSignInPageAsAPersonFillsItIn) {
  // The test server's page, as it serves it.
  Page page = read(
      "<!DOCTYPE html><html><head><title>Quillmere sign-in</title></head><body><h1>Sign in to Quillmere</h1>"
      "<form id=\"login\" method=\"post\" action=\"/login\"><input type=\"hidden\" name=\"next\" "
      "value=\"/api/session/token?a=1&amp;b=2\"><input id=\"username\" name=\"username\" autofocus><input "
      "id=\"password\" name=\"password\" type=\"password\"><button type=\"submit\">Sign in</button></form></body></html>");
  EXPECT_EQ(page.title, "Quillmere sign-in");
  ASSERT_EQ(page.forms.size(), 1u);
  const Form& form = page.forms[0];
  EXPECT_EQ(form.action, "/login");
  EXPECT_EQ(form.method, "post");
  ASSERT_EQ(form.inputs.size(), 3u) << "the unnamed button is no field";
  EXPECT_EQ(form.inputs[0].name, "next");
  EXPECT_EQ(form.inputs[0].type, "hidden");
  EXPECT_EQ(form.inputs[0].value, "/api/session/token?a=1&b=2");
  EXPECT_EQ(form.inputs[1].type, "text");
  EXPECT_EQ(form.inputs[2].type, "password");
}

TEST(Html, IsLenientWithWhatServersSend) {
  struct Case {
    std::string_view html;
    std::string_view title;
    std::size_t forms;
    std::string_view first_value;  // of the first form's first input
  };
  const Case cases[] = {
      {"<TITLE>  Two\n words </TITLE><FORM><INPUT NAME=a VALUE=x>", "Two words", 1, "x"},
      {"<title>a &lt;b&gt; &#65;&#x42; &bogus; &</title>", "a <b> AB &bogus; &", 0, ""},
      {"<!-- <form><input name=hidden> --><script>if (a<b) document.write('<form>')</script>", "", 0, ""},
      {"<form><input name=q value='it&apos;s'></form><form action=/two>", "", 2, "it's"},
      {"<input name=outside><form><input value=unnamed><input name=n value=\"&#1114112;\">", "", 1, "\xEF\xBF\xBD"},
      {"<form><input name=a value=\"unterminated", "", 1, "unterminated"},
      {"<", "", 0, ""},
      {"<title>no end", "no end", 0, ""},
  };
  for (const auto& c : cases) {
    Page page = read(c.html);
    EXPECT_EQ(page.title, c.title) << c.html;
    ASSERT_EQ(page.forms.size(), c.forms) << c.html;
    if (c.forms && !page.forms[0].inputs.empty()) { EXPECT_EQ(page.forms[0].inputs[0].value, c.first_value) << c.html; }
  }
}

}  // namespace
}  // namespace ombrix_platform::webview::html
