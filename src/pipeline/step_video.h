#pragma once

// The video step of a video run: the scenes checked complete, then 发布/<stem>.mp4 composed.

#include "pipeline/video_run_context.h"

namespace tellvane::pipeline {

// The completeness check: prints the warning and returns when images are missing but an
// incomplete video was accepted, otherwise prints the stop lines and throws
// production::PipelineExit(2). Returns the number of missing images.
int check_scene_images_before_video(const VideoRunContext& ctx);

// Composes 发布/<stem>.mp4 from the opening image, the scene images on disk, the podcast, the
// subtitles or highlights, the usable timeline and the topic's music, under the global video
// composition slot.
void run_video_step(const VideoRunContext& ctx);

} // namespace tellvane::pipeline
