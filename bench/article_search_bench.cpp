// The local article search scans every content.md of the channel on each query. Measured over
// channels of 250, 500, 1000 and 2000 synthetic scripts of about 5 KB: the median time per query
// beside a bare walk-and-read of the same files (the floor any scan pays), and the growth of
// the query time against the smallest channel (linear growth gives 2, 4, 8).

#include "authoring/article_search.h"
#include "bench_support.h"
#include "storage/config.h"
#include "support/environment.h"
#include "support/files.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

using namespace tellvane::bench;

namespace {

namespace fs = std::filesystem;
using tellvane::authoring::ArticleSearchOptions;

// Sentence pools that make_script draws from with equal odds per entry; several QUERIES reuse
// words from these pools, so searches find matches rather than scanning to no result.
const std::vector<std::string> SUBJECTS = {
    "新能源汽车", "人工智能", "大模型公司", "短视频平台", "直播带货",    "跨境电商",
    "房地产市场", "国产芯片", "年轻消费者", "中小企业",   "地方政府",    "制造业工厂",
    "连锁餐饮",   "奶茶品牌", "苏轼",       "历史人物",   "教育机构",    "医疗器械公司",
    "光伏产业",   "外卖骑手", "GPT-4o",     "iPhone",     "SaaS 创业者", "出海品牌"};
const std::vector<std::string> PREDICATES = {
    "正在经历一轮激烈的价格战", "开始重新思考增长的逻辑", "面临库存高企的压力",
    "找到了新的变现方式",       "把目光投向了海外市场",   "遭遇了前所未有的信任危机",
    "在政策支持下快速扩张",     "不得不压缩成本",         "迎来了国产替代的窗口期",
    "在流量红利消退后陷入焦虑", "被贬到黄州后重建了自己", "把退货率当成了核心指标"};
const std::vector<std::string> TAILS = {"，这背后的关键是效率",     "，真正的问题在于利润",
                                        "，业内人士认为这只是开始", "，很多人没有意识到这一点",
                                        "，数据表明退货率还在上升", "，而是供给结构的变化",
                                        "，意味着行业洗牌已经开始", "",
                                        "，用户的耐心正在变少"};
// The first entry appears three times among six, so about half of all sentences end with it.
const std::vector<std::string> ENDS = {"。", "。", "。", "！", "？", "；"};

// Each round runs all ten queries, so three rounds give 30 search samples per channel size against
// 3 read samples.
const std::vector<std::string> QUERIES = {
    "新能源汽车 价格战", "人工智能 大模型 创业", "苏轼 黄州",        "GPT-4o 评测",
    "直播带货 退货率",   "跨境电商 出海品牌",    "房地产 库存 压力", "国产芯片 替代",
    "奶茶 连锁 扩张",    "外卖骑手 算法"};

// Starts from a heading and a section line, then appends speaker lines until the size reaches
// target_bytes; the check runs only before each line, so a script overshoots by up to one line of
// up to three sentences, counted in UTF-8 bytes.
std::string make_script(std::mt19937& rng, std::size_t target_bytes) {
  auto pick = [&](const std::vector<std::string>& list) -> const std::string& {
    // Bounds are inclusive, so the index runs from 0 to size - 1.
    return list[std::uniform_int_distribution<std::size_t>(0, list.size() - 1)(rng)];
  };
  std::string s = "# " + pick(SUBJECTS) + "：" + pick(PREDICATES) + "\n\n## 对话脚本\n";
  // Speaker tags alternate line by line, starting with the first tag.
  bool male = true;
  while (s.size() < target_bytes) {
    s += male ? "【男】" : "【女】";
    male = !male;
    const int sentences = std::uniform_int_distribution<int>(1, 3)(rng);
    for (int i = 0; i < sentences; ++i)
      s += pick(SUBJECTS) + pick(PREDICATES) + pick(TAILS) + pick(ENDS);
    s += "\n";
  }
  return s;
}

// Creates any missing parent folders first; the temporary ofstream truncates an existing file and
// closes when the statement ends.
void write(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Times one call of work on the steady clock, so wall-clock adjustments during a run cannot
// distort it.
template <typename F> double millis(F&& work) {
  const auto t0 = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// The floor: find every content.md and read it whole.
std::size_t read_all(const fs::path& root) {
  std::size_t bytes = 0;
  std::string buf;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.path().filename() != "content.md") continue;
    // Opening at the end makes tellg the file size; the buffer is reused across files, so it
    // reallocates only when a file is larger than any before it.
    std::ifstream in(entry.path(), std::ios::binary | std::ios::ate);
    buf.resize(static_cast<std::size_t>(in.tellg()));
    in.seekg(0);
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // Counts the bytes actually read, not the size asked for.
    bytes += static_cast<std::size_t>(in.gcount());
  }
  return bytes;
}

} // namespace

