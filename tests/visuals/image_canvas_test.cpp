// The sizes the two GPT-Image-2 services are asked for and the canvas their answers are fitted
// onto.

#include "support/error.h"
#include "visuals/images/image_apiyi.h"
#include "visuals/images/image_canvas.h"
#include "visuals/images/image_shengsuanyun.h"

#include <gtest/gtest.h>
#include <vips/vips.h>

namespace tellvane::visuals {
namespace {

TEST(GptImageSizes, EachServiceAsksForItsOwnSizeOfTheTargetsRatio) {
  struct Case {
    const char* model;
    const char* purpose;
    const char* target;
    const char* apiyi;
    const char* ssy;
  } cases[] = {
      // Scenes take the 16:9 size whatever the target says.
      {"gpt-image-2-all", "scene", "1728x2304", "1536x864", "1536x864"},
      {"gpt-image-2-vip", "cover", "1728x2304", "1536x2048", "768x1024"},
      {"gpt-image-2-vip", "cover", "2304x1728", "2048x1536", "1024x768"},
      {"gpt-image-2", "cover", "2560x1440", "2048x1152", "1536x864"},
      // Neither ratio: wider than tall is 16:9, anything else 3:4.
      {"gpt-image-2-all", "cover", "1000x1000", "768x1024", "768x1024"},
      {"gpt-image-2-all", "cover", "3000x1000", "1536x864", "1536x864"},
      {"dall-e-3", "cover", "2304x1728", "1024x768", "1024x768"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.model) + " " + c.purpose + " " + c.target);
    EXPECT_EQ(apiyi_request_size(c.model, c.purpose, c.target), c.apiyi);
    EXPECT_EQ(ssy_request_size(c.purpose, c.target), c.ssy);
  }
  EXPECT_EQ(apiyi_tier("dall-e-3").label, "全能档");
  EXPECT_EQ(ssy_quality("HIGH"), "low");
  EXPECT_EQ(ssy_quality(" Medium "), "medium");
}

TEST(GptImageSizes, BalanceWordingIsRecognisedInAnyCase) {
  for (const char* text : {"Insufficient User Quota", "pre_consume: PreConsumedQuota failed",
                           "user quota is not enough", "API易账户余额不足", "quota [0.1] too low"})
    EXPECT_TRUE(is_apiyi_quota_error(text)) << text;
  for (const char* text : {"rate limit reached", "quota", ""})
    EXPECT_FALSE(is_apiyi_quota_error(text)) << text;
}

struct Pixel {
  int x, y;
  double r, g, b;
};

std::vector<double> pixel_at(VipsImage* image, int x, int y) {
  double* values = nullptr;
  int n = 0;
  EXPECT_EQ(vips_getpoint(image, &values, &n, x, y, nullptr), 0);
  std::vector<double> out(values, values + n);
  g_free(values);
  return out;
}

// A square answer for a 16:9 request is scaled to the height, centred, and the bars on both
// sides take the average of its four corners: here black on the left, white on the right, so
// mid grey (255 × 2 ÷ 4, rounded down).
TEST(FitOntoCanvas, CentresTheWholeImageOnItsCornersAverageColour) {
  vips_init("test");
  VipsImage* black = nullptr;
  ASSERT_EQ(vips_black(&black, 1024, 1024, "bands", 3, nullptr), 0);
  VipsImage* white = nullptr;
  ASSERT_EQ(vips_black(&white, 512, 1024, "bands", 3, nullptr), 0);
  VipsImage* white_lit = nullptr;
  double one[3] = {1, 1, 1}, full[3] = {255, 255, 255};
  ASSERT_EQ(vips_linear(white, &white_lit, one, full, 3, "uchar", TRUE, nullptr), 0);
  VipsImage* source = nullptr;
  ASSERT_EQ(vips_insert(black, white_lit, &source, 512, 0, nullptr), 0);
  VipsImage* cast = nullptr;
  ASSERT_EQ(vips_cast(source, &cast, VIPS_FORMAT_UCHAR, nullptr), 0);
  void* buffer = nullptr;
  size_t length = 0;
  ASSERT_EQ(vips_pngsave_buffer(cast, &buffer, &length, nullptr), 0);
  const std::string png(static_cast<const char*>(buffer), length);
  g_free(buffer);
  for (VipsImage* i : {black, white, white_lit, source, cast})
    g_object_unref(i);

  const std::string framed = fit_onto_canvas(png, 1536, 864);
  VipsImage* result = vips_image_new_from_buffer(framed.data(), framed.size(), "", nullptr);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(vips_image_get_width(result), 1536);
  EXPECT_EQ(vips_image_get_height(result), 864);
  // The image spans x 336..1199; the bars are outside it.
  const Pixel expected[] = {{0, 0, 127, 127, 127},      {335, 400, 127, 127, 127},
                            {400, 400, 0, 0, 0},        {1100, 400, 255, 255, 255},
                            {1200, 863, 127, 127, 127}, {1535, 0, 127, 127, 127}};
  for (const auto& p : expected) {
    SCOPED_TRACE(std::to_string(p.x) + "," + std::to_string(p.y));
    const auto v = pixel_at(result, p.x, p.y);
    ASSERT_EQ(v.size(), 3u);
    EXPECT_NEAR(v[0], p.r, 1);
    EXPECT_NEAR(v[1], p.g, 1);
    EXPECT_NEAR(v[2], p.b, 1);
  }
  g_object_unref(result);
}

TEST(FitOntoCanvas, BytesThatAreNoImageAreABusinessError) {
  try {
    fit_onto_canvas("<html>502 Bad Gateway</html>", 1536, 864);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::business);
  }
}

} // namespace
} // namespace tellvane::visuals
