#pragma once

// What the script writer, the review pass and their callers share: the user's stop request, the
// channel prompt the model is held to, and the clean-up of the model's final text.

#include "support/error.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tellvane::authoring {

inline constexpr std::string_view GENERATION_CANCELLED_MESSAGE = "脚本生成已被用户中止";

// The user stopped a generation. Of kind `cancelled`, so callers that stop on any generation
// failure stop on it too, and the workbench can answer it apart.
class GenerationCancelled : public Error {
public:
  GenerationCancelled() : Error(ErrorKind::cancelled, std::string(GENERATION_CANCELLED_MESSAGE)) {}
};

// Answers true once the user has asked to stop. An empty test never stops.
using CancelTest = std::function<bool()>;

// Throws GenerationCancelled when the test says stop.
void check_cancel(const CancelTest& should_cancel);

// The channel's prompt text: the file `prompt_path` when given, else the channel's prompt.md.
// Throws tellvane::Error (not_found) "未找到主提示词文件: {path}" when the file is missing.
std::string read_channel_prompt(const std::optional<std::string>& template_key,
                                const std::optional<std::filesystem::path>& prompt_path);

// The model's final script text: trimmed; a text that is one fenced block without a language
// (or marked markdown/md) is unwrapped; every line before the first Markdown heading is
// dropped. A text without any heading line stays whole, trimmed.
std::string clean_model_output(std::string_view text);

} // namespace tellvane::authoring
