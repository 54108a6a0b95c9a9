#!/usr/bin/env bash
# Installs a built tellvane .deb with dpkg into a throw-away root, starts the installed program
# from there on a fresh user home, and removes the package again. The machine's own dpkg
# database and /usr are never touched.
#
#   tests/package/check-package.sh build-pkg/tellvane_<version>_<arch>.deb
#
# The root's dpkg database holds this machine's entries for exactly the packages the .deb
# depends on, so dpkg itself judges whether the declared dependencies (names and versions) are
# met by a Debian system that has them, and fails on one that names a package nobody installed.
set -euo pipefail

deb="${1:?usage: check-package.sh PACKAGE.deb}"
[ -f "$deb" ] || { echo "check-package: $deb does not exist" >&2; exit 1; }
deb="$(cd "$(dirname "$deb")" && pwd)/$(basename "$deb")"
source_root="$(cd "$(dirname "$0")/../.." && pwd)"

work="$(mktemp -d "${TMPDIR:-/tmp}/tellvane-package-XXXXXX")"
root="$work/root"
home="$work/home"
pid=""
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    sleep 1
    kill -KILL "$pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
# dpkg in a root of its own warns about every dependency whose file list is not there.
quiet_dpkg() {
  dpkg --root="$root" "$@" 2> >(grep -v 'files list file for package' >&2)
}

# --- what the package declares ------------------------------------------------------------
depends="$(dpkg-deb -f "$deb" Depends)"
echo "Depends: $depends"
# "a (>= 1) | b, c" → a b c: every name an alternative may be met by.
dependency_names="$(tr ',|' '\n\n' <<<"$depends" | sed -E 's/\(.*\)//; s/\[.*\]//; s/:.*//' | tr -d ' ' | grep -v '^$')"
for needed in ffmpeg fonts-noto-cjk libc6 libstdc++6 libcurl4 libsqlite3-0; do
  grep -qxF "$needed" <<<"$dependency_names" || fail "Depends does not name $needed"
done

listing="$(dpkg-deb -c "$deb" | awk '{print $6}')"
for path in \
  ./usr/bin/tellvane \
  ./usr/share/tellvane/VERSION \
  ./usr/share/tellvane/.env.example \
  ./usr/share/tellvane/模板文件/单人图文/manifest.json \
  ./usr/share/tellvane/模板文件/单人讲故事/prompt.md \
  ./usr/share/tellvane/模板文件/双人讲故事/manifest.json \
  ./usr/share/tellvane/static/dist/index.html \
  ./usr/share/applications/tellvane.desktop \
  ./usr/share/icons/hicolor/scalable/apps/tellvane.svg; do
  grep -qxF "$path" <<<"$listing" || fail "the package lacks $path"
done
# Nothing of the simulator or the tests may ship.
if grep -Eq 'cloudsim|/tests?/|demo' <<<"$listing"; then
  fail "the package carries test or demo files: $(grep -E 'cloudsim|/tests?/|demo' <<<"$listing" | head -n3)"
fi

# --- dpkg -i into a fresh root -------------------------------------------------------------
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers" "$home"
touch "$root/var/lib/dpkg/available" "$root/var/lib/dpkg/status"
# A name may be virtual (libspdlog1.10-fmt9): then the installed package that provides it counts.
providers="$(dpkg-query -W -f='${db:Status-Abbrev} ${Package} ${Provides}\n' | awk '$1 == "ii" { print }')"
for name in $dependency_names; do
  for package in $name $(awk -v n="$name" '{ for (i = 3; i <= NF; i++) { p = $i; sub(/,$/, "", p); if (p == n) print $2 } }' <<<"$providers"); do
    if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' &&
      ! grep -qx "Package: $package" "$root/var/lib/dpkg/status"; then
      dpkg-query -s "$package" >>"$root/var/lib/dpkg/status"
      echo >>"$root/var/lib/dpkg/status"
    fi
  done
done
if ! quiet_dpkg -i "$deb" >"$work/install.log" 2>&1; then
  cat "$work/install.log" >&2
  fail "dpkg -i refused the package"
  exit 1
fi
[ "$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Status}' tellvane)" = "install ok installed" ] ||
  fail "dpkg does not list tellvane as installed"

