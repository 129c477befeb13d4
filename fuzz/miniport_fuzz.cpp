// Malformed requests over every code of the miniport, on the default rig booted with the whole miniport:
// lengths from none to more than any record, contents random with values fields are checked against. The
// requests come as the display drivers and the memory manager send them, so the kernel addresses a caller
// hands over (objects, events, routines, kernel buffers) are left null, as a caller with nothing to give
// leaves them; everything else is anything. No answer may claim more bytes than the caller's output holds,
// nothing may crash or stop the machine, and once the driver's state is reset its pool holds what it held
// before the requests (the blocks the requests hand to their caller given back, as the caller would).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include "booted_miniport.h"
#include "fuzz.h"
#include "mp_dispatch.h"

const fuzz::Program fuzz::kProgram{"miniport_fuzz", 20000, "malformed requests over every miniport code"};

namespace {

// The kernel addresses of a request's input that its callers (kernel components) own: byte offsets.
const std::map<ULONG, std::vector<std::size_t>>& KernelAddresses() {
  static const std::map<ULONG, std::vector<std::size_t>> table = {
      {IOCTL_MP_READ_REGISTRY_VALUE,
       {offsetof(MP_REGISTRY_VALUE_REQUEST, pszValueName), offsetof(MP_REGISTRY_VALUE_REQUEST, pvData)}},
      {IOCTL_MP_WRITE_REGISTRY_VALUE,
       {offsetof(MP_REGISTRY_VALUE_REQUEST, pszValueName), offsetof(MP_REGISTRY_VALUE_REQUEST, pvData)}},
      {IOCTL_MP_REGISTER_EVENT, {offsetof(MP_CLIENT_EVENT_REQUEST, pvEvent)}},
      {IOCTL_MP_SET_CLIENT_EVENT, {offsetof(MP_CLIENT_EVENT_REQUEST, pvEvent)}},
      {IOCTL_MP_REGISTER_INTERRUPT_CLIENT,
       {offsetof(MP_INTERRUPT_CLIENT_REQUEST, pvEventHandle), offsetof(MP_INTERRUPT_CLIENT_REQUEST, pvEngineEvent)}},
      {IOCTL_MP_UNREGISTER_INTERRUPT_CLIENT,
       {offsetof(MP_INTERRUPT_CLIENT_REQUEST, pvEventHandle), offsetof(MP_INTERRUPT_CLIENT_REQUEST, pvEngineEvent)}},
      {IOCTL_MP_REGISTER_TIMESTAMP_WAIT,
       {offsetof(MP_TIMESTAMP_WAIT_REQUEST, pvEngineEvent), offsetof(MP_TIMESTAMP_WAIT_REQUEST, pullWrittenStamp1),
        offsetof(MP_TIMESTAMP_WAIT_REQUEST, pullWrittenStamp2)}},
      {IOCTL_MP_START_FLIP_TIMER, {offsetof(MP_FLIP_TIMER_REQUEST, pFlipRecord)}},
      {IOCTL_MP_DEREFERENCE_OBJECT, {offsetof(MP_OBJECT_REQUEST, pvObject)}},
      {IOCTL_MP_DEREFERENCE_OBJECT2, {offsetof(MP_OBJECT_REQUEST, pvObject)}},
      {IOCTL_MP_SET_EVENT, {offsetof(MP_OBJECT_REQUEST, pvObject)}},
      {IOCTL_MP_SET_EVENT2, {offsetof(MP_OBJECT_REQUEST, pvObject)}},
      {IOCTL_MP_WAIT_OBJECT, {offsetof(MP_WAIT_OBJECT_REQUEST, pvObject)}},
      {IOCTL_MP_CREATE_WORKER_THREAD,
       {offsetof(MP_WORKER_THREAD_REQUEST, pvContext), offsetof(MP_WORKER_THREAD_REQUEST, pfnRoutine)}},
      {IOCTL_MP_WAIT_WORKER_THREAD, {offsetof(MP_WORKER_THREAD, pvThread)}},
      {IOCTL_MP_STORE_CLIENT_BLOCK, {offsetof(MP_CLIENT_HEADER, pvClientRecord)}},
      {IOCTL_MP_ENGINE_RECOVERY, {offsetof(MP_CLIENT_HEADER, pvClientRecord)}},
      {IOCTL_MP_RECOVERY_LOG, {offsetof(MP_RECOVERY_LOG_REQUEST, pvBuffer)}},
      {IOCTL_MP_SET_MM_SETTINGS, {0, sizeof(PVOID), 2 * sizeof(PVOID)}},
      {IOCTL_MP_MAP_PAGE_TO_PROCESS, {offsetof(MP_MAP_PAGE_REQUEST, pvProcess)}},
      {IOCTL_MP_LOCK_PAGEABLE_DATA, {offsetof(MP_PAGEABLE_SECTION, pvAddress)}},
      {IOCTL_MP_SETUP_PCIGART, {offsetof(MP_PCIGART_INFO, pvTable)}},
      {IOCTL_MP_PCIGART_MAP, {offsetof(MP_PCIGART_MAP_REQUEST, pvKernelAddress)}},
      {IOCTL_MP_LOCK_GART_MEMORY,
       {offsetof(MP_LOCK_GART_REQUEST, pvUserAddress), offsetof(MP_LOCK_GART_REQUEST, pvMdl)}},
      {IOCTL_MP_UNLOCK_GART_MEMORY, {offsetof(MP_UNLOCK_GART_REQUEST, pvMdl)}},
      {IOCTL_MP_FREE_MEMORY, {offsetof(MP_MEMORY_ADDRESS, pvAddress)}},
      {IOCTL_MP_FREE_NONPAGED_BLOCK, {offsetof(MP_MEMORY_ADDRESS, pvAddress)}},
      {IOCTL_MP_FREE_VIDEO_MEMORY, {offsetof(MP_MEMORY_BLOCK, pvKernelAddress), offsetof(MP_MEMORY_BLOCK, pvMdl)}},
      {IOCTL_VIDEO_MAP_VIDEO_MEMORY, {0}},
      {IOCTL_VIDEO_UNMAP_VIDEO_MEMORY, {0}},
      {IOCTL_VIDEO_FREE_PUBLIC_ACCESS_RANGES, {0}},
      {IOCTL_VIDEO_SHARE_VIDEO_MEMORY, {offsetof(VIDEO_SHARE_MEMORY, pvRequestedAddress)}},
      {IOCTL_VIDEO_UNSHARE_VIDEO_MEMORY, {offsetof(VIDEO_SHARE_MEMORY, pvRequestedAddress), 0}},
      {IOCTL_MP_AGP_UNMAP_FROM_PROCESS,
       {offsetof(MP_AGP_PROCESS_MAPPING, ulReserved), offsetof(MP_AGP_PROCESS_MAPPING, pvReservation)}},
  };
  return table;
}

// A request's input: random bytes, values checked against here and there, the first dword often the
// length (the size field many records start with), and the kernel addresses of its callers null.
std::vector<std::uint8_t> Input(fuzz::Rng& rng, ULONG code, ULONG length) {
  std::vector<std::uint8_t> in(length);
  const unsigned kind = static_cast<unsigned>(rng.below(4));
  for (auto& b : in) b = kind == 0 ? 0 : static_cast<std::uint8_t>(kind == 1 ? rng.below(4) : rng.next());
  for (ULONG k = 0; k + 4 <= length && rng.chance(2); k += 4 * (1 + static_cast<ULONG>(rng.below(4)))) {
    const std::uint32_t v = rng.interesting32();
    std::memcpy(in.data() + k, &v, 4);
  }
  if (length >= 4 && rng.chance(2)) std::memcpy(in.data(), &length, 4);
  if (const auto it = KernelAddresses().find(code); it != KernelAddresses().end())
    for (std::size_t at : it->second)
      if (at < length) std::memset(in.data() + at, 0, std::min<std::size_t>(sizeof(PVOID), length - at));
  return in;
}

// A block a request handed to its caller is the caller's to give back: the fuzzer frees it as the memory
// manager would, through the free request, so that the reset's balance counts only what the driver keeps.
void GiveBack(fuzz::BootedMiniport& rig, sim::nt::vp::Adapter* adapter, ULONG code,
              const std::vector<std::uint8_t>& answer) {
  PVOID block = nullptr;
  ULONG free_code = 0;
  if (code == IOCTL_MP_ALLOC_MEMORY && answer.size() == MP_MEMORY_ADDRESS_SIZE) {
    MP_MEMORY_ADDRESS a;
    std::memcpy(&a, answer.data(), sizeof a);
    block = a.pvAddress, free_code = IOCTL_MP_FREE_MEMORY;
  } else if (code == IOCTL_MP_ALLOC_NONPAGED_BLOCK && answer.size() == MP_MEMORY_BLOCK_SIZE) {
    MP_MEMORY_BLOCK b;
    std::memcpy(&b, answer.data(), sizeof b);
    block = b.pvKernelAddress, free_code = IOCTL_MP_FREE_NONPAGED_BLOCK;
  }
  if (!block) return;
  const MP_MEMORY_ADDRESS a{block};
  std::vector<std::uint8_t> in(sizeof a);
  std::memcpy(in.data(), &a, sizeof a);
  EXPECT_EQ(rig.Send(adapter, free_code, in, 0), NO_ERROR) << "the block the request handed over could not be freed";
}

ULONG Length(fuzz::Rng& rng) {
  switch (rng.below(6)) {
    case 0: return 0;
    case 1: return static_cast<ULONG>(rng.below(17));
    case 2: return 4 * static_cast<ULONG>(rng.below(40));
    case 3: return static_cast<ULONG>(rng.below(600));
    case 4: return static_cast<ULONG>(rng.below(8200));
    default: {
      static const ULONG kSizes[] = {20, 24, 32, 64, 96, 100, 164, 192, 256, 288, 304, 576, 4096, 4160, 8192};
      return kSizes[rng.below(std::size(kSizes))] + static_cast<ULONG>(rng.below(3)) - 1;
    }
  }
}

TEST(MiniportFuzz, MalformedRequestsAnswerWithinTheirOutputAndLeaveNothingAfterTheReset) {
  fuzz::BootedMiniport rig;
  ASSERT_FALSE(rig.adapters.empty());
  const auto before = rig.Ledger();
  fuzz::Rng rng(fuzz::Opts().seed);
  std::uint64_t answered = 0;
  for (std::uint64_t i = 0; i < fuzz::Opts().count; ++i) {
    const ULONG code = rng.chance(32) ? 0x230000 | static_cast<ULONG>(rng.below(0x4000) << 2)
                                      : g_MPDispatchTable[rng.below(g_MPDispatchRowCount)].ulCode;
    sim::nt::vp::Adapter* adapter = rig.adapters[rng.below(rig.adapters.size())];
    const ULONG inLength = Length(rng), outLength = Length(rng);
    const std::vector<std::uint8_t> in = Input(rng, code, inLength);
    const std::string shown = fuzz::Request(i, code, inLength, outLength, in);
    if (fuzz::Opts().verbose) std::printf("%s\n", shown.c_str());
    SCOPED_TRACE(shown);
    std::vector<std::uint8_t> answer;
    if (rig.Send(adapter, code, in, outLength, &answer) == NO_ERROR) {
      ++answered;
      GiveBack(rig, adapter, code, answer);
    }
    if (::testing::Test::HasFailure()) return;
  }
  // The driver's state reset while its adapters and kernel are up: what the requests took is given back.
  vMPResetDriverState();
  EXPECT_EQ(rig.Ledger(), before) << rig.kernel().pool().report();
  fuzz::Summary(std::to_string(answered) + " answered with success, every answer within its output");
}

}  // namespace
