# The two commands of a new machine: `make run` and `make test`.
BUILD       ?= build
TEST_BUILD  ?= build-asan
JOBS        ?= $(shell nproc)
RUN_ARGS    ?=
# ccache keys on the paths relative to the tree and leaves the build folder out, so a fresh clone
# elsewhere reuses what an earlier one compiled.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := true

.PHONY: run test deps build build-test web web-check e2e bench fuzz format format-check clean voice-samples \
  package demo windows windows-setup windows-test

deps:
	@scripts/install-deps

build: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTELLVANE_TESTS=OFF >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target tellvane

# Starts the workbench. Without a display there is no browser to open.
run: build
	@if [ -z "$$DISPLAY$$WAYLAND_DISPLAY" ]; then extra=--no-browser; fi; \
	exec $(BUILD)/src/launcher/tellvane $$extra $(RUN_ARGS)

# Speaks the voice samples that the channel and settings pages play into the static folder, which
# the install rule ships. Needs VOLC_TTS_APP_KEY and VOLC_TTS_ACCESS_KEY (environment or the user
# home's .env); without them it says so and makes nothing. Samples already there are kept.
MAKE_VOICE_SAMPLES = --make-voice-samples src/workbench/static/tts-previews
voice-samples: build
	@$(BUILD)/src/launcher/tellvane $(MAKE_VOICE_SAMPLES)

PKG_BUILD   ?= build-pkg

