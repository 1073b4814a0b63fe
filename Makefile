# Every target sets up what it needs, idempotently: a clean clone needs only
# `make test` or `make demo`.
SHELL := /bin/bash
.DEFAULT_GOAL := build

VENV := .venv
PY := $(VENV)/bin/python
PIP := $(PY) -m pip --disable-pip-version-check -q
BUILD := build

# DuckDB comes from npm: the official libduckdb.so and the matching headers.
DUCKDB_NPM := @duckdb/node-bindings-linux-x64@1.4.4-r.4 duckdb@1.4.4
DUCKDB_PREFIX := .deps/duckdb
DUCKDB_INCLUDE_DIR := $(CURDIR)/$(DUCKDB_PREFIX)/node_modules/duckdb/src/duckdb/src/include
DUCKDB_LIBRARY_DIR := $(CURDIR)/$(DUCKDB_PREFIX)/node_modules/@duckdb/node-bindings-linux-x64

SOURCES := $(shell find core host modules src -type f -not -name '*.pyc') CMakeLists.txt pyproject.toml
CMAKE_DUCKDB := -Ccmake.define.DUCKDB_INCLUDE_DIR=$(DUCKDB_INCLUDE_DIR) \
    -Ccmake.define.DUCKDB_LIBRARY_DIR=$(DUCKDB_LIBRARY_DIR)
# Installs from the tools already in .venv, building incrementally in build/.
PIP_INSTALL := $(PIP) install --no-build-isolation --no-deps --force-reinstall

CXX_FILES = $(shell find core host modules tests -name '*.cpp' -o -name '*.hpp')
PY_DIRS := src tests demo bench

.PHONY: build deps demo bench test test-cpp test-python lint format clean

build: $(VENV)/.quorvel $(VENV)/.keldrin

# Python 3.13: from PATH (a pyenv shim counts only if it runs), else pyenv's versions.
$(VENV)/.tools: requirements-dev.txt
	@python=""; \
	for candidate in "$$(command -v python3.13)" \
	    "$$(pyenv root 2>/dev/null)"/versions/3.13*/bin/python3.13 \
	    "$${PYENV_ROOT:-$$HOME/.pyenv}"/versions/3.13*/bin/python3.13; do \
	    if [ -x "$$candidate" ] && "$$candidate" -c 'import sys; assert sys.version_info[:2] == (3, 13)' 2>/dev/null; then \
	        python="$$candidate"; break; \
	    fi; \
	done; \
	if [ -z "$$python" ]; then \
	    echo "error: Python 3.13 not found (neither python3.13 on PATH nor in pyenv's versions)" >&2; exit 1; \
	fi; \
	[ -x $(PY) ] || "$$python" -m venv $(VENV)
	$(PIP) install -r requirements-dev.txt
	@touch $@

deps: $(DUCKDB_PREFIX)/.installed

$(DUCKDB_PREFIX)/.installed:
	@mkdir -p $(DUCKDB_PREFIX)
	cd $(DUCKDB_PREFIX) && npm install --ignore-scripts --no-audit --no-fund --no-save --silent $(DUCKDB_NPM)
	@touch $@

$(VENV)/.quorvel: $(VENV)/.tools $(DUCKDB_PREFIX)/.installed $(SOURCES)
	$(PIP_INSTALL) -Cbuild-dir=$(CURDIR)/$(BUILD)/quorvel $(CMAKE_DUCKDB) .
	@touch $@

$(VENV)/.keldrin: $(VENV)/.tools host/pipeline.hpp $(wildcard host/keldrin/*)
	$(PIP_INSTALL) -Cbuild-dir=$(CURDIR)/$(BUILD)/keldrin ./host/keldrin
	@touch $@

$(BUILD)/cpp/.configured: $(VENV)/.tools CMakeLists.txt tests/cpp/CMakeLists.txt
	@[ -f /usr/include/gtest/gtest.h ] || apt-get install -y -q libgtest-dev
	cmake -S . -B $(BUILD)/cpp -G Ninja -DCMAKE_MAKE_PROGRAM=$(CURDIR)/$(VENV)/bin/ninja \
	    -DCMAKE_BUILD_TYPE=Release -DQUORVEL_MODULES=OFF -DQUORVEL_TESTS=ON >/dev/null
	@touch $@

test-cpp: $(BUILD)/cpp/.configured
	cmake --build $(BUILD)/cpp
	ctest --test-dir $(BUILD)/cpp --output-on-failure

test-python: build
	$(PY) -m pytest -q

# make demo ARGS="--chunks 20 --method geometric"
demo: build
	$(PY) demo/quorvel_demo.py $(ARGS)

# quorvel against plain Python, NumPy and the duckdb package; the table also goes
# to out/bench.json. make bench ARGS="--rounds 21 --only B1,M1"
bench: build
	$(PY) bench/bench.py $(ARGS)

lint: build
	$(VENV)/bin/ruff check $(PY_DIRS)
	$(VENV)/bin/ruff format --check $(PY_DIRS)
	$(VENV)/bin/clang-format --dry-run -Werror $(CXX_FILES)
	cd $(BUILD) && ../$(PY) -m mypy.stubtest quorvel._velmira --allowlist ../tests/stubtest-allowlist.txt

format: $(VENV)/.tools
	$(VENV)/bin/ruff format $(PY_DIRS)
	$(VENV)/bin/ruff check --fix $(PY_DIRS)
	$(VENV)/bin/clang-format -i $(CXX_FILES)

test: lint test-cpp test-python

clean:
	rm -rf $(BUILD) $(VENV) .deps out
