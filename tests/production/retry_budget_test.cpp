/*
 * These tests cover the per-run limit on paid automatic retries. try_consume_retry counts against
 * whichever ProductionRun is currently active, prints one "[retry]" line per granted retry
 * (labelled when a label is given), and throws ProductionRetryBudgetExhausted once the limit of
 * four is reached. With no run active, calls are unlimited and print nothing. Runs nest: an inner
 * run starts from zero, and when it ends, the outer run's count is active again, including when
 * the inner run ends by an exception. Threads within one run share a single count.
 */
#include "common/capture.h"
#include "production/retry_budget.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <thread>

namespace tellvane::production {
namespace {

using tellvane::testing::capture_output;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Twenty calls with no run active neither print nor throw.
TEST(RetryBudget, OutsideAnyRunEveryRetryIsAllowedSilently) {
  auto captured = capture_output([] {
    for (int i = 0; i < 20; ++i)
      try_consume_retry("音频转文字");
  });
  EXPECT_EQ(captured.out, "");
}

// The third call has no label, so its line has no "·" part. The fifth call is refused and reports
// used 4, limit 4 and the budget error kind.
TEST(RetryBudget, FourRetriesAreCountedAndTheFifthStopsTheRun) {
  ProductionRun run;
  std::optional<ProductionRetryBudgetExhausted> stop;
  auto captured = capture_output([&] {
    try_consume_retry("豆包配音");
    try_consume_retry("字幕识别");
    try_consume_retry();
    try_consume_retry("API易生图");
    try {
      try_consume_retry("API易生图");
    } catch (const ProductionRetryBudgetExhausted& e) {
      stop = e;
    }
  });
  EXPECT_THAT(captured.out_lines(),
              ElementsAre("  [retry] 全局付费重试 1/4 · 豆包配音",
                          "  [retry] 全局付费重试 2/4 · 字幕识别", "  [retry] 全局付费重试 3/4",
                          "  [retry] 全局付费重试 4/4 · API易生图"));
  ASSERT_TRUE(stop.has_value());
  EXPECT_EQ(stop->used(), 4);
  EXPECT_EQ(stop->limit(), 4);
  EXPECT_EQ(stop->kind(), ErrorKind::budget);
  EXPECT_STREQ(stop->what(), "本次生产已用尽付费自动重试次数（4/"
                             "4）。请检查网络或配置后，回到「生产」页再次点击「一键生成」继续。");
  // Exhaustion does not count further: it stays exhausted at 4.
  EXPECT_THROW(try_consume_retry(), ProductionRetryBudgetExhausted);
  // The refused calls did not raise the count above the limit.
  EXPECT_EQ(run.used(), 4);
}

// The outer run uses two retries, the inner run counts its own four, and two more on the outer run
// make four. The next outer call is then refused.
TEST(RetryBudget, EachRunStartsFreshAndTheScopeRestoresWhatWasActive) {
  int inner_used = -1;
  bool outer_exhausted_after_six = false;
  int unlimited_after = 0;
  capture_output([&] {
    {
      ProductionRun outer;
      try_consume_retry();
      try_consume_retry();
      {
        ProductionRun inner;
        for (int i = 0; i < 4; ++i)
          try_consume_retry();
        inner_used = inner.used();
      }
      // Back on the outer budget, which still has two left.
      try_consume_retry();
      try_consume_retry();
      try {
        try_consume_retry();
      } catch (const ProductionRetryBudgetExhausted&) {
        outer_exhausted_after_six = true;
      }
    }
    // No run any more: unlimited again, also after a run that ended by an exception.
    try {
      ProductionRun failing;
      throw std::runtime_error("run failed");
    } catch (const std::runtime_error&) {
    }
    for (int i = 0; i < 10; ++i, ++unlimited_after)
      try_consume_retry();
  });
  EXPECT_EQ(inner_used, 4);
  EXPECT_TRUE(outer_exhausted_after_six);
  EXPECT_EQ(unlimited_after, 10);
}

// Eight threads make five attempts each, 40 in all. Exactly four are granted and 36 refused, so
// concurrent callers never push the count past the limit.
TEST(RetryBudget, ThreadsOfOneRunShareTheBudgetExactly) {
  ProductionRun run;
  std::atomic<int> granted{0};
  std::atomic<int> refused{0};
  capture_output([&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < 5; ++i) {
          try {
            try_consume_retry("并发");
            ++granted;
          } catch (const ProductionRetryBudgetExhausted&) {
            ++refused;
          }
        }
      });
    for (auto& t : threads)
      t.join();
  });
  EXPECT_EQ(granted.load(), MAX_PRODUCTION_RETRIES);
  EXPECT_EQ(refused.load(), 8 * 5 - MAX_PRODUCTION_RETRIES);
  EXPECT_EQ(run.used(), MAX_PRODUCTION_RETRIES);
}

} // namespace
} // namespace tellvane::production
