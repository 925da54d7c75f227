# The front door: every target installs what is missing, configures and
# builds; the work itself lives in scripts/ and CMake.
BUILD ?= build
ARGS ?=
JOBS ?= $(shell nproc)

.PHONY: all deps build run test bench fuzz install package clean

all: build

deps:
	@scripts/install-deps build test

$(BUILD)/CMakeCache.txt: | deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release

build: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/pixtrim $(ARGS)

test: build
	scripts/test-setup
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# Side by side with vipsthumbnail, Pillow and the decode floor.
bench: build
	scripts/bench $(ARGS)

# The fuzz target under ASan and UBSan; SECONDS=n bounds the run.
fuzz:
	scripts/fuzz $(ARGS)

install: build
	cmake --install $(BUILD) --prefix /usr/local

package: build
	scripts/package

clean:
	rm -rf $(BUILD)
