#include "authoring/script_prompts.h"

#include <fmt/format.h>

namespace tellvane::authoring {

namespace {

std::string research_rules(int local_article_cap) {
  return fmt::format(
      R"(1. 动笔前先判断用户过去是否写过相似选题；若可能写过，先调用 `my_article_search`，再决定是否调用 `web_search`。
2. 三个检索工具的分工：
   - `my_article_search`：只检索本频道历史成稿（`产物/<当前频道>/**/content.md`），绝不检索其他频道或其他文件夹。
   - `web_search`：按关键词检索最新事实、新闻、数据和公开资料。
   - `read_url`：素材里只要出现可点击的 http/https 链接，就先用它读取原文，不要只凭链接标题或用户摘录去猜；它与 `web_search` 共用参考资料预算。
3. 凡是选题分析、文章、视频脚本、复盘、改写、标题或内容框架等可能与旧作重叠的任务，先调用 `my_article_search`：了解以前写过什么，提炼其核心观点、关键句、案例和文风，避免重复表达；旧作的少量观点或句子只可换一种说法复用；若旧作已用过同一角度，就另找新角度、新案例、新数字或新结论。
4. 以下情况必须调用 `my_article_search`：写新文章、新脚本、新选题、口播稿或封面标题；复盘、改写、重构；长期赛道（商业人物、公司、行业事件、大众健康科普、历史人物、娱乐 IP、体育商业、AI 工具、互联网平台、新能源汽车、跨境电商）；用户提到以前的文章、文风或要求写相似选题；人物、公司、行业、事件、商业逻辑、爆款公式或叙事框架可能与旧作重叠时。
5. 以下情况不需要调用：纯技术、代码或命令问题；简单事实问答；用户明确要求不参考旧文章；翻译、改错别字或排版一小段文字。
6. 检索方法：先提炼主体、别名、公司、产品、行业词、争议点、金额和时间；按主体名检索一次，按行业关键词检索一次，按核心商业逻辑检索一次。系统最多保留 {0} 篇最相似的旧作。不要大段照抄旧作，也不要把旧作内容当成最新事实。复用旧作观点时可以轻轻加一句承接语，例如“上一期我们提到过”“昨天我们聊过”“上个月我们讲过”“去年我们说过类似逻辑”；一篇通常 0–2 次，只在承接旧观点处使用，不得编造日期；分辨不出时间时优先用“之前我们提到过”或“前面聊过类似逻辑”。
7. 涉及最新事实（新闻、数据、政策、公司回应、财报、处罚、价格、排名、时间、金额）时：素材中的链接先用 `read_url` 读取，再用 `web_search` 交叉核实；新事实优先于旧作；不得编造时间、型号或参数。检索要少而精，通常 2–4 次即可，不要为同一细节反复换说法检索；材料和检索结果足够后，下一轮必须直接输出 `content.md` 正文，不再调用任何工具。
8. 输出纪律：不要解释，不要任何多余文本，不要说明思路，不要复述需求，不要客套；第一个 Markdown 标题之前不要有任何内容；最终正文直接从主提示词规定的标题结构开始，前后都不要加说明。)",
      local_article_cap);
}

constexpr std::string_view NO_RESEARCH_RULES =
    R"(1. 下面的输入已经过检索和整理，是完整的事实材料。
2. 不要调用任何工具，也不要补充材料之外的任何外部事实。
3. 按主提示词的要求，直接基于给定材料编辑出最终正文。
4. 不同来源说法冲突时，保留不确定性的表述，不要替任何一方下结论。
5. 不要解释，不要任何多余文本；从第一个 Markdown 标题行起笔。)";

constexpr std::string_view RESEARCH_USER_INSTRUCTION =
    "请根据主提示词输出完整的 `content.md` 结构。创作类任务先调用 `my_article_search` "
    "查看本频道旧作；素材中的链接用 `read_url` 读取原文；涉及新闻、数据、政策、价格、排名、时间、"
    "金额等最新事实时用 `web_search` 核实。检索充分后一次性写出最终正文，不要解释，从第一个“#”"
    "或“##”标题行开始。";

constexpr std::string_view NO_RESEARCH_USER_INSTRUCTION =
    "以下材料已经完整整理，不要再做任何检索。请按主提示词直接输出最终 Markdown 正文，"
    "第一个标题行之前不要有任何内容。";

Json function_tool(std::string_view name, std::string_view description, Json properties,
                   Json required) {
  return Json{{"type", "function"},
              {"function",
               {{"name", name},
                {"description", description},
                {"parameters",
                 {{"type", "object"},
                  {"properties", std::move(properties)},
                  {"required", std::move(required)}}}}}};
}

Json string_param(std::string_view description) {
  return Json{{"type", "string"}, {"description", description}};
}

