/*
 * Builds the prompt for one cover slot and has it generated. A size string is reduced to its
 * smallest whole ratio, and that ratio picks a canvas contract placed ahead of the stripped
 * prompt, unless the prompt already carries the contract marker. generate_cover chooses the size
 * from the orientation. A budget error removes the output and rethrows; any other failure is
 * printed on one line and leaves no file behind.
 */
#include "visuals/images/cover_generation.h"

#include "production/production_errors.h"
#include "production/retry_budget.h"
#include "storage/config.h"
#include "support/console.h"
#include "support/text.h"
#include "visuals/images/image_errors.h"
#include "visuals/images/image_generation.h"

#include <charconv>
#include <fmt/format.h>
#include <numeric>

namespace tellvane::visuals {

namespace {

// Every contract text starts with this marker, so finding it anywhere in a prompt means a contract
// is already present and no second one is added.
constexpr std::string_view kContractMarker = "[软件画幅约束]";

bool is_placeholder(const std::string& stripped) {
  return stripped.empty() || stripped.starts_with("留空");
}

// Parses the whole string as a positive int: "16" gives 16, while "16px", "0", "-3" or an
// out-of-range number give nullopt.
std::optional<int> whole_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size() || value <= 0) return std::nullopt;
  return value;
}

} // namespace

MissingCoverPromptError::MissingCoverPromptError()
    : Error(ErrorKind::invalid,
            "封面图提示词为空或仍是「留空」占位；请在 content.md 的「横屏封面图 / "
            "竖屏封面图」小节写入完整生图提示词后重跑 covers 步骤。") {}

// Lower-casing and swapping × for x before the split lets "2560×1440" split into "2560" and
// "1440"; gcd 160 reduces that to (16, 9), and "1024x768" with gcd 256 gives (4, 3).
std::pair<int, int> parse_aspect(std::string_view size) {
  const std::string normal = text::replace_all(text::ascii_lower(size), "×", "x");
  const auto parts = text::split(normal, "x");
  const auto invalid = [&] {
    return Error(ErrorKind::invalid, fmt::format("无效尺寸字符串: '{}'", size));
  };
  if (parts.size() != 2) throw invalid();
  const auto width = whole_number(parts[0]);
  const auto height = whole_number(parts[1]);
  if (!width || !height) throw invalid();
  const int divisor = std::gcd(*width, *height);
  return {*width / divisor, *height / divisor};
}

// Only the reduced pairs 4:3, 3:4 and 16:9 get their own wording; any other pair gets the generic
// text naming w:h.
std::string canvas_contract(int w, int h) {
  if (w == 4 && h == 3)
    return "[软件画幅约束] 输出图片的整张画布必须直接是 4:3 "
           "横屏发布封面，所有标题、主体视觉、边框和底部小字都铺排在完整 4:3 画布内。禁止在 4:3 "
           "画布里嵌入 16:9 视频内框、信箱边、留白安全区或缩小版横屏内容；若原提示词提到适配 "
           "16:9，只理解为元素可被后续裁切复用，不能改变本次 4:3 构图。";
  if (w == 3 && h == 4)
    return "[软件画幅约束] 输出图片的整张画布必须直接是 3:4 "
           "竖屏发布封面，所有标题、主体视觉、边框和底部小字都铺排在完整 3:4 画布内。禁止在 3:4 "
           "画布里嵌入其它比例内框、信箱边、留白安全区或缩小版内容。";
  if (w == 16 && h == 9)
    return "[软件画幅约束] 输出图片的整张画布必须直接是 16:9 "
           "横屏视频开场图，所有标题、主体视觉、边框和底部小字都铺排在完整 16:9 画布内。禁止在 "
           "16:9 画布里嵌入 4:3 发布封面内框、信箱边或缩小版内容。";
  return fmt::format("[软件画幅约束] 输出图片的整张画布必须直接使用 {}:{} "
                     "比例，禁止在目标画布里嵌入其它比例内框、信箱边、留白安全区或缩小版内容。",
                     w, h);
}

// The placeholder check comes first, so an empty prompt raises MissingCoverPromptError even with a
// bad size. The size is parsed even when the marker is present, so a bad size still throws.
std::string cover_prompt_with_contract(const std::string& cover_prompt, std::string_view size) {
  const std::string prompt = text::strip(cover_prompt);
  if (is_placeholder(prompt)) throw MissingCoverPromptError();
  const auto [w, h] = parse_aspect(size);
  if (prompt.find(kContractMarker) != std::string::npos) return cover_prompt;
  return canvas_contract(w, h) + "\n\n" + prompt;
}

fs::path generate_cover(const std::string& cover_prompt, const std::string& /*title*/,
                        const std::string& /*subtitle*/, const fs::path& output_path,
                        std::string_view orientation, const std::optional<std::string>& size) {
  // Portrait always takes the configured portrait size and ignores `size`; landscape takes `size`
  // unless it is absent or blank.
  const std::string used_size =
      orientation == "portrait"
          ? std::string(config::IMAGE_SIZE_COVER_PORTRAIT)
          : (size && !text::is_blank(*size) ? *size
                                            : std::string(config::IMAGE_SIZE_COVER_LANDSCAPE));
  const std::string prompt = cover_prompt_with_contract(cover_prompt, used_size);
  std::error_code ec;
  if (fs::exists(output_path, ec))
    console::print("  复用已有封面图: " + output_path.string() +
                   "；如已手改 content.md 封面提示词，请先删除旧图后重跑 covers 步骤。");
  try {
    generate_image(prompt, output_path, used_size, SafetyRetry::once, "cover");
  } catch (const std::exception& e) {
    // A spent retry budget or a bill far too high: like the scene batch, this stops the run.
    if (kind_of(e) == ErrorKind::budget) {
      // Removes the image and its sidecar before rethrowing, so a stopped run leaves nothing at
      // output_path.
      remove_image_with_sidecar(output_path);
      throw;
    }
    std::string message = text::strip(e.what());
    message = text::replace_all(text::replace_all(message, "\r", " "), "\n", " ");
    // Long provider texts are flattened to one line and cut to 160 code points plus an ellipsis.
    if (text::cp_length(message) > 160) message = text::cp_cut(message, 160) + "...";
    console::print(fmt::format("  ⚠️  封面文生图失败（{}: {}），未生成 "
                               "{}；请调整提示词或稍后重跑 covers 步骤。",
                               kind_name(kind_of(e)), message, output_path.filename().string()));
    remove_image_with_sidecar(output_path);
  }
  // The path is returned even after a failure removed the file; only the file's absence shows the
  // failure.
  return output_path;
}

} // namespace tellvane::visuals
