# The project's commands. `make check` is what CI runs.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
CHECK_DIR ?= build/check
FUZZ_SECONDS ?= 20

.PHONY: check deps build-check test fuzz clean

check: deps build-check test fuzz

deps:
	scripts/install-deps

build-check:
	cmake -S . -B $(CHECK_DIR) -G Ninja \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS="-O1 -g" \
	  -DKP_SANITIZE=ON -DKP_FUZZ=ON -DKP_WERROR=ON
	cmake --build $(CHECK_DIR) -j $(JOBS)

test:
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(CHECK_DIR) -j $(JOBS) --output-on-failure

fuzz:
	scripts/run-fuzz $(CHECK_DIR) $(FUZZ_SECONDS)

clean:
	rm -rf build
