# Two entry points: `make test` (all tests) and `make demo` (the example).
# Both install what is missing first, then build once with CMake so that the
# C++ tests and the Python tests exercise the same build.
PYTHON ?= python3
BUILD ?= build
JOBS ?= $(shell nproc)

PY_EXE = $(shell $(PYTHON) -c 'import sys; print(sys.executable)')

.PHONY: all setup configure build build-demo check-layers test test-core test-python test-arviz1 test-sanitize demo bench bench-peers clean

all: build

setup:
	PYTHON=$(PYTHON) bash scripts/setup.sh

configure: setup
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DPython_EXECUTABLE=$(PY_EXE) \
	  -Dpybind11_DIR=$$($(PYTHON) -m pybind11 --cmakedir)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# The demo needs only the extension module and the example programs.
EXAMPLES = $(patsubst examples/%.cpp,example_%,$(wildcard examples/*.cpp))
build-demo: configure
	cmake --build $(BUILD) -j $(JOBS) --target _vornak $(EXAMPLES)

check-layers:
	$(PYTHON) scripts/check_layers.py

test-core:
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-python:
	PYTHONPATH=$(CURDIR)/$(BUILD)/python $(PYTHON) -m pytest -q tests/python

# The ArviZ export tests against real ArviZ 1.x, in a Python >= 3.12 of its own;
# skipped, successfully, where there is none.
test-arviz1:
	BUILD=$(BUILD) JOBS=$(JOBS) bash scripts/test_arviz1.sh

test: build
	$(MAKE) --no-print-directory test-core
	$(MAKE) --no-print-directory test-python

# The C++ tests built with AddressSanitizer and UndefinedBehaviorSanitizer at -O1, in a
# build of their own. Not part of `make test`: the build alone takes several minutes.
# Line tables (-g1) are all a report's stack needs; full debug information cost a fifth
# of the build.
SANITIZE_BUILD ?= build-sanitize
SANITIZE_FLAGS = -O1 -g1 -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=undefined
CORE_TESTS = $(sort $(basename $(notdir $(shell find tests/core -name 'test_*.cpp'))))
test-sanitize: setup
	cmake -S . -B $(SANITIZE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Sanitize \
	  "-DCMAKE_CXX_FLAGS_SANITIZE=$(SANITIZE_FLAGS)" \
	  "-DCMAKE_EXE_LINKER_FLAGS_SANITIZE=-fsanitize=address,undefined" \
	  "-DCMAKE_SHARED_LINKER_FLAGS_SANITIZE=-fsanitize=address,undefined" \
	  "-DCMAKE_MODULE_LINKER_FLAGS_SANITIZE=-fsanitize=address,undefined" \
	  -DPython_EXECUTABLE=$(PY_EXE) \
	  -Dpybind11_DIR=$$($(PYTHON) -m pybind11 --cmakedir)
	cmake --build $(SANITIZE_BUILD) -j $(JOBS) --target $(CORE_TESTS)
	ctest --test-dir $(SANITIZE_BUILD) --output-on-failure -j $(JOBS)

demo: build-demo
	for e in $(BUILD)/example_*; do if [ -x "$$e" ]; then "$$e" || exit 1; fi; done
	PYTHONPATH=$(CURDIR)/$(BUILD)/python $(PYTHON) examples/demo.py

bench: build
	for b in $(BUILD)/bench_*; do if [ -x "$$b" ]; then "$$b" || exit 1; fi; done
	for b in bench/bench_*.py; do PYTHONPATH=$(CURDIR)/$(BUILD)/python $(PYTHON) "$$b" || exit 1; done

# vornak beside nutpie, NumPyro, PyMC and rstan (when Debian's r-cran-rstan is
# installed) on the anchor models, from a venv of the peers' own; development only.
PEERS_VENV ?= $(BUILD)/peers-venv
bench-peers: build-demo
	test -x $(PEERS_VENV)/bin/python || $(PYTHON) -m venv $(PEERS_VENV)
	$(PEERS_VENV)/bin/pip install -q -r bench/peers/requirements.txt
	PYTHONPATH=$(CURDIR)/$(BUILD)/python $(PEERS_VENV)/bin/python bench/peers/side_by_side.py $(PEERS_ARGS)

clean:
	rm -rf $(BUILD)
