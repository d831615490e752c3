#!/usr/bin/env bash
# Runs every libFuzzer target (<build>/fuzzers.txt) for the given number of seconds each,
# several at a time, under AddressSanitizer and UndefinedBehaviorSanitizer:
#   bash scripts/fuzz.sh [seconds] [target...]      (default 10 s, every target)
# Each target starts from its seeds (tests/<area>/fuzz/corpus/<target>/, regression inputs
# included), with <target>.dict or else the folder's fuzz.dict as its dictionary, and keeps
# what it learns in <build>/fuzz/<target>/corpus, so a later session goes on from there. A crash, a leak, a time-out or a broken property fails the run; the input that
# caused it is left in <build>/fuzz/<target>/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."

SECONDS_EACH="${1:-10}"
shift || true
BUILD="${OSTREL_ASAN_BUILD_DIR:-build-asan}"
n=$(nproc 2>/dev/null || echo 2)
JOBS="${JOBS:-$n}"

# shellcheck source=scripts/need-tools.sh
source scripts/need-tools.sh
need_tools fuzz clang clang++ cmake ninja

if [ "${OSTREL_FUZZ_CONFIGURED:-}" != "1" ]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DOSTREL_SANITIZE=ON -DOSTREL_FUZZ=ON -DOSTREL_BUILD_BENCH=OFF >/dev/null
fi
cmake --build "$BUILD" -j "$JOBS" --target fuzzers

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1"
export LSAN_OPTIONS="suppressions=$PWD/scripts/test-extra/device-lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# Qt reads no display, settings or plugins of the user's while fuzzing.
export QT_QPA_PLATFORM=offscreen
export HOME="$PWD/$BUILD/fuzz/home" XDG_CONFIG_HOME="$PWD/$BUILD/fuzz/home/.config"
mkdir -p "$XDG_CONFIG_HOME"

declare -a names programs dirs
while read -r name program dir; do
  [ -n "$name" ] || continue
  if [ $# -gt 0 ]; then
    keep=0
    for want in "$@"; do [ "$want" = "$name" ] && keep=1; done
    [ "$keep" = 1 ] || continue
  fi
  names+=("$name"); programs+=("$program"); dirs+=("$dir")
done < "$BUILD/fuzzers.txt"
if [ ${#names[@]} -eq 0 ]; then echo "fuzz: no target matches" >&2; exit 1; fi

run_one() {
  local name="$1" program="$2" dir="$3"
  local work="$BUILD/fuzz/$name"
  mkdir -p "$work/corpus" "$work/artifacts"
  local seeds="$dir/corpus/$name"
  local args=(-max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=256
              -max_len=65536 -print_final_stats=1 -artifact_prefix="$work/artifacts/")
  if [ -f "$dir/$name.dict" ]; then args+=(-dict="$dir/$name.dict")
  elif [ -f "$dir/fuzz.dict" ]; then args+=(-dict="$dir/fuzz.dict"); fi
  if [ -f "$dir/$name.options" ]; then
    # shellcheck disable=SC2207
    args+=($(grep -v '^#' "$dir/$name.options"))
  fi
  # The seeds are read, never written: new inputs go to the work corpus only.
  rm -f "$work/rc"
  local rc=0
  "$program" "${args[@]}" "$work/corpus" "$seeds" >"$work/log" 2>&1 || rc=$?
  echo "$rc" >"$work/rc"
}

echo "== fuzzing ${#names[@]} targets for ${SECONDS_EACH} s each, ${JOBS} at a time"
for ((i = 0; i < ${#names[@]}; i++)); do
  while [ "$(jobs -rp | wc -l)" -ge "$JOBS" ]; do wait -n || true; done
  run_one "${names[$i]}" "${programs[$i]}" "${dirs[$i]}" &
done
wait
failed=()
for name in "${names[@]}"; do
  if [ "$(cat "$BUILD/fuzz/$name/rc" 2>/dev/null)" = "0" ]; then
    stats=$(grep -E '^stat::number_of_executed_units' "$BUILD/fuzz/$name/log" | awk '{print $2}')
    cov=$(grep -oE 'cov: [0-9]+' "$BUILD/fuzz/$name/log" | tail -n 1)
    echo "  $name: ok (${stats:-?} runs, ${cov:-cov: ?})"
  else
    failed+=("$name")
    echo "  $name: FAILED"
    tail -n 40 "$BUILD/fuzz/$name/log" | sed 's/^/    /'
    ls "$BUILD/fuzz/$name/artifacts/" 2>/dev/null | sed "s|^|    artifact: $BUILD/fuzz/$name/artifacts/|"
  fi
done
if [ ${#failed[@]} -gt 0 ]; then echo "fuzz: failed: ${failed[*]}"; exit 1; fi
echo "fuzz: ok"
