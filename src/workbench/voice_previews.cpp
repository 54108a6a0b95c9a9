#include "workbench/voice_previews.h"

#include "storage/voice_samples.h"

#include <map>
#include <string>

namespace tellvane::workbench {

namespace fs = std::filesystem;

Json voice_preview_urls(const fs::path& static_dir) {
  const std::string folder(voice_samples::SAMPLE_FOLDER);
  // Sorted, so the boot data does not change with the order the file system lists files in.
  std::map<std::string, std::string> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(static_dir / folder, ec)) {
    const fs::path& file = entry.path();
    if (file.extension() != voice_samples::SAMPLE_EXTENSION) continue;
    const std::string voice = file.stem().string();
    // A name that is not a voice id would need escaping in the address; no sample has one.
    if (!voice_samples::is_sample_voice_id(voice)) continue;
    std::error_code size_ec;
    if (!entry.is_regular_file(size_ec) || entry.file_size(size_ec) == 0 || size_ec) continue;
    found[voice] = "/static/" + folder + "/" + voice + std::string(voice_samples::SAMPLE_EXTENSION);
  }
  Json out = Json::object();
  for (const auto& [voice, url] : found)
    out[voice] = url;
  return out;
}

} // namespace tellvane::workbench
