/*
 * Gathers channel and customer prompt files into one size-capped context, then runs four content
 * tools on it. Each tool builds a rule-based fallback result, sends the model a prompt that embeds
 * that context, and returns either the model's JSON or the fallback. SourceCollector removes
 * duplicate files and truncates long ones, and prompt_context joins what it collects under a
 * character cap. ask_model is the only route to the model and reloads the runtime config on every
 * call. After the model answers, script_viral_doctor recomputes overall_score from the scorecard,
 * whichever result came back.
 */
#include "authoring/content_tools.h"

#include "authoring/chat_client.h"
#include "storage/config.h"
#include "storage/templates.h"
#include "support/files.h"
#include "support/json_file.h"
#include "support/regex.h"
#include "support/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fmt/format.h>
#include <initializer_list>
#include <set>
#include <system_error>
#include <utility>

namespace tellvane::authoring {

namespace {

namespace fs = std::filesystem;

// fell_back writes these warnings into the result's "warning" field, next to "model_used": false.
constexpr std::string_view WARNING_NO_KEY = "未配置 DEEPSEEK_API_KEY，已使用本地规则兜底。";
constexpr std::string_view WARNING_NO_JSON = "模型未返回合法 JSON，已使用本地规则兜底。";

// --- prompt sources --------------------------------------------------------------------------

std::vector<fs::path> sorted_subfolders(const fs::path& folder) {
  // Errors are swallowed: a missing or unreadable folder yields an empty list, so an absent
  // customers folder is not an error.
  std::vector<fs::path> out;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return out;
  // An iteration error ends the loop early and keeps the folders found so far.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_directory(ec)) out.push_back(it->path());
  // Sorting fixes the order of sources across filesystems, and with it the order in which
  // prompt_context truncates them.
  std::sort(out.begin(), out.end());
  return out;
}

// The folder the user home sits in. The home may be given with a trailing separator, whose
// parent_path() would be the home itself.
fs::path folder_above_home() {
  std::error_code ec;
  fs::path home = fs::absolute(config::locations().PROJECT_ROOT, ec).lexically_normal();
  // Example: "/home/u/" normalizes to a path with an empty filename, so it becomes "/home/u" first
  // and the result is "/home" rather than "/home/u".
  if (!home.has_filename()) home = home.parent_path();
  return home.parent_path();
}

// Keeps PromptSources in the order add is called. A file is only marked as seen once it has
// yielded non-empty text.
class SourceCollector {
public:
  void add(std::string label, const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return;
    // The current channel's prompt is also one of the channel folders; comparing resolved paths
    // keeps a symlinked or differently spelled copy from being counted twice.
    fs::path resolved = fs::weakly_canonical(path, ec);
    // If the path cannot be resolved, lexical normalization still lets identical spellings be
    // deduplicated.
    if (ec) resolved = path.lexically_normal();
    if (seen_.count(resolved)) return;
    auto raw = files::read_text(path);
    if (!raw) return;
    std::string body = text::strip(text::sanitize_utf8(*raw));
    if (body.empty()) return;
    // Marking the path only after the emptiness check means unreadable or blank files leave no
    // trace in seen_.
    seen_.insert(resolved);
    // The cut counts code points, and the marker is appended after the cut, so a truncated body is
    // slightly longer than MAX_CONTENT_CHARS.
    if (text::cp_length(body) > MAX_CONTENT_CHARS)
      body = text::cp_cut(body, MAX_CONTENT_CHARS) + "\n\n[...已截断...]";
    sources_.push_back(PromptSource{std::move(label), path, std::move(body)});
  }

