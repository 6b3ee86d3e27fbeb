# Kovrel: `make run` starts the viewer, `make test` builds and runs every test.
# Both install the Debian/Ubuntu packages they need first (scripts/install-deps):
# `make run` only what the viewer needs, `make test` the test tools besides.

BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=
BENCH_DIR ?= build-bench
ASAN_DIR ?= build-asan
FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_SMOKE_SECONDS ?= 120

.PHONY: all deps deps-package deps-test configure build build-tests test format format-check \
  run dump-samples bench package clean

all: build

deps:
	@scripts/install-deps
deps-package:
	@scripts/install-deps --package
deps-test:
	@scripts/install-deps --test

# The viewer and kovrel-dump. A tree configured by `make test` keeps its tests.
$(BUILD_DIR)/CMakeCache.txt: | deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DKOVREL_BUILD_TESTS=OFF $(CMAKE_FLAGS)

configure: deps $(BUILD_DIR)/CMakeCache.txt

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

# The same tree with the tests, warnings as errors.
build-tests: deps-test
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DKOVREL_BUILD_TESTS=ON \
	  -DKOVREL_WERROR=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: format-check build-tests
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)
	$(MAKE) --no-print-directory sanitize
	$(MAKE) --no-print-directory fuzz FUZZ_SECONDS=$(FUZZ_SMOKE_SECONDS)

# clang-format on the project's own C++ sources; `make test` fails first
# when one is not formatted.
format: deps-test
	scripts/format
format-check: deps-test
	scripts/format --check

# The whole suite again under AddressSanitizer + UndefinedBehaviorSanitizer
# with leak checking, in a tree of its own; -O1 keeps it quick to build and
# run. Only third-party leaks are suppressed (tests/hostile/lsan-third-party.supp).
SANITIZER_ENV = ASAN_OPTIONS=detect_leaks=1 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  LSAN_OPTIONS=suppressions=$(CURDIR)/tests/hostile/lsan-third-party.supp:print_suppressions=0

.PHONY: sanitize
sanitize: deps-test
	cmake -S . -B $(ASAN_DIR) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
	  -DKOVREL_SANITIZE=ON $(CMAKE_FLAGS)
	cmake --build $(ASAN_DIR) -j $(JOBS)
	cd $(ASAN_DIR) && $(SANITIZER_ENV) ctest --output-on-failure -j $(JOBS)

# libFuzzer on the analysis, the program description, the ActiveX header
# search, the form layouts, the UPX unpacker, the x86 decoder, the code
# reading and kovrel-dump's output for FUZZ_SECONDS in all (clang, a tree of
# its own); corpora persist in $(FUZZ_DIR)/corpus.
.PHONY: fuzz
fuzz: deps-test
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DKOVREL_FUZZ=ON -DKOVREL_BUILD_UI=OFF -DKOVREL_BUILD_TESTS=OFF
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target analyze_file_fuzzer describe_program_fuzzer \
	  activex_entry_fuzzer form_layout_fuzzer code_addresses_fuzzer read_code_fuzzer dump_output_fuzzer \
	  type_library_fuzzer upx_image_fuzzer x86_decoder_fuzzer \
	  kovrel_fuzz_seeds
	fuzz/run $(FUZZ_DIR) $(FUZZ_SECONDS)

# Prints kovrel-dump on every generated sample.
dump-samples: build
	cd $(BUILD_DIR)/samples && ../cli/kovrel-dump *.exe; true

# Benchmarks against the I/O floor in a Release build of their own; ends
# with a table. Not part of `make test`.
bench: deps-test
	cmake -S . -B $(BENCH_DIR) -DCMAKE_BUILD_TYPE=Release -DKOVREL_BENCH=ON $(CMAKE_FLAGS)
	cmake --build $(BENCH_DIR) -j $(JOBS) --target kovrel_bench kovrel_python kovrel_samples
	$(BENCH_DIR)/bench/kovrel_bench
	@if [ -d $(BENCH_DIR)/python/kovrel ]; then \
	  /usr/bin/python3 bench/python-scale $(abspath $(BENCH_DIR))/cli/kovrel-dump \
	    $(abspath $(BENCH_DIR))/samples $(abspath $(BENCH_DIR))/python \
	    --large $(abspath $(BENCH_DIR))/bench/kovrel_bench; \
	else echo "bench: no Python module in $(BENCH_DIR); its rows left out"; fi

# The Debian package, built from the main tree: $(BUILD_DIR)/package/kovrel_<version>_<arch>.deb.
package: deps-package build
	cd $(BUILD_DIR) && cpack -G DEB -B $(CURDIR)/$(BUILD_DIR)/package

run: build
	@scripts/run-viewer $(BUILD_DIR)

# Every tree the targets above make.
clean:
	rm -rf $(BUILD_DIR) $(ASAN_DIR) $(FUZZ_DIR) $(BENCH_DIR)

# Compares `kovrel-dump --deep`, `--forms` and `--export-forms` with the
# sources of the real programs in $(REAL_SAMPLES), when that folder exists
# (it is not part of the project).
REAL_SAMPLES ?= ../shared/real-samples
.PHONY: check-real-samples
check-real-samples: build
	@if [ -d "$(REAL_SAMPLES)" ]; then \
	  scripts/check-real-samples $(BUILD_DIR)/cli/kovrel-dump "$(REAL_SAMPLES)"; \
	else \
	  echo "check-real-samples: no $(REAL_SAMPLES); nothing to check"; \
	fi

# Renders the window after a run on the realistic sample to docs/screenshot.png,
# the Program view and a form's preview on the forms sample to
# docs/program-view.png and docs/form-preview.png, and a procedure's listing
# on the code sample to docs/code-window.png; needs no display. The samples are copied to a neutral folder first, so the
# folder list shows no developer's own path.
SHOT_DIR ?= /tmp/kovrel/samples
.PHONY: screenshot
screenshot: build-tests
	rm -rf $(SHOT_DIR) && mkdir -p $(SHOT_DIR)
	cp $(BUILD_DIR)/samples/*.exe $(SHOT_DIR)/
	cd $(SHOT_DIR) && QT_QPA_PLATFORM=offscreen $(abspath $(BUILD_DIR))/tools/kovrel_screenshot $(CURDIR)/docs/screenshot.png
	cd $(SHOT_DIR) && QT_QPA_PLATFORM=offscreen $(abspath $(BUILD_DIR))/tools/kovrel_screenshot --program $(CURDIR)/docs/program-view.png Stock.exe frmMain cmdOK
	cd $(SHOT_DIR) && QT_QPA_PLATFORM=offscreen $(abspath $(BUILD_DIR))/tools/kovrel_screenshot --preview $(CURDIR)/docs/form-preview.png Stock.exe frmMain
	cd $(SHOT_DIR) && QT_QPA_PLATFORM=offscreen $(abspath $(BUILD_DIR))/tools/kovrel_screenshot --code $(CURDIR)/docs/code-window.png Code.exe frmMain.Form_Load
