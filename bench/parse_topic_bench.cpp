// Parsing a topic script of about 1 MB, against splitting the same text into lines: the ratio
// says how much work the parser does per line beyond reading it.

#include "authoring/parse_topic.h"
#include "support/text.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// A long script in the shape the chat model writes: Meta, a long two-voice dialogue with
// continuation lines and voice instructions, highlights and many scene prompts.
std::string make_script(std::size_t target_bytes) {
  std::string s =
      "# 苏轼被贬黄州：一个人如何在低谷里重建自己\n\n## Meta\n"
      "- 时长: 约 8 分钟\n- 推荐发布标题: 苏轼被贬黄州的四年，他做对了哪三件事？\n"
      "- 封面副标题: 人生低谷的自救指南\n- 备选标题: [A. 黄州四年 / B. 东坡肉 / C. 赤壁赋]\n"
      "- 黄金前三句: 1. 元丰二年。/ 2. 罪名是写诗。/ 3. 他以为活不过冬天。\n"
      "- 免责声明: 本视频内容基于公开史料整理。\n\n## 对话脚本\n";
  std::string dialogue, scenes = "### 场景图\n", highlights;
  int n = 0;
  while (dialogue.size() + scenes.size() + highlights.size() + s.size() < target_bytes) {
    ++n;
    dialogue += "【男】元丰二年，四十三岁的苏轼在湖州被押解进京，第" + std::to_string(n) + "段。\n";
    dialogue += "【女】[#轻声、放慢]那时候他心里在想什么？\n";
    dialogue += "他在给朋友的信里说，自己“平生亲友，无一字见及”。\n";
    if (n % 4 == 0)
      scenes += std::to_string(n / 4) + ". 场景图" + std::to_string(n / 4) +
                "：北宋湖州府衙，官差押解一名中年文人，阴沉天色，**水墨**风格。\n";
    if (n % 20 == 0) highlights += std::to_string(n / 20) + ". 乌台诗案：一首诗引发的牢狱之灾\n";
  }
  return s + dialogue + "\n## 重点字幕\n" + highlights +
         "\n## 图片提示词\n### 横屏封面图\n宋代文人立于江边。\n\n" + scenes;
}

template <typename F> double seconds(F&& work) {
  const auto t0 = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

} // namespace

int main() {
  const std::string script = make_script(1 << 20);
  const double kb = static_cast<double>(script.size()) / 1024.0;
  std::size_t sink = 0;

  // Interleaved rounds, best of each: on a shared machine the minimum is the least disturbed.
  double split = 1e9, parse = 1e9, fingerprint = 1e9;
  for (int round = 0; round < 25; ++round) {
    split = std::min(split, seconds([&] { sink += tellvane::text::split_lines(script).size(); }));
    parse = std::min(parse, seconds([&] {
                       sink +=
                           tellvane::authoring::parse_topic_text(script, true, "").dialogue.size();
                     }));
    fingerprint = std::min(fingerprint, seconds([&] {
                             sink += tellvane::authoring::summarize_content_structure(
                                         script)["dialogue_line_count"]
                                         .get<std::size_t>();
                           }));
  }

  const auto d = tellvane::authoring::parse_topic_text(script, true, "");
  std::printf("script: %.0f KB, %zu dialogue lines, %zu scene prompts, %zu highlights\n", kb,
              d.dialogue.size(), d.scene_image_prompts.size(), d.highlights.size());
  std::printf("line split:        %8.2f us/KB\n", split * 1e6 / kb);
  std::printf("parse_topic_text:  %8.2f us/KB  (%.1fx line split)\n", parse * 1e6 / kb,
              parse / split);
  std::printf("fingerprint:       %8.2f us/KB  (%.1fx line split)\n", fingerprint * 1e6 / kb,
              fingerprint / split);
  return sink == 0; // keeps the work from being optimised away
}
