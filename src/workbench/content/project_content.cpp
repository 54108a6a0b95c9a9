#include "workbench/content/project_content.h"

#include "authoring/parse_topic.h"
#include "authoring/reference_text.h"
#include "authoring/search_reference.h"
#include "storage/templates.h"
#include "storage/topic_folders.h"
#include "storage/topic_material.h"
#include "support/error.h"
#include "support/files.h"
#include "support/json_file.h"
#include "support/text.h"

#include <set>
#include <utility>

namespace tellvane::workbench {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t MAX_REVIEW_ISSUES = 12;
constexpr std::size_t MAX_REVIEW_MESSAGE_CHARS = 500;

std::string channel_mode(const std::string& channel_key) {
  if (const auto* channel = templates::current_table()->find(channel_key)) return channel->mode;
  return "video";
}

std::string trimmed_text(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? text::strip(it->get<std::string>())
                                               : std::string();
}

// The list of references.json: the file itself or its "references" member.
const Json* reference_list(const Json& parsed) {
  if (parsed.is_array()) return &parsed;
  if (parsed.is_object())
    if (auto it = parsed.find("references"); it != parsed.end() && it->is_array()) return &*it;
  return nullptr;
}

// The text a reference offers to read: its content, else its snippet, cleaned.
std::string prepared_content(const Json& element) {
  const std::string snippet = trimmed_text(element, "snippet");
  const std::string content = trimmed_text(element, "content");
  return authoring::prepare_reference_content(content.empty() ? snippet : content, snippet);
}

} // namespace

std::optional<Json> content_summary(const fs::path& topic_root, const std::string& channel_key) {
  const fs::path script = topic_root / "content.md";
  std::error_code ec;
  if (!fs::exists(script, ec)) return std::nullopt;
  auto content = files::read_text(script);
  if (!content) throw Error(ErrorKind::internal, "无法读取 " + script.string());
  const auto topic = authoring::parse_topic_text(*content, false, "");
  return Json{{"title", topic.title},
              {"publish_title", topic.publish_title},
              {"topic_score", topic.topic_score},
              {"content_structure", topic.content_structure},
              {"duration", topic.duration},
              {"cover_text", topic.subtitle},
              {"subtitle", topic.subtitle},
              {"hook", topic.hook},
              {"alt_titles", topic.alt_titles},
              {"alt_cover_texts", topic.alt_cover_texts},
              {"alt_hooks", topic.alt_hooks},
              {"alt_leads", topic.alt_leads},
              {"golden_first_lines", topic.golden_first_lines},
              {"emotion_curve", topic.emotion_curve},
              {"rhythm_strategy", topic.rhythm_strategy},
              {"dialogue_count", topic.dialogue.size()},
              {"scene_count", topic.scene_image_prompts.size()},
              {"highlight_count", topic.highlights.size()},
              {"mode", channel_mode(channel_key)},
              {"body_len", text::cp_length(topic.article_body)}};
}

std::string read_brief(const fs::path& topic_root) {
  return storage::read_material(topic_root).value_or("");
}

std::string material_file_name(const fs::path& topic_root) {
  const auto file = storage::material_file(topic_root);
  return file ? file->filename().string() : std::string(storage::MATERIAL_FILE_NAMES[0]);
}

void write_brief(const fs::path& products_dir, const std::string& topic_name,
                 const std::string& channel_key, const std::string& brief) {
  const auto dirs = storage::ensure_topic_dirs(products_dir, topic_name, channel_key);
  const fs::path file = dirs.root / storage::MATERIAL_FILE_NAMES[0];
  if (brief.empty()) {
    std::error_code ec;
    fs::remove(file, ec);
    if (ec) throw Error(ErrorKind::internal, "无法删除 " + file.string() + "：" + ec.message());
    return;
  }
  files::write_atomic(file, brief);
}

Json reference_entries(const fs::path& topic_root) {
  Json entries = Json::array();
  auto parsed = json_file::read(topic_root / "references.json");
  if (!parsed) return entries;
  const Json* list = reference_list(*parsed);
  if (!list) return entries;

  std::set<std::pair<std::string, std::string>> seen; // (address, title)
  for (std::size_t index = 0; index < list->size(); ++index) {
    const Json& element = (*list)[index];
    if (!element.is_object()) continue;
    const std::string title = trimmed_text(element, "title");
    const std::string url = trimmed_text(element, "url");
    const std::string prepared = prepared_content(element);
    const std::string shown = authoring::shorten_snippet(prepared);
    if (title.empty() && url.empty() && shown.empty()) continue;
    if (!seen.emplace(url, title).second) continue;
    auto low = element.find("low_confidence");
    const auto score = authoring::entry_score(element);
    entries.push_back(
        Json{{"source", trimmed_text(element, "source")},
             {"query", trimmed_text(element, "query")},
             {"title", title.empty() ? url : title},
             {"url", url},
             {"snippet", shown},
             {"index", index},
             {"has_content", !prepared.empty()},
             {"content_chars", text::cp_length(prepared)},
             {"score", score ? Json(*score) : Json(nullptr)},
             {"low_confidence", low != element.end() && low->is_boolean() && low->get<bool>()}});
  }
  return entries;
}

Json reference_detail(const fs::path& topic_root, std::int64_t index) {
  const fs::path file = topic_root / "references.json";
  std::error_code ec;
  if (!fs::exists(file, ec)) throw Error(ErrorKind::not_found, "references not found");
  auto text = files::read_text(file);
  auto parsed = text ? json_file::parse(*text) : std::nullopt;
  if (!parsed) throw Error(ErrorKind::not_found, "references not readable");
  const Json* list = reference_list(*parsed);
  if (!list) throw Error(ErrorKind::not_found, "references not found");
  if (index < 0 || static_cast<std::size_t>(index) >= list->size() ||
      !(*list)[static_cast<std::size_t>(index)].is_object())
    throw Error(ErrorKind::not_found, "reference not found");
  std::string content = text::strip(prepared_content((*list)[static_cast<std::size_t>(index)]));
  const std::size_t chars = text::cp_length(content);
  return Json{{"index", index}, {"content", std::move(content)}, {"content_chars", chars}};
}

std::optional<Json> review_entry(const fs::path& topic_root) {
  auto parsed = json_file::read(topic_root / "content_review.json");
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& review = *parsed;
  const std::string status = text::ascii_lower(trimmed_text(review, "status"));
  if (status != "failed" && status != "passed" && status != "revised") return std::nullopt;
  auto changed = review.find("changed");
  Json entry{{"status", status},
             {"changed", status == "revised" && changed != review.end() && changed->is_boolean() &&
                             changed->get<bool>()},
             {"issues", Json::array()}};
  if (auto issues = review.find("issues"); issues != review.end() && issues->is_array())
    for (const auto& issue : *issues) {
      if (entry["issues"].size() >= MAX_REVIEW_ISSUES) break;
      if (!issue.is_string()) continue;
      std::string value = text::strip(issue.get<std::string>());
      if (!value.empty()) entry["issues"].push_back(std::move(value));
    }
  if (auto message = review.find("message"); message != review.end() && message->is_string()) {
    std::string value = text::cp_cut(authoring::collapse_spaces(message->get<std::string>()),
                                     MAX_REVIEW_MESSAGE_CHARS);
    if (!value.empty()) entry["message"] = std::move(value);
  }
  if (auto at = review.find("reviewed_at");
      at != review.end() && at->is_number() && !at->is_boolean())
    entry["reviewed_at"] = *at;
  return entry;
}

} // namespace tellvane::workbench
