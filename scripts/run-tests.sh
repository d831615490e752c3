#!/usr/bin/env bash
# `make test` after the build: every test through CTest, then the benchmarks' build and the
# extra stages (scripts/test-extra/*.sh), each of which must pass.
# The tests spend most of their time waiting (on servers, timers, child programs): a test keeps
# about a quarter of a core busy on average (212 tests: about 2,000 s of test time, 560 s of
# CPU with the servers they start), so CTest leaves part of the cores idle. While it runs, the
# benchmarks and the stages' own builds (`<stage> prepare`) are compiled beside it, one after
# another, at the lowest priority, as many compiles at a time as there are cores: they take
# only what the tests leave idle (one compile at a time left part of a core idle on 2 cores).
# The tests wait for states, not for times, so a busy machine slows them without failing them.
# When CTest ends that work stops where it is; what it finished is not done again.
set -uo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${BUILD_DIR:-build}"
JOBS="${JOBS:-$(nproc)}"
TEST_JOBS="${TEST_JOBS:-$(( JOBS * 2 ))}"
BESIDE_JOBS="${BESIDE_JOBS:-$JOBS}"

have_benches=0
if cmake --build "$BUILD_DIR" --target help 2>/dev/null | grep -q "^benches:"; then have_benches=1; fi

beside=""
if [ "$BESIDE_JOBS" -gt 0 ]; then
  # A session of its own, so that it can be stopped with everything it started.
  setsid nice -n 19 env JOBS="$BESIDE_JOBS" HAVE_BENCHES="$have_benches" BUILD_DIR="$BUILD_DIR" bash -c '
    if [ "$HAVE_BENCHES" = 1 ]; then cmake --build "$BUILD_DIR" -j "$JOBS" --target benches; fi
    for s in scripts/test-extra/*.sh; do [ -e "$s" ] && bash "$s" prepare; done
  ' >/dev/null 2>&1 &
  beside=$!
fi
stop_beside() {
  if [ -n "$beside" ]; then
    kill -- "-$beside" 2>/dev/null
    wait "$beside" 2>/dev/null
    beside=""
  fi
}
trap stop_beside EXIT

(cd "$BUILD_DIR" && ctest --output-on-failure -j "$TEST_JOBS" --timeout 600)
rc=$?
stop_beside
# CTest counts a test function that skipped as passed and shows nothing of it: name each one,
# with its reason, so that a check that never ran (a test that needs root, run as a user) is seen.
skips=$(grep -hE '^SKIP   : ' "$BUILD_DIR/Testing/Temporary/LastTest.log" 2>/dev/null | sort -u)
if [ -n "$skips" ]; then
  echo "== test functions that skipped$([ "${CI:-}" = true ] && echo ' (CI=true)'): $(printf '%s\n' "$skips" | wc -l)"
  printf '%s\n' "$skips"
fi
[ "$rc" -eq 0 ] || exit 1

# Then the extra stages. The first runs in front; the benchmarks' build and the other stages,
# one after another, run behind it at the lowest priority: they take what it leaves idle (its
# tests wait on a deck, its links and its configure run one at a time), then the cores it
# frees. What ran behind shows its output once it has ended; every part must pass.
stages=()
for s in scripts/test-extra/*.sh; do [ -e "$s" ] && stages+=("$s"); done
logs="$BUILD_DIR/test-extra-logs"
rm -rf "$logs"
mkdir -p "$logs"
behind_names=()
if [ "$have_benches" = 1 ]; then behind_names+=("benchmarks (built, run on demand: make bench)"); fi
for s in "${stages[@]:1}"; do behind_names+=("$s"); done
behind=""
if [ "${#behind_names[@]}" -gt 0 ]; then
  nice -n 19 env JOBS="$JOBS" HAVE_BENCHES="$have_benches" BUILD_DIR="$BUILD_DIR" LOGS="$logs" bash -c '
    i=0
    if [ "$HAVE_BENCHES" = 1 ]; then
      cmake --build "$BUILD_DIR" -j "$JOBS" --target benches >"$LOGS/$i.log" 2>&1
      echo $? >"$LOGS/$i.rc"
      i=$((i + 1))
    fi
    for s in "$@"; do
      bash "$s" >"$LOGS/$i.log" 2>&1
      echo $? >"$LOGS/$i.rc"
      i=$((i + 1))
    done
  ' _ "${stages[@]:1}" &
  behind=$!
fi
failed=0
if [ "${#stages[@]}" -gt 0 ]; then
  echo "== ${stages[0]}"
  JOBS="$JOBS" bash "${stages[0]}" || failed=1
fi
if [ -n "$behind" ]; then
  wait "$behind"
  for i in "${!behind_names[@]}"; do
    echo "== ${behind_names[$i]}"
    cat "$logs/$i.log" 2>/dev/null
    [ "$(cat "$logs/$i.rc" 2>/dev/null)" = 0 ] || failed=1
  done
fi
exit "$failed"
