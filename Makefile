# The two commands a new machine needs: `make demo` and `make test`.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: setup build demo test bench clean

setup:
	bash scripts/setup.sh

build: setup
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Dev >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

# The quickstart runs in a fresh folder that is kept, so its files can be looked at after.
demo: build
	@d=$$(mktemp -d -t sorbel-demo-XXXXXX) && cd $$d && $(CURDIR)/$(BUILD)/bin/sorbel-runner quickstart; \
	rc=$$?; echo "demo folder: $$d"; exit $$rc

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# Benchmarks measure the optimised build, in a folder of their own.
bench: setup
	cmake -S . -B $(BUILD)-release -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build $(BUILD)-release -j $(JOBS)
	BUILD=$(BUILD)-release bash bench/run.sh

clean:
	rm -rf $(BUILD) $(BUILD)-release
