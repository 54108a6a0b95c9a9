#pragma once

// The channel table: every folder under <home>/模板文件 with a manifest.json and a prompt.md.
// Scanned at process start, replaced whole by reload_templates().

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tellvane::templates {

namespace fs = std::filesystem;

inline constexpr std::array<std::string_view, 3> BUILTIN_TEMPLATE_KEYS = {"单人图文", "单人讲故事",
                                                                          "双人讲故事"};
inline constexpr std::array<std::string_view, 11> COVER_STYLE_KEYS = {
    "default", "doodle",   "keynote", "cinematic", "forbes", "science",
    "ink",     "notebook", "minimal", "neon",      "comic"};

struct ContentTemplate {
  std::string key;
  std::string name;
  std::string brand_name;
  fs::path prompt_path;
  std::string default_disclaimer;
  std::string release_tags;
  std::optional<fs::path> bgm_path;
  std::string cover_footnote_line_1;
  std::string cover_footnote_line_2;
  std::string cover_style = "default";
  std::optional<std::string> voice_mode; // "single" or "dual"
  std::optional<std::string> tts_speaker_1;
  std::optional<std::string> tts_speaker_2;
  std::optional<bool> tts_random_order;
  std::optional<int> tts_action; // 0 or 3
  std::optional<double> tts_speech_rate;
  std::optional<std::string> tts_engine; // "podcast" or "seedtts"
  std::optional<std::string> tts_voice_instruction;
  std::string mode = "video"; // "video" or "article"
  bool generate_cover_landscape = true;
  bool generate_cover_portrait = true;

  bool is_article() const { return mode == "article"; }
};

// One scan of the channel root, in display order.
struct TemplateTable {
  fs::path root;
  std::vector<ContentTemplate> channels;

  const ContentTemplate* find(std::string_view key) const;
};

// Scans a channel root (no global state involved). Problems with single folders are printed
// and skip that folder.
TemplateTable scan_templates(const fs::path& root);

// Points the process-wide table at a channel root and scans it.
void load_templates(const fs::path& root);
std::shared_ptr<const TemplateTable> current_table();

// The channel of that key; an empty or unknown key falls back to the first key in code-point
// order (printing a notice for an unknown one). Throws tellvane::Error on an empty table.
ContentTemplate get_template(std::string_view key);
std::vector<ContentTemplate> template_choices();
std::set<std::string> template_keys();
std::vector<std::string> user_template_keys();
bool is_builtin_template(std::string_view key);
inline bool builtin_locked() {
  return true;
}
std::shared_ptr<const TemplateTable> reload_templates();

// <topic_root>/bgm.mp3 when it exists, else the channel's music, else nothing.
std::optional<fs::path> resolve_topic_bgm(const fs::path& topic_root,
                                          const ContentTemplate& channel);

} // namespace tellvane::templates
