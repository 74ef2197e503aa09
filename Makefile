# make run  - install what is missing, build in release mode, start the launcher
# make test - install what is missing, build the sanitizer tree, run every test
JOBS ?= $(shell nproc)
# The main job this machine can serve: the helper server in the foreground.
ARGS ?= --helper-only
RELEASE_DIR ?= build/release
DEBUG_DIR ?= build/debug

.PHONY: deps build-release build-debug run test clean fuzz

deps:
	@scripts/install-deps.sh

build-release: deps
	@cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(RELEASE_DIR) -j $(JOBS)

build-debug: deps
	@cmake -S . -B $(DEBUG_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVV_SANITIZE=ON >/dev/null
	@cmake --build $(DEBUG_DIR) -j $(JOBS)

run: build-release
	$(RELEASE_DIR)/app/vandrel-vivaze $(ARGS)

test: build-debug
	@cd $(DEBUG_DIR) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		ctest --output-on-failure -j $(JOBS) --timeout 600
	@if [ -x scripts/run-fuzzers.sh ]; then scripts/run-fuzzers.sh; fi

clean:
	rm -rf build
