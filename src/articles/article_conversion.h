#pragma once

// 一键转图文: a finished video topic becomes an illustrated article. The chat model writes it from
// the script's dialogue, the quality gate judges it, the model repairs it at most twice, and the
// layout goes to 发布/图文/ only once it has fully succeeded. The video's own files are never
// touched; the editable article source lives in 图文/.

#include "articles/article_conversion_brief.h"
#include "articles/article_evaluation.h"
#include "articles/article_layout.h"
#include "authoring/parse_topic.h"
#include "authoring/script_writer.h"
#include "storage/templates.h"
#include "support/json.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tellvane::articles {

namespace fs = std::filesystem;

inline constexpr int MAX_ARTICLE_IMAGES = 3;
inline constexpr int MIN_AUTHOR_NOTES_CHARS = 0;
inline constexpr int MAX_AUTHOR_NOTES_CHARS = 6000;
inline constexpr int MAX_AUTOMATIC_REWRITES = 2;
// Plain length of the source dialogue from which the deep tier applies.
inline constexpr int DEEP_ARTICLE_THRESHOLD = 2200;

// What a topic folder offers the conversion.
struct SourceState {
  fs::path topic_dir;
  std::optional<std::string> script_text;
  std::optional<authoring::TopicData> script;
  int expected_image_count = 0;
  std::vector<fs::path> scene_images; // s_01.png … s_NN.png, whether present or not
  std::vector<std::string> scene_prompts;
  std::optional<fs::path> head_image;
  std::vector<std::string> missing; // messages for the user, in order

  bool ready() const { return missing.empty(); }
};

SourceState read_source_state(const fs::path& topic_dir);

// SHA-256 over script, images, cover, notes, references and the prompt and chat settings: any
// change of them marks a generated article stale.
std::string compute_source_hash(const SourceState& state);

// At most `limit` scene images spread evenly over the video, in scene order.
std::vector<ArticleImageAsset> select_article_images(const std::vector<fs::path>& scene_images,
                                                     const std::vector<std::string>& scene_prompts,
                                                     int limit = MAX_ARTICLE_IMAGES);

const ArticleLengthProfile& length_profile_for_dialogue(std::string_view dialogue_text);

// Notes are stored trimmed; reading never fails (missing or unreadable notes are empty).
std::string read_author_notes(std::string_view topic_name, std::string_view channel_key);
// Throws tellvane::Error (invalid) for notes longer than MAX_AUTHOR_NOTES_CHARS.
std::string write_author_notes(std::string_view topic_name, std::string_view channel_key,
                               std::string_view text);
int author_notes_length(std::string_view text);

// The status record the workbench shows. Never fails on missing or damaged files.
Json article_conversion_status(std::string_view topic_name, std::string_view channel_key);

// Writes a draft from a brief: generate_content_md's inputs and output.
using DraftWriter = std::function<std::string(std::string_view topic_name, std::string_view brief,
                                              const authoring::ScriptOptions& options,
                                              const authoring::DraftOptions& draft)>;
using ArticleComposer = std::function<ArticleFiles(const ArticleInput& input)>;

struct ConversionOptions {
  DraftWriter write_draft = {}; // default: authoring::generate_content_md
  ArticleComposer lay_out = {}; // default: compose_article
};

struct ConversionResult {
  fs::path article_source; // 图文/content.md
  fs::path html;
  fs::path markdown;
  fs::path quality_report;
};

ConversionResult run_video_to_article(std::string_view topic_name,
                                      const templates::ContentTemplate& channel,
                                      const ConversionOptions& options = {});

} // namespace tellvane::articles