int main() {
  const auto home = tellvane::files::TempPath::folder("tellvane-bench-articles-");
  const fs::path channel_root = home.path() / "产物" / "基准频道";
  // The channel's folder name is the same under the template folder, the output folder and
  // DEFAULT_TEMPLATE, so configuration resolves the benchmark channel.
  write(home.path() / "模板文件" / "基准频道" / "manifest.json", R"({"release_tags": "#t"})");
  write(home.path() / "模板文件" / "基准频道" / "prompt.md", "# 写作说明\n");
  write(home.path() / ".env", "DEFAULT_TEMPLATE=基准频道\nTAVILY_MAX_REFERENCES=20\n");
  // The home variable must be set before config::load, or the load reads some other home.
  tellvane::environment::set("VIDEO_MAKER_HOME", home.path().string());
  tellvane::config::load();

  // A fixed seed makes every run generate the same scripts.
  std::mt19937 rng(20240315);
  std::size_t written = 0, total_bytes = 0, sink = 0;
  double base_ms = 0.0;
  std::printf("%7s %7s %16s %10s %12s %14s\n", "scripts", "MB", "search ms/query", "read ms",
              "search/read", "growth vs 250");
  // written persists across sizes, so each step only adds the difference: 250, then 250 more, 500
  // more and 1000 more scripts.
  for (const std::size_t size : {250u, 500u, 1000u, 2000u}) {
    for (; written < size; ++written) {
      const std::string script = make_script(rng, 5 * 1024);
      total_bytes += script.size();
      write(channel_root / ("topic-" + std::to_string(written)) / "content.md", script);
    }
    // Reads everything once beforehand so the first timed query does not pay cold disk reads that
    // later ones skip.
    sink += read_all(channel_root); // warm the page cache

    // Interleaved rounds: on a shared machine the median of many short runs is the steadiest.
    std::vector<double> search_times, read_times;
    for (int round = 0; round < 3; ++round) {
      for (const auto& query : QUERIES) {
        ArticleSearchOptions options;
        options.query = query;
        search_times.push_back(
            millis([&] { sink += tellvane::authoring::search_articles(options).size(); }));
      }
      read_times.push_back(millis([&] { sink += read_all(channel_root); }));
    }
    const double search_ms = median(search_times);
    const double read_ms = median(read_times);
    // Only the first size sets the base, so the growth column reads 1.00 for 250 scripts and about
    // 2.00 for 500 if the time grows linearly.
    if (base_ms == 0.0) base_ms = search_ms;
    // MB is total_bytes / 1048576; 250 scripts of a little over 5 KB come to roughly 1.3 MB.
    std::printf("%7zu %7.1f %16.2f %10.2f %12.2f %14.2f\n", size,
                static_cast<double>(total_bytes) / (1024.0 * 1024.0), search_ms, read_ms,
                search_ms / read_ms, search_ms / base_ms);
  }
  // The exit status is 1 only if nothing at all was read or found.
  return sink == 0; // keeps the work from being optimised away
}
