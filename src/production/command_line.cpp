// The pipeline's command line, parsed the way the workbench's job runner and the user's own
// habits from argparse-style tools expect: usage errors end with status 2.
//
// The parser is our own rather than CLI11's: the messages, the unique-prefix matching, "-5" read
// as a value and a name like an option taken as the topic in the first place all follow
// argparse, which the job logs and the users' scripts know.

#include "production/command_line.h"

#include "support/app_paths.h"
#include "support/text.h"

#include <algorithm>
#include <fmt/format.h>

namespace tellvane::production {

namespace {

constexpr std::string_view kStepsHelp = "full or any of: content audio images covers subtitles "
                                        "video article article_rewrite article_review";
constexpr std::string_view kAllowHelp =
    "场景图缺失时仍强行合成成片（须在前端二次确认；缺帧会导致口播与画面错位）";

std::string program_name() {
  std::string name = app_paths::executable_path().filename().string();
  return name.empty() ? "tellvane" : name;
}

std::string usage(const std::string& prog) {
  return fmt::format(
      "usage: {} [-h] [--template TEMPLATE] [--steps [STEPS ...]] [--allow-incomplete-video] "
      "topic_name\n",
      prog);
}

std::string help(const std::string& prog) {
  return usage(prog) +
         "\nRun the short-video production pipeline.\n\n"
         "positional arguments:\n"
         "  topic_name\n\n"
         "options:\n"
         "  -h, --help            show this help message and exit\n"
         "  --template TEMPLATE\n" +
         fmt::format("  --steps [STEPS ...]   {}\n", kStepsHelp) +
         fmt::format("  --allow-incomplete-video\n                        {}\n", kAllowHelp);
}

enum class Option { help, template_key, steps, allow_incomplete };

struct OptionName {
  std::string_view name;
  Option option;
};

constexpr OptionName kLongOptions[] = {
    {"--help", Option::help},
    {"--template", Option::template_key},
    {"--steps", Option::steps},
    {"--allow-incomplete-video", Option::allow_incomplete},
};

bool looks_like_option(const std::string& token) {
  if (token.size() < 2 || token[0] != '-') return false;
  // "-5" reads as a value, the way argparse treats negative numbers when no option looks like one.
  return !(token[1] >= '0' && token[1] <= '9');
}

struct Resolved {
  std::optional<Option> option;
  std::string error; // ambiguous prefix
};

Resolved resolve(const std::string& name) {
  if (name == "-h") return {Option::help, {}};
  std::vector<const OptionName*> matches;
  for (const auto& o : kLongOptions) {
    if (o.name == name) return {o.option, {}};
    if (name.size() > 2 && name.rfind("--", 0) == 0 && o.name.rfind(name, 0) == 0)
      matches.push_back(&o);
  }
  if (matches.size() == 1) return {matches.front()->option, {}};
  if (matches.size() > 1) {
    std::vector<std::string> names;
    for (auto* m : matches)
      names.emplace_back(m->name);
    return {std::nullopt,
            fmt::format("ambiguous option: {} could match {}", name, text::join(names, ", "))};
  }
  return {};
}

// The topic names a folder inside its channel's folder, so it has to be exactly one folder
// name: never empty, no separator, no step out of the channel.
std::optional<std::string> topic_problem(const std::string& topic) {
  if (text::is_blank(topic)) return "主题名不能为空";
  if (topic.find_first_of("/\\") != std::string::npos || topic.find("..") != std::string::npos ||
      topic == ".")
    return "主题名不是安全的文件夹名（不能含 /、\\、..，也不能只是 .）：" + topic;
  return std::nullopt;
}

} // namespace

std::vector<std::string> build_pipeline_command(const PipelineArgs& args) {
  const bool topic_like_option = args.topic_name.starts_with("-");
  std::vector<std::string> command;
  if (!topic_like_option) command.push_back(args.topic_name);
  if (args.template_key) {
    if (args.template_key->starts_with("-")) {
      command.push_back("--template=" + *args.template_key);
    } else {
      command.push_back("--template");
      command.push_back(*args.template_key);
    }
  }
  command.push_back("--steps");
  command.insert(command.end(), args.steps.begin(), args.steps.end());
  if (args.allow_incomplete_video) command.push_back("--allow-incomplete-video");
  if (topic_like_option) {
    command.push_back("--");
    command.push_back(args.topic_name);
  }
  return command;
}

ParsedPipelineCommand parse_pipeline_command(const std::vector<std::string>& args) {
  const std::string prog = program_name();
  ParsedPipelineCommand result;
  auto fail = [&](const std::string& message) {
    result.args.reset();
    result.exit_status = 2;
    result.err = usage(prog) + fmt::format("{}: error: {}\n", prog, message);
    return result;
  };

  PipelineArgs parsed;
  std::optional<std::string> topic;
  std::vector<std::string> unrecognized; // in the order they appeared
  bool options_ended = false;

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& token = args[i];
    if (options_ended || !looks_like_option(token)) {
      if (topic)
        unrecognized.push_back(token);
      else
        topic = token;
      continue;
    }
    if (token == "--") {
      options_ended = true;
      continue;
    }
    std::string name = token;
    std::optional<std::string> inline_value;
    if (const auto eq = token.find('='); token.rfind("--", 0) == 0 && eq != std::string::npos) {
      name = token.substr(0, eq);
      inline_value = token.substr(eq + 1);
    }
    const Resolved r = resolve(name);
    if (!r.error.empty()) return fail(r.error);
    if (!r.option) {
      // The workbench passes the topic first, and a topic folder may well be named "-x": in
      // that place a name that is no option of ours is the topic.
      if (i == 0)
        topic = token;
      else
        unrecognized.push_back(token);
      continue;
    }
    switch (*r.option) {
    case Option::help:
      result.exit_status = 0;
      result.out = help(prog);
      return result;
    case Option::allow_incomplete:
      if (inline_value)
        return fail(fmt::format("argument --allow-incomplete-video: ignored explicit argument '{}'",
                                *inline_value));
      parsed.allow_incomplete_video = true;
      break;
    case Option::template_key:
      if (inline_value) {
        parsed.template_key = *inline_value;
      } else if (i + 1 < args.size() && !looks_like_option(args[i + 1])) {
        parsed.template_key = args[++i];
      } else {
        return fail("argument --template: expected one argument");
      }
      break;
    case Option::steps:
      parsed.steps.clear();
      if (inline_value) {
        parsed.steps.push_back(*inline_value);
        break;
      }
      while (i + 1 < args.size() && !looks_like_option(args[i + 1]))
        parsed.steps.push_back(args[++i]);
      break;
    }
  }

  if (!topic) return fail("the following arguments are required: topic_name");
  parsed.topic_name = *topic;
  if (!unrecognized.empty())
    return fail("unrecognized arguments: " + text::join(unrecognized, " "));
  if (const auto problem = topic_problem(parsed.topic_name)) return fail(*problem);
  result.args = std::move(parsed);
  return result;
}

} // namespace tellvane::production
