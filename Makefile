# The project's commands. `make test` is the one to run: on a fresh Debian 12 machine it installs
# what is missing (as root), configures, builds and runs every test. Safe to run again.

# The C++ tests' build sits as deep as the wheels' (build/py/<wheel tag>), and both compile with
# g++ by that name: ccache, keyed on paths relative to the build folder, then compiles the core
# once for the tests and every interpreter's wheel.
BUILD      ?= build/cpp/tests
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
BENCH_BUILD ?= build-bench
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 300
JOBS       ?= $(shell nproc)

# Debian packages: building and testing; benchmarks; fuzzing.
DEB_BUILD = g++ cmake ninja-build ccache pkg-config clang-format-19 libfmt-dev libsimdjson-dev libgtest-dev libical-dev zlib1g-dev libasio-dev libsqlite3-dev libbson-dev libcurl4-openssl-dev libssl-dev libcpp-httplib-dev ca-certificates openssl
DEB_BENCH = libbenchmark-dev libavro-dev
DEB_FUZZ  = clang-19 libclang-rt-19-dev

# The cmake first on the PATH, which the wheels' builds (scikit-build-core) use too: one cmake
# lays out the compiler's command lines alike, which ccache needs to share objects.
CMAKE ?= $(shell command -v cmake || command -v /usr/bin/cmake)

.PHONY: all run test build deps peers layers format format-check sanitize sanitize-python tsan bench fuzz clean

# ccache keys objects on paths relative to the checkout, so clones and worktrees share them.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := true
export CXX := g++

all: build

deps:
	@./scripts/install-debian-packages $(DEB_BUILD)

$(BUILD)/build.ninja: | deps
	$(CMAKE) -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: deps $(BUILD)/build.ninja
	$(CMAKE) --build $(BUILD) -j $(JOBS)

# Builds and installs the package into .venv and runs the example services: examples/counter.py
# under RunLocal in a scratch folder, twice, then shows its stream; then vando-platform on that
# folder, the reader under RunLocal and the counter under RunRemote against it.
run: deps
	./scripts/python-tests --install-only
	./scripts/run-example

# The Python environment of the test peers (.venv-peers: the fake platform HTTPS server).
peers:
	@./scripts/test-peers

# Each layer includes only the layers below it; the binding shares no file name with the core.
layers:
	@./scripts/check-layers

# The C++ sources laid out as .clang-format says: `make format` rewrites those that differ,
# `make format-check` (part of `make test`) names them and fails.
CLANG_FORMAT = clang-format-19
format: deps
	git ls-files -z '*.cc' '*.h' | xargs -0 $(CLANG_FORMAT) -i

format-check: deps
	git ls-files -z '*.cc' '*.h' | xargs -0 $(CLANG_FORMAT) --dry-run --Werror

# The layer check, the layout check, the C++ tests (CTest), then the Python package built, installed and tested
# under every supported interpreter on the machine (.venv for the best one, .venv-3.X for the
# others).
test: layers format-check build peers
	ctest --test-dir $(BUILD) --output-on-failure --timeout 300 -j $(JOBS)
	./scripts/python-tests

# The whole suite under AddressSanitizer + UndefinedBehaviorSanitizer.
sanitize: deps peers
	$(CMAKE) -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVANDO_SANITIZE=ON
	$(CMAKE) --build $(ASAN_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(ASAN_BUILD) --output-on-failure --timeout 600 -j $(JOBS)

# The Python layer (the extension module's C API code, the bridge and its threads, the tools) under
# AddressSanitizer + UndefinedBehaviorSanitizer: built into .venv-asan, then the Python tests and
# the examples run with the sanitizer runtime preloaded (see the script).
sanitize-python: deps
	./scripts/sanitize-python

# The threaded parts (the asynchronous base, the stores) under ThreadSanitizer.
tsan: deps peers
	$(CMAKE) -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANDO_TSAN=ON
	$(CMAKE) --build $(TSAN_BUILD) -j $(JOBS) --target async_test async_rw_lock_test storage_stream_test \
	  stream_process_test platform_test run_executor_test
	TSAN_OPTIONS=halt_on_error=1 ctest --test-dir $(TSAN_BUILD) --output-on-failure --timeout 600 -j $(JOBS) \
	  -R 'Reply|WorkerThread|InlineStrand|AsyncMutex|AsyncRwLock|ThreadPool|Stream|FileStore|Provider|BuiltinProviders|ServiceStorage|Platform|RunLocal|RunRemote'

# Benchmarks print their figures; they are programs, not tests.
bench: deps
	@./scripts/install-debian-packages $(DEB_BENCH)
	$(CMAKE) -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANDO_BENCH=ON -DVANDO_TESTS=OFF
	$(CMAKE) --build $(BENCH_BUILD) -j $(JOBS)
	$(BENCH_BUILD)/bench/json_bench
	$(BENCH_BUILD)/bench/avro_bench
	$(BENCH_BUILD)/bench/stream_bench
	./scripts/test-peers
	$(BENCH_BUILD)/bench/platform_bench
	@if [ -x .venv/bin/python ]; then .venv/bin/python -m pip install --quiet aiosqlite fastavro && \
	  .venv/bin/python bench/python_stream_bench.py && .venv/bin/python bench/platform_tool_bench.py; \
	else echo "python_stream_bench, platform_tool_bench: skipped, no .venv (make test or make run creates it)"; fi

# Each libFuzzer target for FUZZ_SECONDS, starting from the seeds in fuzz/corpus/.
fuzz: deps
	@./scripts/install-debian-packages $(DEB_FUZZ)
	CXX=clang++-19 $(CMAKE) -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANDO_FUZZ=ON -DVANDO_TESTS=OFF
	$(CMAKE) --build $(FUZZ_BUILD) -j $(JOBS)
	./scripts/run-fuzzers $(FUZZ_BUILD) $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(BENCH_BUILD) $(FUZZ_BUILD)
