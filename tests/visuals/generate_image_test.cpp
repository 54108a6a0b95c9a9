// One picture at a time against the simulated Ark service: what is sent, what is written, and
// how refusals and failures end.

#include "production/retry_budget.h"
#include "support/files.h"
#include "visuals/images/cover_generation.h"
#include "visuals/images/image_errors.h"
#include "visuals/images/image_generation.h"
#include "visuals_fixture.h"

namespace tellvane::visuals::testing {
namespace {

// The file's own kind, whatever its name says.
bool holds_png(const fs::path& file) {
  // A prefix test: `rfind` anchored at position 0 matches only at the start of the text. A missing
  // or unreadable file reads as an empty string, so it never counts as PNG.
  return files::read_text(file).value_or("").rfind("\x89PNG\r\n\x1a\n", 0) == 0;
}

class GenerateImage : public VisualsTest {
protected:
  // The default name `s_01.png` pairs with the prompt file `images/s_01.md`, which the checks
  // below read. That file is the image name with `.md` in place of `.png`.
  fs::path out(const std::string& name = "s_01.png") const { return home_ / ("images/" + name); }
};

TEST_F(GenerateImage, SendsTheArkFieldsAndWritesTheImageWithItsPromptFile) {
  // The prompt keeps its surrounding spaces on purpose. The request body must carry them exactly
  // as given, while the prompt file written beside the image holds the trimmed text.
  const auto captured =
      capture_output([&] { generate_image("  夜晚的灯塔  ", out(), "2560x1440"); });

  const auto requests = ark_requests();
  ASSERT_EQ(requests.size(), 1u) << captured.out;
  const Json& r = requests[0];
  EXPECT_EQ(r["method"], "POST");
  EXPECT_EQ(r["path"], "/api/v3/images/generations");
  EXPECT_TRUE(r["headers"].contains("authorization"));
  EXPECT_EQ(r["headers"]["authorization"].get<std::string>().find(kArkKey), std::string::npos)
      << "the simulator keeps only a fingerprint, so the key must not appear";
  // The whole body is compared, so any added or dropped field fails here. A `tools` entry, for
  // example, is not expected for a scene with the default settings.
  const Json expected_body = {{"model", "doubao-seedream-4-0-250828"},
                              {"prompt", "  夜晚的灯塔  "},
                              {"size", "2560x1440"},
                              {"response_format", "b64_json"},
                              {"watermark", false}};
  EXPECT_EQ(r["body"], expected_body);

  // The saved image must measure what the size string asked for: `2560x1440` becomes width 2560
  // and height 1440.
  EXPECT_EQ(image_dimensions(out()), std::make_pair(2560, 1440));
  EXPECT_TRUE(holds_png(out())) << "Ark answers JPEG; a file named .png holds PNG";
  EXPECT_EQ(files::read_text(home_ / "images/s_01.md"), "# s_01.png 生图提示词\n\n夜晚的灯塔\n");
  EXPECT_NE(captured.out.find("  正在生成图片: s_01.png\n"), std::string::npos);
  EXPECT_NE(captured.out.find("  图片已保存: " + out().string() + " ("), std::string::npos);
}

TEST_F(GenerateImage, AsksForWebSearchOnlyWhereItIsSwitchedOn) {
  // Web search is switched on for the cover purpose only. Both calls below use the same model, so
  // the difference between the two requests comes from the purpose alone.
  write_settings("ARK_IMAGE_MODEL=doubao-seedream-5-0-260128\nARK_IMAGE_WEB_SEARCH_COVER=true\n");
  const auto captured = capture_output([&] {
    generate_image("封面", out("cover.png"), "2304x1728", SafetyRetry::once, "cover");
    generate_image("场景", out("s_01.png"), "2560x1440", SafetyRetry::once, "scene");
  });
  const auto requests = ark_requests();
  ASSERT_EQ(requests.size(), 2u);
  // The cover request carries exactly one `web_search` tool. The scene request that follows must
  // have no `tools` key at all, not even an empty one.
  EXPECT_EQ(requests[0]["body"]["tools"], Json::parse(R"([{"type":"web_search"}])"));
  EXPECT_FALSE(requests[1]["body"].contains("tools"));
  EXPECT_NE(captured.out.find("    联网搜索: 已开启（seedream-5.0-lite）"), std::string::npos);
  EXPECT_NE(captured.out.find("    联网搜索次数: 1"), std::string::npos);
}

TEST_F(GenerateImage, KeepsAReadableImageAndRemakesADamagedOne) {
  // With a whole, readable image already at the target, no request is made and only the skip line
  // is printed.
  write_png(out());
  auto first = capture_output([&] { generate_image("场景", out()); });
  EXPECT_TRUE(ark_requests().empty());
  EXPECT_NE(first.out.find("  图片已存在，跳过: " + out().string()), std::string::npos);

  // Cutting the file to 60 bytes leaves an unreadable image. The same call must then notice this,
  // warn, and generate again with exactly one request.
  truncate_file(out(), 60);
  auto second = capture_output([&] { generate_image("场景", out()); });
  EXPECT_EQ(ark_requests().size(), 1u);
  EXPECT_NE(second.out.find("  ⚠️  图片文件损坏，重新生成: " + out().string()),
            std::string::npos);
  EXPECT_TRUE(is_readable_image(out()));
}

TEST_F(GenerateImage, RetriesASafetyRefusalOnceWithTheCleanedPrompt) {
  // The `ProductionRun` in scope holds the paid-retry budget that `run.used()` counts. The safety
  // retry draws from it, so one retry shows as 1 here and as "1/4" in the log.
  production::ProductionRun run;
  auto captured = capture_output([&] { generate_image("桌上的国旗图标，，、地球仪", out()); });
  // The resend is the first prompt with its flagged phrase replaced by a decoration and the
  // doubled commas before the list mark dropped. The second entry is therefore shorter than the
  // first.
  EXPECT_EQ(sent_prompts(),
            (std::vector<std::string>{"桌上的国旗图标，，、地球仪", "桌上的红色飘带装饰、地球仪"}));
  EXPECT_EQ(run.used(), 1);
  EXPECT_NE(
      captured.out.find(
          "  ⚠️  命中 Ark 内容安全拦截，已自动剥离敏感词并重试一次"),
      std::string::npos);
  EXPECT_NE(captured.out.find("  [retry] 全局付费重试 1/4 · Ark内容安全净化"), std::string::npos);
  // The prompt file says what was really drawn.
  EXPECT_EQ(files::read_text(home_ / "images/s_01.md"),
            "# s_01.png 生图提示词\n\n桌上的红色飘带装饰、地球仪\n");
}

TEST_F(GenerateImage, ASecondRefusalIsFinal) {
  production::ProductionRun run;
  // This prompt is refused again after cleaning. Two requests go out, the second refusal is thrown
  // as `ImageServiceError`, and no image is written.
  EXPECT_THROW(capture_output([&] { generate_image("国旗和禁止出图", out()); }), ImageServiceError);
  EXPECT_EQ(sent_prompts().size(), 2u);
  EXPECT_FALSE(fs::exists(out()));
}

TEST_F(GenerateImage, NoSafetyRetryWhenNothingWouldChangeOrItIsSwitchedOff) {
  production::ProductionRun run;
  // Cleaning would leave this prompt unchanged, so no resend happens. The next call's prompt would
  // change, but `SafetyRetry::none` forbids the retry. That makes one request each, two in total,
  // and nothing is drawn from the budget.
  EXPECT_THROW(capture_output([&] { generate_image("禁止出图", out()); }), ImageServiceError);
  EXPECT_THROW(
      capture_output([&] { generate_image("国旗", out(), "2560x1440", SafetyRetry::none); }),
      ImageServiceError);
  EXPECT_EQ(sent_prompts().size(), 2u);
  EXPECT_EQ(run.used(), 0);
}

TEST_F(GenerateImage, ServiceFailuresCarryTheStatusAndTheServicesWords) {
  // Each case injects one Ark fault and names the status, error kind and words the thrown error
  // must carry. The 400 with a content code is a business error; the 503 and the 429 are
  // transient.
  struct Case {
    Json fault;
    long status;
    ErrorKind kind;
    const char* words;
  } cases[] = {
      {{{"service", "ark_images"},
        {"kind", "image_error"},
        {"status", 400},
        {"code", "OutputImageSensitiveContentDetected"},
        {"message", "生成的图片可能含敏感信息"}},
       400,
       ErrorKind::business,
       "OutputImageSensitiveContentDetected: 生成的图片可能含敏感信息"},
      {{{"service", "ark_images"}, {"kind", "http_status"}, {"status", 503}, {"body", "忙"}},
       503,
       ErrorKind::transient,
       "忙"},
      {{{"service", "ark_images"}, {"kind", "http_status"}, {"status", 429}},
       429,
       ErrorKind::transient,
       "injected failure"},
  };
  for (const auto& c : cases) {
    // `reset` clears both the queued faults and the recorded requests, so each case counts only
    // its own single request.
    sim_->reset();
    sim_->add_fault(c.fault);
    try {
      capture_output([&] { generate_image("风景", out()); });
      ADD_FAILURE() << c.fault.dump();
    } catch (const ImageServiceError& e) {
      EXPECT_EQ(e.status(), c.status);
      EXPECT_EQ(e.kind(), c.kind);
      // The 429 fault has no body, so the simulator's default text "injected failure" is what must
      // reach the message.
      EXPECT_NE(std::string(e.what()).find(c.words), std::string::npos) << e.what();
    }
    EXPECT_EQ(ark_requests().size(), 1u) << "the client makes no retries of its own";
    EXPECT_FALSE(fs::exists(out()));
  }
}

TEST_F(GenerateImage, NeedsTheArkKeyAndNeverServesAnotherProviderWithArk) {
  // An empty key counts as missing. The call fails with the setup message before any request is
  // made, and this happens outside `capture_output`.
  write_settings("ARK_API_KEY=\n");
  try {
    generate_image("风景", out());
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "请先在 .env 中配置 ARK_API_KEY");
  }
  // With another provider chosen, the call may succeed or fail through that provider's client.
  // Only the absence of Ark requests is checked.
  write_settings("IMAGE_PROVIDER=apiyi\nAPIYI_API_KEY=k\n");
  try {
    capture_output([&] { generate_image("风景", out()); });
  } catch (const Error&) {
    // Whether that provider answers is its own client's business.
  }
  EXPECT_TRUE(ark_requests().empty()) << "another provider's choice is never served by Ark";
}

TEST_F(GenerateImage, CoverBackgroundUsesTheCoverSizes) {
  capture_output([&] {
    // Landscape is the default and gives 2304x1728. The "portrait" variant swaps the sides to
    // 1728x2304.
    generate_cover_background("横版", out("l.png"));
    generate_cover_background("竖版", out("p.png"), "portrait");
  });
  EXPECT_EQ(image_dimensions(out("l.png")), std::make_pair(2304, 1728));
  EXPECT_EQ(image_dimensions(out("p.png")), std::make_pair(1728, 2304));
}

class GenerateCover : public VisualsTest {};

TEST_F(GenerateCover, SendsTheContractedPromptAtTheSlotsSize) {
  const fs::path portrait = home_ / "发布/3比4竖屏封面.png";
  capture_output([&] {
    // The `2560x1440` passed here is not what is sent. The portrait slot's size, 1728x2304,
    // replaces it in the request body.
    generate_cover("竖版封面，标题「灯塔」", "灯塔", "副标题", portrait, "portrait",
                   std::string("2560x1440"));
  });
  const auto requests = ark_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["body"]["size"], "1728x2304");
  // The prompt sent is the 3:4 canvas contract, then a blank line, then the caller's prompt, in
  // that order.
  EXPECT_EQ(requests[0]["body"]["prompt"], canvas_contract(3, 4) + "\n\n竖版封面，标题「灯塔」");
  EXPECT_EQ(image_dimensions(portrait), std::make_pair(1728, 2304));
  EXPECT_TRUE(holds_png(portrait));
}

