// The engine's DirectDraw kernel side against a miniport stand-in: what it refuses to take, the events its
// callback records, and transfers into its own memory (an MDL of exactly the size), collected by id.
#include "gdi/dx_kernel.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>

#include "nt/kernel.h"

namespace sim::gdi {
namespace {

// The stand-in miniport: its interrupt callback, the transfers it holds and the ones it finished.
struct Miniport {
  // The test plays the interrupt itself by calling this pointer with callbackData.
  PDX_IRQ_CALLBACK callback = nullptr;
  PVOID callbackData = nullptr;
  ULONG sources = 0;
  // Ids wait here in the order they were started: pending ones can only be cancelled, the other
  // two queues are handed out by TransferStatus.
  std::deque<ULONG_PTR> pending, finished, failed;
  ULONG mdlBytes = 0;
  // Goes up with Reference and down with Dereference, so 0 at the end means the interface was
  // given back.
  int references = 0;
} g_mp;

ULONG Ok(PVOID, PVOID, PVOID) { return DX_OK; }
ULONG EnableIrq(PVOID, PVOID in, PVOID) {
  auto* info = static_cast<DDENABLEIRQINFO*>(in);
  g_mp.sources = info->sources;
  g_mp.callback = info->callback;
  g_mp.callbackData = info->callbackData;
  return DX_OK;
}
// Line n of a transfer holds bytes n + i; the transfer finishes at once unless its first line is 7 (held).
ULONG Transfer(PVOID, PVOID in, PVOID out) {
  auto* t = static_cast<DDTRANSFERININFO*>(in);
  // Only a pending transfer can be withdrawn; a finished or unknown id gets an error, and cancel()
  // then returns false.
  if (t->transferFlags & DDTRANSFER_CANCEL) {
    for (auto it = g_mp.pending.begin(); it != g_mp.pending.end(); ++it)
      if (*it == t->transferId) {
        g_mp.pending.erase(it);
        return DX_OK;
      }
    return DXERR_GENERIC;
  }
  auto* mdl = static_cast<MDL*>(t->destinationMdl);
  if (t->startLine == 99 || !(mdl->MdlFlags & MDL_SOURCE_IS_NONPAGED_POOL)) return DXERR_GENERIC;
  g_mp.mdlBytes = mdl->ByteCount;
  auto* va = static_cast<UCHAR*>(mdl->StartVa) + mdl->ByteOffset;
  const ULONG line = t->surfaceData->width * t->surfaceData->bitCount / 8;
  for (ULONG n = t->startLine; n <= t->endLine; ++n)
    for (ULONG i = 0; i < line; ++i) va[(n - t->startLine) * line + i] = static_cast<UCHAR>(n + i);
  static_cast<DDTRANSFEROUTINFO*>(out)->bufferPolarity = 1;
  (t->startLine == 7 ? g_mp.pending : t->startLine == 5 ? g_mp.failed : g_mp.finished).push_back(t->transferId);
  return DX_OK;
}
// Failed transfers are reported first.
ULONG TransferStatus(PVOID, PVOID, PVOID out) {
  if (!g_mp.failed.empty()) {
    static_cast<DDGETTRANSFERSTATUSOUTINFO*>(out)->transferId = g_mp.failed.front();
    g_mp.failed.pop_front();
    return DXERR_TRANSFER_FAILED;
  }
  // This answer is neither success nor a failed transfer, so it ends the loop in collect().
  if (g_mp.finished.empty()) return DXERR_GENERIC;
  static_cast<DDGETTRANSFERSTATUSOUTINFO*>(out)->transferId = g_mp.finished.front();
  g_mp.finished.pop_front();
  return DX_OK;
}
void Reference(PVOID) { g_mp.references++; }
void Dereference(PVOID) { g_mp.references--; }

DXAPI_INTERFACE Offered() {
  DXAPI_INTERFACE dx{};
  dx.Size = DXAPI_INTERFACE_SIZE;
  dx.Version = 1;
  dx.InterfaceReference = reinterpret_cast<PVOID>(&Reference);
  dx.InterfaceDereference = reinterpret_cast<PVOID>(&Dereference);
  // Every slot is filled first because Open refuses a table with a null routine; the three that
  // matter here are then replaced.
  for (PDX_ROUTINE& r : dx.routines) r = Ok;
  dx.routines[DXAPI_ENABLE_IRQ] = EnableIrq;
  dx.routines[DXAPI_TRANSFER] = Transfer;
  dx.routines[DXAPI_GET_TRANSFER_STATUS] = TransferStatus;
  return dx;
}

constexpr LONG kNotImplemented = static_cast<LONG>(0x80004001);

// The table is captured by value, so each query offers its own copy. With a nonzero answer the
// caller's interface is left untouched.
DxKernel::Query Offering(DXAPI_INTERFACE dx, LONG answer = 0) {
  return [dx, answer](const GUID& type, USHORT size, USHORT, PVOID interface) {
    EXPECT_EQ(std::memcmp(&type, &GUID_DxApi, sizeof(GUID)), 0);
    EXPECT_EQ(size, DXAPI_INTERFACE_SIZE);
    if (answer == 0) std::memcpy(interface, &dx, sizeof dx);
    return answer;
  };
}

class DxKernelTest : public ::testing::Test {
 protected:
  // g_mp is global, so without this reset one test would see the transfers and counts of the one
  // before.
  void SetUp() override { g_mp = Miniport{}; }
  // As a fixture member it outlives the DxKernel local to a test body, whose destructor still
  // frees pool memory.
  sim::nt::Kernel kernel{};  // the pool the transfers' memory comes from
};

TEST_F(DxKernelTest, AnInterfaceThatIsNotThereOrIncompleteIsNotTaken) {
  DXAPI_INTERFACE shortOne = Offered(), holed = Offered();
  // Only the Size field shrinks; the routines are all present, so the length check alone must
  // refuse it.
  shortOne.Size = DXAPI_INTERFACE_SIZE - 8;
  holed.routines[DXAPI_FLIP_VIDEOPORT] = nullptr;
  struct Case {
    const char* what;
    DxKernel::Query query;
  } cases[] = {
      {"no DirectDraw kernel interface", Offering(Offered(), kNotImplemented)},
      {"too short", Offering(shortOne)},
      {"lacks a routine", Offering(holed)},
      {"no interface query", nullptr},
  };
  for (const Case& c : cases) {
    std::string why;
    EXPECT_EQ(DxKernel::Open(c.query, &why), nullptr) << c.what;
    EXPECT_NE(why.find(c.what), std::string::npos) << why;
  }
  // Reference was not called for a refused interface, nor was Dereference.
  EXPECT_EQ(g_mp.references, 0);
}

TEST_F(DxKernelTest, TheCallbackRecordsEachEventsBitsAndIsWithdrawnAtTheEnd) {
  {
    auto dx = DxKernel::Open(Offering(Offered()));
    ASSERT_TRUE(dx);
    EXPECT_EQ(g_mp.references, 1);
    ASSERT_TRUE(dx->enable_irq(DDIRQ_BUSMASTER | DDIRQ_VPORT0_VSYNC));
    EXPECT_EQ(g_mp.sources, DDIRQ_BUSMASTER | DDIRQ_VPORT0_VSYNC);
    ASSERT_NE(g_mp.callback, nullptr);
    // Each round acts as the miniport: it reads the leading ULONG of the callback data, ORs bits
    // in, writes it back and calls. Finding 0 at the start of the second round shows that OnEvent
    // cleared the first round's bits.
    for (ULONG bits : {ULONG{DDIRQ_BUSMASTER}, ULONG{DDIRQ_VPORT0_VSYNC | DDIRQ_BUSMASTER}}) {
      ULONG first;
      std::memcpy(&first, g_mp.callbackData, 4);
      EXPECT_EQ(first, 0u) << "the bits of the last event were taken";
      first |= bits;
      std::memcpy(g_mp.callbackData, &first, 4);
      g_mp.callback(g_mp.callbackData);
    }
    EXPECT_EQ(dx->events(true), (std::vector<ULONG>{DDIRQ_BUSMASTER, DDIRQ_VPORT0_VSYNC | DDIRQ_BUSMASTER}));
    EXPECT_TRUE(dx->events().empty());
  }
  // Leaving the block destroyed dx, which must have disabled the sources, withdrawn the callback
  // and dropped its reference.
  EXPECT_EQ(g_mp.sources, 0u);
  EXPECT_EQ(g_mp.callback, nullptr);
  EXPECT_EQ(g_mp.references, 0);
}

TEST_F(DxKernelTest, TransfersLandInTheEnginesOwnMemoryAndAreCollectedById) {
  auto dx = DxKernel::Open(Offering(Offered()));
  ASSERT_TRUE(dx);
  DX_SURFACE_DATA surface{};
  surface.width = 8;
  surface.bitCount = 16;
  // The pitch differs from the 16 bytes a line needs, so the 48 bytes expected below show that the
  // buffer size ignores it; three lines at this pitch would take 192.
  surface.pitch = 64;
  const auto a = dx->transfer(surface, 2, 4);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->polarity, 1u);
  EXPECT_EQ(g_mp.mdlBytes, 3u * 16) << "an MDL of exactly the lines";
  const auto held = dx->transfer(surface, 7, 7);
  ASSERT_TRUE(held);
  // This one gets as far as the miniport and uses up an id; the next is turned down before any
  // memory or id is taken.
  EXPECT_FALSE(dx->transfer(surface, 99, 100)) << "refused by the miniport";
  EXPECT_FALSE(dx->transfer(surface, 5, 4)) << "no lines";
  EXPECT_FALSE(dx->bytes(a->id)) << "not collected yet";

