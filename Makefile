# The two commands of the README: `make demo` and `make test`.
JOBS  ?= $(shell nproc)
BUILD ?= build
ASAN  ?= build-asan
FUZZ  ?= build-fuzz
# Warnings stop the builds that `make test` makes, not a user's `make build`
# or `make demo` (a prerequisite built for `test` gets `test`'s value).
WERROR ?= OFF
test test-normal test-asan: WERROR = ON

.PHONY: all deps build build-asan build-fuzz test test-normal test-asan demo clean

all: build

deps:
	@scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALVO_WERROR=$(WERROR)
	cmake --build $(BUILD) -j $(JOBS)

build-asan: deps
	cmake -S . -B $(ASAN) -DCMAKE_BUILD_TYPE=Debug -DTALVO_SANITIZE=ON -DTALVO_BENCH=OFF \
	  -DTALVO_WERROR=$(WERROR)
	cmake --build $(ASAN) -j $(JOBS)

# The fuzz targets need clang's libFuzzer; CI only checks that they build.
build-fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ) -DCMAKE_BUILD_TYPE=Debug -DTALVO_FUZZ=ON -DTALVO_BENCH=OFF \
	  -DTALVO_WERROR=$(WERROR)
	cmake --build $(FUZZ) -j $(JOBS) --target talvo_fuzzers

test-normal: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-asan: build-asan
	cd $(ASAN) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS)

test: test-normal test-asan build-fuzz

demo: build
	scripts/demo $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN) $(FUZZ)
