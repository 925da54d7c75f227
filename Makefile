# The front door. Each target installs the Debian packages it needs (and no
# others), configures and builds what it runs; the work itself lives in
# scripts/ and CMake.
#
#   make / make build   the build packages; build/pixtrim only
#   make run ARGS=...   the same, then runs build/pixtrim
#   make install        the same plus man, then installs under /usr/local (PREFIX=dir)
#   make uninstall      removes what make install put there, and the directories
#                       it made once empty
#   make package        the same plus the packaging tools; prints the .deb
#   make test           the build and test packages; the program and every test
#   make bench          the build and benchmark packages; the program and
#                       build/entropy_speed
#   make fuzz           the build and fuzzing packages; the fuzz target (build-fuzz)
#   make coverage       the same plus llvm; the lines and branches of src/ that
#                       the fuzz targets reach over the corpus (build-coverage)
#
# One build directory serves all: the program's targets configure it without
# the tests (so without GoogleTest), `make test` turns them on, and the
# program's targets then still build the program alone.
BUILD ?= build
PREFIX ?= /usr/local
ARGS ?=
JOBS ?= $(shell nproc)

.PHONY: all deps build run test bench fuzz coverage install uninstall package clean

all: build

deps:
	@scripts/install-deps build

# Configured once; a later `make test` switches the tests on in the same cache.
$(BUILD)/CMakeCache.txt: | deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DPIXTRIM_TESTS=OFF

build: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS) --target pixtrim

run: build
	$(BUILD)/pixtrim $(ARGS)

# CMakeLists.txt makes a fresh tree Release; a configured one keeps its type.
# ctest shows a skipped test's reason only in its log: scripts/skipped-tests
# prints them after the run.
CTEST = ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
test:
	@scripts/install-deps build test
	@scripts/test-setup $(BUILD)
	cmake -S . -B $(BUILD) -DPIXTRIM_TESTS=ON
	cmake --build $(BUILD) -j $(JOBS)
	@echo "$(CTEST)"; $(CTEST); status=$$?; scripts/skipped-tests $(BUILD); exit $$status

# Side by side with vipsthumbnail, Pillow and the decode floor; the entropy
# section runs its own measuring program, built here beside the program.
bench: build
	cmake --build $(BUILD) -j $(JOBS) --target entropy_speed
	scripts/bench $(ARGS)

# The fuzz target under ASan and UBSan; SECONDS=n bounds the run.
fuzz:
	scripts/fuzz $(ARGS)

# Each fuzz target over the seeds and fuzz/corpus; ARGS may name more input
# directories (build-fuzz/fuzz/corpus: what the last fuzzing runs found).
coverage:
	scripts/coverage $(ARGS)

# Under PREFIX; scripts/install-prefix keeps the list of the files it put
# there and the directories it made, for make uninstall.
install: build
	@scripts/install-deps install
	@scripts/install-prefix install "$(BUILD)" "$(PREFIX)"

# Those files, then those directories once empty; a directory that was
# there before (bin, man1) stays.
uninstall:
	@scripts/install-prefix uninstall "$(BUILD)" "$(PREFIX)"

package: build
	scripts/package $(BUILD)

clean:
	rm -rf $(BUILD)
