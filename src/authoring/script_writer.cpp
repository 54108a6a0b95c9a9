#include "authoring/script_writer.h"

#include "authoring/chat_client.h"
#include "authoring/linked_pages.h"
#include "authoring/parse_topic.h"
#include "authoring/script_prompts.h"
#include "authoring/script_review.h"
#include "storage/config.h"
#include "storage/project_file.h"
#include "storage/templates.h"
#include "storage/topic_folders.h"
#include "storage/topic_material.h"
#include "support/console.h"
#include "support/files.h"
#include "support/json_file.h"
#include "support/text.h"
#include "support/time_util.h"

#include <cmath>
#include <ctime>
#include <fmt/format.h>
#include <set>
#include <utility>

namespace tellvane::authoring {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view WRITE_SCRIPT_FLAG = "--write-script";

void report_stage(const ScriptOptions& options, std::string_view stage) {
  if (options.on_stage) options.on_stage(stage);
}

std::string command_line_example(std::string_view channel_key, std::string_view topic_name) {
  return fmt::format("tellvane {} {} {} \"你的话题/材料\"", WRITE_SCRIPT_FLAG, channel_key,
                     topic_name);
}

Error chat_failure(const chat::ChatServiceError& error) {
  const int status = error.status();
  const bool for_good = status == 401 || status == 402 || status == 403;
  return Error(for_good ? ErrorKind::business : ErrorKind::transient,
               chat::script_failure_message(error));
}

// The material as sent: the turn's instructions are part of the system prompt.
Json opening_messages(std::string_view channel_prompt, std::string_view material,
                      bool allow_research, int local_article_cap) {
  return Json::array(
      {Json{{"role", "system"},
            {"content", script_system_prompt(channel_prompt, allow_research, local_article_cap)}},
       Json{{"role", "user"}, {"content", script_user_message(material, allow_research)}}});
}

Json user_turn(std::string content) {
  return Json{{"role", "user"}, {"content", std::move(content)}};
}

std::string reference_text(const Json& entry, const char* key) {
  auto it = entry.find(key);
  return it != entry.end() && it->is_string() ? text::strip(it->get<std::string>()) : "";
}

// An existing non-empty script is kept beside the new one under the time of the write.
std::optional<fs::path> back_up_script(const fs::path& script) {
  std::error_code ec;
  if (!fs::is_regular_file(script, ec) || fs::file_size(script, ec) == 0 || ec) return std::nullopt;
  const fs::path backup =
      script.parent_path() /
      ("content." + time_util::format_local(std::time(nullptr), "%Y%m%d-%H%M%S") + ".bak.md");
  fs::rename(script, backup);
  return backup;
}

std::string review_log_line(const Json& record) {
  const std::string status = record.value("status", "");
  if (status == "revised") {
    std::vector<std::string> issues;
    for (const auto& issue : record.value("issues", Json::array()))
      if (issue.is_string()) issues.push_back(issue.get<std::string>());
    return "频道规范终审已自动修正 content.md: " + text::join(issues, "；");
  }
  if (status == "passed") return "频道规范终审通过，无需改写";
  return {};
}

} // namespace

std::string load_user_brief(std::string_view topic_name, std::string_view material,
                            const std::optional<std::string>& template_key) {
  if (!text::is_blank(material)) return text::strip(material);
  const auto channel = templates::get_template(template_key.value_or(""));
  const fs::path root = storage::topic_dir(topic_name, channel.key);
  if (auto text = storage::read_material(root)) return text::strip(*text);
  throw Error(ErrorKind::invalid,
              fmt::format("请提供素材：\n  方式一: {}\n  方式二: 在 {} 写入材料",
                          command_line_example(channel.key, topic_name),
                          (root / "brief.md").string()));
}

