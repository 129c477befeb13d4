# The two commands a newcomer needs: `make demo` and `make test` (PRESET=asan for the sanitizers).
PRESET ?= default
JOBS   ?= $(shell nproc)
BUILD  := build/$(PRESET)

PACKAGES := cmake ninja-build clang lld libclang-rt-14-dev llvm g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev \
            nlohmann-json3-dev libpng-dev libfreetype-dev fonts-dejavu-core fonts-liberation2 valgrind

.PHONY: all deps configure build test demo bench bench-instructions fuzz clean

all: build

deps:
	@missing=""; for p in $(PACKAGES); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q 'install ok installed' || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  if [ "$$(id -u)" = 0 ]; then SUDO=""; else SUDO=sudo; fi; \
	  $$SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq $$missing; \
	fi

configure: deps
	@cmake --preset $(PRESET) >/dev/null

build: configure
	@cmake --build --preset $(PRESET) -j $(JOBS)

# The preset's test settings (time-outs, the sanitizers' options) apply to every run.
test: build
	@ctest --preset $(PRESET) -j $(JOBS)

demo: build
	@$(BUILD)/apps/tessivo/tessivo demo
	@$(BUILD)/apps/tessivo/tessivo demo array

bench: build
	@cmake --build --preset $(PRESET) -j $(JOBS) --target benchmarks
	@for b in $(BUILD)/bench/*_bench; do [ -x "$$b" ] && "$$b"; done; true

# The fuzz programs, each for its own count of inputs; SEED=N and COUNT=N change the run (the same seed and
# count run the same inputs). `make test` runs each for a short count. The escape fuzzer runs once per seed
# of ESCAPE_SEEDS (SEED and the fifteen after it unless given): a program's rare sequence of escapes (a
# register write that stops the engine, then a call that waits for it) takes many seeds to meet.
SEED ?= 1
ESCAPE_SEEDS ?= $(shell seq $(SEED) $$(($(SEED) + 15)))
fuzz: build
	@for f in $(BUILD)/fuzz/*_fuzz; do \
	  case "$$f" in *escape_fuzz) seeds="$(ESCAPE_SEEDS)";; *) seeds="$(SEED)";; esac; \
	  for s in $$seeds; do "$$f" --seed=$$s $(if $(COUNT),--count=$(COUNT)) --gtest_brief=1 || exit 1; done; \
	done

# Instructions per call outside the chip model, counted by callgrind (counters instructions_ratio): the
# display driver's fills and copies against its blits switched off, the spanning driver's calls on the
# array rig against the engine's software path. Callgrind's dumps stay in $(BUILD)/callgrind. Under
# callgrind the simulated kernel reserves less address space (callgrind's limit), the program's own
# mappings stay above the 32-bit user range, and the range shares its low pieces with the tool.
# $(1): the benchmark program, $(2): its filter.
callgrind_bench = out=$(BUILD)/callgrind/$(1).out; rm -f $$out $$out.*; \
	TESSIVO_CALLGRIND_OUT=$$out TESSIVO_KERNEL_SPACE_GB=16 TESSIVO_USER_RANGE_SHARED=1 \
	  valgrind -q --tool=callgrind --aspace-minaddr=0x80000000 --collect-atstart=no --dump-instr=no \
	  --callgrind-out-file=$$out $(BUILD)/bench/$(1) '--benchmark_filter=$(2)' --benchmark_min_time=0
bench-instructions: build
	@cmake --build --preset $(PRESET) -j $(JOBS) --target benchmarks
	@mkdir -p $(BUILD)/callgrind
	@$(call callgrind_bench,torquine_bench,^BM_(Fill|Copy)$$)
	@$(call callgrind_bench,sembrile_bench,^BM_Span)

clean:
	rm -rf build
