# `make demo` and `make test` set everything up on a fresh machine.
PYTHON ?= python3
VENV   ?= .venv
PY     := $(VENV)/bin/python
STAMP  := $(VENV)/.installed
SOURCES := pyproject.toml CMakeLists.txt $(shell find src -type f -not -name '*.pyc')

.PHONY: setup demo test check stubs clean

setup: $(STAMP)

$(STAMP): $(SOURCES)
	bash scripts/install-system-deps.sh
	test -x $(PY) || $(PYTHON) -m venv $(VENV)
	$(PY) -m pip install -q --upgrade pip
	$(PY) -m pip install -q ".[test,cli,report]"
	touch $@

demo: setup
	$(PY) -m tovira demo

test: setup
	$(PY) -m pytest -q

# Everything CI runs: the suite, then sanitizers, fuzzing and load tests.
check: test
	bash scripts/ci-extra.sh

stubs: setup
	$(PY) scripts/gen_stubs.py

clean:
	rm -rf build $(VENV)
