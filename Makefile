# make test: install what is missing, configure, build, run every test, print what they cost.
# make bench: build and run every benchmark in bench/.
# make test-asan: the whole test suite under ASan and UBSan, in build-asan/.
# make fuzz NAME=<harness> SECONDS=<n>: fuzz one harness of fuzz/ under ASan and UBSan.
# make run: install what is missing, build the server and start it in the foreground on ./data.
BUILD_DIR ?= build
BENCH_DIR ?= build-bench
ASAN_DIR ?= build-asan
FUZZ_DIR ?= build-fuzz
SANITIZE := -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer
DATA_DIR ?= $(CURDIR)/data
NAME ?=
SECONDS ?= 60
JOBS ?= $(shell nproc)
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

.PHONY: test bench deps build clean test-asan fuzz run

deps:
	@./scripts/install-deps.sh

$(BUILD_DIR)/build.ninja: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja

build: deps
	@[ -f $(BUILD_DIR)/build.ninja ] || cmake -S . -B $(BUILD_DIR) -G Ninja
	cmake --build $(BUILD_DIR) -j $(JOBS)

# The server makes the data directory 0700 on its first start.
run: deps
	@[ -f $(BUILD_DIR)/build.ninja ] || cmake -S . -B $(BUILD_DIR) -G Ninja
	cmake --build $(BUILD_DIR) -j $(JOBS) --target kvoril kvoril-query kvorilsh
	exec $(BUILD_DIR)/src/kvoril/kvoril --data-dir $(DATA_DIR)

# The summed job seconds go into every log, so a build that grows costly shows at once; so do
# the test seconds and the slowest tests after the run. The exit code is ctest's.
test: build
	@./scripts/build-profile.sh --summary $(BUILD_DIR)
	@rm -f $(BUILD_DIR)/Testing/ctest-junit.xml; start=$$(date +%s); rc=0; \
	echo ctest --test-dir $(BUILD_DIR) -j $(JOBS) --output-on-failure --no-tests=error; \
	ctest --test-dir $(BUILD_DIR) -j $(JOBS) --output-on-failure --no-tests=error \
	  --output-junit $(abspath $(BUILD_DIR))/Testing/ctest-junit.xml || rc=$$?; \
	./scripts/test-budget.py $(BUILD_DIR)/Testing/ctest-junit.xml $$(($$(date +%s) - start)) || true; \
	exit $$rc

bench: deps
	@[ -f $(BENCH_DIR)/build.ninja ] || cmake -S . -B $(BENCH_DIR) -G Ninja -DKVORIL_BENCH=ON
	cmake --build $(BENCH_DIR) -j $(JOBS)
	@set -e; for b in $(BENCH_DIR)/bench/*_bench; do echo "== $$b"; $$b; done

test-asan: deps
	@[ -f $(ASAN_DIR)/build.ninja ] || cmake -S . -B $(ASAN_DIR) -G Ninja \
	  -DCMAKE_C_FLAGS="$(SANITIZE)" -DCMAKE_CXX_FLAGS="$(SANITIZE)" \
	  -DCMAKE_EXE_LINKER_FLAGS="$(SANITIZE)"
	cmake --build $(ASAN_DIR) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:verify_asan_link_order=0 UBSAN_OPTIONS=print_stacktrace=1 \
	  LSAN_OPTIONS=suppressions=$(CURDIR)/scripts/lsan.supp \
	  ctest --test-dir $(ASAN_DIR) -j $(JOBS) --output-on-failure --no-tests=error

fuzz: deps
	@[ -n "$(NAME)" ] || { echo "usage: make fuzz NAME=<harness> SECONDS=<n>"; ls fuzz/*_fuzz.cc; exit 2; }
	FUZZ_BUILD_DIR=$(CURDIR)/$(FUZZ_DIR) JOBS=$(JOBS) ./scripts/fuzz.sh $(NAME) $(SECONDS)

clean:
	rm -rf $(BUILD_DIR) $(BENCH_DIR) $(ASAN_DIR) $(FUZZ_DIR)
