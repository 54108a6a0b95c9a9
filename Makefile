# The two commands of a new machine: `make run` and `make test`.
BUILD       ?= build
TEST_BUILD  ?= build-asan
JOBS        ?= $(shell nproc)
RUN_ARGS    ?=

.PHONY: run test deps build build-test bench fuzz format clean

deps:
	@scripts/install-deps

build: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTELLVANE_TESTS=OFF >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target tellvane

# Starts the workbench. Without a display there is no browser to open.
run: build
	@if [ -z "$$DISPLAY$$WAYLAND_DISPLAY" ]; then extra=--no-browser; fi; \
	exec $(BUILD)/src/launcher/tellvane $$extra $(RUN_ARGS)

build-test: deps
	@cmake -S . -B $(TEST_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTELLVANE_SANITIZE=ON -DTELLVANE_BENCH=OFF >/dev/null
	@cmake --build $(TEST_BUILD) -j $(JOBS)

test: build-test
	@cd $(TEST_BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

bench: deps
	@cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTELLVANE_TESTS=OFF >/dev/null
	@cmake --build build-bench -j $(JOBS)
	@for b in build-bench/bench/bench_*; do echo "== $$b"; $$b || exit 1; done

FUZZ_SECONDS ?= 180

# Runs the topic-script parser's fuzz target for FUZZ_SECONDS; crashing inputs land in build-fuzz/artifacts.
fuzz: deps
	@cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DTELLVANE_FUZZ=ON -DTELLVANE_TESTS=OFF -DTELLVANE_BENCH=OFF >/dev/null
	@cmake --build build-fuzz -j $(JOBS) --target parse_topic_fuzz
	@mkdir -p build-fuzz/corpus build-fuzz/artifacts
	build-fuzz/tests/fuzz/parse_topic_fuzz build-fuzz/corpus tests/fuzz/corpus -max_total_time=$(FUZZ_SECONDS) \
	  -timeout=5 -max_len=65536 -artifact_prefix=build-fuzz/artifacts/

format:
	@find src tests bench tools -name '*.cpp' -o -name '*.h' | xargs clang-format -i

clean:
	rm -rf $(BUILD) $(TEST_BUILD) build-bench build-fuzz
