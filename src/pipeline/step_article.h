#pragma once

// The article steps: the article run of an article channel (script, illustrations, head image,
// layout) and the conversion of a finished video topic into an article.

#include "production/background_work.h"
#include "storage/templates.h"
#include "support/json.h"

#include <functional>
#include <string>
#include <vector>

namespace tellvane::pipeline {

// A set of background tasks to start beside a run: each runs the driver for the same topic with
// exactly `steps`, as a parallel child.
struct BackgroundSpec {
  std::string name;
  std::vector<std::string> steps;
};

struct ArticleRunRequest {
  std::string topic_name;
  templates::ContentTemplate channel;
  std::vector<std::string> steps; // already normalised
  bool parallel_child = false;
  production::CancelFlag cancel;
  // Starts background work registered with the driver, which cancels it when the run fails.
  // The article run waits for it itself at its join point.
  std::function<production::BackgroundWork&(std::vector<BackgroundSpec>)> start_background;
};

// The article run of an article channel, and the conversion of a finished video topic, which
// answers the paths of the article source, article.html, article.md and the quality report.
Json run_article(const ArticleRunRequest& request);
Json run_video_to_article(const std::string& topic, const templates::ContentTemplate& channel);

} // namespace tellvane::pipeline
