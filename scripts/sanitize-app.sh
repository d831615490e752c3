#!/usr/bin/env bash
# Main-window tests under sanitizers, run on demand (bash scripts/sanitize-app.sh): the window, device session, boot
# sync and chrome tests, end to end against the fake deck, built with AddressSanitizer and
# UndefinedBehaviorSanitizer in a build folder of their own.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD="${OSTREL_APP_ASAN_BUILD_DIR:-build-asan-app}"
n=$(nproc 2>/dev/null || echo 2)
JOBS="${JOBS:-$(( n < 4 ? n : 4 ))}"
TESTS=(test_boot_sync test_command_queue test_port_rules test_chrome_geometry test_main_window
       test_window_chrome test_device_session test_connection_e2e test_quit_e2e)

# Each test a program of its own: they are built by name.
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTREL_SANITIZE=ON -DOSTREL_BUILD_BENCH=OFF \
  -DOSTREL_TEST_BUNDLES=OFF >/dev/null
cmake --build "$BUILD" -j "$JOBS" --target "${TESTS[@]}" ostrel-control

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1"
export LSAN_OPTIONS="suppressions=$PWD/scripts/app-lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

echo "== main-window tests under ASan+UBSan"
regex="^($(IFS='|'; echo "${TESTS[*]}"))\$"
(cd "$BUILD" && ctest --output-on-failure -R "$regex" --timeout 600)
echo "app-sanitize: ok"
