// A topic's subtitles as cues: read, corrected from the script, saved by hand. Saving rewrites
// audio/subtitles.srt whole; the video step then sees a newer subtitle file and is remade.

#include "authoring/parse_topic.h"
#include "authoring/subtitle_correction.h"
#include "production/media_tools.h"
#include "storage/subtitle_file.h"
#include "storage/topic_folders.h"
#include "support/files.h"
#include "support/text.h"
#include "workbench/http_util.h"
#include "workbench/routes/route_helpers.h"
#include "workbench/routes/routes.h"

#include <cmath>

namespace tellvane::workbench {

namespace fs = std::filesystem;

namespace {

storage::TopicDirs topic_folders(const AppState& state, const Json& project) {
  return storage::topic_dirs_in(topic_root(state, project));
}

std::vector<storage::SubtitleCue> cues_or_404(const storage::TopicDirs& dirs) {
  std::error_code ec;
  if (!fs::is_regular_file(dirs.subtitles(), ec))
    throw HttpError(ErrorKind::not_found, "这个主题还没有字幕：先制作配音和字幕");
  return storage::load_subtitle_cues(dirs.subtitles());
}

std::optional<long long> audio_ms(const storage::TopicDirs& dirs) {
  std::error_code ec;
  if (!fs::is_regular_file(dirs.spoken_audio(), ec)) return std::nullopt;
  const auto seconds = production::media::audio_duration_seconds(dirs.spoken_audio());
  if (!seconds) return std::nullopt;
  return std::llround(*seconds * 1000.0);
}

Json cue_json(const storage::SubtitleCue& cue) {
  return Json{{"start_ms", cue.start_ms}, {"end_ms", cue.end_ms}, {"text", cue.text}};
}

storage::SubtitleCue cue_of(const Json& value, std::size_t n) {
  const bool shaped = value.is_object() && value.contains("start_ms") &&
                      value["start_ms"].is_number_integer() && value.contains("end_ms") &&
                      value["end_ms"].is_number_integer() && value.contains("text") &&
                      value["text"].is_string();
  if (!shaped)
    throw HttpError(ErrorKind::invalid,
                    "第 " + std::to_string(n) + " 条字幕应有 start_ms、end_ms（整数毫秒）和 text");
  return {value["start_ms"].get<long long>(), value["end_ms"].get<long long>(),
          text::strip(value["text"].get<std::string>())};
}

} // namespace

void get_subtitles(RouteCall& call) {
  const auto dirs =
      topic_folders(call.state, project_or_404(call.state, call.int_param("project_id")));
  Json cues = Json::array();
  for (const auto& cue : cues_or_404(dirs))
    cues.push_back(cue_json(cue));
  const auto length = audio_ms(dirs);
  send_json(call.res, 200,
            Json{{"cues", cues}, {"audio_ms", length ? Json(*length) : Json(nullptr)}});
}

void propose_subtitle_corrections(RouteCall& call) {
  const Json project = project_or_404(call.state, call.int_param("project_id"));
  const auto dirs = topic_folders(call.state, project);
  const auto cues = cues_or_404(dirs);
  const fs::path script = dirs.root / "content.md";
  std::error_code ec;
  if (!fs::is_regular_file(script, ec))
    throw HttpError(ErrorKind::conflict, "这个主题还没有文案，无法按文案校正字幕");
  std::vector<std::string> spoken;
  for (const auto& line : authoring::parse_topic(script, true).dialogue)
    spoken.push_back(line.text);

  const auto proposal = authoring::propose_corrections(cues, spoken);
  Json changes = Json::array(), kept = Json::array();
  for (const auto& change : proposal.changes)
    changes.push_back(
        Json{{"cue", change.cue}, {"before", change.before}, {"after", change.after}});
  for (const auto& cue : proposal.kept)
    kept.push_back(Json{{"cue", cue.cue}, {"reason", cue.reason}});
  send_json(call.res, 200,
            Json{{"changes", changes},
                 {"kept", kept},
                 {"refusal", proposal.refusal},
                 {"agreement", proposal.agreement}});
}

void save_subtitles(RouteCall& call) {
  // The body is judged before the topic, so a malformed request is told so whatever its topic.
  const Json body = json_body(call.body);
  if (!body.is_object() || !body.contains("cues") || !body["cues"].is_array())
    throw HttpError(ErrorKind::invalid, "请求里缺少字幕列表 cues");
  std::vector<storage::SubtitleCue> cues;
  for (const auto& value : body["cues"])
    cues.push_back(cue_of(value, cues.size() + 1));
  if (cues.empty()) throw HttpError(ErrorKind::invalid, "字幕不能全部删除");
  const auto dirs =
      topic_folders(call.state, project_or_404(call.state, call.int_param("project_id")));
  cues_or_404(dirs);
  if (const auto problem = storage::subtitle_problem(cues, audio_ms(dirs)))
    throw HttpError(ErrorKind::invalid, *problem);
  // Written beside and renamed over, so a reader never sees half a file.
  files::write_atomic(dirs.subtitles(), storage::format_srt(cues));
  send_json(call.res, 200, Json{{"ok", true}, {"count", cues.size()}});
}

} // namespace tellvane::workbench
