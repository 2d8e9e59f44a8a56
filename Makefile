# `make demo` and `make test` set everything up on a fresh machine.
PYTHON ?= python3
VENV   ?= .venv
PY     := $(VENV)/bin/python
STAMP  := $(VENV)/.installed
# The Debian packages that could not be installed, while there are any: the stamp is
# then not made, so the next `make` tries again.
MISSING := build/system-packages-missing
INCOMPLETE = test ! -s $(MISSING) || echo "set-up incomplete: Debian packages $$(cat $(MISSING)) could not be installed; run make again"
SOURCES := pyproject.toml CMakeLists.txt $(shell find src -type f -not -name '*.pyc')

.PHONY: setup demo test check stubs clean

setup: $(STAMP)

$(STAMP): $(SOURCES)
	bash scripts/install-system-deps.sh --missing-to $(MISSING)
	test -x $(PY) || $(PYTHON) -m venv $(VENV)
	$(PY) -m pip install -q --upgrade pip
	$(PY) -m pip install -q ".[test,cli,report,pytest]"
	@if test -s $(MISSING); then $(INCOMPLETE); else touch $@; fi

# The set-up's shortfall is said again as the last line, whatever the command's outcome.
demo: setup
	@$(PY) -m tovira demo; code=$$?; $(INCOMPLETE); exit $$code

test: setup
	@$(PY) -m pytest -q; code=$$?; $(INCOMPLETE); exit $$code

# Everything CI runs: the suite, then sanitizers, fuzzing and load tests.
check: test
	bash scripts/ci-extra.sh

stubs: setup
	$(PY) scripts/gen_stubs.py

clean:
	rm -rf build $(VENV)
