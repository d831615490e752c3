# Sourced by the sanitizer stages (scripts/test-extra/device-reliability.sh, scripts/fuzz.sh):
# `asan_configure <build folder>` configures the clang build they share, with one set of
# options so that neither undoes the other's build.
# Stack traces under the sanitizers need file and line only: line tables instead of full debug
# information take a good part off the compile and link of every instrumented object. The few
# tests and the test kit read the kit's precompiled header, as in the GCC build; each test is a
# program of its own (the stages build them by name).
asan_configure() {
  cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -gline-tables-only -DNDEBUG" \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -gline-tables-only -DNDEBUG" \
    -DOSTREL_SANITIZE=ON -DOSTREL_FUZZ=ON -DOSTREL_BUILD_BENCH=OFF -DOSTREL_TEST_PCH=ON \
    -DOSTREL_TEST_BUNDLES=OFF >/dev/null
}
