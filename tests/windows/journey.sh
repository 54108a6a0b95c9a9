#!/usr/bin/env bash
# One user's whole journey through a built Tellvane, against the cloud simulator: first start on
# a fresh home, the channels it seeds, a Chinese topic produced into a finished video, a second
# production stopped halfway, a second start that hands over, a topic too deep for Windows'
# path limit, and the shutdown. It runs the Linux build as it is, or the Windows build under
# wine64 in a prefix of its own, with the same checks made from the Linux side.
#
#   tests/windows/journey.sh <program-folder>|<setup-program> <cloudsim-executable>
#
# TELLVANE_RUNNER   empty: <program-folder>/tellvane runs natively; "wine64": the Windows build,
#                   <program-folder>/tellvane.exe, runs under Wine. Given the setup program
#                   instead of a folder, the journey installs it silently and runs the copy it
#                   installed.
# TELLVANE_WINE_SHIMS  a folder of DLLs that Windows 10 has and Wine lacks, put into the prefix.
# KEEP_JOURNEY=1    keep the scratch root (it is always kept when a check fails).
# JOURNEY_JOB_DEADLINE  seconds a whole production may take (default 900: ffmpeg under Wine is slow).
#
# The program folder is copied to a path with Chinese characters and spaces, and the user home
# has them too: that is where a Chinese user's files are, and where a narrow-character path API
# or a badly quoted command line breaks.
set -euo pipefail

