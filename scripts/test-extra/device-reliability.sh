#!/usr/bin/env bash
# Device link reliability stage (run by `make test` after ctest):
#   1. the device-link tests built with AddressSanitizer and UndefinedBehaviorSanitizer;
#   2. the libFuzzer target over the reader's framing and the line parser, for a bounded time.
# One clang build dir serves both, and only the device targets are built in it.
set -euo pipefail
cd "$(dirname "$0")/../.."

BUILD="${OSTREL_ASAN_BUILD_DIR:-build-asan}"
FUZZ_SECONDS="${OSTREL_FUZZ_SECONDS:-60}"
n=$(nproc 2>/dev/null || echo 2)
JOBS="${JOBS:-$n}"
TESTS=(test_device_line_parser test_write_governor test_cdc_reader test_exclusive_transfer test_port_enumerator test_fake_deck_tool)

for tool in clang clang++ cmake ninja; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "device-reliability: missing tool: $tool" >&2
    if [ "${CI:-}" = "true" ]; then exit 1; fi
    echo "device-reliability: skipped (not in CI)"; exit 0
  fi
done

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DOSTREL_SANITIZE=ON -DOSTREL_FUZZ=ON -DOSTREL_BUILD_BENCH=OFF >/dev/null
cmake --build "$BUILD" -j "$JOBS" --target "${TESTS[@]}" ostrel-fake-deck fuzz_device_link

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1"
export LSAN_OPTIONS="suppressions=$PWD/scripts/test-extra/device-lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

echo "== device tests under ASan+UBSan"
regex="^($(IFS='|'; echo "${TESTS[*]}"))\$"
(cd "$BUILD" && ctest --output-on-failure -j "$JOBS" -R "$regex" --timeout 600)

echo "== fuzzing the device line framing and parser for ${FUZZ_SECONDS} s"
work="$BUILD/fuzz-device-link"
mkdir -p "$work/corpus" "$work/artifacts"
cp -n tests/device/fuzz/corpus/* "$work/corpus/" 2>/dev/null || true
"$BUILD/tests/device/fuzz/fuzz_device_link" \
  -max_total_time="$FUZZ_SECONDS" -timeout=10 -rss_limit_mb=2048 -max_len=8192 \
  -dict=tests/device/fuzz/device_link.dict -print_final_stats=1 -artifact_prefix="$work/artifacts/" "$work/corpus" 2>&1 | tail -n 25
echo "device-reliability: ok"
