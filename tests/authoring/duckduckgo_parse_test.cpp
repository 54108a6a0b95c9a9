// Reading DuckDuckGo's HTML results page and page markup into text, from small fixtures.

#include "authoring/duckduckgo_search.h"
#include "authoring/html_document.h"
#include "common/cloudsim.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tellvane::authoring {
namespace {

using ::testing::ElementsAre;

DuckDuckGoHit hit(std::string title, std::string url, std::string snippet) {
  return {std::move(title), std::move(url), std::move(snippet)};
}

std::string block(const std::string& inner) {
  return "<div class=\"result results_links results_links_deep web-result \">" + inner + "</div>";
}

TEST(DuckDuckGoResults, ReadsResultBlocks) {
  const std::string page =
      "<html><body><div id=\"links\">" +
      block("<h2><a class=\"result__a\" "
            "href=\"//duckduckgo.com/l/"
            "?uddg=https%3A%2F%2Fex.com%2Fa%3Fx%3D1%26y%3D%E4%B8%AD&amp;rut=9\">"
            "新<b>能源</b> &amp; 汽车</a></h2>"
            "<a class=\"result__snippet\" href=\"#\">今年<b>销量</b>&nbsp;创新高</a>") +
      // An advertisement is no block of its own; its link comes after the block's own link.
      "<div class=\"result result--ad\"><a class=\"result__a\" "
      "href=\"https://ad.example/\">广告</a></div>" +
      block("<a class=\"result__a\" href=\"https://plain.example/b\">第二条</a>"
            "<div class=\"result__snippet\">摘要在 div 里</div>") +
      block("") + // nothing in it: no hit
      block("<a class=\"result__a\" href=\"\"></a><a class=\"result__snippet\">只有摘要</a>") +
      "<script>var s = '<a class=\"result__a\" href=\"https://script.example\">x</a>';</script>" +
      "</div></body></html>";
  EXPECT_THAT(parse_duckduckgo_results(page),
              ElementsAre(hit("新 能源 & 汽车", "https://ex.com/a?x=1&y=中", "今年 销量 创新高"),
                          hit("第二条", "https://plain.example/b", "摘要在 div 里"),
                          hit("", "", "只有摘要")));
}

TEST(DuckDuckGoResults, AtMostSixHits) {
  std::string page = "<html><body>";
  for (int i = 1; i <= 9; ++i)
    page += block("<a class=\"result__a\" href=\"https://e.example/" + std::to_string(i) +
                  "\">条目" + std::to_string(i) + "</a>");
  const auto hits = parse_duckduckgo_results(page + "</body></html>");
  ASSERT_EQ(hits.size(), 6u);
  EXPECT_EQ(hits.back().title, "条目6");
}

TEST(DuckDuckGoResults, FallsBackToResultLinksWhenNoBlockGivesAHit) {
  const std::string page =
      "<html><body><table>"
      "<tr><td><a class=\"result-link result__a\" "
      "href=\"/l/?uddg=https%3A%2F%2Fone.example%2F\">第一</a></td></tr>"
      "<tr><td><span class=\"result__snippet\">不是 a 或 div 的摘要不算</span></td></tr>"
      "<tr><td><a class=\"result__a\" href=\"https://two.example/\">第二</a></td></tr>"
      "<tr><td><div class=\"result__snippet\">第二条的摘要</div></td></tr>"
      "</table></body></html>";
  EXPECT_THAT(parse_duckduckgo_results(page),
              ElementsAre(hit("第一", "https://one.example/", ""),
                          hit("第二", "https://two.example/", "第二条的摘要")));
  EXPECT_TRUE(parse_duckduckgo_results("<html><body><p>No results.</p></body></html>").empty());
}

TEST(DuckDuckGoResults, UnwrapsOnlyTheServicesOwnRedirectLinks) {
  testing::ScopedEnv env{{"DUCKDUCKGO_HTML_URL", "http://127.0.0.1:9/html/"}};
  const std::pair<const char*, const char*> cases[] = {
      {"//duckduckgo.com/l/?uddg=https%3A%2F%2Fa.com%2F&rut=1", "https://a.com/"},
      {"https://duckduckgo.com/l/?kh=-1&uddg=https%3A%2F%2Fa.com%2Fx+y", "https://a.com/x y"},
      {"https://html.duckduckgo.com/l/?uddg=https%3A%2F%2Fb.com", "https://b.com"},
      {"/l/?uddg=http%3A%2F%2Fc.com%2F%3Fq%3D%25E4", "http://c.com/?q=%E4"},
      {"//127.0.0.1:9/l/?uddg=https%3A%2F%2Fd.com", "https://d.com"},
      {"https://example.com/l/?uddg=https%3A%2F%2Fe.com",
       "https://example.com/l/?uddg=https%3A%2F%2Fe.com"},
      {"//duckduckgo.com/l/?rut=1", "//duckduckgo.com/l/?rut=1"},
      {"https://a.com/page", "https://a.com/page"},
  };
  for (const auto& [href, url] : cases)
    EXPECT_EQ(unwrap_duckduckgo_link(href), url) << href;
}

TEST(HtmlToText, DropsScriptsAndStylesAndSpacesOutTags) {
  const std::pair<const char*, const char*> cases[] = {
      {"<p>一<b>二</b>三</p>", "一 二 三"},
      {"<style>p{}</style><script>alert('<b>x</b>')</script>正文", "正文"},
      {"A &amp; B &lt;C&gt; &#20013;&quot;", "A & B <C> 中\""},
      {"  多个\n\t空白   合并  ", "多个 空白 合并"},
      {"<!-- 注释 -->可见", "可见"},
      {"没有标签", "没有标签"},
      {"", ""},
  };
  for (const auto& [html, text] : cases)
    EXPECT_EQ(html_to_text(html), text) << html;
  // Bytes that are not UTF-8 (a page in another encoding) still give valid text.
  EXPECT_TRUE(text::is_valid_utf8(html_to_text("<p>\xc4\xe3\xba\xc3 ok</p>")));
}

} // namespace
} // namespace tellvane::authoring
