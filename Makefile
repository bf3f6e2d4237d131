# Front door of the build: `make run ARGS="recv /tmp/incoming"` builds and runs
# the program (only the program), `make test` builds and runs every test. Both install missing
# Debian packages first (scripts/install-deps.sh). `make release` builds the
# binary to carry (only the C library shared), `make install PREFIX=...` installs
# it with its manual page, `make deb` packs it into a Debian package.

BUILD ?= build
SAN_BUILD ?= build-asan
RELEASE_BUILD ?= build-release
PREFIX ?= /usr/local
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps build run test test-asan release install deb clean

all: build

deps:
	@scripts/install-deps.sh

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

# Only the program and what it links: no tests, no micro-benchmarks.
run: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target karvelo
	./$(BUILD)/karvelo $(ARGS)

# Every test, the interoperability tests against the independent peer too:
# the peer is installed first where npm can; any test that skipped is named
# at the end.
test: build
	@scripts/interop-peer.sh
	@ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS); status=$$?; \
	  scripts/test-summary.sh $(BUILD); exit $$status

$(SAN_BUILD)/build.ninja:
	cmake -S . -B $(SAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKARVELO_SANITIZE=ON \
	  -DKARVELO_BENCH=OFF

test-asan: deps $(SAN_BUILD)/build.ninja
	cmake --build $(SAN_BUILD) -j $(JOBS)
	@scripts/interop-peer.sh
	@ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(SAN_BUILD) --output-on-failure -j $(JOBS); status=$$?; \
	  scripts/test-summary.sh $(SAN_BUILD); exit $$status

$(RELEASE_BUILD)/build.ninja:
	cmake -S . -B $(RELEASE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DKARVELO_STATIC=ON -DKARVELO_TESTS=OFF

release: deps $(RELEASE_BUILD)/build.ninja
	cmake --build $(RELEASE_BUILD) -j $(JOBS) --target karvelo

install: release
	cmake --install $(RELEASE_BUILD) --prefix $(PREFIX) --strip

deb: release
	cd $(RELEASE_BUILD) && cpack -G DEB

clean:
	rm -rf $(BUILD) $(SAN_BUILD) $(RELEASE_BUILD)
