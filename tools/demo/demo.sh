#!/usr/bin/env bash
# A try-out of Tellvane without a single cloud account: the cloud simulator on loopback, a
# workbench on a demo user home whose settings point every service at it, and one example topic
# per built-in channel. Ctrl+C stops both.
#
#   tools/demo/demo.sh [BUILD_DIR]
#
# BUILD_DIR (default build/) holds both programs; TELLVANE_EXE and CLOUDSIM_EXE name others.
# DEMO_HOME (default BUILD_DIR/demo-home) is kept between runs, so topics made there stay;
# DEMO_PORT (default 8790) is the preferred port. The real program's default port is left alone:
# a demo that found the user's own workbench there would hand over to it and fill it with
# example topics.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${1:-$root/build}"
exe="${TELLVANE_EXE:-$build/src/launcher/tellvane}"
sim="${CLOUDSIM_EXE:-$build/tools/cloudsim/cloudsim}"
home="${DEMO_HOME:-$build/demo-home}"
port="${DEMO_PORT:-8790}"

for program in "$exe" "$sim"; do
  if [ ! -x "$program" ]; then
    echo "demo: $program is missing; build it first (make demo does)" >&2
    exit 1
  fi
done

mkdir -p "$home/.cloudsim"
home="$(cd "$home" && pwd)"
state="$home/.cloudsim"
sim_out="$state/cloudsim.out"
wb_out="$state/workbench.out"

sim_pid=""
wb_pid=""
stop_all() {
  trap - INT TERM EXIT
  # Background children of a script ignore the terminal's Ctrl+C, so they are told here; the
  # workbench first, since its production jobs may still be talking to the simulator.
  for pid in $wb_pid $sim_pid; do
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 100); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
}
trap 'stop_all; exit 130' INT
trap 'stop_all; exit 143' TERM
trap stop_all EXIT

# The simulator's state (what each produced audio says, which recognition needs later) and its
# speech cache stay with the demo home.
"$sim" --port 0 --state-dir "$state/state" --cache-dir "$state/speech" >"$sim_out" 2>&1 &
sim_pid=$!
for _ in $(seq 600); do
  grep -q '^CLOUDSIM_READY ' "$sim_out" && break
  if ! kill -0 "$sim_pid" 2>/dev/null; then
    echo "demo: the cloud simulator stopped:" >&2
    cat "$sim_out" >&2
    exit 1
  fi
  sleep 0.1
done
grep -q '^CLOUDSIM_READY ' "$sim_out" || { echo "demo: the cloud simulator did not start" >&2; exit 1; }

# The simulator's addresses change with its port, so they are written anew at every start;
# settings files win over the environment. Keys the simulator accepts, the script voiced as
# written in a fixed voice order, pictures from the Ark service and a short opening image.
# Everything else in the settings file stays as the user left it.
settings=(
  VOLC_TTS_APP_KEY=demo-app
  VOLC_TTS_ACCESS_KEY=demo-access
  VOLC_TTS_ACTION=3
  VOLC_TTS_RANDOM_ORDER=false
  ARK_API_KEY=demo-ark
  IMAGE_PROVIDER=ark
  COVER_DURATION=3
)
while IFS= read -r line; do
  case "$line" in
    [A-Z]*=*) settings+=("$line") ;;
  esac
done < <(sed -n '/^CLOUDSIM_READY /q;p' "$sim_out")

env_file="$home/.env"
[ -f "$env_file" ] || cp "$root/installer/.env.example" "$env_file"
keys=""
for entry in "${settings[@]}"; do keys+="${keys:+|}${entry%%=*}"; done
{
  grep -Ev "^($keys)=" "$env_file" || true
  printf '%s\n' "${settings[@]}"
} >"$env_file.tmp"
chmod 600 "$env_file.tmp"
mv "$env_file.tmp" "$env_file"

browser=(--no-browser)
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then browser=(); fi
env "${settings[@]}" TELLVANE_DEMO=1 \
  "$exe" "${browser[@]}" --no-tray --home "$home" --port "$port" >"$wb_out" 2>&1 &
wb_pid=$!

# The launcher names its address only when it serves itself; one that found a workbench already
# on the port hands over to it and exits, and that one is not a demo.
url=""
for _ in $(seq 600); do
  url="$(sed -n 's/.*==> 工作台地址 \([^ ]*\).*/\1/p' "$wb_out" | head -n1)"
  if [ -n "$url" ] && curl -fsS -o /dev/null "$url/api/ping" 2>/dev/null; then break; fi
  if ! kill -0 "$wb_pid" 2>/dev/null; then
    echo "demo: the workbench did not start (another one may serve port $port; try DEMO_PORT):" >&2
    cat "$wb_out" >&2
    exit 1
  fi
  url=""
  sleep 0.2
done
[ -n "$url" ] || { echo "demo: the workbench did not answer" >&2; cat "$wb_out" >&2; exit 1; }

# One example topic per built-in channel, through the workbench's own interface. A topic that
# exists (or waits in the trash) is the user's now and is left as it is.
post() {
  curl -sS -o /dev/null -w '%{http_code}' -X POST -H 'Content-Type: application/json' \
    --data-binary @- "$url$1"
}
for topic_dir in "$here"/topics/*/*/; do
  topic_dir="${topic_dir%/}"
  topic="$(basename "$topic_dir")"
  channel="$(basename "$(dirname "$topic_dir")")"
  created="$(jq -n --arg t "$topic" --arg c "$channel" --rawfile b "$topic_dir/brief.md" \
    '{topic_name: $t, template: $c, brief: $b}' |
    curl -sS -X POST -H 'Content-Type: application/json' --data-binary @- "$url/api/projects")"
  id="$(jq -r '.id // empty' <<<"$created" 2>/dev/null || true)"
  [ -n "$id" ] || continue
  status="$(jq -n --rawfile s "$topic_dir/content.md" '{content: $s}' |
    post "/api/projects/$id/content")"
  if [ "$status" != 200 ]; then
    echo "demo: the script of $channel/$topic was refused ($status)" >&2
  fi
done

echo "Tellvane 演示：配音和图片由本机模拟服务生成，不是真实的云服务"
echo "演示地址 $url"
echo "演示数据 $home（Ctrl+C 结束）"

# Ends with the workbench, whether by Ctrl+C here or a shutdown from the page.
wait "$wb_pid" || true
