#!/usr/bin/env bash
# Runs the Windows build's unit test programs (windows_test_*.exe in <build-folder>/tests/windows)
# under wine64, headless, in a fresh prefix of their own, from a working folder whose path holds
# Chinese characters and spaces. Fails when any program fails or none was found.
#
#   tests/windows/run-unit-tests.sh <build-folder>
set -euo pipefail

[ $# -eq 1 ] || { echo "usage: run-unit-tests.sh <build-folder>" >&2; exit 2; }
tests="$(cd "$1" && pwd)/tests/windows"
shopt -s nullglob
programs=("$tests"/windows_test_*.exe)
((${#programs[@]})) || { echo "run-unit-tests: no windows_test_*.exe in $tests" >&2; exit 1; }

# Debian's wine64 package keeps its loader out of PATH.
wine="$(command -v wine64 || echo /usr/lib/wine/wine64)"
wineserver="$(command -v wineserver || echo /usr/lib/wine/wineserver)"

root="$(mktemp -d "${TMPDIR:-/tmp}/tellvane-wine-tests-XXXXXX")"
work="$root/测试 目录"
mkdir -p "$work"
export WINEPREFIX="$root/prefix" WINEDEBUG=-all
# No Mono or Gecko installers, no menu entries: nothing of a desktop is needed.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
unset DISPLAY WAYLAND_DISPLAY
# Wine hands its own temp folder to the programs; keep it inside the prefix.
cleanup() {
  timeout 60 "$wineserver" -k >/dev/null 2>&1 || true
  rm -rf "$root"
}
trap cleanup EXIT

timeout 300 "$wine" wineboot -i >"$root/wineboot.log" 2>&1 ||
  { echo "run-unit-tests: wineboot failed:"; tail -n 20 "$root/wineboot.log"; exit 1; }

# What Windows itself does not offer: symbolic links without a privilege, POSIX permission bits
# (the profile's ACL keeps .env private there); and what Wine lacks of Windows.
posix_only="ArticleSearchHome.ScansOnlyTheChannelsContentFilesAndNeverTheTopicsOwn"
posix_only+=":EnvFile.UntouchedFileKeepsItsTimeAndWrittenFileIsPrivate"
# Wine 8 has no GB18030 code page (54936), which Windows has; the program falls back to GBK there.
posix_only+=":Charset.FourByteGb18030Characters"

failed=()
for program in "${programs[@]}"; do
  name="$(basename "$program" .exe)"
  start=$(date +%s)
  if (cd "$work" && timeout 600 "$wine" "$program" --gtest_brief=1 --gtest_color=no "--gtest_filter=-$posix_only" \
      >"$root/$name.log" 2>&1); then
    summary="$(grep -E '^\[  PASSED  \]' "$root/$name.log" | tail -n1)"
    echo "wine: $name ${summary#\[  PASSED  \] } ($(($(date +%s) - start)) s)"
  else
    echo "wine: $name FAILED"
    tail -n 40 "$root/$name.log"
    failed+=("$name")
  fi
done
if ((${#failed[@]})); then
  echo "run-unit-tests: failed under Wine: ${failed[*]}"
  exit 1
fi
