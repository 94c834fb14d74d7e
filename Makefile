# The commands of quorl's development. `make test` sets the machine up,
# builds everything and runs every test.

BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
VENV_PYTHON := .venv/bin/python
FUZZ_SECONDS ?= 10
# ccache hits across clones and worktrees of the repository, and for the
# files that use precompiled headers.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := true
export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime
# The C++ builds include the Python layer, built against the interpreter of .venv.
PYTHON_FLAGS = -DQUORL_PYTHON=ON -DPython_EXECUTABLE=$(abspath $(VENV_PYTHON))
# The instrumented builds use clang: g++ takes twice as long to build the
# sanitizers' checks.
CLANG_FLAGS := -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++

.PHONY: all setup build wheel test test-cpp test-py test-py-3.12 test-py-uvloop test-chaos chaos test-sanitize test-tsan fuzz bench clean sim

all: build

setup:
	@scripts/setup

# Plain build: libraries and C++ tests.
build: setup
	cmake -S . -B $(BUILD)/dev -G Ninja $(PYTHON_FLAGS) $(CMAKE_FLAGS)
	cmake --build $(BUILD)/dev -j $(JOBS)

test: test-cpp test-py

test-cpp: build
	ctest --test-dir $(BUILD)/dev -j $(JOBS) --timeout 300 --output-on-failure

# The package's wheel from the current sources, built in build/dev: the
# extension there is the one the C++ tests link, so it is compiled once, with
# JOBS compilers at most. The wheel is abi3: it serves every interpreter from
# 3.12 on.
WHEEL_DIR := $(BUILD)/wheel
wheel: setup
	rm -rf $(WHEEL_DIR)
	CMAKE_GENERATOR=Ninja CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(VENV_PYTHON) -m pip wheel -q --no-build-isolation --no-deps -w $(WHEEL_DIR) \
	  -C build-dir=$(BUILD)/dev -C cmake.build-type=RelWithDebInfo -C cmake.define.QUORL_TESTS=ON \
	  -C build.targets=_quorl .

# The package installed into .venv from that wheel, and its tests.
test-py: wheel
	$(VENV_PYTHON) -m pip install -q --no-deps --force-reinstall $(WHEEL_DIR)/quorl-*.whl
	$(VENV_PYTHON) -m pytest -q tests/py

# The same wheel and tests under the oldest Python the package supports, in
# .venv-3.12.
test-py-3.12: wheel
	.venv-3.12/bin/python -m pip install -q --no-deps --force-reinstall $(WHEEL_DIR)/quorl-*.whl
	.venv-3.12/bin/python -m pytest -q tests/py

# The same wheel and tests with every loop uvloop's, in the tests' process and in the member
# processes they start.
test-py-uvloop: wheel
	$(VENV_PYTHON) -m pip install -q --no-deps --force-reinstall $(WHEEL_DIR)/quorl-*.whl
	QUORL_TEST_LOOP=uvloop $(VENV_PYTHON) -m pytest -q tests/py

# The fault campaign (tests/chaos): five member processes under load while members are
# killed (alone, two at once, or past an ask's time-out while keys tick on their schedules),
# paused, stopped, partitioned, cut off and leave. `test-chaos`
# runs the campaign's own tests and a one-minute campaign with a new seed (CHAOS_SEED=N
# repeats one); `chaos` runs a long campaign: `make chaos MINUTES=10 SEED=N`, its logs in
# build/chaos; KINDS=stop,long_cut limits it to those kinds of fault.
MINUTES ?= 10
SEED ?=
KINDS ?=
test-chaos: wheel
	$(VENV_PYTHON) -m pip install -q --no-deps --force-reinstall $(WHEEL_DIR)/quorl-*.whl
	$(VENV_PYTHON) -m pytest -q -s tests/chaos

chaos: wheel
	$(VENV_PYTHON) -m pip install -q --no-deps --force-reinstall $(WHEEL_DIR)/quorl-*.whl
	$(VENV_PYTHON) tests/chaos/campaign.py --minutes $(MINUTES) $(if $(SEED),--seed $(SEED)) $(if $(KINDS),--kinds $(KINDS))

# The seeded simulation of whole clusters, over SEEDS seeds for each write
# level (the C++ tests run 100 of each, 10 under the sanitizers); SEED=n runs
# that seed alone.
SEEDS ?= 20000
sim: build
	QUORL_SIM_SEEDS=$(SEEDS) $(if $(SEED),QUORL_SIM_SEED=$(SEED)) \
	  $(BUILD)/dev/tests/cpp/node_tests --gtest_filter='ClusterSimulationTest.*'

# One instrumented build serves the sanitizers' tests and the fuzz targets:
# AddressSanitizer and UndefinedBehaviorSanitizer, and the fuzzers' coverage.
ASAN_FLAGS = -DQUORL_SANITIZE=address,undefined -DQUORL_FUZZ=ON $(CLANG_FLAGS) $(PYTHON_FLAGS)

# The C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer.
test-sanitize: setup
	cmake -S . -B $(BUILD)/asan -G Ninja $(ASAN_FLAGS) $(CMAKE_FLAGS)
	cmake --build $(BUILD)/asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(BUILD)/asan -j $(JOBS) --timeout 600 --output-on-failure

# The run time's, the transport's and the node runtime's tests under
# ThreadSanitizer: theirs is the code that threads share.
test-tsan: setup
	cmake -S . -B $(BUILD)/tsan -G Ninja -DQUORL_SANITIZE=thread $(CLANG_FLAGS) $(CMAKE_FLAGS)
	cmake --build $(BUILD)/tsan -j $(JOBS) --target runtime_tests net_tests transport_peer node_tests quorl-node
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 $(BUILD)/tsan/tests/cpp/runtime_tests
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 $(BUILD)/tsan/tests/cpp/net_tests
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 $(BUILD)/tsan/tests/cpp/node_tests

# Every fuzz target for FUZZ_SECONDS, starting from its seed corpus.
fuzz: setup
	cmake -S . -B $(BUILD)/asan -G Ninja $(ASAN_FLAGS) $(CMAKE_FLAGS)
	cmake --build $(BUILD)/asan -j $(JOBS) --target fuzz_targets
	scripts/fuzz $(BUILD)/asan/fuzz $(FUZZ_SECONDS)

bench: setup
	cmake -S . -B $(BUILD)/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORL_BENCH=ON -DQUORL_TESTS=OFF $(PYTHON_FLAGS) $(CMAKE_FLAGS)
	cmake --build $(BUILD)/bench -j $(JOBS) --target benchmarks
	scripts/bench $(BUILD)/bench/bench
	$(VENV_PYTHON) -m pip install -q --no-build-isolation --no-deps .
	$(VENV_PYTHON) bench/schema_bench.py
	$(VENV_PYTHON) bench/activations_bench.py
	$(VENV_PYTHON) bench/memory_bench.py
	$(VENV_PYTHON) bench/asks_bench.py
	$(VENV_PYTHON) bench/refs_bench.py
	$(VENV_PYTHON) bench/state_bench.py
	$(VENV_PYTHON) bench/cluster_bench.py

clean:
	rm -rf $(BUILD)
