# Two entry points: `make run` and `make test`. Both install what is missing first.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
# Most tests spend their time waiting on a server, a timer or a child, not computing: twice as
# many at a time as there are cores keeps the cores busy without loading them past what the
# tests are built to bear.
TEST_JOBS ?= $(shell echo $$(( $(JOBS) * 2 )))
CMAKE_FLAGS ?=

.PHONY: run test deps configure build bench fuzz clean

run: build
	./$(BUILD_DIR)/ostrel-control

test: build
	@BUILD_DIR=$(BUILD_DIR) JOBS=$(JOBS) TEST_JOBS=$(TEST_JOBS) bash scripts/run-tests.sh

deps:
	@bash scripts/install-deps.sh

configure: deps
	@if [ ! -f $(BUILD_DIR)/build.ninja ]; then \
	  cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS); \
	fi

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

# Every benchmark runs (those that need an X server on a private one); the target fails when any
# of them did: a goal missed beyond its tolerance, or a figure that could not be measured.
X11_BENCHES = bench_idle bench_macro_press bench_recorder_capture
bench: build
	cmake --build $(BUILD_DIR) -j $(JOBS) --target benches
	@failed=""; \
	for b in $(BUILD_DIR)/bench/*; do \
	  [ -f "$$b" ] && [ -x "$$b" ] || continue; \
	  echo "== $$b"; \
	  case " $(X11_BENCHES) " in \
	    *" $$(basename $$b) "*) tests/support/run-x11.sh "$$b" || failed="$$failed $$b";; \
	    *) QT_QPA_PLATFORM=offscreen "$$b" || failed="$$failed $$b";; \
	  esac; \
	done; \
	if [ -n "$$failed" ]; then echo "failed:$$failed"; exit 1; fi

# Every libFuzzer target under the sanitizers for FUZZ_SECONDS each (clang build in build-asan/).
FUZZ_SECONDS ?= 300
fuzz: deps
	bash scripts/fuzz.sh $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD_DIR)
