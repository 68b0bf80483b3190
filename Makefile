# Host target of the Zentari firmware.
#   make run                 build, lay out the state directory, start simulator and firmware
#   make test                unit tests (CTest) and system tests (pytest)
#   make test SANITIZE=address|thread   the same suite under ASan+UBSan or TSan
#   make tsan-runtime        the runtime and service tests under TSan (CI)
#   make cross               the portable code for the device's Cortex-M33 (static libraries)
#   make size                text, data and bss per module of the device build
#   make bench-http          wrk on the HTTP server beside nginx-light, and the upload rate
#   make fuzz                the HTTP and WebSocket parsers under libFuzzer (clang), FUZZ_SECONDS long

SANITIZE ?=
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
STATE_DIR ?= $(CURDIR)/state
HTTP_PORT ?= 8080
SHELL_PORT ?= 2323

ifeq ($(SANITIZE),)
BUILD_DIR ?= build
else
BUILD_DIR ?= build-$(SANITIZE)
endif

CMAKE_FLAGS := -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DZENTARI_SANITIZE=$(SANITIZE)

.PHONY: all deps configure build run test unit-test system-test asset-test tsan-runtime lint bench bench-http cross size clean fuzz

all: build

deps:
	@bash tools/install_deps.sh

configure: deps
	@cmake -S . -B $(BUILD_DIR) $(CMAKE_FLAGS) > /dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	@/usr/bin/python3 tools/launcher/launch.py --build-dir $(BUILD_DIR) --state-dir $(STATE_DIR) \
		--http-port $(HTTP_PORT) --shell-port $(SHELL_PORT)

lint: configure
	@ZENTARI_LINT_BUILD_DIR=$(BUILD_DIR) bash tools/lint

unit-test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

system-test: build
	@ZENTARI_BUILD_DIR=$(CURDIR)/$(BUILD_DIR) /usr/bin/python3 -m pytest -q tests/system

# The asset converters need no build.
asset-test: deps
	@/usr/bin/python3 -m pytest -q tests/assets

test: lint unit-test system-test asset-test cross

FUZZ_BUILD_DIR ?= build-fuzz
FUZZ_SECONDS ?= 300

fuzz: deps
	@CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DZENTARI_SANITIZE=address -DZENTARI_FUZZ=ON > /dev/null
	@cmake --build $(FUZZ_BUILD_DIR) -j $(JOBS) --target net_kit_fuzz
	@mkdir -p $(FUZZ_BUILD_DIR)/corpus
	@$(FUZZ_BUILD_DIR)/lib/net_kit/net_kit_fuzz -max_total_time=$(FUZZ_SECONDS) $(FUZZ_BUILD_DIR)/corpus \
		lib/net_kit/fuzz/corpus

# The runtime and services under ThreadSanitizer: only the test binaries labelled
# "tsan" are built, which keeps CI short.
tsan-runtime: deps
	@cmake -S . -B build-thread -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZENTARI_SANITIZE=thread > /dev/null
	@cmake --build build-thread -j $(JOBS) --target zentari_tsan_tests
	@cd build-thread && ctest --output-on-failure -L tsan -j $(JOBS)

# The device target proves the portable code portable: a host habit fails here.
CROSS_DIR ?= build-cortex_m33
cross: deps
	@cmake -S . -B $(CROSS_DIR) -G Ninja -DZENTARI_TARGET=cortex_m33 > /dev/null
	@cmake --build $(CROSS_DIR) -j $(JOBS) --target zentari_portable_libraries

size: cross
	@/usr/bin/python3 tools/size_report/size_report.py --build-dir $(CROSS_DIR) --source-dir . \
		--output bench/results/size_cortex_m33.txt

bench: build
	@for b in $(BUILD_DIR)/bench/*_bench; do echo "== $$b"; $$b --benchmark_min_time=0.2; done

# wrk against the firmware's HTTP server and nginx-light on the same file; not in CI.
bench-http: build
	@/usr/bin/python3 bench/http_bench.py --build-dir $(BUILD_DIR)

clean:
	rm -rf build build-address build-thread $(CROSS_DIR)
