# make run: install what is missing, build and start the program.
# make test: install what is missing, build with sanitizers, run every test and check the format.
# make tsan: build with ThreadSanitizer and run the native tests but the desktop program's.
# make bench: build optimised and run the benchmarks.
# make crash-test: kill a run hundreds of times, and cut the power under it hundreds of times,
# and check that no file loses its record.
# make install / make uninstall (PREFIX, DESTDIR): lay out or take away the program's files.
# make package: build the Debian package; make package-check: install it into a fresh
# Debian root and remove it again.
BUILD ?= build
PREFIX ?= /usr/local
DESTDIR ?=
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: run test deps build-release build-test test-native test-ui tsan crash-test bench clean \
	install uninstall package package-check

deps:
	@bash scripts/install-deps.sh

# The native build builds the page too, whenever one of its sources changed.
build-release: deps
	cmake -S . -B $(BUILD)/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNU_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build $(BUILD)/release -j $(JOBS)

run: build-release
	exec $(BUILD)/release/src/tarnu

install: build-release
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD)/release --prefix "$(PREFIX)"

# Takes away exactly what install laid out under the same PREFIX and DESTDIR, by the list
# that the build of make install wrote.
uninstall:
	@test -f $(BUILD)/release/uninstall.cmake || \
	  { echo "No $(BUILD)/release/uninstall.cmake: run make install (or build-release) first" >&2; exit 1; }
	DESTDIR="$(DESTDIR)" cmake -DPREFIX="$(PREFIX)" -P $(BUILD)/release/uninstall.cmake

package: build-release
	cd $(BUILD)/release && cpack -G DEB
	@ls $(BUILD)/release/tarnu_*.deb

package-check: package
	bash scripts/package-check.sh $(BUILD)/release/tarnu_*.deb

build-test: deps
	cmake -S . -B $(BUILD)/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTARNU_SANITIZE=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD)/asan -j $(JOBS)

test-native: build-test
	cd $(BUILD)/asan && ctest --output-on-failure -j $(JOBS)

test-ui: deps
	@if [ -f scripts/ui-test.sh ]; then bash scripts/ui-test.sh; fi

# The native build has just brought dist/ up to date, so the page's tests take it as built.
# Last, the C++ sources must be as clang-format writes them.
test: test-native
	bash scripts/ui-test.sh --page-built
	bash scripts/check-format.sh

# ThreadSanitizer needs a build of its own (it cannot share one with AddressSanitizer),
# so it is not part of make test. The desktop program's tests (label e2e) stay out:
# GTK and WebKit are not built for it. The first report ends its process and fails the
# test; tests/tsan-suppressions.txt holds the reports of libraries built without it, each
# with its reason.
tsan: deps
	cmake -S . -B $(BUILD)/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTARNU_SANITIZE_THREAD=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD)/tsan -j $(JOBS)
	cd $(BUILD)/tsan && \
	  TSAN_OPTIONS="halt_on_error=1 suppressions=$(CURDIR)/tests/tsan-suppressions.txt $$TSAN_OPTIONS" \
	  ctest --output-on-failure -j $(JOBS) -LE e2e

# The crash test of make test, with thirty times its kills: shared among its six roads,
# two hundred for each, a hundred on one file system and a hundred across two. The roads
# run side by side, each in a process of its own. The power cuts likewise, twenty times
# those of make test: a hundred for each road, shared among its five cases of flush
# model and devices.
CRASH_KILLS ?= 1200
CRASH_CUTS ?= 720
crash-test: build-test
	bash scripts/crash-test.sh $(BUILD)/asan/tests/tarnu_tests $(CRASH_KILLS) $(CRASH_CUTS)

bench: deps
	cmake -S . -B $(BUILD)/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNU_TESTS=OFF -DTARNU_BENCH=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD)/bench -j $(JOBS)
	bash bench/run.sh $(BUILD)/bench

clean:
	rm -rf $(BUILD)
