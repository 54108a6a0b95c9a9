#pragma once

// The images, covers and video steps of a video run: bring images/ in line with the current
// scene prompts and generate what is missing; make the opening image and the release covers
// while keeping what the user uploaded; check the scenes are complete and compose the video.

#include "pipeline/step_services.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tellvane::visuals {

namespace fs = std::filesystem;

inline constexpr std::string_view SCENE_PROMPT_HASHES_FILE = ".scene_prompt_hashes.json";

// Lower-case hexadecimal SHA-1 of the stripped prompt's UTF-8 bytes.
std::string scene_prompt_hash(std::string_view prompt);

// Deletes generated scene images (with their prompt files) that are beyond the prompt count,
// whose prompt changed, or that no longer decode; images not listed in the previous hash file
// are the user's and stay. Then records the hashes of the current prompts.
void align_scene_images_with_prompts(const fs::path& images_dir,
                                     const std::vector<std::string>& prompts);

// Throws production::PipelineExit after printing why (busy slots, failed scenes).
void run_images_step(const pipeline::VideoRunContext& ctx);
void run_covers_step(const pipeline::VideoRunContext& ctx);

// The video step's completeness check: prints the warning and returns when images are missing
// but an incomplete video was accepted, otherwise prints the stop lines and throws
// production::PipelineExit(2). Returns the number of missing images.
int check_scene_images_before_video(const pipeline::VideoRunContext& ctx);

// Composes 发布/<stem>.mp4 from the opening image, the scene images on disk, the podcast, the
// subtitles or highlights, the usable timeline and the topic's music, under the global video
// composition slot.
void run_video_step(const pipeline::VideoRunContext& ctx);

} // namespace tellvane::visuals
