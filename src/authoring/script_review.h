#pragma once

// The review pass: a finished draft goes to the chat model once more, in a fresh conversation
// without tools, with the channel's prompt.md as the only acceptance standard. The model may only
// correct violations; a rewrite that loses scenes, dialogue, Meta or the title is refused, and a
// review that fails in any way keeps the draft and records why.

#include "authoring/generation.h"
#include "support/json.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tellvane::authoring {

inline constexpr std::string_view CONTENT_REVIEW_FILENAME = "content_review.json";

struct ReviewOptions {
  std::optional<std::string> template_key = {};
  std::optional<std::filesystem::path> prompt_path = {};
  CancelTest should_cancel = {};
};

struct ReviewOutcome {
  std::string text; // the final script: the accepted revision, else the normalised draft
  Json record; // {"version", "status", "changed", "issues", "message"?, "model", "reviewed_at"}
};

// Throws GenerationCancelled, and the prompt-file failure of read_channel_prompt before any
// request; every other problem becomes a "failed" record with the draft kept.
ReviewOutcome review_content_md_against_prompt(std::string_view draft, std::string_view material,
                                               const ReviewOptions& options = {});

} // namespace tellvane::authoring
