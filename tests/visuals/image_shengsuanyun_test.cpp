// 胜算云 GPT-Image-2 against the simulated task service: the submit, the polls through the
// task's states, the download, and the failures that end a picture or the whole production.

#include "production/retry_budget.h"
#include "support/files.h"
#include "support/text.h"
#include "visuals/images/image_canvas.h"
#include "visuals/images/image_errors.h"
#include "visuals/images/image_generation.h"
#include "visuals/images/image_shengsuanyun.h"
#include "visuals/images/scene_batches.h"
#include "visuals_fixture.h"

#include <fmt/format.h>

namespace tellvane::visuals::testing {
namespace {

using namespace std::chrono_literals;

// The test checks that this value never appears in the recorded authorization header or anywhere
// in the printed output.
constexpr const char* kSsyKey = "ssy-test-key";
// The real schedule in miniature: the same steps, a second lasting a millisecond.
const SsySchedule kQuick{900ms, 5ms, 1ms, 1ms};

class SsyImages : public VisualsTest {
protected:
  void SetUp() override {
    VisualsTest::SetUp();
    // By default, scenes ask for medium and covers for HIGH. HIGH is not offered and is sent as
    // low.
    use_settings();
  }
  void use_settings(const std::string& extra = "") {
    // Extra settings are appended after the defaults, so a test adds a key without restating the
    // provider and key.
    write_settings(fmt::format("IMAGE_PROVIDER=shengsuanyun\nSSY_API_KEY={}\n"
                               "SSY_IMAGE_QUALITY_SCENE=medium\nSSY_IMAGE_QUALITY_COVER=HIGH\n{}",
                               kSsyKey, extra));
  }
  fs::path out(const std::string& name = "s_01.png") const { return home_ / ("images/" + name); }
  // The three simulated endpoints of one picture, in the order they are used: submit, query,
  // download.
  std::vector<Json> submits() const { return sim_->requests_of("ssy_submit"); }
  std::vector<Json> queries() const { return sim_->requests_of("ssy_query"); }
  std::vector<Json> downloads() const { return sim_->requests_of("ssy_download"); }
  // The expected text with "{task}" and "{sid}" replaced by the ids the service gave the first
  // submit.
  std::string with_ids(std::string expected) const {
    // The ids come from the first submit's record. With no submit, or no task in it, the expected
    // text comes back with its placeholders, and the comparison fails.
    const auto sent = submits();
    if (sent.empty() || !sent[0].contains("task")) return expected;
    expected = text::replace_all(expected, "{task}", sent[0]["task"].get<std::string>());
    // `{sid}` comes from the `request_id_header` value the simulator recorded for that first
    // submit.
    return text::replace_all(expected, "{sid}", sent[0]["request_id_header"].get<std::string>());
  }
  // Task faults ride on the submit service as `ssy_task`. Their params then shape the task:
  // pending polls, outcome, bill figures, or the prompt it applies to.
  void add_task_fault(Json params) const {
    params["service"] = "ssy_submit";
    params["kind"] = "ssy_task";
    sim_->add_fault(params);
  }
};

TEST_F(SsyImages, SubmitsPollsDownloadsAndSavesAtTheRequestSize) {
  // Scenes always ask for 1536x864. Covers ask for 768x1024 or 1024x768 by orientation, at half
  // the other service's cover size.
  struct Case {
    const char* purpose;
    const char* target;
    const char* size;
    const char* quality; // from the purpose's setting; HIGH is not offered and becomes low
  } cases[] = {
      {"scene", "2560x1440", "1536x864", "medium"},
      {"cover", "1728x2304", "768x1024", "low"},
      {"cover", "2304x1728", "1024x768", "low"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.purpose) + " " + c.target);
    sim_->reset();
    remove_image_with_sidecar(out());
    const auto captured = capture_output(
        [&] { generate_image("海边的灯塔", out(), c.target, SafetyRetry::once, c.purpose); });
    const auto sent = submits();
    ASSERT_EQ(sent.size(), 1u) << captured.out;
    EXPECT_EQ(sent[0]["path"], "/api/v1/tasks/generations");
    EXPECT_EQ(sent[0]["body"], (Json{{"model", "openai/gpt-image-2"},
                                     {"prompt", "海边的灯塔"},
                                     {"n", 1},
                                     {"size", c.size},
                                     {"quality", c.quality}}));
    EXPECT_EQ(sent[0]["headers"]["authorization"].get<std::string>().find(kSsyKey),
              std::string::npos);
    // The default task is done at its first poll, so exactly one query is made. Its path ends with
    // the task id the submit returned.
    ASSERT_EQ(queries().size(), 1u);
    EXPECT_EQ(queries()[0]["path"],
              "/api/v1/tasks/generations/" + sent[0]["task"].get<std::string>());
    EXPECT_EQ(downloads().size(), 1u);
    // `parse_image_size` turns a size string such as `1536x864` into the (width, height) pair that
    // `image_dimensions` returns.
    const auto size = parse_image_size(c.size);
    EXPECT_EQ(image_dimensions(out()), size);
    EXPECT_EQ(files::read_text(home_ / "images/s_01.md"), "# s_01.png 生图提示词\n\n海边的灯塔\n");
    EXPECT_NE(
        captured.out.find(fmt::format("    提供商: 胜算云 GPT-Image-2（质量 {}）", c.quality)),
        std::string::npos)
        << captured.out;
    // The logged command repeats the submit without the key.
    EXPECT_NE(captured.out.find("-H 'Authorization: Bearer <SSY_API_KEY>'"), std::string::npos);
    EXPECT_EQ(captured.out.find(kSsyKey), std::string::npos);
  }
  EXPECT_TRUE(ark_requests().empty());
}

TEST_F(SsyImages, FreeStepsAreRetriedAndASubmitNeverIs) {
  // Three pending polls make four queries. An answer that already holds the image makes none. One
  // busy or dropped query makes two. Two busy downloads make three fetches, and the log ends at
  // "(2/2)".
  struct Case {
    const char* name;
    std::vector<Json> faults;
    std::size_t queries, downloads;
    std::string log; // a line the wait must print
  } cases[] = {
      {"a task that is queued, then running",
       {{{"service", "ssy_submit"}, {"kind", "ssy_task"}, {"pending_polls", 3}}},
       4,
       1,
       "异步提交 "},
      {"an answer that already holds the image",
       {{{"service", "ssy_submit"}, {"kind", "ssy_task"}, {"outcome", "immediate"}}},
       0,
       1,
       "结果查询 cost=0.021"},
      {"a busy query",
       {{{"service", "ssy_query"}, {"kind", "http_status"}, {"status", 503}}},
       2,
       1,
       "    [gpt-image-2] 任务查询暂时失败，等待后继续轮询 (1)…"},
      {"a query that hangs up",
       {{{"service", "ssy_query"}, {"kind", "timeout"}, {"seconds", 0}}},
       2,
       1,
       "    [gpt-image-2] 任务查询超时/断连，等待后继续轮询 (1)…"},
      {"a busy download",
       {{{"service", "ssy_download"}, {"kind", "http_status"}, {"status", 502}, {"times", 2}}},
       1,
       3,
       "    [gpt-image-2] 图片下载失败（HTTP 502），正在重试 (2/2)…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_->reset();
    remove_image_with_sidecar(out());
    for (const auto& f : c.faults)
      sim_->add_fault(f);
    production::ProductionRun run;
    const auto captured = capture_output(
        [&] { generate_image_ssy("灯塔", out(), "low", "2560x1440", "scene", kQuick); });
    EXPECT_EQ(submits().size(), 1u);
    EXPECT_EQ(queries().size(), c.queries) << captured.out;
    EXPECT_EQ(downloads().size(), c.downloads);
    // Polling and downloading never draw from the paid budget, however often they repeat.
    EXPECT_EQ(run.used(), 0) << "queries and downloads are free";
    EXPECT_EQ(image_dimensions(out()), std::make_pair(1536, 864));
    EXPECT_NE(captured.out.find(c.log), std::string::npos) << captured.out;
  }
}

TEST_F(SsyImages, FailuresEndThePictureWithWordsTheCreatorCanActOn) {
  // The never-finishing task waits out the 900 ms in `kQuick`, which the message reports as
  // `waited=0.9s`. A refused submit with a balance body adds top-up advice; a busy submit is
  // transient and gets none.
  struct Case {
    const char* name;
    Json fault;
    ErrorKind kind;
    std::string message;
    bool whole; // the whole message, else its start (it ends in a preview or an address)
  } cases[] = {
      {"a task that never finishes waits out the schedule",
       {{"service", "ssy_submit"}, {"kind", "ssy_task"}, {"outcome", "never"}},
       ErrorKind::transient,
       "胜算云异步生图超时：request_id={task}, waited=0.9s, last_response=",
       false},
      {"a failed task",
       {{"service", "ssy_submit"},
        {"kind", "ssy_task"},
        {"outcome", "failed"},
        {"reason", "上游繁忙"}},
       ErrorKind::business,
       "胜算云异步任务失败：request_id={task}, status=FAILED, reason=上游繁忙",
       true},
      {"a wrong key at the query",
       {{"service", "ssy_query"}, {"kind", "http_status"}, {"status", 401}},
       ErrorKind::business,
       "胜算云鉴权失败（401），请到 https://console.shengsuanyun.com/user/keys 核对 SSY_API_KEY "
       "是否正确；x-ssyapi-request-id=-",
       true},
      {"a refused submit points at the top-up page",
       {{"service", "ssy_submit"}, {"kind", "http_status"}, {"status", 402}, {"body", "余额不足"}},
       ErrorKind::business,
       "胜算云生图失败（HTTP "
       "402）：{   \"error\": \"余额不足\" }；x-ssyapi-request-id=-；若是余额不足，请到 "
       "https://console.shengsuanyun.com/user/recharge 充值",
       true},
      // A submit may already be charged: a busy answer ends the picture instead of a second
      // submit. Busy is not the creator's to fix, so no top-up advice.
      {"a busy submit",
       {{"service", "ssy_submit"}, {"kind", "http_status"}, {"status", 503}},
       ErrorKind::transient,
       "胜算云生图失败（HTTP 503）：{   \"error\": \"injected failure\" }；x-ssyapi-request-id=-",
       true},
      {"a download that is gone",
       {{"service", "ssy_download"}, {"kind", "http_status"}, {"status", 404}},
       ErrorKind::business,
       "胜算云图片下载失败（HTTP 404）：{   \"error\": \"injected failure\" }\n图片地址: http://",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_->reset();
    sim_->add_fault(c.fault);
    try {
      capture_output(
          [&] { generate_image_ssy("灯塔", out(), "low", "2560x1440", "scene", kQuick); });
      ADD_FAILURE() << "the call succeeded";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), c.kind);
      // Placeholders are filled after the call, once `submits()` holds the task id the service
      // gave.
      const std::string message = with_ids(c.message);
      if (c.whole)
        EXPECT_EQ(e.what(), message);
      else
        EXPECT_EQ(std::string(e.what()).substr(0, message.size()), message) << e.what();
    }
    // Every failure made exactly one submit. Even a busy 503 is not submitted again, since that
    // submit may already be charged.
    EXPECT_EQ(submits().size(), 1u);
    EXPECT_FALSE(fs::exists(out()));
  }
}

TEST_F(SsyImages, AnAbnormalBillStopsWithTheFiguresAndLeavesNothingBehind) {
  struct Case {
    // Each case exceeds one bill limit: cost above 1.0, input tokens above 1000, or output tokens
    // above 2000.
    Json bill;
    std::string message;
    std::string log;
  } cases[] = {
      {{{"cost", 1.2}},
       "费用过高，请发日志给岚舟排查：s_01.png cost=1.2 > 1.0，request_id={task}，"
       "x-ssyapi-request-id={sid}，api_size=1536x864，quality=medium",
       "    [gpt-image-2] ⚠️  【费用过高 cost=1.2 > 1.0】 s_01.png 结果查询 "
       "cost=1.2"},
      {{{"input_tokens", 1500}},
       "输入 token 过高，请发日志给岚舟排查：s_01.png input_tokens=1500 > 1000，request_id=",
       "【输入 token 过高 input_tokens=1500 > 1000】"},
      {{{"output_tokens", 4200}},
       "输出 token 过高，请发日志给岚舟排查：s_01.png output_tokens=4200 > 2000，request_id=",
       "【输出 token 过高 output_tokens=4200 > 2000】"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    sim_->reset();
    // A stale prompt file is placed first. The bill failure must remove it as well as leave no
    // image behind.
    write_file(home_ / "images/s_01.md", "# 旧提示词\n");
    add_task_fault(c.bill);
    std::optional<ImageTokensTooHighError> error;
    // The error is caught inside `capture_output`, so the printed output is still returned for the
    // log check.
    const auto captured = capture_output([&] {
      try {
        generate_image("灯塔", out());
      } catch (const ImageTokensTooHighError& e) {
        error = e;
      }
    });
    ASSERT_TRUE(error) << captured.out;
    // The bill error has its own kind, budget, separate from business and transient failures.
    EXPECT_EQ(error->kind(), ErrorKind::budget);
    const std::string message = with_ids(c.message);
    EXPECT_EQ(std::string(error->what()).substr(0, message.size()), message) << error->what();
    EXPECT_NE(captured.out.find(c.log), std::string::npos) << captured.out;
    EXPECT_FALSE(fs::exists(out()));
    EXPECT_FALSE(fs::exists(home_ / "images/s_01.md"));
  }
}

TEST_F(SsyImages, AnAbnormalBillStopsTheBatchBeforeTheNextPicture) {
  // A concurrency of 1 runs the scenes one at a time. That is what lets the first picture's bill
  // stop the batch before the second submit is made.
  use_settings("GPT_IMAGE_CONCURRENCY=1\n");
  // The bill fault applies only to the prompt containing 第一幕, and its cost of 3.5 is over the 1.0
  // limit.
  add_task_fault({{"cost", 3.5}, {"prompt_contains", "第一幕"}});
  // Unlike a spent balance, which the batch folds into its report, this error leaves
  // `generate_scene_images_report` as an exception.
  try {
    capture_output([&] {
      generate_scene_images_report({"第一幕", "第二幕", "第三幕"}, home_ / "images",
                                   home_ / "images");
    });
    ADD_FAILURE() << "the batch went on";
  } catch (const ImageTokensTooHighError&) {
  }
  EXPECT_EQ(submits().size(), 1u);
}

TEST_F(SsyImages, ARefusedTaskIsRetriedOnceWithTheCleanedPrompt) {
  // The second submit with the cleaned prompt is paid, so it draws one retry from this run's
  // budget.
  production::ProductionRun run;
  const auto captured =
      capture_output([&] { generate_image("桌上的国旗图标，，、地球仪", out()); });
  const auto sent = submits();
  ASSERT_EQ(sent.size(), 2u) << captured.out;
  EXPECT_EQ(sent[1]["body"]["prompt"], "桌上的红色飘带装饰、地球仪");
  EXPECT_EQ(run.used(), 1);
  EXPECT_NE(captured.out.find("  ⚠️  命中 胜算云 "
                              "内容安全拦截，已自动剥离敏感词并重试一次"),
            std::string::npos);
  EXPECT_EQ(image_dimensions(out()), std::make_pair(1536, 864));

  // `reset` empties the submit records, so the count that follows covers only this prompt's
  // refusal, its one resend, and the final refusal.
  sim_->reset();
  try {
    capture_output([&] { generate_image("国旗和禁止出图", out("s_02.png")); });
    ADD_FAILURE() << "a second refusal must be final";
  } catch (const ImageServiceError& e) {
    EXPECT_NE(std::string(e.what()).find("请修改提示词"), std::string::npos) << e.what();
  }
  EXPECT_EQ(submits().size(), 2u);
}

} // namespace
} // namespace tellvane::visuals::testing
