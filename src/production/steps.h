#pragma once

// The production steps and how a requested list becomes the list that runs.

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace tellvane::production {

// Selected steps always run in this order.
inline constexpr std::array<std::string_view, 9> STEP_ORDER = {
    "content",         "audio",          "subtitles", "images", "covers",
    "article_rewrite", "article_review", "article",   "video"};
inline constexpr std::array<std::string_view, 5> FULL_STEPS = {"audio", "subtitles", "images",
                                                               "covers", "video"};
inline constexpr std::array<std::string_view, 3> ARTICLE_FULL_STEPS = {"images", "covers",
                                                                       "article"};

// No steps, or any list naming "full", gives the channel mode's full list; otherwise the named
// steps in STEP_ORDER, each once. Names outside STEP_ORDER (other than "full") throw
// tellvane::Error "未知步骤: {names}" — a mistyped step is never silently dropped, not even
// beside "full".
std::vector<std::string> normalize_steps(const std::vector<std::string>& requested,
                                         bool article_channel);

bool has_step(const std::vector<std::string>& steps, std::string_view step);

} // namespace tellvane::production
