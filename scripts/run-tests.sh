#!/usr/bin/env bash
# `make test` after the build: every test through CTest, then the extra stages
# (scripts/test-extra/*.sh), each of which must pass.
# The tests spend most of their time waiting (on servers, timers, child programs), which leaves
# cores idle: each extra stage's compile work (`<stage> prepare`) runs beside them at the
# lowest priority, so the tests get the processor whenever they want it. The stage itself runs
# after CTest, when what it compiled is already there.
set -uo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${BUILD_DIR:-build}"
TEST_JOBS="${TEST_JOBS:-$(( $(nproc) * 2 ))}"

logs="$(mktemp -d)"
stages=()
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -- "-$pid" 2>/dev/null || true; done
  rm -rf "$logs"
}
trap cleanup EXIT
for s in scripts/test-extra/*.sh; do
  [ -e "$s" ] || continue
  stages+=("$s")
  # A session of its own, so that a failed test run can stop the stage and all it started.
  setsid nice -n 19 bash "$s" prepare >"$logs/$(basename "$s").log" 2>&1 &
  pids+=("$!")
done

(cd "$BUILD_DIR" && ctest --output-on-failure -j "$TEST_JOBS" --timeout 600) || exit 1

for i in "${!stages[@]}"; do
  s="${stages[$i]}"
  echo "== $s"
  if ! wait "${pids[$i]}"; then
    echo "$s: its preparation beside the tests failed:"
    cat "$logs/$(basename "$s").log"
    exit 1
  fi
  bash "$s" || exit 1
done