desktop="$root/usr/share/applications/tellvane.desktop"
exec_name="$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$desktop")"
icon_name="$(sed -n 's/^Icon=//p' "$desktop")"
[ -x "$root/usr/bin/$exec_name" ] || fail "the menu entry starts '$exec_name', which is not in /usr/bin"
[ -f "$root/usr/share/icons/hicolor/scalable/apps/$icon_name.svg" ] ||
  fail "the menu entry's icon '$icon_name' is not installed"
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$desktop" || fail "the menu entry does not validate"
fi

# --- the installed program, started from an unrelated folder -------------------------------
# It must find its files under the root's /usr/share/tellvane, not in a source tree: the tree
# it was built from is moved out of its reach by starting it with a home and folder of its own.
started=""
url=""
for _ in 1 2 3; do
  port=$((20000 + RANDOM % 30000))
  (cd "$work" && env -u VIDEO_MAKER_HOME -u PORT -u HOST \
    "$root/usr/bin/tellvane" --no-browser --no-tray --home "$home" --port "$port" \
    >"$work/run.log" 2>&1) &
  pid=$!
  for _ in $(seq 300); do
    url="$(sed -n 's/.*==> 工作台地址 \([^ ]*\).*/\1/p' "$work/run.log" | head -n1)"
    if [ -n "$url" ] && curl -fsS -o "$work/ping.json" "$url/api/ping" 2>/dev/null; then
      started=yes
      break
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.2
  done
  [ -n "$started" ] && break
  # A workbench of someone else's on that port: the launcher handed over and exited.
  grep -q '检测到已有实例' "$work/run.log" || break
done
if [ -z "$started" ]; then
  cat "$work/run.log" >&2
  fail "the installed program did not answer /api/ping"
  exit 1
fi

version="$(head -n1 "$root/usr/share/tellvane/VERSION")"
[ "$(jq -r .version "$work/ping.json")" = "$version" ] ||
  fail "ping answered version $(jq -r .version "$work/ping.json"), the package holds $version"
for channel in 单人图文 单人讲故事 双人讲故事; do
  cmp -s "$home/模板文件/$channel/manifest.json" "$root/usr/share/tellvane/模板文件/$channel/manifest.json" ||
    fail "channel $channel was not seeded from the installed copy"
done
cmp -s "$home/.env" "$root/usr/share/tellvane/.env.example" || fail "the settings file was not seeded"
grep -qF "bundle = $root/usr/share/tellvane" "$home/logs/launcher.log" ||
  fail "the program did not take its files from the installed copy: $(grep 'bundle =' "$home/logs/launcher.log")"

# The page is the built browser application, with its scripts served from the installed copy.
curl -fsS -o "$work/page.html" "$url/" || fail "the entry page did not answer"
grep -q 'window.APP_DATA=' "$work/page.html" || fail "the entry page has no boot data"
grep -q 'demoMode' "$work/page.html" && fail "an installed copy calls itself a demo"
script="$(grep -o '/static/dist/assets/[^"]*\.js' "$work/page.html" | head -n1)"
if [ -z "$script" ]; then
  fail "the entry page is not the built application: $(head -c 300 "$work/page.html")"
elif ! cmp -s <(curl -fsS "$url$script") "$root/usr/share/tellvane$script"; then
  fail "$script is not served from the installed copy"
fi

curl -fsS -o /dev/null -X POST "$url/api/shutdown" || fail "shutdown was refused"
status=0
for _ in $(seq 300); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.2
done
if kill -0 "$pid" 2>/dev/null; then
  fail "the program did not stop after a shutdown request"
else
  wait "$pid" || status=$?
  [ "$status" = 0 ] || fail "the program exited with $status after a shutdown request"
fi
pid=""

# --- dpkg -r: nothing of the package is left, including anything written at run time --------
if ! quiet_dpkg -r tellvane >"$work/remove.log" 2>&1; then
  cat "$work/remove.log" >&2
  fail "dpkg -r failed"
fi
left="$(cd "$root" && find usr -mindepth 1 \( -path '*tellvane*' -o -type f \) 2>/dev/null || true)"
[ -z "$left" ] || fail "removal left files behind: $left"
after="$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Status}' tellvane 2>/dev/null || true)"
[ "$after" != "install ok installed" ] || fail "dpkg still lists tellvane as installed"

if ((failures)); then
  echo "check-package: $failures problem(s) with $(basename "$deb")" >&2
  exit 1
fi
echo "check-package: $(basename "$deb") installs, runs from /usr and removes cleanly"
