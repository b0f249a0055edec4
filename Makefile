# Top-level entry points. `make test` prepares a fresh Debian machine (as root), builds and runs the tests.

# Debian packages the build needs: the command that proves each one present, then the package.
PACKAGES := cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev libjsoncpp-dev libcrypto++-dev \
            libbenchmark-dev clang libclang-rt-14-dev
PRESET ?= default
SHELL := /bin/bash

.PHONY: test deps build demo bench fuzz clean

test: deps build
	@cd build/$(PRESET) && ctest --output-on-failure -j$$(nproc) 2>&1 | tee ctest.log | tail -n 40; \
	  status=$${PIPESTATUS[0]}; exit $$status

deps:
	@missing=""; \
	for p in $(PACKAGES); do \
	  dpkg-query -W -f='$${Status}' "$$p" 2>/dev/null | grep -q "install ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" != 0 ]; then \
	    echo "Missing Debian packages:$$missing"; \
	    echo "Run 'make test' as root, or install them with: apt-get install$$missing"; exit 1; \
	  fi; \
	  echo "Installing:$$missing"; \
	  export DEBIAN_FRONTEND=noninteractive; \
	  apt-get update -qq && apt-get install -y -qq --no-install-recommends $$missing >/dev/null || { \
	    echo "Could not install the Debian packages:$$missing"; exit 1; }; \
	fi

# The programs' main jobs against the test management server on a demo host (tools/demo/demo.sh). Only the
# programs and tools the demo runs are built, so a newcomer waits for those alone.
DEMO_TARGETS := WyAgent qov_win_agent qov_test_server winhost_tool
demo: deps
	cmake --preset $(PRESET)
	cmake --build --preset $(PRESET) --target $(DEMO_TARGETS)
	@bash tools/demo/demo.sh build/$(PRESET)

# Every benchmark three times, each figure beside its goal (bench/run_all.sh; about 8 minutes).
bench: deps
	@bash bench/run_all.sh build/default

# Every fuzz target for FUZZ_SECONDS each (default 15) from its seed corpus (.ci/fuzz); what a run finds is kept
# in build/fuzz/corpus/ for the next run.
fuzz: deps
	@FUZZ_SECONDS="$(FUZZ_SECONDS)" FUZZ_CORPUS_DIR=build/fuzz/corpus bash .ci/fuzz

build:
	cmake --preset $(PRESET)
	cmake --build --preset $(PRESET)

clean:
	rm -rf build
