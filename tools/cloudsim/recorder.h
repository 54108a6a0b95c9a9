#pragma once

// Every request the simulator receives, kept so that tests can assert on what the client sent:
// in memory for GET /_sim/requests, and one JSON line per finished exchange in
// <state dir>/requests.jsonl. Secrets (access keys, bearer tokens, "api_key" members) are kept
// only as fingerprints.

#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace cloudsim {

using Json = nlohmann::ordered_json;
using Headers = std::vector<std::pair<std::string, std::string>>;

class Recorder {
public:
  explicit Recorder(std::filesystem::path journal);

  // Starts a record for one HTTP exchange or one WebSocket connection; returns its id.
  int begin(const std::string& transport, const std::string& service, const std::string& method,
            const std::string& target, const Headers& headers, const std::string& body);
  // A frame the client sent on a WebSocket connection.
  void add_frame(int id, Json frame);
  // Sets a member of the record ("status", "outcome", …).
  void note(int id, const std::string& key, Json value);
  // Stamps "ended_at" and writes the record to the journal; later notes stay in memory only.
  void finish(int id);

  Json snapshot() const;
  void clear();

private:
  Json* find(int id);

  std::filesystem::path journal_;
  mutable std::mutex mutex_;
  int next_id_ = 1;
  std::vector<Json> records_;
};

// Header names whose values are secrets.
bool is_secret_header(const std::string& name);

// Wall-clock seconds since the epoch, as every record's times are written.
double now_seconds();

} // namespace cloudsim
