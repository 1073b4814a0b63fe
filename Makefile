# Every target sets up what it needs, idempotently: a clean clone needs only
# `make test` or `make demo`.
SHELL := /bin/bash
.DEFAULT_GOAL := build

VENV := .venv
PY := $(VENV)/bin/python
PIP := $(PY) -m pip --disable-pip-version-check -q
BUILD := build
# The live page's chart library (--serve), from npm beside DuckDB; the stamp names the
# pin, so a new one installs again.
CHART_PACKAGE := uplot@1.6.32
CHART := .deps/uplot/.installed-$(CHART_PACKAGE)

SOURCES := $(shell find cmake core host modules src -type f -not -name '*.pyc') CMakeLists.txt pyproject.toml
# The build installs the pinned DuckDB from npm (cmake/duckdb.cmake); every build
# folder here shares one copy.
CMAKE_DUCKDB := -Ccmake.define.DUCKDB_NPM_DIR=$(CURDIR)/.deps/duckdb
# Every build that make runs treats a warning in our code as an error
# (cmake/warnings.cmake); a plain `pip install .` does not.
WERROR := -Ccmake.define.QUORVEL_WERROR=ON
# Installs from the tools already in .venv, building incrementally in build/.
PIP_INSTALL := $(PIP) install --no-build-isolation --no-deps --force-reinstall $(WERROR)

CXX_FILES = $(shell find core host modules tests bench -name '*.cpp' -o -name '*.hpp')
PY_DIRS := src tests demo bench

.PHONY: help build wheel demo bench stress check test test-cpp test-python lint format clean \
    sanitize sanitize-cpp sanitize-python

## Create .venv, install DuckDB from npm, build and install quorvel and the reference host (warnings are errors)
build: $(VENV)/.quorvel $(VENV)/.keldrin $(VENV)/bin/quorvel-demo $(CHART)

$(CHART):
	rm -rf .deps/uplot
	npm install --prefix .deps/uplot --no-save --no-audit --no-fund --loglevel=error \
	    --ignore-scripts $(CHART_PACKAGE)
	@touch $@

# The demo as a command that keeps its own exit codes (make turns each failure into 2).
$(VENV)/bin/quorvel-demo: $(VENV)/.tools
	@printf '%s\n' '#!/bin/sh' \
	    'PYTHONPATH="$(CURDIR)/demo$${PYTHONPATH:+:$$PYTHONPATH}" exec "$(CURDIR)/$(PY)" -m quorvel_demo "$$@"' \
	    > $@.tmp && chmod +x $@.tmp && mv $@.tmp $@

## List the targets with what each does
help:
	@awk '/^## / { doc = substr($$0, 4); next } \
	    doc && /^[a-z][a-z0-9_-]*:/ { sub(/:.*/, ""); printf "  %-16s %s\n", $$0, doc } \
	    { doc = "" }' $(MAKEFILE_LIST)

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
	@echo "installing the build, test and demo tools from PyPI into $(VENV) (the first time: about a minute) ..."
	$(PIP) install -r requirements-dev.txt
	@touch $@

# The first build prints nothing for minutes while it compiles: say so before.
$(VENV)/.quorvel: $(VENV)/.tools $(SOURCES)
	@if [ -d $(BUILD)/quorvel ]; then echo "rebuilding quorvel (only what changed) ..."; \
	else echo "compiling quorvel (C++ with DuckDB from npm; the first time: about 2 to 4 minutes on 2 cores) ..."; fi
	$(PIP_INSTALL) -Cbuild-dir=$(CURDIR)/$(BUILD)/quorvel $(CMAKE_DUCKDB) .
	@touch $@

