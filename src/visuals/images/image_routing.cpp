/*
 * Maps settings to how many images one batch may make at once and whether Ark's web search is
 * used. Only non-Ark providers read GPT_IMAGE_CONCURRENCY. Trimmed and lower-cased, "all" means no
 * limit, "1", "3" or "5" are taken as they are, and any other value (for example "2" or an empty
 * string) falls back to the provider's default.
 */
#include "visuals/images/image_routing.h"

#include "production/concurrency.h"
#include "support/text.h"

namespace tellvane::visuals {

std::optional<int> image_batch_limit(const config::Settings& settings) {
  const std::string provider = config::active_image_provider(settings);
  if (provider == "ark") return production::DEFAULT_IMAGE_CONCURRENCY;
  const std::string setting = text::ascii_lower(text::strip(settings.GPT_IMAGE_CONCURRENCY));
  if (setting == "all") return std::nullopt;
  if (setting == "1") return 1;
  if (setting == "3") return 3;
  if (setting == "5") return 5;
  return provider == "apiyi" ? production::APIYI_IMAGE_CONCURRENCY
                             : production::SSY_IMAGE_CONCURRENCY;
}

std::optional<int> image_batch_limit() {
  return image_batch_limit(*config::settings());
}

// True only for a non-Ark provider whose setting reads "all".
bool is_full_image_concurrency(const config::Settings& settings) {
  return !image_batch_limit(settings).has_value();
}

bool is_full_image_concurrency() {
  return is_full_image_concurrency(*config::settings());
}

bool ark_web_search_enabled(const config::Settings& settings, std::string_view purpose) {
  // Model support is checked first, and a purpose other than "cover" or "scene" never enables the
  // search.
  if (!config::ark_image_model_supports_web_search(settings.ARK_IMAGE_MODEL)) return false;
  if (purpose == "cover") return settings.ARK_IMAGE_WEB_SEARCH_COVER;
  if (purpose == "scene") return settings.ARK_IMAGE_WEB_SEARCH_SCENE;
  return false;
}

} // namespace tellvane::visuals
