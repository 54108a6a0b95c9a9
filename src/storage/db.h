#pragma once

// The project database: which topics exist, their trash, pin and drag order, every production
// job and the release links of a topic. The topic folders stay the primary store; this is an
// index over them. Every operation opens its own connection and runs in one transaction;
// records come back as JSON objects keyed by column name.

#include "support/json.h"
#include "support/sqlite.h"

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tellvane::db {

using Record = Json;
using Columns = std::vector<std::pair<std::string, sqlite::Value>>;

// "UPDATE <table> SET … WHERE id = ?" in a transaction of its own; nothing without columns. The
// column names go into the statement, so each must be one of `allowed`.
void update_row(const std::filesystem::path& file, const std::string& table,
                const std::set<std::string>& allowed, std::int64_t id, const Columns& columns);

class ProjectDatabase {
public:
  explicit ProjectDatabase(std::filesystem::path file);

  const std::filesystem::path& file() const { return file_; }

  // Schema and maintenance.
  void init_db();
  int mark_orphan_jobs_failed();
  // `topics`: (channel key, topic name) pairs found on disk.
  int sync_projects_from_filesystem(const std::vector<std::pair<std::string, std::string>>& topics);
  // The (channel key, topic name) of every project row, those in the trash too.
  std::set<std::pair<std::string, std::string>> project_identities();
  // Every row, those in the trash too.
  std::int64_t count_projects();

  // Projects.
  Record create_project(const std::string& topic_name, const std::string& template_key);
  std::vector<Record> list_projects();
  std::optional<Record> get_project(std::int64_t id, bool include_deleted = false);
  std::optional<Record> get_project_by_identity(const std::string& topic_name,
                                                const std::string& template_key,
                                                bool include_deleted = false);
  std::vector<Record> list_deleted_projects();
  std::vector<Record> list_deleted_projects_before(double cutoff);
  std::optional<Record> move_project_to_trash(std::int64_t id);
  std::optional<Record> restore_project(std::int64_t id);
  std::optional<Record> set_project_pinned(std::int64_t id, bool pinned);
  // Throws tellvane::Error: not_found ("project not found") or invalid (the other messages).
  std::vector<Record> reorder_project(std::int64_t id, std::int64_t target_id,
                                      const std::string& position);
  void delete_project_row(std::int64_t id);
  std::vector<Record> list_projects_by_template(const std::string& template_key,
                                                bool include_deleted = false);
  int delete_projects_by_template(const std::string& template_key);

  // Jobs.
  Record create_job(std::int64_t project_id, const std::string& steps, bool dry_run = false);
  // Creates the job only when the project has no queued or running one, in one transaction, so
  // two simultaneous start requests give one job.
  std::optional<Record> create_job_if_idle(std::int64_t project_id, const std::string& steps,
                                           bool dry_run = false);
  // `columns` names come from the program's own code only.
  void update_job(std::int64_t job_id, const Columns& columns);
  std::optional<Record> get_job(std::int64_t job_id);
  std::optional<Record> get_latest_job(std::int64_t project_id);
  bool has_active_job(std::int64_t project_id);
  bool has_any_active_job();

  // Release links.
  std::vector<Record> list_release_links(std::int64_t project_id);
  Record create_release_link(std::int64_t project_id, const std::string& platform,
                             const std::string& url,
                             const std::optional<std::string>& title = std::nullopt,
                             const std::optional<std::string>& note = std::nullopt);
  std::optional<Record> find_release_link_by_url(std::int64_t project_id, const std::string& url);
  std::optional<Record> update_release_link(std::int64_t link_id, const Columns& columns);
  std::optional<Record> get_release_link(std::int64_t link_id);
  bool delete_release_link(std::int64_t link_id);

private:
  std::filesystem::path file_;
};

} // namespace tellvane::db
