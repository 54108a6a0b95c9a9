#include "pipeline/run.h"

#include "support/console.h"

namespace tellvane::pipeline {

int pipeline_main(const std::vector<std::string>& args) {
  (void)args;
  console::print_err("运行失败: 流水线驱动尚未接入");
  return 1;
}

} // namespace tellvane::pipeline
