// The service table the driver fills for the outside modules: its refusals, its two levels, the escape
// by index, and the routines reaching the memory manager of a booted chip with the device's client.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "cmm_services.h"
#include "qs_context.h"
#include "tests/draw_rig.h"
#include "tq_svctable.h"

namespace {

// One booted chip for the whole file.
class ServiceTable : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { rig_ = std::make_unique<tq_test::DrawRig>(); }
  static void TearDownTestSuite() { rig_.reset(); }
  void SetUp() override { saved_ = g_mm; }
  void TearDown() override { g_mm = saved_; }
  static PDEV* pdev() { return rig_->pdev(); }

  static DRV_SERVICE_TABLE Filled(ULONG level) {
    DRV_SERVICE_TABLE t{};
    t.cjSize = DRV_SERVICE_TABLE_SIZE;
    t.ulLevel = level;
    t.ulCallerWord = 0x5A5A;
    EXPECT_EQ(ulFillServiceTable(nullptr, &t, DRVSVC_INTERFACE_VERSION), 0u);
    return t;
  }

  static std::unique_ptr<tq_test::DrawRig> rig_;
  MM_BINDING saved_{};
};
std::unique_ptr<tq_test::DrawRig> ServiceTable::rig_;

// What the memory manager's escape service was last called with.
struct EscapeCall {
  int calls = 0;
  CMM_CLIENT* client = nullptr;
  ULONG code = 0, cjIn = 0, cjOut = 0;
  PVOID in = nullptr, out = nullptr;
  ULONG answer = 0;
} g_escape;
ULONG RecordEscape(CMM_CLIENT* c, ULONG code, ULONG cjIn, PVOID in, ULONG cjOut, PVOID out) {
  g_escape.calls++;
  g_escape.client = c;
  g_escape.code = code;
  g_escape.cjIn = cjIn;
  g_escape.in = in;
  g_escape.cjOut = cjOut;
  g_escape.out = out;
  return g_escape.answer;
}

struct CreateCall {
  CMM_CLIENT* client = nullptr;
  ULONG flag = 0xFFFFFFFF;
} g_create;
ULONG RecordCreate(CMM_CLIENT* c, PVOID, ULONG flag) {
  g_create = {c, flag};
  return 0;
}

TEST_F(ServiceTable, RefusalsWriteNothing) {
  struct Case {
    const char* name;
    bool table;
    ULONG cjSize, version, expect;
  } cases[] = {
      {"no table", false, DRV_SERVICE_TABLE_SIZE, 0x10000, DRVSVC_NO_TABLE},
      {"one byte short", true, DRV_SERVICE_TABLE_SIZE - 1, 0x10000, DRVSVC_TABLE_TOO_SMALL},
      {"size 0", true, 0, 0x10000, DRVSVC_TABLE_TOO_SMALL},
      {"version 0x20000", true, DRV_SERVICE_TABLE_SIZE, 0x20000, DRVSVC_BAD_VERSION},
      {"version 0xFFFF", true, DRV_SERVICE_TABLE_SIZE, 0xFFFF, DRVSVC_BAD_VERSION},
      {"version 0", true, DRV_SERVICE_TABLE_SIZE, 0, DRVSVC_BAD_VERSION},
      {"short and a bad version: the size speaks first", true, 8, 0x20000, DRVSVC_TABLE_TOO_SMALL},
  };
  for (const Case& c : cases) {
    DRV_SERVICE_TABLE t;
    std::memset(&t, 0xA5, sizeof t);
    t.cjSize = c.cjSize;
    t.ulLevel = 0x08;
    DRV_SERVICE_TABLE before = t;
    EXPECT_EQ(ulFillServiceTable(nullptr, c.table ? &t : nullptr, c.version), c.expect) << c.name;
    EXPECT_EQ(std::memcmp(&t, &before, sizeof t), 0) << c.name;
  }
  // A larger table and the top of the version range are taken.
  DRV_SERVICE_TABLE t{};
  t.cjSize = DRV_SERVICE_TABLE_SIZE + 64;
  EXPECT_EQ(ulFillServiceTable(nullptr, &t, 0x1FFFF), 0u);
  EXPECT_EQ(t.cjSize, DRV_SERVICE_TABLE_SIZE + 64);
}

