#include "pipeline/pipeline_errors.h"

#include <cstdlib>
#include <cxxabi.h>
#include <fmt/format.h>
#include <typeinfo>

namespace tellvane::pipeline {

PipelineExit::PipelineExit(int status)
    : Error(ErrorKind::business, fmt::format("流水线已终止（退出状态 {}）", status)),
      status_(status) {}

StepUnavailable::StepUnavailable(std::string_view step, std::string_view reason)
    : Error(ErrorKind::internal, fmt::format("步骤 {} 尚未接入：{}", step, reason)) {}

void check_cancel(const CancelFlag& cancel) {
  if (cancel && cancel->load()) throw PipelineCancelled();
}

std::string error_type_name(const std::exception& e) {
  const char* mangled = typeid(e).name();
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  std::string name = (status == 0 && demangled) ? demangled.get() : mangled;
  // Only the class's own name: the namespaces say nothing to the user reading the log.
  if (name.find('<') == std::string::npos) {
    const auto colon = name.rfind("::");
    if (colon != std::string::npos) name = name.substr(colon + 2);
  }
  return name;
}

} // namespace tellvane::pipeline
