// The device facts of the driver family: the device state, the adapter's and chip's identity, features,
// capabilities, the primary surface, bus and ROM tables, and the register requests inside the board's
// register block.
#include "tests/escape_rig.h"

#include <cstddef>
#include <functional>

namespace {

using namespace escape_rig;

// The device state is for kernel clients: the register block, the mode, the rotation and the tiling.
TEST_F(EscapeTest, DeviceStateTellsKernelClientsTheBoard) {
  p()->pulRegisters = regs_;
  p()->cxMode = 1024;
  p()->cyMode = 768;
  p()->ulStat14 = 0x14;
  // Each counter holds its own index, so the three reported words prove that stats 4, 7 and 32
  // were taken, in that order. Three equal values would hide a swapped or wrong index.
  p()->stats[4] = 4, p()->stats[7] = 7, p()->stats[32] = 32;
  ALLOC_RECORD& alloc = upright_;
  primary_.pAlloc = &alloc;
  p()->pPrimary = &primary_;
  // A row sets the caller, the sizes and the board's state, then gives the result and, where that
  // is 0, the expected present and tiling words. The refused rows break one rule each: 2 for a
  // user process, 3 for a payload, 4 for an output that is not exactly 96 bytes, 6 for no output.
  struct Case {
    const char* what;
    BOOL user;
    ULONG cjIn, cjOut;
    ULONG rotation, flStatus, flAlloc;
    ULONG result, present, tiling;
    ULONG caps3 = 0, caps4 = 0, queue = 0;  // the chip and the queue server, for the tiling check
  };
  // The present word is 0x38 on a plain board and 0x78 in the row that is both turned and
  // macro-tiled; the request flag alone, in the later-tiling row, leaves it at 0x38. In the tiling
  // word a request gives 0x4, and the tiling check adds its own bits: 0x2 in the engine-generation
  // row, 0x22 in the later-tiling row. The stopped row sets both chip words and still expects 0,
  // so the queue flag alone decides whether the report joins in.
  const Case cases[] = {
      {"upright, untiled", FALSE, 0, 96, 0, PDEV_HW_USABLE, 0, 0, 0x38, 0},
      {"turned 270, tiled by request and macro-tiled", FALSE, 0, 96, 3,
       PDEV_HW_USABLE | PDEV_TILED_DISPLAY | PDEV_TILING_2, ALLOC_TILED_2, 0, 0x78, 0x4 | 0x10},
      // The tiling check's report joins in where it allows the primary's tiling.
      {"an engine generation, queue server running", FALSE, 0, 96, 0, PDEV_HW_USABLE, 0, 0, 0x38, 0x2, 0,
       1u << 23, QS_FLAG_RUNNING},
      {"a chip of the later tiling, by request", FALSE, 0, 96, 0, PDEV_HW_USABLE | PDEV_TILED_DISPLAY, 0, 0, 0x38,
       0x4 | 0x22, 0x10000, 0, QS_FLAG_RUNNING},
      {"queue server stopped: no report", FALSE, 0, 96, 0, PDEV_HW_USABLE, 0, 0, 0x38, 0, 0x10000, 1u << 23, 0},
      {"from a user process", TRUE, 0, 96, 0, PDEV_HW_USABLE, 0, 2, 0, 0},
      {"a payload", FALSE, 4, 96, 0, PDEV_HW_USABLE, 0, 3, 0, 0},
      {"95 bytes", FALSE, 0, 95, 0, PDEV_HW_USABLE, 0, 4, 0, 0},
      {"97 bytes", FALSE, 0, 97, 0, PDEV_HW_USABLE, 0, 4, 0, 0},
      {"no output", FALSE, 0, 0, 0, PDEV_HW_USABLE, 0, 6, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    p()->ulRotation = c.rotation;
    p()->flStatus = c.flStatus;
    alloc.flFlags = c.flAlloc;
    // Chip words and queue flags are written on each pass, zeros included, so a tiling report
    // cannot carry over from the row before.
    caps_[3] = c.caps3, caps_[4] = c.caps4;
    mp_.queue.Flags = c.queue;
    // A request starts with a header of four dwords, the first being its own size, 16 bytes.
    // Whatever follows is payload, so one more dword is enough to make the 4-byte payload of the
    // refused row.
    std::vector<ULONG> in{16, DRVREQ_GET_DEVICE_STATE, 0, 0};
    if (c.cjIn) in.push_back(0);
    std::vector<BYTE> out(c.cjOut, 0xAB);
    // Served gives false for a refused row. Its output holds no record then, so the field checks
    // below must be skipped.
    if (!Served(&in, &out, c.result, c.user)) continue;
    DRVREQ_DEVICE_STATE st;
    std::memcpy(&st, out.data(), sizeof st);
    EXPECT_EQ(st.cjSize, 96u);
    EXPECT_EQ(st.flPresent, c.present);
    EXPECT_EQ(st.pulRegisters, static_cast<volatile ULONG*>(regs_));
    EXPECT_EQ(st.ulStat14, 0x14u);
    EXPECT_EQ(st.aulStat[0], 4u);
    EXPECT_EQ(st.aulStat[1], 7u);
    EXPECT_EQ(st.aulStat[2], 32u);
    EXPECT_EQ(st.cxMode, 1024u);
    EXPECT_EQ(st.cyMode, 768u);
    EXPECT_EQ(st.cjPixel, 4u);
    EXPECT_EQ(st.ulRotation, c.rotation);
    EXPECT_EQ(st.flTiling, c.tiling);
  }
  // The PDEV is put back to an untiled, upright board without a primary, and the chip words and
  // queue flags are cleared with it, since the loop leaves the last row's values in place.
  p()->pPrimary = nullptr;
  p()->pulRegisters = nullptr;
  p()->flStatus = PDEV_HW_USABLE;
  p()->ulRotation = 0;
  caps_[3] = caps_[4] = 0;
  mp_.queue.Flags = 0;
}

// Processor, memory and chip identity from the PDEV and the adapter record.
TEST_F(EscapeTest, AdapterAndChipInfoTellTheBoardsIdentity) {
  // make_unique value-initializes the record, so the fields not set below start at zero and the
  // expected dwords can be exact.
  auto adapter = std::make_unique<MP_SHARED_ADAPTER>();
  // The report gives memory in megabytes: 64 << 20 bytes here must come out as 64, in dword 8 of
  // the adapter info.
  adapter->ullMemorySize = 64ull << 20;
  adapter->ulPageSize = 0x1000;
  adapter->ulLibraryParam12 = 0x12;
  // Two 16-bit halves share a dword in the chip info. The memory clock goes above the engine
  // clock, (200 << 16) | 166, and the subsystem id above its vendor, 0x0A211234. Unequal halves
  // make a swap show.
  adapter->usMemoryClock = 200, adapter->usEngineClock = 166;
  adapter->usSubsystemId = 0x0A21, adapter->usSubsystemVendorId = 0x1234;
  p()->pCaps = caps_;
  p()->flCpu = 0x11;
  // The processor words are a global, not part of the fixture, so they are saved here and written
  // back at the end; otherwise later tests in the same process would see this test's processor.
  const ULONG cpuBefore[MP_PROCESSOR_INFO_DWORDS] = {g_aulProcessorInfo[0], g_aulProcessorInfo[1], g_aulProcessorInfo[2],
                                                     g_aulProcessorInfo[3], g_aulProcessorInfo[4]};
  // Words 1 to 4 are expected in dwords 3 to 6 of the adapter info. Word 0, 0x7011, is not
  // expected anywhere: dword 2 is 0x11, the value put in flCpu.
  const ULONG cpu[MP_PROCESSOR_INFO_DWORDS] = {0x7011, 0x80050033, 0xC2, 0x39000, 0x6D8};
  std::memcpy(g_aulProcessorInfo, cpu, sizeof cpu);
  p()->ulDeviceId = 0x5157;
  p()->ulChipFamily = 3, p()->ulDriverValue = 9, p()->ulStat2 = 2, p()->ulStat47 = 47;
  // The want list may be shorter than the record. The check loop takes the dwords beyond it as
  // zero, so a row also proves that the tail is cleared.
  struct Case {
    const char* what;
    ULONG code;
    bool adapter;
    ULONG caps4;
    const char* memoryCode;
    ULONG cjIn, cjOut;
    ULONG result;
    std::vector<ULONG> want;  // the record's first dwords
    ULONG cpu2 = 0x22;        // the processor copy-routine bits
  };
  // Two pairs of rows differ in little. With cpu2 0x22 the processor words are reported, with 0x02
  // they are zero, so bit 0x20 decides. "DGD1" gives 256 in dword 6 and present word 0x7F on the
  // first generation, but 0 and 0x7E on the 3D-module generation, as does the unknown "XXXX" on
  // the second. The row with both a payload and no output expects 3, not 6: the payload is checked
  // first.
  const Case cases[] = {
      {"adapter info: the processor words after the feature word", DRVREQ_GET_ADAPTER_INFO, true, 0, "DGD1", 0, 64, 0,
       {64, 0x22, 0x11, 0x80050033, 0xC2, 0x39000, 0x6D8, 0x1000, 64}},
      {"adapter info of a processor without the words", DRVREQ_GET_ADAPTER_INFO, true, 0, "DGD1", 0, 64, 0,
       {64, 0x02, 0x11, 0, 0, 0, 0, 0x1000, 64}, 0x02},
      {"chip info, first generation, typed memory", DRVREQ_GET_CHIP_INFO, true, 0x800000, "DGD1", 0, 64, 0,
       {64, 0x7F, 0x7E555157, 3, 9, 2, 256, 0x12, (200u << 16) | 166, 0x0A211234, 47, 1}},
      {"chip info, second generation, unknown memory", DRVREQ_GET_CHIP_INFO, true, 0x1000000, "XXXX", 0, 64, 0,
       {64, 0x7E, 0x7E555157, 3, 9, 2, 0, 0x12, (200u << 16) | 166, 0x0A211234, 47, 2}},
      {"chip info, 3D-module generation without a memory type", DRVREQ_GET_CHIP_INFO, true, 0x18, "DGD1", 0, 64, 0,
       {64, 0x7E, 0x7E555157, 3, 9, 2, 0, 0x12, (200u << 16) | 166, 0x0A211234, 47, 3}},
      {"no adapter record", DRVREQ_GET_CHIP_INFO, false, 0, "DGD1", 0, 64, 1, {}},
      {"63 bytes", DRVREQ_GET_ADAPTER_INFO, true, 0, "DGD1", 0, 63, 4, {}},
      {"65 bytes", DRVREQ_GET_CHIP_INFO, true, 0, "DGD1", 0, 65, 4, {}},
      {"a payload", DRVREQ_GET_CHIP_INFO, true, 0, "DGD1", 4, 64, 3, {}},
      {"a payload and no output", DRVREQ_GET_ADAPTER_INFO, true, 0, "DGD1", 4, 0, 3, {}},
      {"no output", DRVREQ_GET_ADAPTER_INFO, true, 0, "DGD1", 0, 0, 6, {}},
      {"no output of the right size", DRVREQ_GET_ADAPTER_INFO, true, 0, "DGD1", 0, 60, 4, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    p()->pAdapter = c.adapter ? adapter.get() : nullptr;
    p()->flCpu2 = c.cpu2;
    caps_[4] = c.caps4;
    // The memory code is four characters kept as raw bytes in a dword. Copying exactly 4 leaves
    // out the string's terminator, which would run into the next field.
    std::memcpy(&adapter->ulAsicValue, c.memoryCode, 4);
    std::vector<ULONG> in{16, c.code, 0, 0};
    if (c.cjIn) in.push_back(0);
    std::vector<BYTE> out(c.cjOut, 0xAB);
    if (!Served(&in, &out, c.result)) continue;
    for (ULONG w = 0; w < 16; ++w) EXPECT_EQ(D(out, w), w < c.want.size() ? c.want[w] : 0u) << "dword " << w;
  }
  std::memcpy(g_aulProcessorInfo, cpuBefore, sizeof cpuBefore);
  // The adapter record belongs to this test body and is freed when it returns, so the PDEV must
  // let go of it first.
  p()->pAdapter = nullptr;
  p()->pCaps = nullptr;
}

// Runs the request with capability word 1 bit 0x4000 clear and then set; dword 2 must follow it
// from 0 to 1. Unlike the device state, this request accepts an output larger than its record: 100
// bytes are served, 96 are written and byte 96 keeps its fill. An output of 92 bytes is refused
// with 4 and stays unwritten, and a missing one gives 6.
TEST_F(EscapeTest, FeaturesTellAWorkstationBoard) {
  ULONG caps[8] = {};
  p()->pCaps = caps;
  std::vector<ULONG> in{16, DRVREQ_GET_FEATURES, 0, 0};
  for (ULONG caps1 : {0u, 0x4000u}) {
    caps[1] = caps1;
    std::vector<BYTE> out(100, 0xAB);
    ASSERT_EQ(Esc(0x7306, &in, &out), 0u);
    EXPECT_EQ(D(out, 0), 96u);
    EXPECT_EQ(D(out, 1), 1u);
    EXPECT_EQ(D(out, 2), caps1 ? 1u : 0u);
    EXPECT_EQ(D(out, 23), 0u);
    EXPECT_EQ(out[96], 0xAB) << "written past its record";
  }
  std::vector<BYTE> small(92, 0xAB);
  EXPECT_EQ(Esc(0x7306, &in, &small), 4u);
  EXPECT_EQ(small[0], 0xAB);
  EXPECT_EQ(Esc(0x7306, &in, nullptr), 6u);
  // The capability words are on this test's stack, so the pointer to them must not outlive the
  // body.
  p()->pCaps = nullptr;
}

// The capability and primary-surface requests take a payload that is present but 0 bytes long: a header
// with nothing after it. Each at and around its sizes; a refusal writes nothing.
TEST_F(EscapeTest, EmptyPayloadRequestsAtAndAroundTheirSizes) {
  ULONG* caps = caps_;
  p()->pCaps = caps;
  ALLOC_RECORD& video = upright_;
  // The offset must not be zero: a primary at offset 0 is refused with 1, which would hide the
  // size results these rows are after.
  video.ulDisplayOffset = 0x10000;
  primary_.pAlloc = &video;
  p()->pPrimary = &primary_;
  struct Case {
    const char* name;
    ULONG code;
    ULONG cjPayload;
    ULONG cjOut;  // 0: no output
    ULONG result;
  };
  const Case cases[] = {
      {"caps", DRVREQ_GET_CAPS, 0, 64, 0},
      {"caps, 4-byte payload", DRVREQ_GET_CAPS, 4, 64, 3},
      {"caps, no output", DRVREQ_GET_CAPS, 0, 0, 6},
      {"caps, 60-byte output", DRVREQ_GET_CAPS, 0, 60, 4},
      {"caps, 68-byte output", DRVREQ_GET_CAPS, 0, 68, 4},
      {"primary surface", DRVREQ_GET_PRIMARY_SURFACE, 0, 96, 0},
      {"primary surface, 4-byte payload", DRVREQ_GET_PRIMARY_SURFACE, 4, 96, 3},
      {"primary surface, no output", DRVREQ_GET_PRIMARY_SURFACE, 0, 0, 6},
      {"primary surface, 92-byte output", DRVREQ_GET_PRIMARY_SURFACE, 0, 92, 4},
      {"primary surface, 100-byte output", DRVREQ_GET_PRIMARY_SURFACE, 0, 100, 4},
  };
  for (const Case& c : cases) {
    std::vector<ULONG> in{16, c.code, 0, 0};
    // A payload of 0 leaves the four header dwords alone, and 4 adds one zero dword. The vector's
    // length is what tells the request how much was sent.
    in.resize(4 + c.cjPayload / 4);
    std::vector<BYTE> out(c.cjOut, 0xAB);
    EXPECT_EQ(Esc(0x7306, &in, c.cjOut ? &out : nullptr), c.result) << c.name;
    // A served row needs just its size dword checked here, as it must equal the output length. The
    // contents of both records have their own tests below.
    if (c.result) {
      EXPECT_TRUE(Untouched(out)) << c.name << ": written";
    } else {
      EXPECT_EQ(D(out, 0), c.cjOut) << c.name;
    }
  }
  p()->pCaps = nullptr;
  p()->pPrimary = nullptr;
}

// Dword 2 of the record is a set of bits. Bit 0 is a split by columns or by rows; bit 1 needs both
// the workstation bit, 0x4000, and the 3D-module generation. The two extras, 4 from word 5 bit
// 0x800 and 8 from word 1 bit 0x10000000, count only together with bit 1. So the full row gives 1
// + 2 + 4 + 8 = 0xF, while both extras on another generation give 0.
TEST_F(EscapeTest, CapsTellSplitAndTheWorkstationThreeDBoard) {
  ULONG* caps = caps_;
  p()->pCaps = caps;
  struct Case {
    const char* name;
    ULONG status, cap1, cap4, cap5;
    ULONG bits;
  };
  const Case cases[] = {
      {"nothing", 0, 0, 0, 0, 0},
      {"split columns", PDEV_SPLIT_COLUMNS, 0, 0, 0, 1},
      {"split rows", PDEV_SPLIT_ROWS, 0, 0, 0, 1},
      {"workstation, 3D-module generation", 0, 0x4000, CAP4_MODULE_3D, 0, 2},
      {"workstation, other generation: no extras either", 0, 0x10004000, 0, 0x800, 0},
      {"3D-module generation, not a workstation", 0, 0x10000000, CAP4_MODULE_3D, 0x800, 0},
      {"workstation, 3D-module generation, both extras", PDEV_SPLIT_ROWS, 0x10004000, CAP4_MODULE_3D, 0x800, 0xF},
      {"workstation, 3D-module generation, word 5 extra", 0, 0x4000, CAP4_MODULE_3D, 0x800, 6},
  };
  for (const Case& c : cases) {
    p()->flStatus = PDEV_HW_USABLE | c.status;
    caps[1] = c.cap1;
    caps[4] = c.cap4;
    caps[5] = c.cap5;
    std::vector<ULONG> in{16, DRVREQ_GET_CAPS, 0, 0};
    std::vector<BYTE> out(64, 0xAB);
    ASSERT_EQ(Esc(0x7306, &in, &out), 0u) << c.name;
    EXPECT_EQ(D(out, 0), 64u) << c.name;
    EXPECT_EQ(D(out, 1), 1u) << c.name;
    EXPECT_EQ(D(out, 2), c.bits) << c.name;
    // The rest of the record must be written as zeros, not left alone: the buffer came in filled
    // with 0xAB.
    for (ULONG i = 3; i < 16; ++i) EXPECT_EQ(D(out, i), 0u) << c.name << ", dword " << i;
  }
  p()->flStatus = PDEV_HW_USABLE;
  p()->pCaps = nullptr;
}

// The primary's video memory (a screen its controllers turn is enabled for real in the life test).
TEST_F(EscapeTest, PrimarySurfaceIsTheOneTheControllersShow) {
  // Gives the primary a CPU address that is not null, so the test can tell an address held back
  // from a program from one that was not there to begin with.
  BYTE esc_primary_bits[16] = {};
  ALLOC_RECORD& upright = upright_;
  upright.ulDisplayOffset = 0x20000;
  upright.pvCpu = esc_primary_bits;
  upright.hSurface = 0x31;
  upright.lPitch = 8192;
  primary_.pAlloc = &upright;
  struct Case {
    const char* name;
    ULONG orientation;
    ULONG upright_flags;
    ULONG upright_offset;
    bool primary;
    ULONG result;
    const ALLOC_RECORD* shown;
    ULONG present, tiling;
  };
  // Present goes from 15 to 31 when the surface is tiled: bit 16 says that the tiling word counts.
  // Both refused rows expect 1, for a primary at offset 0 and for none at all, and their null
  // shown pointer sends the loop to the untouched check.
  const Case cases[] = {
      {"untiled", 0, 0, 0x20000, true, 0, &upright, 15, 0},
      {"tiling kind 1", 0, ALLOC_TILED_1, 0x20000, true, 0, &upright, 31, 1},
      {"tiling kind 2", 0, ALLOC_TILED_2, 0x20000, true, 0, &upright, 31, 2},
      {"both kinds: 2 wins", 0, ALLOC_TILED_1 | ALLOC_TILED_2, 0x20000, true, 0, &upright, 31, 2},
      {"shadow rotation: the primary", ORIENT_SHADOW_ON, 0, 0x20000, true, 0, &upright, 15, 0},
      {"offset 0", 0, 0, 0, true, 1, nullptr, 0, 0},
      {"no primary", 0, 0, 0x20000, false, 1, nullptr, 0, 0},
  };
  // A program gets no kernel address: the CPU address is a kernel module's only.
  for (BOOL user : {TRUE, FALSE}) {
    SCOPED_TRACE(user ? "a program" : "a kernel module");
    for (const Case& c : cases) {
      p()->flOrientation = c.orientation;
      upright.flFlags = c.upright_flags;
      upright.ulDisplayOffset = c.upright_offset;
      p()->pPrimary = c.primary ? &primary_ : nullptr;
      std::vector<ULONG> in{16, DRVREQ_GET_PRIMARY_SURFACE, 0, 0};
      std::vector<BYTE> out(96, 0xAB);
      ASSERT_EQ(Esc(0x7306, &in, &out, user), c.result) << c.name;
      if (!c.shown) {
        EXPECT_TRUE(Untouched(out)) << c.name << ": written";
        continue;
      }
      DRVREQ_PRIMARY_SURFACE s;
      std::memcpy(&s, out.data(), sizeof s);
      EXPECT_EQ(s.cjSize, 96u) << c.name;
      // The present bits are expected to be the same for both callers. A program whose CPU address
      // was nulled gets no sign of it here, so this word cannot be used to decide whether pvCpu
      // may be followed.
      EXPECT_EQ(s.flPresent, c.present) << c.name;
      EXPECT_EQ(s.ulOffset, c.shown->ulDisplayOffset) << c.name;
      EXPECT_EQ(s.pvCpu, user ? nullptr : c.shown->pvCpu) << c.name;
      EXPECT_EQ(s.hSurface, c.shown->hSurface) << c.name;
      EXPECT_EQ(s.lPitch, c.shown->lPitch) << c.name;
      EXPECT_EQ(s.ulTiling, c.tiling) << c.name;
    }
  }
  p()->flOrientation = 0;
  p()->pPrimary = nullptr;
}

// Register reads and writes from a request stay inside the board's register block: an index range that
// reaches past it (or wraps) is refused and touches nothing; nothing happens while the engine is stopped.
TEST_F(EscapeTest, RegisterRequestsStayInsideTheRegisterBlock) {
  std::vector<ULONG> block(DRVREQ_REGISTER_BLOCK_DWORDS);
  // Each register holds a value of its own, so a read that is off by one shows up as a wrong value
  // and not just as a wrong count.
  for (ULONG i = 0; i < block.size(); ++i) block[i] = 0x1000 + i;
  // Only a QS_STATE_HEAD lies behind hQueue, so the paths these rows take must not read queue
  // fields beyond it. The running flag in it is what the stopped rows clear.
  QS_STATE_HEAD head{};
  head.Flags = QS_FLAG_RUNNING;
  p()->pulRegisters = block.data();
  p()->hQueue = reinterpret_cast<QS_STATE*>(&head);
  constexpr ULONG kLast = DRVREQ_REGISTER_BLOCK_DWORDS - 1;
  // A read has no count field. The number of registers follows from the output size, less the two
  // dwords in front of the values: 12 bytes ask for (12 - 8) / 4 = 1 register, 20 bytes for 3.
  struct ReadCase {
    const char* name;
    std::vector<ULONG> payload;  // empty: none
    ULONG cjOut;                 // 0: no output
    bool running;
    ULONG result;
  };
  // At the last register, 12 bytes of output are served and 16 are refused, because the second
  // value would lie past the block. The wrapping row is there for the sum: 0xFFFFFFFF plus 2
  // registers is 1 in 32 bits, which a plain check of the end index would take as inside the
  // block.
  const ReadCase reads[] = {
      {"one value", {12, 5, 0}, 12, true, 0},
      {"three values", {12, 40, 0}, 20, true, 0},
      {"the last register", {12, kLast, 0}, 12, true, 0},
      {"one past the block", {12, kLast, 0}, 16, true, 3},
      {"first index past the block", {12, kLast + 1, 0}, 12, true, 3},
      {"an index that wraps", {12, 0xFFFFFFFF, 0}, 16, true, 3},
      {"size field 8", {8, 5, 0}, 12, true, 3},
      {"8-byte payload", {12, 5}, 12, true, 3},
      {"no payload", {}, 12, true, 5},
      {"no output", {12, 5, 0}, 0, true, 6},
      {"8-byte output", {12, 5, 0}, 8, true, 4},
      {"engine stopped", {12, 5, 0}, 12, false, 1},
  };
  for (const ReadCase& c : reads) {
    SCOPED_TRACE(c.name);
    head.Flags = c.running ? QS_FLAG_RUNNING : 0;
    std::vector<ULONG> in{16, DRVREQ_READ_REGISTERS, 0, 0};
    in.insert(in.end(), c.payload.begin(), c.payload.end());
    std::vector<BYTE> out(c.cjOut, 0xAB);
    // The caller is a kernel client here. A program's register requests are refused with 2, which
    // would hide every result in the table.
    if (!Served(&in, &out, c.result, FALSE)) continue;
    EXPECT_EQ(D(out, 0), c.cjOut) << c.name;
    EXPECT_EQ(D(out, 1), c.payload[1]) << c.name;
    for (ULONG i = 0; i < (c.cjOut - 8) / 4; ++i) EXPECT_EQ(D(out, 2 + i), block[c.payload[1] + i]) << c.name << " " << i;
  }
  // For a write the count comes from the payload's own size field, not from an output: size 12
  // carries one value, size 16 two. So cjIn can send fewer bytes than the field claims.
  struct WriteCase {
    const char* name;
    std::vector<ULONG> payload;
    ULONG cjIn;    // payload bytes sent (0: all of it)
    bool output;
    bool running;
    ULONG result;
  };
  // The row with its size field beyond the payload claims 16 bytes and sends 12, so its second
  // value was not part of the request; it is refused with 3 and not cut down to one value. A write
  // takes no output either, and offering one gives 4.
  const WriteCase writes[] = {
      {"one value", {12, 7, 0xA1}, 0, false, true, 0},
      {"two values up to the last register", {16, kLast - 1, 0xB1, 0xB2}, 0, false, true, 0},
      {"one past the block", {16, kLast, 0xC1, 0xC2}, 0, false, true, 3},
      {"an index that wraps", {16, 0xFFFFFFFF, 0xC1, 0xC2}, 0, false, true, 3},
      {"size field beyond the payload", {16, 9, 0xD1, 0xD2}, 12, false, true, 3},
      {"size field 8", {8, 9, 0xD1}, 0, false, true, 3},
      {"an output", {12, 9, 0xE1}, 0, true, true, 4},
      {"engine stopped", {12, 9, 0xF1}, 0, false, false, 1},
  };
  for (const WriteCase& c : writes) {
    head.Flags = c.running ? QS_FLAG_RUNNING : 0;
    // Writes of earlier rows stay in the block, so the expected contents start from a fresh copy
    // on each pass. Comparing the whole block also catches a refused range that was written in
    // part: the row one past the block must leave even the valid last register alone.
    const std::vector<ULONG> before = block;
    std::vector<ULONG> in{16, DRVREQ_WRITE_REGISTERS, 0, 0};
    in.insert(in.end(), c.payload.begin(), c.payload.end());
    std::vector<BYTE> out(8, 0);
    // The vector still holds all the dwords when cjIn is shorter. Only the length passed on is
    // cut, here to 16 + 12 = 28 of 32 bytes.
    const ULONG cj = c.cjIn ? 16 + c.cjIn : static_cast<ULONG>(in.size() * 4);
    EXPECT_EQ(Esc(0x7306, &in, c.output ? &out : nullptr, FALSE, cj), c.result) << c.name;
    std::vector<ULONG> want = before;
    if (c.result == 0)
      for (ULONG i = 0; i < (c.payload[0] - 8) / 4; ++i) want[c.payload[1] + i] = c.payload[2 + i];
    EXPECT_TRUE(block == want) << c.name;
  }
  p()->pulRegisters = nullptr;
  p()->hQueue = nullptr;
}

// On a chip that reaches registers 19, 20, 22 and 56 through the index/data pair (capability word 5 bit 8),
// the register requests take them through the pair whatever the engine, walking the registers from the
// last down to the first: the index register is left holding the lowest of them.
TEST_F(EscapeTest, RegisterRequestsWalkDownAndTakeTheIndirectOnesThroughThePair) {
  std::vector<ULONG> block(DRVREQ_REGISTER_BLOCK_DWORDS);
  for (ULONG i = 0; i < block.size(); ++i) block[i] = 0x1000 + i;
  QS_STATE_HEAD head{};
  head.Flags = QS_FLAG_RUNNING;
  ULONG caps[8] = {};
  caps[5] = 0x100;
  p()->pCaps = caps;
  p()->pulRegisters = block.data();
  p()->hQueue = reinterpret_cast<QS_STATE*>(&head);
  // Read 18-23: 19, 20 and 22 come from the data register (word 1), the others from their own words.
  std::vector<ULONG> in{16, DRVREQ_READ_REGISTERS, 0, 0, 12, 18, 0};
  std::vector<BYTE> out(8 + 6 * 4);
  Served(&in, &out, 0, FALSE);
  // The block is plain memory, so its data word does not react to the index and keeps 0x1001. Each
  // register read through the pair therefore gives that same value, which sets it apart from the
  // direct ones.
  const ULONG want[6] = {0x1000 + 18, 0x1001, 0x1001, 0x1000 + 21, 0x1001, 0x1000 + 23};
  for (ULONG i = 0; i < 6; ++i) EXPECT_EQ(D(out, 2 + i), want[i]) << 18 + i;
  // The index register takes a byte offset, hence the 4. Walking down from 23, the pair is used
  // for 22, 20 and then 19, so 19 * 4 = 76 is left in it.
  EXPECT_EQ(block[0], 19u * 4);
  // Write 55-57: 56 goes to the data register; 19 (down to it) last through the pair.
  block[0] = 0;
  // Size 20 is the two leading dwords plus three values, for registers 55, 56 and 57.
  std::vector<ULONG> w{16, DRVREQ_WRITE_REGISTERS, 0, 0, 20, 55, 0xA55, 0xA56, 0xA57};
  std::vector<BYTE> none;
  Served(&w, &none, 0, FALSE);
  EXPECT_EQ(block[55], 0xA55u);
  // The register's own word must keep its fill: the value went to the data register, and a direct
  // write as well would show here.
  EXPECT_EQ(block[56], 0x1000u + 56);
  EXPECT_EQ(block[57], 0xA57u);
  EXPECT_EQ(block[1], 0xA56u);
  EXPECT_EQ(block[0], 56u * 4);
  std::vector<ULONG> w2{16, DRVREQ_WRITE_REGISTERS, 0, 0, 20, 19, 0xB19, 0xB20, 0xB21};
  Served(&w2, &none, 0, FALSE);
  EXPECT_EQ(block[1], 0xB19u);  // 20 went through the pair first, then 19
  EXPECT_EQ(block[0], 19u * 4);
  EXPECT_EQ(block[21], 0xB21u);
  // Without the capability bit every register is its own word.
  caps[5] = 0;
  // The same request again, with just the capability bit changed. Until now words 19 and 20 still
  // held their fill, so finding the new values there proves that they were written directly.
  Served(&w2, &none, 0, FALSE);
  EXPECT_EQ(block[19], 0xB19u);
  EXPECT_EQ(block[20], 0xB20u);
  p()->pCaps = nullptr;
  p()->pulRegisters = nullptr;
  p()->hQueue = nullptr;
}

// The bus report: aperture pairs only when both halves are set, the AGP rate and the rates offered only
// on an AGP bus; sizes refused before anything is written.
// A program's register requests are refused before anything is looked at: a register write could stop
// the engine, with nothing to end the next drawing call's wait (the hang decision is off by default).
TEST_F(EscapeTest, AProgramsRegisterRequestsAreRefused) {
  for (ULONG i = 0; i < 64; ++i) regs_[i] = 0x3000 + i;
  // Register 15, which the refused write aims at, starts at 0x300F and not at the 1 being written,
  // so a write that slipped through would differ from this copy.
  const std::vector<ULONG> before(regs_, regs_ + 64);
  std::vector<ULONG> write{16, DRVREQ_WRITE_REGISTERS, 0, 0, 12, 15, 0x1};
  std::vector<BYTE> none;
  EXPECT_FALSE(Served(&write, &none, 2, TRUE));
  std::vector<ULONG> read{16, DRVREQ_READ_REGISTERS, 0, 0, 12, 5, 0};
  std::vector<BYTE> out(12, 0xAB);
  EXPECT_FALSE(Served(&read, &out, 2, TRUE));
  EXPECT_EQ(std::vector<ULONG>(regs_, regs_ + 64), before);
  // The support report still names them: kernel modules are served.
  std::vector<ULONG> asked{16, DRVREQ_QUERY_SUPPORT, 0, 0, DRVREQ_WRITE_REGISTERS};
  EXPECT_EQ(Esc(0x7306, &asked, nullptr), 0u);
  // The very request refused above is now sent by a kernel client and takes effect. That shows the
  // refusal came from the caller and not from the request's contents.
  EXPECT_TRUE(Served(&write, &none, 0, FALSE));
  EXPECT_EQ(regs_[15], 1u);
}

// The present word is built from parts: 1 in every served row, 4 for the bridge pair, 8 for the
// info pair, and 0xC0 when bus flag 0x800 marks AGP. So AGP with a bridge pair gives 0xC5. The
// rate is reported as a code, 4 as 3 and 8 as 4; a rate of 3 gives code 0 while the present bits
// stay. The PCI rows also have a rate and offered rates set, and must report neither.
TEST_F(EscapeTest, BusInfoReportsTheAdaptersBus) {
  auto adapter = std::make_unique<MP_SHARED_ADAPTER>();
  p()->pAdapter = adapter.get();
  p()->pCaps = caps_;
  // The offered rates are the top byte of capability word 0, so the AGP rows expect 0xB.
  caps_[0] = 0x0B000000;  // rates 1, 2 and 8 offered
  struct Case {
    const char* name;
    ULONG busFlags;
    USHORT bridge[2], info[2];
    ULONG agpRate;
    ULONG cjIn, cjOut;
    ULONG result;
    ULONG present, rate, offered;
  };
  const Case cases[] = {
      {"PCI, both pairs", 0x1, {0x8086, 0x3580}, {7, 9}, 4, 0, 88, 0, 0xD, 0, 0},
      {"half a pair", 0x1, {0x8086, 0}, {0, 9}, 4, 0, 88, 0, 0x1, 0, 0},
      {"AGP 4x", 0x801, {0x8086, 0x3580}, {0, 0}, 4, 0, 88, 0, 0xC5, 3, 0xB},
      {"AGP 8x", 0x800, {0, 0}, {0, 0}, 8, 0, 88, 0, 0xC1, 4, 0xB},
      {"AGP, no rate known", 0x800, {0, 0}, {0, 0}, 3, 0, 88, 0, 0xC1, 0, 0xB},
      {"87 bytes", 0x1, {1, 2}, {3, 4}, 4, 0, 87, 4, 0, 0, 0},
      {"92 bytes", 0x1, {1, 2}, {3, 4}, 4, 0, 92, 4, 0, 0, 0},
      {"no output", 0x1, {1, 2}, {3, 4}, 4, 0, 0, 6, 0, 0, 0},
      {"a payload", 0x1, {1, 2}, {3, 4}, 4, 4, 88, 3, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    adapter->ulBusFlags = c.busFlags;
    adapter->usHostBridgeVendorId = c.bridge[0];
    adapter->usHostBridgeDeviceId = c.bridge[1];
    adapter->ausBusInfo[0] = c.info[0];
    adapter->ausBusInfo[1] = c.info[1];
    adapter->ulAgpRate = c.agpRate;
    std::vector<ULONG> in{16, DRVREQ_GET_BUS_INFO, 0, 0};
    if (c.cjIn) in.push_back(0);
    std::vector<BYTE> out(c.cjOut, 0xAB);
    if (!Served(&in, &out, c.result)) continue;
    // The second half of a pair goes in the upper 16 bits: 0x8086 and 0x3580 become 0x35808086.
    // With one half missing the whole dword is 0; the half that is known is not reported.
    const ULONG pair1 = (c.present & 4) ? (ULONG{c.bridge[1]} << 16 | c.bridge[0]) : 0;
    const ULONG pair2 = (c.present & 8) ? (ULONG{c.info[1]} << 16 | c.info[0]) : 0;
    const std::vector<ULONG> want{88, c.present, c.busFlags, 0, pair1, pair2, 0, 0, c.rate, c.offered,
                                  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    for (ULONG w = 0; w < 22; ++w) EXPECT_EQ(D(out, w), want[w]) << "dword " << w;
  }
  p()->pAdapter = nullptr;
  p()->pCaps = nullptr;
}

// The adapter's ROM tables: each copied when its first byte is set, the kind by the chip generation.
TEST_F(EscapeTest, AdapterTablesCopyThePresentRomTables) {
  auto adapter = std::make_unique<MP_SHARED_ADAPTER>();
  p()->pAdapter = adapter.get();
  p()->pCaps = caps_;
  // The texts are filled to their last byte with no terminator, so the byte check below sees
  // exactly how much of each is copied: 24 bytes of version at 12 and 24 bytes of date at 100.
  std::memset(adapter->acRomVersion, 'v', sizeof adapter->acRomVersion);
  std::memset(adapter->acRomDate, 'd', sizeof adapter->acRomDate);
  for (ULONG caps4 : {0u, 0x10u}) {
    caps_[4] = caps4;
    std::vector<ULONG> in{16, DRVREQ_GET_ADAPTER_TABLES, 0, 0};
    std::vector<BYTE> out(192, 0xAB);
    ASSERT_EQ(Esc(0x7306, &in, &out), 0u);
    EXPECT_EQ(D(out, 0), 192u);
    EXPECT_EQ(D(out, 1), 1u | 2u | 8u);  // no ROM identity
    EXPECT_EQ(D(out, 2), caps4 ? 2u : 1u);
    for (ULONG b = 12; b < 192; ++b)
      ASSERT_EQ(out[b], b < 36 ? 'v' : b < 100 ? 0 : b < 124 ? 'd' : 0) << "byte " << b;
  }
  // One character is enough to make the ROM identity present. It adds bit 4 to the present word, 1
  // + 2 + 4 + 8 = 0xF, and lands at byte 36, in the range that read as zeros above.
  adapter->acRomId[0] = 'i';
  std::vector<ULONG> in{16, DRVREQ_GET_ADAPTER_TABLES, 0, 0};
  std::vector<BYTE> out(192, 0xAB);
  ASSERT_EQ(Esc(0x7306, &in, &out), 0u);
  EXPECT_EQ(D(out, 1), 0xFu);
  EXPECT_EQ(out[36], 'i');
  // The output must be exactly 192 bytes; one byte less or one dword more is refused with 4 and
  // nothing is written.
  for (ULONG cj : {191u, 196u}) {
    std::vector<BYTE> bad(cj, 0xAB);
    EXPECT_EQ(Esc(0x7306, &in, &bad), 4u);
    EXPECT_TRUE(Untouched(bad));
  }
  EXPECT_EQ(Esc(0x7306, &in, nullptr), 6u);
  p()->pAdapter = nullptr;
  // The output has the right size here, so the 1 comes from the missing adapter record alone.
  EXPECT_EQ(Esc(0x7306, &in, &out), 1u);
  p()->pCaps = nullptr;
}

}  // namespace