usage() {
  echo "usage: journey.sh <program-folder>|<setup-program> <cloudsim-executable>  (TELLVANE_RUNNER=wine64 for the Windows build)" >&2
  exit 2
}
[ $# -eq 2 ] || usage
[ -e "$1" ] || { echo "journey: no program folder or setup program $1" >&2; exit 2; }
[ -x "$2" ] || { echo "journey: no cloudsim executable $2" >&2; exit 2; }
program_source="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
setup_program=""
[ -f "$program_source" ] && setup_program="$program_source"
cloudsim="$(cd "$(dirname "$2")" && pwd)/$(basename "$2")"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source_root="$(cd "$here/../.." && pwd)"
job_deadline="${JOURNEY_JOB_DEADLINE:-900}"
runner="${TELLVANE_RUNNER:-}"
wine=""
[ -n "$runner" ] && wine=yes
exe_name=tellvane
[ -n "$wine" ] && exe_name=tellvane.exe
if [ -n "$setup_program" ]; then
  [ -n "$wine" ] || { echo "journey: a setup program needs TELLVANE_RUNNER=wine64" >&2; exit 2; }
elif [ ! -f "$program_source/$exe_name" ]; then
  echo "journey: $program_source has no $exe_name" >&2
  exit 2
fi
for tool in curl jq ffprobe ps iconv timeout; do
  command -v "$tool" >/dev/null || { echo "journey: $tool is missing" >&2; exit 2; }
done

root="$(mktemp -d "${TMPDIR:-/tmp}/tellvane-journey-XXXXXX")"
app_dir="$root/创作 工具/Tellvane 程序"
home="$root/我的 视频/家"
logs="$root/logs"
answer="$root/answer.json" # body of the latest API answer
mkdir -p "$logs" "$(dirname "$app_dir")" "$(dirname "$home")"

script_name=journey
source "$here/lib.sh"
# Settings and ports of the caller's own workbench must not leak in.
unset VIDEO_MAKER_HOME PORT HOST TELLVANE_DEMO

wb_pid=""
wb_out=""
job_id=""
sim_pid=""
long_pid=""
long_home=""

failure_context() {
  if [ -n "$job_id" ]; then tail_of "job $job_id log" "$home/data/jobs/$job_id.log" 40; fi
  tail_of "launcher log" "$home/logs/launcher.log"
  [ -n "$wb_out" ] && tail_of "workbench output" "$wb_out" 15
  [ -n "$long_home" ] && tail_of "long-path launcher log" "$long_home/logs/launcher.log" 15
}

cleanup() {
  local status=$?
  trap - EXIT INT TERM
  set +e
  [ -n "$stage_open" ] && echo "INTERRUPTED"
  for pid in "$long_pid" "$wb_pid"; do [ -n "$pid" ] && stop_process "$pid"; done
  [ -n "$sim_pid" ] && stop_process "$sim_pid"
  if [ -n "$wine" ] && [ -n "${WINEPREFIX:-}" ] && [ -d "$WINEPREFIX" ]; then
    timeout 60 "$wineserver" -k >/dev/null 2>&1
  fi
  if [ "$status" = 0 ] && [ "${KEEP_JOURNEY:-}" != 1 ]; then
    rm -rf "$root"
  else
    echo "journey: scratch root kept at $root"
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# --- platform ----------------------------------------------------------------------------------
[ -n "$wine" ] && find_wine "$runner"
# The locale the program and Wine run in (set in the first stage); this shell stays in C.UTF-8.
export LC_ALL=C.UTF-8 LANG=C.UTF-8
program_command=()

# The path the program is given for a Unix path.
program_path() {
  if [ -n "$wine" ]; then windows_path "$1"; else printf '%s\n' "$1"; fi
}

# Starts the workbench on HOME and PORT in the background, its output in OUT; pid in $launched.
launched=""
launch() {
  local home_arg
  home_arg="$(program_path "$1")"
  [ -n "$home_arg" ] || fail "winepath gave nothing for $1"
  "${program_command[@]}" --no-browser --no-tray --home "$home_arg" --port "$2" >"$3" 2>&1 &
  launched=$!
}

# =================================================================================================
if [ -n "$wine" ]; then
  echo "journey: Windows build from $program_source under $runner_path; scratch root $root"
else
  echo "journey: Linux build from $program_source; scratch root $root"
fi

if [ -n "$setup_program" ]; then
  stage "fresh Wine prefix, setup program installed silently into a Chinese path"
else
  stage "scratch root, program copied to a Chinese path${wine:+, fresh Wine prefix}"
fi
# Under Wine, a Chinese user's locale: zh_CN with UTF-8 (lib.sh). Not for a native run: glibc
# then leaks its locale search path (LOCPATH), which a sanitizer build of the program reports as
# a failure when the pipeline exits.
if [ -n "$wine" ] || grep -qix 'zh_CN\.utf-\?8' < <(locale -a 2>/dev/null); then chinese_locale; fi
if [ -n "$wine" ]; then
  unset DISPLAY WAYLAND_DISPLAY
  make_wine_prefix "$root/wine-prefix" "${TELLVANE_WINE_SHIMS:-}"
fi
if [ -n "$setup_program" ]; then
  # /D= comes last and unquoted, spaces and all, as a user types it at a command prompt: Wine
  # would quote an argument with spaces, which the setup program does not take for a folder.
  cp "$setup_program" "$root/setup.exe"
  timeout 300 "${locale_env[@]}" "$runner_path" cmd /c \
    "$(windows_path "$root/setup.exe") /S /D=$(windows_path "$app_dir")" >"$logs/setup.log" 2>&1 ||
    fail "the setup program failed: $(tail -n5 "$logs/setup.log")"
else
  cp -RL "$program_source" "$app_dir"
fi
[ -f "$app_dir/$exe_name" ] || fail "$app_dir has no $exe_name"
program_command=("${locale_env[@]}" ${wine:+"$runner_path"} "$app_dir/$exe_name")
passed "locale $locale_note"

stage "cloud simulator and first start on a fresh home"
start_cloudsim "$cloudsim"

port="$(free_port)" || fail "no free port found"
wb_out="$logs/workbench.out"
launch "$home" "$port" "$wb_out"
wb_pid=$launched
# A first start in a new Wine prefix takes a while.
wait_for 120 "/api/ping on the new workbench" workbench_answering "$wb_pid" "$home" "$wb_out"
version="$(head -n1 "$source_root/installer/VERSION" | tr -d '\r[:space:]')"
[ "$(field .app)" = Tellvane ] || fail "ping answered $(cat "$answer")"
[ "$(field .version)" = "$version" ] || fail "ping answered version $(field .version), installer/VERSION is $version"
if [ -f "$app_dir/VERSION" ] && [ "$(head -n1 "$app_dir/VERSION" | tr -d '\r[:space:]')" != "$version" ]; then
  fail "the program folder's VERSION is not installer/VERSION ($version)"
fi
# The program got the paths it was given, Chinese characters and spaces intact.
check_chinese_text "$home/logs/launcher.log" "the launcher log" "==> Tellvane 启动"
expected_home="$(program_path "$home")"
grep -qF "home   = $expected_home" "$home/logs/launcher.log" ||
  fail "the launcher log does not name the home $expected_home: $(grep -m1 'home   =' "$home/logs/launcher.log")"
if [ -f "$app_dir/VERSION" ]; then
  # A packaged copy takes its files from beside the executable, i.e. from the Chinese path.
  expected_bundle="$(program_path "$app_dir")"
  grep -qF "bundle = $expected_bundle" "$home/logs/launcher.log" ||
    fail "the program did not take its files from $expected_bundle: $(grep -m1 'bundle =' "$home/logs/launcher.log")"
fi
api GET /api/settings/data-location
expected_products="$(program_path "$home/产物")"
[ "$(field .active_dir)" = "$expected_products" ] ||
  fail "the products folder is $(field .active_dir), expected $expected_products"
passed "version $version at $url"

stage "built-in channels seeded"
api GET /api/templates
cp "$answer" "$logs/templates.json"
builtin_channels=(单人图文 单人讲故事 双人讲故事)
bundled_channels="$app_dir/模板文件"
[ -d "$bundled_channels" ] || bundled_channels="$source_root/installer/模板文件"
for channel in "${builtin_channels[@]}"; do
  jq -e --arg k "$channel" 'any(.[]; .key == $k and .builtin == true)' "$logs/templates.json" >/dev/null ||
    fail "/api/templates lacks the built-in channel $channel: $(jq -c '[.[].key]' "$logs/templates.json")"
  for file in manifest.json prompt.md; do
    [ -s "$home/模板文件/$channel/$file" ] || fail "$home/模板文件/$channel/$file was not seeded"
  done
  cmp -s "$home/模板文件/$channel/manifest.json" "$bundled_channels/$channel/manifest.json" ||
    fail "$channel/manifest.json differs from the bundled copy in $bundled_channels"
done
[ -f "$home/.env" ] || fail "the settings file $home/.env was not seeded"
passed "${builtin_channels[*]}"

# -------------------------------------------------------------------------------------------------
stage "a Chinese topic produced into a whole video"
channel=双人讲故事
# Settings as a user saves them on the settings page: keys the simulator accepts, the script
# voiced as written in a fixed voice order, Ark pictures and a short opening image.
api POST /api/settings/secrets "$(jq -n '{values: {
  VOLC_TTS_APP_KEY: "journey-app", VOLC_TTS_ACCESS_KEY: "journey-access", VOLC_TTS_ACTION: "3",
  VOLC_TTS_RANDOM_ORDER: "false", ARK_API_KEY: "journey-ark", IMAGE_PROVIDER: "ark",
  COVER_DURATION: "2"}}')"
