#pragma once

// Every picture the program generates — scene images, the video's opening image, covers — goes
// through generate_image, which routes to the image service in force and writes one PNG plus a
// prompt file "<stem>.md" beside it. On top of it run the batches: all scene images of a topic
// in parallel under the cross-process image slots, and small lists of caller-supplied image
// jobs (covers) under the same slots.

#include "production/production_errors.h"
#include "storage/config.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tellvane::visuals {

namespace fs = std::filesystem;

inline constexpr std::string_view SCENE_IMAGE_SIZE = "2560x1440";

// --- provider routing -------------------------------------------------------------------------

// How many images one batch of the provider in force (config::active_image_provider) may make
// at once: nothing means no limit (full concurrency).
std::optional<int> image_batch_limit(const config::Settings& settings);
std::optional<int> image_batch_limit();

bool is_full_image_concurrency(const config::Settings& settings);
bool is_full_image_concurrency();

// Whether Ark's web search tool is used for a request of `purpose` ("scene" or "cover").
bool ark_web_search_enabled(const config::Settings& settings, std::string_view purpose);

// --- single images ----------------------------------------------------------------------------

// The prompt with the words image services refuse replaced by harmless ones, separators and
// blanks collapsed, trimmed.
std::string sanitize_image_prompt(std::string_view prompt);

// "# {name} 生图提示词", an empty line, the stripped prompt and a final line feed.
std::string prompt_sidecar_text(std::string_view image_name, std::string_view prompt);
fs::path prompt_sidecar_path(const fs::path& image_path);

// Keeps a readable existing file; otherwise generates with the provider in force and writes the
// image and its prompt file. Throws on every failure (a content-safety refusal of Ark is retried
// once with a cleaned prompt, drawing on the production retry budget).
fs::path generate_image(const std::string& prompt, const fs::path& output_path,
                        std::string_view size = SCENE_IMAGE_SIZE, bool allow_sensitive_retry = true,
                        std::string_view purpose = "scene");

// 4:3 "2304x1728", or 3:4 "1728x2304" for "portrait"; purpose "cover".
fs::path generate_cover_background(const std::string& prompt, const fs::path& output_path,
                                   std::string_view orientation = "landscape");

// Deletes an image and its prompt file; missing files and errors are ignored.
void remove_image_with_sidecar(const fs::path& image_path) noexcept;

// --- batches ----------------------------------------------------------------------------------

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
