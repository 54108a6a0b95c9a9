#pragma once

// How a run ends other than by finishing: an orderly stop with its own exit status, a quiet
// stop of background work after a sibling failed, and a step that this build cannot run.

#include "support/error.h"

#include <atomic>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

namespace tellvane::production {

// Shared by the tasks of one background set; set when one of them fails or the main flow
// gives up, and tested between steps.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

inline CancelFlag make_cancel_flag() {
  return std::make_shared<std::atomic<bool>>(false);
}

// An orderly stop: the lines explaining it have already been printed, and the process ends
// with `status` (2 for the stops the user resolves by waiting or fixing input).
class PipelineExit : public Error {
public:
  explicit PipelineExit(int status);
  int status() const noexcept { return status_; }

private:
  int status_;
};

// A background task saw its set's cancel flag between two steps and stopped. Never reported.
class PipelineCancelled : public Error {
public:
  PipelineCancelled() : Error(ErrorKind::cancelled, "后台任务已取消") {}
};

// A step whose module is not part of this build. Unlike other failures of recognition or
// timeline planning it is never downgraded to a warning: the user must learn that the step
// did not run at all.
class StepUnavailable : public Error {
public:
  StepUnavailable(std::string_view step, std::string_view reason);
};

// Throws PipelineCancelled when the flag is present and set.
void check_cancel(const CancelFlag& cancel);

} // namespace tellvane::production
