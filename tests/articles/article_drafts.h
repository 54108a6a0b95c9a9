#pragma once

// Article drafts for the quality gate and the conversion: one clean draft that passes with only
// the note about new numbers, and ways to spoil it one signal at a time.

#include <string>
#include <vector>

namespace tellvane::articles::testing {

// Three paragraphs of plain narration about a noodle shop, free of every listed signal.
inline const std::vector<std::string>& clean_paragraphs() {
  static const std::vector<std::string> paragraphs = {
      "老城区那家面馆从2012年开到现在，老板每天清晨五点起床熬汤，汤底用本地猪骨和黄豆，一锅要慢火熬"
      "足"
      "六个小时。附近的老住户习惯在上班前来吃一碗，店里的桌椅换过两次，价格却一直没怎么动过。",
      "去年春天房东提出涨租，老板算了一笔账，房租涨三成以后，每碗面要多卖两块钱才能打平。他最后决定"
      "把"
      "营业时间往后延长两个小时，晚上加卖凉菜和卤味，用多出来的流水去填补房租的缺口。",
      "延长营业以后，晚上的客人大多是附近工地的工人和加班回家的年轻人，他们点得比早上多，客单价也高"
      "一些。三个月下来，晚市的流水基本覆盖了新增的房租，老板也多雇了一名帮工负责洗碗和备料。",
  };
  return paragraphs;
}

struct DraftSpec {
  std::string title = "老城区一家面馆撑过房租上涨的那一年";
  std::string hook = "房东要涨三成房租，一碗面的价格却没有变，钱从哪里来";
  std::string viewpoint = "小店靠延长营业时间消化房租上涨，没有选择涨价";
  std::string tier = "标准稿";
  std::string disclaimer = "";
  int images = 2;
  std::vector<std::string> before = {}; // blocks ahead of the clean body
  std::vector<std::string> after = {};  // blocks after it
};

// Five rounds of the clean paragraphs (about 1300 characters), a heading ahead of each round
// after the first, and the image placeholders spread over the middle.
inline std::string clean_body(int images = 2) {
  std::vector<std::string> blocks;
  const std::vector<std::string> headings = {"### 房租涨了三成以后", "### 晚上的那两个小时",
                                             "### 多出来的帮工", "### 老住户的早饭"};
  int placed = 0;
  for (int round = 0; round < 5; ++round) {
    if (round > 0) blocks.push_back(headings[static_cast<std::size_t>(round - 1)]);
    for (const auto& p : clean_paragraphs())
      blocks.push_back(p);
    if (round >= 1 && placed < images) blocks.push_back("[配图" + std::to_string(++placed) + "]");
  }
  std::string body;
  for (const auto& b : blocks)
    body += b + "\n\n";
  return body;
}

inline std::string render_draft(const DraftSpec& spec) {
  std::string body;
  for (const auto& b : spec.before)
    body += b + "\n\n";
  body += clean_body(spec.images);
  for (const auto& b : spec.after)
    body += b + "\n\n";
  return "# " + spec.title +
         "\n\n## Meta\n- 封面副标题: 一碗面的账\n- 推荐发布标题: " + spec.title +
         "\n- 钩子: " + spec.hook + "\n- 核心观点: " + spec.viewpoint +
         "\n- 篇幅档位: " + spec.tier + "\n- 免责声明: " + spec.disclaimer + "\n\n## 正文\n\n" +
         body;
}

// The video script the clean draft was written from.
inline std::string source_script() {
  return "# 一家面馆的房租账\n\n## Meta\n- 推荐发布标题: 一家面馆的房租账\n"
         "- 核心观点: 小店靠延长营业时间消化房租上涨，而不是靠涨价\n"
         "- 数据口径: 晚市收入占比约三成\n\n## 对话脚本\n"
         "【男】老城区有家面馆，房东要涨三成房租。\n"
         "【女】老板没涨价，而是晚上多开两个小时，卖凉菜和卤味。\n\n"
         "## 图片提示词\n### 场景图\n1. 清晨的面馆后厨\n2. 夜里亮灯的面馆\n3. 老板在算账\n";
}

} // namespace tellvane::articles::testing
