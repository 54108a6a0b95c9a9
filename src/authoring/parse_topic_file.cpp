// Kept apart from the text parser so that the parser itself needs no configuration (the fuzz
// target and the benchmark build it alone).

#include "authoring/parse_topic.h"
#include "storage/config.h"
#include "support/error.h"
#include "support/files.h"

namespace tellvane::authoring {

TopicData parse_topic(const std::filesystem::path& path, bool parse_line_instructions) {
  auto content = files::read_text(path);
  if (!content)
    throw Error(ErrorKind::not_found, "找不到 " + path.string() + "，请先生成或编辑 content.md");
  auto settings = config::settings();
  return parse_topic_text(*content, parse_line_instructions,
                          settings ? settings->DEFAULT_DISCLAIMER : std::string());
}

} // namespace tellvane::authoring
