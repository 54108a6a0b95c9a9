#pragma once

// 胜算云's asynchronous GPT-Image-2 task API under "/api/v1": POST "/tasks/generations" starts
// a task and answers its request_id, GET "/tasks/generations/{id}" tells its state, and a
// finished task names a PNG to download ("/ssy-files/…"). Submit, query and download are
// separate services so that each can be made to fail on its own. A task is done at its first
// query unless a fault keeps it pending for a number of queries (QUEUED, then RUNNING), so a
// test sees every state without waiting on a clock. Prompts with a moderated word end as a FAILED
// task with OpenAI's moderation wording. GET "/models" (service "ssy_models") lists the model;
// key_rejected answers its 401. Every answer carries an "x-ssyapi-request-id" header.
//
// Its own fault kind, on the service "ssy_submit" (with "prompt_contains" to pick one prompt):
//   ssy_task {"pending_polls": 3}      the first 3 queries find the task QUEUED, then RUNNING
//            {"outcome": "never"}      the task stays RUNNING for good
//            {"outcome": "failed", "reason": "..."}
//            {"outcome": "immediate"}  the submit answer already carries the image
//            {"cost": 1.2, "input_tokens": N, "output_tokens": N}   the bill it reports

#include <string>

namespace cloudsim {

class Router;
struct SimContext;

inline constexpr const char* kSsyBasePath = "/api/v1";
inline constexpr const char* kSsySubmitService = "ssy_submit";
inline constexpr const char* kSsyQueryService = "ssy_query";
inline constexpr const char* kSsyDownloadService = "ssy_download";
inline constexpr const char* kSsyModelsService = "ssy_models";

void register_ssy_service(Router& router, SimContext& sim);

} // namespace cloudsim
