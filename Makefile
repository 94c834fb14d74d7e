# The commands of quorl's development. `make test` sets the machine up,
# builds everything and runs every test.

BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
VENV_PYTHON := .venv/bin/python
FUZZ_SECONDS ?= 10
# ccache hits across clones and worktrees of the repository.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := true
# The C++ builds include the Python layer, built against the interpreter of .venv.
PYTHON_FLAGS = -DQUORL_PYTHON=ON -DPython_EXECUTABLE=$(abspath $(VENV_PYTHON))

.PHONY: all setup build test test-cpp test-py test-py-3.12 test-sanitize test-tsan fuzz bench clean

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

# Builds the package from the current sources into .venv (incrementally, in
# build/py), then runs the Python tests.
test-py: setup
	$(VENV_PYTHON) -m pip install -q --no-build-isolation --no-deps .
	$(VENV_PYTHON) -m pytest -q tests/py

# The same under the oldest Python the package supports, in .venv-3.12, built
# in a directory of its own.
test-py-3.12: setup
	.venv-3.12/bin/python -m pip install -q --no-build-isolation --no-deps -C build-dir=build/py-3.12/{wheel_tag} .
	.venv-3.12/bin/python -m pytest -q tests/py

# The C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer.
test-sanitize: setup
	cmake -S . -B $(BUILD)/asan -G Ninja -DQUORL_SANITIZE=address,undefined $(PYTHON_FLAGS) $(CMAKE_FLAGS)
	cmake --build $(BUILD)/asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(BUILD)/asan -j $(JOBS) --timeout 600 --output-on-failure

# The run time's, the transport's and the node runtime's tests under
# ThreadSanitizer: theirs is the code that threads share.
test-tsan: setup
	cmake -S . -B $(BUILD)/tsan -G Ninja -DQUORL_SANITIZE=thread $(CMAKE_FLAGS)
	cmake --build $(BUILD)/tsan -j $(JOBS) --target runtime_tests net_tests transport_peer node_tests quorl-node
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 $(BUILD)/tsan/tests/cpp/runtime_tests
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 $(BUILD)/tsan/tests/cpp/net_tests
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 $(BUILD)/tsan/tests/cpp/node_tests \
	  --gtest_filter='StartNodeTest.*:NodeCommandsTest.*:NodeProcessesTest.*:RoutingTest.*:ReplicatedNodesTest.*:NetworkFaultsTest.*:HandoffNodesTest.*'

# Every fuzz target for FUZZ_SECONDS, starting from its seed corpus.
fuzz: setup
	CC=clang CXX=clang++ cmake -S . -B $(BUILD)/fuzz -G Ninja -DQUORL_FUZZ=ON -DQUORL_TESTS=OFF $(PYTHON_FLAGS) $(CMAKE_FLAGS)
	cmake --build $(BUILD)/fuzz -j $(JOBS) --target fuzz_targets
	scripts/fuzz $(BUILD)/fuzz/fuzz $(FUZZ_SECONDS)

bench: setup
	cmake -S . -B $(BUILD)/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORL_BENCH=ON -DQUORL_TESTS=OFF $(PYTHON_FLAGS) $(CMAKE_FLAGS)
	cmake --build $(BUILD)/bench -j $(JOBS) --target benchmarks
	scripts/bench $(BUILD)/bench/bench
	$(VENV_PYTHON) -m pip install -q --no-build-isolation --no-deps .
	$(VENV_PYTHON) bench/schema_bench.py
	$(VENV_PYTHON) bench/activations_bench.py
	$(VENV_PYTHON) bench/asks_bench.py
	$(VENV_PYTHON) bench/state_bench.py
	$(VENV_PYTHON) bench/cluster_bench.py

clean:
	rm -rf $(BUILD)
