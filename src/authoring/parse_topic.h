#pragma once

// The topic script "content.md": a Markdown file with a title line, a Meta section of
// "- key: value" lines, the dialogue, the article body, the highlight subtitles and the image
// prompts. The parser never fails on content: whatever it cannot find stays empty and the
// caller decides what it needs.

#include "support/json.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tellvane::authoring {

struct DialogueLine {
  std::string speaker;     // the text between the tag brackets
  std::string text;        // what is spoken
  std::string instruction; // per-line voice instruction; empty unless instructions are parsed

  bool operator==(const DialogueLine&) const = default;
};

struct TopicData {
  std::string title;
  std::string duration;
  std::string subtitle;
  std::string publish_title;
  std::string topic_score;
  std::string content_structure;
  // "封面主体" of older scripts: when set it is the big title on the covers.
  std::string legacy_cover_subject;
  std::string hook;
  std::vector<std::string> alt_titles;
  std::vector<std::string> alt_cover_texts;
  std::vector<std::string> alt_hooks;
  std::vector<std::string> alt_leads;
  std::vector<std::string> golden_first_lines;
  std::string emotion_curve;
  std::string rhythm_strategy;
  std::string voice_instruction;
  std::string disclaimer;
  std::vector<DialogueLine> dialogue;
  std::vector<std::string> highlights;
  std::string article_body;
  std::string cover_image_prompt_landscape;
  std::string cover_image_prompt_portrait;
  // The pipeline may replace this by the list aligned with the scene timeline.
  std::vector<std::string> scene_image_prompts;

  // The big title drawn on covers.
  std::string cover_title() const;
  // Names the final video.
  std::string release_title() const;
  std::string cover_image_prompt() const;
  // "【speaker】text" per line, joined by newlines: the input of podcast synthesis.
  std::string full_dialogue_text() const;
};

// Removes Markdown backslash escapes: a backslash directly before an ASCII punctuation character
// goes, the character stays. Matches are taken left to right without overlap.
std::string normalize_content_md_escapes(std::string_view text);

// Parses script text. `default_disclaimer` applies when Meta has no "免责声明" key.
// `parse_line_instructions` cuts a leading "[#…]" voice instruction from each dialogue line.
// Never throws on content; malformed UTF-8 is read as U+FFFD.
TopicData parse_topic_text(std::string_view text, bool parse_line_instructions,
                           std::string_view default_disclaimer);

// Reads and parses a script file, with the configured DEFAULT_DISCLAIMER.
// Throws tellvane::Error (not_found) only when the file cannot be read.
TopicData parse_topic(const std::filesystem::path& path, bool parse_line_instructions);

// The structure fingerprint used to catch a rewrite that lost scenes, dialogue or Meta:
// {"scene_prompt_count", "dialogue_line_count", "has_title", "has_meta", "has_dialogue"}.
Json summarize_content_structure(std::string_view text);

} // namespace tellvane::authoring
