# The two commands a new machine needs: `make demo` and `make test`.
BUILD ?= build
JOBS ?= $(shell nproc)
# Tests wait as well as compute (servers starting, lock and poll timeouts, stops), so twice as
# many as there are processors run at once: with fewer, a core sat idle whenever its test waited.
TEST_JOBS ?= $(shell echo $$(( $(JOBS) * 2 )))

.PHONY: setup build demo test bench clean

setup:
	bash scripts/setup.sh

# Ninja lets the objects of every area compile side by side; with Makefiles each area's objects
# waited for the libraries below it. A build folder made by another generator is configured
# afresh (its objects are rebuilt once).
define configure
	@if [ -f $(1)/CMakeCache.txt ] && ! grep -q '^CMAKE_GENERATOR:INTERNAL=Ninja$$' $(1)/CMakeCache.txt; then \
	  echo "$(1): configured by another generator, configuring again for Ninja"; \
	  rm -rf $(1)/CMakeCache.txt $(1)/CMakeFiles; fi
	cmake -S . -B $(1) -G Ninja -DCMAKE_BUILD_TYPE=$(2) >/dev/null
endef

build: setup
	$(call configure,$(BUILD),Dev)
	cmake --build $(BUILD) -j $(JOBS)

# The quickstart runs in a fresh folder that is kept, so its files can be looked at after.
demo: build
	@d=$$(mktemp -d -t sorbel-demo-XXXXXX) && cd $$d && $(CURDIR)/$(BUILD)/bin/sorbel-runner quickstart; \
	rc=$$?; echo "demo folder: $$d"; exit $$rc

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(TEST_JOBS)

# Benchmarks measure the optimised build, in a folder of their own: one table of every speed
# target, each row measured side by side with its peer.
bench: setup
	$(call configure,$(BUILD)-release,Release)
	cmake --build $(BUILD)-release -j $(JOBS)
	BUILD=$(BUILD)-release bash bench/all.sh

clean:
	rm -rf $(BUILD) $(BUILD)-release