jq -e '.status.VOLC_TTS_APP_KEY.configured and .status.ARK_API_KEY.configured' "$answer" >/dev/null ||
  fail "the settings were not stored: $(head -c 300 "$answer")"

# Two voices, a release title with a space, a percent sign and a colon for drawtext to keep.
script_text() {
  cat <<'EOF'
# 灯塔守望者

## Meta
- 时长: 1分钟
- 推荐发布标题: 一座灯塔 和它的守望者

## 对话脚本
【男】今天我们聊一座海边的灯塔。
【女】它真的亮了一百年吗？
【男】整整一百零三年：亮灯率 100%，从来没有熄灭过。
【女】那守塔的人一定很孤独吧。
【男】他说海浪就是朋友，每天清晨都来问好。

## 图片提示词
### 横屏封面图
海边灯塔，夜色，标题「灯塔守望者」
### 竖屏封面图
灯塔特写，竖版，标题「灯塔守望者」
### 场景图
1. 夜晚的灯塔
2. 守望者点亮灯火
EOF
}
scene_count=2

# Creates a topic of the channel with the script; its id in $project_id.
project_id=""
create_topic() {
  api POST /api/projects "$(jq -n --arg t "$1" --arg c "$channel" '{topic_name: $t, template: $c, brief: ""}')"
  project_id="$(field .id)"
  [ "$(field .topic_name)" = "$1" ] || fail "the topic was created as $(field .topic_name), not $1"
  api POST "/api/projects/$project_id/content" "$(jq -n --arg s "$(script_text)" '{content: $s}')"
}