  // Moves the list out, so it is meant to be called once, after the last add.
  std::vector<PromptSource> take() { return std::move(sources_); }

private:
  std::set<fs::path> seen_;
  std::vector<PromptSource> sources_;
};

// --- text helpers ------------------------------------------------------------------------------

bool contains_any(std::string_view haystack, std::initializer_list<std::string_view> words) {
  // A plain substring test on UTF-8 bytes, so a Chinese word matches anywhere, including inside a
  // longer word.
  return std::any_of(words.begin(), words.end(), [&](std::string_view word) {
    return haystack.find(word) != std::string_view::npos;
  });
}

bool has_digit(std::string_view haystack) {
  // Static, so the pattern is compiled once and shared by every call.
  static const Regex digit(R"(\d)");
  return digit.search(haystack).has_value();
}

double round1(double value) {
  // Example: 3.14 becomes 3.1, and 2.25 becomes 2.3 because std::round sends halves away from
  // zero.
  return std::round(value * 10.0) / 10.0;
}

// Long inputs keep their head and their tail: a script's opening and its call to action both
// matter to the tools.
std::string clip(std::string_view input, std::size_t limit = MAX_CONTENT_CHARS) {
  std::string body = text::strip(input);
  const std::size_t length = text::cp_length(body);
  if (length <= limit) return body;
  // Example: with a limit of 10 and 25 code points, the first 5 and the last 5 are kept around the
  // marker. With an odd limit such as 11, only 10 are kept.
  const std::size_t half = limit / 2;
  return text::cp_cut(body, half) + "\n\n[...中间已截断...]\n\n" +
         std::string(std::string_view(body).substr(text::cp_offset(body, length - half)));
}

std::string clean_input(std::string_view input) {
  // Invalid UTF-8 is repaired before stripping, so the whitespace trim sees valid text.
  return text::strip(text::sanitize_utf8(input));
}

std::string context_block(const std::optional<std::string>& template_key) {
  std::string context = prompt_context(template_key);
  // When no prompts exist, a placeholder keeps the section present in the model's prompt.
  return "本地频道/客户 prompt 摘要：\n" + (context.empty() ? std::string("（无）") : context);
}

Json score_item(std::string_view name, Json score, std::string_view reason) {
  return Json{{"name", name}, {"score", std::move(score)}, {"reason", reason}};
}

// --- the model call ----------------------------------------------------------------------------

Json fell_back(Json fallback, std::string warning) {
  // Overwrites any "model_used" or "warning" the fallback already had.
  fallback["model_used"] = false;
  fallback["warning"] = std::move(warning);
  return fallback;
}

Json ask_model(std::string_view system, std::string user, Json fallback) {
  // Reloading on every call picks up a key configured while the program runs.
  config::reload_runtime_config();
  const chat::ChatSettings settings = chat::ChatSettings::from_config();
  // Without a usable key, no request is made and the fallback comes back at once.
  if (!settings.available()) return fell_back(std::move(fallback), std::string(WARNING_NO_KEY));
  chat::ChatReply reply;
  try {
    reply = chat::ChatClient(settings).complete(
        chat::ChatRequest{.messages = Json::array({Json{{"role", "system"}, {"content", system}},
                                                   Json{{"role", "user"}, {"content", user}}}),
                          .max_tokens = chat::TOOL_MAX_TOKENS,
                          .thinking = false});
  } catch (const chat::ChatServiceError& e) {
    return fell_back(std::move(fallback),
                     fmt::format("模型调用失败，已使用本地规则兜底：{}", e.what()));
  }
  auto result = chat::read_tool_reply(reply.text());
  // The model's object replaces the fallback entirely; no fallback fields are merged into it.
  if (!result) return fell_back(std::move(fallback), std::string(WARNING_NO_JSON));
  // A "model_used" the model wrote itself is kept as it is.
  if (!result->contains("model_used")) (*result)["model_used"] = true;
  return std::move(*result);
}

// --- topic scorer ------------------------------------------------------------------------------

std::string topic_verdict(double score) {
  // Three tiers: 4 and above, 3 up to 4, and everything below 3.
  if (score >= 4) return "建议生成";
  if (score >= 3) return "先改角度";
  return "暂不建议生成";
}

// --- script doctor -----------------------------------------------------------------------------

// A score the model may have written as a number or as numeric text; anything else is ignored.
std::optional<double> score_value(const Json& item) {
  if (!item.is_object()) return std::nullopt;
  auto it = item.find("score");
  if (it == item.end()) return std::nullopt;
  if (it->is_number()) return it->get<double>();
  if (!it->is_string()) return std::nullopt;
  const std::string written = text::strip(it->get_ref<const std::string&>());
  if (written.empty()) return std::nullopt;
  // from_chars, not strtod: the reading must not follow the process locale's decimal mark.
  double value = 0;
  const char* end = written.data() + written.size();
  const auto [stop, error] = std::from_chars(written.data(), end, value);
  // The text is already stripped, so " 0.5 " parses. "0.5分" fails because stop is not at the end,
  // "inf" and "nan" fail the finiteness test, and "+1" fails because from_chars rejects a leading
  // plus.
  if (error != std::errc() || stop != end || !std::isfinite(value)) return std::nullopt;
  return value;
}

// The card decides the overall score, not the model's own sum: models add up the items or use
// another scale, and the channels' cards have from four to six dimensions.
void average_scorecard(Json& result) {
  auto it = result.find("scorecard");
  // No card, a non-array card or an empty card leaves overall_score as the result had it.
  if (it == result.end() || !it->is_array() || it->empty()) return;
  double sum = 0;
  int counted = 0;
  for (const auto& item : *it) {
    if (auto value = score_value(item)) {
      // Out-of-range scores are clamped, so an item scored on a 1–10 scale counts as full marks.
      sum += std::clamp(*value, 0.0, 1.0);
      ++counted;
    }
  }
  // Example: scores 1, 0.5, 0 and "0.5" sum to 2.0 over 4 items, and 0.5 × 5 gives 2.5. Items
  // without a usable score are skipped, and if none is usable the model's overall_score stays.
  if (counted > 0) result["overall_score"] = round1(sum / counted * 5.0);
}

std::string first_lines(std::string_view content, std::size_t count) {
  std::vector<std::string> kept;
  for (auto& line : text::split_lines(content)) {
    if (text::is_blank(line)) continue;
    kept.push_back(std::move(line));
    // The size check only runs after a push, so a count of 0 keeps every non-blank line.
    if (kept.size() == count) break;
  }
  return text::join(kept, "\n");
}

// --- title and cover A/B -----------------------------------------------------------------------

std::string base_title(std::string_view content) {
  for (const auto& raw : text::split_lines(content)) {
    const std::string line = text::strip(raw);
    // Lines that are not headings are skipped, so the first heading may come after ordinary text.
    if (line.empty() || line.front() != '#') continue;
    // A line made only of '#' gives npos here, and min turns that into an empty title.
    const std::size_t marks = std::min(line.find_first_not_of('#'), line.size());
    const std::string title = text::strip(std::string_view(line).substr(marks));
    if (!title.empty()) return title;
    // Only the first heading counts: an empty one like "###" ends the search with the default
    // title.
    break;
  }
  return "这一期视频";
}

} // namespace

std::vector<PromptSource> collect_prompt_sources(const std::optional<std::string>& template_key) {
  SourceCollector sources;
  // A blank key is treated as no channel.
  if (template_key && !text::is_blank(*template_key)) {
    try {
      // Adding the current channel first gives it this label, and it makes the templates loop drop
      // that same file as a duplicate.
      sources.add("当前频道：" + *template_key, templates::get_template(*template_key).prompt_path);
    } catch (const std::exception&) {
      // Without a channel the tools still have every other prompt to go by.
    }
  }
  for (const auto& folder : sorted_subfolders(config::locations().TEMPLATES_DIR))
    sources.add("项目模板：" + folder.filename().string(), folder / "prompt.md");
  // The layout is customers/<customer>/<folder>/prompt.md. Folders without that file are skipped
  // by add.
  const fs::path customers = folder_above_home() / "TLVN-Prompt" / "customers";
  for (const auto& customer : sorted_subfolders(customers))
    for (const auto& folder : sorted_subfolders(customer))
      sources.add("客户Prompt：" + customer.filename().string() + "/" + folder.filename().string(),
                  folder / "prompt.md");
  return sources.take();
}

std::string prompt_context(const std::optional<std::string>& template_key, std::size_t limit) {
  std::vector<std::string> pieces;
  // Signed totals let the room calculation below go negative instead of wrapping around.
  long long total = 0;
  const auto cap = static_cast<long long>(limit);
  for (const auto& source : collect_prompt_sources(template_key)) {
    const std::string header = "\n### " + source.label + "\n路径：" + source.path.string() + "\n";
    std::string piece = header + source.text;
    auto length = static_cast<long long>(text::cp_length(piece));
    if (total + length > cap) {
      // Example: with a cap of 50000, a total of 48000 and a 30-character header, room is 1930, so
      // the text is cut to 1930 code points plus a marker. The 40 reserves space for that marker.
      const long long room = cap - total - static_cast<long long>(text::cp_length(header)) - 40;
      // When too little room is left, collection stops and no later, smaller source is tried.
      if (room <= 400) break;
      piece =
          header + text::cp_cut(source.text, static_cast<std::size_t>(room)) + "\n[...已截断...]";
      length = static_cast<long long>(text::cp_length(piece));
    }
    pieces.push_back(std::move(piece));
    total += length;
    // The "\n" separators added by join are not counted against the cap.
    if (total >= cap) break;
  }
  // Stripping drops the newline that opens the first header.
  return text::strip(text::join(pieces, "\n"));
}

Json douyin_topic_scorer(std::string_view topic_text, std::string_view brief_text,
                         const std::optional<std::string>& template_key) {
  const std::string topic = clean_input(topic_text);
  const std::string brief = clean_input(brief_text);
  const std::string both = topic + "\n" + brief;

  const bool money =
      has_digit(both) || contains_any(both, {"万", "亿", "元", "收入", "估值", "身价", "亏损",
                                             "罚款", "成本", "利润", "收益", "融资"});
  const bool contrast = contains_any(both, {"突然", "反差", "翻车", "下滑", "卖不动", "危机",
                                            "衰落", "逆袭", "转折", "崩", "焦虑", "淘汰"});
  const bool familiar =
      contains_any(both, {"抖音", "微信", "华为", "小米", "比亚迪", "网红", "明星", "短剧", "AI",
                          "大厂", "品牌", "平台", "大众", "热搜", "爆火", "雷军"}) ||
      text::cp_length(topic) <= 18;
  const bool ending = contains_any(both, {"结局", "后来", "现在", "为什么", "怎么办", "被罚",
                                          "裁员", "关店", "倒闭", "搬家", "淘汰", "出局", "变了"});
  const int signals = int(money) + int(contrast) + int(familiar) + int(ending);
  // The bonus grows with the combined length and reaches its 0.8 ceiling at 640 code points.
  const double length_bonus = std::min(0.8, static_cast<double>(text::cp_length(both)) / 800.0);
  // Example: 3 signals and 400 code points give 3.15 + 0.5 = 3.65, which rounds to 3.7, the middle
  // tier. All four signals with the full bonus reach exactly 5.0.
  const double score = std::clamp(round1(1.05 * signals + length_bonus), 0.0, 5.0);

  // The card marks each signal 0 or 1 and gives the fifth item a fixed 0.5. total_score comes from
  // the formula above, not from the card.
  Json fallback = {
      {"tool", "douyin_topic_scorer"},
      {"topic", topic},
      {"total_score", score},
      {"verdict", topic_verdict(score)},
      {"scorecard",
       Json::array({score_item("大众熟悉度", familiar ? 1 : 0,
                               familiar ? "能快速建立认知锚点" : "缺少大众熟悉主体"),
                    score_item("钱的数字", money ? 1 : 0,
                               money ? "已有钱/数字线索" : "需要补收入、估值、成本、亏损等数字"),
                    score_item("反差强度", contrast ? 1 : 0,
                               contrast ? "已有转折/危机词" : "需要从成长史改成反差或危机"),
                    score_item("结局危机", ending ? 1 : 0,
                               ending ? "已有变化/结果线索" : "需要补现在怎么样、谁赚谁亏"),
                    score_item("横向扩展", 0.5, "可继续判断是否能做成系列")})},
      {"best_angle", topic + "：为什么突然变了，谁赚到了，谁承担代价？"},
      {"rewrite_suggestions",
       Json::array({"把题目改成「为什么突然变了」而不是「是谁/有什么成就」。",
                    "补一个可核验的钱的数字：收入、估值、亏损、罚款、成本或收益变化。",
                    "把结尾落到一类人、一个行业或同类账号可复用的系列方向。"})}};

  // The brief is clipped but the topic is sent whole.
  std::string user =
      "请结合下面的本地频道/客户 prompt，判断这个选题是否值得在抖音做成短视频。只输出一个 JSON "
      "对象，字段：tool（固定为 \"douyin_topic_scorer\"）、topic、total_score（0-5 分）、verdict、"
      "scorecard（数组，每项含 name、score、reason）、best_angle、hook_candidates、"
      "rewrite_suggestions、risk_flags、prompt_sources_used。\n\n" +
      context_block(template_key) + "\n\n选题：" + topic + "\n\n材料：\n" + clip(brief);
  return ask_model("你是抖音爆款选题策划师。只输出 JSON，不要 Markdown。", std::move(user),
                   std::move(fallback));
}

Json script_viral_doctor(std::string_view content_text,
                         const std::optional<std::string>& template_key,
                         std::string_view brief_text) {
  // The content is sanitized but, unlike the brief, not stripped.
  const std::string content = text::sanitize_utf8(content_text);
  const std::string brief = clean_input(brief_text);

  // Any 【…】 bracket, such as a role label, counts as dialogue structure.
  static const Regex role_mark("【[^】]+】");
  const bool dialogue = role_mark.search(content).has_value();
  const bool numbers = has_digit(content) || contains_any(content, {"万", "亿", "%", "元"});
  // Only the first 20 non-blank lines are searched for a hook.
  const bool hook = contains_any(first_lines(content, 20), {"为什么", "突然", "其实", "不是", "钱",
                                                            "危机", "想不到", "没想到", "竟然"});
  const bool contrast =
      contains_any(content, {"突然", "反差", "翻车", "危机", "逆袭", "转折", "崩", "淘汰", "没落",
                             "失速", "衰落", "出局", "误区", "颠覆", "意外"});
  const bool call_to_action = contains_any(
      content, {"关注", "点赞", "评论", "收藏", "转发", "下一期", "下期", "系列", "追更", "三连"});

  // A missed check scores 0.5, except for the call to action, which drops to 0.
  const Json scorecard = Json::array(
      {score_item("开头钩子", hook ? 1.0 : 0.5,
                  hook ? "前 5 秒已甩出反差/疑问" : "前 5 秒不够抓人，首句直接抛反差或疑问"),
       score_item("信息密度", numbers ? 1.0 : 0.5,
                  numbers ? "有具体数字/案例/证据支撑" : "缺少具体数字、案例或证据等硬信息"),
       score_item("反差冲突", contrast ? 1.0 : 0.5,
                  contrast ? "已有反差/转折/颠覆点" : "冲突偏弱，建议强化反差或意外感"),
       score_item("节奏留存", dialogue ? 1.0 : 0.5,
                  dialogue ? "分镜/对话结构清晰，节奏不拖" : "缺少分镜/分段，节奏容易拖"),
       score_item("结尾引导", call_to_action ? 1.0 : 0.0,
                  call_to_action ? "结尾已有关注/点赞/系列引导" : "结尾缺少引导关注/点赞的 CTA")});
  // Example: all checks hit gives 5.0, and none hit gives 4 × 0.5 = 2.0. Because the card has five
  // items on a 0–1 scale, this sum equals the average × 5 that average_scorecard computes later.
  double sum = 0;
  for (const auto& item : scorecard)
    sum += item["score"].get<double>();

  Json fallback = {
      {"tool", "script_viral_doctor"},
      {"overall_score", round1(std::min(5.0, sum))},
      {"scorecard", scorecard},
      {"verdict", "可发布但建议再打磨"},
      {"top_issues",
       Json::array({Json{{"severity", "medium"},
                         {"where", "前 5 秒"},
                         {"issue", "需要确保第一句话直接抛出反差或疑问"},
                         {"fix", "改成「很多人以为 X，其实真正赚钱/翻车的是 Y」。"}}})},
      {"rewrite_samples",
       Json{{"hooks",
             Json::array({"你以为这件事只是热闹，其实背后是一笔很现实的账。",
                          "这家公司最反常识的地方，不是它怎么火的，而是它为什么突然不灵了。",
                          "先别急着下结论，真正改变结局的是后面这个数字。"})}}},
      {"checks", Json{{"has_dialogue", dialogue}, {"has_numbers", numbers}}}};

  std::string user =
      "请结合下面的本地频道/客户 prompt，给这份短视频脚本做爆款潜力和抖音合规体检。只输出一个 "
      "JSON 对象，字段：tool（固定为 \"script_viral_doctor\"）、overall_score（0-5 分）、"
      "scorecard（数组，每项含 name、score、reason）、verdict、top_issues（数组，每项含 severity、"
      "where、issue、fix）、hook_diagnosis、rhythm_diagnosis、title_cover_diagnosis、"
      "compliance_flags、rewrite_samples（含 hooks、titles、transitions、ending_cta）、"
      "prompt_sources_used。\n"
      "scorecard 优先使用上面 prompt 里该频道《赛道评分卡》的维度（通常 4-6 "
      "项，例如痛点强度、数据可核验性、合规安全、反差强度）；只有找不到《赛道评分卡》时，才用 "
      "开头钩子 / 信息密度 / 反差冲突 / 节奏留存 / 结尾引导 这五项。每项 score 取 0-1（可以给 "
      "0.5）；overall_score 是各项平均达成度 × 5，不是各项相加。\n\n" +
      context_block(template_key) + "\n\n原始 brief：\n" + clip(brief) + "\n\ncontent.md：\n" +
      clip(content);
  Json result = ask_model("你是短视频脚本爆款体检师和抖音合规编辑。只输出 JSON。", std::move(user),
                          std::move(fallback));
  // Runs on the fallback as well as on the model's answer, so the overall score always follows the
  // card whenever the card is usable.
  average_scorecard(result);
  return result;
}

Json title_cover_ab_generator(std::string_view content_text,
                              const std::optional<std::string>& template_key,
                              std::string_view platform_text, int count) {
  const std::string content = text::sanitize_utf8(content_text);
  const std::string platform = text::sanitize_utf8(platform_text);
  // Example: 0 becomes 8, 20 becomes 12, and 1 or any negative number becomes 3. The fallback
  // still holds a single variant whatever this number is.
  const int variants = std::clamp(count == 0 ? 8 : count, 3, 12);
  const std::string base = base_title(content);

  Json fallback = {
      {"tool", "title_cover_ab_generator"},
      {"platform", platform},
      {"recommended_index", 0},
      {"variants",
       Json::array({Json{{"video_title", text::cp_cut(base + "，真正的转折点是什么？", 30)},
                         {"cover_title", text::cp_cut(base, 14)},
                         {"cover_subtitle", "一笔账讲清楚"},
                         {"hook_type", "反差+数字"},
                         {"why", "用疑问和账本感提升点击欲"},
                         {"risk", "低"}}})}};

  std::string user =
      fmt::format("请为 {} 生成 {} 组标题/封面 A/B 方案。", platform, variants) +
      "只输出一个 JSON 对象，字段：tool（固定为 \"title_cover_ab_generator\"）、platform、"
      "recommended_index、variants（数组，每项含 video_title（不超过 30 字）、cover_title（不超过 "
      "16 字）、cover_subtitle（8-22 字）、hook_type、why、risk、compliance_note）。标题要口语化、"
      "具体、有点击欲，不夸张，不用违禁词。\n\n" +
      context_block(template_key) + "\n\ncontent.md：\n" + clip(content);
  return ask_model("你是抖音标题与封面 A/B 测试策划师。只输出 JSON。", std::move(user),
                   std::move(fallback));
}

Json post_publish_replay(std::string_view topic_text,
                         const std::optional<std::string>& template_key,
                         std::string_view content_text, const Json& release_links,
                         std::string_view metrics_text) {
  const std::string topic = clean_input(topic_text);
  const std::string content = text::sanitize_utf8(content_text);
  const std::string metrics = text::sanitize_utf8(metrics_text);
  // A null value becomes an empty array. Any other non-array value is sent as it is but counted as
  // 0 links below.
  const Json links = release_links.is_null() ? Json::array() : release_links;

  Json fallback = {
      {"tool", "post_publish_replay"},
      {"verdict", "需要补充播放、完播、点赞、评论等数据后复盘"},
      {"likely_reason", "当前仅有投放链接，缺少表现指标。"},
      {"next_actions",
       Json::array({"粘贴抖音后台的播放量、2秒跳出、5秒留存、完播率、点赞评论转发数据。",
                    "对比标题封面版本，判断点击问题还是内容留存问题。",
                    "若评论有争议点，把争议点横向扩展成下一条选题。"})},
      {"series_ideas", Json::array({topic + " 的同类横向系列"})},
      {"release_links_count", links.is_array() ? links.size() : 0}};

  std::string user =
      "请结合下面的本地频道/客户 prompt，复盘这条已发布短视频的数据表现。只输出一个 JSON "
      "对象，字段：tool（固定为 \"post_publish_replay\"）、verdict、performance_read、"
      "likely_reason、problem_type（选题/标题封面/前5秒/中段节奏/发布时间/平台匹配/数据不足 "
      "之一）、next_actions、series_ideas、title_cover_adjustments、data_to_collect。\n\n" +
      context_block(template_key) + "\n\n主题：" + topic + "\n\n投放链接：\n" +
      json_file::dump(links) + "\n\n用户粘贴的数据/备注：\n" + clip(metrics) +
      "\n\ncontent.md：\n" + clip(content);
  return ask_model("你是短视频发布数据复盘顾问。只输出 JSON。", std::move(user),
                   std::move(fallback));
}

std::string tool_result_json(const Json& result) {
  return json_file::dump(result, 2);
}

} // namespace tellvane::authoring
