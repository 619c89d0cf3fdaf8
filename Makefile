# The project's commands. `make check` is what CI runs.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
CHECK_DIR ?= build/check
GCC_DIR ?= build/gcc
FUZZ_SECONDS ?= 20
BENCH_DIR ?= build/bench
PRODUCT_DIR ?= build/product

.PHONY: check deps build-check test demo build-gcc product fuzz bench clean

check: deps build-check test demo build-gcc product fuzz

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

# One sample update end to end (as root): the package's main job and its "Update Result".
demo: deps build-check
	$(CHECK_DIR)/kp_selfextractable/app/update_package_demo $(CHECK_DIR)/demo

# The tree must also build warning-free with Debian's default compiler; its unit tests run too
# (the end-to-end runs, a minute and a half of waiting, already ran on the checked build).
build-gcc:
	cmake -S . -B $(GCC_DIR) -G Ninja -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ \
	  -DCMAKE_BUILD_TYPE=Debug -DKP_WERROR=ON
	cmake --build $(GCC_DIR) -j $(JOBS)
	ctest --test-dir $(GCC_DIR) -j $(JOBS) --output-on-failure -LE e2e

# The product as it ships (Release): what it needs at run time, its symbol versions and stripped
# size, and a sample package around it run with -h and --list in a private root that holds only
# the C library (as root).
product: deps
	cmake -S . -B $(PRODUCT_DIR) -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DCMAKE_BUILD_TYPE=Release -DKP_WERROR=ON
	cmake --build $(PRODUCT_DIR) -j $(JOBS) --target kp_update_package sample_package
	scripts/check-product $(PRODUCT_DIR)/kp_selfextractable/app/kp_update_package \
	  $(PRODUCT_DIR)/testsupport/sample_package $(PRODUCT_DIR)/product-check

fuzz:
	scripts/run-fuzz $(CHECK_DIR) $(FUZZ_SECONDS)

# The SMBIOS inventory against dmidecode reading the same tables from dump files: whole
# processes for whole processes, and one in-process call on a large table.
# A 256 MiB Redfish upload against curl to the simulated service.
# The memory a BMC's answers take on the package's Redfish road, a 64 MiB hostile one included,
# against curl fetching that answer.
# The command runner against sh and timeout, and the package's peak memory around a plug-in
# that prints up to 1 GiB (as root, in private namespaces).
# The package -q around a fake plug-in against its commands run directly and the extraction
# alone, and the product build without a BMC (as root, in private namespaces).
bench: deps
	dpkg-query -W -f='$${Status}' dmidecode 2>/dev/null | grep -q "install ok installed" || \
	  apt-get install -y dmidecode || (apt-get update -qq && apt-get install -y dmidecode)
	dpkg-query -W -f='$${Status}' curl 2>/dev/null | grep -q "install ok installed" || \
	  apt-get install -y curl || (apt-get update -qq && apt-get install -y curl)
	cmake -S . -B $(BENCH_DIR) -G Ninja \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Release \
	  -DKP_SANITIZE=OFF -DKP_FUZZ=OFF -DKP_BENCH=ON
	cmake --build $(BENCH_DIR) -j $(JOBS) --target smbios_bench redfish_upload_bench \
	  redfish_answer_bench
	$(BENCH_DIR)/bench/smbios_bench
	$(BENCH_DIR)/bench/redfish_upload_bench
	$(BENCH_DIR)/bench/redfish_answer_bench
	cmake --build $(BENCH_DIR) -j $(JOBS) --target runner_bench
	$(BENCH_DIR)/bench/runner_bench $(BENCH_DIR)/runner_runs
	cmake --build $(BENCH_DIR) -j $(JOBS) --target rules_bench
	$(BENCH_DIR)/bench/rules_bench
	cmake --build $(BENCH_DIR) -j $(JOBS) --target package_bench
	$(BENCH_DIR)/bench/package_bench $(BENCH_DIR)/package_runs

clean:
	rm -rf build

# Extraction of packages with a 200 MB payload (deflate and zstd; compressible, and mixed with
# incompressible blocks), ours with ISA-L and with the zlib fallback, wall time and peak memory
# against bsdtar and unzip on the same files; the packages are built first, in a step of their own.
.PHONY: bench-extract
bench: bench-extract
bench-extract: deps
	for p in libarchive-tools unzip; do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "install ok installed" || \
	  apt-get install -y $$p || (apt-get update -qq && apt-get install -y $$p) || exit 1; \
	done
	cmake -S . -B $(BENCH_DIR) -G Ninja \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Release \
	  -DKP_SANITIZE=OFF -DKP_FUZZ=OFF -DKP_BENCH=ON
	cmake --build $(BENCH_DIR) -j $(JOBS) --target kp_extract extract_bench
	rm -rf $(BENCH_DIR)/extract_packages
	$(BENCH_DIR)/bench/extract_bench build $(BENCH_DIR)/extract_packages
	$(BENCH_DIR)/bench/extract_bench measure $(BENCH_DIR)/extract_packages $(BENCH_DIR)/bench/kp_extract
