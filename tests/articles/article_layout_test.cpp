// The illustrated article: the body's own Markdown subset, where the pictures go, and the page
// that publishing editors receive whole (inline styles only, pictures embedded, script text inert).

#include "articles/article_body.h"
#include "articles/article_layout.h"
#include "common/capture.h"
#include "common/html_tags.h"
#include "common/temp_dir.h"
#include "support/codec.h"
#include "support/text.h"

#include <algorithm>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <map>
#include <set>

namespace tellvane::articles {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The opening tag that render_inline is expected to emit for a **bold** pair; expected strings are
// built as kStrong + inner text + "</strong>".
constexpr std::string_view kStrong = R"(<strong style="color:#5b6cff;font-weight:700;">)";

// One line per token: "p 正文", "ul 甲 / 乙", "image 3", with the inline HTML as it is.
std::vector<std::string> describe(const std::vector<BodyToken>& tokens) {
  std::vector<std::string> out;
  for (const auto& t : tokens) {
    // A token whose kind has no case below adds no line, so a comparison against the expected
    // vector would come out one line short.
    switch (t.kind) {
    case BlockKind::h2:
      out.push_back("h2 " + t.html);
      break;
    case BlockKind::h3:
      out.push_back("h3 " + t.html);
      break;
    case BlockKind::p:
      out.push_back("p " + t.html);
      break;
    case BlockKind::ul:
      // A list collapses to a single line with its items in order, so one list split into two
      // shows up as two "ul" lines.
      out.push_back("ul " + text::join(t.items, " / "));
      break;
    case BlockKind::ol:
      out.push_back("ol " + text::join(t.items, " / "));
      break;
    case BlockKind::hr:
      out.push_back("hr");
      break;
    case BlockKind::image:
      // An image token shows only its number, the n of its placeholder or of image(n), and no
      // HTML.
      out.push_back("image " + std::to_string(t.image));
      break;
    }
  }
  return out;
}

// One Markdown body and the describe() lines expected from it. The INSTANTIATE lambda turns the
// name into the test's suffix, so it has to stay letters, digits and underscores.
struct TokenCase {
  const char* name;
  std::string body;
  std::vector<std::string> tokens;
};

// The case's name stands for it in test listings instead of a dump of its bytes.
void PrintTo(const TokenCase& c, std::ostream* out) {
  *out << c.name;
}

class Tokenising : public ::testing::TestWithParam<TokenCase> {};

// Tokenising and describing in one step means any difference shows up as two readable vectors of
// lines.
TEST_P(Tokenising, ReadsTheBodyByItsOwnRules) {
  EXPECT_EQ(describe(tokenize_body(GetParam().body)), GetParam().tokens);
}

// The cases pin these rules. "##" is h2 while "###" and "####" are h3, but "#", five hashes or no
// space stay text. Lines of a paragraph join with no separator after trimming, and \r\n counts as
// a break. "-", "*" and "•" form one list. "1.", "1、", "2)" and "10." are ordered markers whose
// numbers are not checked. Blank lines keep a list going until the marker kind changes. Leading
// "**" is bold, not a bullet. Three or more dashes make a rule. Bracketed 配图/插图 placeholders allow
// spaces and mixed brackets. A placeholder also closes the paragraph before it.
INSTANTIATE_TEST_SUITE_P(
    Bodies, Tokenising,
    ::testing::Values(
        TokenCase{
            "heading_levels", "## 二级\n### 三级\n#### 四级\n", {"h2 二级", "h3 三级", "h3 四级"}},
        TokenCase{
            "single_hash_joins_the_paragraph", "# 标题\n接着的一行\n", {"p # 标题接着的一行"}},
        TokenCase{"five_hashes_or_no_space_are_text",
                  "##### 五级\n\n##紧贴\n",
                  {"p ##### 五级", "p ##紧贴"}},
        TokenCase{"chinese_lines_join_without_separator",
                  "第一行，\n  第二行。\n\n第二段\r\n",
                  {"p 第一行，第二行。", "p 第二段"}},
        TokenCase{"bullets_of_three_markers_form_one_list",
                  "- 甲\n* 乙\n  • 丙\n正文",
                  {"ul 甲 / 乙 / 丙", "p 正文"}},
        TokenCase{"numbers_need_not_follow_each_other", "1. 甲\n3. 乙\n", {"ol 甲 / 乙"}},
        TokenCase{"numbered_markers", "1、 甲\n2) 乙\n10. 丙\n", {"ol 甲 / 乙 / 丙"}},
        TokenCase{"blank_lines_between_items_keep_one_list",
                  "1. 甲\n\n2. 乙\n\n- 丙\n",
                  {"ol 甲 / 乙", "ul 丙"}},
        TokenCase{"bold_at_line_start_is_no_bullet",
                  "**重点**开头的段落\n",
                  {"p " + std::string(kStrong) + "重点</strong>开头的段落"}},
        TokenCase{"rules", "---\n  -----  \n--\n", {"hr", "hr", "p --"}},
        TokenCase{"placeholders",
                  "[配图1]\n【插图 2】\n[ 图 3 ]\n【配图 12]\n",
                  {"image 1", "image 2", "image 3", "image 12"}},
        TokenCase{"almost_placeholders_are_text",
                  "[配图]\n\n配图1\n\n[配图1] 见上\n\n[照片1]\n",
                  {"p [配图]", "p 配图1", "p [配图1] 见上", "p [照片1]"}},
        TokenCase{"placeholder_ends_a_paragraph",
                  "第一段\n[配图1]\n第二段\n",
                  {"p 第一段", "image 1", "p 第二段"}},
        TokenCase{"inline_rendering_in_headings_and_items",
                  "### **关键** 一步\n- a < b\n",
                  {"h3 " + std::string(kStrong) + "关键</strong> 一步", "ul a &lt; b"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Escaping comes before bolding, so "<b>" inside a pair is shown as text. Unclosed "**" stays
// literal, and "****" gives no empty strong. The outer spaces are trimmed.
TEST(InlineRendering, EscapesFirstThenBoldsTheShortestPairs) {
  const std::string s(kStrong);
  const std::pair<std::string, std::string> cases[] = {
      {"  两边有空格  ", "两边有空格"},
      {"**甲**和**乙**", s + "甲</strong>和" + s + "乙</strong>"},
      {"**未闭合", "**未闭合"},
      {"****", "****"},
      {"**<b>**", s + "&lt;b&gt;</strong>"},
      {"R&D \"引号\" 'x'", "R&amp;D &quot;引号&quot; &#39;x&#39;"},
  };
  for (const auto& [input, html] : cases)
    EXPECT_EQ(render_inline(input), html) << input;
}

// plain_text undoes render_inline: it drops the strong tags and unescapes once. The source "&amp;"
// was rendered as "&amp;amp;" and so comes back as "&amp;".
TEST(InlineRendering, PlainTextIsTheSourceWithoutBoldMarks) {
  EXPECT_EQ(plain_text(render_inline("**R&D** 的 <script> 与 &amp;")), "R&D 的 <script> 与 &amp;");
}

// n paragraph tokens numbered from 1 ("段1" … "段n"), so describe() shows them in order.
std::vector<BodyToken> paragraphs(int n) {
  std::vector<BodyToken> out;
  for (int i = 1; i <= n; ++i)
    out.push_back({.kind = BlockKind::p, .html = "段" + std::to_string(i)});
  return out;
}

// A placeholder token as tokenize_body yields it for a bracketed image n.
BodyToken image(int n) {
  return {.kind = BlockKind::image, .image = n};
}

// The quarters come from spreading 3 images over 5 anchors: image k goes after anchor k × 5 / 4,
// rounded half to even.
TEST(ImagePlacement, SpreadsImagesOverTheTextLeavingTheLastParagraphFree) {
  // Anchors are paragraphs 1–5; round(1.25) = 1, round(2.5) = 2 (to even), round(3.75) = 4.
  EXPECT_THAT(describe(place_images(paragraphs(6), 3)),
              ElementsAre("p 段1", "p 段2", "image 1", "p 段3", "image 2", "p 段4", "p 段5",
                          "image 3", "p 段6"));
}

TEST(ImagePlacement, AutomaticCasesAtTheEdges) {
  // A single paragraph is its own anchor; images that share an anchor keep their order.
  EXPECT_THAT(describe(place_images(paragraphs(1), 2)), ElementsAre("p 段1", "image 1", "image 2"));
  // Headings and rules are no anchors; lists are.
  const std::vector<BodyToken> mixed = {{.kind = BlockKind::h2, .html = "题"},
                                        {.kind = BlockKind::ul, .items = {"甲"}},
                                        {.kind = BlockKind::hr},
                                        {.kind = BlockKind::p, .html = "尾"}};
  // The ul and the p are the candidates. The p is the last paragraph and stays free, so the ul is
  // the only anchor and image 1 goes before the hr.
  EXPECT_THAT(describe(place_images(mixed, 1)),
              ElementsAre("h2 题", "ul 甲", "image 1", "hr", "p 尾"));
  // Nothing to anchor to: the images follow in order.
  EXPECT_THAT(describe(place_images({{.kind = BlockKind::h2, .html = "题"}}, 2)),
              ElementsAre("h2 题", "image 1", "image 2"));
  // With zero images the tokens come back unchanged.
  EXPECT_THAT(describe(place_images(paragraphs(2), 0)), ElementsAre("p 段1", "p 段2"));
}

TEST(ImagePlacement, PlaceholdersStayWhereWrittenButNeverEndTheArticle) {
  auto body = paragraphs(2);
  body.insert(body.begin() + 1, image(2));
  body.push_back(image(1));
  body.push_back(image(3));
  // Image 2 stays where it was written. Images 1 and 3 would end the article, so they move in
  // their own order to sit before the last paragraph.
  EXPECT_THAT(describe(place_images(body, 3)),
              ElementsAre("p 段1", "image 2", "image 1", "image 3", "p 段2"));

  // Placeholders exist, so nothing is distributed even when some images are not placed.
  auto ends_on_text = paragraphs(2);
  ends_on_text.insert(ends_on_text.begin() + 1, image(1));
  // Images 2 and 3 have no placeholder and are not added anywhere.
  EXPECT_THAT(describe(place_images(ends_on_text, 3)), ElementsAre("p 段1", "image 1", "p 段2"));

  // A body of nothing but images has no paragraph to move before, so it stays as written.
  EXPECT_THAT(describe(place_images({image(2), image(1)}, 2)), ElementsAre("image 2", "image 1"));
}

// --- the composed article ---------------------------------------------------------------------

using Tag = testing::HtmlTag;

// Each test gets a fresh TempDir. compose() stores the returned ArticleFiles in files_, so html()
// and markdown() only read the right files after compose() has run.
class ComposedArticle : public ::testing::Test {
protected:
  // Writes the source picture and returns the same path, so the input fields point at files that
  // exist; tests that want a missing file change the path afterwards.
  fs::path write_image(const std::string& name, const std::string& bytes) {
    testing::write_file(dir_ / ("src/" + name), bytes);
    return dir_ / ("src/" + name);
  }
  ArticleInput input(std::string body) {
    return ArticleInput{
        .title = "灯塔守望者",
        .lead = "一座灯塔亮了一百年。",
        .body_markdown = std::move(body),
        .head_image = write_image("head.png", "HEAD-BYTES"),
        .scene_images = {write_image("s_01.png", "PNG-ONE"), write_image("s_02.JPG", "JPG-TWO")},
        .release_dir = dir_ / "发布",
        .footnote = "本文内容基于公开资料整理。"};
  }
  // Stdout and stderr of compose_article are captured so the progress and warning lines can be
  // checked.
  testing::Captured compose(const ArticleInput& in) {
    return testing::capture_output([&] { files_ = compose_article(in); });
  }
  std::string html() const { return testing::read_file(files_.html); }
  std::string markdown() const { return testing::read_file(files_.markdown); }

  testing::TempDir dir_;
  ArticleFiles files_;
};

// Only two scene images exist, so [配图3] is dropped. The trailing [配图1] is moved before the last
// paragraph.
TEST_F(ComposedArticle, PlacesNumberedImagesCopiesThemAndWritesBothForms) {
  const auto out = compose(input("第一段\n\n【插图 2】\n\n[配图3]\n\n- 要点\n\n1. 甲\n3. 乙\n\n"
                                 "最后一段**重点**\n\n[配图1]\n"));
  EXPECT_EQ(files_.html, dir_ / "发布/article.html");
  EXPECT_EQ(files_.markdown, dir_ / "发布/article.md");
  EXPECT_EQ(files_.images_dir, dir_ / "发布/images");

  // The JPG keeps its kind under a lower-case name; [配图3] names no image of two and goes.
  EXPECT_EQ(testing::read_file(dir_ / "发布/images/头图.png"), "HEAD-BYTES");
  EXPECT_EQ(testing::read_file(dir_ / "发布/images/插图01.png"), "PNG-ONE");
  EXPECT_EQ(testing::read_file(dir_ / "发布/images/插图02.jpg"), "JPG-TWO");
  // In the Markdown form the head image follows the lead and alt texts read "配图 N". Every ordered
  // item is written as "1.". The bold marks are stripped, and the footnote follows a "---" rule.
  EXPECT_EQ(markdown(), "# 灯塔守望者\n\n"
                        "> 一座灯塔亮了一百年。\n\n"
                        "![头图](images/头图.png)\n\n"
                        "第一段\n\n"
                        "![配图 2](images/插图02.jpg)\n\n"
                        "- 要点\n\n"
                        "1. 甲\n1. 乙\n\n"
                        "![配图 1](images/插图01.png)\n\n"
                        "最后一段重点\n\n"
                        "---\n\n"
                        "本文内容基于公开资料整理。\n");

  const std::string page = html();
  const std::string head_uri = "data:image/png;base64," + codec::base64_encode("HEAD-BYTES");
  const std::string one_uri = "data:image/png;base64," + codec::base64_encode("PNG-ONE");
  const std::string two_uri = "data:image/jpeg;base64," + codec::base64_encode("JPG-TWO");
  // Records where a piece first appears and fails the test when it is absent; an absent piece
  // gives npos, which would sort last and could hide the failure in is_sorted alone.
  const auto at = [&](const std::string& s) {
    const auto pos = page.find(s);
    EXPECT_NE(pos, std::string::npos) << s;
    return pos;
  };
  // Reading order: title, head image, lead, body with the moved image 1 before the last
  // paragraph, footnote.
  const std::vector<std::size_t> order = {
      at("<h1"),  at(head_uri), at("一座灯塔"), at("第一段"),   at(two_uri),
      at("要点"), at("<ol"),    at(one_uri),    at("最后一段"), at("本文内容基于")};
  // The positions must not decrease in the listed order; the whole page is printed on failure.
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << page;
  // In the HTML the scene image's alt is just "配图", without its number.
  EXPECT_THAT(page, HasSubstr(R"(<img src=")" + one_uri + R"(" alt="配图")"));
  EXPECT_THAT(page, HasSubstr("<title>灯塔守望者</title>"));
  EXPECT_THAT(page, HasSubstr(R"(<html lang="zh-CN">)"));
  EXPECT_THAT(page, HasSubstr(R"(<meta charset="utf-8">)"));
  EXPECT_THAT(page,
              HasSubstr(R"(<meta name="viewport" content="width=device-width, initial-scale=1">)"));

  // The total of 3 counts the head image and the two images that were placed, in placement order;
  // the dropped image 3 is not counted.
  EXPECT_THAT(out.out_lines(),
              ElementsAre("[article] 进度 1/3 ✓ 头图", "[article] 进度 2/3 ✓ 配图 2",
                          "[article] 进度 3/3 ✓ 配图 1",
                          "[article] 图文已生成：article.html + article.md",
                          "[article] 散图副本：" + (dir_ / "发布/images").string()));
}

// The body uses every block kind once, so each styled tag appears at least once.
TEST_F(ComposedArticle, EveryElementCarriesItsExactStyle) {
  compose(input("## 二级\n\n### 三级\n\n段落**重点**\n\n- 甲\n\n1. 乙\n\n---\n\n[配图1]\n\n尾段"));
  const std::map<std::string, std::string> expected = {
      {"body", "margin:0;padding:24px 16px;background:#fff;"},
      {"article", "max-width:740px;margin:0 auto;font-family:-apple-system,'PingFang "
                  "SC','Microsoft YaHei',sans-serif;color:#1a1a1a;font-size:17px;line-height:1.9;"},
      {"h1", "font-size:26px;font-weight:800;line-height:1.4;margin:0 0 18px;color:#1a1a1a;"},
      {"h2", "font-size:21px;font-weight:700;line-height:1.5;margin:34px 0 "
             "14px;color:#1a1a1a;padding-left:12px;border-left:4px solid #5b6cff;"},
      {"h3", "font-size:18px;font-weight:700;line-height:1.5;margin:26px 0 12px;color:#5b6cff;"},
      {"ul", "margin:0 0 18px;padding-left:1.4em;"},
      {"ol", "margin:0 0 18px;padding-left:1.4em;"},
      {"li", "margin:0 0 8px;line-height:1.8;"},
      {"figure", "margin:22px 0;text-align:center;"},
      {"img", "max-width:100%;height:auto;border-radius:10px;display:block;margin:0 auto;"},
      {"hr", "border:none;border-top:1px solid #eceef3;margin:26px 0;"},
      {"strong", "color:#5b6cff;font-weight:700;"},
  };
  // The three paragraph styles are body text, the lead box and the footnote (see the lead and foot
  // checks in the missing-head-image test).
  const std::set<std::string> paragraph_styles = {
      "margin:0 0 18px;line-height:1.9;",
      "font-size:17px;line-height:1.9;color:#555;margin:0 0 22px;padding:14px "
      "16px;background:#f7f8fa;border-left:4px solid #5b6cff;border-radius:4px;",
      "font-size:13px;color:#9aa1b1;margin-top:30px;padding-top:16px;border-top:1px solid "
      "#eceef3;line-height:1.7;"};
  std::set<std::string> seen, paragraphs_seen;
  // Closing tags and the document's head tags carry no style and are skipped.
  for (const Tag& tag : testing::html_tags(html())) {
    if (tag.name.starts_with("/") || tag.name == "!DOCTYPE" || tag.name == "html" ||
        tag.name == "head" || tag.name == "meta" || tag.name == "title")
      continue;
    std::string style;
    for (const auto& [name, value] : tag.attributes)
      if (name == "style") style = value;
    // Paragraphs are checked against the set, because one tag name carries three styles.
    if (tag.name == "p") {
      paragraphs_seen.insert(style);
      EXPECT_TRUE(paragraph_styles.count(style)) << style;
      continue;
    }
    // An unexpected tag stops the test here, since expected.at would throw on it.
    ASSERT_TRUE(expected.count(tag.name)) << tag.name;
    EXPECT_EQ(style, expected.at(tag.name)) << tag.name;
    seen.insert(tag.name);
  }
  // Every listed tag and every paragraph style must actually have been used at least once.
  EXPECT_EQ(seen.size(), expected.size());
  EXPECT_EQ(paragraphs_seen, paragraph_styles);
}

// Each hostile string goes into a heading, a paragraph, a list item and a bold ordered item, and
// also into the title, lead and footnote.
TEST_F(ComposedArticle, ScriptTextCannotAddMarkupScriptsOrLinks) {
  const std::string hostile[] = {"<script>alert(1)</script>", "<img src=x onerror=alert(1)>",
                                 "[a](javascript:alert(1))", "\" onmouseover=\"alert(1)"};
  std::string body;
  for (const auto& h : hostile)
    body += "## " + h + "\n\n" + h + "\n\n- " + h + "\n\n1. **" + h + "**\n\n";
  ArticleInput in = input(body + "[配图1]\n\n尾段");
  in.title = hostile[3] + hostile[0];
  in.lead = hostile[1];
  in.footnote = hostile[2] + hostile[3];
  compose(in);
  const std::string page = html();

  const std::set<std::string> allowed_tags = {
      "!DOCTYPE", "html", "head", "meta", "title", "body", "article", "h1",  "h2",
      "h3",       "p",    "ul",   "ol",   "li",    "hr",   "figure",  "img", "strong"};
  const std::set<std::string> allowed_attributes = {"html",    "lang",  "charset", "name",
                                                    "content", "style", "src",     "alt"};
  for (const Tag& tag : testing::html_tags(page)) {
    const std::string name = tag.name.starts_with("/") ? tag.name.substr(1) : tag.name;
    EXPECT_TRUE(allowed_tags.count(name)) << tag.name;
    for (const auto& [attribute, value] : tag.attributes) {
      EXPECT_TRUE(allowed_attributes.count(attribute)) << tag.name << " " << attribute;
      if (attribute == "src") {
        // Every image source is an embedded data URI, never a path or an address.
        EXPECT_TRUE(value.starts_with("data:image/")) << value;
      }
    }
  }
  EXPECT_THAT(page, Not(HasSubstr("<script")));
  EXPECT_THAT(page, Not(HasSubstr("href")));
  // The body's subset has no link syntax, so the text stays literal.
  EXPECT_THAT(page, HasSubstr("[a](javascript:alert(1))")); // shown as the words it is
  EXPECT_THAT(page, HasSubstr("&lt;img src=x onerror=alert(1)&gt;"));
  // The title is escaped the same way as the body.
  EXPECT_THAT(page, HasSubstr("<title>&quot; onmouseover=&quot;alert(1)&lt;script&gt;"));
}

// With the head image missing, the lead empty and the footnote only spaces, there is no lead box,
// no footnote, no "---" and no head image. The single scene image is spread after 第一段, the only
// anchor.
TEST_F(ComposedArticle, AMissingHeadImageLeavesNoTraceAndCountsOnlyScenes) {
  ArticleInput in = input("第一段\n\n第二段");
  in.head_image = dir_ / "src/没有这张.png";
  in.scene_images.pop_back();
  in.lead.clear();
  in.footnote = "  ";
  const auto out = compose(in);

  EXPECT_FALSE(fs::exists(dir_ / "发布/images/头图.png"));
  EXPECT_THAT(out.out_lines(), ::testing::Contains("[article] 进度 1/1 ✓ 配图 1"));
  EXPECT_THAT(out.out, Not(HasSubstr("头图")));
  EXPECT_EQ(markdown(), "# 灯塔守望者\n\n第一段\n\n![配图 1](images/插图01.png)\n\n第二段\n");
  EXPECT_THAT(html(), Not(HasSubstr("alt=\"头图\"")));
  EXPECT_THAT(html(), Not(HasSubstr("border-left:4px solid #5b6cff;border-radius:4px"))); // lead
  EXPECT_THAT(html(), Not(HasSubstr("color:#9aa1b1")));                                   // foot
}

TEST_F(ComposedArticle, AnUnreadableSceneImageIsLeftOutButTheLayoutGoesOn) {
  ArticleInput in = input("第一段\n\n[配图2]\n\n[配图1]\n\n第二段");
  in.scene_images[1] = dir_ / "src/s_02.png"; // never written
  const auto out = compose(in);

  EXPECT_THAT(out.out,
              HasSubstr("[article] 警告：复制散图失败 " + (dir_ / "src/s_02.png").string() + " → " +
                        (dir_ / "发布/images/插图02.png").string() + ": "));
  // The total counts every image to copy, but the counter moves only on a copy that succeeds, so
  // image 1 is 2/3 after the head's 1/3.
  EXPECT_THAT(out.out_lines(), ::testing::Contains("[article] 进度 2/3 ✓ 配图 1"));
  EXPECT_THAT(out.out, Not(HasSubstr("✓ 配图 2")));
  const auto tags = testing::html_tags(html());
  EXPECT_EQ(std::count_if(tags.begin(), tags.end(), [](const Tag& t) { return t.name == "img"; }),
            2); // the head image and image 1
  // The Markdown copy still names the file, where the user may put the picture by hand.
  EXPECT_THAT(markdown(), HasSubstr("![配图 2](images/插图02.png)"));
}

// Files named like an earlier layout's copies are removed before copying; other files in the
// images folder are kept.
TEST_F(ComposedArticle, LooseCopiesOfAnEarlierLayoutGo) {
  testing::write_file(dir_ / "发布/images/插图05.png", "OLD");
  testing::write_file(dir_ / "发布/images/用户的.png", "MINE");
  compose(input("段落"));
  EXPECT_FALSE(fs::exists(dir_ / "发布/images/插图05.png"));
  EXPECT_TRUE(fs::exists(dir_ / "发布/images/用户的.png"));
  // The copies are written even though the body has no placeholders, because the images are spread
  // automatically.
  EXPECT_TRUE(fs::exists(dir_ / "发布/images/插图02.jpg"));
}

} // namespace
} // namespace tellvane::articles
