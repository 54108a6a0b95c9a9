#include "production/steps.h"

#include "support/error.h"
#include "support/text.h"

#include <algorithm>

namespace tellvane::production {

namespace {

bool known(std::string_view name) {
  return std::find(STEP_ORDER.begin(), STEP_ORDER.end(), name) != STEP_ORDER.end();
}

} // namespace

bool has_step(const std::vector<std::string>& steps, std::string_view step) {
  return std::find(steps.begin(), steps.end(), step) != steps.end();
}

std::vector<std::string> normalize_steps(const std::vector<std::string>& requested,
                                         bool article_channel) {
  std::vector<std::string> unknown;
  for (const auto& name : requested)
    if (name != "full" && !known(name) &&
        std::find(unknown.begin(), unknown.end(), name) == unknown.end())
      unknown.push_back(name);
  if (!unknown.empty()) throw Error(ErrorKind::invalid, "未知步骤: " + text::join(unknown, ", "));

  std::vector<std::string> out;
  if (requested.empty() || has_step(requested, "full")) {
    if (article_channel)
      out.assign(ARTICLE_FULL_STEPS.begin(), ARTICLE_FULL_STEPS.end());
    else
      out.assign(FULL_STEPS.begin(), FULL_STEPS.end());
    return out;
  }
  for (auto step : STEP_ORDER)
    if (has_step(requested, step)) out.emplace_back(step);
  return out;
}

} // namespace tellvane::production
