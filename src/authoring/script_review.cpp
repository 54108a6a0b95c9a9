#include "authoring/script_review.h"

#include "authoring/chat_client.h"
#include "authoring/parse_topic.h"
#include "support/logging.h"
#include "support/regex.h"
#include "support/text.h"
#include "support/time_util.h"

#include <algorithm>
#include <fmt/format.h>
#include <set>
#include <utility>
#include <vector>

namespace tellvane::authoring {

namespace {

constexpr std::size_t MAX_ISSUES = 12;
constexpr std::size_t MAX_ISSUE_CHARS = 240;
constexpr std::size_t MAX_MESSAGE_CHARS = 500;
constexpr std::size_t MIN_REVISION_CHARS = 200;

constexpr std::string_view REVIEW_RULES = R"(## 本回合身份：频道规范终审编辑

1. 上面的频道 prompt 是本回合唯一的验收标准。本回合不做新选题，不联网，不调用任何工具。
2. 逐条检查刚写好的 content.md 是否符合频道规范。
3. 重点逐张检查每一条图片提示词：必须能独立使用；保持本频道的视觉风格和频道固定文字；写明画幅、版式、对应的脚本段落、画面上的文字和底部小字；不得借用其他频道的名称或视觉元素；不得是被压缩成一句口播概括的残缺提示词。
4. 同时检查标题、Meta、对话、事实边界、数量要求、时长和 Markdown 格式。
5. 只在确有实质违规时改写；已经合格的内容保持原样，不做同义词润色。
6. 改写不得新增原始材料以外的事实、数字、来源或结论，也不得删掉已有的证据边界和限定说法。
7. 需要修改时返回完整的 content.md 正文，不要只返回片段。
8. 严格只输出一个 JSON 对象，不要代码块，不要解释，格式为：
{"changed":true或false,"issues":["简短说明修改点"],"content_md":"修改后的完整正文；无需修改时为空字符串"})";

// A review answer that cannot be used; its text is the message recorded for the user.
class ReviewRejected : public Error {
public:
  explicit ReviewRejected(const std::string& message) : Error(ErrorKind::invalid, message) {}
};

std::string collapse_spaces(std::string_view value) {
  static const Regex spaces(R"(\s+)");
  return text::strip(spaces.replace(value, " "));
}

std::string as_text(const Json& value) {
  if (value.is_null()) return "";
  if (value.is_string()) return value.get<std::string>();
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::vector<std::string> read_issues(const Json& answer) {
  std::vector<std::string> issues;
  auto it = answer.find("issues");
  if (it == answer.end() || !it->is_array()) return issues;
  std::set<std::string> seen;
  for (const auto& value : *it) {
    const std::string issue = collapse_spaces(text::sanitize_utf8(as_text(value)));
    if (issue.empty() || !seen.insert(issue).second) continue;
    issues.push_back(text::cp_cut(issue, MAX_ISSUE_CHARS));
    if (issues.size() == MAX_ISSUES) break;
  }
  return issues;
}

bool starts_with_heading(std::string_view revised) {
  static const Regex heading(R"(^ *#{1,6} +\S)");
  const auto lines = text::split_lines(revised);
  return !lines.empty() && heading.search(lines.front()).has_value();
}

std::size_t count_of(const Json& fingerprint, const char* key) {
  return fingerprint.value(key, std::size_t{0});
}

// The model may fix violations, not shorten the script: a revision that lost scenes, dialogue,
// the Meta section or the title is worse than the draft it replaces.
void check_structure(std::string_view draft, std::string_view revised) {
  const Json before = summarize_content_structure(draft);
  const Json after = summarize_content_structure(revised);
  const std::size_t scenes_before = count_of(before, "scene_prompt_count");
  const std::size_t scenes_after = count_of(after, "scene_prompt_count");
  if (scenes_before > 0 && scenes_after < scenes_before)
    throw ReviewRejected(fmt::format("频道规范终审改写后场景图数量下降（{} → {}），已保留首稿",
                                     scenes_before, scenes_after));
  const std::size_t lines_before = count_of(before, "dialogue_line_count");
  const std::size_t lines_after = count_of(after, "dialogue_line_count");
  if (lines_before > 0 && lines_after < std::max<std::size_t>(1, lines_before * 8 / 10))
    throw ReviewRejected(fmt::format("频道规范终审改写后对话行数明显减少（{} → {}），已保留首稿",
                                     lines_before, lines_after));
  if (before.value("has_meta", false) && !after.value("has_meta", false))
    throw ReviewRejected("频道规范终审改写后丢失 Meta 小节，已保留首稿");
  if (before.value("has_title", false) && !after.value("has_title", false))
    throw ReviewRejected("频道规范终审改写后丢失标题，已保留首稿");
}

Json review_record(std::string_view status, bool changed, const std::vector<std::string>& issues,
                   const std::optional<std::string>& message, const std::string& model) {
  Json record = Json::object();
  record["version"] = 1;
  record["status"] = status;
  record["changed"] = changed;
  record["issues"] = issues;
  if (message) record["message"] = *message;
  record["model"] = model;
  record["reviewed_at"] = time_util::now_seconds();
  return record;
}

} // namespace

ReviewOutcome review_content_md_against_prompt(std::string_view draft, std::string_view material,
                                               const ReviewOptions& options) {
  check_cancel(options.should_cancel);
  const std::string channel_prompt = read_channel_prompt(options.template_key, options.prompt_path);
  const std::string system =
      text::rstrip(channel_prompt) + "\n\n---\n\n" + std::string(REVIEW_RULES);
  const std::string normalised_draft = text::strip(normalize_content_md_escapes(draft));
  const std::string user =
      "请以上面的频道 prompt 为唯一标准，终审下面这份 content.md。原始材料只用来确认不新增事实；"
      "不要推翻重写，也不要重新检索。\n\n【原始材料】\n" +
      std::string(material) + "\n\n【待终审 content.md】\n" + std::string(draft);

  const chat::ChatSettings settings = chat::ChatSettings::from_config();
  std::string message;
  try {
    const chat::ChatReply reply = chat::ChatClient(settings).complete(
        chat::ChatRequest{.messages = Json::array({Json{{"role", "system"}, {"content", system}},
                                                   Json{{"role", "user"}, {"content", user}}}),
                          .max_tokens = chat::SCRIPT_MAX_TOKENS,
                          .thinking = true,
                          .json_object = true});
    check_cancel(options.should_cancel);

    const auto answer = chat::read_review_reply(reply.text());
    if (!answer) throw ReviewRejected("频道规范终审未返回合法 JSON");
    const bool declared_change = answer->value("changed", Json()) == Json(true);
    std::vector<std::string> issues = read_issues(*answer);
    std::string revised = text::strip(as_text(answer->value("content_md", Json())));
    if (declared_change && revised.empty())
      throw ReviewRejected("频道规范终审声明需要修改，但没有返回完整 content.md");

    if (!revised.empty()) {
      revised = normalize_content_md_escapes(clean_model_output(revised));
      if (!starts_with_heading(revised))
        throw ReviewRejected("频道规范终审返回的 content.md 缺少 Markdown 标题");
      const std::size_t minimum =
          std::max(MIN_REVISION_CHARS, text::cp_length(normalised_draft) * 45 / 100);
      if (text::cp_length(revised) < minimum)
        throw ReviewRejected("频道规范终审返回内容明显不完整，已保留首稿");
      check_structure(normalised_draft, revised);
    }

    std::string final_text = revised.empty() ? normalised_draft : std::move(revised);
    const bool changed = final_text != normalised_draft;
    if (!changed) issues.clear();
    if (changed && issues.empty()) issues.push_back("已按频道 prompt.md 修正不符合规范的内容");
    return {std::move(final_text), review_record(changed ? "revised" : "passed", changed, issues,
                                                 std::nullopt, settings.model)};
  } catch (const GenerationCancelled&) {
    throw;
  } catch (const chat::ChatServiceError& e) {
    message = chat::script_failure_message(e);
  } catch (const std::exception& e) {
    message = e.what();
  }
  // A request that failed while the user was stopping ends as a stop, not as a review failure.
  check_cancel(options.should_cancel);
  logging::get("authoring.review")->warn("频道规范终审失败，已保留首稿: {}", message);
  return {
      normalised_draft,
      review_record("failed", false, {}, text::cp_cut(message, MAX_MESSAGE_CHARS), settings.model)};
}

} // namespace tellvane::authoring
