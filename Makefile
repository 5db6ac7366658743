# The two commands of the README. Each installs what is missing, builds, and runs.
BUILD ?= build-run
LISTEN ?= 0.0.0.0:8088
ARGS ?=

.PHONY: run test bench build

build:
	scripts/setup.sh run
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDROPWELL_TESTS=OFF >/dev/null
	cmake --build $(BUILD) -j $$(nproc) --target tavik-dropwell

run: build
	$(BUILD)/tavik-dropwell -listen $(LISTEN) $(ARGS)

test:
	scripts/setup.sh test
	scripts/test.sh

bench:
	scripts/setup.sh bench
	bench/run.sh