# Starts a full production of the project; the job's id in $job_id.
start_full_job() {
  api POST "/api/projects/$1/jobs" '{"steps": ["full"]}'
  job_id="$(field .id)"
  [[ -n "$job_id" && "$job_id" != null ]] || fail "no job id in $(cat "$answer")"
}

job_over() {
  alive "$wb_pid" || fail "the workbench exited during job $job_id"
  api GET "/api/projects/$1/jobs/latest"
  jq -e --argjson j "$job_id" '.job.id == $j and .running == false and
      (.job.status | IN("succeeded", "failed", "cancelled"))' "$answer" >/dev/null
}

# The job's whole log as the page reads it (the event stream ends for a finished job).
fetch_job_log() {
  curl -sS --max-time 120 "$url/api/jobs/$1/events" >"$logs/job-$1.events" ||
    fail "the event stream of job $1 did not end"
  sed -n 's/^data: //p' "$logs/job-$1.events" | jq -j '.line' >"$2"
}

topic="海边灯塔 守望者"
create_topic "$topic"
topic_dir="$home/产物/$channel/$topic"
[ -f "$topic_dir/content.md" ] || fail "the script was not written to $topic_dir/content.md"
start_full_job "$project_id"
wait_for "$job_deadline" "job $job_id to end" job_over "$project_id"
status="$(jq -r '.job.status' "$answer")"
[ "$status" = succeeded ] || fail "job $job_id ended $status (return code $(jq -r '.job.return_code' "$answer"))"
job_log="$logs/job-$job_id.log"
fetch_job_log "$job_id" "$job_log"
check_chinese_text "$job_log" "the job log (API)" "[video] 阶段完成"
check_chinese_text "$home/data/jobs/$job_id.log" "the job log file" "[audio] 阶段开始"
# The child was started from the copied program, its Chinese path intact.
expected_exe="$(program_path "$app_dir/$exe_name")"
first_line="$(head -n1 "$job_log")"
[[ "$first_line" == "\$ $expected_exe --run-pipeline "* ]] || fail "the job did not run $expected_exe: $first_line"
# Every service was the simulator: its addresses reached the pipeline through the environment.
curl -fsS --max-time 30 "$sim_url/_sim/requests" >"$logs/sim-requests.json" || fail "cloudsim did not list its requests"
sim_services="$(jq -r '[.requests[].service] | unique | join(" ")' "$logs/sim-requests.json")"
[ -n "$sim_services" ] || fail "the production made no request to cloudsim"
production_time="$(seconds_since "$stage_start")"
passed "job $job_id; cloudsim served: $sim_services"

stage "the products on disk"
videos=()
while IFS= read -r -d '' file; do videos+=("$file"); done < <(find "$topic_dir/发布" -maxdepth 1 -name '*.mp4' ! -name '.*' -print0)
[ "${#videos[@]}" = 1 ] || fail "expected one video in $topic_dir/发布, found ${#videos[@]}: $(ls -a "$topic_dir/发布")"
video="${videos[0]}"
[[ "$(basename "$video")" == *灯塔* ]] || fail "the video is not named after the release title: $video"
ffprobe -v error -show_entries stream=codec_type,codec_name,width,height:format=duration -of json "$video" \
  >"$logs/video.json" || fail "ffprobe cannot read $video"
jq -e '[.streams[] | select(.codec_type == "video")][0] | .width == 1920 and .height == 1080 and .codec_name == "h264"' \
  "$logs/video.json" >/dev/null || fail "the video is not 1920×1080 H.264: $(jq -c .streams "$logs/video.json")"
