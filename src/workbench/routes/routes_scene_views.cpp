#include "authoring/parse_topic.h"
#include "storage/scene_timeline_file.h"
#include "storage/topic_folders.h"
#include "support/files.h"
#include "support/regex.h"
#include "support/text.h"
#include "workbench/http_util.h"
#include "workbench/request_fields.h"
#include "workbench/routes/route_helpers.h"
#include "workbench/routes/routes.h"

#include <optional>

namespace tellvane::workbench {

namespace fs = std::filesystem;

namespace {

// The topic's script, when it has one. A script that exists but cannot be read is a failure
// rather than "no prompt there".
std::optional<authoring::TopicData> script_of(const fs::path& root) {
  const fs::path script = root / "content.md";
  std::error_code ec;
  if (!fs::exists(script, ec)) return std::nullopt;
  auto content = files::read_text(script);
  if (!content) throw Error(ErrorKind::internal, "cannot read " + script.string());
  return authoring::parse_topic_text(*content, false, "");
}

Json prompt_answer(const std::string& name, std::int64_t index, std::string_view prompt,
                   const char* source) {
  return Json{
      {"filename", name}, {"index", index}, {"prompt", text::strip(prompt)}, {"source", source}};
}

bool is_portrait_cover(const std::string& name) {
  return name.find("竖屏封面") != std::string::npos || name.find("3比4") != std::string::npos;
}

bool is_opening_image(const std::string& lower_name) {
  static const Regex OPENING(R"(s_00\.(png|jpg|jpeg|webp))");
  return OPENING.full_match(lower_name).has_value();
}

// The prompt the timeline holds for scene `number`; the first scene of that number decides, and
// an empty prompt there sends the caller to the script.
std::optional<std::string> timeline_prompt(const fs::path& root, std::int64_t number) {
  const auto timeline = storage::load_scene_timeline(root / "audio" / "scene_timeline.json");
  if (!timeline) return std::nullopt;
  for (const auto& scene : (*timeline)["scenes"]) {
    if (!scene.is_object()) continue;
    const auto index = scene.find("index");
    if (index == scene.end() || !index->is_number() ||
        index->get<double>() != static_cast<double>(number))
      continue;
    const auto prompt = scene.find("prompt");
    if (prompt == scene.end() || !prompt->is_string() || text::is_blank(prompt->get<std::string>()))
      return std::nullopt;
    return prompt->get<std::string>();
  }
  return std::nullopt;
}

} // namespace

void get_scene_prompt(RouteCall& call) {
  const std::string requested = required_query(call.req, "filename");
  const Json project = project_or_404(call.state, call.int_param("project_id"));
  const fs::path root = topic_root(call.state, project);
  const std::string name = text::strip(requested);
  const std::string lower = text::ascii_lower(name);

  if (is_opening_image(lower) || is_portrait_cover(lower)) {
    const auto script = script_of(root);
    const std::string prompt = !script                    ? std::string()
                               : is_portrait_cover(lower) ? script->cover_image_prompt_portrait
                                                          : script->cover_image_prompt_landscape;
    if (text::is_blank(prompt))
      throw HttpError(ErrorKind::not_found, "content.md 里没有找到 " + name + " 对应的封面提示词");
    return send_json(call.res, 200, prompt_answer(name, 0, prompt, "content"));
  }

  // ASCII digits: the library's \d would also take full-width ones.
  static const Regex SCENE(R"(s_([0-9]+)\.(png|jpg|jpeg|webp))");
  const auto match = SCENE.full_match(lower);
  if (!match)
    throw HttpError(ErrorKind::invalid, "filename='" + requested + "' 不符合 s_NN.png 命名约定");
  // Leading zeros carry no meaning; a number too long for any list cannot be found.
  std::string digits = match->group(1);
  digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
  if (digits.empty()) throw HttpError(ErrorKind::invalid, "场景编号需从 1 起");
  const std::int64_t number = digits.size() > 9 ? -1 : std::stoll(digits);

  if (number > 0) {
    if (auto prompt = timeline_prompt(root, number))
      return send_json(call.res, 200, prompt_answer(name, number, *prompt, "timeline"));
    if (const auto script = script_of(root);
        script && static_cast<std::size_t>(number) <= script->scene_image_prompts.size()) {
      const std::string& prompt = script->scene_image_prompts[static_cast<std::size_t>(number) - 1];
      if (!text::is_blank(prompt))
        return send_json(call.res, 200, prompt_answer(name, number, prompt, "content"));
    }
  }
  throw HttpError(ErrorKind::not_found, "没有找到 " + name +
                                            " 对应的提示词，timeline 与 content.md 里都查不到第 " +
                                            digits + " 张");
}

void get_scene_images_status(RouteCall& call) {
  const Json project = project_or_404(call.state, call.int_param("project_id"));
  const fs::path root = topic_root(call.state, project);
  const auto script = script_of(root);
  const std::vector<std::string> prompts =
      script ? script->scene_image_prompts : std::vector<std::string>();
  send_json(call.res, 200,
            storage::scene_images_status(root / "images", root / "audio" / "scene_timeline.json",
                                         static_cast<int>(prompts.size()), prompts)
                .to_json());
}

} // namespace tellvane::workbench
