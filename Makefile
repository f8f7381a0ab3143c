# The two commands of the README: `make run` and `make test`. Both install what the build, the
# tests and the demonstration need; the owner's `make release` and `make install` install only
# what the programs' build and run need (scripts/install-deps).
JOBS ?= $(shell nproc)
BUILD ?= build
RELEASE ?= build-release
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60

.PHONY: deps build-deps run-deps test build run bench release install uninstall install-check fuzz clean format fft-wisdom

deps:
	@bash scripts/install-deps test

build-deps:
	@bash scripts/install-deps build

run-deps:
	@bash scripts/install-deps run

# The test build keeps line tables only (-g1): the sanitizers' reports still name file and line,
# and full debug information costs an eighth of the compile time.
$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DVESK_SANITIZE=ON

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 300

# The demonstration: the whole system on loopback, kindrel with the fake cloud, the relay, the
# simulated Zarn and the user's page (scripts/run-demo).
run: build
	@bash scripts/run-demo $(BUILD)

$(RELEASE)/build.ninja:
	cmake -S . -B $(RELEASE) -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE=-O2 -DVESK_TESTS=OFF

# The programs as shipped: optimised, no sanitizers, the service name set.
release: build-deps $(RELEASE)/build.ninja
	cmake --build $(RELEASE) -j $(JOBS) --target kindrel_main vesk_main

# The service on this computer: the release programs into the install folder and the systemd
# unit, enabled at boot (scripts/install-service; DESTDIR installs below another root).
install: release
	@bash scripts/install-service $(RELEASE)

# What `make install` added, removed again; the credentials, settings, log and wisdom cache in the
# install folder stay unless PURGE=1 (scripts/uninstall-service; DESTDIR as for install).
uninstall:
	@bash scripts/uninstall-service $(if $(filter 1,$(PURGE)),--purge)

# The owner's install on a fresh Debian 12 guest, booted with systemd and only loopback, which
# runs the README's owner steps and a radio session with the test build's simulated radio
# (scripts/install-check, docs/install-check.md; as root).
GUEST ?= /var/tmp/install-check
install-check: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target radiosim
	BUILD=$(BUILD) JOBS=$(JOBS) bash scripts/install-check $(GUEST)

# The same build with the benchmarks on; the programs' objects are the release's.
bench: deps $(RELEASE)/build.ninja
	cmake -S . -B $(RELEASE) -DVESK_BENCH=ON
	cmake --build $(RELEASE) -j $(JOBS)
	@/usr/bin/python3 scripts/bench $(RELEASE)

# FFTW's wisdom for this machine, once: the transforms' fastest plans, into the installed wisdom
# cache (scripts/fft-wisdom; the install's unit quelda-fft-wisdom does the same in the background).
fft-wisdom: run-deps
	@bash scripts/fft-wisdom

# Coverage-guided fuzzing, then a replay of what it kept under the test build (scripts/fuzz).
fuzz: deps $(BUILD)/build.ninja
	JOBS=$(JOBS) bash scripts/fuzz $(FUZZ_BUILD) $(FUZZ_SECONDS) $(BUILD)

format:
	git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

clean:
	rm -rf $(BUILD) $(RELEASE) $(FUZZ_BUILD)
