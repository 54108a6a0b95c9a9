# Helpers of the scripts that drive a built Tellvane from the outside (journey.sh, setup.sh):
# stages and failures, processes, the workbench's API, text checks and Wine. Sourced; the script
# sets $script_name, $root, $logs and $answer first, and may define failure_context() to add what
# it knows to a failure report.

# --- reporting ---------------------------------------------------------------------------------
now() { date +%s.%N; }
seconds_since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'; }
script_start="$(now)"
stage_number=0
stage_open=""
stage_start=""
stage() {
  stage_number=$((stage_number + 1))
  stage_start="$(now)"
  stage_open=yes
  printf '%2d. %s … ' "$stage_number" "$1"
}
passed() {
  printf 'ok (%s s)%s\n' "$(seconds_since "$stage_start")" "${1:+  $1}"
  stage_open=""
}

tail_of() {
  [ -f "$2" ] || return 0
  echo "--- $1 ($2), last lines:"
  tail -n "${3:-25}" "$2"
}
fail() {
  [ -n "$stage_open" ] && echo "FAILED"
  stage_open=""
  {
    echo "$script_name: $*"
    if declare -F failure_context >/dev/null; then failure_context; fi
  } >&2
  exit 1
}

# --- processes ---------------------------------------------------------------------------------
alive() { [ -n "$1" ] && kill -0 "$1" 2>/dev/null; }

# Ends a process started here: TERM, then KILL after a grace; its exit status in $stopped_status.
stopped_status=0
stop_process() {
  local pid=$1
  stopped_status=0
  alive "$pid" || { wait "$pid" 2>/dev/null || stopped_status=$?; return 0; }
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 50); do alive "$pid" || break; sleep 0.2; done
  alive "$pid" && kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null || stopped_status=$?
}

# Every process the script starts carries this in its environment, children and Wine's Windows
# processes included: that is how leftovers are told from other users' programs.
export JOURNEY_PROCESS_TAG="journey-$$-$RANDOM"

# "pid args" of this script's processes whose command line matches the extended regex.
tagged_processes() {
  local pid args environment
  while read -r pid args; do
    [[ "$args" =~ $1 ]] || continue
    environment="$(tr '\0' '\n' 2>/dev/null <"/proc/$pid/environ" || true)" # it may be gone
    if grep -qxF "JOURNEY_PROCESS_TAG=$JOURNEY_PROCESS_TAG" <<<"$environment"; then echo "$pid $args"; fi
  done < <(ps -eo pid=,args=)
}

# within SECONDS COMMAND... — polls COMMAND until it succeeds; status 1 when SECONDS pass first.
within() {
  local end=$(($(date +%s) + $1))
  shift
  until "$@"; do
    (($(date +%s) < end)) || return 1
    sleep 0.2
  done
}
# wait_for SECONDS WHAT COMMAND... — within, failing the script on the deadline.
wait_for() {
  local limit=$1 what=$2
  shift 2
  within "$limit" "$@" || fail "nothing after ${limit} s: $what"
}
exited() { ! alive "$1"; }

# A port nobody listens on now; the launcher moves on by itself when it is taken after all.
free_port() {
  local port
  for _ in $(seq 50); do
    port=$((20000 + RANDOM % 40000))
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || { echo "$port"; return 0; }
  done
  return 1
}

