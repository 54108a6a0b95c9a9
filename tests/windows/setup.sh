#!/usr/bin/env bash
# The setup program's life under Wine, as a Windows user meets it: an older version installed
# silently for the current user, its Start-menu entry and its entry in 「应用和功能」; the first
# start as from the menu (the user home in its Windows place, first-run seeding, the packaged
# ffmpeg first on PATH, the browser opened, the tray); the page in Chromium; a second start that
# hands over; the tray's click and 退出; an update over a running copy that keeps the user's
# home; Ctrl+C and the end of the session; the silent uninstall that leaves the home untouched.
#
#   tests/windows/setup.sh <windows-build-folder> <setup-program> <cloudsim-executable>
#
# Wine runs on a virtual display (Xvfb), so that the program's tray and its hidden windows exist.
# The browser Wine would open is a script that writes down the address it was given.
# KEEP_JOURNEY=1 keeps the scratch root (it is always kept when a check fails).
set -euo pipefail

usage() {
  echo "usage: setup.sh <windows-build-folder> <setup-program> <cloudsim-executable>" >&2
  exit 2
}
[ $# -eq 3 ] || usage
build="$(cd "$1" && pwd)"
setup_program="$(cd "$(dirname "$2")" && pwd)/$(basename "$2")"
[ -f "$setup_program" ] || { echo "setup: no setup program $2" >&2; exit 2; }
[ -x "$3" ] || { echo "setup: no cloudsim executable $3" >&2; exit 2; }
cloudsim="$(cd "$(dirname "$3")" && pwd)/$(basename "$3")"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source_root="$(cd "$here/../.." && pwd)"
window_message_exe="$build/tests/windows/window_message.exe"
[ -f "$window_message_exe" ] || { echo "setup: no $window_message_exe (make windows)" >&2; exit 2; }
for tool in curl jq Xvfb makensis od iconv timeout x86_64-w64-mingw32-objdump; do
  command -v "$tool" >/dev/null || { echo "setup: $tool is missing" >&2; exit 2; }
done
version="$(head -n1 "$source_root/installer/VERSION" | tr -d '\r[:space:]')"
older_version=0.0.1

root="$(mktemp -d "${TMPDIR:-/tmp}/tellvane-setup-XXXXXX")"
logs="$root/logs"
answer="$root/answer.json"
mkdir -p "$logs"
script_name=setup
source "$here/lib.sh"
unset VIDEO_MAKER_HOME PORT HOST TELLVANE_DEMO
export LC_ALL=C.UTF-8 LANG=C.UTF-8
find_wine wine64

# Windows' places for the current user, and the same as Unix paths inside the prefix.
user="$(id -un)"
win_local="C:\\users\\$user\\AppData\\Local"
win_install="$win_local\\Programs\\Tellvane"
win_exe="$win_install\\tellvane.exe"
win_home="$win_local\\Telva"
uninstall_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Tellvane'
prefix="$root/wine-prefix"
unix_local="$prefix/drive_c/users/$user/AppData/Local"
install_dir="$unix_local/Programs/Tellvane"
home="$unix_local/Telva"
start_menu_link="$prefix/drive_c/users/$user/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Tellvane.lnk"
browser_log="$root/browser.log"

xvfb_pid=""
wb_pid=""
wb_out=""
failure_context() {
  tail_of "launcher log" "$home/logs/launcher.log"
  [ -n "$wb_out" ] && tail_of "program output" "$wb_out" 15
  tail_of "setup program output" "$logs/setup.out" 10
}
cleanup() {
  local status=$?
  trap - EXIT INT TERM
  set +e
  [ -n "$stage_open" ] && echo "INTERRUPTED"
  [ -n "$wb_pid" ] && stop_process "$wb_pid"
  [ -n "$sim_pid" ] && stop_process "$sim_pid"
  [ -d "$prefix" ] && timeout 60 "$wineserver" -k >/dev/null 2>&1
  [ -n "$xvfb_pid" ] && stop_process "$xvfb_pid"
  if [ "$status" = 0 ] && [ "${KEEP_JOURNEY:-}" != 1 ]; then
    rm -rf "$root"
  else
    echo "setup: scratch root kept at $root"
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

wine_run() { timeout 300 "${locale_env[@]}" "$runner_path" "$@"; }

# Starts the installed program as the Start menu does, with the given arguments, in the
# background; its output in $wb_out, its pid in $wb_pid.
start_installed() {
  wb_out="$logs/run-$stage_number.out"
  "${locale_env[@]}" "$runner_path" "$win_exe" "$@" >"$wb_out" 2>&1 &
  wb_pid=$!
}
# Waits for the program started last to answer, its home being HOME; sets $url.
wait_answering() {
  wait_for 120 "/api/ping of the installed program" workbench_answering "$wb_pid" "$1" "$wb_out"
  [ "$(field .app)" = Tellvane ] || fail "ping answered $(cat "$answer")"
}
# Starts the installed program without a browser on a home of its own under the scratch root,
# NAME, and waits for it to answer; the home's path in $scratch_home.
scratch_home=""
start_on_scratch_home() {
  scratch_home="$root/$1"
  mkdir -p "$scratch_home"
  start_installed --no-browser --home "$(windows_path "$scratch_home")"
  wait_answering "$scratch_home"
}
# Waits for the program started last to end; fails unless it ends with status 0.
wait_ended() {
  wait_for "${2:-60}" "the program to end after $1" exited "$wb_pid"
  local status=0
  wait "$wb_pid" || status=$?
  wb_pid=""
  [ "$status" = 0 ] || fail "the program exited $status after $1"
}
# window_message CLASS send|post MESSAGE WPARAM LPARAM — one window message to the program.
window_message() {
  wine_run "$window_message_exe" "$@" >>"$logs/window-message.out" 2>&1 ||
    fail "no window of class $1 took message $3: $(tail -n2 "$logs/window-message.out")"
}
browser_opened() {
  local count
  count="$(grep -cxF "$1" "$browser_log" 2>/dev/null || true)"
  [ "${count:-0}" -ge "$2" ]
}
registry_value() {
  wine_run reg query "$uninstall_key" /v "$1" 2>/dev/null | tr -d '\r' |
    sed -n "s/^ *$1 *REG_[A-Z_]* *//p"
}
# Every file under the folder with its SHA-256, by path: what "byte-identical" compares.
snapshot() { (cd "$1" && find . -type f -print0 | sort -z | xargs -0 -r sha256sum); }

# The path a Windows shortcut (.lnk) points at: the local base path of its link information
# (MS-SHLLINK 2.3), the Unicode form when the file has one.
lnk_target() {
  local file=$1 flags offset header path_offset
  u32() { od -An -tu4 -j "$1" -N4 "$file" | tr -d ' '; }
  flags=$(u32 20)
  offset=76
  ((flags & 1)) && offset=$((offset + 2 + $(od -An -tu2 -j 76 -N2 "$file" | tr -d ' ')))
  ((flags & 2)) || return 1
  header=$(u32 $((offset + 4)))
  if ((header >= 36)); then
    path_offset=$(u32 $((offset + 28)))
    dd if="$file" bs=1 skip=$((offset + path_offset)) count=1040 2>/dev/null |
      iconv -f UTF-16LE -t UTF-8 | tr '\0' '\n' | head -n1
  else
    path_offset=$(u32 $((offset + 16)))
    dd if="$file" bs=1 skip=$((offset + path_offset)) count=520 2>/dev/null | tr '\0' '\n' | head -n1
  fi
}

# =================================================================================================
echo "setup: $(basename "$setup_program") under $runner_path; scratch root $root"

stage "a fresh Wine prefix on a virtual display, an older setup program beside this one"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$root/display" 2>"$logs/xvfb.log" &
xvfb_pid=$!
display_ready() { alive "$xvfb_pid" || fail "Xvfb exited: $(tail -n3 "$logs/xvfb.log")"; [ -s "$root/display" ]; }
wait_for 30 "Xvfb to start" display_ready
export DISPLAY=":$(head -n1 "$root/display")"
unset WAYLAND_DISPLAY
chinese_locale
make_wine_prefix "$prefix" "$build/wine-shims"
printf '#!/bin/sh\nprintf "%%s\\n" "$*" >>"%s"\n' "$browser_log" >"$root/browser"
chmod +x "$root/browser"
wine_run reg add 'HKCU\Software\Wine\WineBrowser' /v Browsers /t REG_SZ /d "$root/browser" /f \
  >>"$logs/reg.out" 2>&1 || fail "could not make Wine's browser a recorder"
older_setup="$root/Tellvane-Setup-$older_version.exe"
"$source_root/scripts/make-windows-setup" "$build" "$older_version" "$older_setup" -DUNCOMPRESSED \
  >"$logs/older-setup.out" 2>&1 || fail "could not make the older setup: $(tail -n5 "$logs/older-setup.out")"
passed "display $DISPLAY, locale $locale_note"

# -------------------------------------------------------------------------------------------------
stage "the older version installed silently, for the current user only"
wine_run "$older_setup" /S >"$logs/setup.out" 2>&1 || fail "the older setup failed"
for entry in tellvane.exe libvips-42.dll icon.ico VERSION .env.example uninstall.exe \
  ffmpeg/bin/ffmpeg.exe ffmpeg/bin/ffprobe.exe static/dist/index.html licenses/GPL-3 \
  模板文件/双人讲故事/manifest.json; do
  [ -e "$install_dir/$entry" ] || fail "the install folder $win_install lacks $entry"
done
if x86_64-w64-mingw32-objdump -h "$install_dir/tellvane.exe" | grep -q '\.debug_'; then
  fail "the installed tellvane.exe carries debugging sections: it was not stripped"
fi
[ -f "$start_menu_link" ] || fail "no Start-menu entry at $start_menu_link"
target="$(lnk_target "$start_menu_link")" || fail "the Start-menu entry has no target path"
[ "$target" = "$win_exe" ] || fail "the Start-menu entry points at $target, not $win_exe"
[ ! -e "$prefix/drive_c/users/$user/Desktop/Tellvane.lnk" ] ||
  fail "a desktop shortcut was made although nobody ticked it"
[ "$(registry_value DisplayName)" = Tellvane ] || fail "「应用和功能」 has no Tellvane: $(registry_value DisplayName)"
[ "$(registry_value DisplayVersion)" = "$older_version" ] ||
  fail "「应用和功能」 lists version $(registry_value DisplayVersion), not $older_version"
[ "$(registry_value UninstallString)" = "\"$win_install\\uninstall.exe\"" ] ||
  fail "the uninstall command is $(registry_value UninstallString)"
installed_kb=$(( $(du -sk "$install_dir" | cut -f1) ))
passed "$win_install, $((installed_kb / 1024)) MB; Start menu → $target"

# -------------------------------------------------------------------------------------------------
stage "first start as from the Start menu: home, seeding, ffmpeg, browser and tray"
start_cloudsim "$cloudsim"
PORT="$(free_port)" || fail "no free port found"
export PORT
start_installed
wait_answering "$home"
main_url="$url"
log="$home/logs/launcher.log"
check_chinese_text "$log" "the launcher log" "==> Tellvane 启动"
grep -qF "home   = $win_home" "$log" || fail "the home is not $win_home: $(grep -m1 'home   =' "$log")"
grep -qF "bundle = $win_install" "$log" || fail "the bundle is not $win_install: $(grep -m1 'bundle =' "$log")"
grep -qF "ffmpeg 加入 PATH：$win_install\\ffmpeg\\bin" "$log" ||
  fail "the packaged ffmpeg was not put first on PATH: $(grep -m1 ffmpeg "$log")"
for channel in 单人图文 单人讲故事 双人讲故事; do
  [ -s "$home/模板文件/$channel/manifest.json" ] || fail "the channel $channel was not seeded"
done
[ -f "$home/.env" ] || fail "no .env was seeded"
! grep -qE '^FONT(_BOLD)?_PATH=' "$home/.env" || fail "the seeded .env keeps the example's font paths"
if grep -qE '系统托盘不可用|读取托盘图标|无法在桌面上监听' "$log"; then fail "the tray or the session window is missing: $(grep -m1 -E '托盘|桌面' "$log")"; fi
wait_for 40 "the browser to be opened at $main_url" browser_opened "$main_url/" 1
# What a creator does first: a key saved, a topic made. Both must outlive the update.
api POST /api/settings/secrets '{"values": {"ARK_API_KEY": "setup-ark-key"}}'
api POST /api/projects '{"topic_name": "装好以后的第一个选题", "template": "双人讲故事", "brief": ""}'
passed "$main_url, browser opened, tray up"

# -------------------------------------------------------------------------------------------------
stage "the workbench of the installed copy in Chromium"
(cd "$source_root/web" && TELLVANE_INSTALLED_URL="$main_url" npx playwright test installed-windows.spec.ts \
  >"$logs/playwright.out" 2>&1) || fail "the page check failed: $(tail -n 30 "$logs/playwright.out")"
passed "screenshot web/e2e/screenshots/windows-installed.png"

# -------------------------------------------------------------------------------------------------
stage "a second start hands over and opens the browser at the running one"
first_pid=$wb_pid
start_installed
wait_ended "handing over"
wb_pid=$first_pid
grep -qF "检测到已有实例 $main_url" "$log" || fail "the second start did not hand over to $main_url"
wait_for 40 "the browser to be opened again" browser_opened "$main_url/" 2
alive "$wb_pid" || fail "the first instance is gone"
passed

# -------------------------------------------------------------------------------------------------
stage "the tray: a click opens the workbench, 退出 ends the program in order"
window_message TellvaneTray post $((0x8001)) 0 $((0x0202)) # our icon's message, left button up
wait_for 40 "the browser to be opened from the tray" browser_opened "$main_url/" 3
window_message TellvaneTray post $((0x0111)) 3 0 # WM_COMMAND for the third item, 退出
wait_ended "退出 in the tray menu"
grep -qF "用户从托盘退出，正在收尾……" "$log" || fail "the launcher log does not tell the exit from the tray"
passed

# -------------------------------------------------------------------------------------------------
stage "the update closes a running copy and keeps the user's home"
home_before="$(snapshot "$home")"
start_on_scratch_home "另一个 家"
wine_run "$setup_program" /S >"$logs/setup.out" 2>&1 || fail "the update failed"
wait_ended "the update asked it to close" 30
grep -qF "收到退出请求，正在收尾……" "$scratch_home/logs/launcher.log" ||
  fail "the running copy did not end through its shutdown request"
[ "$(registry_value DisplayVersion)" = "$version" ] || fail "「应用和功能」 lists $(registry_value DisplayVersion) after the update"
[ "$(head -n1 "$install_dir/VERSION" | tr -d '\r[:space:]')" = "$version" ] || fail "the installed VERSION is not $version"
[ "$(snapshot "$home")" = "$home_before" ] || fail "the update changed the user's home"
passed "$older_version → $version, $(wc -l <<<"$home_before") files of the home unchanged"

# -------------------------------------------------------------------------------------------------
stage "the updated copy finds its settings and topics; Ctrl+C ends it"
# Started from a command prompt, as Ctrl+C needs a console; the program joins the prompt's.
wb_out="$logs/run-$stage_number.out"
"${locale_env[@]}" "$runner_path" cmd /c "$win_exe" --no-browser >"$wb_out" 2>&1 &
prompt_pid=$!
wb_pid=""
program_started() {
  wb_pid="$(tagged_processes '^[^ ]*tellvane\.exe( |$)' | awk '{ print $1; exit }')"
  [ -n "$wb_pid" ]
}
wait_for 60 "the program under the command prompt" program_started
wait_answering "$home"
api GET /api/settings/secrets
jq -e '.status.ARK_API_KEY.configured' "$answer" >/dev/null || fail "the update lost the saved key"
api GET /api/projects
jq -e 'any(.. | objects; .topic_name? == "装好以后的第一个选题")' "$answer" >/dev/null ||
  fail "the update lost the topic: $(head -c 300 "$answer")"
kill -INT "$wb_pid"
wait_for 60 "the program to end after Ctrl+C" exited "$wb_pid"
wb_pid=""
prompt_status=0
wait "$prompt_pid" || prompt_status=$?
grep -qF "收到 Ctrl+C，正在退出" "$log" || fail "the launcher log does not tell Ctrl+C"
[ "$prompt_status" = 0 ] || fail "the command prompt ended $prompt_status: the program did not exit 0"
passed

# -------------------------------------------------------------------------------------------------
stage "the end of the session ends the program in order"
start_on_scratch_home "会话 家"
window_message TellvaneShutdownSink send 17 0 0 # WM_QUERYENDSESSION
window_message TellvaneShutdownSink send 22 1 0 # WM_ENDSESSION, the session ends
wait_ended "the end of the session"
grep -qF "收到退出请求，正在收尾……" "$scratch_home/logs/launcher.log" ||
  fail "the end of the session did not run the shutdown request"
passed

# -------------------------------------------------------------------------------------------------
stage "the silent uninstall removes the program, closes it, and never touches the home"
home_before="$(snapshot "$home")"
start_on_scratch_home "最后 家"
wine_run "$win_install\\uninstall.exe" /S >"$logs/uninstall.out" 2>&1 || fail "the uninstaller failed"
# The uninstaller runs on from a copy of itself, so the command returns before it is done.
gone() { [ ! -e "$install_dir" ]; }
wait_for 120 "the program folder to be removed ($(ls -A "$install_dir" 2>/dev/null | tr '\n' ' '))" gone
wait_ended "the uninstaller asked it to close" 30
[ ! -e "$start_menu_link" ] || fail "the Start-menu entry is still there"
if wine_run reg query "$uninstall_key" >/dev/null 2>&1; then fail "「应用和功能」 still lists Tellvane"; fi
[ "$(snapshot "$home")" = "$home_before" ] || fail "the uninstall changed the user's home"
[ -s "$home/.env" ] && [ -d "$home/产物" ] && [ -d "$home/模板文件" ] || fail "the user's home lost its contents"
passed "$(wc -l <<<"$home_before") files of the home unchanged"

stop_process "$sim_pid"
sim_pid=""
echo "setup: passed in $(seconds_since "$script_start") s"
