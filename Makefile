# The commands a newcomer needs:
#   make run      builds what the local world runs and starts the app in it (scripts/run-world.sh)
#   make test     builds everything and runs every test
#   make package  builds the release .deb in build-package/ and checks it with lintian
# Each installs what is missing first.

BUILD ?= build
PACKAGE_BUILD ?= build-package
JOBS ?= $(shell nproc)
# More settings for the package's build, such as the fleet's real keys:
#   make package PACKAGE_SETTINGS="-DLUMARIS_FLEET_KEY=<id>:<hex> -DLUMARIS_PSK_TEXT=<text>"
PACKAGE_SETTINGS ?=

# What `make run` starts: the program, the helper, the stand-in API and the
# world tool, gathered in one target (tests, fuzz targets and benchmarks are
# left for `make test`).
RUN_TARGETS := local_world_run
# What the package holds besides what `cmake --install` takes from them.
PACKAGE_TARGETS := lumaris lumaris-helper lumaris_package_files

# CI's build (.ci/run sets CI=true) keeps line tables as its debug info, so a
# crash's backtrace still names files and lines, and compiles about a fifth
# faster than with full debug info (docs/building.md). `make run` and
# `make package` keep the build type's own flags.
ifeq ($(CI),true)
CONFIGURE_SETTINGS += -DLUMARIS_DEBUG_INFO=lines
endif

# Let ccache hit across clones in different folders (CI builds a fresh clone).
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := true

.PHONY: deps configure build run test package clean

deps:
	@scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CONFIGURE_SETTINGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: configure
	@cmake --build $(BUILD) -j $(JOBS) --target $(RUN_TARGETS)
	@BUILD=$(BUILD) scripts/run-world.sh

test: build
	@ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# A release build of its own (no development keys, no automation server),
# with the distribution's hardening flags (dpkg-buildflags): the helper runs
# as root.
package:
	@scripts/install-deps.sh --package
	@eval "$$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)" && \
	  cmake -S . -B $(PACKAGE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMARIS_MODE=release \
	    -DCMAKE_CXX_FLAGS="$$CXXFLAGS $$CPPFLAGS" -DCMAKE_EXE_LINKER_FLAGS="$$LDFLAGS" \
	    -DCMAKE_SHARED_LINKER_FLAGS="$$LDFLAGS" $(PACKAGE_SETTINGS) >/dev/null
	@cmake --build $(PACKAGE_BUILD) -j $(JOBS) --target $(PACKAGE_TARGETS)
	@scripts/make-package.sh $(PACKAGE_BUILD)

clean:
	rm -rf $(BUILD) $(PACKAGE_BUILD)
