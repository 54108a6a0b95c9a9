#include "cloudsim/recorder.h"

#include "cloudsim/hashing.h"

#include <algorithm>
#include <chrono>
#include <fstream>

namespace cloudsim {

namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Bodies are recorded as JSON when they are JSON, with secret members replaced.
Json recorded_body(const std::string& body) {
  if (body.empty()) return nullptr;
  Json parsed = Json::parse(body, nullptr, false);
  if (parsed.is_discarded())
    return body.size() <= (1u << 20) ? Json(Json::string_t(body))
                                     : Json("<" + std::to_string(body.size()) + " bytes>");
  if (parsed.is_object())
    for (auto& [key, value] : parsed.items())
      if ((lower(key) == "api_key" || lower(key) == "apikey") && value.is_string())
        value = secret_fingerprint(value.get<std::string>());
  return parsed;
}

} // namespace

double now_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

bool is_secret_header(const std::string& name) {
  const std::string n = lower(name);
  return n == "x-api-access-key" || n == "authorization" || n == "x-api-key" || n == "api-key" ||
         n == "cookie";
}

Recorder::Recorder(std::filesystem::path journal) : journal_(std::move(journal)) {}

int Recorder::begin(const std::string& transport, const std::string& service,
                    const std::string& method, const std::string& target, const Headers& headers,
                    const std::string& body) {
  Json record = Json::object();
  Json header_object = Json::object();
  for (const auto& [name, value] : headers)
    header_object[lower(name)] = is_secret_header(name) ? secret_fingerprint(value) : value;
  const auto question = target.find('?');
  std::lock_guard lock(mutex_);
  const int id = next_id_++;
  record["id"] = id;
  record["time"] = now_seconds();
  record["transport"] = transport;
  record["service"] = service;
  record["method"] = method;
  record["path"] = target.substr(0, question);
  record["query"] = question == std::string::npos ? "" : target.substr(question + 1);
  record["headers"] = std::move(header_object);
  record["body"] = recorded_body(body);
  if (transport == "websocket") record["frames"] = Json::array();
  records_.push_back(std::move(record));
  return id;
}

Json* Recorder::find(int id) {
  for (auto& record : records_)
    if (record["id"] == id) return &record;
  return nullptr;
}

void Recorder::add_frame(int id, Json frame) {
  std::lock_guard lock(mutex_);
  if (Json* record = find(id)) (*record)["frames"].push_back(std::move(frame));
}

void Recorder::note(int id, const std::string& key, Json value) {
  std::lock_guard lock(mutex_);
  if (Json* record = find(id)) (*record)[key] = std::move(value);
}

void Recorder::finish(int id) {
  std::lock_guard lock(mutex_);
  Json* record = find(id);
  if (!record) return;
  (*record)["ended_at"] = now_seconds();
  if (journal_.empty()) return;
  std::ofstream out(journal_, std::ios::app | std::ios::binary);
  out << record->dump(-1, ' ', false, Json::error_handler_t::replace) << '\n';
}

Json Recorder::snapshot() const {
  std::lock_guard lock(mutex_);
  return Json{{"requests", records_}};
}

void Recorder::clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

} // namespace cloudsim
