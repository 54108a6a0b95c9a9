#pragma once

// Which image service draws and how many pictures one batch of it may make at once.

#include "storage/config.h"

#include <optional>
#include <string_view>

namespace tellvane::visuals {

// How many images one batch of the provider in force (config::active_image_provider) may make
// at once: nothing means no limit (full concurrency).
std::optional<int> image_batch_limit(const config::Settings& settings);
std::optional<int> image_batch_limit();

bool is_full_image_concurrency(const config::Settings& settings);
bool is_full_image_concurrency();

// Whether Ark's web search tool is used for a request of `purpose` ("scene" or "cover").
bool ark_web_search_enabled(const config::Settings& settings, std::string_view purpose);

} // namespace tellvane::visuals
