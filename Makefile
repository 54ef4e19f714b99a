# Build, test and demo entry points, over the CMake presets (CMakePresets.json):
#   make build    the program and every test (preset plain, in build/); installs nothing
#   make deps     installs with apt-get (Debian) what the tests and the package need
#   make test     deps, the plain build, every test (fuzz corpora replayed) and the package check
#   make check    make test, then the whole suite under ASan+UBSan and under TSan
#   make fuzz     the libFuzzer targets, each FUZZ_SECONDS (default 60)
#   make format-check   clang-format on the lines changed since the merge-base with main
# `make demo` and `make install` need only cmake and g++.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=
# WERROR=ON turns every warning into an error (CI, and `make check`).
WERROR ?= OFF
CONFIGURE_FLAGS = -DVARNEL_WERROR=$(WERROR) $(CMAKE_FLAGS)
SUDO = $(shell [ "$$(id -u)" = 0 ] || echo sudo)

.PHONY: all deps deps-door deps-deb deps-fuzz build test test-plain check test-asan test-tsan \
	test-package demo install uninstall deb clean bench fuzz format-check

PREFIX ?= /usr/local
DESTDIR ?=

all: build

# INSTALL_MISSING: a shell snippet that installs the packages named in $$missing.
INSTALL_MISSING = if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  $(SUDO) apt-get update && DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y $$missing; \
	fi
DOOR_MISSING = missing=""; \
	command -v cmake >/dev/null || missing="$$missing cmake"; \
	command -v g++ >/dev/null || missing="$$missing g++";

deps-door:
	@$(DOOR_MISSING) $(INSTALL_MISSING)

# The tests need GoogleTest and the real programs they run the door against
# (termrec and asciinema play the door's recordings back).
deps:
	@$(DOOR_MISSING) \
	[ -f /usr/include/gtest/gtest.h ] || missing="$$missing libgtest-dev"; \
	command -v socat >/dev/null || missing="$$missing socat"; \
	[ -x /usr/sbin/telnetd ] || missing="$$missing inetutils-telnetd"; \
	command -v telnet >/dev/null || missing="$$missing inetutils-telnet"; \
	/bin/busybox --list 2>/dev/null | grep -qx telnetd || missing="$$missing busybox-static"; \
	command -v tmux >/dev/null || missing="$$missing tmux"; \
	{ [ -x /usr/sbin/ip ] || [ -x /sbin/ip ] || [ -x /usr/bin/ip ] || [ -x /bin/ip ]; } || \
	  missing="$$missing iproute2"; \
	[ -x /usr/sbin/in.rlogind ] || missing="$$missing rsh-redone-server"; \
	command -v sz >/dev/null || missing="$$missing lrzsz"; \
	command -v ssh >/dev/null || missing="$$missing openssh-client"; \
	[ -x /usr/sbin/sshd ] || missing="$$missing openssh-server"; \
	command -v termcat >/dev/null || missing="$$missing termrec"; \
	command -v asciinema >/dev/null || missing="$$missing asciinema"; \
	$(DEB_MISSING) \
	$(INSTALL_MISSING)

# The package needs Debian's tools for it, and its check lintian and man.
DEB_MISSING = command -v dpkg-shlibdeps >/dev/null || missing="$$missing dpkg-dev"; \
	command -v lintian >/dev/null || missing="$$missing lintian"; \
	command -v man >/dev/null || missing="$$missing man-db";

deps-deb:
	@$(DOOR_MISSING) $(DEB_MISSING) $(INSTALL_MISSING)

# clang with its sanitizer and fuzzer runtimes (libclang-rt-dev), probed by
# building an empty fuzz target.
deps-fuzz:
	@probe=$$(mktemp -d); \
	printf 'extern "C" int LLVMFuzzerTestOneInput(const char*, unsigned long) { return 0; }\n' \
	  > $$probe/probe.cpp; \
	$(DOOR_MISSING) \
	clang++ -fsanitize=fuzzer,address,undefined $$probe/probe.cpp -o $$probe/probe \
	  >/dev/null 2>&1 || missing="$$missing clang libclang-rt-dev"; \
	rm -rf $$probe; \
	$(INSTALL_MISSING)

build:
	cmake --preset plain $(CONFIGURE_FLAGS)
	cmake --build --preset plain -j $(JOBS)

# One build, every test: unit, end-to-end, load, the fuzz corpora (labels in
# the README), then the package.
test: deps test-plain test-package

