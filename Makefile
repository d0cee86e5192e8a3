# The one entry point: `make test` runs the whole suite under the sanitizers (fuzz targets
# included, bounded), then again in the optimised tree, so that neither a link break nor a
# fault only optimised code shows can land; `make build` makes the optimised tree the tools
# run from.
JOBS    ?= $(shell nproc)
ASAN    := build/asan
FUZZ    := build/fuzz
RELEASE := build/release
TSAN    := build/tsan
CCACHE  := $(shell command -v ccache 2>/dev/null)
LAUNCHER := $(if $(CCACHE),-DCMAKE_C_COMPILER_LAUNCHER=$(CCACHE) -DCMAKE_CXX_COMPILER_LAUNCHER=$(CCACHE))

.PHONY: all deps build test test-build fuzz-build tsan-test clean sample app app-shots

all: build

deps:
	@scripts/install-deps

$(ASAN)/build.ninja:
	cmake -S . -B $(ASAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOMBREL_SANITIZE=ON \
	      -DOMBREL_FUZZ_DIR=$(abspath $(FUZZ)) $(LAUNCHER)

$(FUZZ)/build.ninja:
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOMBREL_FUZZ=ON $(LAUNCHER)

$(RELEASE)/build.ninja:
	cmake -S . -B $(RELEASE) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(LAUNCHER)

$(TSAN)/build.ninja:
	cmake -S . -B $(TSAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOMBREL_TSAN=ON $(LAUNCHER)

build: deps $(RELEASE)/build.ninja
	cmake --build $(RELEASE) -j $(JOBS)

fuzz-build: deps $(FUZZ)/build.ninja
	cmake --build $(FUZZ) -j $(JOBS)

test-build: deps $(ASAN)/build.ninja
	cmake --build $(ASAN) -j $(JOBS)

# Each run must leave the tests' temporary folder (<tree>/test-tmp) empty.
test: fuzz-build test-build build tsan-test
	scripts/run-ctest $(ASAN) --output-on-failure -j $(JOBS) --timeout 600
	scripts/run-ctest $(RELEASE) --output-on-failure -j $(JOBS) --timeout 600

# The log's tests under ThreadSanitizer: the desktop application logs from two threads. Only
# that test program is built in this tree.
tsan-test: deps $(TSAN)/build.ninja
	cmake --build $(TSAN) --target test_lib_log_log_test -j $(JOBS)
	$(TSAN)/tests/test_lib_log_log_test --gtest_brief=1

# The README's first command: two small generated machines imported with ombrel-import.
sample: build
	scripts/make-sample

# The desktop importer in a demo setting under build/app, with the sample machines.
app: build
	scripts/make-app

# The smoke run under Xvfb: a conversion through the window, with pictures of each step.
app-shots: build
	cd $(RELEASE) && ctest --output-on-failure -R '^app_shots_xvfb$$'
	@echo "The pictures are in $(RELEASE)/screenshots/"

clean:
	rm -rf build
