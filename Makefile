# The project's commands. `make test` is what CI runs: install what is missing, configure, build with
# AddressSanitizer and UndefinedBehaviorSanitizer (the benchmarks compiled too, so that they keep building; `make
# bench` links them), and run every test.
JOBS ?= $(shell nproc)
CMAKE_FLAGS = -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g"

.PHONY: deps test run tsan bench fuzz clean

deps:
	tools/install-deps

test: deps
	cmake -S . -B build/asan $(CMAKE_FLAGS) -DOMBRIX_SANITIZE=address,undefined -DOMBRIX_BENCH=ON -DOMBRIX_BENCH_LINK=OFF
	cmake --build build/asan -j $(JOBS)
	cd build/asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 600

# The program against the bundled test server on a sample tree, signed in, its sync folder mounted (tools/run
# says what it does and what to try). RUN_DIR chooses the run folder (default build/run/folder).
run: deps
	JOBS=$(JOBS) tools/run

# ThreadSanitizer build: the runtime, the engine, the HTTP transport, the platform stand-in, the wire layer
# over it, the adapter, the program's loop and the other concurrency tests. The tests through a FUSE mount
# (FuseFront*, the Programs cases, MountedRoot*, MountedWire*, MountedAdapter*, the program run as a process)
# and the GTK ones stay out:
# libfuse is not built with the race checker, and its locks and cancelled worker threads are invisible to it.
tsan: deps
	cmake -S . -B build/tsan $(CMAKE_FLAGS) -DOMBRIX_SANITIZE=thread
	cmake --build build/tsan -j $(JOBS)
	cd build/tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/tools/tsan.supp \
	  ctest --output-on-failure -j $(JOBS) -L 'core|engine|remote|transfers|platform|adapter|shell' -LE 'slow|gui' \
	  -E '^(FuseFront|Programs/FuseProgramsTest|MountedRoot|MountedWire|MountedAdapter|ProgramProcess|RunScript)'

bench:
	tools/install-deps bench
	cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DOMBRIX_BENCH=ON -DOMBRIX_BENCH_LINK=ON
	cmake --build build/bench -j $(JOBS) --target benchmarks
	bench/run build/bench

# The libFuzzer targets under fuzz/ (clang), each run for FUZZ_SECONDS; `make test` replays their seeds.
FUZZ_SECONDS ?= 60
fuzz:
	tools/install-deps fuzz
	FUZZ_SECONDS=$(FUZZ_SECONDS) fuzz/run

clean:
	rm -rf build
