/*
 * Keeps each topic's project manifest: a JSON object file in the topic folder holding its topic
 * name and template, an optional per-project search topic, and the timing of script generation.
 * Every write goes through update_manifest, which under one process-wide lock reads the current
 * object, sets topic_name and template again, applies a change and writes the file back, so
 * members written elsewhere survive. Each public call comes in two forms: one takes the topic
 * root, the other finds it with topic_dir. Timing is written as started, then progress, then
 * finished, and read_content_generate_timing checks every field again, dropping what does not
 * pass.
 */
#include "storage/project_file.h"

#include "storage/topic_folders.h"
#include "support/json_file.h"
#include "support/text.h"

#include <array>
#include <cmath>
#include <functional>
#include <mutex>

namespace tellvane::storage {

namespace {

// Stage names accepted in timing records. Anything else is dropped from stage lists or replaced by
// "think" as the current stage.
constexpr std::array<std::string_view, 4> kStages = {"think", "write", "review", "search"};
constexpr std::array<std::string_view, 3> kFinishedStatuses = {"success", "error", "cancelled"};
constexpr std::array<std::string_view, 3> kTavilyTopics = {"news", "finance", "general"};
// Milliseconds beyond this are not a duration anyone measured; they also would not fit the
// integer the record stores.
constexpr double kMaxDurationMs = 9.0e15;

// Exact comparison, so callers normalise with clean_word first.
template <std::size_t N>
bool is_one_of(std::string_view value, const std::array<std::string_view, N>& choices) {
  for (auto c : choices)
    if (c == value) return true;
  return false;
}

// Trims and lowercases ASCII only; for example, " News " becomes "news".
std::string clean_word(std::string_view s) {
  return text::ascii_lower(text::strip(s));
}

// Rejects NaN and infinities as well as non-numbers, since a file may hold any JSON.
bool is_finite_number(const Json& v) {
  return v.is_number() && std::isfinite(v.get<double>());
}

// The script-generation worker and the request threads of the workbench both rewrite the same
// manifest; one lock per process keeps their read-modify-write cycles from losing each other's
// members.
std::mutex& manifest_mutex() {
  // A function-local static is built on first use with thread-safe initialisation, so it exists
  // before any thread locks it, regardless of static initialisation order.
  static std::mutex m;
  return m;
}

fs::path manifest_path(const fs::path& root) {
  return root / PROJECT_MANIFEST_NAME;
}

// A missing path, or one that is not a regular file, starts from an empty object. topic_name and
// template are filled in only when absent, so a reader sees any stored names, while
// update_manifest overwrites both.
Json read_manifest_unlocked(const fs::path& root, std::string_view topic,
                            std::string_view channel) {
  Json manifest = Json::object();
  std::error_code ec;
  const fs::path path = manifest_path(root);
  if (fs::is_regular_file(path, ec)) manifest = json_file::read_object(path);
  if (!manifest.contains("topic_name")) manifest["topic_name"] = std::string(topic);
  if (!manifest.contains("template")) manifest["template"] = std::string(channel);
  return manifest;
}

fs::path update_manifest(const fs::path& root, std::string_view topic, std::string_view channel,
                         const std::function<void(Json&)>& change) {
  // The lock covers the whole read, change and write, but only for threads of this process.
  std::lock_guard lock(manifest_mutex());
  Json manifest = read_manifest_unlocked(root, topic, channel);
  // Written on every update, so the manifest always carries the names it was last written under,
  // even if the file held others.
  manifest["topic_name"] = std::string(topic);
  manifest["template"] = std::string(channel);
  // A null change is allowed; write_project_manifest uses it only to create the file or refresh
  // the names.
  if (change) change(manifest);
  const fs::path path = manifest_path(root);
  json_file::write(path, manifest);
  return path;
}

// Truncates toward zero, so 12.9 becomes 12. Callers keep the value within 0 to kMaxDurationMs, so
// the cast fits.
std::int64_t whole_ms(double ms) {
  return static_cast<std::int64_t>(ms);
}

} // namespace

Json read_project_manifest(const fs::path& topic_root, std::string_view topic_name,
                           std::string_view channel_key) {
  return read_manifest_unlocked(topic_root, topic_name, channel_key);
}

Json read_project_manifest(std::string_view topic_name, std::string_view channel_key) {
  return read_project_manifest(topic_dir(topic_name, channel_key), topic_name, channel_key);
}

fs::path write_project_manifest(const fs::path& topic_root, std::string_view topic_name,
                                std::string_view channel_key) {
  return update_manifest(topic_root, topic_name, channel_key, nullptr);
}

fs::path write_project_manifest(std::string_view topic_name, std::string_view channel_key) {
  return write_project_manifest(topic_dir(topic_name, channel_key), topic_name, channel_key);
}

fs::path write_project_settings(const fs::path& topic_root, std::string_view topic_name,
                                std::string_view channel_key,
                                const std::optional<std::string>& tavily_topic) {
  return update_manifest(topic_root, topic_name, channel_key, [&](Json& m) {
    // No topic given leaves any stored value untouched, while a given word that is not one of the
    // three removes it.
    if (!tavily_topic) return;
    // "follow", "global" and any unknown word all mean: use the global setting.
    const std::string topic = clean_word(*tavily_topic);
    if (is_one_of(topic, kTavilyTopics))
      m["tavily_topic"] = topic;
    else
      m.erase("tavily_topic");
  });
}

fs::path write_project_settings(std::string_view topic_name, std::string_view channel_key,
                                const std::optional<std::string>& tavily_topic) {
  return write_project_settings(topic_dir(topic_name, channel_key), topic_name, channel_key,
                                tavily_topic);
}

// Checks the stored word again, so a hand-edited value outside the three topics, or a non-string,
// reads as nullopt.
std::optional<std::string> project_tavily_topic(const fs::path& topic_root,
                                                std::string_view topic_name,
                                                std::string_view channel_key) {
  const Json manifest = read_project_manifest(topic_root, topic_name, channel_key);
  auto it = manifest.find("tavily_topic");
  if (it == manifest.end() || !it->is_string()) return std::nullopt;
  std::string topic = clean_word(it->get<std::string>());
  if (!is_one_of(topic, kTavilyTopics)) return std::nullopt;
  return topic;
}

std::optional<std::string> project_tavily_topic(std::string_view topic_name,
                                                std::string_view channel_key) {
  return project_tavily_topic(topic_dir(topic_name, channel_key), topic_name, channel_key);
}

// Keeps only objects with a string key naming a known stage and a finite duration between 0 and
// kMaxDurationMs. For example, {"key": " Write ", "duration_ms": 1500.7} becomes {"key": "write",
// "duration_ms": 1500}. Order is kept and duplicate stages are not merged.
Json clean_content_generate_stages(const Json& stages) {
  Json out = Json::array();
  if (!stages.is_array()) return out;
  for (const auto& entry : stages) {
    if (!entry.is_object()) continue;
    auto key = entry.find("key");
    auto duration = entry.find("duration_ms");
    if (key == entry.end() || !key->is_string() || duration == entry.end() ||
        !is_finite_number(*duration))
      continue;
    const std::string stage = clean_word(key->get<std::string>());
    const double ms = duration->get<double>();
    if (!is_one_of(stage, kStages) || ms < 0 || ms > kMaxDurationMs) continue;
    Json cleaned = Json::object();
    cleaned["key"] = stage;
    cleaned["duration_ms"] = whole_ms(ms);
    out.push_back(std::move(cleaned));
  }
  return out;
}

fs::path write_content_generate_started(const fs::path& topic_root, std::string_view topic_name,
                                        std::string_view channel_key, double started_at) {
  // A start is a progress record at "think" whose stage began at the same moment, with no finished
  // stages.
  return write_content_generate_progress(topic_root, topic_name, channel_key, started_at, "think",
                                         started_at, Json::array());
}

fs::path write_content_generate_started(std::string_view topic_name, std::string_view channel_key,
                                        double started_at) {
  return write_content_generate_started(topic_dir(topic_name, channel_key), topic_name, channel_key,
                                        started_at);
}

fs::path write_content_generate_progress(const fs::path& topic_root, std::string_view topic_name,
                                         std::string_view channel_key, double started_at,
                                         std::string_view stage, double stage_started_at,
                                         const Json& stages) {
  std::string current = clean_word(stage);
  // An unknown stage is recorded as "think" rather than rejected, so a progress write always
  // succeeds.
  if (!is_one_of(current, kStages)) current = "think";
  // Built fresh each call and then replaces the whole content_generate member, so an earlier
  // finished_at, duration or status is discarded.
  Json record = Json::object();
  record["started_at"] = started_at;
  record["status"] = "running";
  record["stage"] = current;
  record["stage_started_at"] = stage_started_at;
  Json finished = clean_content_generate_stages(stages);
  // An empty list leaves out the stages member entirely, rather than writing an empty array.
  if (!finished.empty()) record["stages"] = std::move(finished);
  return update_manifest(topic_root, topic_name, channel_key,
                         [&](Json& m) { m["content_generate"] = std::move(record); });
}

fs::path write_content_generate_progress(std::string_view topic_name, std::string_view channel_key,
                                         double started_at, std::string_view stage,
                                         double stage_started_at, const Json& stages) {
  return write_content_generate_progress(topic_dir(topic_name, channel_key), topic_name,
                                         channel_key, started_at, stage, stage_started_at, stages);
}

fs::path write_content_generate_finished(const fs::path& topic_root, std::string_view topic_name,
                                         std::string_view channel_key, double started_at,
                                         double finished_at, std::string_view status,
                                         const Json& stages) {
  std::string outcome = clean_word(status);
  // Any status other than success, error or cancelled is stored as "error".
  if (!is_one_of(outcome, kFinishedStatuses)) outcome = "error";
  // Half to even, as the record has always been rounded; a clock that stepped back gives 0.
  double ms = std::nearbyint((finished_at - started_at) * 1000.0);
  if (!std::isfinite(ms) || ms < 0) ms = 0;
  // The cap keeps the int64 cast below in range.
  ms = std::min(ms, kMaxDurationMs);
  return update_manifest(topic_root, topic_name, channel_key, [&](Json& m) {
    Json finished = clean_content_generate_stages(stages);
    // When the caller passes no usable stages, the stages stored by the last progress write are
    // kept. This happens inside the same locked update, so a finish call need not resend them.
    if (finished.empty()) {
      auto previous = m.find("content_generate");
      if (previous != m.end() && previous->is_object() && previous->contains("stages"))
        finished = clean_content_generate_stages((*previous)["stages"]);
    }
    Json record = Json::object();
    record["started_at"] = started_at;
    record["finished_at"] = finished_at;
    record["duration_ms"] = static_cast<std::int64_t>(ms);
    record["status"] = outcome;
    if (!finished.empty()) record["stages"] = std::move(finished);
    m["content_generate"] = std::move(record);
  });
}

fs::path write_content_generate_finished(std::string_view topic_name, std::string_view channel_key,
                                         double started_at, double finished_at,
                                         std::string_view status, const Json& stages) {
  return write_content_generate_finished(topic_dir(topic_name, channel_key), topic_name,
                                         channel_key, started_at, finished_at, status, stages);
}

std::optional<Json> read_content_generate_timing(const fs::path& topic_root) {
  // Reads the file directly and without the manifest lock; nothing is filled in from topic names
  // here.
  const Json manifest = json_file::read_object(manifest_path(topic_root));
  auto it = manifest.find("content_generate");
  if (it == manifest.end() || !it->is_object()) return std::nullopt;
  const Json& raw = *it;

  auto number = [&](const char* key) -> std::optional<double> {
    auto v = raw.find(key);
    if (v == raw.end() || !is_finite_number(*v)) return std::nullopt;
    return v->get<double>();
  };
  auto word = [&](const char* key) -> std::string {
    auto v = raw.find(key);
    return v != raw.end() && v->is_string() ? clean_word(v->get<std::string>()) : std::string();
  };

  const auto started = number("started_at");
  const std::string status = word("status");
  // Returns nothing unless started_at is finite and positive and status is "running" or a finished
  // status, so a record damaged in those fields is hidden entirely.
  if (!started || *started <= 0 || (status != "running" && !is_one_of(status, kFinishedStatuses)))
    return std::nullopt;

  Json out = Json::object();
  out["started_at"] = *started;
  out["status"] = status;
  // finished_at must be positive and duration_ms within 0 to kMaxDurationMs; otherwise each is
  // left out on its own rather than voiding the record.
  if (auto finished = number("finished_at"); finished && *finished > 0)
    out["finished_at"] = *finished;
  if (auto duration = number("duration_ms");
      duration && *duration >= 0 && *duration <= kMaxDurationMs)
    out["duration_ms"] = whole_ms(*duration);
  if (auto stages = raw.find("stages"); stages != raw.end()) {
    Json cleaned = clean_content_generate_stages(*stages);
    if (!cleaned.empty()) out["stages"] = std::move(cleaned);
  }
  if (status == "running") {
    const std::string stage = word("stage");
    const auto stage_started = number("stage_started_at");
    // Stage and stage_started_at are reported together or not at all, and only for running
    // records.
    if (is_one_of(stage, kStages) && stage_started) {
      out["stage"] = stage;
      out["stage_started_at"] = *stage_started;
    }
  }
  return out;
}

std::optional<Json> read_content_generate_timing(std::string_view topic_name,
                                                 std::string_view channel_key) {
  // Resolves the folder with topic_dir and then reads it exactly as the overload above does.
  return read_content_generate_timing(topic_dir(topic_name, channel_key));
}

} // namespace tellvane::storage