std::string generate_content_md(std::string_view topic_name, std::string_view user_brief,
                                const ScriptOptions& options, const DraftOptions& draft) {
  config::reload_runtime_config();
  const auto settings = config::settings();
  const auto chat_settings = chat::ChatSettings::from_config();
  if (!chat_settings.available())
    throw Error(ErrorKind::business, "未配置 DEEPSEEK_API_KEY。请在项目根目录 .env "
                                     "中设置，或导出环境变量 DEEPSEEK_API_KEY=sk-xxxxxxxxxxxxxxxx");

  const auto channel = templates::get_template(options.template_key.value_or(""));
  check_cancel(options.should_cancel);

  const bool override_prompt =
      draft.system_prompt_override && !text::is_blank(*draft.system_prompt_override);
  const std::string channel_prompt = override_prompt
                                         ? text::strip(*draft.system_prompt_override)
                                         : read_channel_prompt(channel.key, options.prompt_path);
  ScriptResearch research(ResearchContext{
      .topic_name = std::string(topic_name),
      .material = std::string(user_brief),
      .channel_key = channel.key,
      .own_script = storage::topic_dir(topic_name, channel.key) / "content.md",
      .tavily_topic = options.tavily_topic,
      .on_stage = options.on_stage,
      .on_search_notice = options.on_search_notice,
      .references = draft.search_references,
      .reference_cap = settings->TAVILY_MAX_REFERENCES,
      .content_char_cap = config::TAVILY_MAX_CONTENT_CHARS,
  });
  Json messages = opening_messages(channel_prompt, user_brief, draft.allow_research,
                                   max_local_article_references(settings->TAVILY_MAX_REFERENCES));
  const chat::ChatClient client(chat_settings);
  int research_turns = 0;

  for (int round = 0; round < MAX_TOOL_ROUNDS; ++round) {
    check_cancel(options.should_cancel);
    const bool tools_allowed = draft.allow_research && research_turns < MAX_WEB_SEARCH_ROUNDS &&
                               !research.budget_exhausted();
    report_stage(options, tools_allowed ? "think" : "write");
    chat::ChatReply reply;
    try {
      reply = client.complete(chat::ChatRequest{
          .messages = messages,
          .tools = tools_allowed ? script_tool_definitions() : Json::array(),
      });
    } catch (const chat::ChatServiceError& e) {
      throw chat_failure(e);
    }
    check_cancel(options.should_cancel);

    if (!reply.tool_calls.empty()) {
      messages.push_back(chat::assistant_tool_turn(reply, chat_settings.thinking_enabled()));
      const bool researched =
          std::any_of(reply.tool_calls.begin(), reply.tool_calls.end(),
                      [](const auto& call) { return ScriptResearch::is_research_tool(call.name); });
      if (researched) ++research_turns;
      for (const auto& call : reply.tool_calls) {
        check_cancel(options.should_cancel);
        messages.push_back(chat::tool_result_turn(call.id, research.run(call)));
      }
      if (research.budget_exhausted())
        messages.push_back(user_turn(write_now_message(research.budget_message())));
      else if (research_turns >= MAX_WEB_SEARCH_ROUNDS)
        messages.push_back(user_turn(write_now_message(RESEARCH_TURNS_USED_UP)));
      continue;
    }
    if (reply.cut_off())
      throw Error(ErrorKind::business, "输出被 max_tokens/长度截断。请改短话题材料或在 "
                                       "generate_content 中调大 max_tokens。");
    if (text::is_blank(reply.text()))
      throw Error(ErrorKind::business, "模型未返回正文且无工具调用，请重试或检查提示词。");
    return clean_model_output(reply.text());
  }
  throw Error(ErrorKind::business, fmt::format("达到工具调用轮数上限 {} "
                                               "仍未完成。请简化需求或分步生成。",
                                               MAX_TOOL_ROUNDS));
}

