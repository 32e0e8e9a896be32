# Everyday entry points. Everything runs with Debian's interpreter, which has the project's packages.
PYTHON    ?= /usr/bin/python3
BUILD     ?= build
ASAN_DIR  ?= build-asan
JOBS      ?= $(shell nproc)
# pytest workers: one per core (xdist's "auto"), at most JOBS, as ctest's -j; `make test JOBS=4` caps both at 4
PYTEST_WORKERS := -n auto --maxprocesses=$(JOBS)
PACKAGES  := $(shell grep -v '^\#' deps/debian-packages.txt)
PYTEST    := $(PYTHON) -m pytest

.PHONY: deps build test test-cpp test-py bench demo asan check-install clean

deps:
	@missing=$$(for p in $(PACKAGES); do dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q 'install ok installed' || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  echo "installing:" $$missing; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $$missing; \
	else echo "all Debian packages present"; fi

build:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

test-cpp: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# Each pytest worker keeps OpenMP small, so the workers don't oversubscribe the cores.
test-py: build
	OMP_NUM_THREADS=2 $(PYTEST) -q $(PYTEST_WORKERS) tests

test: deps
	$(MAKE) test-cpp
	$(MAKE) test-py

bench: deps build
	$(PYTHON) benchmarks/run_all.py

demo: deps build
	$(PYTHON) examples/hybrid_iris.py

# Installs the checkout into a temporary virtual environment and uses it from outside the checkout.
check-install: deps
	PYTHON=$(PYTHON) CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) tools/check_venv_install.sh

# Sanitized build: C++ suites, then a pytest subset against sanitized extensions in a separate tree.
asan: deps
	cmake -S . -B $(ASAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVEL_SANITIZE=ON \
	      -DTARVEL_PY_OUTPUT_ROOT=$(abspath $(ASAN_DIR))/site >/dev/null
	mkdir -p $(ASAN_DIR)/site
	tar --exclude='*.so' --exclude='__pycache__' -cf - pytarvel pylattira tests 2>/dev/null | tar -xf - -C $(ASAN_DIR)/site
	cmake --build $(ASAN_DIR) -j $(JOBS)
	cd $(ASAN_DIR) && ASAN_OPTIONS=detect_leaks=0 ctest --output-on-failure -j $(JOBS)
	cd $(ASAN_DIR)/site && ASAN_OPTIONS=detect_leaks=0:handle_segv=1 \
	  LD_PRELOAD="$$(gcc -print-file-name=libasan.so) $$(gcc -print-file-name=libubsan.so)" \
	  OMP_NUM_THREADS=2 $(PYTEST) -q -p no:cacheprovider $(PYTEST_WORKERS) -m "not slow" \
	  tests/core tests/tensor tests/pylattira

clean:
	rm -rf $(BUILD) $(ASAN_DIR) build-pip *.egg-info
