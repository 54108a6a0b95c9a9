#include "production/retry_budget.h"

#include "support/console.h"

#include <fmt/format.h>
#include <mutex>
#include <utility>

namespace tellvane::production {

struct RetryBudget {
  int limit = MAX_PRODUCTION_RETRIES;
  int used = 0;
  mutable std::mutex mutex;
};

namespace {

struct ActiveBudget {
  std::mutex mutex;
  std::shared_ptr<RetryBudget> budget;
};

ActiveBudget& active() {
  static ActiveBudget a;
  return a;
}

} // namespace

ProductionRetryBudgetExhausted::ProductionRetryBudgetExhausted(int used, int limit)
    : Error(ErrorKind::budget,
            fmt::format("本次生产已用尽付费自动重试次数（{}/"
                        "{}）。请检查网络或配置后，回到「生产」页再次点击「一键生成」继续。",
                        used, limit)),
      used_(used), limit_(limit) {}

ProductionRun::ProductionRun() : budget_(std::make_shared<RetryBudget>()) {
  auto& a = active();
  std::lock_guard lock(a.mutex);
  previous_ = std::exchange(a.budget, budget_);
}

ProductionRun::~ProductionRun() {
  auto& a = active();
  std::lock_guard lock(a.mutex);
  a.budget = std::move(previous_);
}

int ProductionRun::used() const {
  std::lock_guard lock(budget_->mutex);
  return budget_->used;
}

int ProductionRun::limit() const {
  return budget_->limit;
}

void try_consume_retry(std::string_view label) {
  std::shared_ptr<RetryBudget> budget;
  {
    auto& a = active();
    std::lock_guard lock(a.mutex);
    budget = a.budget;
  }
  if (!budget) return;
  int used = 0;
  int limit = 0;
  {
    std::lock_guard lock(budget->mutex);
    if (budget->used >= budget->limit)
      throw ProductionRetryBudgetExhausted(budget->used, budget->limit);
    used = ++budget->used;
    limit = budget->limit;
  }
  std::string line = fmt::format("  [retry] 全局付费重试 {}/{}", used, limit);
  if (!label.empty()) line += fmt::format(" · {}", label);
  console::print(line);
}

} // namespace tellvane::production