# A Debian package of the optimised build (what `cmake --install` puts under /usr), then installed
# into a throw-away dpkg root, started and removed again; the machine's own system is not touched.
# The voice samples are made first with the package's own build, so that a package built with
# speech keys ships them; without keys the step makes nothing and the package goes on.
package: deps
	@cmake -S . -B $(PKG_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTELLVANE_TESTS=OFF \
	  -DTELLVANE_BENCH=OFF >/dev/null
	@cmake --build $(PKG_BUILD) -j $(JOBS)
	@$(PKG_BUILD)/src/launcher/tellvane $(MAKE_VOICE_SAMPLES)
	@cd $(PKG_BUILD) && cpack -G DEB
	@tests/package/check-package.sh \
	  $(PKG_BUILD)/tellvane_$$(head -n1 installer/VERSION)_$$(dpkg --print-architecture).deb

# A try-out without accounts: the cloud simulator and a workbench on $(BUILD)/demo-home pointed
# at it, with one example topic per built-in channel. Ctrl+C stops both.
demo: build
	@cmake --build $(BUILD) -j $(JOBS) --target cloudsim
	@exec tools/demo/demo.sh $(BUILD)

build-test: deps
	@cmake -S . -B $(TEST_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTELLVANE_SANITIZE=ON -DTELLVANE_BENCH=OFF >/dev/null
	@cmake --build $(TEST_BUILD) -j $(JOBS)

# The browser bundle is committed so that `make run` needs no Node.js; a test run builds it anew and
# fails when the committed one is not what the sources give.
web:
	@scripts/install-deps --web
	@cd web && npm run --silent build

web-check: web
	@if git rev-parse --is-inside-work-tree >/dev/null 2>&1 && \
	  { ! git diff --quiet HEAD -- src/workbench/static/dist || \
	    [ -n "$$(git ls-files --others --exclude-standard -- src/workbench/static/dist)" ]; }; then \
	  echo "make test: the committed browser bundle differs from a fresh build of web/:"; \
	  git status --short -- src/workbench/static/dist; \
	  echo "commit src/workbench/static/dist together with the change to web/"; \
	  exit 1; \
	fi
	@cd web && npx vitest run

# Browser journeys against the test build's workbench and simulator, in Debian's Chromium.
e2e:
	@scripts/install-deps --web
	@cd web && TELLVANE_EXE=$(abspath $(TEST_BUILD))/src/launcher/tellvane \
	  CLOUDSIM_EXE=$(abspath $(TEST_BUILD))/tools/cloudsim/cloudsim npx playwright test

WIN_BUILD   ?= build-win
WIN_VERSION := $(shell head -n1 installer/VERSION)
WIN_SETUP   := $(WIN_BUILD)/Tellvane-Setup-$(WIN_VERSION).exe

# The whole program for 64-bit Windows, cross compiled with mingw-w64 against the libraries that
# `scripts/install-deps --windows` builds into a cache outside the tree, then laid out as the folder
# it runs from: $(WIN_BUILD)/Tellvane/tellvane.exe (stripped) with its DLLs, resources and ffmpeg.
# $(WIN_BUILD)/wine-shims holds what Debian's Wine lacks of Windows 10, for the tests' prefixes.
# The headers are precompiled here although the build is optimised: the header-only libraries of
# this build make every file heavy, and GCC's optimiser warnings have not come out of them.
windows: deps
	@scripts/install-deps --windows
	@cmake -S . -B $(WIN_BUILD) -G Ninja -DCMAKE_TOOLCHAIN_FILE=$(abspath cmake/mingw-w64.cmake) \
	  -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DTELLVANE_PCH=ON \
	  -DTELLVANE_BENCH=OFF >/dev/null
	@cmake --build $(WIN_BUILD) -j $(JOBS)
	@rm -rf $(WIN_BUILD)/Tellvane $(WIN_BUILD)/Tellvane-wine $(WIN_BUILD)/wine-shims
	@cmake --install $(WIN_BUILD) --prefix $(WIN_BUILD)/Tellvane --strip >/dev/null
	@cmake --install $(WIN_BUILD) --prefix $(WIN_BUILD)/wine-shims --component wine >/dev/null

# The setup program a Windows user downloads, made with NSIS from the folder above.
windows-setup: windows
	@scripts/make-windows-setup $(WIN_BUILD) $(WIN_VERSION) $(WIN_SETUP)

# The Windows build under wine64: its unit tests; a whole production by the copy the setup
# program installs, against the simulator of the Linux test build; then the setup's own life:
# install, start, tray, update, uninstall.
windows-test: windows-setup
	@tests/windows/run-unit-tests.sh $(WIN_BUILD)
	@TELLVANE_RUNNER=wine64 TELLVANE_WINE_SHIMS=$(WIN_BUILD)/wine-shims \
	  tests/windows/journey.sh $(WIN_SETUP) $(TEST_BUILD)/tools/cloudsim/cloudsim
	@scripts/install-deps --web
	@tests/windows/setup.sh $(WIN_BUILD) $(WIN_SETUP) $(TEST_BUILD)/tools/cloudsim/cloudsim

test: format-check web-check build-test
	@cd $(TEST_BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600
	@$(MAKE) --no-print-directory e2e
	@$(MAKE) --no-print-directory windows-test

# Every benchmark, then the page's first usable paint, and one summary. The build has the flags of
# $(BUILD), and ccache leaves the folder out of its keys, so the objects of either serve the other.
bench: deps web
	@cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTELLVANE_TESTS=OFF \
	  -DTELLVANE_BENCH=ON >/dev/null
	@cmake --build build-bench -j $(JOBS)
	@scripts/run-benches build-bench

FUZZ_SECONDS ?= 180

# Runs every fuzz target for FUZZ_SECONDS each; new inputs land in build-fuzz/corpus/<target>,
# crashing ones in build-fuzz/artifacts/<target>/. Fails when any target crashed.
fuzz: deps
	@cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DTELLVANE_FUZZ=ON -DTELLVANE_TESTS=OFF -DTELLVANE_BENCH=OFF >/dev/null
	@cmake --build build-fuzz -j $(JOBS) --target fuzz_targets
	@scripts/run-fuzzers build-fuzz $(FUZZ_SECONDS)

format:
	@find src tests bench tools -name '*.cpp' -o -name '*.h' | xargs clang-format -i

# Lists every file that differs from .clang-format and fails when there is one.
format-check: deps
	@find src tests bench tools -name '*.cpp' -o -name '*.h' | xargs clang-format --dry-run --Werror

clean:
	rm -rf $(BUILD) $(TEST_BUILD) build-bench build-fuzz $(WIN_BUILD)
