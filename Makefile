# The two commands of the README: `make demo` and `make test`.
JOBS  ?= $(shell nproc)
# The user's build (`make build`, `make demo`): warnings are shown and never
# stop it, so that a newer compiler's new warning breaks no user's or
# distribution's build.
BUILD ?= build
# The builds of `make test`, each in a folder of its own, with warnings as
# errors. Every folder keeps its flags from one run to the next: going back
# and forth between `make build` and `make test` recompiles only what
# changed.
CHECK ?= build-check
ASAN  ?= build-asan
FUZZ  ?= build-fuzz

.PHONY: all deps build build-check build-asan build-fuzz test test-normal test-asan demo clean

all: build

deps:
	@scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALVO_WERROR=OFF
	cmake --build $(BUILD) -j $(JOBS)

build-check: deps
	cmake -S . -B $(CHECK) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALVO_WERROR=ON
	cmake --build $(CHECK) -j $(JOBS)

build-asan: deps
	cmake -S . -B $(ASAN) -DCMAKE_BUILD_TYPE=Debug -DTALVO_SANITIZE=ON -DTALVO_BENCH=OFF \
	  -DTALVO_WERROR=ON
	cmake --build $(ASAN) -j $(JOBS)

# The fuzz targets need clang's libFuzzer; CI only checks that they build.
build-fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ) -DCMAKE_BUILD_TYPE=Debug -DTALVO_FUZZ=ON -DTALVO_BENCH=OFF \
	  -DTALVO_WERROR=ON
	cmake --build $(FUZZ) -j $(JOBS) --target talvo_fuzzers

test-normal: build-check
	cd $(CHECK) && ctest --output-on-failure -j $(JOBS)

test-asan: build-asan
	cd $(ASAN) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS)

test: test-normal test-asan build-fuzz

demo: build
	scripts/demo $(BUILD)

clean:
	rm -rf $(BUILD) $(CHECK) $(ASAN) $(FUZZ)