  // The held transfer was started too but stays pending, so only the first id comes back.
  EXPECT_EQ(dx->collect(), std::vector<ULONG_PTR>{a->id});
  const auto got = dx->bytes(a->id);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 48u);
  for (ULONG n = 2; n <= 4; ++n)
    for (ULONG i = 0; i < 16; ++i) EXPECT_EQ((*got)[(n - 2) * 16 + i], n + i) << n << " " << i;
  EXPECT_FALSE(dx->bytes(held->id));
  EXPECT_FALSE(dx->cancel(a->id)) << "finished already";
  EXPECT_TRUE(dx->cancel(held->id));
  EXPECT_TRUE(g_mp.pending.empty());
  EXPECT_FALSE(dx->cancel(held->id)) << "withdrawn already";
  dx->release(a->id);
  EXPECT_FALSE(dx->bytes(a->id));

  // One the miniport reports failed is collected, with nothing to read.
  const auto lost = dx->transfer(surface, 5, 6);
  ASSERT_TRUE(lost);
  EXPECT_EQ(dx->collect(), std::vector<ULONG_PTR>{lost->id});
  EXPECT_TRUE(dx->failed(lost->id));
  EXPECT_FALSE(dx->bytes(lost->id));
  // A failed transfer keeps its memory until released; afterwards its id is unknown and failed()
  // answers false.
  dx->release(lost->id);
  EXPECT_FALSE(dx->failed(lost->id));
}

}  // namespace
}  // namespace sim::gdi
