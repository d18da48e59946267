# The project's commands. `make run` starts the application, `make test` builds and runs every
# test. Both install missing Debian packages first.
SHELL := /bin/bash
JOBS ?= $(shell nproc)

.PHONY: deps run test bench check build-dev build-release clean

deps:
	@scripts/install-deps.sh

build-dev: deps
	@cmake --preset dev >/dev/null
	@cmake --build --preset dev -j $(JOBS)

build-release: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS)

run: build-release
	@if [ -x build/release/apps/desktop/native/tavrix-desktop ]; then \
	  exec build/release/apps/desktop/native/tavrix-desktop; \
	else \
	  echo "Nothing to run yet: the desktop application has not been built in this tree."; \
	fi

test: build-dev
	@ctest --preset dev -j $(JOBS)

bench: build-release
	@scripts/run-bench.sh build/release

check: deps
	@scripts/check.sh

clean:
	rm -rf build
