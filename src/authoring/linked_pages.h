#pragma once

// Pages behind the links in the user's material, and pages the chat model asks to read: each
// becomes a reference with the page's title and its description or opening paragraphs. A page
// that cannot be read still becomes a reference whose content says why.

#include "authoring/search_reference.h"

#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tellvane::authoring {

inline constexpr std::string_view URL_FETCH_ERROR_PREFIX = "原始链接读取失败：";

// The http(s) addresses in a text, without trailing sentence punctuation, distinct and in the
// order they first appear; at most `max_results` (0 for all).
std::vector<std::string> find_urls(std::string_view text, std::size_t max_results = 0);

// One reference per distinct address in the text (the user's material, or a single address the
// user gave), read without address restrictions: the user chose them.
std::vector<SearchReference> collect_url_references(std::string_view text,
                                                    std::size_t max_results = 10);

// The same for addresses the chat model chose. An address that occurs exactly so in the
// user's material is read like the material's links; any other may only reach public internet
// addresses, so the model cannot be talked into reading this machine or the local network
// (a workbench, a router's admin page, a cloud metadata service).
std::vector<SearchReference>
collect_model_url_references(std::string_view text, const std::set<std::string>& material_urls,
                             std::size_t max_results = 10);

// The addresses of the material, as collect_model_url_references expects them.
std::set<std::string> material_urls(std::string_view material);

} // namespace tellvane::authoring
