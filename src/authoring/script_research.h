#pragma once

// The tools the script writer offers the chat model, carried out one call at a time: the web
// search and page reading within the generation's reference budget, the search of the channel's
// earlier scripts, and three content tools. A tool never fails the generation: every problem
// becomes a text the model reads, and search problems also a notice for the user.

#include "authoring/article_search.h"
#include "authoring/chat_client.h"
#include "authoring/search_reference.h"
#include "support/json.h"

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tellvane::authoring {

// A web search without a usable reference, or a page that could not be read.
struct SearchNotice {
  std::string tool;   // "web_search" or "read_url"
  std::string target; // the query or the address, trimmed
  std::string detail; // the reason, blanks collapsed, at most 500 characters plus "…"

  static SearchNotice make(std::string_view tool, std::string_view target, std::string_view reason);
  Json to_json() const;
};

// Stage keys: "think", "write", "search", "review".
using StageCallback = std::function<void(std::string_view stage)>;
using NoticeCallback = std::function<void(const SearchNotice&)>;

inline constexpr std::string_view READ_URL_EMPTY_MESSAGE =
    "（未能从该链接读取到正文，请确认链接以 http/https 开头且可访问，或改用 web_search "
    "以关键词检索。）";

struct ResearchContext {
  std::string topic_name;
  std::string material;
  std::string channel_key;
  std::filesystem::path own_script; // never offered back by the archive search
  std::optional<std::string> tavily_topic = {};
  StageCallback on_stage = {};
  NoticeCallback on_search_notice = {};
  // The caller's reference list; without one there is no budget.
  std::vector<Json>* references = nullptr;
  int reference_cap = 20;
  int content_char_cap = 700000;
};

class ScriptResearch {
public:
  explicit ScriptResearch(ResearchContext context);

  // The tool's answer for the model.
  std::string run(const chat::ToolCall& call);

  // Set once a search met the reference cap or the character cap; the model must then write.
  bool budget_exhausted() const { return budget_exhausted_; }
  std::string budget_message() const;
  static bool is_research_tool(std::string_view name);

private:
  std::string web_search(const Json& args);
  std::string read_url(const Json& args);
  std::string my_article_search(const Json& args);
  std::string content_tool(std::string_view name, const Json& args);

  // Keeps what fits the budget and answers with the kept references, the budget message, or
  // `empty_text` when nothing came back.
  std::string keep_within_budget(const std::vector<SearchReference>& found, std::string_view label,
                                 std::string_view empty_text);
  int remaining_references() const;
  bool budget_spent() const;
  void stage(std::string_view key) const;
  void notice(std::string_view tool, std::string_view target, std::string_view reason) const;

  ResearchContext context_;
  std::set<std::string> material_urls_;
  int local_article_cap_;
  bool budget_exhausted_ = false;
  long long kept_chars_ = 0;
  std::map<std::string, std::string> query_by_article_;
  std::vector<ArticleSearchResult> article_hits_;
};

} // namespace tellvane::authoring
