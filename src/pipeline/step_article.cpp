#include "pipeline/step_article.h"

#include "production/production_errors.h"
#include "support/text.h"

namespace tellvane::pipeline {

Json run_article(const ArticleRunRequest& request) {
  throw production::StepUnavailable(request.steps.empty() ? "article"
                                                          : text::join(request.steps, " "),
                                    "图文流水线还未包含在本版本中");
}

Json run_video_to_article(const std::string&, const templates::ContentTemplate&) {
  throw production::StepUnavailable("article_rewrite / article_review",
                                    "视频转图文模块还未包含在本版本中");
}

} // namespace tellvane::pipeline
