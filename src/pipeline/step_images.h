#pragma once

// The images step of a video run: images/ brought in line with the current scene prompts (a
// generated image whose prompt changed or that no longer decodes is made again; the user's own
// pictures stay), then every missing scene image generated.

#include "pipeline/video_run_context.h"
#include "visuals/images/scene_batches.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tellvane::pipeline {

inline constexpr std::string_view SCENE_PROMPT_HASHES_FILE = ".scene_prompt_hashes.json";

// Lower-case hexadecimal SHA-1 of the stripped prompt's UTF-8 bytes.
std::string scene_prompt_hash(std::string_view prompt);

// Deletes generated scene images (with their prompt files) that are beyond the prompt count,
// whose prompt changed, or that no longer decode; images not listed in the previous hash file
// are the user's and stay. Then records the hashes of the current prompts.
void align_scene_images_with_prompts(const fs::path& images_dir,
                                     const std::vector<std::string>& prompts);

// The images folder aligned with the prompts, then the missing images generated (the article run
// illustrates its body the same way). Busy image slots print "[images] ⛔ 并发受限，任务终止：…",
// then `busy_hint` when given, and end the run with production::PipelineExit(2).
visuals::SceneGenerationReport
generate_aligned_scene_images(const fs::path& images_dir, const std::vector<std::string>& prompts,
                              const production::CancelFlag& cancel, std::string_view busy_hint);

// Throws production::PipelineExit after printing why (busy slots, failed scenes).
void run_images_step(const VideoRunContext& ctx);

} // namespace tellvane::pipeline
