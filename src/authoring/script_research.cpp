#include "authoring/script_research.h"

#include "authoring/content_tools.h"
#include "authoring/linked_pages.h"
#include "authoring/reference_text.h"
#include "authoring/script_prompts.h"
#include "authoring/web_search.h"
#include "support/json_file.h"
#include "support/text.h"

#include <algorithm>

namespace tellvane::authoring {

namespace {

constexpr std::size_t NOTICE_DETAIL_MAX_CHARS = 500;

std::string text_arg(const Json& args, const char* key, std::string_view fallback = "") {
  auto it = args.find(key);
  if (it != args.end() && it->is_string()) return it->get<std::string>();
  return std::string(fallback);
}

// A value the model sent as text, or else the fallback when the text is blank.
std::string text_arg_or(const Json& args, const char* key, std::string_view fallback) {
  std::string value = text_arg(args, key);
  return text::is_blank(value) ? std::string(fallback) : value;
}

std::optional<int> int_arg(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<int>();
}

bool bool_arg(const Json& args, const char* key, bool fallback) {
  auto it = args.find(key);
  return it != args.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

// The characters a reference adds to the generation's reading.
long long reference_size(const SearchReference& reference) {
  const std::string content = text::strip(reference.content);
  return static_cast<long long>(
      text::cp_length(content.empty() ? text::strip(reference.snippet) : content));
}

bool read_failed(const std::vector<SearchReference>& found) {
  return std::all_of(found.begin(), found.end(), [](const SearchReference& r) {
    return r.content.starts_with(URL_FETCH_ERROR_PREFIX);
  });
}

} // namespace

SearchNotice SearchNotice::make(std::string_view tool, std::string_view target,
                                std::string_view reason) {
  std::string detail = collapse_spaces(reason);
  if (text::cp_length(detail) > NOTICE_DETAIL_MAX_CHARS)
    detail = text::cp_cut(detail, NOTICE_DETAIL_MAX_CHARS) + "…";
  return SearchNotice{std::string(tool), text::strip(target), std::move(detail)};
}

Json SearchNotice::to_json() const {
  return Json{{"tool", tool}, {"target", target}, {"detail", detail}};
}

ScriptResearch::ScriptResearch(ResearchContext context)
    : context_(std::move(context)), material_urls_(material_urls(context_.material)),
      local_article_cap_(max_local_article_references(context_.reference_cap)) {}

bool ScriptResearch::is_research_tool(std::string_view name) {
  return name == "web_search" || name == "read_url";
}

std::string ScriptResearch::budget_message() const {
  return reference_budget_message(context_.reference_cap, context_.content_char_cap);
}

std::string ScriptResearch::run(const chat::ToolCall& call) {
  Json args = Json::object();
  if (!text::is_blank(call.arguments)) {
    auto parsed = json_file::parse(call.arguments);
    if (!parsed || !parsed->is_object())
      return "无法解析 function 参数: " + json_file::dump(Json(call.arguments), -1);
    args = std::move(*parsed);
  }
  if (call.name == "web_search") return web_search(args);
  if (call.name == "read_url") return read_url(args);
  if (call.name == "my_article_search") return my_article_search(args);
  if (call.name == "douyin_topic_scorer" || call.name == "script_viral_doctor" ||
      call.name == "title_cover_ab_generator")
    return content_tool(call.name, args);
  return "未知工具: " + call.name;
}

int ScriptResearch::remaining_references() const {
  return context_.reference_cap - static_cast<int>(context_.references->size());
}

bool ScriptResearch::budget_spent() const {
  return remaining_references() <= 0 || kept_chars_ >= context_.content_char_cap;
}

void ScriptResearch::stage(std::string_view key) const {
  if (context_.on_stage) context_.on_stage(key);
}

void ScriptResearch::notice(std::string_view tool, std::string_view target,
                            std::string_view reason) const {
  if (context_.on_search_notice)
    context_.on_search_notice(SearchNotice::make(tool, target, reason));
}

std::string ScriptResearch::web_search(const Json& args) {
  const std::string query = text::strip(text_arg(args, "query"));
  stage("search");
  if (!context_.references) return run_web_search(query, context_.tavily_topic);
  if (budget_spent()) {
    budget_exhausted_ = true;
    return budget_message();
  }
  auto result =
      run_web_search_with_references(query, context_.tavily_topic, remaining_references());
  if (result.references.empty()) notice("web_search", query, result.text);
  return keep_within_budget(result.references, query, result.text);
}

std::string ScriptResearch::read_url(const Json& args) {
  const std::string url = text::strip(text_arg(args, "url"));
  stage("search");
  if (context_.references && budget_spent()) {
    budget_exhausted_ = true;
    return budget_message();
  }
  const int max_results = context_.references ? remaining_references() : context_.reference_cap;
  const auto found =
      collect_model_url_references(url, material_urls_, static_cast<std::size_t>(max_results));
  if (read_failed(found))
    notice("read_url", url,
           found.empty() ? std::string(READ_URL_EMPTY_MESSAGE) : found.front().content);
  if (!context_.references)
    return found.empty() ? std::string(READ_URL_EMPTY_MESSAGE)
                         : format_search_references_for_tool(url, found);
  return keep_within_budget(found, url, READ_URL_EMPTY_MESSAGE);
}

std::string ScriptResearch::keep_within_budget(const std::vector<SearchReference>& found,
                                               std::string_view label,
                                               std::string_view empty_text) {
  std::vector<SearchReference> kept;
  const int room = remaining_references();
  for (const auto& reference : found) {
    if (static_cast<int>(kept.size()) >= room) break;
    const long long size = reference_size(reference);
    if (kept_chars_ + size > context_.content_char_cap) {
      budget_exhausted_ = true;
      break;
    }
    context_.references->push_back(reference.to_json());
    kept_chars_ += size;
    kept.push_back(reference);
    if (budget_spent()) {
      budget_exhausted_ = true;
      break;
    }
  }
  if (!kept.empty()) {
    std::string text = format_search_references_for_tool(label, kept);
    if (budget_exhausted_) text += "\n" + budget_message();
    return text;
  }
  return found.empty() ? std::string(empty_text) : budget_message();
}

std::string ScriptResearch::my_article_search(const Json& args) {
  stage("search");
  ArticleSearchOptions options;
  options.query = text_arg(args, "query");
  options.limit = int_arg(args, "limit").value_or(local_article_cap_);
  options.search_type = text_arg_or(args, "search_type", "hybrid");
  options.return_quotes = bool_arg(args, "return_quotes", true);
  options.return_summary = bool_arg(args, "return_summary", true);
  options.template_key = context_.channel_key;
  options.exclude_path = context_.own_script;
  if (auto it = args.find("fields"); it != args.end() && it->is_array())
    for (const auto& field : *it)
      if (field.is_string()) options.fields.push_back(field.get<std::string>());
  if (auto it = args.find("min_score"); it != args.end() && it->is_number())
    options.min_score = it->get<double>();

  auto hits = search_articles(options);
  for (const auto& hit : hits)
    query_by_article_.try_emplace(hit.path, options.query);
  article_hits_ = merge_article_results({article_hits_, hits}, local_article_cap_);
  std::string payload = format_my_article_search_payload(options.query, article_hits_);

  if (context_.references) {
    auto& references = *context_.references;
    std::erase_if(references, [](const Json& entry) {
      return entry.value("source", "") == LOCAL_ARTICLE_SOURCE;
    });
    for (const auto& hit : article_hits_)
      references.push_back(article_result_to_reference(hit, query_by_article_[hit.path]));
  }
  return payload;
}

std::string ScriptResearch::content_tool(std::string_view name, const Json& args) {
  stage("think");
  const std::optional<std::string> channel = context_.channel_key;
  const std::string brief = text_arg_or(args, "brief", context_.material);
  Json result;
  if (name == "douyin_topic_scorer") {
    result = douyin_topic_scorer(text_arg_or(args, "topic", context_.topic_name), brief, channel);
  } else if (name == "script_viral_doctor") {
    result = script_viral_doctor(text_arg(args, "content_md"), channel, brief);
  } else {
    result = title_cover_ab_generator(text_arg(args, "content_md"), channel,
                                      text_arg_or(args, "platform", "douyin"),
                                      int_arg(args, "count").value_or(8));
  }
  return tool_result_json(result);
}

} // namespace tellvane::authoring