jq -e 'any(.streams[]; .codec_type == "audio")' "$logs/video.json" >/dev/null || fail "the video has no sound"
audio="$topic_dir/audio/podcast.mp3"
[ -s "$audio" ] || fail "no $audio"
audio_seconds="$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$audio")"
video_seconds="$(jq -r .format.duration "$logs/video.json")"
# The opening image is laid over the start of the voice, not added before it (video_timing.h).
awk -v v="$video_seconds" -v a="$audio_seconds" 'BEGIN { d = v - a; exit !(d < 1 && d > -1) }' ||
  fail "the video lasts $video_seconds s, the voice $audio_seconds s"

srt="$topic_dir/audio/subtitles.srt"
[ -s "$srt" ] || fail "no subtitles in $srt"
check_chinese_text "$srt" "the subtitles" "灯塔"
cue_count="$(grep -c -- '-->' "$srt" || true)"
((cue_count > 0)) || fail "no subtitle cue in $srt"
grep -qF "使用语音识别字幕" "$job_log" || fail "the composer did not take the subtitles"
grep -qF "字幕字体:" "$job_log" || fail "the composer found no subtitle font"

# Burned in: where a caption changes while the picture stays, only the band the captions are
# drawn in changes. One decode (at a quarter of the size) measures the frame-to-frame luma change
# (signalstats YDIF) of the caption band (stream 0) and of the picture above it (stream 1).
ln -s "$video" "$root/probe.mp4"
timeout 600 ffprobe -v error -f lavfi -i "movie=$root/probe.mp4,scale=480:270,split[band][picture];
    [band]crop=iw:ih/5:0:ih*4/5,signalstats[out0];[picture]crop=iw:ih*3/5:0:0,signalstats[out1]" \
  -show_entries frame=stream_index:frame_tags=lavfi.signalstats.YDIF -of csv=p=0 >"$logs/ydif.csv" ||
  fail "ffprobe could not measure the frames of $video"
caption_changes="$(awk -F, '{ n[$1]++; change[$1, n[$1]] = $2 }
  END { for (i = 1; i <= n[0]; i++) if (change[0, i] > 1 && change[1, i] < 0.5) c++; print c + 0 }' "$logs/ydif.csv")"
((caption_changes * 2 >= cue_count)) ||
  fail "only $caption_changes frames change the caption band alone, for $cue_count subtitles: not burned in (see $logs/ydif.csv)"

is_png() {
  [ -s "$1" ] && [ "$(ffprobe -v error -show_entries stream=codec_name -of csv=p=0 "$1")" = png ]
}
for i in $(seq 0 "$scene_count"); do
  image="$topic_dir/images/s_$(printf '%02d' "$i").png"
  is_png "$image" || fail "$image is missing or no PNG"
done
covers=(16比9横屏封面.png)
jq -e --arg c "$channel" '.[] | select(.key == $c) | .generate_cover_landscape' "$logs/templates.json" >/dev/null &&
  covers+=(4比3横屏封面.png)
jq -e --arg c "$channel" '.[] | select(.key == $c) | .generate_cover_portrait' "$logs/templates.json" >/dev/null &&
  covers+=(3比4竖屏封面.png)
for cover in "${covers[@]}"; do is_png "$topic_dir/发布/$cover" || fail "$topic_dir/发布/$cover is missing or no PNG"; done
passed "1920×1080, $(printf '%.1f' "$video_seconds") s for $(printf '%.1f' "$audio_seconds") s of voice, $cue_count subtitles burned in ($caption_changes caption changes), $scene_count scenes, ${#covers[@]} covers"

