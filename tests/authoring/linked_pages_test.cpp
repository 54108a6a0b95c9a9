// Pages behind links: which addresses a text holds, what a read page gives, how an unreadable
// one is reported, and that the chat model cannot have this machine's pages read.

#include "authoring/linked_pages.h"
#include "authoring/reference_text.h"
#include "authoring/simulated_services.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tellvane::authoring {
namespace {

using ::testing::ElementsAreArray;
using ::testing::Not;
using ::testing::StartsWith;

TEST(FindUrls, DistinctAddressesWithoutTrailingPunctuation) {
  struct Case {
    const char* text;
    std::size_t max;
    std::vector<std::string> urls;
  } cases[] = {
      {"见 https://a.cn/x。\n再看 https://a.cn/x 和 http://b.cn/y?z=1，",
       0,
       {"https://a.cn/x", "http://b.cn/y?z=1"}},
      {"[报道](https://a.cn/p) <https://b.cn/q> \"https://c.cn/r\" 'https://d.cn/s'",
       0,
       {"https://a.cn/p", "https://b.cn/q", "https://c.cn/r", "https://d.cn/s"}},
      {"结尾连着标点 https://a.cn/x?!！？、；", 0, {"https://a.cn/x"}},
      // Text glued to the address becomes part of it; only trailing punctuation is dropped.
      {"https://a.cn/x这是说明。", 0, {"https://a.cn/x这是说明"}},
      {"全角空格\u3000https://a.cn/x\u3000之后", 0, {"https://a.cn/x"}},
      {"（见 https://a.cn/x）【https://b.cn/y】「https://c.cn/z」《https://d.cn/w》",
       0,
       {"https://a.cn/x", "https://b.cn/y", "https://c.cn/z", "https://d.cn/w"}},
      {"https://a.cn/1 https://a.cn/2 https://a.cn/3", 2, {"https://a.cn/1", "https://a.cn/2"}},
      {"ftp://a.cn/x www.a.cn HTTPS://a.cn/y https://", 0, {}},
  };
  for (const auto& c : cases)
    EXPECT_THAT(find_urls(c.text, c.max), ElementsAreArray(c.urls)) << c.text;
}

class LinkedPages : public testing::SimulatedServices {
protected:
  static std::size_t page_reads() { return sim_->requests_of("web_pages").size(); }
};

TEST_F(LinkedPages, EachLinkOfTheMaterialBecomesOneReference) {
  page("/pages/empty",
       "<html><head><title> 空页 </title></head><body><div>太短</div></body></html>");
  // Each link ends at white space; the punctuation closing a sentence is not part of it.
  const std::string material = "背景见 " + url("/pages/report") + "。\n另见 " +
                               url("/pages/report") + " 和 " + url("/pages/plain") + "\n以及 " +
                               url("/pages/missing") + " 与 " + url("/pages/empty") + "。";
  const auto references = collect_url_references(material);
  ASSERT_EQ(references.size(), 4u);

  const SearchReference& report = references[0];
  EXPECT_EQ(report.source, "原始链接");
  EXPECT_EQ(report.query, "brief URL");
  EXPECT_EQ(report.url, url("/pages/report"));
  EXPECT_EQ(report.title, "城市灯塔调查报告 | 模拟新闻网");
  // The description wins over the body, whichever order its attributes come in.
  EXPECT_EQ(
      report.content,
      "调查显示，沿海城市的灯塔在过去十年陆续完成自动化改造，值守人员由三百余人减少到不足五十人。");
  EXPECT_EQ(report.snippet, report.content);
  EXPECT_FALSE(report.low_confidence);

  const SearchReference& plain = references[1];
  EXPECT_EQ(plain.title, "灯塔的历史");
  EXPECT_THAT(plain.content, StartsWith("第一段：最早的灯塔出现在古代港口"));
  EXPECT_NE(plain.content.find("第六段"), std::string::npos);
  EXPECT_EQ(plain.content.find("第七段"), std::string::npos) << "only the first six paragraphs";
  EXPECT_EQ(std::count(plain.content.begin(), plain.content.end(), '\n'), 5);

  const SearchReference& missing = references[2];
  EXPECT_EQ(missing.title, missing.url);
  EXPECT_EQ(missing.content, std::string(URL_FETCH_ERROR_PREFIX) + "business: HTTP 404");
  EXPECT_EQ(missing.snippet, missing.content);
  EXPECT_FALSE(missing.low_confidence);

  const SearchReference& empty = references[3];
  EXPECT_EQ(empty.title, "空页");
  EXPECT_EQ(empty.content, "");
  EXPECT_EQ(empty.snippet, "");
  EXPECT_TRUE(empty.low_confidence);
  EXPECT_EQ(empty.to_json().dump(),
            R"({"source":"原始链接","query":"brief URL","title":"空页","url":")" + empty.url +
                R"(","low_confidence":true})");
}