TEST_F(GenerateCover, AProviderFailureLeavesNoFileAndExplainsWhy) {
  const fs::path cover = home_ / "发布/4比3横屏封面.png";
  // A stale prompt file sits beside the cover. The failure must remove it too, so no prompt file
  // outlives a missing image.
  write_file(home_ / "发布/4比3横屏封面.md", "# 旧提示词\n");
  sim_->add_fault({{"service", "ark_images"},
                   {"kind", "image_error"},
                   {"status", 400},
                   {"code", "Bad"},
                   {"message", std::string(300, 'm')}});
  fs::path result;
  // A provider failure does not throw from `generate_cover`. It returns the intended path and
  // prints a warning instead.
  auto captured = capture_output([&] { result = generate_cover("封面", "t", "s", cover); });
  EXPECT_EQ(result, cover);
  EXPECT_FALSE(fs::exists(cover));
  EXPECT_FALSE(fs::exists(home_ / "发布/4比3横屏封面.md"));
  // The warning cuts this 300-character message to 160 code points with `text::cp_cut` and adds
  // "...". The "business" label comes from the 400 `image_error` fault.
  const std::string message = "Ark 生图失败（HTTP 400）：Bad: " + std::string(300, 'm');
  EXPECT_NE(captured.out.find(
                "  ⚠️  封面文生图失败（business: " + text::cp_cut(message, 160) +
                "...），未生成 4比3横屏封面.png；"
                "请调整提示词或稍后重跑 covers 步骤。"),
            std::string::npos)
      << captured.out;
}

TEST_F(GenerateCover, KeepsAnExistingCoverButStillRequiresAPrompt) {
  const fs::path cover = home_ / "发布/4比3横屏封面.png";
  // An existing readable cover is reused without any request. Even so, the prompt 留空 still throws
  // `MissingCoverPromptError`, and the cover file stays in place.
  write_png(cover);
  auto captured = capture_output([&] { generate_cover("封面", "t", "s", cover); });
  EXPECT_NE(captured.out.find("  复用已有封面图: " + cover.string()), std::string::npos);
  EXPECT_TRUE(ark_requests().empty());
  EXPECT_THROW(generate_cover("留空", "t", "s", cover), MissingCoverPromptError);
  EXPECT_TRUE(fs::exists(cover));
}

} // namespace
} // namespace tellvane::visuals::testing