# -------------------------------------------------------------------------------------------------
stage "a second production stopped while it works"
topic2="雾中灯塔 中途停止"
create_topic "$topic2"
topic2_dir="$home/产物/$channel/$topic2"
start_full_job "$project_id"
# Wine lists a Windows child by its command line, unquoted: Z:\…\tellvane.exe --run-pipeline 雾中…
pipeline_pattern="--run-pipeline \"?$topic2"
# matched in "pid args" lines too, hence the blank before a bare name
ffmpeg_pattern='(^|[ /\\])ffmpeg(\.exe)?( |$)'
job_processes() { tagged_processes "$pipeline_pattern|$ffmpeg_pattern"; }
# Stopped while ffmpeg works, the deepest point: a grandchild of the workbench.
working_in_ffmpeg() {
  alive "$wb_pid" || fail "the workbench exited during job $job_id"
  api GET "/api/projects/$project_id/jobs/latest"
  jq -e '.running' "$answer" >/dev/null ||
    fail "job $job_id ended ($(field .job.status)) before ffmpeg was seen working"
  job_processes >"$logs/before-cancel.txt"
  grep -qE -- "$pipeline_pattern" "$logs/before-cancel.txt" && grep -qE -- "$ffmpeg_pattern" "$logs/before-cancel.txt" &&
    ffmpeg_programs >"$logs/ffmpeg-programs.txt"
}
# The program files the running ffmpeg processes were loaded from. Under Wine the command line
# shows only what the pipeline asked for ("ffmpeg"), but the process maps the program it found.
ffmpeg_programs() {
  local pid
  grep -E -- "$ffmpeg_pattern" "$logs/before-cancel.txt" | while read -r pid _; do
    grep -o '/.*ffmpeg\(\.exe\)\?$' "/proc/$pid/maps" 2>/dev/null | head -n1 || true
  done | sort -u
}
wait_for "$job_deadline" "job $job_id to run ffmpeg" working_in_ffmpeg
api POST "/api/jobs/$job_id/cancel"
[ "$(field .ok)" = true ] || fail "the cancel answered $(cat "$answer")"
nothing_left() { [ -z "$(job_processes)" ]; }
within 60 nothing_left || fail "60 s after the cancel, processes of job $job_id remain: $(job_processes)"
wait_for 60 "job $job_id to be marked cancelled" job_over "$project_id"
[ "$(field .job.status)" = cancelled ] || fail "job $job_id ended $(field .job.status) instead of cancelled"
fetch_job_log "$job_id" "$logs/job-$job_id.log"
check_chinese_text "$logs/job-$job_id.log" "the stopped job's log" "任务已停止"
left_videos="$(find "$topic2_dir/发布" -maxdepth 1 -name '*.mp4' 2>/dev/null)"
[ -z "$left_videos" ] || fail "the stopped job left a video: $left_videos"
stopped_ffmpeg="$(grep -cE -- "$ffmpeg_pattern" "$logs/before-cancel.txt" || true)"
# Which ffmpeg the productions run: under Wine the process shows its program's path, and it must
# be the one packaged beside the program, put first on PATH, not one the machine has.
ffmpeg_note=""
if [ -n "$wine" ]; then
  packaged_ffmpeg="$app_dir/ffmpeg/bin/ffmpeg.exe"
  [ "$(cat "$logs/ffmpeg-programs.txt")" = "$packaged_ffmpeg" ] ||
    fail "the ffmpeg that ran is not $packaged_ffmpeg but: $(cat "$logs/ffmpeg-programs.txt")"
  ffmpeg_note="; ffmpeg from $(program_path "$packaged_ffmpeg")"
fi
passed "job $job_id stopped with its pipeline and $stopped_ffmpeg ffmpeg running$ffmpeg_note"
job_id=""

# -------------------------------------------------------------------------------------------------
stage "a second start hands over to the running workbench"
second_out="$logs/second-start.out"
launch "$home" "$port" "$second_out"
second_pid=$launched
wait_for 90 "the second start to exit" exited "$second_pid"
second_status=0
wait "$second_pid" || second_status=$?
[ "$second_status" = 0 ] || fail "the second start exited $second_status: $(tail -n5 "$second_out")"
grep -qF "检测到已有实例 $url" "$home/logs/launcher.log" ||
  fail "the second start did not hand over to $url: $(tail -n3 "$home/logs/launcher.log")"
api GET /api/ping
alive "$wb_pid" || fail "the first workbench is gone"
passed

