#pragma once

// The Volcengine two-voice podcast service over its WebSocket: handshake header checks, the
// connection and session events, one round per dialogue line with real speech, resumption
// after the last finished round, a small moderation list, and the speech faults of the fault
// book.

#include <string>
#include <utility>
#include <vector>

namespace cloudsim {

class Router;
struct SimContext;

inline constexpr const char* kPodcastPath = "/api/v3/sami/podcasttts";
inline constexpr const char* kPodcastService = "podcast";
// The application key the service prescribes for every caller.
inline constexpr const char* kPodcastAppKey = "aGjiRDfUWi";
inline constexpr const char* kPodcastResourceId = "volc.service_type.10050";

void register_podcast_service(Router& router, SimContext& sim);

// The NAME=value lines that point Tellvane at this service.
std::vector<std::pair<std::string, std::string>> podcast_endpoint_lines(const SimContext& sim);

} // namespace cloudsim
