#include "shell/page_files.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace korvel::shell {
namespace {

TEST(PageFiles, RootIsIndexHtml) {
  for (std::string_view path : {"/", "", "/index.html", "/?x=1", "/#token=abc"}) {
    const EmbeddedFile* file = FindPageFile(path);
    ASSERT_NE(file, nullptr) << path;
    EXPECT_EQ(file->path, "/index.html");
    EXPECT_EQ(file->mime_type, "text/html; charset=utf-8");
  }
}

TEST(PageFiles, UnknownPathsFindNothing) {
  for (std::string_view path : {"/nope", "/assets/", "/assets", "index.html", "/../index.html",
                                "/assets/../index.html", "//index.html"}) {
    EXPECT_EQ(FindPageFile(path), nullptr) << path;
  }
}

// index.html loads exactly one module script and one style sheet, both under
// /assets/ and both served with the type a browser needs to use them.
TEST(PageFiles, IndexLoadsOneScriptAndOneStyleSheetFromAssets) {
  std::string html(FindPageFile("/")->text());
  EXPECT_NE(html.find("<title>korvel-premium</title>"), std::string::npos);
  EXPECT_NE(html.find("<html lang=\"en\">"), std::string::npos);
  EXPECT_NE(html.find("<div id=\"root\"></div>"), std::string::npos);

  std::smatch match;
  std::regex script(R"(<script type="module"[^>]* src="(/assets/[^"]+\.js)\")");
  ASSERT_TRUE(std::regex_search(html, match, script)) << html;
  const EmbeddedFile* js = FindPageFile(match[1].str());
  ASSERT_NE(js, nullptr) << match[1];
  EXPECT_EQ(js->mime_type, "text/javascript; charset=utf-8");
  EXPECT_GT(js->data.size(), 1000u);

  std::regex style(R"(<link rel="stylesheet"[^>]* href="(/assets/[^"]+\.css)\")");
  ASSERT_TRUE(std::regex_search(html, match, style)) << html;
  const EmbeddedFile* css = FindPageFile(match[1].str());
  ASSERT_NE(css, nullptr) << match[1];
  EXPECT_EQ(css->mime_type, "text/css; charset=utf-8");

  size_t scripts = 0, sheets = 0;
  for (const EmbeddedFile& file : PageFiles()) {
    scripts += file.path.ends_with(".js");
    sheets += file.path.ends_with(".css");
  }
  EXPECT_EQ(scripts, 1u);
  EXPECT_EQ(sheets, 1u);
}

// The icon the page names is one of its own files, so the browser's request for
// it is answered instead of failing on every load.
TEST(PageFiles, IndexNamesAnIconThatIsServed) {
  std::string html(FindPageFile("/")->text());
  std::smatch match;
  ASSERT_TRUE(
      std::regex_search(html, match, std::regex(R"re(<link rel="icon"[^>]* href="([^"]+)")re")))
      << html;
  const EmbeddedFile* icon = FindPageFile(match[1].str());
  ASSERT_NE(icon, nullptr) << match[1];
  EXPECT_EQ(icon->mime_type, "image/svg+xml");
  EXPECT_TRUE(icon->text().starts_with("<svg"));
}

}  // namespace
}  // namespace korvel::shell
