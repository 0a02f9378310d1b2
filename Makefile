# Entry points: `make run` builds and starts the application, `make test` builds and runs every test.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
UI_SOURCES := $(shell find ui/src ui/public -type f 2>/dev/null) ui/index.html ui/package.json ui/package-lock.json ui/vite.config.ts ui/tsconfig.json

.PHONY: setup build run test bench ui clean

setup:
	@scripts/setup

# The front end is rebuilt only when something under ui/ changed.
ui/dist/index.html: $(UI_SOURCES)
	cd ui && npm run build
	@touch $@

ui: setup ui/dist/index.html

build: ui
	cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
	cmake --build build/release -j $(JOBS) --target tessaroke

run: build
	@if [ -z "$$DISPLAY$$WAYLAND_DISPLAY" ]; then \
	  echo "No display found: starting browser mode"; \
	  build/release/tessaroke --browser $(ARGS); \
	else \
	  build/release/tessaroke $(ARGS); \
	fi

test: ui
	cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTESSAROKE_SANITIZE=ON -DTESSAROKE_WERROR=ON \
	  -DCMAKE_CXX_FLAGS="-O1 -g1"
	cmake --build build/test -j $(JOBS)
	ctest --test-dir build/test --output-on-failure -j $(JOBS)
	cd ui && npx vitest run
	cd e2e && TESSAROKE_BIN=$(CURDIR)/build/test/tessaroke node --test

bench: build
	@if [ -x bench/run ]; then bench/run; else echo "no benchmarks yet"; fi

clean:
	rm -rf build ui/dist
