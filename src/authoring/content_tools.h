#pragma once

// Four second opinions on a topic for Douyin: a topic scorer before writing, a script doctor, a
// title-and-cover A/B generator and a post-publish replay. Each builds its prompt from the
// channel prompts it can find, asks the chat model for one JSON object, and always answers: with
// no key, a failed call or no usable JSON it falls back to a rule-based result marked
// "model_used": false with a "warning".

#include "support/json.h"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tellvane::authoring {

inline constexpr std::size_t MAX_CONTEXT_CHARS = 50000;
inline constexpr std::size_t MAX_CONTENT_CHARS = 50000;

struct PromptSource {
  std::string label;
  std::filesystem::path path;
  std::string text;
};

// The current channel's prompt, every channel's prompt.md, then the customer prompts kept in
// TLVN-Prompt/customers beside the user home; each file once, empty ones left out.
std::vector<PromptSource> collect_prompt_sources(const std::optional<std::string>& template_key);
std::string prompt_context(const std::optional<std::string>& template_key,
                           std::size_t limit = MAX_CONTEXT_CHARS);

Json douyin_topic_scorer(std::string_view topic, std::string_view brief,
                         const std::optional<std::string>& template_key);
Json script_viral_doctor(std::string_view content_md,
                         const std::optional<std::string>& template_key, std::string_view brief);
Json title_cover_ab_generator(std::string_view content_md,
                              const std::optional<std::string>& template_key,
                              std::string_view platform = "douyin", int count = 8);
Json post_publish_replay(std::string_view topic, const std::optional<std::string>& template_key,
                         std::string_view content_md, const Json& release_links,
                         std::string_view metrics);

// A result as the tool answer: two-space indentation, non-ASCII characters as they are.
std::string tool_result_json(const Json& result);

} // namespace tellvane::authoring