test-plain: build
	ctest --preset plain -j $(JOBS)

# The suite twice more, under the sanitizers (the load test left out: a
# hundred sanitized doors measure the sanitizer). A report fails the test
# that caused it.
check: WERROR = ON
check: test test-asan test-tsan

test-asan test-tsan: test-%: deps
	cmake --preset $* $(CONFIGURE_FLAGS)
	cmake --build --preset $* -j $(JOBS)
	ctest --preset $* -j $(JOBS)

demo: deps-door
	cmake --preset plain $(if $(wildcard build/CMakeCache.txt),,-DVARNEL_TESTS=OFF) $(CMAKE_FLAGS)
	cmake --build --preset plain -j $(JOBS) --target varnel demohost
	./tools/demo.sh build

# The door against socat on a pseudo-terminal and a loopback host, from an
# optimised build of its own; BENCH_ARGS go to the driver (e.g. --reps 5).
# strace counts the kernel calls per MiB; without it that row says "not
# measured" and the rest still runs.
BENCH_BUILD ?= build-bench
BENCH_ARGS ?=
bench: deps
	@command -v strace >/dev/null || { echo "installing: strace"; \
	  $(SUDO) apt-get update && DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y strace; } || \
	  echo "strace could not be installed: kernel calls per MiB are not measured"
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target varnel
	$(CXX) -std=c++20 -O2 -Wall -Wextra -Wshadow -pthread -o $(BENCH_BUILD)/relay_bench \
	  bench/relay_bench.cpp -lutil
	$(BENCH_BUILD)/relay_bench --varnel $(BENCH_BUILD)/varnel $(BENCH_ARGS)

# libFuzzer targets over the parsers (fuzz/), built with clang, ASan and UBSan
# (preset fuzz, in build-fuzz); each runs over its corpus, then FUZZ_SECONDS
# on fresh inputs. Fails on any crash or broken invariant.
FUZZ_SECONDS ?= 60
fuzz: deps-fuzz
	FUZZ_SECONDS=$(FUZZ_SECONDS) JOBS=$(JOBS) ./fuzz/run.sh

# clang-format on the lines changed since the merge-base with main (the
# whole tree is not held to it): FORMAT_BASE=<commit> to compare with another.
format-check:
	./tools/format-check.sh

# What `make install` puts under PREFIX, and `make uninstall` takes away.
DOCS = README.md docs/sysop.md docs/bbs-setup.md docs/performance.md docs/robustness.md
DOCDIR = $(DESTDIR)$(PREFIX)/share/doc/varnel
# The wrapper scripts and units of docs/bbs-setup.md, as the package has them.
EXAMPLES = $(wildcard examples/bbs/*)

install: deps-door
	cmake --preset release $(CMAKE_FLAGS)
	cmake --build --preset release -j $(JOBS)
	install -d $(DESTDIR)$(PREFIX)/bin $(DESTDIR)$(PREFIX)/share/man/man1 $(DOCDIR)
	install -m 755 build-release/varnel $(DESTDIR)$(PREFIX)/bin/varnel
	install -m 644 man/varnel.1 $(DESTDIR)$(PREFIX)/share/man/man1/varnel.1
	install -m 644 $(DOCS) $(DOCDIR)/
	install -d $(DOCDIR)/examples/bbs
	install -m 644 $(EXAMPLES) $(DOCDIR)/examples/bbs/

uninstall:
	rm -f $(DESTDIR)$(PREFIX)/bin/varnel $(DESTDIR)$(PREFIX)/share/man/man1/varnel.1
	rm -f $(addprefix $(DOCDIR)/,$(notdir $(DOCS)))
	rm -f $(addprefix $(DOCDIR)/examples/bbs/,$(notdir $(EXAMPLES)))
	-rmdir $(DOCDIR)/examples/bbs $(DOCDIR)/examples 2>/dev/null
	-rmdir $(DOCDIR) 2>/dev/null

# The Debian package, from the release preset's build (optimised, hardened,
# in build-release), checked with lintian:
# build-release/varnel_<version>_<arch>.deb. `make test` installs it into a
# scratch root and removes it again (test-package).
deb: deps-deb
	cmake --preset release $(CONFIGURE_FLAGS)
	cmake --build --preset release -j $(JOBS)
	deb=$$(./tools/make-deb.sh build-release) && echo "$$deb" && \
	  lintian --fail-on error "$$deb"

test-package: deb
	./tools/test-package.sh build-release

clean:
	rm -rf build build-*
