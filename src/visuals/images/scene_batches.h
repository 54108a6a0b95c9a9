#pragma once

// The batches on top of generate_image: all scene images of a topic in parallel under the
// cross-process image slots, and small lists of caller-supplied image jobs (covers) under the
// same slots.

#include "production/production_errors.h"
#include "visuals/images/image_generation.h"

#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tellvane::visuals {

struct SceneFailure {
  int index = 0;        // 1-based scene number
  std::string filename; // "s_03.png"
  std::string prompt;
  std::string reason; // one line
  // The API易 account ran out of balance: the fix is a top-up, not a prompt change.
  bool balance_error = false;
};

struct SceneGenerationReport {
  std::vector<fs::path> paths; // images that exist at the end, in scene order
  std::vector<SceneFailure> failures;
  bool has_failures() const { return !failures.empty(); }
};

// The one-line form of an error for reports: "{kind}: {message}", line breaks turned into
// blanks, the message cut to 180 characters plus "...".
std::string one_line_error(const std::exception& error);

// Makes s_01.png … for the prompts in `output_dir`, reusing readable images already there and
// copying the user's own from `user_images_dir`. A scene that fails is skipped and reported, never
// replaced. ProductionRetryBudgetExhausted and ImageTokensTooHighError stop the batch and are
// passed on; busy slots throw ImageConcurrencyError before anything starts.
SceneGenerationReport
generate_scene_images_report(const std::vector<std::string>& prompts, const fs::path& output_dir,
                             const std::optional<fs::path>& user_images_dir = std::nullopt,
                             std::string_view size = SCENE_IMAGE_SIZE,
                             std::optional<int> max_concurrency = std::nullopt,
                             const production::CancelFlag& cancel = nullptr);

// Runs argument-less image jobs concurrently under the image slots; each job handles its own
// failures. The first error of a finished job is passed on once all have ended.
void run_image_tasks(const std::vector<std::function<void()>>& tasks,
                     std::optional<int> max_concurrency = std::nullopt,
                     const production::CancelFlag& cancel = nullptr);

} // namespace tellvane::visuals
