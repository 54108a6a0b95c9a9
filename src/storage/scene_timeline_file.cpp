#include "storage/scene_timeline_file.h"

#include "support/json_file.h"
#include "support/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace tellvane::storage {

namespace {

// The "index" of a scene as the files have carried it: a number, a number written as text, or
// nothing at all (0).
long long scene_index(const Json& scene) {
  auto it = scene.find("index");
  if (it == scene.end()) return 0;
  if (it->is_boolean()) return it->get<bool>() ? 1 : 0;
  if (it->is_number_integer()) return it->get<long long>();
  if (it->is_number_float()) {
    const double v = it->get<double>();
    return std::isfinite(v) && std::fabs(v) < 9.0e18 ? static_cast<long long>(v) : 0;
  }
  if (it->is_string()) {
    const std::string s = text::strip(it->get<std::string>());
    long long v = 0;
    const char* begin = s.data() + (!s.empty() && s[0] == '+' ? 1 : 0);
    auto [end, ec] = std::from_chars(begin, s.data() + s.size(), v);
    if (ec == std::errc() && end == s.data() + s.size()) return v;
  }
  return 0;
}

std::optional<std::string> scene_prompt(const Json& scene) {
  auto it = scene.find("prompt");
  if (it == scene.end() || !it->is_string()) return std::nullopt;
  return text::strip(it->get<std::string>());
}

} // namespace

std::vector<const Json*> objects_by_index(const Json& scenes) {
  std::vector<const Json*> out;
  if (!scenes.is_array()) return out;
  for (const auto& scene : scenes)
    if (scene.is_object()) out.push_back(&scene);
  std::stable_sort(out.begin(), out.end(),
                   [](const Json* a, const Json* b) { return scene_index(*a) < scene_index(*b); });
  return out;
}

std::optional<Json> load_scene_timeline(const std::filesystem::path& path) {
  auto value = json_file::read(path);
  if (!value || !value->is_object()) return std::nullopt;
  auto scenes = value->find("scenes");
  if (scenes == value->end() || !scenes->is_array()) return std::nullopt;
  return value;
}

bool scenes_follow_candidates(const Json& scenes,
                              const std::vector<std::string>& candidate_prompts) {
  const auto ordered = objects_by_index(scenes);
  if (ordered.empty()) return false;
  std::vector<std::string> candidates;
  candidates.reserve(candidate_prompts.size());
  for (const auto& c : candidate_prompts)
    candidates.push_back(text::strip(c));
  std::ptrdiff_t previous = -1;
  for (const Json* scene : ordered) {
    const auto prompt = scene_prompt(*scene);
    if (!prompt) return false;
    const auto found = std::find(candidates.begin(), candidates.end(), *prompt);
    if (found == candidates.end()) return false;
    const std::ptrdiff_t position = found - candidates.begin();
    // Equal to the previous position is a long scene split into pieces, which repeat its
    // candidate; anything that goes back means the script's prompts were reordered or edited.
    if (position < previous) return false;
    previous = position;
  }
  return true;
}

std::optional<std::vector<std::string>>
scene_prompts_from_timeline(const std::filesystem::path& path,
                            const std::optional<std::vector<std::string>>& candidate_prompts) {
  const auto timeline = load_scene_timeline(path);
  if (!timeline) return std::nullopt;
  const Json& scenes = (*timeline)["scenes"];
  if (scenes.empty()) return std::nullopt;
  for (const auto& scene : scenes)
    if (!scene.is_object()) return std::nullopt;
  std::vector<std::string> prompts;
  for (const Json* scene : objects_by_index(scenes)) {
    auto prompt = scene_prompt(*scene);
    if (!prompt || prompt->empty()) return std::nullopt;
    prompts.push_back(std::move(*prompt));
  }
  if (candidate_prompts && !scenes_follow_candidates(scenes, *candidate_prompts))
    return std::nullopt;
  return prompts;
}

} // namespace tellvane::storage