# --- the API -----------------------------------------------------------------------------------
url=""
# call METHOD PATH [JSON] — the HTTP status on stdout, the body in $answer.
call() {
  local args=(-sS --max-time 60 -o "$answer" -w '%{http_code}' -X "$1")
  [ $# -ge 3 ] && args+=(-H 'Content-Type: application/json' --data-binary "$3")
  # curl writes 000 itself when no answer came
  curl "${args[@]}" "$url$2" 2>>"$logs/curl.err" || true
}
# api METHOD PATH [JSON] — the body in $answer; any status but 200 ends the script.
api() {
  local status
  status="$(call "$@")"
  [ "$status" = 200 ] || fail "$1 $2 answered $status: $(head -c 400 "$answer" 2>/dev/null)"
}
field() { jq -r "$1" "$answer"; }

# The address the launcher serves on, as it logs it in HOME's launcher log or in its output
# file OUT ("" until then).
served_url() {
  { sed -n '/==> 工作台地址 http:/{s/.*==> 工作台地址 \(http:[^ ]*\).*/\1/p;q}' \
    "$1/logs/launcher.log" "$2" 2>/dev/null || true; } | tr -d '\r'
}

# workbench_answering PID HOME OUT — whether the workbench started as PID for HOME answers
# /api/ping; sets $url.
workbench_answering() {
  alive "$1" || fail "the workbench exited before it answered"
  url="$(served_url "$2" "$3")"
  [ -n "$url" ] && curl -fsS --max-time 5 -o "$answer" "$url/api/ping" 2>/dev/null
}

# --- text checks -------------------------------------------------------------------------------
# Valid UTF-8, no replacement character, none of the marks UTF-8 leaves when it is read as a
# Western or Chinese ANSI code page (Latin-1 letters, 锟斤拷), and the given Chinese line.
check_chinese_text() {
  local file=$1 what=$2 expected=${3:-}
  iconv -f UTF-8 -t UTF-8 "$file" >/dev/null 2>&1 || fail "$what is not valid UTF-8 ($file)"
  if grep -q $'\xef\xbf\xbd' "$file"; then
    fail "$what holds U+FFFD: $(grep -m3 $'\xef\xbf\xbd' "$file")"
  fi
  local garbled='[\x{c0}-\x{d6}\x{d8}-\x{f6}\x{f8}-\x{ff}]|锟斤拷|烫烫' # × and ÷ are fine
  if grep -qP "$garbled" "$file"; then
    fail "$what looks garbled: $(grep -m3 -P "$garbled" "$file")"
  fi
  if [ -n "$expected" ] && ! grep -qF -- "$expected" "$file"; then
    fail "$what lacks 「$expected」"
  fi
}

# --- Wine --------------------------------------------------------------------------------------
# find_wine RUNNER — sets $runner_path (the loader) and $wineserver, or ends the script (status 2).
find_wine() {
  # Debian's wine64 package keeps its loader out of PATH; the wine package adds the wrappers.
  runner_path="$(command -v "$1" || true)"
  [ -z "$runner_path" ] && [ -x "/usr/lib/wine/$1" ] && runner_path="/usr/lib/wine/$1"
  [ -n "$runner_path" ] || { echo "$script_name: $1 is not installed" >&2; exit 2; }
  wineserver="$(command -v wineserver || true)"
  local candidate
  for candidate in "$(dirname "$runner_path")/wineserver64" "$(dirname "$runner_path")/wineserver" \
    /usr/lib/wine/wineserver64; do
    [ -z "$wineserver" ] && [ -x "$candidate" ] && wineserver="$candidate"
  done
  [ -n "$wineserver" ] || { echo "$script_name: no wineserver beside $runner_path" >&2; exit 2; }
}

# The Windows path of a Unix path: Z:\… under Wine, where a new prefix maps the root folder to
# drive Z. Spelled out here rather than asked of winepath, which cuts long answers.
windows_path() {
  local windows="${1//\//\\}"
  printf 'Z:%s\n' "$windows"
}

# make_wine_prefix PREFIX [SHIMS] — a fresh prefix: no Mono or Gecko installers, no menu entries
# of Wine's own, and the DLLs of Windows 10 that Wine 8 lacks (the folder SHIMS) where Windows
# keeps them. Exports WINEPREFIX, WINEDEBUG and WINEDLLOVERRIDES; runs in ${locale_env[@]}.
make_wine_prefix() {
  export WINEPREFIX="$1" WINEDEBUG=-all
  export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
  timeout 300 "${locale_env[@]}" "$runner_path" wineboot -i >"$logs/wineboot.log" 2>&1 ||
    fail "wineboot -i failed: $(tail -n5 "$logs/wineboot.log")"
  timeout 120 "$wineserver" -w || fail "the wineserver did not settle after wineboot"
  [ -f "$WINEPREFIX/system.reg" ] || fail "wineboot made no prefix in $WINEPREFIX"
  if [ -n "${2:-}" ]; then
    [ -d "$2" ] || fail "no folder of Wine shims at $2"
    cp "$2"/*.dll "$WINEPREFIX/drive_c/windows/system32/" || fail "could not copy the Wine shims from $2"
  fi
  # Every Chinese Windows has Microsoft YaHei, where the program looks for a subtitle font; a
  # Wine prefix has no Chinese font at all. This machine's Noto Sans CJK stands in for it.
  local cjk_font="" candidate
  for candidate in /usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc \
    /usr/share/fonts/truetype/noto/NotoSansCJK-Regular.ttc; do
    [ -z "$cjk_font" ] && [ -f "$candidate" ] && cjk_font="$candidate"
  done
  [ -n "$cjk_font" ] || fail "no Noto Sans CJK on this machine to stand in for Windows' Microsoft YaHei"
  ln -s "$cjk_font" "$WINEPREFIX/drive_c/windows/Fonts/msyh.ttc"
}

# chinese_locale — sets locale_env to a Chinese user's locale, zh_CN with UTF-8, and
# $locale_note to its name. Under Wine it also makes the Windows side Chinese (ANSI code page
# 936), where a path handed through narrow-character APIs stops being UTF-8. Debian generates
# only C.UTF-8 unless told otherwise, so one is built into the scratch root.
locale_env=(env)
locale_note="C.UTF-8"
chinese_locale() {
  if grep -qix 'zh_CN\.utf-\?8' < <(locale -a 2>/dev/null); then
    locale_env=(env LC_ALL=zh_CN.UTF-8 LANG=zh_CN.UTF-8)
  else
    mkdir -p "$root/locale"
    timeout 120 localedef -i zh_CN -f UTF-8 "$root/locale/zh_CN.UTF-8" >"$logs/localedef.log" 2>&1 ||
      fail "could not build a zh_CN.UTF-8 locale: $(tail -n3 "$logs/localedef.log")"
    locale_env=(env LOCPATH="$root/locale" LC_ALL=zh_CN.UTF-8 LANG=zh_CN.UTF-8)
  fi
  locale_note="zh_CN.UTF-8"
}

# start_cloudsim EXECUTABLE — the simulator on a port of its own, its addresses exported so that
# they reach the program and its children (Wine hands the Unix environment to Windows programs);
# sets $sim_pid and $sim_url.
sim_pid=""
sim_url=""
start_cloudsim() {
  local sim_out="$logs/cloudsim.out" line
  "$1" --port 0 --state-dir "$root/cloudsim/state" --cache-dir "$root/cloudsim/speech" \
    >"$sim_out" 2>"$logs/cloudsim.err" &
  sim_pid=$!
  sim_ready() {
    alive "$sim_pid" || fail "cloudsim exited: $(tail -n5 "$logs/cloudsim.err")"
    grep -q '^CLOUDSIM_READY ' "$sim_out"
  }
  wait_for 60 "cloudsim to report ready" sim_ready
  sim_url="http://127.0.0.1:$(sed -n 's/^CLOUDSIM_READY port=\([0-9]*\).*/\1/p' "$sim_out")"
  while IFS= read -r line; do
    case "$line" in [A-Z]*=*) export "${line?}" ;; esac
  done < <(sed -n '/^CLOUDSIM_READY /q;p' "$sim_out")
  [ -n "${VOLC_TTS_WS_URL:-}" ] || fail "cloudsim printed no VOLC_TTS_WS_URL"
}
