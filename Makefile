# Kovrel: `make run` starts the viewer, `make test` builds and runs every test.
# Both install the Debian/Ubuntu packages they need first (scripts/install-deps).

BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=
BENCH_DIR ?= build-bench

.PHONY: all deps configure build test run dump-samples bench clean

all: build

deps:
	@scripts/install-deps

$(BUILD_DIR)/CMakeCache.txt: | deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS)

configure: deps $(BUILD_DIR)/CMakeCache.txt

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

# Prints kovrel-dump on every generated sample.
dump-samples: build
	cd $(BUILD_DIR)/samples && ../cli/kovrel-dump *.exe; true

# Benchmarks against the I/O floor in a Release build of their own; ends
# with a table. Not part of `make test`.
bench: deps
	cmake -S . -B $(BENCH_DIR) -DCMAKE_BUILD_TYPE=Release -DKOVREL_BENCH=ON $(CMAKE_FLAGS)
	cmake --build $(BENCH_DIR) -j $(JOBS) --target kovrel_bench
	$(BENCH_DIR)/bench/kovrel_bench

run: build
	@scripts/run-viewer $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR)

# Renders the window after a run on the realistic sample to docs/screenshot.png;
# needs no display.
.PHONY: screenshot
screenshot: build
	cd $(BUILD_DIR)/samples && QT_QPA_PLATFORM=offscreen ../tests/ui/kovrel_screenshot $(CURDIR)/docs/screenshot.png
