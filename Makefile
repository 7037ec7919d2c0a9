# The two commands a newcomer needs:
#   make run    builds what the local world runs and starts the app in it (scripts/run-world.sh)
#   make test   builds and runs every test
# Each installs what is missing first.

BUILD ?= build
JOBS ?= $(shell nproc)

# What `make run` starts: the program, the helper, the stand-in API and the
# world tool (tests, fuzz targets and benchmarks are left for `make test`).
RUN_TARGETS := lumaris lumaris-helper standin-api local_world

# Let ccache hit across clones in different folders (CI builds a fresh clone).
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := true

.PHONY: deps configure build run test clean

deps:
	@scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: configure
	@cmake --build $(BUILD) -j $(JOBS) --target $(RUN_TARGETS)
	@BUILD=$(BUILD) scripts/run-world.sh

test: build
	@ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD)
