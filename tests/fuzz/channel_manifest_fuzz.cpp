// libFuzzer target for a channel's manifest.json: users copy channel folders around and edit the
// manifest by hand, and one bad folder must never take the channel table down with it.

#include "fuzz_support.h"
#include "storage/templates.h"
#include "support/files.h"
#include "support/json.h"
#include "support/text.h"

#include <algorithm>

namespace {

namespace fs = std::filesystem;
namespace text = tellvane::text;
using tellvane::fuzz::check;
using tellvane::templates::ContentTemplate;

template <typename List> bool one_of(const List& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

void check_channel(const ContentTemplate& c) {
  check(c.key == "频道");
  check(!c.name.empty() && text::strip(c.name) == c.name);
  check(!c.brand_name.empty() && text::strip(c.brand_name) == c.brand_name);
  check(text::strip(c.default_disclaimer) == c.default_disclaimer);
  for (const auto* s : {&c.name, &c.brand_name, &c.default_disclaimer, &c.release_tags,
                        &c.cover_footnote_line_1, &c.cover_footnote_line_2})
    check(text::is_valid_utf8(*s));
  check(one_of(tellvane::templates::COVER_STYLE_KEYS, c.cover_style));
  check(c.mode == "video" || c.mode == "article");
  if (c.voice_mode) check(*c.voice_mode == "single" || *c.voice_mode == "dual");
  if (c.tts_engine) check(*c.tts_engine == "podcast" || *c.tts_engine == "seedtts");
  if (c.tts_action) check(*c.tts_action == 0 || *c.tts_action == 3);
  if (c.tts_speech_rate)
    check(*c.tts_speech_rate >= 0.8 && *c.tts_speech_rate <= 2.0 && *c.tts_speech_rate != 1.0);
  for (const auto* s : {&c.tts_speaker_1, &c.tts_speaker_2, &c.tts_voice_instruction})
    if (*s) check(!(*s)->empty() && text::strip(**s) == **s);
}

// What decides whether the folder is a channel at all: a JSON object (after an optional byte
// order mark) that names its release tags.
bool acceptable(std::string_view manifest) {
  if (manifest.substr(0, 3) == "\xEF\xBB\xBF") manifest.remove_prefix(3);
  const auto parsed = tellvane::Json::parse(manifest, nullptr, false);
  return !parsed.is_discarded() && parsed.is_object() && parsed.contains("release_tags");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto manifest = tellvane::fuzz::as_text(data, size);
  static const fs::path root = [] {
    const fs::path r = tellvane::fuzz::scratch_dir() / "模板文件";
    fs::create_directories(r / "频道");
    tellvane::files::write_atomic(r / "频道" / "prompt.md", "# 频道\n");
    return r;
  }();
  tellvane::fuzz::write_input(root / "频道" / "manifest.json", manifest);

  const auto table = tellvane::templates::scan_templates(root);
  check(table.channels.size() == (acceptable(manifest) ? 1u : 0u));
  for (const auto& channel : table.channels)
    check_channel(channel);
  return 0;
}
