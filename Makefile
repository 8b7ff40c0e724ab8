# Thin front door; CMake and CTest do the work.
PRESET ?= test
JOBS ?= $(shell nproc)
# make fuzz SECONDS=N: seconds per fuzz target
SECONDS ?= 60

.PHONY: all deps build programs test run bench fuzz tsan clean

all: build

deps:
	@scripts/install-deps

build: deps
	@cmake --preset $(PRESET) >/dev/null
	@cmake --build --preset $(PRESET) -j $(JOBS)

# The programs (not the tests) at the release preset's -O2 -Werror, which finds warnings the test
# preset does not; without debug information, which changes no warning and costs build time.
programs: deps
	@cmake --preset check >/dev/null
	@cmake --build --preset programs -j $(JOBS)

test: build programs
	@ctest --preset $(PRESET) -j $(JOBS)

run: build
	@scripts/run

bench: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS)
	@scripts/bench

# The threaded tests of the agent and the filter, and the filter judging a flood on several queues,
# under ThreadSanitizer (a build of its own; not part of make test).
tsan: deps
	@cmake --preset tsan >/dev/null
	@cmake --build --preset tsan -j $(JOBS)
	@ctest --preset tsan -j $(JOBS)

fuzz: deps
	@JOBS=$(JOBS) scripts/fuzz $(SECONDS)

clean:
	rm -rf build
