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
	@if [ -x build/release/apps/desktop/native/tavrix-desktop ]; then \
	  exec build/release/apps/desktop/native/tavrix-desktop; \
	else \
	  echo "Nothing to run yet: the desktop application has not been built in this tree."; \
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
