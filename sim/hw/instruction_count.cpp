#include "hw/instruction_count.h"

#include "nt/host_threads.h"

#if defined(__has_include)
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define SIM_HW_HAVE_CALLGRIND 1
#endif
#endif

namespace sim::hw {

namespace {

// Every register access and run of the chip passes here: the static model reaches them without a
// call to look them up (the library is loaded with the program, never opened later).
[[gnu::tls_model("initial-exec")]] thread_local bool t_counting = false;
[[gnu::tls_model("initial-exec")]] thread_local int t_depth = 0;  // chip-model entries open on this thread

// Collection is on exactly while the thread counts and runs outside the chip model.
bool Collecting() { return t_counting && t_depth == 0; }

// Applies `change` and toggles collection when that flips whether the thread collects.
template <class F>
void Change(F&& change) {
  const bool before = Collecting();
  change();
  if (Collecting() != before) {
#ifdef SIM_HW_HAVE_CALLGRIND
    CALLGRIND_TOGGLE_COLLECT;
#endif
  }
}

// A thread's next use starts neither counting nor inside the chip model.
const sim::nt::ThreadReset kResetCounting([] {
  Change([] {
    t_counting = false;
    t_depth = 0;
  });
});

}  // namespace

bool InstructionCountAvailable() {
#ifdef SIM_HW_HAVE_CALLGRIND
  return RUNNING_ON_VALGRIND != 0;
#else
  return false;
#endif
}

void BeginCountingInstructions() {
  Change([] { t_counting = true; });
}

void EndCountingInstructions() {
  Change([] { t_counting = false; });
}

ChipModelScope::ChipModelScope() {
  Change([] { ++t_depth; });
}

ChipModelScope::~ChipModelScope() {
  Change([] { --t_depth; });
}

}  // namespace sim::hw