# -------------------------------------------------------------------------------------------------
stage "topic folders too long for Windows paths"
# Characters as Windows counts them (UTF-16 units).
path_chars() { printf '%s' "$1" | iconv -f UTF-8 -t UTF-16LE | wc -c | awk '{ print $1 / 2 }'; }
# A name over the program's limit on topic names: refused in Chinese, never garbled.
long_name="$(printf '一座海边灯塔的守望者和他的一百零三年%.0s' 1 2 3 4)"
status="$(call POST /api/projects "$(jq -n --arg t "$long_name" --arg c "$channel" '{topic_name: $t, template: $c}')")"
[[ "$status" == 4?? ]] || fail "a $(path_chars "$long_name")-character topic name was answered $status: $(head -c 300 "$answer")"
jq -r '.detail // .' "$answer" >"$logs/long-name.txt"
check_chinese_text "$logs/long-name.txt" "the refusal of a long topic name" "主题名过长"
# A name within the limit whose folder still passes 260 characters: it needs a user home about
# 200 characters deep, on a workbench of its own, so that the home's own files stay below 260.
# Mostly ASCII: SQLite on Linux takes database paths of at most 512 bytes, and a home of 200
# Chinese characters would pass that in UTF-8.
long_home="$root/我的 视频"
filler="$(printf '深层目录-deep-folder-%.0s' 1 2 3)"
missing=$((200 - 2 - $(path_chars "$(program_path "$long_home")")))
while ((missing > 1)); do
  piece=$((missing > 41 ? 40 : missing - 1))
  long_home+="/${filler:0:piece}"
  missing=$((missing - piece - 1))
done
long_home+="/家"
long_topic="$(printf '灯塔%.0s' $(seq 30))" # 60 characters, the longest name allowed
mkdir -p "$long_home"
long_home_arg="$(program_path "$long_home")"
separator=/
[ -n "$wine" ] && separator=$'\\'
long_topic_chars="$(path_chars "$long_home_arg${separator}产物$separator$channel$separator$long_topic")"
((long_topic_chars > 260)) || fail "the deep topic folder has only $long_topic_chars characters ($long_home_arg)"
main_url="$url"
long_port="$(free_port)" || fail "no free port found"
launch "$long_home" "$long_port" "$logs/long-home.out"
long_pid=$launched
wait_for 120 "/api/ping on the deep home" workbench_answering "$long_pid" "$long_home" "$logs/long-home.out"
status="$(call POST /api/projects "$(jq -n --arg t "$long_topic" --arg c "$channel" '{topic_name: $t, template: $c}')")"
if [ "$status" = 200 ]; then
  status="$(call POST "/api/projects/$(field .id)/content" "$(jq -n --arg s "$(script_text)" '{content: $s}')")"
fi
if [ "$status" = 200 ]; then
  [ -s "$long_home/产物/$channel/$long_topic/content.md" ] ||
    fail "the deep topic was accepted, yet $long_home/产物/$channel/$long_topic/content.md is not there"
  long_outcome="a $long_topic_chars-character topic folder written"
else
  jq -r '.detail // .' "$answer" >"$logs/long-topic.txt"
  check_chinese_text "$logs/long-topic.txt" "the refusal of a $long_topic_chars-character topic folder"
  grep -qP '\p{Han}' "$logs/long-topic.txt" ||
    fail "the refusal of a $long_topic_chars-character topic folder is not in Chinese: $(cat "$logs/long-topic.txt")"
  long_outcome="a $long_topic_chars-character topic folder refused ($status): $(head -c 150 "$logs/long-topic.txt")"
fi
check_chinese_text "$long_home/logs/launcher.log" "the deep home's launcher log" "==> Tellvane 启动"
api POST /api/shutdown
wait_for 60 "the deep-home workbench to exit" exited "$long_pid"
stop_process "$long_pid"
long_pid=""
url="$main_url"
passed "names over 60 characters refused; $long_outcome"

# -------------------------------------------------------------------------------------------------
stage "shutdown through the API"
api POST /api/shutdown
wait_for 60 "the workbench to exit after /api/shutdown" exited "$wb_pid"
stop_process "$wb_pid"
wb_pid=""
[ "$stopped_status" = 0 ] || fail "the workbench exited $stopped_status after /api/shutdown"
stop_process "$sim_pid"
sim_pid=""
left="$(tagged_processes '[Tt]ellvane|ffmpeg')"
[ -z "$left" ] || fail "processes left after the shutdown: $left"
passed

echo "journey: passed in $(seconds_since "$script_start") s (the production took $production_time s)"