KELDRIN_SOURCES := host/pipeline.hpp $(wildcard host/keldrin/* host/keldrin/keldrin-stubs/*) \
    cmake/sanitizers.cmake cmake/warnings.cmake

$(VENV)/.keldrin: $(VENV)/.tools $(KELDRIN_SOURCES)
	@if [ -d $(BUILD)/keldrin ]; then echo "rebuilding keldrin (only what changed) ..."; \
	else echo "compiling the reference host keldrin (the first time: about 30 s) ..."; fi
	$(PIP_INSTALL) -Cbuild-dir=$(CURDIR)/$(BUILD)/keldrin ./host/keldrin
	@touch $@

## Build into dist/ the sdist and a manylinux wheel that carries DuckDB
wheel: dist/.quorvel

# The wheel is built without libduckdb.so, in a folder of its own; auditwheel
# then grafts the library, stripped and under a unique name, and tags the wheel
# with the newest manylinux policy that its binaries allow. Both files are made
# in build/dist and then moved, so dist/ only ever holds whole ones.
DIST_STAGE := $(BUILD)/dist
dist/.quorvel: $(VENV)/.tools $(SOURCES) LICENSE README.md
	rm -rf $(DIST_STAGE)
	$(PY) -m build --sdist --no-isolation --outdir $(DIST_STAGE) .
	$(PIP) wheel --no-build-isolation --no-deps -Cbuild-dir=$(CURDIR)/$(BUILD)/wheel $(CMAKE_DUCKDB) $(WERROR) \
	    -Ccmake.define.QUORVEL_BUNDLE_DUCKDB=OFF -w $(DIST_STAGE)/unrepaired .
	PATH="$(CURDIR)/$(VENV)/bin:$$PATH" auditwheel repair --strip -w $(DIST_STAGE) \
	    $(DIST_STAGE)/unrepaired/quorvel-*.whl
	mkdir -p dist && mv $(DIST_STAGE)/quorvel-* dist/
	@touch $@

CPP_TESTS_CMAKE = cmake -S . -G Ninja -DCMAKE_MAKE_PROGRAM=$(CURDIR)/$(VENV)/bin/ninja \
    -DQUORVEL_MODULES=OFF -DQUORVEL_TESTS=ON -DQUORVEL_WERROR=ON -DPython_EXECUTABLE=$(CURDIR)/$(PY)
GTEST := /usr/include/gtest/gtest.h

$(GTEST):
	apt-get update -q && apt-get install -y -q libgtest-dev

$(BUILD)/cpp/.configured: $(VENV)/.tools $(GTEST) CMakeLists.txt tests/cpp/CMakeLists.txt \
    bench/cpp/CMakeLists.txt cmake/warnings.cmake
	$(CPP_TESTS_CMAKE) -B $(BUILD)/cpp -DCMAKE_BUILD_TYPE=Release >/dev/null
	@touch $@

## Build and run the C++ core tests (installs GoogleTest with apt-get if missing)
test-cpp: $(BUILD)/cpp/.configured
	cmake --build $(BUILD)/cpp
	ctest --test-dir $(BUILD)/cpp --output-on-failure

# Tests marked `slow` take seconds to minutes each (wheel builds, Dask clusters, leak
# children, long loops): they run after the others, one line each, so that the name
# of the one running is always on the screen. The others run on every core: most of
# their time is spent waiting for the demo's processes and for files held by others.
QUICK := -m "not slow" -n auto
SLOW := -m slow -v

# The browser that the live page's tests drive (Playwright's own downloads are not
# used).
CHROMIUM := /usr/bin/chromium

$(CHROMIUM):
	apt-get update -q && apt-get install -y -q chromium

## Run the Python tests, every marker included: the quick ones, then the slow ones by name
test-python: build $(CHROMIUM)
	$(PY) -m pytest -q $(QUICK)
	$(PY) -m pytest $(SLOW)

## The quick suite: the C++ core tests and the Python tests not marked slow (under a minute once built)
check: build test-cpp
	$(PY) -m pytest -q $(QUICK)

# Long runs of the reliability tests (marked `stress`): 10,000 random payloads per
# op and function, more thread rounds, the full call counts for the DuckDB ops, and
# the kill, full disk and race loops on CSV and database files at scale (2,000
# kills during SQL steps; 1,000 of bare checkpoint loops and 1,000 of the demo,
# each file read whole after every kill).
## Run the tests marked stress (random payloads, threads, leaks, kills, races, full disks) at scale
stress: build
	QUORVEL_STRESS=1 $(PY) -m pytest -v --hypothesis-show-statistics -m stress

# make demo ARGS="--chunks 20 --method geometric"
## Stream a signal through every op into out/ (options: ARGS="--help")
demo: build
	PYTHONPATH=demo $(PY) -m quorvel_demo $(ARGS)

FLOORS := $(BUILD)/cpp/bench/libbench_floors.so

# quorvel against plain Python, NumPy and the duckdb package, and against the
# floors (plain C++ loops over the same memory, the bare file-system calls); the
# table also goes to out/bench.json. make bench ARGS="--rounds 21 --only B1,M1"
## Time quorvel against Python, NumPy, duckdb and the floors; writes out/bench.json (ARGS="--help")
bench: build $(BUILD)/cpp/.configured
	cmake --build $(BUILD)/cpp --target bench_floors
	PYTHONPATH=demo $(PY) bench/bench.py --floors $(FLOORS) $(ARGS)

## ruff, ruff format, clang-format and mypy stubtest, all as checks
lint: build
	$(VENV)/bin/ruff check $(PY_DIRS)
	$(VENV)/bin/ruff format --check $(PY_DIRS)
	$(VENV)/bin/clang-format --dry-run -Werror $(CXX_FILES)
	cd $(BUILD) && ../$(PY) -m mypy.stubtest quorvel._velmira quorvel._corbelan quorvel._sarnovy keldrin \
	    --allowlist ../tests/stubtest-allowlist.txt

## Format the Python and C++ sources in place
format: $(VENV)/.tools
	$(VENV)/bin/ruff format $(PY_DIRS)
	$(VENV)/bin/ruff check --fix $(PY_DIRS)
	$(VENV)/bin/clang-format -i $(CXX_FILES)

## lint, then the C++ and Python tests
test: lint test-cpp test-python

# ---- sanitizers ---------------------------------------------------------------
# The C++ core tests under AddressSanitizer with UndefinedBehaviorSanitizer and,
# apart, under ThreadSanitizer; then the Python tests against the modules and the
# reference host built with ASan and UBSan. Every report fails the run.
# RelWithDebInfo keeps NDEBUG and gives the reports symbols and lines (pybind11
# strips Release modules).
SANITIZE_asan := address,undefined
SANITIZE_tsan := thread
SANITIZE_JOBS := 2
ASAN_SITE := $(BUILD)/asan/site
ASAN_RUNTIMES := $(shell $(CXX) -print-file-name=libasan.so) $(shell $(CXX) -print-file-name=libubsan.so)
PIP_INSTALL_ASAN := CMAKE_BUILD_PARALLEL_LEVEL=$(SANITIZE_JOBS) $(PIP) install --no-build-isolation \
    --no-deps --upgrade --target $(ASAN_SITE) -Ccmake.build-type=RelWithDebInfo $(WERROR) \
    -Ccmake.define.QUORVEL_SANITIZE=$(SANITIZE_asan)
# Every report stops the test with a failure.
UBSAN_ENV := UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
SANITIZE_CPP_ENV := ASAN_OPTIONS=detect_stack_use_after_return=1 TSAN_OPTIONS=halt_on_error=1 \
    $(UBSAN_ENV)
# The interpreter is not instrumented, so the ASan runtime is preloaded; leak
# checks would report the interpreter's own allocations. PYTHONMALLOC=malloc
# hands every Python object to ASan's allocator, so a module that touches an
# object after its last reference is gone is caught. Children of the tests
# inherit all of it.
SANITIZE_PYTHON_ENV := ASAN_OPTIONS=detect_leaks=0:detect_stack_use_after_return=1 $(UBSAN_ENV) \
    LD_PRELOAD="$(ASAN_RUNTIMES)" PYTHONMALLOC=malloc PYTHONPATH=$(CURDIR)/$(ASAN_SITE)

## The C++ tests under ASan+UBSan and TSan, then the Python tests under ASan+UBSan
sanitize: sanitize-cpp sanitize-python

$(BUILD)/%-cpp/.configured: $(VENV)/.tools $(GTEST) CMakeLists.txt tests/cpp/CMakeLists.txt \
    cmake/sanitizers.cmake cmake/warnings.cmake
	$(CPP_TESTS_CMAKE) -B $(BUILD)/$*-cpp -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	    -DQUORVEL_SANITIZE=$(SANITIZE_$*) >/dev/null
	@touch $@

## Only the C++ part of sanitize
sanitize-cpp: $(BUILD)/asan-cpp/.configured $(BUILD)/tsan-cpp/.configured
	for build in $(BUILD)/asan-cpp $(BUILD)/tsan-cpp; do \
	    cmake --build $$build --parallel $(SANITIZE_JOBS) && \
	    $(SANITIZE_CPP_ENV) ctest --test-dir $$build --output-on-failure || exit 1; \
	done

$(BUILD)/asan/.quorvel: $(VENV)/.tools $(SOURCES)
	$(PIP_INSTALL_ASAN) -Cbuild-dir=$(CURDIR)/$(BUILD)/asan/quorvel $(CMAKE_DUCKDB) .
	@touch $@

$(BUILD)/asan/.keldrin: $(VENV)/.tools $(KELDRIN_SOURCES)
	$(PIP_INSTALL_ASAN) -Cbuild-dir=$(CURDIR)/$(BUILD)/asan/keldrin ./host/keldrin
	@touch $@

# Left out: the `packaging` tests, which pack and install the plain build in a
# fresh environment or only configure CMake (pip there would also take the
# sanitized copy on PYTHONPATH for the installed one); the `memory` tests: ASan
# holds freed memory in quarantine, so resident memory grows by design; the
# `dask` tests, whose workers run the ops as the other tests already have; and the
# `browser` tests, whose Chromium would inherit the preloaded runtime (the page's
# server is plain Python); and the `replayed` ones, which run the demo's Python on
# rebuilt files after one recorded run whose op calls the other tests make too.
SANITIZED := not packaging and not memory and not dask and not browser and not replayed
## Only the Python part of sanitize (all tests but those marked packaging, memory, dask, browser or replayed)
sanitize-python: $(BUILD)/asan/.quorvel $(BUILD)/asan/.keldrin
	$(SANITIZE_PYTHON_ENV) $(PY) -c 'import keldrin, quorvel, sys; \
	    stray = [m.__file__ for m in (keldrin, quorvel) if not m.__file__.startswith(sys.argv[1])]; \
	    stray and sys.exit(f"error: not the sanitized build: {stray}")' $(CURDIR)/$(ASAN_SITE)/
	$(SANITIZE_PYTHON_ENV) $(PY) -m pytest -q -m "$(SANITIZED) and not slow"
	$(SANITIZE_PYTHON_ENV) $(PY) -m pytest -v -m "$(SANITIZED) and slow"

# out/ holds the user's runs and bench results: only the build goes.
## Remove build/, .venv and .deps (out/, with every run, stays)
clean:
	rm -rf $(BUILD) $(VENV) .deps
