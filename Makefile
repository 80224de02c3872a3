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

# The summed job seconds and the ten costliest units go into every log, so a build that grows
# costly shows at once, and where; so do
# the test seconds and the slowest tests after the run. The multi-node suites (labels cluster and
# witness) mostly wait on their members' fast clocks: they run in a lane of their own beside the
# other tests, MULTI_JOBS at a time, so on two cores they do not queue behind the CPU-bound ones.
# Their output follows the other lane's. The exit code is the worse of the two ctest runs'. The
# test lists are written first, by one ctest alone: two starting at once on a fresh build would
# both write each test binary's list, and one could read it half written.
MULTI := ^(cluster|witness)$$
MULTI_JOBS ?= $(shell n=$$(( $(JOBS) / 3 )); [ $$n -lt 2 ] && n=2; echo $$n)
test: build
	@./scripts/build-profile.sh --top 10 $(BUILD_DIR)
	@t=$(abspath $(BUILD_DIR))/Testing; mkdir -p $$t; rm -f $$t/ctest-junit.xml $$t/ctest-junit-multi.xml; \
	start=$$(date +%s); rc=0; multi_rc=0; \
	ctest --test-dir $(BUILD_DIR) -N > /dev/null || exit $$?; \
	echo "ctest --test-dir $(BUILD_DIR) -L '$(MULTI)' -j $(MULTI_JOBS), beside -LE '$(MULTI)' -j $(JOBS)"; \
	ctest --test-dir $(BUILD_DIR) -L '$(MULTI)' -j $(MULTI_JOBS) --output-on-failure --no-tests=error \
	  --output-junit $$t/ctest-junit-multi.xml > $$t/multi-node.log 2>&1 & multi=$$!; \
	ctest --test-dir $(BUILD_DIR) -LE '$(MULTI)' -j $(JOBS) --output-on-failure --no-tests=error \
	  --output-junit $$t/ctest-junit.xml || rc=$$?; \
	wait $$multi || multi_rc=$$?; \
	echo "== the multi-node lane"; cat $$t/multi-node.log; \
	./scripts/test-budget.py --wall $$(($$(date +%s) - start)) $$t/ctest-junit.xml $$t/ctest-junit-multi.xml || true; \
	[ $$rc -ne 0 ] && exit $$rc; exit $$multi_rc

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
