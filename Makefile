# The one entry point: `make test` runs the whole suite under the sanitizers; `make build`
# makes the optimised tree the tools run from.
JOBS    ?= $(shell nproc)
ASAN    := build/asan
RELEASE := build/release
CCACHE  := $(shell command -v ccache 2>/dev/null)
CMAKE_LAUNCHER := $(if $(CCACHE),-DCMAKE_C_COMPILER_LAUNCHER=$(CCACHE) -DCMAKE_CXX_COMPILER_LAUNCHER=$(CCACHE))

.PHONY: all deps build test test-build clean

all: build

deps:
	@scripts/install-deps

$(ASAN)/build.ninja:
	cmake -S . -B $(ASAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOMBREL_SANITIZE=ON $(CMAKE_LAUNCHER)

$(RELEASE)/build.ninja:
	cmake -S . -B $(RELEASE) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOMBREL_TESTS=OFF $(CMAKE_LAUNCHER)

build: deps $(RELEASE)/build.ninja
	cmake --build $(RELEASE) -j $(JOBS)

test-build: deps $(ASAN)/build.ninja
	cmake --build $(ASAN) -j $(JOBS)

test: test-build
	cd $(ASAN) && ctest --output-on-failure -j $(JOBS) --timeout 600

clean:
	rm -rf build
