# The two set-up commands: `make run` and `make test`. Both install what is missing first.
BUILD      ?= build
JOBS       ?= $(shell nproc)
CMAKE_GEN  := -G Ninja
# ON makes every compiler warning an error; CI and the sanitizer builds turn it on. Read when the
# build folder is first configured.
WERROR     ?= OFF
# The C and C++ files under version control, all in the style of .clang-format.
FORMATTED   = $(shell git ls-files '*.cpp' '*.h' '*.c')

.PHONY: all deps build run test test-sanitizers test-tsan test-asan bench screenshots clean \
	format format-check package check-package

all: build

deps:
	@scripts/install-deps

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUELBY_WERROR=$(WERROR)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

# With no settings file yet where the program will look for one (beside the executable when that
# folder may be written, else the XDG config folder), the program starts with its demo workspace,
# once: the demo keeps its settings apart and writes no such file, so the next run starts the
# program itself, which does.
run: build
	@folder=$(BUILD)/src/ui; settings=$$folder/QuPlovane.ini; \
	if [ ! -w $$folder ]; then \
	  case "$$XDG_CONFIG_HOME" in /*) config=$$XDG_CONFIG_HOME;; *) config=$$HOME/.config;; esac; \
	  settings=$$config/quelby/QuPlovane.ini; \
	fi; \
	if [ -e "$$settings" ] || [ -e $(BUILD)/.demo-shown ]; then $$folder/quelby; \
	else touch $(BUILD)/.demo-shown; $$folder/quelby --demo; fi

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The core tests under ThreadSanitizer, and the whole suite under AddressSanitizer with
# UndefinedBehaviorSanitizer, each in a build directory of its own. A report fails the run.
test-sanitizers: test-tsan test-asan

test-tsan: deps
	cmake -S . -B build-tsan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DQUELBY_BUILD_GUI=OFF \
	  -DQUELBY_SANITIZE=thread -DQUELBY_WERROR=ON
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
	  ctest --output-on-failure -j $(JOBS) -L core

test-asan: deps
	cmake -S . -B build-asan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug \
	  -DQUELBY_SANITIZE=address,undefined -DQUELBY_WERROR=ON
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS="detect_leaks=1" UBSAN_OPTIONS="print_stacktrace=1" \
	  ctest --output-on-failure -j $(JOBS)

# The commit the benchmarks compare today's figures with: the one before links became a seam of
# their own. Its quelby-cli and GUI benchmark are built under $(BUILD)/baseline, once.
BASELINE   ?= 35177ff

bench: build
	base=$$(JOBS=$(JOBS) bench/build-baseline $(BASELINE) $(BUILD)/baseline quelby-cli \
	  quelby-bench-gui) && \
	$(BUILD)/bench/quelby-bench --baseline-cli $$base/src/cli/quelby-cli && \
	echo "GUI, before ($(BASELINE)):" && QT_QPA_PLATFORM=offscreen $$base/bench/quelby-bench-gui && \
	echo "GUI, after:" && QT_QPA_PLATFORM=offscreen $(BUILD)/bench/quelby-bench-gui

# A Debian package of the install tree (build/quelby_<version>_<arch>.deb); check-package also
# installs, tries and removes it (as root).
package: build
	cmake --build $(BUILD) --target package

check-package: build
	scripts/check-package $(BUILD)

# The pictures of the README and the user guide (docs/screenshots/), from the program polling
# the test peer, rendered offscreen.
screenshots: build
	cmake --build $(BUILD) --target quelby-screenshots
	QT_QPA_PLATFORM=offscreen $(BUILD)/quelby-screenshots docs/screenshots

# Rewrites the files in the project's style; format-check only says which differ.
format: deps
	clang-format -i $(FORMATTED)

format-check: deps
	@clang-format --dry-run --Werror $(FORMATTED) && echo "$(words $(FORMATTED)) files in style"

clean:
	rm -rf $(BUILD) build-tsan build-asan
