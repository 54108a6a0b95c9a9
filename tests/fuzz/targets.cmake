# The fuzz targets and what each one exercises. Read by tests/fuzz (libFuzzer, clang) and by
# tests/ (each target replayed over its corpus and crash files in the ordinary build).
#
# <target>_DEPS: the library the replay links. <target>_SOURCES: the files above the storage
# floor that the libFuzzer build compiles into the target itself; it links only the lower floors
# as instrumented libraries, since building every floor with coverage takes longer than most
# fuzzing runs on a small machine. A link error there names the file to add.
set(TELLVANE_FUZZ_TARGETS
  parse_topic_fuzz
  subtitle_fuzz
  speech_frame_fuzz
  dotenv_fuzz
  channel_manifest_fuzz
  model_reply_fuzz
  asr_result_fuzz
  update_manifest_fuzz
  search_html_fuzz
  scene_timeline_fuzz
  workbench_paths_fuzz
  service_replies_fuzz)

set(parse_topic_fuzz_DEPS tellvane_authoring)
set(subtitle_fuzz_DEPS tellvane_storage)
set(speech_frame_fuzz_DEPS tellvane_speech)
set(dotenv_fuzz_DEPS tellvane_storage)
set(channel_manifest_fuzz_DEPS tellvane_storage)
set(model_reply_fuzz_DEPS tellvane_authoring)
set(asr_result_fuzz_DEPS tellvane_speech)
set(update_manifest_fuzz_DEPS tellvane_workbench)
set(search_html_fuzz_DEPS tellvane_authoring)
set(scene_timeline_fuzz_DEPS tellvane_visuals)
set(workbench_paths_fuzz_DEPS tellvane_workbench)
set(service_replies_fuzz_DEPS tellvane_visuals tellvane_workbench)

set(parse_topic_fuzz_SOURCES authoring/parse_topic.cpp)
set(subtitle_fuzz_SOURCES)
set(speech_frame_fuzz_SOURCES speech/protocol/message.cpp)
set(dotenv_fuzz_SOURCES)
set(channel_manifest_fuzz_SOURCES)
set(model_reply_fuzz_SOURCES authoring/chat_client.cpp authoring/generation.cpp)
set(asr_result_fuzz_SOURCES speech/asr_volcengine.cpp production/retry_budget.cpp)
set(update_manifest_fuzz_SOURCES workbench/cloud/update_check.cpp)
set(search_html_fuzz_SOURCES authoring/html_document.cpp authoring/duckduckgo_search.cpp
    authoring/linked_pages.cpp authoring/reference_text.cpp authoring/search_reference.cpp
    authoring/tavily_ranking.cpp authoring/web_page.cpp)
set(scene_timeline_fuzz_SOURCES visuals/timeline/scene_timeline_rules.cpp authoring/chat_client.cpp)
set(workbench_paths_fuzz_SOURCES workbench/static_files.cpp workbench/content/topic_files.cpp
    workbench/routes/route_helpers.cpp workbench/http_util.cpp)
set(service_replies_fuzz_SOURCES visuals/images/image_volcengine.cpp
    visuals/images/image_apiyi.cpp visuals/images/image_shengsuanyun.cpp
    visuals/images/image_download.cpp visuals/images/image_canvas.cpp
    visuals/images/image_check.cpp visuals/images/vips_image.cpp
    workbench/cloud/cloud_account.cpp production/retry_budget.cpp
    workbench/cloud/service_checks.cpp authoring/chat_client.cpp authoring/tavily_search.cpp
    authoring/tavily_ranking.cpp authoring/reference_text.cpp authoring/search_reference.cpp
    authoring/doubao_search.cpp)
# Libraries a target's own sources need beyond the lower floors, as pkg-config modules.
set(service_replies_fuzz_PKG vips)
