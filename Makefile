# The two commands of the README:
#   make run    set up what is missing, build, and compress the bundled example
#   make test   set up what is missing, build, and run every test
# Both are idempotent and quick when nothing changed.

SHELL := /bin/bash
PYTHON ?= python3
VENV := .venv
VPY := $(VENV)/bin/python
BUILD := build/release
ASAN_BUILD := build/sanitize
JOBS ?= $(shell nproc)

APT_PACKAGES := libgtest-dev libbenchmark-dev rapidjson-dev libboost1.81-dev libssl-dev
PY_PACKAGES := scikit-build-core cmake ninja pytest hypothesis tiktoken toon-format openai anthropic

SOURCES := $(shell find core cli python data -type f 2>/dev/null) CMakeLists.txt pyproject.toml

# Rebuilds reuse earlier compilations when ccache is installed (it is optional),
# also across checkouts of the same tree.
ifneq ($(shell command -v ccache 2>/dev/null),)
export CMAKE_CXX_COMPILER_LAUNCHER := ccache
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
endif

.PHONY: run test deps build install test-cpp test-py sanitize bench clean

run: install
	@PATH="$(CURDIR)/$(VENV)/bin:$$PATH" ./examples/run.sh

test: build install
	$(VENV)/bin/ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
	PATH="$(CURDIR)/$(VENV)/bin:$$PATH" $(VPY) -m pytest -q tests/python

deps: build/.apt-stamp $(VENV)/.deps-stamp

build/.apt-stamp:
	@mkdir -p build
	@missing=""; for p in $(APT_PACKAGES); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  echo "installing Debian packages:$$missing"; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; \
	fi
	@touch $@

$(VENV)/.deps-stamp:
	$(PYTHON) -m venv $(VENV)
	$(VPY) -m pip install -q --upgrade pip
	$(VPY) -m pip install -q $(PY_PACKAGES)
	@touch $@

build: deps
	@[ -f $(BUILD)/build.ninja ] || $(VENV)/bin/cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DPython_EXECUTABLE=$(CURDIR)/$(VPY)
	$(VENV)/bin/cmake --build $(BUILD) -j $(JOBS)

install: $(VENV)/.install-stamp

$(VENV)/.install-stamp: $(VENV)/.deps-stamp $(SOURCES)
	PATH="$(CURDIR)/$(VENV)/bin:$$PATH" $(VPY) -m pip install -q --no-build-isolation .
	@touch $@

# The C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer.
sanitize: deps
	@[ -f $(ASAN_BUILD)/build.ninja ] || $(VENV)/bin/cmake -S . -B $(ASAN_BUILD) -G Ninja \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZX_SANITIZE=ON -DZX_BUILD_PYTHON=OFF -DZX_BUILD_BENCH=OFF
	$(VENV)/bin/cmake --build $(ASAN_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:halt_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  $(VENV)/bin/ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

bench: build install
	PATH="$(CURDIR)/$(VENV)/bin:$$PATH" ./bench/run.sh

clean:
	rm -rf build $(VENV)