// Many Chinese sites still serve GBK or Big5: the page is read in the encoding its header or
// its <meta> names, or as GBK when it names none and is not UTF-8.
TEST_F(LinkedPages, PagesInLegacyChineseEncodingsAreReadAsTheirText) {
  const std::string simplified = "灯塔建于1890年，守塔人三代相传，至今仍在夜里点亮航标灯。";
  const std::string traditional = "燈塔建於1890年，守塔人三代相傳，至今仍在夜裡點亮航標燈。";
  struct Case {
    const char* name;
    const char* charset;
    const char* declare;
    std::string head;
    std::string title;
    std::string paragraph;
  } cases[] = {
      {"GBK named in the header", "gbk", "header", "", "灯塔档案", simplified},
      {"GB2312 named in a meta tag", "gb2312", "meta", "<meta charset=\"gb2312\">", "灯塔档案",
       simplified},
      {"GBK in an http-equiv meta tag", "gbk", "meta",
       "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=GBK\">", "灯塔档案",
       simplified},
      {"GB18030 named nowhere", "gb18030", "none", "", "灯塔档案", simplified},
      {"Big5 named in the header", "big5", "header", "", "燈塔檔案", traditional},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = std::string("/pages/encoded-") + c.charset + "-" + c.declare;
    control("POST", "/_sim/search/pages",
            Json{{"path", path},
                 {"html", "<html><head>" + c.head + "<title>" + c.title +
                              "</title></head><body><p>" + c.paragraph + "</p></body></html>"},
                 {"charset", c.charset},
                 {"declare", c.declare}});
    const auto references = collect_url_references("见 " + url(path));
    ASSERT_EQ(references.size(), 1u);
    EXPECT_EQ(references[0].title, c.title);
    EXPECT_EQ(references[0].content, c.paragraph);
    EXPECT_FALSE(references[0].low_confidence);
  }
}

TEST_F(LinkedPages, UnreadablePagesStillGiveAReference) {
  const std::string glued = url("/pages/plain") + "这是说明";
  const auto references =
      collect_url_references("资料：" + glued + "。\n坏端口 http://127.0.0.1:1/x", 10);
  ASSERT_EQ(references.size(), 2u);
  EXPECT_EQ(references[0].url, glued);
  EXPECT_THAT(references[0].content, StartsWith(std::string(URL_FETCH_ERROR_PREFIX)));
  EXPECT_THAT(references[1].content,
              StartsWith(std::string(URL_FETCH_ERROR_PREFIX) + "transient: 网络请求失败："));

  page("/pages/down", "<html><body><p>维护中</p></body></html>", 503);
  EXPECT_EQ(collect_url_references(url("/pages/down"))[0].content,
            std::string(URL_FETCH_ERROR_PREFIX) + "transient: HTTP 503");
}

TEST_F(LinkedPages, TheModelMayNotReadThisMachineUnlessTheUserLinkedIt) {
  const std::string report = url("/pages/report");
  const std::string via_redirect = url("/pages/redirect?to=") + url("/pages/plain");
  const auto allowed = material_urls("用户的资料里有 " + report + " 和 " + via_redirect + "。");

  struct Case {
    const char* name;
    std::string asked;
    bool read;
  } cases[] = {
      {"linked_by_the_user", report, true},
      {"redirect_linked_by_the_user", via_redirect, true},
      {"not_in_the_material", url("/pages/plain"), false},
      {"same_page_other_address", report + "?from=model", false},
      {"by_name",
       "http://localhost:" + sim_->base_url().substr(sim_->base_url().rfind(':') + 1) +
           "/pages/report",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t reads_before = page_reads();
    const auto references = collect_model_url_references(c.asked, allowed);
    ASSERT_EQ(references.size(), 1u);
    if (c.read) {
      EXPECT_THAT(references[0].content, Not(StartsWith(std::string(URL_FETCH_ERROR_PREFIX))));
      EXPECT_FALSE(references[0].content.empty());
    } else {
      EXPECT_EQ(references[0].content,
                std::string(URL_FETCH_ERROR_PREFIX) +
                    "forbidden: 该链接指向本机或内网（局域网）地址，不允许模型读取");
      EXPECT_EQ(page_reads(), reads_before) << "no request reached the page";
    }
  }
  // The same addresses from the user's own material are read as they are.
  EXPECT_EQ(collect_url_references(url("/pages/plain"))[0].title, "灯塔的历史");
}

} // namespace
} // namespace tellvane::authoring
