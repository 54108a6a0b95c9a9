#pragma once

// The production retry budget: one pipeline run may retry paid cloud calls (speech synthesis,
// recognition, image generation) only a few times in total, across all of its threads. When
// the budget is used up the run stops and the user starts it again by hand, instead of a bad
// network or a broken key quietly burning money.

#include "support/error.h"

#include <memory>
#include <string_view>

namespace tellvane::production {

inline constexpr int MAX_PRODUCTION_RETRIES = 4;

class ProductionRetryBudgetExhausted : public Error {
public:
  ProductionRetryBudgetExhausted(int used, int limit);

  int used() const noexcept { return used_; }
  int limit() const noexcept { return limit_; }

private:
  int used_;
  int limit_;
};

struct RetryBudget;

// The scope of one pipeline run: installs a fresh budget (limit 4, nothing used) as the
// process's active budget and restores the previous one (normally none) when it ends, also
// when the run fails.
class ProductionRun {
public:
  ProductionRun();
  ~ProductionRun();
  ProductionRun(const ProductionRun&) = delete;
  ProductionRun& operator=(const ProductionRun&) = delete;

  int used() const;
  int limit() const;

private:
  std::shared_ptr<RetryBudget> budget_;
  std::shared_ptr<RetryBudget> previous_;
};

// Called by a paid operation right before it retries. Outside any run (the workbench
// transcribing an upload) every retry is allowed. Inside a run it throws
// ProductionRetryBudgetExhausted when the budget is used up, else counts the retry and prints
// "  [retry] 全局付费重试 {used}/{limit}", followed by " · {label}" when a label is given.
void try_consume_retry(std::string_view label = {});

} // namespace tellvane::production