fs::path write_content_md(std::string_view topic_name, std::string_view user_brief,
                          const ScriptOptions& options) {
  const auto channel = templates::get_template(options.template_key.value_or(""));
  const auto dirs = storage::ensure_topic_dirs(topic_name, channel.key);
  ScriptOptions generation = options;
  generation.template_key = channel.key;
  if (!generation.tavily_topic)
    generation.tavily_topic = storage::project_tavily_topic(dirs.root, topic_name, channel.key);

  std::vector<Json> references;
  const std::string first_draft =
      generate_content_md(topic_name, user_brief, generation, {.search_references = &references});

  report_stage(options, "review");
  const auto review = review_content_md_against_prompt(first_draft, user_brief,
                                                       {.template_key = channel.key,
                                                        .prompt_path = options.prompt_path,
                                                        .should_cancel = options.should_cancel});
  check_cancel(options.should_cancel);

  const fs::path script = dirs.root / "content.md";
  const auto backup = back_up_script(script);
  files::write_atomic(script, normalize_content_md_escapes(review.text));
  json_file::write(dirs.root / CONTENT_REVIEW_FILENAME, review.record);
  if (references.empty()) {
    const int cap = config::settings()->TAVILY_MAX_REFERENCES;
    for (const auto& reference :
         collect_url_references(user_brief, static_cast<std::size_t>(std::max(cap, 1))))
      references.push_back(reference.to_json());
  }
  write_references_json(dirs.root / REFERENCES_FILENAME, references);

  if (backup) console::print("已备份旧版本到: " + backup->string());
  if (auto line = review_log_line(review.record); !line.empty()) console::print(line);
  console::print("已写入: " + script.string());
  return script;
}

void write_references_json(const fs::path& path, const std::vector<Json>& references) {
  Json entries = Json::array();
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& entry : references) {
    if (!entry.is_object()) continue;
    const std::string url = reference_text(entry, "url");
    const std::string title = reference_text(entry, "title");
    if (url.empty() && title.empty()) continue;
    if (!seen.emplace(url, title).second) continue;
    auto low = entry.find("low_confidence");
    const auto score = entry_score(entry);
    entries.push_back(
        Json{{"source", reference_text(entry, "source")},
             {"query", reference_text(entry, "query")},
             {"title", title},
             {"url", url},
             {"snippet", reference_text(entry, "snippet")},
             {"content", reference_text(entry, "content")},
             {"score", score ? Json(round_score(*score)) : Json(nullptr)},
             {"low_confidence", low != entry.end() && low->is_boolean() && low->get<bool>()}});
  }
  json_file::write(path, Json{{"version", 1}, {"references", std::move(entries)}});
}

int script_writer_main(const std::vector<std::string>& args) {
  if (args.size() < 2) {
    console::print_err(fmt::format(
        "用法:\n"
        "  tellvane {0} <频道> <话题名> 你的话题/材料...\n"
        "  tellvane {0} <频道> <话题名>        （材料写在话题文件夹的 brief.md 或 brief.txt）\n"
        "\n"
        "相关设置（.env 或环境变量）:\n"
        "  DEEPSEEK_API_KEY           必填\n"
        "  DEEPSEEK_BASE_URL          默认 https://api.deepseek.com\n"
        "  DEEPSEEK_MODEL             默认 deepseek-v4-flash\n"
        "  DEEPSEEK_THINKING_TYPE     默认 enabled\n"
        "  DEEPSEEK_REASONING_EFFORT  默认 high\n"
        "  SEARCH_PROVIDER            tavily 或 doubao；未设置时有 TAVILY_API_KEY 用 tavily，否则 "
        "doubao\n"
        "  DOUBAO_SEARCH_API_KEY      使用豆包搜索时必填\n"
        "  TAVILY_API_KEY             使用 Tavily 时必填",
        WRITE_SCRIPT_FLAG));
    return 1;
  }
  const std::string& channel_key = args[0];
  const std::string& topic_name = args[1];
  std::vector<std::string> words(args.begin() + 2, args.end());
  try {
    if (!templates::current_table()->find(channel_key))
      throw Error(ErrorKind::not_found, "频道不存在: " + channel_key);
    const std::string material =
        load_user_brief(topic_name, text::strip(text::join(words, " ")), channel_key);
    write_content_md(topic_name, material, {.template_key = channel_key});
    return 0;
  } catch (const Error& e) {
    const bool users_part = e.kind() == ErrorKind::not_found || e.kind() == ErrorKind::invalid;
    console::print_err(fmt::format("{}: {}", users_part ? "错误" : "生成失败", e.what()));
  } catch (const std::exception& e) {
    console::print_err(std::string("生成失败: ") + e.what());
  }
  return 1;
}

} // namespace tellvane::authoring
