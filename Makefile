# The commands of the README: `make demo`, `make test` and `make install`.
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local
MAKEFLAGS += --no-print-directory
TEST_BUILD := build
DEMO_BUILD := build-release
FUZZ_BUILD := build-fuzz
BENCH_BUILD := build-bench
FUZZ_SECONDS ?= 30

.PHONY: deps test demo install build-test build-demo fuzz fuzz-smoke bench clean

deps:
	@scripts/install-deps

# Sanitized build with warnings as errors: what CI runs.
build-test: deps
	@cmake -S . -B $(TEST_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DVESK_SANITIZE=ON -DVESK_WERROR=ON -DVESK_TESTS=ON >/dev/null
	@cmake --build $(TEST_BUILD) -j $(JOBS)

test: build-test
	@cd $(TEST_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 300

build-demo: deps
	@cmake -S . -B $(DEMO_BUILD) -DCMAKE_BUILD_TYPE=Release -DVESK_TESTS=OFF >/dev/null
	@cmake --build $(DEMO_BUILD) -j $(JOBS) --target vesk-player

# Plays the example show on loopback only (127.0.0.1) until Ctrl+C.
demo: build-demo
	$(DEMO_BUILD)/src/vesk-player play examples/demo.dmxshow --bind 127.0.0.1 --status-interval 5

# The release binary to $(DESTDIR)$(PREFIX)/bin.
install: build-demo
	DESTDIR="$(DESTDIR)" cmake --install $(DEMO_BUILD) --prefix "$(PREFIX)"

# libFuzzer targets, built with clang 16. libstdc++ 12 offers std::expected only
# when __cpp_concepts reports C++20 concepts, which clang 16 implements but
# reports with an older value; the fuzz build states the newer one.
FUZZ_CXXFLAGS := -U__cpp_concepts -D__cpp_concepts=202002L -Wno-builtin-macro-redefined
fuzz: deps
	@CXX=clang++-16 CXXFLAGS="$(FUZZ_CXXFLAGS)" cmake -S . -B $(FUZZ_BUILD) \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESK_FUZZ=ON -DVESK_TESTS=OFF >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_all

fuzz-smoke: fuzz
	@scripts/fuzz-smoke $(FUZZ_BUILD) $(FUZZ_SECONDS)

bench: deps
	@cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DVESK_BENCH=ON >/dev/null
	@cmake --build $(BENCH_BUILD) -j $(JOBS)

clean:
	rm -rf $(TEST_BUILD) $(DEMO_BUILD) $(FUZZ_BUILD) $(BENCH_BUILD)