TEST_F(ServiceTable, TheLevelByteChoosesTheContextCreation) {
  struct Case {
    ULONG levelIn, levelOut, flag;
  } cases[] = {{0x08, 9, 1}, {0x10, 9, 1}, {0x18, 9, 1}, {0x04, 5, 0}, {0x00, 5, 0}, {0x800, 5, 0}, {0xE7, 5, 0}};
  g_mm.apfn[CMMQS_ID_QS_CREATE_CONTEXT] = reinterpret_cast<PVOID>(&RecordCreate);
  for (const Case& c : cases) {
    DRV_SERVICE_TABLE t = Filled(c.levelIn);
    EXPECT_EQ(t.ulLevel, c.levelOut) << std::hex << c.levelIn;
    EXPECT_EQ(t.ulCallerWord, 0x5A5Au);
    // Every routine slot is filled.
    const PVOID* slot = reinterpret_cast<const PVOID*>(&t.pfnAllocCommandBuffer);
    for (const PVOID* s = slot; s < reinterpret_cast<const PVOID*>(&t.ulCallerWord); ++s)
      EXPECT_NE(*s, nullptr) << "slot " << (s - slot);
    g_create = {};
    int record = 0;
    EXPECT_EQ(t.pfnCreateContext(pdev(), &record), 0u);
    EXPECT_EQ(g_create.client, pdev()->hMemClient);
    EXPECT_EQ(g_create.flag, c.flag) << std::hex << c.levelIn;
  }
}

TEST_F(ServiceTable, TheEscapeIndexPicksTheCodeAndTheResultIsDecoded) {
  g_mm.apfn[CMMQS_ID_ESCAPE] = reinterpret_cast<PVOID>(&RecordEscape);
  DRV_SERVICE_TABLE t = Filled(0);
  struct Case {
    ULONG index, code;
  } cases[] = {{0, 0},         {1, 0x600400},  {9, 0x600408},  {11, 0x60040A}, {12, 0x60040D},
               {13, 0x60040B}, {14, 0x60040C}, {15, 0x60040E}, {20, 0x600413}};
  ULONG in[4] = {}, out[8] = {};
  for (const Case& c : cases) {
    g_escape = {};
    g_escape.answer = 0x7FFFFFFF ^ (c.index + 100);
    EXPECT_EQ(t.pfnMemoryEscape(pdev(), c.index, sizeof in, in, sizeof out, out), c.index + 100) << c.index;
    EXPECT_EQ(g_escape.calls, 1);
    EXPECT_EQ(g_escape.code, c.code) << c.index;
    EXPECT_EQ(g_escape.client, pdev()->hMemClient);
    EXPECT_EQ(g_escape.cjIn, sizeof in);
    EXPECT_EQ(g_escape.in, in);
    EXPECT_EQ(g_escape.cjOut, sizeof out);
    EXPECT_EQ(g_escape.out, out);
  }
  // An index outside the table reaches nothing.
  for (ULONG index : {21u, 0x80000000u, 0xFFFFFFFFu}) {
    g_escape = {};
    EXPECT_EQ(t.pfnMemoryEscape(pdev(), index, sizeof in, in, sizeof out, out), DRVSVC_ESCAPE_BAD_INDEX) << index;
    EXPECT_EQ(g_escape.calls, 0) << index;
  }
}

// The routines reach the booted chip's memory manager with the device's client.
TEST_F(ServiceTable, RoutinesAnswerAsTheMemoryManagerDoes) {
  DRV_SERVICE_TABLE t = Filled(0x08);
  // Statistics through the table: the plain result; the same escape called directly is coded.
  std::vector<BYTE> stats(256), direct(256);
  *reinterpret_cast<ULONG*>(stats.data()) = 256;
  *reinterpret_cast<ULONG*>(direct.data()) = 256;
  EXPECT_EQ(t.pfnMemoryEscape(pdev(), DRVSVC_ESCAPE_STATISTICS, 0, nullptr, 256, stats.data()), 0u);
  EXPECT_EQ(MmService<PFN_CMMQS_ESCAPE>(CMMQS_ID_ESCAPE)(pdev()->hMemClient, 0x600409, 0, nullptr, 256,
                                                          direct.data()),
            0x7FFFFFFFu);
  EXPECT_EQ(stats, direct);
  // A short answer buffer is the memory manager's refusal, decoded.
  ULONG small[4] = {16};
  EXPECT_EQ(t.pfnMemoryEscape(pdev(), DRVSVC_ESCAPE_STATISTICS, 0, nullptr, sizeof small, small), CMM_ERR_BAD_OUTPUT);

  QS_CAPS caps{}, caps2{};
  caps.ulSize = caps2.ulSize = QS_CAPS_SIZE;
  const ULONG r = t.pfnQueryCaps(pdev(), &caps);
  EXPECT_EQ(r, QS_QueryCaps(pdev()->hMemClient, &caps2));
  EXPECT_EQ(std::memcmp(&caps, &caps2, sizeof caps), 0);
  QS_CAPS wrong{};
  EXPECT_NE(t.pfnQueryCaps(pdev(), &wrong), 0u);  // passed through: the service checks the size
  EXPECT_EQ(t.pfnFlush(pdev()), QS_Flush(pdev()->hMemClient));
}

}  // namespace
