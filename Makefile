# User-facing commands; thin wrappers over CMake and CTest.
#   make            build (debug, with tests)
#   make install    install what building and running need, build a release build, register
#                   with the browsers
#   make test       install that and what the tests need (packages, and the real claude and
#                   codex into a cache folder), build, run every test
#   make test SANITIZE=address,undefined | SANITIZE=thread
#   make bench      run the benchmarks
#   make fuzz       build and run the fuzz targets for a bounded time
#   make deb        build the Debian package (build/deb/brellox-companion_V_ARCH.deb)
#   make msi        cross-build brellox-companion.exe and its per-user Windows installer
#                   (build/windows-release/brellox-companion-V.msi)
#   make test-windows  cross-build the components and brellox-companion.exe with mingw-w64
#                   (their libraries built from Debian's sources into a cache), run their
#                   tests under Wine

comma := ,
SANITIZE ?=
# One compile per processor, but no more than one per 1.5 GB of available memory: a C++ compile
# of this tree takes up to about a gigabyte, and many cores with too little memory get cc1plus
# killed.
JOBS ?= $(shell scripts/default-jobs)
FUZZ_SECONDS ?= 30
CMAKE_FLAGS ?=
# CMAKE_FLAGS reach cmake through the shell: a list such as -DBRELLOX_EXTENSION_IDS=a;b;c keeps
# its semicolons instead of ending the command.
cmake_flags := $(subst ;,\;,$(CMAKE_FLAGS))

ifeq ($(SANITIZE),)
BUILD_DIR := build/debug
else
BUILD_DIR := build/san-$(subst $(comma),-,$(SANITIZE))
endif


.PHONY: all deps test-deps build release test bench fuzz install deb msi test-windows clean

all: build

deps:
	@scripts/install-deps

# The tests also run the real claude and codex, installed once per machine into a cache folder.
test-deps:
	@scripts/install-deps --test
	@scripts/install-test-clis >/dev/null

# configure DIR, FLAGS: configures the build folder DIR when it is new or was configured with
# other flags (from scratch then, so a flag left out is not kept from before).
configure = scripts/configure-build $(1) -G Ninja $(2) $(cmake_flags)

build: deps
	@$(call configure,$(BUILD_DIR),-DCMAKE_BUILD_TYPE=Debug -DSANITIZE=$(SANITIZE))
	cmake --build $(BUILD_DIR) -j $(JOBS)

# Libraries the sanitizer cannot see into (testing/tsan.supp says which, and why).
test: export TSAN_OPTIONS := suppressions=$(CURDIR)/testing/tsan.supp $(TSAN_OPTIONS)

test: test-deps build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 600

release:
	@$(call configure,build/release,-DCMAKE_BUILD_TYPE=Release)

bench: test-deps release
	cmake --build build/release -j $(JOBS)
	scripts/run-benchmarks build/release

install: deps release
	cmake --build build/release -j $(JOBS) --target brellox-companion
	build/release/brellox-companion install
	install -D -m 644 packaging/brellox-companion.1 \
	  "$${XDG_DATA_HOME:-$$HOME/.local/share}/man/man1/brellox-companion.1"

deb:
	@scripts/install-deps --deb
	JOBS=$(JOBS) scripts/build-deb build/deb

# A release build of the Windows program, and its installer (packaging/windows).
msi:
	scripts/install-deps --windows
	deps=$$(JOBS=$(JOBS) scripts/build-windows-deps) && \
	  cmake -S . -B build/windows-release -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
	    -DCMAKE_BUILD_TYPE=Release -DBRELLOX_WINDOWS_DEPS_DIR="$$deps" $(cmake_flags)
	cmake --build build/windows-release -j $(JOBS) --target brellox-companion-msi

fuzz: test-deps
	scripts/run-fuzz build/fuzz $(FUZZ_SECONDS)

test-windows:
	JOBS=$(JOBS) scripts/test-windows build/windows

clean:
	rm -rf build
