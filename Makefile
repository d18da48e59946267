# The project's commands. `make run` starts the application, `make test` builds and runs every
# test. Both install missing Debian packages first.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
# `make fuzz`: seconds per target, and how many targets run at once.
FUZZ_SECONDS ?= 300
FUZZ_JOBS ?= $(shell n=$$(nproc); echo $$(( n > 1 ? n / 2 : 1 )))

.PHONY: deps run test bench fuzz check build-dev build-release build-fuzz clean

deps:
	@scripts/install-deps.sh

build-dev: deps
	@scripts/build.sh dev $(JOBS)

build-release: deps
	@scripts/build.sh release $(JOBS)

build-fuzz: deps
	@scripts/build.sh fuzz $(JOBS)

run: build-release
	@if [ -z "$$DISPLAY" ] && [ -z "$$WAYLAND_DISPLAY" ]; then \
	  echo "No display is available (DISPLAY and WAYLAND_DISPLAY are unset), so the window cannot open."; \
	  echo "Use the page in a browser instead: build/release/apps/bridge/tavrix-bridge"; \
	  echo "and open the address it prints."; \
	else \
	  exec build/release/apps/desktop/native/tavrix-desktop; \
	fi

test: build-dev
	@ctest --preset dev -j $(JOBS)

bench: build-release
	@scripts/run-bench.sh build/release

fuzz: build-fuzz
	@scripts/run-fuzz.sh build/fuzz $(FUZZ_SECONDS) $(FUZZ_JOBS)

check: deps
	@scripts/check.sh

clean:
	rm -rf build
