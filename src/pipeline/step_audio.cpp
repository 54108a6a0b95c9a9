/*
 * Produces the topic's audio file at ctx.audio_path from the parsed script. The channel's settings
 * decide between a single-voice service with a voice instruction and the two-voice podcast
 * service. run_audio_step gathers the channel's voice overrides, prints any that are set, picks
 * the route and hands the speech work to StepWork between the audio stage's start and end lines.
 */
#include "pipeline/step_audio.h"

#include "production/stage_lines.h"
#include "storage/config.h"
#include "support/console.h"
#include "support/text.h"

#include <fmt/format.h>

namespace tellvane::pipeline {

namespace {

std::string or_global(const std::optional<std::string>& value) {
  // An unset override prints as the follow-global label instead of a value.
  return value ? *value : "跟随全局";
}

void print_channel_voice(const std::string& channel_key, const speech::PodcastOverrides& o) {
  console::print(fmt::format(
      "  频道「{}」自带语音配置：模式={} 音色1={} 音色2={} 随机起始={} 生成类型={} 语速={}",
      channel_key, or_global(o.voice_mode), or_global(o.speaker_1), or_global(o.speaker_2),
      o.random_order ? (*o.random_order ? "True" : "False") : "跟随全局",
      o.action ? std::to_string(*o.action) : "跟随全局",
      o.speech_rate ? fmt::format("{:.2f}x", *o.speech_rate) : "跟随全局"));
}

void speak_with_instruction(const VideoRunContext& ctx, const authoring::TopicData& topic,
                            StepWork& work) {
  const auto& channel = ctx.channel;
  // The script's own instruction comes first, then the channel default. The source label records
  // which one was used, or "none" when both are empty, and an empty instruction is still passed
  // on.
  std::string instruction = text::strip(topic.voice_instruction);
  std::string source = "content.md";
  if (instruction.empty()) {
    instruction = text::strip(channel.tts_voice_instruction.value_or(""));
    source = instruction.empty() ? "无" : "频道默认";
  }
  // The channel's first speaker, or else the global first speaker from settings. The channel's
  // speech rate is passed as an optional.
  const std::string speaker =
      channel.tts_speaker_1.value_or(config::settings()->VOLC_TTS_SPEAKER_1);
  console::print(fmt::format("  频道「{}」启用语音指令配音（seed-tts-2.0 单人），指令来源={}",
                             channel.key, source));
  work.generate_single_voice(topic.dialogue, ctx.audio_path, speaker, instruction,
                             channel.tts_speech_rate);
}

} // namespace

void run_audio_step(const VideoRunContext& ctx, const authoring::TopicData& topic, StepWork& work) {
  const auto& channel = ctx.channel;
  production::stage_start("audio", "生成播客音频 ...");
  const speech::PodcastOverrides overrides{channel.voice_mode,    channel.tts_speaker_1,
                                           channel.tts_speaker_2, channel.tts_random_order,
                                           channel.tts_action,    channel.tts_speech_rate};
  if (overrides.any()) print_channel_voice(channel.key, overrides);
  // The single-voice route needs both the engine value checked here and voice mode "single". That
  // engine with any other mode prints a notice and falls back to the podcast route.
  const bool seedtts = channel.tts_engine == "seedtts";
  const bool single_voice = seedtts && channel.voice_mode == "single";
  if (seedtts && !single_voice)
    console::print(fmt::format("  频道「{}」配了 tts_engine=seedtts 但 voice_mode 不是 "
                               "single，语音指令仅支持单人，已回落到播客通道。",
                               channel.key));
  if (single_voice)
    speak_with_instruction(ctx, topic, work);
  else
    work.generate_podcast(topic.full_dialogue_text(), ctx.audio_path, topic.dialogue, overrides);
  production::stage_end("audio");
}

} // namespace tellvane::pipeline
