# The commands of the README: `make demo`, `make test`, `make install` and
# `make uninstall`. Each build installs only the packages it needs
# (scripts/install-deps): a player box gets no test or fuzz toolchain.
# JOBS: parallel build jobs (and test runs), one per CPU core by default.
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local
MAKEFLAGS += --no-print-directory
TEST_BUILD := build
DEMO_BUILD := build-release
FUZZ_BUILD := build-fuzz
BENCH_BUILD := build-bench
FUZZ_SECONDS ?= 30

.PHONY: deps test demo install uninstall build-test build-demo fuzz fuzz-smoke bench clean

# Every package of every build.
deps:
	@scripts/install-deps build test fuzz bench

# Sanitized build with warnings as errors: what CI runs.
build-test:
	@scripts/install-deps test
	@cmake -S . -B $(TEST_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DVESK_SANITIZE=ON -DVESK_WERROR=ON -DVESK_TESTS=ON >/dev/null
	@cmake --build $(TEST_BUILD) -j $(JOBS)

test: build-test
	@cd $(TEST_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 300

build-demo:
	@scripts/install-deps build
	@cmake -S . -B $(DEMO_BUILD) -DCMAKE_BUILD_TYPE=Release -DVESK_TESTS=OFF >/dev/null
	@cmake --build $(DEMO_BUILD) -j $(JOBS) --target vesk-player

# Plays the example show on loopback only (127.0.0.1) until Ctrl+C.
demo: build-demo
	$(DEMO_BUILD)/src/vesk-player play examples/demo.dmxshow --bind 127.0.0.1 --status-interval 5

# The release binary to $(DESTDIR)$(PREFIX)/bin.
install: build-demo
	DESTDIR="$(DESTDIR)" cmake --install $(DEMO_BUILD) --prefix "$(PREFIX)"

# Removes what install installed, and only that: no build, no packages. The
# directories stay, since $(PREFIX)/bin is shared with other programs.
uninstall:
	rm -f -- "$(DESTDIR)$(PREFIX)/bin/vesk-player"

# libFuzzer targets, built with clang 16. libstdc++ 12 offers std::expected only
# when __cpp_concepts reports C++20 concepts, which clang 16 implements but
# reports with an older value; the fuzz build states the newer one.
FUZZ_CXXFLAGS := -U__cpp_concepts -D__cpp_concepts=202002L -Wno-builtin-macro-redefined
fuzz:
	@scripts/install-deps fuzz
	@CXX=clang++-16 CXXFLAGS="$(FUZZ_CXXFLAGS)" cmake -S . -B $(FUZZ_BUILD) \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESK_FUZZ=ON -DVESK_TESTS=OFF >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_all

fuzz-smoke: fuzz
	@scripts/fuzz-smoke $(FUZZ_BUILD) $(FUZZ_SECONDS)

# Without the tests: the benchmarks need no googletest.
bench:
	@scripts/install-deps bench
	@cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DVESK_BENCH=ON -DVESK_TESTS=OFF >/dev/null
	@cmake --build $(BENCH_BUILD) -j $(JOBS)

clean:
	rm -rf $(TEST_BUILD) $(DEMO_BUILD) $(FUZZ_BUILD) $(BENCH_BUILD)
