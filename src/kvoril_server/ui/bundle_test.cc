#include "kvoril_server/ui/bundle.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace kvoril_server::ui {
namespace {

// The page's policy allows no inline code or style, and data never becomes markup: the files
// must not contain the constructs that would break either rule.
TEST(UiBundle, FilesKeepToThePolicy) {
  const std::string js(app_js()), html(index_html()), css(app_css());
  for (std::string_view banned :
       {"innerHTML", "outerHTML", "insertAdjacentHTML", "document.write", "eval(", "new Function",
        ".style.", "setAttribute(\"style\"", "localStorage.setItem(AUTH"})
    EXPECT_EQ(js.find(banned), std::string::npos) << banned;
  EXPECT_FALSE(std::regex_search(html, std::regex(R"(\sstyle\s*=)"))) << "style attribute";
  EXPECT_FALSE(std::regex_search(html, std::regex(R"(\son[a-z]+\s*=)"))) << "inline handler";
  EXPECT_FALSE(std::regex_search(html, std::regex(R"(<script(?![^>]*\bsrc=)[^>]*>)")))
      << "inline script";
  EXPECT_EQ(html.find("<style"), std::string::npos);
  EXPECT_NE(html.find("<script src=\"/ui/app.js\""), std::string::npos);
  EXPECT_NE(css.find(".series-5 { color: #0891b2; }"), std::string::npos);
}

}  // namespace
}  // namespace kvoril_server::ui
