// API易 GPT-Image-2 against the simulated service: the three tiers, refusals, a spent balance,
// transient failures drawn from the retry budget, and the batch limit of the setting.

#include "production/retry_budget.h"
#include "support/files.h"
#include "visuals/images/image_apiyi.h"
#include "visuals/images/image_errors.h"
#include "visuals/images/image_generation.h"
#include "visuals/images/scene_batches.h"
#include "visuals_fixture.h"

#include <fmt/format.h>

namespace tellvane::visuals::testing {
namespace {

// The tests only check that this value never appears inside the authorization header the simulator
// records, for any tier.
constexpr const char* kApiyiKey = "apiyi-test-key";
// A 1 ms pacing keeps the retry waits short. It reaches only the direct `generate_image_apiyi`
// calls below, not the calls made through `generate_image`.
const ApiyiPacing kQuick{std::chrono::milliseconds(1)};

class ApiyiImages : public VisualsTest {
protected:
  void SetUp() override {
    VisualsTest::SetUp();
    // Every test starts on the all-round tier. `use_model` rewrites the whole settings text, so a
    // later call replaces this choice rather than adding to it.
    use_model("gpt-image-2-all");
  }
  void use_model(const std::string& model, const std::string& extra = "") {
    // Extra settings are appended after the model line. A test can add a key such as
    // `GPT_IMAGE_CONCURRENCY` without repeating the provider and key.
    write_settings(fmt::format("IMAGE_PROVIDER=apiyi\nAPIYI_API_KEY={}\nAPIYI_IMAGE_MODEL={}\n{}",
                               kApiyiKey, model, extra));
  }
  fs::path out(const std::string& name = "s_01.png") const { return home_ / ("images/" + name); }
  // Requests are told apart by simulated service: generation calls versus fetches of the image
  // addresses the url tiers answer with.
  std::vector<Json> generations() const { return sim_->requests_of("apiyi_images"); }
  std::vector<Json> downloads() const { return sim_->requests_of("apiyi_download"); }
  std::vector<std::string> sent_prompts() const {
    std::vector<std::string> prompts;
    for (const auto& r : generations())
      prompts.push_back(r["body"]["prompt"].get<std::string>());
    return prompts;
  }
  // The error a call ends with; fails the test when it succeeds.
  template <typename F> std::optional<Error> failure_of(F&& call) {
    try {
      capture_output(call);
    } catch (const Error& e) {
      return e;
    }
    ADD_FAILURE() << "the call succeeded";
    return std::nullopt;
  }
};

TEST_F(ApiyiImages, EachTierSendsItsOwnRequestAndSavesAPngOfTheRequestSize) {
  // Each tier turns the same target into its own request size and fields. The PNG on disk has the
  // request size, not the target: scene `2560x1440` is asked for and saved as 1536x864.
  struct Case {
    const char* model;
    const char* purpose;
    const char* target;
    Json body;               // as the service must receive it
    bool downloads;          // REST tiers answer with an address
    std::pair<int, int> png; // what lands on disk
    const char* label;
  } cases[] = {
      {"gpt-image-2-all",
       "scene",
       "2560x1440",
       {{"model", "gpt-image-2-all"},
        {"prompt", "夜晚的灯塔"},
        {"response_format", "url"},
        {"size", "1536x864"}},
       true,
       {1536, 864},
       "全能档"},
      {"gpt-image-2-vip",
       "cover",
       "1728x2304",
       {{"model", "gpt-image-2-vip"},
        {"prompt", "夜晚的灯塔"},
        {"response_format", "url"},
        {"size", "1536x2048"}},
       true,
       {1536, 2048},
       "VIP 档"},
      {"gpt-image-2",
       "cover",
       "2304x1728",
       {{"model", "gpt-image-2"},
        {"prompt", "夜晚的灯塔"},
        {"size", "2048x1536"},
        {"quality", "low"},
        {"output_format", "jpeg"},
        {"output_compression", 85}},
       false,
       {2048, 1536},
       "标准档"},
      // An id the service does not offer is drawn by the all-round tier.
      {"dall-e-3",
       "cover",
       "2304x1728",
       {{"model", "gpt-image-2-all"},
        {"prompt", "夜晚的灯塔"},
        {"response_format", "url"},
        {"size", "1024x768"}},
       true,
       {1024, 768},
       "全能档"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    sim_->reset();
    use_model(c.model);
    // Without removing the last case's image and prompt file, the readable image would be reused
    // and this case would send no request.
    remove_image_with_sidecar(out());
    const auto captured = capture_output(
        [&] { generate_image("夜晚的灯塔", out(), c.target, SafetyRetry::once, c.purpose); });
    const auto requests = generations();
    ASSERT_EQ(requests.size(), 1u) << captured.out;
    EXPECT_EQ(requests[0]["path"], "/v1/images/generations");
    EXPECT_EQ(requests[0]["body"], c.body);
    EXPECT_EQ(requests[0]["headers"]["authorization"].get<std::string>().find(kApiyiKey),
              std::string::npos);
    // Only the url-format tiers fetch the picture from an address, one download each. The standard
    // tier carries the image in its answer, even though it asks for JPEG; the file saved is still
    // PNG at 2048x1536.
    EXPECT_EQ(downloads().size(), c.downloads ? 1u : 0u);
    EXPECT_EQ(image_dimensions(out()), c.png);
    EXPECT_EQ(files::read_text(home_ / "images/s_01.md"), "# s_01.png 生图提示词\n\n夜晚的灯塔\n");
    EXPECT_NE(captured.out.find(fmt::format("    提供商: API易 GPT-Image-2（{}）", c.label)),
              std::string::npos)
        << captured.out;
  }
  // Across all four tiers, the Ark simulator must record nothing.
  EXPECT_TRUE(ark_requests().empty());
}

TEST_F(ApiyiImages, ARefusalIsRetriedOnceWithTheCleanedPromptAndASecondOneIsFinal) {
  // The resend with the cleaned prompt is paid, so it draws one retry from this run's budget; the
  // log reports "1/4".
  production::ProductionRun run;
  const auto captured =
      capture_output([&] { generate_image("桌上的国旗图标，，、地球仪", out()); });
  EXPECT_EQ(sent_prompts(),
            (std::vector<std::string>{"桌上的国旗图标，，、地球仪", "桌上的红色飘带装饰、地球仪"}));
  EXPECT_EQ(run.used(), 1);
  EXPECT_NE(captured.out.find("  [retry] 全局付费重试 1/4 · API易内容安全净化"), std::string::npos);
  EXPECT_EQ(files::read_text(home_ / "images/s_01.md"),
            "# s_01.png 生图提示词\n\n桌上的红色飘带装饰、地球仪\n");

  sim_->reset();
  // After `reset`, this prompt is refused both before and after cleaning. The second refusal is
  // final, is a business error, and asks the creator to change the prompt.
  const auto error = failure_of([&] { generate_image("国旗和禁止出图", out("s_02.png")); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), ErrorKind::business);
  EXPECT_NE(std::string(error->what()).find("请修改提示词"), std::string::npos) << error->what();
  EXPECT_EQ(sent_prompts().size(), 2u);
  EXPECT_FALSE(fs::exists(out("s_02.png")));
}

TEST_F(ApiyiImages, FailuresEndWithWordsTheCreatorCanActOn) {
  // `attempts` counts generation requests, `retries` counts the draws from the budget, and
  // `message` must be the start of the error text.
  struct Case {
    const char* name;
    Json fault;
    std::size_t attempts; // generation requests made
    int retries;          // drawn from the budget
    ErrorKind kind;
    std::string message; // the start of the message
  } cases[] = {
      {"balance is never retried",
       {{"service", "apiyi_images"}, {"kind", "apiyi_quota"}, {"status", 400}},
       1,
       0,
       ErrorKind::business,
       fmt::format("API易账户余额不足，无法生成图片（Insufficient user quota）。\n"
                   "请前往 {} 登录控制台充值后再试。",
                   APIYI_CONSOLE_URL)},
      {"a spent balance answered as busy (429) is still not retried",
       {{"service", "apiyi_images"}, {"kind", "apiyi_quota"}, {"status", 429}},
       1,
       0,
       ErrorKind::business,
       fmt::format("API易账户余额不足，无法生成图片（Insufficient user quota）。\n"
                   "请前往 {} 登录控制台充值后再试。",
                   APIYI_CONSOLE_URL)},
      {"a wrong key",
       {{"service", "apiyi_images"}, {"kind", "http_status"}, {"status", 401}},
       1,
       0,
       ErrorKind::business,
       "API易鉴权失败（401），请到 https://api.apiyi.com 核对 APIYI_API_KEY 是否正确"},
      {"three busy answers",
       {{"service", "apiyi_images"}, {"kind", "http_status"}, {"status", 429}, {"times", 3}},
       3,
       2,
       ErrorKind::transient,
       "API易生图失败（HTTP 429）：injected failure"},
      {"a download that is gone is not generated again",
       {{"service", "apiyi_download"}, {"kind", "http_status"}, {"status", 404}},
       1,
       0,
       ErrorKind::business,
       "API易图片下载失败（HTTP 404）：injected failure\n图片地址: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_->reset();
    // A fresh `ProductionRun` per case means `run.used()` counts only that case's draws.
    production::ProductionRun run;
    sim_->add_fault(c.fault);
    const auto error = failure_of(
        [&] { generate_image_apiyi("风景", out(), "1536x864", "gpt-image-2-all", kQuick); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), c.kind);
    // The comparison covers only the expected start. A tail such as the image address after a
    // download failure may vary.
    EXPECT_EQ(std::string(error->what()).substr(0, c.message.size()), c.message) << error->what();
    // For the "three busy answers" case, a fourth attempt would have succeeded because the fault
    // covers only three. Three attempts with two draws therefore shows where the client stops.
    EXPECT_EQ(generations().size(), c.attempts);
    EXPECT_EQ(run.used(), c.retries);
    EXPECT_FALSE(fs::exists(out()));
  }
}

TEST_F(ApiyiImages, PassingFailuresAreRetriedAndTheImageStillArrives) {
  struct Case {
    const char* name;
    Json fault;
    // `attempts` counts generations, `download_tries` counts fetches of the address, and `retries`
    // counts budget draws.
    std::size_t attempts, download_tries;
    int retries;
  } cases[] = {
      {"a busy service",
       {{"service", "apiyi_images"}, {"kind", "http_status"}, {"status", 503}},
       2,
       1,
       1},
      // Downloads are free: retried without the budget and without a new generation.
      {"a busy download",
       {{"service", "apiyi_download"}, {"kind", "http_status"}, {"status", 502}, {"times", 2}},
       1,
       3,
       0},
      {"a size the all-round tier refuses",
       {{"service", "apiyi_images"}, {"kind", "apiyi_reject_size"}},
       2,
       1,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_->reset();
    // The previous case's image must go, or the next call would reuse it and send nothing.
    remove_image_with_sidecar(out());
    production::ProductionRun run;
    sim_->add_fault(c.fault);
    const auto captured = capture_output(
        [&] { generate_image_apiyi("风景", out(), "1536x864", "gpt-image-2-all", kQuick); });
    EXPECT_EQ(generations().size(), c.attempts) << captured.out;
    EXPECT_EQ(downloads().size(), c.download_tries);
    EXPECT_EQ(run.used(), c.retries);
    EXPECT_EQ(image_dimensions(out()), std::make_pair(1536, 864));
  }
  // The fallback asks without a size at all.
  EXPECT_FALSE(generations().back()["body"].contains("size"));
}

TEST_F(ApiyiImages, ASpentBalanceTurnsTheBatchReportIntoRechargeAdvice) {
  // The quota fault covers both scene requests, so both pictures fail. The batch returns a report
  // instead of throwing, with each failure marked as a balance error.
  sim_->add_fault({{"service", "apiyi_images"}, {"kind", "apiyi_quota"}, {"times", 2}});
  SceneGenerationReport report;
  const auto captured = capture_output([&] {
    report = generate_scene_images_report({"海边", "灯塔"}, home_ / "images", home_ / "images");
  });
  ASSERT_EQ(report.failures.size(), 2u);
  for (const auto& f : report.failures) {
    EXPECT_TRUE(f.balance_error);
    // `rfind` anchored at 0 tests that the reason begins with the balance wording.
    EXPECT_EQ(f.reason.rfind("API易账户余额不足", 0), 0u) << f.reason;
  }
  // The recharge advice is printed as the first numbered step of the report.
  EXPECT_NE(captured.out.find(fmt::format("    1. 请前往 {} 给 API易 账户充值", APIYI_CONSOLE_URL)),
            std::string::npos)
      << captured.out;
}

TEST_F(ApiyiImages, TheConcurrencySettingBoundsTheBatch) {
  struct Case {
    const char* setting;
    int most_at_once;
    const char* line;
  } cases[] = {
      {"1", 1, "  [images] 申请 1 路全局并发槽位，并发生成 3 张场景图 ..."},
      {"all", 3, "  [images] GPT-Image-2 完全并发（无跨项目全局限制），并发生成 3 张场景图 ..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    sim_->reset();
    // Images from the previous case are removed, so all three scenes are generated again under the
    // new setting.
    fs::remove_all(home_ / "images");
    use_model("gpt-image-2", fmt::format("GPT_IMAGE_CONCURRENCY={}\n", c.setting));
    // A 500 ms delay on each of the three generations makes overlap measurable. With setting 1 the
    // calls run one after another.
    sim_->add_fault(
        {{"service", "apiyi_images"}, {"kind", "slow"}, {"delay_ms", 500}, {"times", 3}});
    SceneGenerationReport report;
    const auto captured = capture_output([&] {
      report = generate_scene_images_report({"一", "二", "三"}, home_ / "images", home_ / "images");
    });
    EXPECT_EQ(report.paths.size(), 3u) << captured.out;
    EXPECT_NE(captured.out.find(c.line), std::string::npos) << captured.out;
    const auto requests = generations();
    int most = 0;
    for (const auto& r : requests) {
      int at_once = 0;
      for (const auto& other : requests)
        if (other["time"] <= r["time"] && r["time"] < other["replied_at"]) ++at_once;
      most = std::max(most, at_once);
    }
    EXPECT_EQ(most, c.most_at_once);
  }
}

} // namespace
} // namespace tellvane::visuals::testing
