#!/usr/bin/env bash
# Device link reliability stage (run by `make test` after ctest):
#   1. the device-link tests built with AddressSanitizer and UndefinedBehaviorSanitizer;
#   2. every libFuzzer target (the parsers of outside input) for a short fixed time each
#      (scripts/fuzz.sh; OSTREL_FUZZ_SECONDS, 10 s by default).
# One clang build dir serves both, and only the device tests and the fuzz targets (with what
# they link) are built in it. `device-reliability.sh prepare` only builds.
set -euo pipefail
cd "$(dirname "$0")/../.."

BUILD="${OSTREL_ASAN_BUILD_DIR:-build-asan}"
FUZZ_SECONDS="${OSTREL_FUZZ_SECONDS:-10}"
n=$(nproc 2>/dev/null || echo 2)
JOBS="${JOBS:-$n}"
TESTS=(test_device_line_parser test_write_governor test_cdc_reader test_exclusive_transfer test_port_enumerator test_fake_deck_tool)

# shellcheck source=scripts/need-tools.sh
source scripts/need-tools.sh
need_tools device-reliability clang clang++ cmake ninja
# shellcheck source=scripts/asan-configure.sh
source scripts/asan-configure.sh

asan_configure "$BUILD"
cmake --build "$BUILD" -j "$JOBS" --target "${TESTS[@]}" ostrel-fake-deck fuzzers
# `prepare`: only the build, while CTest runs (scripts/run-tests.sh).
if [ "${1:-}" = prepare ]; then exit 0; fi

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1"
export LSAN_OPTIONS="suppressions=$PWD/scripts/test-extra/device-lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

echo "== device tests under ASan+UBSan"
regex="^($(IFS='|'; echo "${TESTS[*]}"))\$"
(cd "$BUILD" && ctest --output-on-failure -j "$JOBS" -R "$regex" --timeout 600)

OSTREL_FUZZ_CONFIGURED=1 OSTREL_ASAN_BUILD_DIR="$BUILD" JOBS="$JOBS" bash scripts/fuzz.sh "$FUZZ_SECONDS"
echo "device-reliability: ok"
