#include "production/production_errors.h"

#include <fmt/format.h>

namespace tellvane::production {

PipelineExit::PipelineExit(int status)
    : Error(ErrorKind::stopped, fmt::format("流水线已终止（退出状态 {}）", status)),
      status_(status) {}

StepUnavailable::StepUnavailable(std::string_view step, std::string_view reason)
    : Error(ErrorKind::unavailable, fmt::format("步骤 {} 尚未接入：{}", step, reason)) {}

void check_cancel(const CancelFlag& cancel) {
  if (cancel && cancel->load()) throw PipelineCancelled();
}

} // namespace tellvane::production
