/*
 * Builds every text the chat model reads while a finished video topic becomes an article:
 * reference cards from a topic's references.json, the disclaimer, the fidelity lines, the
 * conversion brief, the fixed system prompt and the repair brief. build_conversion_brief joins
 * fixed sections in a set order. It uses fidelity_context, plain_length and author_voice_expected,
 * the same helpers the quality gate uses, so the brief asks for what the gate later measures.
 * build_repair_brief starts from that brief and appends the previous draft, the findings that
 * needs_repair selects, an image-order lock and numbered rules. A missing, unreadable or malformed
 * references file gives a fallback sentence instead of cards.
 */
#include "articles/article_conversion_brief.h"

#include "support/json_file.h"
#include "support/json_member.h"
#include "support/regex.h"
#include "support/text.h"

#include <set>

namespace tellvane::articles {

namespace {

// White space collapsed; a text over the limit keeps limit − 1 characters and an ellipsis.
std::string clean(std::string_view value, std::size_t limit) {
  // The regex is static, so it is compiled once. Limits count code points, so a CJK character
  // counts as one. For example, "abcdefg" with limit 5 is cut to "abcd", right-stripped, and gets
  // "…", which makes 5 code points.
  static const Regex blanks(R"(\s+)");
  std::string collapsed = text::strip(blanks.replace(value, " "));
  if (text::cp_length(collapsed) <= limit) return collapsed;
  return text::rstrip(text::cp_cut(collapsed, limit - 1)) + "…";
}

// Absent and non-string members both come back empty, so callers treat a missing field and a
// wrongly typed field the same way.
std::string string_member(const Json& entry, const char* key) {
  const auto it = entry.find(key);
  if (it == entry.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

} // namespace

// source_file keeps only the file name, without its directory.
Json ArticleImageAsset::to_json() const {
  return {{"article_index", article_index},
          {"source_index", source_index},
          {"source_file", path.filename().string()},
          {"prompt", prompt}};
}

ReferenceCards build_reference_cards(const std::filesystem::path& references_json) {
  // The error_code overload keeps exists from throwing: a filesystem error returns false and is
  // handled like a missing file.
  std::error_code ec;
  if (!std::filesystem::exists(references_json, ec))
    return {"未提供独立参考资料；严格以视频脚本为事实边界。", {}};
  const auto root = json_file::read(references_json);
  if (!root) return {"参考资料读取失败；严格以视频脚本为事实边界。", {}};
  if (!root->is_object() || !root->contains("references") || !(*root)["references"].is_array())
    return {"参考资料格式不可识别；严格以视频脚本为事实边界。", {}};

  ReferenceCards out;
  std::vector<std::string> blocks;
  std::set<std::string> seen;
  for (const Json& entry : (*root)["references"]) {
    // The limit counts cards actually written. Entries that are skipped as non-objects, duplicates
    // or entries without a summary do not use up a slot.
    if (blocks.size() >= static_cast<std::size_t>(MAX_REFERENCE_ITEMS)) break;
    if (!entry.is_object()) continue;
    const std::string url = text::strip(string_member(entry, "url"));
    // The duplicate key is the url, falling back to the title. An entry with neither gets an empty
    // key and is never treated as a duplicate.
    const std::string key = url.empty() ? text::strip(string_member(entry, "title")) : url;
    // The key is recorded before the summary check. If an entry is later dropped for having no
    // summary, a later entry with the same key is still skipped.
    if (!key.empty() && !seen.insert(key).second) continue;

    std::string title = clean(string_member(entry, "title"), 180);
    if (title.empty()) title = "未命名资料";
    std::string source = clean(string_member(entry, "source"), 80);
    if (source.empty()) source = "公开资料";
    const std::string query = clean(string_member(entry, "query"), 160);
    // The summary prefers snippet and falls back to content. If both are empty, the entry yields
    // no card.
    std::string summary = clean(string_member(entry, "snippet"), MAX_REFERENCE_SNIPPET_CHARS);
    if (summary.empty())
      summary = clean(string_member(entry, "content"), MAX_REFERENCE_SNIPPET_CHARS);
    if (summary.empty()) continue;

    // Numbering uses blocks.size() + 1, so card numbers stay consecutive across skipped entries.
    std::string card =
        "### 资料卡 " + std::to_string(blocks.size() + 1) + "：" + title + "\n- 来源：" + source;
    if (!url.empty()) card += "\n- 链接：" + url;
    if (!query.empty()) card += "\n- 原检索意图：" + query;
    card += "\n- 摘要：" + summary;
    blocks.push_back(std::move(card));
    // out.cards runs parallel to blocks, one Json per written card. score is copied as it is, or
    // null when absent, and low_confidence defaults to false.
    out.cards.push_back({{"source", source},
                         {"query", query},
                         {"title", title},
                         {"url", url},
                         {"snippet", summary},
                         {"score", entry.contains("score") ? entry["score"] : Json()},
                         {"low_confidence", member_or<bool>(entry, "low_confidence", false)}});
  }
  // If every entry was skipped, a fallback sentence takes the place of the cards.
  out.text = blocks.empty() ? "参考资料没有可用摘要；严格以视频脚本为事实边界。"
                            : text::join(blocks, "\n\n");
  return out;
}

std::string conversion_disclaimer(std::string_view script_text,
                                  const templates::ContentTemplate& channel) {
  // With multiline, ^ and $ match at each line. Only an ASCII colon is accepted, and only the
  // first matching line is used. A blank value after the colon falls through to the channel
  // default.
  static const Regex line(R"(^\h*-\h*免责声明\h*:(.*)$)", Regex::multiline);
  if (const auto m = line.search(script_text)) {
    std::string value = text::strip(m->group(1));
    if (!value.empty()) return value;
  }
  return text::strip(channel.default_disclaimer);
}

// Central judgements come from "- 核心观点:" or "- 核心商业主线:" lines and guardrails from four other
// labels. labelled_values drops duplicates and keeps their order. Each list is numbered from 1,
// and an empty list is replaced by one fixed instruction line.
std::string fidelity_context(std::string_view source_content) {
  std::vector<std::string> lines;
  const auto judgements = labelled_values(source_content, {"核心观点", "核心商业主线"});
  for (std::size_t i = 0; i < judgements.size(); ++i)
    lines.push_back("- 原稿中心判断" + std::to_string(i + 1) + "：" + judgements[i]);
  if (judgements.empty())
    lines.push_back(
        "- 原稿未单列核心观点：请从对话反复回答的主问题中提取，不能用资料卡支线另造观点。");
  const auto guardrails =
      labelled_values(source_content, {"需要保守处理的点", "事实边界", "数据口径", "必须保留"});
  for (std::size_t i = 0; i < guardrails.size(); ++i)
    lines.push_back("- 口径护栏" + std::to_string(i + 1) + "：" + guardrails[i]);
  if (guardrails.empty())
    lines.push_back("- 未单列口径护栏：数字仍须连同指标名、时间范围和限定词一起保留。");
  return text::join(lines, "\n");
}

// Sections appear in a fixed order, joined with blank lines and ending in a newline. The voice
// section depends on author_voice_expected, the same test the gate uses for author_voice_erased.
std::string build_conversion_brief(const ConversionBriefInput& in) {
  const ArticleLengthProfile& tier = in.length_profile;
  const bool voice = author_voice_expected(in.author_notes);
  std::vector<std::string> s;
  s.push_back("## 本次转换上下文\n- 当前频道：" + in.channel.brand_name + "\n- 频道类型：" +
              in.channel.name + "\n- 频道标签：" + in.channel.release_tags +
              "\n- 必须沿用的免责声明：" + (in.disclaimer.empty() ? "无" : in.disclaimer) +
              "\n- 可用配图数量：" + std::to_string(in.images.size()));
  s.push_back(
      std::string("## 自动确定的作者声音\n- ") +
      (voice ? "允许并要求保留作者笔记里的第一人称判断；只写笔记已经表达过的看法，不新增个人经历。"
             : "使用自然的第三人称专栏语气，不虚构作者的个人经历。") +
      "\n- 成稿像个人专栏，不像媒体核查报告；事实数量服从自动篇幅档位，不追求资料覆盖率。");
  // The dialogue length is plain_length, the measure the gate applies to body_len. The targets
  // come from the profile passed in, not from the constants in the system prompt.
  s.push_back(
      "## 自动篇幅档位（必须遵守）\n- 自动档位：" + tier.label + "\n- 可用对话正文约：" +
      std::to_string(plain_length(in.dialogue_text)) + " 字\n- 目标正文：" +
      std::to_string(tier.min_chars) + "-" + std::to_string(tier.max_chars) + " 字\n- 关键事实：" +
      std::to_string(tier.min_facts) + "-" + std::to_string(tier.max_facts) +
      " 个\n- 达到篇幅要靠展开原稿已有的因果、动作、数字语境和限定条件，不能重复结论或增加空话。");
  s.push_back("## 原稿观点与口径护栏（内容保真最高优先级）\n" +
              fidelity_context(in.source_content));
  const std::string notes = text::strip(in.author_notes);
  s.push_back("## 作者笔记（角度与语气最高优先级）\n" +
              (notes.empty()
                   ? std::string("未提供作者笔记。请自动选择一个具体角度，使用第三人称编辑视角，"
                                 "不虚构第一人称经历。")
                   : notes));
  // Images are listed in the order of the input vector with their article_index. A blank prompt is
  // replaced by a phrase pointing to the matching video passage.
  std::string images = "## 可用配图（必须逐一、按顺序使用）";
  for (const auto& image : in.images)
    images += "\n- [配图" + std::to_string(image.article_index) +
              "] = " + image.path.filename().string() + "（原分镜 " +
              std::to_string(image.source_index) + "）：" +
              (text::is_blank(image.prompt) ? "未提供文字说明，以对应视频段落为准"
                                            : text::strip(image.prompt));
  s.push_back(images);
  s.push_back("## 原视频对话正文（已排除 Meta、自检、字幕和图片提示词）\n" + in.dialogue_text);
  s.push_back("## 原项目参考资料\n" + in.reference_text);
  return text::join(s, "\n\n") + "\n";
}

// This is fixed text in a raw string. Its output structure uses the Meta labels that
// evaluate_article reads back, such as 核心观点 and 篇幅档位, and the [配图N] placeholder form that the
// gate's placeholder regex accepts.
std::string conversion_system_prompt() {
  return R"(# 视频素材整理为微信公众号文章 · 个人专栏版

你在帮一位长期写博客和公众号的作者，把一期已经完成的视频整理成一篇公众号文章。成稿要像作者围绕一个自己真正关心的问题写的个人专栏，不是媒体调查、百科词条、商业案例课或事实核查备忘录。输入已经完成研究，包含作者笔记、视频对话、资料卡和可复用的配图。

## 一、内容保真第一
1. 动笔前先在心里做一张不输出的保真卡：原稿的核心判断、支撑它的因果链、不可缺少的限定条件、本档位需要的关键事实；再用一句话复述原稿，确认没有跑偏。
2. 输入里的“原稿观点与口径护栏”高于任何新角度：可以收窄、可以调整顺序，不能把支线信息升格为主线，不能反转立场，不能把有条件的判断写成绝对判断。
3. `Meta.核心观点` 必须忠实复述保真卡里的核心判断，优先沿用原稿的句子。
4. 不向用户提问，直接交稿。
5. 用一个具体的矛盾、动作、选择或反常的数字带动全文；角度收窄改变的是讲法，不是观点。
6. 作者笔记决定角度和语气；笔记里的第一人称判断要保留 1-3 次，其中至少一次贴近作者的原话。没有作者笔记时使用第三人称，不虚构任何个人经历。
7. 事实边界以视频脚本和资料卡为准：不虚构动作、日期、金额、引语、调查结论或原因；原稿里的不确定要保留。
8. 数字必须连同它的指标一起保留：收入占比不能写成利润，同比不能写成占比，估值或富豪榜身家不能写成现金。
9. 标准稿保留 4-6 个关键事实，深度稿保留 6-10 个；删减时不能切断因果链，也不能照抄资料卡。

## 二、内部编辑流程（不输出）
1. 先诊断初稿里最严重的 5-10 个问题。
2. 按保真、结构、语气、句式、用词的顺序修改；除非结构读起来像提纲，否则只做局部修改。
3. 不用错别字、网络俚语、感叹号、情绪宣泄或虚构经历来假装“有人味”。
4. 先写事实，再写判断；细节已经说明问题的地方，不再宣布“本质”。
5. 最后遮住小标题通读一遍，把同一模子的段落和每节末尾的拔高改写掉。

## 三、正文要求
1. Meta 钩子可能显示在头图下方：它只留下一个具体的疑问或反差，不给答案；正文要从钩子没有用过的场景、动作或细节进入，不复述钩子。
2. 段落适合手机阅读：一段只讲一个点，通常 2-4 句，最多约 5 行，但不要一句话成段。
3. 少用总结词；不重复“不是A而是B”“前者A后者B”；不写口号、三连排比和每节结尾的拔高。
4. 不堆砌路标词、伪口语和成串的抽象词；第二人称全文最多一次。
5. 不连续使用讲义式句壳（一旦…就…、只有…才…、无论…都…、通过…来…）；不写先宣布本段主题的段落。
6. 在每个话题转折处使用 `###` 小标题，通常 2-6 个；不要用整段加粗冒充小标题；每节只用 `**` 加粗 1-2 个关键句或数字。
7. 正文使用 2-3 张配图：每个 `[配图N]` 只出现一次，按编号顺序放在相关内容之后，全部位于正文中段；最后一个占位符之后至少还有一两段正文，不能放在结尾。
8. 占位符和紧邻其上方的那一段组成配图锚点块：块内文字可以改写，但锚点块不能拆开，也不能互换位置。
9. 结尾落在作者真实的疑问、一句原话或一个具体后果上，不复述全文，不写对仗句。
10. 句子长短错落，不要连续 4-5 个短句；同一个人或机构反复出现时直接重复名字，不轮换代称。
11. 不写意义拔高、宣传腔和填充句；“据了解”“业内人士认为”这类模糊归因，只有输入里有具体来源时才可以用。
12. 全文最多 1 个破折号，标题和钩子里不用破折号。

## 四、标题与篇幅
1. 标题只说一件事，14-26 个汉字；避开“数字 + 反差 + 逗号 + 为什么”的信息流公式，不用冒号副标题、成对的四字短语和扎堆的数字。
2. 标准稿正文 1200-1800 字，深度稿 1800-2600 字，按正文纯文字计算，不含 Meta 和配图占位符。
3. 篇幅不够时，从原稿里尚未展开的原因、动作、数字语境和限定条件中补足，不能靠重复或虚构事实凑字。
4. 删除角色标签、主持人串场和口播式回顾，把对话改写成叙述。
5. 只输出最终的 Markdown，不解释，不加代码块。

## 五、输出结构（必须严格遵守）
# [最终公众号标题；与推荐发布标题一致]

## Meta
- 封面副标题: [沿用或自然优化，8-22 字]
- 推荐发布标题: [与 # 标题一致]
- 备选标题: [A. ... / B. ... / C. ...]
- 钩子: [35-60 字；只留下一个疑问或反差，不提前给出全文结论]
- 核心观点: [忠实转述原稿核心判断及必要限定；不能另造观点，不要求在正文原句出现]
- 文章原型: [故事推进 / 误区拆解 / 数据反差 / 现象解读 / 方法清单之一]
- 篇幅档位: [严格照输入填写“标准稿”或“深度稿”]
- 免责声明: [沿用输入；没有则留空]

## 正文
[开头段落]

### [第一个转折的小标题]
[段落，关键句加粗]

[配图1]

### [下一个转折的小标题]
[段落……以正文收尾]
)";
}

std::string build_repair_brief(std::string_view conversion_brief, std::string_view previous_draft,
                               const Json& previous_report, int attempt) {
  // The brief is right-stripped so that each appended section follows exactly one blank line.
  std::string out = text::rstrip(conversion_brief);
  out += "\n\n## 上一版草稿\n" + text::strip(previous_draft);
  out += "\n\n## 必须修复的质检问题\n";
  std::vector<std::string> problems;
  // Only findings that needs_repair accepts are listed, which leaves out info findings such as
  // new_numbers. If none qualify, or the report has no findings array, one generic repair line
  // stands in.
  if (previous_report.contains("findings") && previous_report["findings"].is_array())
    for (const Json& f : previous_report["findings"])
      if (needs_repair(f))
        problems.push_back("- " + member_or<std::string>(f, "severity", "") + ": " +
                           member_or<std::string>(f, "message", ""));
  out += problems.empty() ? std::string("- 修复结构与编辑质量问题") : text::join(problems, "\n");

  std::vector<std::string> sequence;
  // image_count is the expected count that evaluate_article writes, so the lock reads [配图1] → … →
  // [配图N]. If the count is 0 or missing, the sequence is empty.
  for (int i = 1; i <= member_or<int>(previous_report, "image_count", 0); ++i)
    sequence.push_back("[配图" + std::to_string(i) + "]");
  out +=
      "\n\n## 配图结构锁（硬约束）\n- 占位符必须各出现一次并严格保持：" +
      text::join(sequence, " → ") +
      "。\n- 每个占位符与紧邻其上方、用于说明该图的自然段是不可拆分的配图锚点块。块内文字可以改写，"
      "但锚点块之间不得交换位置，也不得只移动占位符。";

  out += "\n\n## 第 " + std::to_string(attempt) + " 次自动返修要求\n";
  std::vector<std::string> rules;
  // From the second attempt on, a wider rewrite permission becomes rule 1. That gives 13 numbered
  // rules on attempt 1 and 14 on later attempts.
  if (attempt >= 2)
    rules.push_back("上一次局部返修没有通过。这一次可以重写与配图无关的段落，拆掉媒体报道式的骨架，"
                    "只保留核实过的事实、作者笔记和配图编号，从作者真正关心的问题重新起笔；配图锚点"
                    "块仍然锁定。");
  rules.insert(rules.end(),
               {
                   "内容保真优先：对照原稿的中心判断、因果链和限定条件检查 "
                   "`Meta.核心观点`，可以改变讲法，不能改变立场。",
                   "保留准确的事实、引语和作者笔记里可靠的原话。",
                   "按结构、语气、句式、用词的顺序修复，不做机械的同义词替换。",
                   "钩子和正文开头重复时，保留钩子，正文从一个新的场景、动作、原话或数字重新开始。",
                   "用 `###` "
                   "分节，不用加粗段落冒充小标题，不写口号、条件句壳和总结式段尾；要改的是信息进入"
                   "的方式，而不只是第一个连接词。",
                   "保留作者笔记里的第一人称判断，但不增加新的经历。",
                   "证据的限制只集中交代一次。",
                   "事实数量和篇幅服从档位：标准稿 4-6 个关键事实，深度稿 6-10 "
                   "个；太短就从原稿展开，太长就删支线，不能注水。",
                   "不要“宣布主题—摆证据—下结论”的段落骨架，改从一个年份、一笔开销、一句原话或作者"
                   "的疑问进入。",
                   "先写事实再写判断；不用错别字、俚语、感叹号或虚构的情绪。",
                   "指标和数字必须绑定：收入、营收、利润、占比、同比、估值不能互换；标题和钩子里不"
                   "用破折号，正文最多 1 个。",
                   "删掉意义拔高、模糊归因、填充句、模板化展望、连续的极短句和轮换的代称。",
                   "只改有问题的地方，不新增事实，不做新的检索；输出一篇完整的 Markdown 文章。",
               });
  // Every rule line ends with a newline, so the brief ends with one.
  for (std::size_t i = 0; i < rules.size(); ++i)
    out += std::to_string(i + 1) + ". " + rules[i] + "\n";
  return out;
}

} // namespace tellvane::articles
