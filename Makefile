# The two commands of the README, plus formatting.
#   make run   set up, build and start the desktop application
#   make test  set up, build and run every test
#   make sanitize  the tests of the code that reads outside input (text, JSON,
#                  the HTTP client and server, decoders, session moves,
#                  component manifests, AI replies) again under
#                  AddressSanitizer and UndefinedBehaviorSanitizer; the
#                  CTest label `sanitize` marks them (cmake/subsystem.cmake)
#   make fuzz      builds the fuzz harnesses of those readers (tests/fuzz/)
#                  with coverage and runs each under libFuzzer for
#                  FUZZ_SECONDS (60), FUZZ_PARALLEL (3) at a time
PRESET_TEST ?= ci
PRESET_RUN  ?= release
JOBS        ?= $(shell nproc)
FUZZ_SECONDS  ?= 60
FUZZ_PARALLEL ?= 3

.PHONY: run test sanitize fuzz setup format format-check bench

setup:
	@bash scripts/setup

run: setup
	cmake --preset $(PRESET_RUN)
	cmake --build --preset $(PRESET_RUN) -j $(JOBS)
	./build/$(PRESET_RUN)/src/desktop/vorpix

test: setup
	cmake --preset $(PRESET_TEST)
	cmake --build --preset $(PRESET_TEST) -j $(JOBS)
	cd build/$(PRESET_TEST) && ctest --output-on-failure -j $(JOBS) --timeout 900

sanitize: setup
	cmake --preset debug
	cmake --build --preset debug -j $(JOBS) --target sanitized_tests
	cd build/debug && ctest --output-on-failure -j $(JOBS) --timeout 900 -L sanitize

fuzz: setup
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)
	bash tests/fuzz/run_campaign build/fuzz $(FUZZ_SECONDS) $(FUZZ_PARALLEL)

bench: setup
	cmake --preset release
	cmake --build --preset release -j $(JOBS)
	bash bench/run

format:
	find src tests bench -name '*.cpp' -o -name '*.h' | xargs clang-format -i

format-check:
	find src tests bench -name '*.cpp' -o -name '*.h' | xargs clang-format --dry-run --Werror
