# Front door: every target installs what it needs first.
BUILD      ?= build
ASAN_BUILD ?= build-asan
JOBS       ?= $(shell nproc)
BUILD_NUMBER ?= $(shell git rev-list --count HEAD 2>/dev/null || echo 0)
COMMIT       ?= $(shell git rev-parse --short=7 HEAD 2>/dev/null || echo unknown)
CMAKE_FLAGS = -G Ninja -DLUDRA_BUILD_NUMBER=$(BUILD_NUMBER) -DLUDRA_COMMIT=$(COMMIT)

.PHONY: deps build run test test-asan bench fuzz format clean

deps:
	@scripts/install-deps

build: deps
	@cmake -S . -B $(BUILD) $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

# Builds the four programs (the client and the runner are used beside the coordinator), then
# starts the coordinator on loopback with its database, file store and key in ./data, serving the
# runner and worker-app programs it has just built (installers and self-update).
# Extra options: make run ARGS="-auth".
RUN_ADDR ?= 127.0.0.1:7000
PROGRAMS = ludra-coordinator ludra ludra-runner ludra-work
run: deps
	@cmake -S . -B $(BUILD) $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target $(PROGRAMS)
	@mkdir -p data
	$(BUILD)/cmd/ludra-coordinator/ludra-coordinator -db data/ludra.db -addr $(RUN_ADDR) \
	  -runner-bin $(BUILD)/cmd/ludra-runner/ludra-runner -work-bin $(BUILD)/cmd/ludra-work/ludra-work \
	  $(ARGS)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-asan: deps
	@cmake -S . -B $(ASAN_BUILD) $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Debug -DLUDRA_SANITIZE=ON -DLUDRA_BENCH=OFF >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)
	@cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j $(JOBS)

bench: build
	@for b in $(BUILD)/bench/bench_*; do echo "== $$b"; $$b || exit 1; done

# libFuzzer needs clang, and libstdc++'s <expected> needs a clang newer than 14.
FUZZ_BUILD   ?= build-fuzz
FUZZ_CXX     ?= $(shell command -v clang++-19 || echo clang++)
FUZZ_CC      ?= $(shell command -v clang-19 || echo clang)
FUZZ_SECONDS ?= 60
# Each target NAME is fuzz/NAME_fuzz.cpp (with fuzz/NAME.dict if there is one) and keeps its
# corpus in $(FUZZ_BUILD)/corpus/NAME.
FUZZ_TARGETS ?= router json

fuzz:
	@scripts/install-deps --fuzz
	@cmake -S . -B $(FUZZ_BUILD) $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUDRA_FUZZ=ON \
	  -DLUDRA_BENCH=OFF -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) -DCMAKE_C_COMPILER=$(FUZZ_CC) >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS) --target $(FUZZ_TARGETS:%=%_fuzz)
	@for t in $(FUZZ_TARGETS); do \
	  echo "== $${t}_fuzz"; mkdir -p $(FUZZ_BUILD)/corpus/$$t; \
	  dict=; [ -f fuzz/$$t.dict ] && dict=-dict=fuzz/$$t.dict; \
	  $(FUZZ_BUILD)/fuzz/$${t}_fuzz -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 $$dict \
	    $(FUZZ_BUILD)/corpus/$$t || exit 1; \
	done

# Formats every C++ file of the tree with the repository's .clang-format.
format:
	@scripts/install-deps --format
	@git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format -i

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD)
