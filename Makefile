# Build, test and demo entry points. `make test` and `make demo` install what
# is missing with apt-get (Debian), so both work on a fresh machine.
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=

# Debian packages: the door and the demo host need only a compiler and CMake;
# the tests need GoogleTest and the real programs they run the door against.
PACKAGES = cmake g++ make libgtest-dev socat inetutils-telnetd inetutils-telnet busybox-static tmux \
	iproute2 rsh-redone-server lrzsz openssh-client openssh-server dpkg-dev lintian man-db
SUDO = $(shell [ "$$(id -u)" = 0 ] || echo sudo)

.PHONY: all deps deps-door deps-deb build configure-door test test-plain test-asan test-tsan \
	test-package demo install uninstall deb clean bench fuzz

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
	$(DEB_MISSING) \
	$(INSTALL_MISSING)

# The package needs Debian's tools for it, and its check lintian and man.
DEB_MISSING = command -v dpkg-shlibdeps >/dev/null || missing="$$missing dpkg-dev"; \
	command -v lintian >/dev/null || missing="$$missing lintian"; \
	command -v man >/dev/null || missing="$$missing man-db";

deps-deb:
	@$(DOOR_MISSING) $(DEB_MISSING) $(INSTALL_MISSING)

build: deps
	cmake -S . -B $(BUILD) -DVARNEL_TESTS=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

# `make demo` and `make install` build only what they need (the door, and the
# demo host): no GoogleTest, no test program. A build directory that already
# has the tests keeps them; they just aren't built here.
configure-door: deps-door
	cmake -S . -B $(BUILD) $(if $(wildcard $(BUILD)/CMakeCache.txt),,-DVARNEL_TESTS=OFF) $(CMAKE_FLAGS)

# The whole suite runs three times: a plain build, AddressSanitizer with
# UBSan, and ThreadSanitizer. A sanitizer report fails the test that caused it.
SANITIZER_ENV = ASAN_OPTIONS=abort_on_error=1:detect_leaks=1 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

test: test-plain test-asan test-tsan test-package

test-plain: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-asan test-tsan: test-%: deps
	cmake -S . -B build-$* -DVARNEL_TESTS=ON -DVARNEL_SANITIZE=$(if $(filter asan,$*),address,thread)
	cmake --build build-$* -j $(JOBS)
	cd build-$* && $(SANITIZER_ENV) ctest --output-on-failure -j $(JOBS) -LE load

demo: configure-door
	cmake --build $(BUILD) -j $(JOBS) --target varnel demohost
	./tools/demo.sh $(BUILD)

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
# in build-fuzz and run FUZZ_SECONDS each; fails on any crash or broken
# invariant. Installs clang and its fuzzer runtime when they are missing.
FUZZ_SECONDS ?= 60
fuzz:
	@probe=$$(mktemp -d); \
	printf 'extern "C" int LLVMFuzzerTestOneInput(const char*, unsigned long) { return 0; }\n' \
	  > $$probe/probe.cpp; \
	if ! command -v cmake >/dev/null || ! clang++ -fsanitize=fuzzer,address,undefined \
	    $$probe/probe.cpp -o $$probe/probe >/dev/null 2>&1; then \
	  echo "installing: cmake clang libclang-rt-dev"; \
	  $(SUDO) apt-get update && DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y \
	    cmake clang libclang-rt-dev; \
	fi; \
	rm -rf $$probe
	FUZZ_SECONDS=$(FUZZ_SECONDS) JOBS=$(JOBS) ./fuzz/run.sh

# What `make install` puts under PREFIX, and `make uninstall` takes away.
DOCS = README.md docs/sysop.md docs/bbs-setup.md docs/performance.md docs/robustness.md
DOCDIR = $(DESTDIR)$(PREFIX)/share/doc/varnel

install: configure-door
	cmake --build $(BUILD) -j $(JOBS) --target varnel
	install -d $(DESTDIR)$(PREFIX)/bin $(DESTDIR)$(PREFIX)/share/man/man1 $(DOCDIR)
	install -m 755 $(BUILD)/varnel $(DESTDIR)$(PREFIX)/bin/varnel
	install -m 644 man/varnel.1 $(DESTDIR)$(PREFIX)/share/man/man1/varnel.1
	install -m 644 $(DOCS) $(DOCDIR)/

uninstall:
	rm -f $(DESTDIR)$(PREFIX)/bin/varnel $(DESTDIR)$(PREFIX)/share/man/man1/varnel.1
	rm -f $(addprefix $(DOCDIR)/,$(notdir $(DOCS)))
	-rmdir $(DOCDIR) 2>/dev/null

# The Debian package, from an optimised build of its own (build-deb), checked
# with lintian: build-deb/varnel_<version>_<arch>.deb. `make test` installs it
# into a scratch root and removes it again (test-package).
DEB_BUILD ?= build-deb
deb: deps-deb
	cmake -S . -B $(DEB_BUILD) -DCMAKE_BUILD_TYPE=Release -DVARNEL_TESTS=OFF \
	  "-DCMAKE_CXX_FLAGS=-D_FORTIFY_SOURCE=2" "-DCMAKE_EXE_LINKER_FLAGS=-Wl,-z,relro,-z,now" \
	  $(CMAKE_FLAGS)
	cmake --build $(DEB_BUILD) -j $(JOBS) --target varnel
	deb=$$(./tools/make-deb.sh $(DEB_BUILD)) && echo "$$deb" && \
	  lintian --fail-on error "$$deb"

test-package: deb
	./tools/test-package.sh $(DEB_BUILD)

clean:
	rm -rf $(BUILD) build-*
