// libFuzzer target for the topic script parser: any bytes must parse without a crash, an
// exception or undefined behaviour, and the results must keep the properties the pipeline
// relies on.

#include "authoring/parse_topic.h"
#include "support/text.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

using tellvane::authoring::TopicData;

void check(bool ok) {
  if (!ok) std::abort();
}

// Parsed text is what the pipeline sends on to services and writes to JSON: it must be valid
// UTF-8 and, where the parser strips, have no blanks at the ends.
void check_text(const std::string& s, bool stripped) {
  check(tellvane::text::is_valid_utf8(s));
  if (stripped) check(tellvane::text::strip(s) == s);
}

void check_topic(const TopicData& d, bool instructions) {
  for (const auto* s : {&d.title, &d.duration, &d.subtitle, &d.publish_title, &d.topic_score,
                        &d.content_structure, &d.legacy_cover_subject, &d.hook, &d.emotion_curve,
                        &d.rhythm_strategy, &d.voice_instruction, &d.article_body,
                        &d.cover_image_prompt_landscape, &d.cover_image_prompt_portrait})
    check_text(*s, true);
  for (const auto* list : {&d.alt_titles, &d.alt_cover_texts, &d.alt_hooks, &d.alt_leads,
                           &d.golden_first_lines, &d.highlights, &d.scene_image_prompts}) {
    for (const auto& item : *list) {
      check(!item.empty());
      check_text(item, true);
    }
  }
  for (const auto& line : d.dialogue) {
    check(!line.speaker.empty());
    check_text(line.speaker, false);
    check_text(line.text, true);
    check_text(line.instruction, true);
    if (!instructions) {
      check(line.instruction.empty());
      check(!line.text.empty());
    }
  }
  check_text(d.full_dialogue_text(), false);
  check_text(d.cover_title(), true);
  check_text(d.release_title(), true);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const TopicData plain = tellvane::authoring::parse_topic_text(text, false, "默认免责声明");
  check_topic(plain, false);
  const TopicData voiced = tellvane::authoring::parse_topic_text(text, true, "");
  check_topic(voiced, true);
  // Instruction parsing only cuts within lines: it never changes what is a line.
  check(voiced.dialogue.size() == plain.dialogue.size());
  check(voiced.scene_image_prompts == plain.scene_image_prompts);

  const auto fingerprint = tellvane::authoring::summarize_content_structure(text);
  check(fingerprint["dialogue_line_count"].get<std::size_t>() == plain.dialogue.size());
  check(fingerprint["scene_prompt_count"].get<std::size_t>() == plain.scene_image_prompts.size());
  check(fingerprint["has_dialogue"].get<bool>() == !plain.dialogue.empty());
  (void)fingerprint.dump();

  check(tellvane::authoring::normalize_content_md_escapes(text).size() <= size);
  return 0;
}