Json build_tool_definitions() {
  Json tools = Json::array();
  tools.push_back(function_tool(
      "my_article_search",
      "只检索本频道已完成的历史成稿（产物/<当前频道>/**/"
      "content.md），用于了解以前写过的观点、文风、"
      "关键句和案例，避免重复。query 应组合主体、行业、事件、商业逻辑或叙事框架，不要照抄标题；"
      "limit 由系统限制在联网参考上限的约 30%；min_score 建议 0.45 或 0.5。",
      Json{{"query", string_param("检索词：主体、行业、事件、商业逻辑或叙事框架的组合")},
           {"limit", {{"type", "integer"}, {"description", "最多返回几篇旧作"}}},
           {"search_type",
            {{"type", "string"},
             {"enum", {"keyword", "semantic", "hybrid"}},
             {"default", "hybrid"},
             {"description", "检索方式"}}},
           {"fields",
            {{"type", "array"},
             {"items", {{"type", "string"}}},
             {"default", {"title", "content", "summary", "tags"}},
             {"description", "检索的字段"}}},
           {"return_quotes",
            {{"type", "boolean"}, {"default", true}, {"description", "是否返回可引用的原句"}}},
           {"return_summary",
            {{"type", "boolean"}, {"default", true}, {"description", "是否返回摘要"}}},
           {"min_score",
            {{"type", "number"},
             {"default", 0.45},
             {"description", "最低相似度，建议 0.45 或 0.5"}}}},
      Json{"query"}));
  tools.push_back(function_tool(
      "douyin_topic_scorer",
      "动笔前判断选题是否具备抖音爆款潜力：参考频道主提示词、本地频道模板和 TLVN-Prompt/customers "
      "下的客户提示词，从大众熟悉度、钱的数字、反差强度、结局危机和系列潜力打分。",
      Json{{"topic", string_param("选题")}, {"brief", string_param("素材摘要")}}, Json{"topic"}));
  tools.push_back(function_tool(
      "script_viral_doctor",
      "体检已写好的 content.md 草稿：前 5 秒钩子、节奏、标题与封面、口语感、AI 腔和合规风险，"
      "并给出可替换的句子。",
      Json{{"content_md", string_param("content.md 草稿全文")},
           {"brief", string_param("原始素材")}},
      Json{"content_md"}));
  tools.push_back(function_tool(
      "title_cover_ab_generator",
      "为抖音生成发布标题、封面主标题和副标题的 A/B 方案，附点击理由、风险和推荐顺序。",
      Json{{"content_md", string_param("content.md 全文")},
           {"platform", {{"type", "string"}, {"default", "douyin"}, {"description", "发布平台"}}},
           {"count", {{"type", "integer"}, {"default", 8}, {"description", "方案组数，建议 5–8"}}}},
      Json{"content_md"}));
  tools.push_back(function_tool(
      "web_search",
      "联网检索与选题相关的公开事实（人物经历、时间线、最新事件、行业数据、产品动态、商业历史），"
      "用于核实和补充；其他来源无法核实的内容要保留审慎措辞。",
      Json{{"query", string_param("中文或英文检索词；每次换一个新角度，够用就停")}},
      Json{"query"}));
  tools.push_back(function_tool(
      "read_url",
      "打开并阅读用户素材中链接的网页（新闻、报告、公告、文章），核实门店、比例、金额、时间线和"
      "各方回应；素材中有可点击链接时优先使用，再用 web_search 交叉核实；与 web_search "
      "共用参考资料预算。",
      Json{{"url", string_param("以 http:// 或 https:// 开头的完整网址")}}, Json{"url"}));
  return tools;
}

std::string thousands(int value) {
  std::string digits = std::to_string(value);
  for (int i = static_cast<int>(digits.size()) - 3; i > 0; i -= 3)
    digits.insert(static_cast<std::size_t>(i), ",");
  return digits;
}

} // namespace

std::string script_system_prompt(std::string_view channel_prompt, bool allow_research,
                                 int local_article_cap) {
  const std::string rules =
      allow_research ? research_rules(local_article_cap) : std::string(NO_RESEARCH_RULES);
  return fmt::format("{}\n\n---\n\n## 本回合附加说明\n\n{}", channel_prompt, rules);
}

std::string script_user_message(std::string_view material, bool allow_research) {
  const std::string_view instruction =
      allow_research ? RESEARCH_USER_INSTRUCTION : NO_RESEARCH_USER_INSTRUCTION;
  return fmt::format("{}\n\n{}", instruction, material);
}

const Json& script_tool_definitions() {
  static const Json tools = build_tool_definitions();
  return tools;
}

std::string reference_budget_message(int reference_cap, int content_char_cap) {
  return fmt::format("联网检索预算已用完：本次最多保留 {} 条参考，累计原文上限 {} "
                     "字符。请基于现有材料和已返回的工具结果，直接输出完整 `content.md` "
                     "正文，不要再调用任何工具。",
                     reference_cap, thousands(content_char_cap));
}

std::string write_now_message(std::string_view reason) {
  return fmt::format(
      "{}不要再调用任何工具，直接输出完整 `content.md` "
      "正文。不要解释，不要多余文本；从约定的第一个 Markdown 标题行起笔，其前不要任何"
      "段落。",
      reason);
}

} // namespace tellvane::authoring
