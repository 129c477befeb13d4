// Counting the instructions a caller of the chip spends around it (the benchmarks' instruction counts,
// run under callgrind with collection off at start): a thread that counts collects its own instructions
// between Begin and End, except while it runs inside the chip model (register accesses, the chip's
// timed work). Outside callgrind nothing is collected and these calls only keep the bookkeeping.
#pragma once

namespace sim::hw {

// True when the process runs under the instruction counter.
bool InstructionCountAvailable();
// Starts and stops collecting the calling thread's instructions (a second Begin before End changes
// nothing).
void BeginCountingInstructions();
void EndCountingInstructions();

// Placed at each entry into the chip model: while the thread counts, collection pauses from the
// outermost entry until it returns.
class ChipModelScope {
 public:
  ChipModelScope();
  ~ChipModelScope();
  ChipModelScope(const ChipModelScope&) = delete;
  ChipModelScope& operator=(const ChipModelScope&) = delete;
};

}  // namespace sim::hw
