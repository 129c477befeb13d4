// The start-I/O dispatcher: the code table, redirection to an array's target adapter, the handshake,
// the adapter comparison, the display-layer pass-through and its per-chip lock, the option and
// registry-value requests.
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "code_tables.h"
#include "nt/dispatcher.h"
#include "nt/pool.h"
#include "tests/mp_fixture.h"
#include "win/mm.h"
#include "win/ob.h"

namespace mp_test {
namespace {

constexpr ULONG kStatusUnset = 0xDEADBEEF;

class Dispatch : public MiniportTest {
 protected:
  void SetUp() override {
    for (std::size_t f = 0; f < 3; ++f) {
      exts[f] = Find(f);
      ASSERT_NE(exts[f], nullptr);
    }
  }

  // Rows for the three adapters in find order, numbered 0, 1, 2 as initialize numbers them.
  void NumberAll() {
    for (ULONG i = 0; i < 3; ++i) {
      ASSERT_EQ(ulMPAddAdapterEntry(exts[i], MP_OK), i);
      vMPSetAdapterNumber(exts[i], i);
    }
    g_MPDriver.ulAdapterCount = 3;
  }

  // A request straight to the dispatcher, with the packet the port builds (one system buffer).
  ULONG Call(PHW_DEVICE_EXTENSION ext, ULONG code, std::vector<UCHAR>& buffer, ULONG in, ULONG out,
             ULONG_PTR* information = nullptr) {
    STATUS_BLOCK status{};
    status.Status = static_cast<VP_STATUS>(kStatusUnset);
    status.Information = 0x5A5A;
    VIDEO_REQUEST_PACKET vrp{code, &status, buffer.data(), in, buffer.data(), out};
    EXPECT_TRUE(MPStartIO(ext, &vrp));
    if (information) *information = status.Information;
    return static_cast<ULONG>(status.Status);
  }

  std::vector<sim::nt::vp::ErrorLogEntry> Log() { return port.error_log(); }

  PHW_DEVICE_EXTENSION exts[3]{};
};

// ---- the code table ----

// The table's order is checked where it is defined, at compile time; the check refuses a table out of
// order or with a code twice.
struct CodeRow {
  ULONG ulCode;
};
constexpr CodeRow kAscending[] = {{1}, {2}, {5}}, kSwapped[] = {{1}, {5}, {2}}, kTwice[] = {{1}, {2}, {2}};
static_assert(CodesAscend(kAscending) && !CodesAscend(kSwapped) && !CodesAscend(kTwice));

TEST_F(Dispatch, TableIsSortedWithUniqueCodesInsideTheFourGroups) {
  for (ULONG i = 0; i < g_MPDispatchRowCount; ++i) {
    const ULONG code = g_MPDispatchTable[i].ulCode;
    if (i > 0) {
      EXPECT_LT(g_MPDispatchTable[i - 1].ulCode, code) << std::hex << code;
    }
    const ULONG f = MP_IOCTL_FUNCTION(code);
    EXPECT_EQ(MP_IOCTL_CODE(f), code) << std::hex << code;
    const bool published = f < 0x800;
    const bool drivers = f >= 0x800 && f <= 0x897;
    const bool array = f >= 0xC00 && f <= 0xC05;
    const bool memory = f >= 0xFA0 && f <= 0xFE1;
    EXPECT_TRUE(published || drivers || array || memory) << std::hex << code;
    EXPECT_EQ(pMPFindRequestRow(code), &g_MPDispatchTable[i]);
  }
  EXPECT_EQ(g_MPDispatchRowCount, 146u);
}

// Every code the miniport answers today, against empty buffers: the status its handler gives a
// request too short for it. A code with a handler must be listed here.
TEST_F(Dispatch, EveryBuiltCodeRefusesEmptyBuffers) {
  const std::map<ULONG, ULONG> expected = {
      {IOCTL_VIDEO_SET_PALETTE_REGISTERS, MP_OK},
      {IOCTL_MP_GET_DEVICE_INFO, MP_REFUSED},
      {IOCTL_MP_GET_FEATURE_FLAGS, MP_BUFFER_TOO_SMALL},
      {IOCTL_MP_COMPARE_ADAPTERS, MP_BAD_PARAMETER},
      {IOCTL_MP_DAL_REQUEST, MP_BUFFER_TOO_SMALL},
      {IOCTL_MP_WRITE_REGISTRY_VALUE, MP_BUFFER_TOO_SMALL},
      {IOCTL_MP_READ_REGISTRY_VALUE, MP_BUFFER_TOO_SMALL},
      {IOCTL_MP_GET_SYNC_BLOCK, MP_REFUSED},
      {IOCTL_MP_REGISTER_EVENT, MP_BUFFER_TOO_SMALL},
      {IOCTL_MP_SET_CLIENT_EVENT, MP_BUFFER_TOO_SMALL},
      {IOCTL_MP_POST_MESSAGE, MP_BAD_PARAMETER},
      {IOCTL_MP_GET_MESSAGE, MP_BUFFER_TOO_SMALL},
      {IOCTL_MP_START_FLIP_TIMER, MP_BUFFER_TOO_SMALL},
      {IOCTL_MP_CANCEL_FLIP_TIMER, MP_OK},
      {IOCTL_MP_QUERY_FLIP_STATUS, MP_BUFFER_TOO_SMALL},
      {IOCTL_MP_REGISTER_INTERRUPT_CLIENT, MP_BUFFER_TOO_SMALL},
      {IOCTL_MP_UNREGISTER_INTERRUPT_CLIENT, MP_BUFFER_TOO_SMALL},
      {IOCTL_MP_REGISTER_TIMESTAMP_WAIT, MP_REFUSED},
      {IOCTL_MP_MOVE_MEMORY, MP_BUFFER_TOO_SMALL},
      {IOCTL_MP_ZERO_MEMORY, MP_OK},
      {IOCTL_MP_REFERENCE_OBJECT, MP_BUFFER_TOO_SMALL},
      {IOCTL_MP_REFERENCE_OBJECT2, MP_BUFFER_TOO_SMALL},
      {IOCTL_MP_DEREFERENCE_OBJECT, MP_BUFFER_TOO_SMALL},
      {IOCTL_MP_DEREFERENCE_OBJECT2, MP_BUFFER_TOO_SMALL},
      {IOCTL_MP_SET_EVENT, MP_BUFFER_TOO_SMALL},
      {IOCTL_MP_SET_EVENT2, MP_BUFFER_TOO_SMALL},
      {IOCTL_MP_WAIT_OBJECT, MP_BUFFER_TOO_SMALL},
      {IOCTL_MP_CREATE_WORKER_THREAD, MP_BAD_PARAMETER},
      {IOCTL_MP_WAIT_WORKER_THREAD, MP_BUFFER_TOO_SMALL},
      {IOCTL_MP_ALLOC_POOL, MP_BUFFER_TOO_SMALL},
      {IOCTL_MP_FREE_POOL, MP_BUFFER_TOO_SMALL},
      {IOCTL_MP_LOCK_USER_PAGES, MP_BUFFER_TOO_SMALL},
      {IOCTL_MP_UNLOCK_USER_PAGES, MP_BUFFER_TOO_SMALL},
      {IOCTL_MP_RESERVED_FA6, MP_REFUSED},
      {IOCTL_MP_RESERVED_FA7, MP_REFUSED},
      {IOCTL_MP_RESERVED_FA8, MP_REFUSED},
      {IOCTL_MP_MAP_KERNEL_BUFFER, MP_BUFFER_TOO_SMALL},
      {IOCTL_MP_UNMAP_KERNEL_BUFFER, MP_BUFFER_TOO_SMALL},
      {IOCTL_MP_LOCK_USER_BUFFER, MP_BUFFER_TOO_SMALL},
      {IOCTL_MP_UNLOCK_USER_BUFFER, MP_BUFFER_TOO_SMALL},
      {IOCTL_MP_GET_PROCESS_ID, MP_BUFFER_TOO_SMALL},
      {IOCTL_MP_MAP_POOL_TO_PROCESS, MP_BUFFER_TOO_SMALL},
      {IOCTL_MP_CHECK_BUFFER_LIST, MP_BUFFER_TOO_SMALL},
      {IOCTL_MP_READ_OPTION, MP_BAD_PARAMETER},
      {IOCTL_MP_MAP_REGISTERS_USER, MP_BUFFER_TOO_SMALL},
      {IOCTL_MP_PROBE, MP_BUFFER_TOO_SMALL},
      {IOCTL_MP_LOCK_PAGEABLE_DATA, MP_BUFFER_TOO_SMALL},
      {IOCTL_MP_GET_CURRENT_PROCESS, MP_BUFFER_TOO_SMALL},
      {IOCTL_MP_MAP_PAGE_TO_PROCESS, MP_BUFFER_TOO_SMALL},
      {IOCTL_MP_GET_TARGET_ADAPTER, MP_BUFFER_TOO_SMALL},
      {IOCTL_MP_SET_TARGET_ADAPTER, MP_BUFFER_TOO_SMALL},
      {IOCTL_MP_GET_ARRAY_CONFIG, MP_BUFFER_TOO_SMALL},
      {IOCTL_MP_SET_ARRAY_CONFIG, MP_BUFFER_TOO_SMALL},
      {IOCTL_MP_QUERY_ARRAY_CONFIG, MP_BUFFER_TOO_SMALL},
      {IOCTL_MP_SET_REDIRECT_FLAG, MP_BUFFER_TOO_SMALL},
      {IOCTL_MP_QUERY_AGP_APERTURE, MP_BUFFER_TOO_SMALL},
      {IOCTL_MP_QUERY_BUS_CAPS_REQUEST, MP_BAD_PARAMETER},
      {IOCTL_MP_SET_BUS_CAPS, MP_BAD_PARAMETER},
      {IOCTL_MP_AGP_COMMIT, MP_BAD_PARAMETER},
      {IOCTL_MP_AGP_FREE, MP_BAD_PARAMETER},
      {IOCTL_MP_AGP_MAP_TO_PROCESS, MP_BUFFER_TOO_SMALL},
      {IOCTL_MP_AGP_UNMAP_FROM_PROCESS, MP_BUFFER_TOO_SMALL},
      {IOCTL_MP_REFRESH_HOST_PATH, MP_OK},
      {IOCTL_MP_RESTORE_AGP_APERTURE, MP_OK},
      {IOCTL_MP_ALLOC_MEMORY, MP_BAD_PARAMETER},
      {IOCTL_MP_FREE_MEMORY, MP_BAD_PARAMETER},
      {IOCTL_MP_QUERY_SHARED_VALUES, MP_BAD_PARAMETER},
      {IOCTL_MP_ALLOC_VIDEO_MEMORY, MP_BAD_PARAMETER},
      {IOCTL_MP_FREE_VIDEO_MEMORY, MP_BAD_PARAMETER},
      {IOCTL_MP_QUERY_MEMORY_POOLS, MP_BAD_PARAMETER},
      {IOCTL_MP_ALLOC_NONPAGED_BLOCK, MP_BAD_PARAMETER},
      {IOCTL_MP_FREE_NONPAGED_BLOCK, MP_BAD_PARAMETER},
      {IOCTL_MP_QUERY_MEMORY_LAYOUT, MP_OK},
      {IOCTL_MP_QUERY_RESERVED_REGIONS, MP_BAD_PARAMETER},
      {IOCTL_MP_LOCK_GART_MEMORY, MP_BAD_PARAMETER},
      {IOCTL_MP_UNLOCK_GART_MEMORY, MP_BAD_PARAMETER},
      {IOCTL_MP_QUERY_PCIGART_INFO, MP_BAD_PARAMETER},
      {IOCTL_MP_SETUP_PCIGART, MP_BAD_PARAMETER},
      {IOCTL_MP_PCIGART_MAP, MP_BAD_PARAMETER},
      {IOCTL_VIDEO_QUERY_PUBLIC_ACCESS_RANGES, MP_BUFFER_TOO_SMALL},
      {IOCTL_VIDEO_FREE_PUBLIC_ACCESS_RANGES, MP_BAD_PARAMETER},
      {IOCTL_VIDEO_MAP_VIDEO_MEMORY, MP_BUFFER_TOO_SMALL},
      {IOCTL_VIDEO_UNMAP_VIDEO_MEMORY, MP_BUFFER_TOO_SMALL},
      {IOCTL_VIDEO_SHARE_VIDEO_MEMORY, MP_BUFFER_TOO_SMALL},
      {IOCTL_VIDEO_UNSHARE_VIDEO_MEMORY, MP_BUFFER_TOO_SMALL},
      // modes, gamma, rotation, theater
      {IOCTL_VIDEO_HANDLE_VIDEOPARAMETERS, MP_BUFFER_TOO_SMALL},
      {IOCTL_VIDEO_QUERY_AVAIL_MODES, MP_BUFFER_TOO_SMALL},
      {IOCTL_VIDEO_QUERY_NUM_AVAIL_MODES, MP_BUFFER_TOO_SMALL},
      {IOCTL_VIDEO_QUERY_CURRENT_MODE, MP_BUFFER_TOO_SMALL},
      {IOCTL_VIDEO_SET_CURRENT_MODE, MP_BUFFER_TOO_SMALL},
      {IOCTL_VIDEO_RESET_DEVICE, MP_OK},
      {IOCTL_VIDEO_SET_COLOR_REGISTERS, MP_BUFFER_TOO_SMALL},
      {IOCTL_MP_SET_GAMMA_RAMP, MP_BUFFER_TOO_SMALL},
      {IOCTL_MP_RESET_DISPLAY_STATE, MP_OK},
      {IOCTL_MP_QUERY_CONTROLLER_TIMING, MP_BUFFER_TOO_SMALL},
      {IOCTL_MP_QUERY_MODE_LIST, MP_BUFFER_TOO_SMALL},
      {IOCTL_MP_QUERY_MODE_COUNT, MP_BUFFER_TOO_SMALL},
      {IOCTL_MP_SET_DISPLAY_MODE, MP_BUFFER_TOO_SMALL},
      {IOCTL_MP_QUERY_VIEW_MODE, MP_BUFFER_TOO_SMALL},
      {IOCTL_MP_SET_VIEW_MODE, MP_BUFFER_TOO_SMALL},
      {IOCTL_MP_QUERY_VIEW_FLAGS, MP_BUFFER_TOO_SMALL},
      {IOCTL_MP_SET_GAME_GAMMA, MP_BUFFER_TOO_SMALL},
      {IOCTL_MP_REFRESH_VIEW_DISPLAYS, MP_OK},
      {IOCTL_MP_QUERY_DISPLAY_EDID_INFO, MP_BAD_PARAMETER},
      {IOCTL_MP_NOTIFY_DISPLAY_OBJECTS, MP_BAD_PARAMETER},
      {IOCTL_MP_QUERY_UNSUPPORTED_ROTATION_MODES, MP_BUFFER_TOO_SMALL},
      {IOCTL_MP_QUERY_ROTATION_MODES, MP_BUFFER_TOO_SMALL},
      {IOCTL_MP_SET_ROTATION_STATE, MP_BUFFER_TOO_SMALL},
      {IOCTL_MP_SET_ROTATION_ANGLE, MP_BUFFER_TOO_SMALL},
      {IOCTL_MP_QUERY_ROTATION_ANGLE, MP_BUFFER_TOO_SMALL},
      {IOCTL_MP_SET_TRACK_ROTATION, MP_BUFFER_TOO_SMALL},
      {IOCTL_MP_QUERY_TRACK_ROTATION, MP_BUFFER_TOO_SMALL},
      {IOCTL_MP_QUERY_THEATER_MODE, MP_BAD_PARAMETER},
      {IOCTL_MP_SET_THEATER_MODE, MP_BAD_PARAMETER},
      // power, children, display switching
      {IOCTL_VIDEO_SET_POWER_MANAGEMENT, MP_BUFFER_TOO_SMALL},
      {IOCTL_VIDEO_GET_POWER_MANAGEMENT, MP_BUFFER_TOO_SMALL},
      {IOCTL_VIDEO_GET_CHILD_STATE, MP_BUFFER_TOO_SMALL},
      {IOCTL_VIDEO_VALIDATE_CHILD_STATE_CONFIGURATION, MP_BAD_PARAMETER},
      {IOCTL_VIDEO_SET_CHILD_STATE_CONFIGURATION, MP_BAD_PARAMETER},
      {IOCTL_VIDEO_SWITCH_DUALVIEW, MP_BUFFER_TOO_SMALL},
      {IOCTL_MP_REENUMERATE_CHILDREN, MP_OK},
      // library requests
      {IOCTL_MP_CHANGE_TIMING, MP_BAD_PARAMETER},
      {IOCTL_MP_WRITE_3D_DEFAULTS, MP_OK},
      {IOCTL_MP_MM_REQUEST, MP_OK},  // no multimedia library
      {IOCTL_MP_QUERY_MM_INFO, MP_BAD_PARAMETER},
      {IOCTL_MP_SET_MM_SETTINGS, MP_BAD_PARAMETER},
      {IOCTL_MP_ALLOC_OVERLAY, MP_BAD_PARAMETER},
      {IOCTL_MP_FREE_OVERLAY, MP_OK},
      {IOCTL_MP_QUERY_OVERLAY, MP_OK},  // the doubles hold an overlay
      {IOCTL_MP_SET_VIEW_STATE, MP_BAD_PARAMETER},
      {IOCTL_MP_QUERY_DISPLAY_CONFIG, MP_BAD_PARAMETER},
      {IOCTL_MP_QUERY_CAPABILITY_STRINGS, MP_BAD_PARAMETER},
      {IOCTL_MP_QUERY_CLOCK_INFO, MP_BAD_PARAMETER},
      {IOCTL_MP_ADJUST_CLOCKS, MP_REFUSED},  // no chip library
      {IOCTL_MP_CAIL_I2C_TRANSFER, MP_BUFFER_TOO_SMALL},
      {IOCTL_MP_SET_NORTHBRIDGE_OPTIONS, MP_BAD_PARAMETER},
      {IOCTL_MP_CAIL_REQUEST, MP_BAD_PARAMETER},
      {IOCTL_MP_SET_CLOCK_GATING, MP_BAD_PARAMETER},
      // registers, reset, recovery
      {IOCTL_MP_ACCESS_REGISTERS, MP_BAD_PARAMETER},
      {IOCTL_MP_RECOVERY_LOG, MP_BUFFER_TOO_SMALL},
      {IOCTL_MP_CALL_VIDEO_BIOS, MP_BUFFER_TOO_SMALL},
      {IOCTL_MP_SOFT_RESET, MP_BAD_PARAMETER},  // no chip library
      {IOCTL_MP_ENGINE_RECOVERY, MP_BAD_PARAMETER},
      {IOCTL_MP_POST_RECOVERY_DONE, MP_OK},
      // diagnostic snapshot
      {IOCTL_MP_STORE_CLIENT_BLOCK, MP_BAD_PARAMETER},
      {IOCTL_MP_FETCH_BLACK_BOX, MP_BAD_PARAMETER},
  };
  int dal = 0;
  exts[0]->pDalInstance = &dal;
  for (ULONG i = 0; i < g_MPDispatchRowCount; ++i) {
    const MP_DISPATCH_ROW& row = g_MPDispatchTable[i];
    std::vector<UCHAR> buffer(1);
    ULONG_PTR information = 0;
    const ULONG status = Call(exts[0], row.ulCode, buffer, 0, 0, &information);
    EXPECT_EQ(information, 0u) << std::hex << row.ulCode;
    auto it = expected.find(row.ulCode);
    if (!row.pfnHandler) {
      EXPECT_EQ(status, MP_REFUSED) << "not built yet: " << std::hex << row.ulCode;
      EXPECT_TRUE(it == expected.end()) << std::hex << row.ulCode;
      continue;
    }
    ASSERT_TRUE(it != expected.end()) << "built code without an expectation: " << std::hex << row.ulCode;
    EXPECT_EQ(status, it->second) << std::hex << row.ulCode;
  }
}

// Every library, register, recovery, multimedia and snapshot request one byte short of what it needs
// (input, then output) answers its error with no bytes, before anything else is looked at.
TEST_F(Dispatch, RequestsOneByteShortAnswerTheirErrors) {
  constexpr ULONG kClock = sizeof(CAIL_CLOCK_INFO), kAccess = sizeof(MP_REGISTER_ACCESS);
  constexpr ULONG kBios = sizeof(MP_VIDEO_BIOS_CALL);
  struct Case {
    ULONG code, in, out, status;
  } cases[] = {
      {IOCTL_MP_ALLOC_OVERLAY, 11, 0, MP_BAD_PARAMETER},
      {IOCTL_MP_SET_VIEW_STATE, 3, 0, MP_BAD_PARAMETER},
      {IOCTL_MP_QUERY_DISPLAY_CONFIG, 19, 8, MP_BAD_PARAMETER},
      {IOCTL_MP_QUERY_DISPLAY_CONFIG, 20, 7, MP_BAD_PARAMETER},
      {IOCTL_MP_QUERY_CAPABILITY_STRINGS, 0, 3, MP_BAD_PARAMETER},
      {IOCTL_MP_QUERY_CLOCK_INFO, 3, kClock, MP_BAD_PARAMETER},
      {IOCTL_MP_QUERY_CLOCK_INFO, 4, kClock - 1, MP_BAD_PARAMETER},
      {IOCTL_MP_CAIL_I2C_TRANSFER, 40, 191, MP_BUFFER_TOO_SMALL},
      {IOCTL_MP_CAIL_I2C_TRANSFER, 35, 192, MP_BAD_PARAMETER},
      {IOCTL_MP_SET_NORTHBRIDGE_OPTIONS, 63, 64, MP_BAD_PARAMETER},
      {IOCTL_MP_SET_NORTHBRIDGE_OPTIONS, 64, 63, MP_BAD_PARAMETER},
      {IOCTL_MP_CAIL_REQUEST, 3, 0, MP_BAD_PARAMETER},
      {IOCTL_MP_SET_CLOCK_GATING, 3, 0, MP_BAD_PARAMETER},
      {IOCTL_MP_ACCESS_REGISTERS, kAccess - 1, 4, MP_BAD_PARAMETER},
      {IOCTL_MP_ACCESS_REGISTERS, kAccess, 3, MP_BAD_PARAMETER},
      {IOCTL_MP_RECOVERY_LOG, MP_RECOVERY_LOG_REQUEST_SIZE - 1, MP_RECOVERY_LOG_REPLY_SIZE, MP_BUFFER_TOO_SMALL},
      {IOCTL_MP_RECOVERY_LOG, MP_RECOVERY_LOG_REQUEST_SIZE, MP_RECOVERY_LOG_REPLY_SIZE - 1, MP_BUFFER_TOO_SMALL},
      {IOCTL_MP_CALL_VIDEO_BIOS, kBios - 1, kBios, MP_BUFFER_TOO_SMALL},
      {IOCTL_MP_CALL_VIDEO_BIOS, kBios, kBios - 1, MP_BUFFER_TOO_SMALL},
      {IOCTL_MP_QUERY_MM_INFO, 0, MP_MM_MEMORY_BYTES - 1, MP_BAD_PARAMETER},
      {IOCTL_MP_SET_MM_SETTINGS, MP_MM_MEMORY_BYTES - 1, 0, MP_BAD_PARAMETER},
      {IOCTL_MP_STORE_CLIENT_BLOCK, 0, 0, MP_BAD_PARAMETER},
      {IOCTL_MP_FETCH_BLACK_BOX, 0, 0, MP_BAD_PARAMETER},
      {IOCTL_MP_LOCK_GART_MEMORY, MP_LOCK_GART_REQUEST_SIZE - 1, MP_LOCK_GART_REPLY_SIZE, MP_BAD_PARAMETER},
      {IOCTL_MP_LOCK_GART_MEMORY, MP_LOCK_GART_REQUEST_SIZE, MP_LOCK_GART_REPLY_SIZE - 1, MP_BAD_PARAMETER},
      {IOCTL_MP_UNLOCK_GART_MEMORY, MP_UNLOCK_GART_REQUEST_SIZE - 1, 0, MP_BAD_PARAMETER},
      {IOCTL_MP_QUERY_PCIGART_INFO, 0, MP_PCIGART_INFO_SIZE - 1, MP_BAD_PARAMETER},
      {IOCTL_MP_SETUP_PCIGART, MP_PCIGART_INFO_SIZE - 1, 0, MP_BAD_PARAMETER},
      {IOCTL_MP_PCIGART_MAP, MP_PCIGART_MAP_REQUEST_SIZE - 1, 0, MP_BAD_PARAMETER},
  };
  int dal = 0;
  exts[0]->pDalInstance = &dal;
  for (const Case& c : cases) {
    std::vector<UCHAR> buffer(512, 0);
    ULONG_PTR information = 0;
    EXPECT_EQ(Call(exts[0], c.code, buffer, c.in, c.out, &information), c.status)
        << std::hex << c.code << std::dec << " in " << c.in << " out " << c.out;
    EXPECT_EQ(information, 0u) << std::hex << c.code;
  }
}

// The malformed-request table: every code on each adapter with zeroed buffers of lengths from none to
// more than any record. No answer claims more bytes than the caller's output holds, and once the driver's
// state is reset the pool holds what it held before the table: nothing a request took outlives it.
TEST_F(Dispatch, MalformedRequestsAnswerWithinTheirOutputAndLeaveNothingAfterTheReset) {
  NumberAll();
  int dal = 0;
  for (PHW_DEVICE_EXTENSION e : exts) e->pDalInstance = &dal;
  constexpr ULONG kTag = 0x5A4C4B56;  // "VKLZ", the adapters' family tag
  const auto before = k.pool().blocks(kTag);
  const ULONG lengths[] = {0, 3, 4, 8, 12, 16, 24, 32, 64, 192, 576, 4160, 8192};
  for (ULONG i = 0; i < g_MPDispatchRowCount; ++i)
    for (PHW_DEVICE_EXTENSION e : exts)
      for (ULONG in : lengths)
        for (ULONG out : lengths) {
          std::vector<UCHAR> buffer(std::max<ULONG>({in, out, 1}));
          ULONG_PTR information = 0;
          Call(e, g_MPDispatchTable[i].ulCode, buffer, in, out, &information);
          ASSERT_LE(information, out) << std::hex << g_MPDispatchTable[i].ulCode << std::dec << " in " << in;
        }
  EXPECT_GT(k.pool().blocks(kTag), before) << "the table reached the requests that keep blocks";
  vMPResetDriverState();
  EXPECT_EQ(k.pool().blocks(kTag), before) << k.pool().report();
}

TEST_F(Dispatch, UnknownCodesAndHolesInThePrivateRangesAreRefused) {
  std::vector<ULONG> codes = {0, 0x230000, 0x230414, 0x23225C + 4, 0x232FFC, 0x233018, 0x233E7C, 0x233F88,
                              0x220000 | (0x800 << 2), 0x232001 /* another transfer method */};
  for (ULONG f = 0x800; f <= 0x897; ++f)
    if (!pMPFindRequestRow(MP_IOCTL_CODE(f))) codes.push_back(MP_IOCTL_CODE(f));
  for (ULONG f = 0xFA0; f <= 0xFE1; ++f)
    if (!pMPFindRequestRow(MP_IOCTL_CODE(f))) codes.push_back(MP_IOCTL_CODE(f));
  EXPECT_GT(codes.size(), 100u);
  for (ULONG code : codes) {
    std::vector<UCHAR> buffer(64, 0xAB);
    ULONG_PTR information = 0;
    EXPECT_EQ(Call(exts[0], code, buffer, 64, 64, &information), MP_REFUSED) << std::hex << code;
    EXPECT_EQ(information, 0u);
    EXPECT_EQ(buffer, std::vector<UCHAR>(64, 0xAB)) << std::hex << code;
  }
}

TEST_F(Dispatch, PaletteRegistersSucceedWithoutLookingAtTheBuffers) {
  STATUS_BLOCK status{};
  VIDEO_REQUEST_PACKET vrp{IOCTL_VIDEO_SET_PALETTE_REGISTERS, &status, nullptr, 1000, nullptr, 1000};
  EXPECT_TRUE(MPStartIO(exts[0], &vrp));
  EXPECT_EQ(status.Status, static_cast<VP_STATUS>(MP_OK));
  EXPECT_EQ(status.Information, 0u);
}

// ---- redirection ----

struct Handshake {
  explicit Handshake(ULONG version = MP_DEVICE_INFO_VERSION) { info.ulVersion = version; }
  MP_DEVICE_INFO info{};
};

TEST_F(Dispatch, RedirectSendsRequestsOutsideTheArrayGroupToTheTarget) {
  NumberAll();
  MP_SHARED_ADAPTER shared[3]{};
  for (ULONG i = 0; i < 3; ++i) {
    exts[i]->pShared = &shared[i];
    exts[i]->ulDisplayIndex = i == 1 ? 1 : 0;
  }
  exts[2]->ulStatusFlags = 0x1234;

  struct Case {
    const char* name;
    ULONG flags;
    ULONG target;
    int answering;  // adapter whose record answers; -1: refused
  };
  const Case cases[] = {
      {"no flag: own", 0, 2, 0},
      {"redirect", MP_ARRAY_REDIRECT, 2, 2},
      {"multi-screen", MP_ARRAY_MULTI_SCREEN, 1, 1},
      {"both", MP_ARRAY_REDIRECT | MP_ARRAY_MULTI_SCREEN, 2, 2},
      {"target at the count: own", MP_ARRAY_REDIRECT, 3, 0},
      {"target far above: own", MP_ARRAY_REDIRECT, 0xFFFFFFFF, 0},
      {"target is itself", MP_ARRAY_REDIRECT, 0, 0},
      {"other flags only: own", MP_ARRAY_SYNC_DISPLAYS | MP_ARRAY_MEMBER | MP_ARRAY_NOT_VGA_COMPATIBLE, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exts[0]->ArrayConfig.ulFlags = c.flags;
    exts[0]->ulTargetAdapter = c.target;
    Handshake h;
    MP_DEVICE_INFO out{};
    ULONG n = 0;
    ASSERT_EQ(Request(exts[0], IOCTL_MP_GET_DEVICE_INFO, &h.info, sizeof h.info, &out, sizeof out, &n), NO_ERROR);
    EXPECT_EQ(n, MP_DEVICE_INFO_SIZE);
    EXPECT_EQ(out.pSharedAdapter, &shared[c.answering]);
    EXPECT_EQ(out.pulCapabilities, exts[c.answering]->aulCaps);
    EXPECT_EQ(out.ulDisplayIndex, exts[c.answering]->ulDisplayIndex);
    EXPECT_EQ(out.ulStatusFlags, exts[c.answering]->ulStatusFlags);
  }
}

TEST_F(Dispatch, TargetNumberResolvesToTheRowThatHoldsIt) {
  // A failed find took row 0, and the adapters were numbered in another order than their rows.
  ASSERT_EQ(ulMPAddAdapterEntry(exts[0], ERROR_DEV_NOT_EXIST), 0u);
  ASSERT_EQ(ulMPAddAdapterEntry(exts[1], MP_OK), 1u);
  ASSERT_EQ(ulMPAddAdapterEntry(exts[2], MP_OK), 2u);
  vMPSetAdapterNumber(exts[2], 0);
  vMPSetAdapterNumber(exts[1], 1);
  g_MPDriver.ulAdapterCount = 3;
  MP_SHARED_ADAPTER shared[3]{};
  for (ULONG i = 0; i < 3; ++i) exts[i]->pShared = &shared[i];

  // Adapter 1 redirects to adapter number 0, which lives in row 2.
  exts[1]->ArrayConfig.ulFlags = MP_ARRAY_REDIRECT;
  exts[1]->ulTargetAdapter = 0;
  Handshake h;
  MP_DEVICE_INFO out{};
  ASSERT_EQ(Request(exts[1], IOCTL_MP_GET_DEVICE_INFO, &h.info, sizeof h.info, &out, sizeof out), NO_ERROR);
  EXPECT_EQ(out.pSharedAdapter, &shared[2]);

  // Number 2 is below the count but no started adapter holds it: refused, nothing touched.
  exts[1]->ulTargetAdapter = 2;
  std::vector<UCHAR> buffer(sizeof h.info);
  std::memcpy(buffer.data(), &h.info, sizeof h.info);
  const std::vector<UCHAR> before = buffer;
  ULONG_PTR information = 0;
  EXPECT_EQ(Call(exts[1], IOCTL_MP_GET_DEVICE_INFO, buffer, MP_DEVICE_INFO_SIZE, MP_DEVICE_INFO_SIZE, &information),
            MP_REFUSED);
  EXPECT_EQ(information, 0u);
  EXPECT_EQ(buffer, before);
  EXPECT_TRUE(Log().empty());
}

// ---- handshake ----

TEST_F(Dispatch, HandshakeFillsTheDeviceInformation) {
  MP_SHARED_ADAPTER shared{};
  PHW_DEVICE_EXTENSION ext = exts[1];
  ext->pShared = &shared;
  ext->ulDisplayIndex = 1;
  ext->ulStatusFlags = MP_STATUS_TWO_CONTROLLERS | MP_STATUS_MM_PRESENT;
  ext->ulViewState = MP_VIEW_COPIED | MP_VIEW_ENABLED;
  ext->aulFindOptionsA[MP_OPT_ROTATION_ANGLE] = 3;
  ext->aulFindOptionsA[MP_OPT_GSETTING_CONTROL] = 7;
  ext->aulFindOptionsA[MP_OPT_TABLET_ROTATE_CLOCKWISE] = 0;
  ext->aulFindOptionsA[MP_OPT_ROTATION_SUPPORT_LEVEL] = 3;
  std::memcpy(ext->acFamilyTag, "VKLB", 4);
  g_MPDriver.ulOsVersion = MP_OS_XP_SP2;
  const ULONG cpu[5] = {0x11, 0x22, 0x33, 0x44, 0x55};
  std::memcpy(g_MPDriver.aulProcessorInfo, cpu, sizeof cpu);

  Handshake h;
  std::memset(h.info.aucReserved, 0xC3, sizeof h.info.aucReserved);
  MP_DEVICE_INFO out{};
  ULONG n = 0;
  ASSERT_EQ(Request(ext, IOCTL_MP_GET_DEVICE_INFO, &h.info, sizeof h.info, &out, sizeof out, &n), NO_ERROR);
  EXPECT_EQ(n, MP_DEVICE_INFO_SIZE);
  EXPECT_EQ(out.pSharedAdapter, &shared);
  EXPECT_EQ(out.pulCapabilities, ext->aulCaps);
  EXPECT_EQ(out.ulVersion, 2u);
  EXPECT_EQ(out.ulStatus, 0u);
  EXPECT_EQ(out.ulOsVersion, MP_OS_XP_SP2);
  EXPECT_EQ(out.ulDisplayIndex, 1u);
  EXPECT_EQ(out.ulStatusFlags, MP_STATUS_TWO_CONTROLLERS | MP_STATUS_MM_PRESENT);
  EXPECT_EQ(out.ulRotationAngle, 3u);
  EXPECT_EQ(std::string(out.acFamilyTag, 4), "VKLB");
  EXPECT_EQ(out.ulViewState, MP_VIEW_COPIED | MP_VIEW_ENABLED);
  EXPECT_EQ(out.ulGSettingControl, 7u);
  EXPECT_EQ(out.ulRotateClockwise, 0u);
  EXPECT_EQ(out.ulRotationSupportLevel, 3u);
  EXPECT_EQ(std::vector<ULONG>(out.aulProcessorInfo, out.aulProcessorInfo + 5), std::vector<ULONG>(cpu, cpu + 5));
  EXPECT_EQ(std::vector<UCHAR>(out.aucReserved, out.aucReserved + 56), std::vector<UCHAR>(56, 0xC3));

  // With tablet rotation switched off the driver rotates clockwise whatever the option says.
  ext->FeatureFlags.ulDisable2 |= MPF2_DISABLE_TABLETPC_ROTATION;
  ASSERT_EQ(Request(ext, IOCTL_MP_GET_DEVICE_INFO, &h.info, sizeof h.info, &out, sizeof out), NO_ERROR);
  EXPECT_EQ(out.ulRotateClockwise, 1u);
  EXPECT_TRUE(Log().empty());
}

TEST_F(Dispatch, MismatchedHandshakesAreLoggedWithTheFailedCheck) {
  struct Case {
    const char* name;
    ULONG version;
    ULONG status;
    ULONG in;
    ULONG out;
    ULONG id;
  };
  const ULONG size = MP_DEVICE_INFO_SIZE;
  const Case cases[] = {
      {"version 1", 1, 0, size, size, MP_ID_HANDSHAKE_VERSION},
      {"version 3", 3, 0, size, size, MP_ID_HANDSHAKE_VERSION},
      {"status set", 2, 5, size, size, MP_ID_HANDSHAKE_VERSION},
      {"short record", 2, 0, size - 4, size - 4, MP_ID_HANDSHAKE_INPUT},
      {"no input", 2, 0, 0, size, MP_ID_HANDSHAKE_INPUT},
      {"short output", 2, 0, size, size - 4, MP_ID_HANDSHAKE_OUTPUT},
      {"unequal lengths", 2, 0, size + 8, size, MP_ID_HANDSHAKE_OUTPUT},
  };
  std::size_t logged = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<UCHAR> buffer(size + 8);
    MP_DEVICE_INFO in{};
    in.ulVersion = c.version;
    in.ulStatus = c.status;
    std::memcpy(buffer.data(), &in, sizeof in);
    const std::vector<UCHAR> before = buffer;
    ULONG_PTR information = 0;
    EXPECT_EQ(Call(exts[0], IOCTL_MP_GET_DEVICE_INFO, buffer, c.in, c.out, &information), MP_REFUSED);
    EXPECT_EQ(information, 0u);
    EXPECT_EQ(buffer, before);
    const auto log = Log();
    ASSERT_EQ(log.size(), ++logged);
    EXPECT_EQ(log.back().error_code, MP_EVENT_BUILD_MISMATCH);
    EXPECT_EQ(log.back().unique_id, c.id);
  }
}

// ---- adapter comparison ----

class Compare : public Dispatch {
 protected:
  void SetUp() override {
    Dispatch::SetUp();
    NumberAll();
  }
  std::string NameOf(PHW_DEVICE_EXTENSION ext) {
    std::string s;
    for (const WCHAR* p = ext->awcAdapterName; *p; ++p) s.push_back(static_cast<char>(*p));
    return s;
  }
  ULONG Relation(const std::string& first, const std::string& second, VP_STATUS* status = nullptr) {
    MP_COMPARE_ADAPTERS in{};
    in.ulSize = MP_COMPARE_ADAPTERS_BYTES;
    std::memcpy(in.acFirstName, first.data(), std::min(first.size(), sizeof in.acFirstName));
    std::memcpy(in.acSecondName, second.data(), std::min(second.size(), sizeof in.acSecondName));
    MP_COMPARE_ADAPTERS_REPLY out{};
    ULONG n = 0;
    VP_STATUS s = Request(exts[0], IOCTL_MP_COMPARE_ADAPTERS, &in, sizeof in, &out, sizeof out, &n);
    if (status) *status = s;
    EXPECT_EQ(n, s == NO_ERROR ? 8u : 0u);
    if (s == NO_ERROR) {
      EXPECT_EQ(out.ulSize, 8u);
    }
    return out.ulRelation;
  }
};

TEST_F(Compare, RelationOfTwoNamedAdapters) {
  const std::string f0 = NameOf(exts[0]), f1 = NameOf(exts[1]), other = NameOf(exts[2]);
  ASSERT_FALSE(f0.empty());
  ASSERT_NE(f0, f1);
  struct Case {
    std::string first, second;
    ULONG relation;
  };
  const Case cases[] = {
      {f0, f1, MP_ADAPTERS_SAME_CHIP},       {f1, f0, MP_ADAPTERS_SAME_CHIP},
      {f0, f0, MP_ADAPTERS_SAME_CHIP},       {f0, other, MP_ADAPTERS_OTHER_CHIPS},
      {"nobody", f1, MP_ADAPTERS_FIRST_UNKNOWN}, {f1, "nobody", MP_ADAPTERS_SECOND_UNKNOWN},
      {"nobody", "", MP_ADAPTERS_BOTH_UNKNOWN},
  };
  for (const Case& c : cases) EXPECT_EQ(Relation(c.first, c.second), c.relation) << c.first << " / " << c.second;
}

TEST_F(Compare, SecondNameEndsWithTheRecord) {
  // A second name that fills its field without a terminator is read up to the end of the record only.
  std::string padded = NameOf(exts[1]);
  padded.resize(sizeof(MP_COMPARE_ADAPTERS::acSecondName), 'x');
  EXPECT_EQ(Relation(NameOf(exts[0]), padded), MP_ADAPTERS_SAME_CHIP);
}

TEST_F(Compare, BadRecordsAreRefused) {
  MP_COMPARE_ADAPTERS in{};
  in.ulSize = MP_COMPARE_ADAPTERS_BYTES;
  MP_COMPARE_ADAPTERS_REPLY out{};
  EXPECT_EQ(Request(exts[0], IOCTL_MP_COMPARE_ADAPTERS, &in, sizeof in - 1, &out, sizeof out), MP_BAD_PARAMETER);
  EXPECT_EQ(Request(exts[0], IOCTL_MP_COMPARE_ADAPTERS, &in, sizeof in, &out, sizeof out - 1), MP_BAD_PARAMETER);
  in.ulSize = 575;
  EXPECT_EQ(Request(exts[0], IOCTL_MP_COMPARE_ADAPTERS, &in, sizeof in, &out, sizeof out), MP_BAD_PARAMETER);
}

// ---- the register aperture for the memory manager ----

// The aperture is mapped for the caller as the second range: a write through the mapping lands in the
// chip's registers; the mapping is given back by the free request, and only once. Without a visible
// register length nothing is mapped and the answer still succeeds.
TEST_F(Dispatch, PublicAccessRangesMapTheRegisterApertureForTheCaller) {
  auto* aperture = static_cast<PULONG>(ExAllocatePoolWithTag(NonPagedPool, PAGE_SIZE, 0x5A4C4B56));
  ASSERT_NE(aperture, nullptr);
  exts[0]->pvRegisters = aperture;
  exts[0]->aulLength[MP_LENGTH_REGISTERS] = PAGE_SIZE;
  exts[0]->aullPhysical[MP_RANGE_REGISTERS] = static_cast<ULONGLONG>(MmGetPhysicalAddress(aperture).QuadPart);
  MP_PUBLIC_ACCESS_RANGES r{};
  r.aRanges[1] = MP_PUBLIC_ACCESS_RANGE{5, 5, &r};
  ULONG returned = 0;
  ASSERT_EQ(Request(exts[0], IOCTL_VIDEO_QUERY_PUBLIC_ACCESS_RANGES, nullptr, 0, &r, sizeof r, &returned), NO_ERROR);
  EXPECT_EQ(returned, sizeof r);
  EXPECT_EQ(r.aRanges[0].pvVirtualAddress, nullptr);
  EXPECT_EQ(r.aRanges[1].ulInIoSpace, 0u);
  EXPECT_EQ(r.aRanges[1].ulMappedInIoSpace, VIDEO_MEMORY_SPACE_MEMORY);
  auto* mapped = static_cast<volatile ULONG*>(r.aRanges[1].pvVirtualAddress);
  ASSERT_NE(mapped, nullptr);
  mapped[3] = 0x12345678;
  EXPECT_EQ(aperture[3], 0x12345678u);

  // A reply that cannot hold both ranges is refused.
  MP_PUBLIC_ACCESS_RANGES short_reply{};
  EXPECT_EQ(Request(exts[0], IOCTL_VIDEO_QUERY_PUBLIC_ACCESS_RANGES, nullptr, 0, &short_reply, sizeof short_reply - 1),
            MP_BUFFER_TOO_SMALL);

  PVOID give_back[2] = {nullptr, r.aRanges[1].pvVirtualAddress};
  EXPECT_EQ(Request(exts[0], IOCTL_VIDEO_FREE_PUBLIC_ACCESS_RANGES, give_back, sizeof give_back, nullptr, 0), NO_ERROR);
  EXPECT_NE(Request(exts[0], IOCTL_VIDEO_FREE_PUBLIC_ACCESS_RANGES, give_back, sizeof give_back, nullptr, 0), NO_ERROR);
  EXPECT_EQ(Request(exts[0], IOCTL_VIDEO_FREE_PUBLIC_ACCESS_RANGES, give_back, sizeof give_back - 1, nullptr, 0),
            MP_BAD_PARAMETER);

  exts[0]->aulLength[MP_LENGTH_REGISTERS] = 0;
  r = MP_PUBLIC_ACCESS_RANGES{};
  EXPECT_EQ(Request(exts[0], IOCTL_VIDEO_QUERY_PUBLIC_ACCESS_RANGES, nullptr, 0, &r, sizeof r, &returned), NO_ERROR);
  EXPECT_EQ(r.aRanges[1].pvVirtualAddress, nullptr);
  exts[0]->pvRegisters = nullptr;
  ExFreePoolWithTag(aperture, 0x5A4C4B56);
}

// The whole frame buffer is mapped for the display driver, and a view of it for a process: writes
// through either land in the frame buffer; a view must lie inside the frame buffer; each mapping is
// given back once.
TEST_F(Dispatch, VideoMemoryIsMappedForTheDriverAndSharedWithAProcess) {
  constexpr ULONG kTag = 0x5A4C4B56;
  auto* fb = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, PAGE_SIZE, kTag));
  ASSERT_NE(fb, nullptr);
  std::memset(fb, 0, PAGE_SIZE);
  PHW_DEVICE_EXTENSION ext = exts[0];
  ext->aulLength[MP_LENGTH_FRAME_BUFFER] = PAGE_SIZE;
  ext->aullPhysical[MP_RANGE_FRAME_BUFFER] = static_cast<ULONGLONG>(MmGetPhysicalAddress(fb).QuadPart);

  PVOID requested = nullptr;
  MP_VIDEO_MEMORY_INFORMATION info{};
  ULONG returned = 0;
  ASSERT_EQ(Request(ext, IOCTL_VIDEO_MAP_VIDEO_MEMORY, &requested, sizeof requested, &info, sizeof info, &returned),
            NO_ERROR);
  EXPECT_EQ(returned, sizeof info);
  EXPECT_EQ(info.ulVideoRamLength, ULONG{PAGE_SIZE});
  EXPECT_EQ(info.ulFrameBufferLength, ULONG{PAGE_SIZE});
  ASSERT_NE(info.pvFrameBuffer, nullptr);
  EXPECT_EQ(info.pvVideoRam, info.pvFrameBuffer);
  static_cast<volatile UCHAR*>(info.pvFrameBuffer)[16] = 0xA5;
  EXPECT_EQ(fb[16], 0xA5);
  EXPECT_EQ(Request(ext, IOCTL_VIDEO_MAP_VIDEO_MEMORY, &requested, sizeof requested, &info, sizeof info - 1),
            MP_BUFFER_TOO_SMALL);
  EXPECT_EQ(Request(ext, IOCTL_VIDEO_UNMAP_VIDEO_MEMORY, &info.pvFrameBuffer, sizeof(PVOID), nullptr, 0), NO_ERROR);
  EXPECT_NE(Request(ext, IOCTL_VIDEO_UNMAP_VIDEO_MEMORY, &info.pvFrameBuffer, sizeof(PVOID), nullptr, 0), NO_ERROR);
  PVOID none = nullptr;
  EXPECT_EQ(Request(ext, IOCTL_VIDEO_UNMAP_VIDEO_MEMORY, &none, sizeof none, nullptr, 0), NO_ERROR);

  // A view of the frame buffer's second half in the calling process.
  VIDEO_SHARE_MEMORY share{NtCurrentProcess(), PAGE_SIZE / 2, PAGE_SIZE / 2, nullptr};
  VIDEO_SHARE_MEMORY_INFORMATION view{};
  ASSERT_EQ(Request(ext, IOCTL_VIDEO_SHARE_VIDEO_MEMORY, &share, sizeof share, &view, sizeof view, &returned), NO_ERROR);
  EXPECT_EQ(returned, sizeof view);
  EXPECT_EQ(view.ulSharedViewOffset, ULONG{PAGE_SIZE / 2});
  EXPECT_EQ(view.ulSharedViewSize, ULONG{PAGE_SIZE / 2});
  ASSERT_NE(view.pvVirtualAddress, nullptr);
  static_cast<volatile UCHAR*>(view.pvVirtualAddress)[1] = 0x5A;
  EXPECT_EQ(fb[PAGE_SIZE / 2 + 1], 0x5A);
  VIDEO_SHARE_MEMORY unshare{NtCurrentProcess(), 0, 0, view.pvVirtualAddress};
  EXPECT_EQ(Request(ext, IOCTL_VIDEO_UNSHARE_VIDEO_MEMORY, &unshare, sizeof unshare, nullptr, 0), NO_ERROR);
  EXPECT_NE(Request(ext, IOCTL_VIDEO_UNSHARE_VIDEO_MEMORY, &unshare, sizeof unshare, nullptr, 0), NO_ERROR);

  // Views reaching past the frame buffer, empty ones and short records are refused.
  struct Case {
    ULONG offset, size;
  };
  for (const Case c : {Case{1, PAGE_SIZE}, Case{PAGE_SIZE, 1}, Case{0, 0}, Case{0xFFFFFFFF, 2}}) {
    VIDEO_SHARE_MEMORY bad{NtCurrentProcess(), c.offset, c.size, nullptr};
    EXPECT_EQ(Request(ext, IOCTL_VIDEO_SHARE_VIDEO_MEMORY, &bad, sizeof bad, &view, sizeof view), MP_BAD_PARAMETER)
        << c.offset << " + " << c.size;
  }
  EXPECT_EQ(Request(ext, IOCTL_VIDEO_SHARE_VIDEO_MEMORY, &share, sizeof share, &view, sizeof view - 1),
            MP_BUFFER_TOO_SMALL);
  EXPECT_EQ(Request(ext, IOCTL_VIDEO_SHARE_VIDEO_MEMORY, &share, sizeof share - 1, &view, sizeof view),
            MP_BUFFER_TOO_SMALL);
  ExFreePoolWithTag(fb, kTag);
}

// ---- display-layer pass-through ----

class DalRequests : public Dispatch {
 protected:
  void SetUp() override {
    Dispatch::SetUp();
    exts[0]->pDalInstance = &instance;
    exts[0]->ulDalStarted = 1;
    exts[0]->apvPageBlocks[MP_PAGE_BLOCK_DAL_REQUEST] = page.data();
  }
  std::vector<UCHAR> Header(ULONG size, ULONG code) {
    std::vector<UCHAR> r(size, 0x77);
    DAL_REQUEST h{size, code, 0, 0};
    std::memcpy(r.data(), &h, sizeof h);
    return r;
  }
  int instance = 0;
  std::vector<UCHAR> page = std::vector<UCHAR>(4096);
};

TEST_F(DalRequests, TheLayerReadsACopyAndAnswersIntoTheZeroedOutput) {
  const void* seen = nullptr;
  std::vector<UCHAR> seen_bytes;
  ULONG seen_length = 0, reply_length = 0;
  std::vector<UCHAR> reply_seen;
  D().dal_hook = [&](PVOID inst, const DAL_REQUEST* r, ULONG in, PVOID reply, ULONG length, PULONG written) {
    EXPECT_EQ(inst, &instance);
    seen = r;
    seen_length = in;
    seen_bytes.assign(reinterpret_cast<const UCHAR*>(r), reinterpret_cast<const UCHAR*>(r) + in);
    reply_length = length;
    reply_seen.assign(static_cast<UCHAR*>(reply), static_cast<UCHAR*>(reply) + length);
    std::memset(reply, 0x42, 12);
    *written = 12;
    return DAL_RESULT_OK;
  };
  const std::vector<UCHAR> request = Header(40, 0x110001);
  std::vector<UCHAR> out(64, 0xEE);
  ULONG n = 0;
  ASSERT_EQ(Request(exts[0], IOCTL_MP_DAL_REQUEST, request.data(), 40, out.data(), 64, &n), NO_ERROR);
  EXPECT_EQ(seen, page.data());
  EXPECT_EQ(seen_length, 40u);
  EXPECT_EQ(seen_bytes, request);
  EXPECT_EQ(reply_length, 64u);
  EXPECT_EQ(reply_seen, std::vector<UCHAR>(64, 0));
  EXPECT_EQ(n, 12u);
  EXPECT_EQ(std::vector<UCHAR>(out.begin(), out.begin() + 12), std::vector<UCHAR>(12, 0x42));

  // More written than the output holds: only the output's length is reported.
  D().dal_hook = [&](PVOID, const DAL_REQUEST*, ULONG, PVOID, ULONG, PULONG written) {
    *written = 1000;
    return DAL_RESULT_OK;
  };
  ASSERT_EQ(Request(exts[0], IOCTL_MP_DAL_REQUEST, request.data(), 40, out.data(), 16, &n), NO_ERROR);
  EXPECT_EQ(n, 16u);
}

TEST_F(DalRequests, WithoutAPageBlockTheLayerReadsTheRequestInPlace) {
  exts[0]->apvPageBlocks[MP_PAGE_BLOCK_DAL_REQUEST] = nullptr;
  std::vector<UCHAR> buffer = Header(5000, 0x110001);
  const void* seen = nullptr;
  D().dal_hook = [&](PVOID, const DAL_REQUEST* r, ULONG, PVOID reply, ULONG, PULONG written) {
    seen = r;
    EXPECT_EQ(static_cast<const void*>(r), reply);
    *written = 4;
    return DAL_RESULT_OK;
  };
  ULONG_PTR information = 0;
  EXPECT_EQ(Call(exts[0], IOCTL_MP_DAL_REQUEST, buffer, 5000, 5000, &information), MP_OK);
  EXPECT_EQ(seen, buffer.data());
  EXPECT_EQ(information, 4u);
}

TEST_F(DalRequests, FailuresAndLimits) {
  ULONG calls = 0;
  D().dal_hook = [&](PVOID, const DAL_REQUEST*, ULONG, PVOID reply, ULONG, PULONG written) {
    ++calls;
    std::memset(reply, 0x11, 8);
    *written = 8;
    return ULONG{9};
  };
  // A failing request: status 234, 4 bytes, the layer's result first.
  std::vector<UCHAR> out(32, 0xEE);
  ULONG n = 0;
  const std::vector<UCHAR> request = Header(16, 0x110001);
  EXPECT_EQ(Request(exts[0], IOCTL_MP_DAL_REQUEST, request.data(), 16, out.data(), 32, &n), MP_MORE_DATA);
  EXPECT_EQ(n, 4u);
  ULONG first = 0;
  std::memcpy(&first, out.data(), 4);
  EXPECT_EQ(first, 9u);
  EXPECT_EQ(calls, 1u);

  // An output too small for the result: still 234, nothing written or reported.
  std::vector<UCHAR> buffer = Header(16, 0x110001);
  std::vector<UCHAR> tiny(16);
  ULONG_PTR information = 0;
  STATUS_BLOCK status{};
  VIDEO_REQUEST_PACKET vrp{IOCTL_MP_DAL_REQUEST, &status, buffer.data(), 16, tiny.data(), 2};
  MPStartIO(exts[0], &vrp);
  EXPECT_EQ(static_cast<ULONG>(status.Status), MP_MORE_DATA);
  EXPECT_EQ(status.Information, 0u);
  EXPECT_EQ(calls, 2u);
  (void)information;

  // Too long for the page block, or shorter than a header: the layer is not asked.
  const std::vector<UCHAR> big = Header(5000, 0x110001);
  EXPECT_EQ(Request(exts[0], IOCTL_MP_DAL_REQUEST, big.data(), 5000, out.data(), 32, &n), MP_BUFFER_TOO_SMALL);
  EXPECT_EQ(Request(exts[0], IOCTL_MP_DAL_REQUEST, big.data(), 4097, out.data(), 32, &n), MP_BUFFER_TOO_SMALL);
  EXPECT_EQ(Request(exts[0], IOCTL_MP_DAL_REQUEST, big.data(), 15, out.data(), 32, &n), MP_BUFFER_TOO_SMALL);
  EXPECT_EQ(calls, 2u);
  // Exactly a page is fine.
  EXPECT_EQ(Request(exts[0], IOCTL_MP_DAL_REQUEST, big.data(), 4096, out.data(), 32, &n), MP_MORE_DATA);
  EXPECT_EQ(calls, 3u);

  // A layer that was not started yet (a second head initialized before its first function started
  // it) is not asked.
  exts[0]->ulDalStarted = 0;
  EXPECT_EQ(Request(exts[0], IOCTL_MP_DAL_REQUEST, request.data(), 16, out.data(), 32, &n), MP_REFUSED);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(calls, 3u);
  exts[0]->ulDalStarted = 1;

  // Without a display layer there is nothing to ask.
  exts[0]->pDalInstance = nullptr;
  EXPECT_EQ(Request(exts[0], IOCTL_MP_DAL_REQUEST, request.data(), 16, out.data(), 32, &n), MP_REFUSED);
  EXPECT_EQ(calls, 3u);
}

// ---- the display-layer lock ----

class DalLock : public DalRequests {
 protected:
  void SetUp() override {
    DalRequests::SetUp();
    // The chip's two heads share the layer instance; each has its own page block.
    exts[1]->pDalInstance = &instance;
    exts[1]->ulDalStarted = 1;
    exts[1]->apvPageBlocks[MP_PAGE_BLOCK_DAL_REQUEST] = page1.data();
    exts[0]->pPartner = exts[1];
    exts[1]->pPartner = exts[0];
    exts[1]->ulDisplayIndex = 1;
  }
  std::vector<UCHAR> page1 = std::vector<UCHAR>(4096);
};

TEST_F(DalLock, TwoHeadsNeverRunInTheLayerAtOnce) {
  std::atomic<int> inside{0}, most{0}, calls{0}, heads_done{0};
  const std::size_t idle = k.dispatcher().waiting();
  D().dal_hook = [&](PVOID, const DAL_REQUEST* r, ULONG, PVOID reply, ULONG length, PULONG written) {
    const int now = ++inside;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    // Stay in the layer, without sleeping, until the other head has arrived: waiting at the lock, or in
    // the layer too (or it has no more requests to make).
    for (int i = 0; i < 200 && k.dispatcher().waiting() == idle && inside.load() == 1 && heads_done.load() == 0; ++i)
      std::this_thread::yield();
    if (length >= 4) std::memcpy(reply, &r->ulView, 4);
    *written = 4;
    ++calls;
    --inside;
    return DAL_RESULT_OK;
  };
  constexpr int kPerHead = 100;
  std::atomic<int> wrong{0};
  auto head = [&](PHW_DEVICE_EXTENSION ext, ULONG view) {
    for (int i = 0; i < kPerHead; ++i) {
      DAL_REQUEST r{sizeof r, 0x110001, 0, view};
      UCHAR buffer[sizeof r];
      std::memcpy(buffer, &r, sizeof r);
      ULONG out = 0xFFFFFFFF, n = 0;
      if (Request(ext, IOCTL_MP_DAL_REQUEST, buffer, sizeof buffer, &out, sizeof out, &n) != NO_ERROR || n != 4 ||
          out != view)
        ++wrong;
    }
    ++heads_done;
  };
  std::thread a(head, exts[0], 0), b(head, exts[1], 1);
  a.join();
  b.join();
  EXPECT_EQ(calls.load(), 2 * kPerHead);
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(DalLock, TheLayerMayCallBackIntoTheMiniportOnTheSameThread) {
  // A display change reported from inside a request: the miniport asks the layer again (view
  // controllers, view displays) while the outer request still holds the lock.
  MP_SHARED_ADAPTER shared{};
  exts[0]->pShared = exts[1]->pShared = &shared;
  exts[0]->ulControllerCount = 2;
  exts[0]->ulViewState = MP_VIEW_ENABLED;
  D().view_displays[0] = 0x1;
  int depth = 0, nested = 0;
  D().dal_hook = [&](PVOID, const DAL_REQUEST* r, ULONG, PVOID reply, ULONG length, PULONG written) {
    EXPECT_TRUE(bMPHoldsDalLock(exts[0]));
    if (r->ulCode == DALREQ_ADAPTER_GET_VIEW_CONTROLLERS) {
      ++nested;
      EXPECT_EQ(depth, 1);
      DAL_VIEW_CONTROLLERS_REPLY v{sizeof v, r->ulView == 0 ? 0x1u : 0x2u, 0};
      std::memcpy(reply, &v, std::min<ULONG>(length, sizeof v));
      *written = sizeof v;
      return DAL_RESULT_OK;
    }
    ++depth;
    DAL_EVENT_RECORD event{};
    event.ulSize = sizeof event;
    event.ulEvent = DALEVENT_DISPLAY_CHANGE_DONE;
    vMPNotifyDisplayEvent(MPHandleOf(exts[0]), &event);
    --depth;
    *written = 0;
    return DAL_RESULT_OK;
  };
  DAL_REQUEST r{sizeof r, 0x110020, 0, 0};
  ULONG out = 0, n = 0;
  ASSERT_EQ(Request(exts[0], IOCTL_MP_DAL_REQUEST, &r, sizeof r, &out, sizeof out, &n), NO_ERROR);
  EXPECT_EQ(nested, 2);
  EXPECT_EQ(shared.aulViewControllers[0], 0x1u);
  EXPECT_EQ(shared.aulViewControllers[1], 0x2u);
  EXPECT_EQ(exts[0]->ulViewDisplays, 0x1u);
  EXPECT_FALSE(bMPHoldsDalLock(exts[0]));

  // Released whole: the other head gets the lock from another thread.
  std::thread other([&] {
    EXPECT_TRUE(bMPAcquireDalLock(exts[1]));
    EXPECT_TRUE(bMPHoldsDalLock(exts[1]));
    vMPReleaseDalLock(exts[1]);
  });
  other.join();
}

TEST_F(DalLock, NeverTakenAtDispatchLevel) {
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  EXPECT_FALSE(bMPAcquireDalLock(exts[0]));
  KeLowerIrql(old);
  EXPECT_TRUE(bMPAcquireDalLock(exts[0]));
  EXPECT_TRUE(bMPAcquireDalLock(exts[1]));  // the same chip's lock, recursively
  vMPReleaseDalLock(exts[1]);
  EXPECT_TRUE(bMPHoldsDalLock(exts[0]));
  vMPReleaseDalLock(exts[0]);
  EXPECT_FALSE(bMPHoldsDalLock(exts[0]));
  exts[2]->pDalInstance = nullptr;
  EXPECT_FALSE(bMPAcquireDalLock(exts[2]));
}

TEST_F(DalLock, TeardownForgetsTheLockWithItsInstance) {
  // More chips torn down in turn than there are lock slots, each with an instance of its own.
  PHW_DEVICE_EXTENSION e = exts[2];
  const ULONG tag = ulMPPoolTag(e);
  const auto blocks_before = k.pool().blocks(tag);
  std::vector<PVOID> instances;
  for (ULONG i = 0; i <= MP_MAX_ADAPTERS; ++i) {
    instances.push_back(pMPAllocPool(e, MP_POOL_NONPAGED, 64));
    ASSERT_NE(instances.back(), nullptr);
  }
  for (PVOID instance : instances) {
    e->pDalInstance = instance;
    ASSERT_TRUE(bMPAcquireDalLock(e)) << "no lock slot left";
    vMPReleaseDalLock(e);
    vMPFreeDalMemory(e);
    EXPECT_EQ(e->pDalInstance, nullptr);
  }
  EXPECT_EQ(k.pool().blocks(tag), blocks_before) << k.pool().report();

  // A lock left held when its instance is freed is dead: whoever still names the freed address is
  // refused, the holder too; a new instance allocated at that address gets a fresh lock.
  PVOID reused = pMPAllocPool(e, MP_POOL_NONPAGED, 64);
  ASSERT_NE(reused, nullptr);
  e->pDalInstance = reused;
  ASSERT_TRUE(bMPAcquireDalLock(e));
  vMPFreeDalMemory(e);
  PHW_DEVICE_EXTENSION later = exts[1];
  later->pDalInstance = reused;  // the address a new allocation may hand out again; only a key here
  EXPECT_FALSE(bMPAcquireDalLock(later));
  std::thread stale([&] { EXPECT_FALSE(bMPAcquireDalLock(later)); });
  stale.join();
  vMPForgetDalLock(reused);  // as the allocation of a new instance at that address does
  ASSERT_FALSE(bMPHoldsDalLock(later));
  std::thread other([&] {
    EXPECT_TRUE(bMPAcquireDalLock(later));
    vMPReleaseDalLock(later);
  });
  other.join();
}

// The first head's teardown while the second head is inside the layer: the instance is freed only
// after the second head has left, and from then on neither head reaches the layer.
TEST_F(DalLock, TeardownWaitsForTheOtherHeadAndThenRefusesIt) {
  PHW_DEVICE_EXTENSION first = exts[0], second = exts[1];
  const ULONG tag = ulMPPoolTag(first);
  const auto blocks_before = k.pool().blocks(tag);
  PVOID shared_instance = pMPAllocPool(first, MP_POOL_NONPAGED, 256);
  ASSERT_NE(shared_instance, nullptr);
  first->pDalInstance = second->pDalInstance = shared_instance;
  first->apvPageBlocks[MP_PAGE_BLOCK_DAL_REQUEST] = second->apvPageBlocks[MP_PAGE_BLOCK_DAL_REQUEST] = nullptr;

  std::atomic<bool> freed{false};
  std::atomic<int> calls{0};
  bool freed_while_inside = false;
  const std::size_t idle = k.dispatcher().waiting();
  std::thread teardown;
  D().dal_hook = [&](PVOID instance, const DAL_REQUEST*, ULONG, PVOID, ULONG, PULONG written) {
    ++calls;
    // The first head's teardown starts while this request is in the layer.
    teardown = std::thread([&] {
      vMPFreeDalMemory(first);
      freed = true;
    });
    // Without sleeping: give it ample time to free what this request still uses, until it waits for the
    // lock this request holds.
    for (int i = 0; i < 20000 && !freed.load() && k.dispatcher().waiting() == idle; ++i) std::this_thread::yield();
    freed_while_inside = freed.load();
    std::memset(instance, 0x5A, 256);  // the layer still works on its instance
    *written = 0;
    return DAL_RESULT_OK;
  };
  DAL_REQUEST r{sizeof r, 0x110001, 0, 1};
  ULONG out = 0, n = 0;
  EXPECT_EQ(Request(second, IOCTL_MP_DAL_REQUEST, &r, sizeof r, &out, sizeof out, &n), NO_ERROR);
  teardown.join();
  EXPECT_FALSE(freed_while_inside) << "the instance was freed under a request inside the layer";
  EXPECT_TRUE(freed.load());
  EXPECT_EQ(k.pool().blocks(tag), blocks_before) << k.pool().report();
  EXPECT_EQ(first->pDalInstance, nullptr);
  EXPECT_EQ(second->pDalInstance, nullptr) << "the second head still names the freed instance";

  // Neither head reaches the layer again, whatever its extension still says.
  EXPECT_EQ(Request(second, IOCTL_MP_DAL_REQUEST, &r, sizeof r, &out, sizeof out, &n), MP_REFUSED);
  second->pDalInstance = shared_instance;
  EXPECT_EQ(Request(second, IOCTL_MP_DAL_REQUEST, &r, sizeof r, &out, sizeof out, &n), MP_REFUSED);
  EXPECT_FALSE(bMPAcquireDalLock(second));
  EXPECT_EQ(calls.load(), 1);
  second->pDalInstance = nullptr;
  D().dal_hook = nullptr;
}

// A head that was waiting for the lock when the instance was freed is refused, not let in.
TEST_F(DalLock, AWaiterIsRefusedOnceTheInstanceIsFreed) {
  PHW_DEVICE_EXTENSION first = exts[0], second = exts[1];
  PVOID shared_instance = pMPAllocPool(first, MP_POOL_NONPAGED, 64);
  ASSERT_NE(shared_instance, nullptr);
  first->pDalInstance = second->pDalInstance = shared_instance;
  first->apvPageBlocks[MP_PAGE_BLOCK_DAL_REQUEST] = nullptr;  // not pool: the teardown would free it
  ASSERT_TRUE(bMPAcquireDalLock(first));  // the teardown's thread is inside the layer
  const std::size_t idle = k.dispatcher().waiting();
  std::atomic<int> answer{-1};
  std::thread waiter([&] {
    answer = bMPAcquireDalLock(second) ? 1 : 0;
    if (answer == 1) vMPReleaseDalLock(second);
  });
  // Until the waiter waits for the lock (or, were the lock no lock, has passed it).
  while (k.dispatcher().waiting() == idle && answer.load() == -1) std::this_thread::yield();
  vMPFreeDalMemory(first);  // under the lock this thread holds
  vMPReleaseDalLock(first);  // nothing left to release by the extension: the lock went with the instance
  // The waiter is woken by the teardown's release and finds the lock dead.
  waiter.join();
  EXPECT_EQ(answer.load(), 0);
  EXPECT_EQ(second->pDalInstance, nullptr);
}

// ---- the array group ----

class Arrays : public Dispatch {
 protected:
  void SetUp() override {
    Dispatch::SetUp();
    NumberAll();
    for (ULONG i = 0; i < 3; ++i) {
      MP_ARRAY_CONFIG& a = exts[i]->ArrayConfig;
      a.ulColumns = 10 + i;
      a.ulRows = 1;
      a.aucArrayMap[0] = a.aucCloneMap[0] = 0xFF;
    }
  }
  MP_ARRAY_CONFIG Get(PHW_DEVICE_EXTENSION ext, ULONG code = IOCTL_MP_GET_ARRAY_CONFIG) {
    MP_ARRAY_CONFIG out{};
    ULONG n = 0;
    EXPECT_EQ(Request(ext, code, nullptr, 0, &out, sizeof out, &n), NO_ERROR);
    EXPECT_EQ(n, sizeof out);
    return out;
  }
  VP_STATUS Set(PHW_DEVICE_EXTENSION ext, const MP_ARRAY_CONFIG& in, ULONG code = IOCTL_MP_SET_ARRAY_CONFIG) {
    ULONG n = 1;
    VP_STATUS s = Request(ext, code, &in, sizeof in, nullptr, 0, &n);
    EXPECT_EQ(n, 0u);
    return s;
  }
  ULONG Target(PHW_DEVICE_EXTENSION ext) {
    ULONG t = 0xFFFFFFFF, n = 0;
    EXPECT_EQ(Request(ext, IOCTL_MP_GET_TARGET_ADAPTER, nullptr, 0, &t, sizeof t, &n), NO_ERROR);
    EXPECT_EQ(n, 4u);
    return t;
  }
};

TEST_F(Arrays, TheGroupActsOnTheReceivingAdapterWhileOthersAreRedirected) {
  MP_SHARED_ADAPTER shared[3]{};
  for (ULONG i = 0; i < 3; ++i) exts[i]->pShared = &shared[i];
  exts[0]->ArrayConfig.ulFlags = MP_ARRAY_REDIRECT;
  exts[0]->ulTargetAdapter = 2;
  Handshake h;
  MP_DEVICE_INFO info{};
  ASSERT_EQ(Request(exts[0], IOCTL_MP_GET_DEVICE_INFO, &h.info, sizeof h.info, &info, sizeof info), NO_ERROR);
  EXPECT_EQ(info.pSharedAdapter, &shared[2]);
  EXPECT_EQ(Get(exts[0]).ulColumns, 10u);
  EXPECT_EQ(Get(exts[0], IOCTL_MP_QUERY_ARRAY_CONFIG).ulColumns, 10u);
  EXPECT_EQ(Target(exts[0]), 2u);
  // The bracket a multi-screen driver closes: clearing the redirect bit on the redirecting adapter.
  MP_ARRAY_CONFIG clear{};
  ASSERT_EQ(Set(exts[0], clear, IOCTL_MP_SET_REDIRECT_FLAG), NO_ERROR);
  EXPECT_EQ(exts[0]->ArrayConfig.ulFlags, 0u);
  ASSERT_EQ(Request(exts[0], IOCTL_MP_GET_DEVICE_INFO, &h.info, sizeof h.info, &info, sizeof info), NO_ERROR);
  EXPECT_EQ(info.pSharedAdapter, &shared[0]);
}

TEST_F(Arrays, TargetAdapterNamesAStartedAdapterBelowTheCount) {
  EXPECT_EQ(Target(exts[1]), 0u);
  struct Case {
    ULONG target;
    VP_STATUS status;
    ULONG kept;
  };
  const Case cases[] = {{2, NO_ERROR, 2}, {0, NO_ERROR, 0}, {3, MP_REFUSED, 0}, {0xFFFFFFFF, MP_REFUSED, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(Request(exts[1], IOCTL_MP_SET_TARGET_ADAPTER, &c.target, 4, nullptr, 0), c.status) << c.target;
    EXPECT_EQ(Target(exts[1]), c.kept) << c.target;
  }
  // Below the count, but the adapter with that number has gone (its row lost the extension).
  vMPClearAdapterEntries(exts[2]);
  const ULONG two = 2;
  EXPECT_EQ(Request(exts[1], IOCTL_MP_SET_TARGET_ADAPTER, &two, 4, nullptr, 0), MP_REFUSED);
  EXPECT_EQ(Target(exts[1]), 0u);
}

TEST_F(Arrays, MemberBitFromTheMultiScreenMapsOfAllAdapters) {
  struct Case {
    const char* name;
    ULONG owner_flags;
    std::vector<UCHAR> owner_map;  // adapter 0's map
    bool member[3];
  };
  const Case cases[] = {
      {"listed", MP_ARRAY_MULTI_SCREEN, {0, 2, 0xFF}, {true, false, true}},
      {"not multi-screen", 0, {0, 2, 0xFF}, {false, false, false}},
      {"ends before", MP_ARRAY_MULTI_SCREEN, {0, 0xFF, 2}, {true, false, false}},
      {"empty", MP_ARRAY_MULTI_SCREEN, {0xFF, 1, 2}, {false, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MP_ARRAY_CONFIG& a = exts[0]->ArrayConfig;
    a.ulFlags = c.owner_flags;
    std::memset(a.aucArrayMap, 0, sizeof a.aucArrayMap);
    std::copy(c.owner_map.begin(), c.owner_map.end(), a.aucArrayMap);
    exts[1]->ArrayConfig.ulFlags = MP_ARRAY_MEMBER;  // a stale bit is not kept
    for (ULONG i = 0; i < 3; ++i) {
      const MP_ARRAY_CONFIG reply = Get(exts[i]);
      EXPECT_EQ((reply.ulFlags & MP_ARRAY_MEMBER) != 0, c.member[i]) << i;
      EXPECT_EQ(exts[i]->ArrayConfig.ulFlags & ~MP_ARRAY_MEMBER, reply.ulFlags & ~MP_ARRAY_MEMBER);
    }
  }
  // The 65th entry is never read.
  MP_ARRAY_CONFIG& a = exts[0]->ArrayConfig;
  a.ulFlags = MP_ARRAY_MULTI_SCREEN;
  std::memset(a.aucArrayMap, 7, sizeof a.aucArrayMap);
  a.aucArrayMap[MP_ARRAY_MAP_ENTRIES] = 2;
  EXPECT_FALSE(Get(exts[2]).ulFlags & MP_ARRAY_MEMBER);
  a.aucArrayMap[MP_ARRAY_MAP_ENTRIES - 1] = 2;
  EXPECT_TRUE(Get(exts[2]).ulFlags & MP_ARRAY_MEMBER);
}

TEST_F(Dispatch, MemberBitAsksAdaptersWhoseRowLiesBeyondTheCount) {
  // A failed find took row 0, so the third adapter (number 2) sits in row 3, at the adapter count.
  ASSERT_EQ(ulMPAddAdapterEntry(exts[0], ERROR_DEV_NOT_EXIST), 0u);
  for (ULONG i = 0; i < 3; ++i) {
    ASSERT_EQ(ulMPAddAdapterEntry(exts[i], MP_OK), i + 1);
    vMPSetAdapterNumber(exts[i], i);
    exts[i]->ArrayConfig.aucArrayMap[0] = 0xFF;
  }
  g_MPDriver.ulAdapterCount = 3;
  exts[2]->ArrayConfig.ulFlags = MP_ARRAY_MULTI_SCREEN;
  const UCHAR map[] = {2, 1, 0xFF};
  std::memcpy(exts[2]->ArrayConfig.aucArrayMap, map, sizeof map);
  const bool member[3] = {false, true, true};
  for (ULONG i = 0; i < 3; ++i) {
    MP_ARRAY_CONFIG out{};
    ASSERT_EQ(Request(exts[i], IOCTL_MP_QUERY_ARRAY_CONFIG, nullptr, 0, &out, sizeof out), NO_ERROR);
    EXPECT_EQ((out.ulFlags & MP_ARRAY_MEMBER) != 0, member[i]) << i;
  }
}

TEST_F(Arrays, SetReplacesTheRecordKeepsDerivedFieldsAndStoresItByteExact) {
  PHW_DEVICE_EXTENSION ext = exts[1];
  ext->ArrayConfig.ulFlags = MP_ARRAY_NOT_VGA_COMPATIBLE;
  ext->ulTargetAdapter = 2;
  MP_SHARED_ADAPTER shared[3]{};
  for (ULONG i = 0; i < 3; ++i) exts[i]->pShared = &shared[i];

  MP_ARRAY_CONFIG in{};
  in.ulColumns = 2;
  in.ulRows = 3;
  in.lOverlapX = -16;
  in.lOverlapY = 8;
  in.ulAdapterNumber = 9;  // not the caller's to give
  in.ulMemorySize = 0x4000000;
  in.ulFlags = MP_ARRAY_REDIRECT | MP_ARRAY_MULTI_SCREEN | MP_ARRAY_SYNC_DISPLAYS | MP_ARRAY_MEMBER |
               MP_ARRAY_TREAT_MULTIFUNCTION_AS_SINGLE;
  const UCHAR map[] = {0, 1, 0xFF};
  std::memcpy(in.aucArrayMap, map, sizeof map);
  std::memset(in.aucCloneMap, 0x33, sizeof in.aucCloneMap);  // all entries used, no terminator
  ASSERT_EQ(Set(ext, in), NO_ERROR);

  const MP_ARRAY_CONFIG& kept = ext->ArrayConfig;
  EXPECT_EQ(kept.ulAdapterNumber, 1u);
  EXPECT_EQ(kept.ulFlags, MP_ARRAY_REDIRECT | MP_ARRAY_MULTI_SCREEN | MP_ARRAY_SYNC_DISPLAYS | MP_ARRAY_NOT_VGA_COMPATIBLE);
  EXPECT_EQ(kept.ulColumns, 2u);
  EXPECT_EQ(kept.lOverlapX, -16);
  EXPECT_EQ(std::memcmp(kept.aucCloneMap, in.aucCloneMap, sizeof in.aucCloneMap), 0);

  // The routing bits apply at once: the next request outside the group runs on the target.
  Handshake h;
  MP_DEVICE_INFO info{};
  ASSERT_EQ(Request(ext, IOCTL_MP_GET_DEVICE_INFO, &h.info, sizeof h.info, &info, sizeof info), NO_ERROR);
  EXPECT_EQ(info.pSharedAdapter, &shared[2]);

  // What the registry holds, value by value.
  auto stored = [&](const char16_t* name) {
    std::vector<UCHAR> v;
    EXPECT_TRUE(port.registry_get(AdapterOf(ext), name, &v));
    return v;
  };
  auto le = [](ULONG v) {
    return std::vector<UCHAR>{static_cast<UCHAR>(v), static_cast<UCHAR>(v >> 8), static_cast<UCHAR>(v >> 16),
                              static_cast<UCHAR>(v >> 24)};
  };
  EXPECT_EQ(stored(u"ArrayWidth"), le(2));
  EXPECT_EQ(stored(u"ArrayHeight"), le(3));
  EXPECT_EQ(stored(u"xOverlap"), le(static_cast<ULONG>(-16)));
  EXPECT_EQ(stored(u"yOverlap"), le(8));
  EXPECT_EQ(stored(u"MemorySize"), le(0x4000000));
  EXPECT_EQ(stored(u"ArrayMap"), std::vector<UCHAR>(map, map + 3));
  EXPECT_EQ(stored(u"CloneMap"), std::vector<UCHAR>(MP_ARRAY_MAP_ENTRIES + 1, 0x33));
  EXPECT_EQ(stored(u"MultiScreen"), le(1));
  EXPECT_EQ(stored(u"SyncDisplays"), le(1));
  EXPECT_EQ(stored(u"BootToSingleScreen"), le(0));
  std::vector<UCHAR> none;
  EXPECT_FALSE(port.registry_get(AdapterOf(ext), u"Device", &none));
  EXPECT_FALSE(port.registry_get(AdapterOf(ext), u"TREATMULTIFUNCTIONASSINGLEFUNCTION", &none));

  // And back: a fresh read of the key gives the same record (the redirect bit is not stored).
  MP_ARRAY_CONFIG before = ext->ArrayConfig;
  std::memset(&ext->ArrayConfig, 0, sizeof ext->ArrayConfig);
  ext->ArrayConfig.ulAdapterNumber = 1;
  ext->ArrayConfig.ulFlags = MP_ARRAY_NOT_VGA_COMPATIBLE;
  vMPReadArrayConfig(ext);
  before.ulFlags &= ~MP_ARRAY_REDIRECT;
  // A map is stored up to its 64th entry and the byte after it; the last bytes of its field are not.
  std::memset(before.aucCloneMap + MP_ARRAY_MAP_ENTRIES + 1, 0, MP_ARRAY_MAP_BYTES - MP_ARRAY_MAP_ENTRIES - 1);
  EXPECT_EQ(std::memcmp(&ext->ArrayConfig, &before, sizeof before), 0);
}

TEST_F(Arrays, RedirectFlagCopiesBitZeroOnly) {
  PHW_DEVICE_EXTENSION ext = exts[2];
  ext->ArrayConfig.ulFlags = MP_ARRAY_SYNC_DISPLAYS | MP_ARRAY_NOT_VGA_COMPATIBLE;
  const MP_ARRAY_CONFIG before = ext->ArrayConfig;
  MP_ARRAY_CONFIG in{};
  std::memset(&in, 0xFF, sizeof in);
  ASSERT_EQ(Set(ext, in, IOCTL_MP_SET_REDIRECT_FLAG), NO_ERROR);
  MP_ARRAY_CONFIG expect = before;
  expect.ulFlags |= MP_ARRAY_REDIRECT;
  EXPECT_EQ(std::memcmp(&ext->ArrayConfig, &expect, sizeof expect), 0);
  in.ulFlags = ~MP_ARRAY_REDIRECT;
  ASSERT_EQ(Set(ext, in, IOCTL_MP_SET_REDIRECT_FLAG), NO_ERROR);
  EXPECT_EQ(std::memcmp(&ext->ArrayConfig, &before, sizeof before), 0);
  std::vector<UCHAR> none;
  EXPECT_FALSE(port.registry_get(AdapterOf(ext), u"ArrayWidth", &none));
}

// ---- option and registry-value requests ----

TEST_F(Dispatch, ReadOptionAnswersTheRecordOfTheKey) {
  PHW_DEVICE_EXTENSION ext = exts[0];
  sim::nt::vp::Adapter* a = AdapterOf(ext);
  port.registry_set_dword(a, u"AgpSize", 64);
  const std::string text = "C:\\dumps";
  port.registry_set(a, u"DbgRingDumpLocation", std::vector<UCHAR>(text.begin(), text.end()));

  struct Case {
    ULONG key;
    ULONG found, value, type;
    std::string text;
  };
  const Case cases[] = {
      {3, 1, 64, MP_OPTION_TYPE_DWORD, ""},           // a stored value
      {4, 1, 0x400000, MP_OPTION_TYPE_DWORD, ""},     // the row's default
      {20, 1, 0, MP_OPTION_TYPE_DWORD, ""},           // a nameless row
      {43, 1, 0, MP_OPTION_TYPE_STRING, text},        // a string
      {60, 0, 0, 0, ""},                              // no row: the record as it was
      {77, 0, 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    MP_OPTION_VALUE out{};
    ULONG n = 0;
    ASSERT_EQ(Request(ext, IOCTL_MP_READ_OPTION, &c.key, 4, &out, sizeof out, &n), NO_ERROR);
    EXPECT_EQ(n, sizeof(MP_OPTION_VALUE));
    EXPECT_EQ(out.ulFound, c.found);
    EXPECT_EQ(out.ulValue, c.value);
    EXPECT_EQ(out.ulType, c.type);
    if (c.type == MP_OPTION_TYPE_STRING) {
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.aucString)), c.text);
    }
  }
  const ULONG key = 3;
  MP_OPTION_VALUE out{};
  UCHAR wide[8]{};
  std::memcpy(wide, &key, 4);
  EXPECT_EQ(Request(ext, IOCTL_MP_READ_OPTION, wide, 8, &out, sizeof out), MP_BAD_PARAMETER);
  EXPECT_EQ(Request(ext, IOCTL_MP_READ_OPTION, &key, 4, &out, sizeof out - 1), MP_BAD_PARAMETER);
  UCHAR big[sizeof out + 4]{};
  EXPECT_EQ(Request(ext, IOCTL_MP_READ_OPTION, &key, 4, big, sizeof big), MP_BAD_PARAMETER);
}

TEST_F(Dispatch, RegistryValuesWrittenAndReadByName) {
  PHW_DEVICE_EXTENSION ext = exts[0];
  const ULONG value = 0x12345678;
  MP_REGISTRY_VALUE_REQUEST w{"DALRULE_CRTSUPPORTSALLMODES", const_cast<ULONG*>(&value), 4};
  MP_REGISTRY_VALUE_REQUEST reply{};
  ULONG n = 0;
  ASSERT_EQ(Request(ext, IOCTL_MP_WRITE_REGISTRY_VALUE, &w, sizeof w, &reply, sizeof reply, &n), NO_ERROR);
  EXPECT_EQ(n, MP_REGISTRY_VALUE_REQUEST_SIZE);
  EXPECT_EQ(reply.ulLength, 4u);
  std::vector<UCHAR> stored;
  ASSERT_TRUE(port.registry_get(AdapterOf(ext), u"DALRULE_CRTSUPPORTSALLMODES", &stored));
  EXPECT_EQ(stored, (std::vector<UCHAR>{0x78, 0x56, 0x34, 0x12}));

  // Read into a larger buffer: the value's length comes back.
  UCHAR data[16]{};
  MP_REGISTRY_VALUE_REQUEST r{"DALRULE_CRTSUPPORTSALLMODES", data, sizeof data};
  ASSERT_EQ(Request(ext, IOCTL_MP_READ_REGISTRY_VALUE, &r, sizeof r, &reply, sizeof reply, &n), NO_ERROR);
  EXPECT_EQ(n, MP_REGISTRY_VALUE_REQUEST_SIZE);
  EXPECT_EQ(reply.ulLength, 4u);
  EXPECT_EQ(reply.pvData, static_cast<PVOID>(data));
  EXPECT_EQ(std::vector<UCHAR>(data, data + 4), stored);

  // The request's one buffer holds the record when either side is long enough: a short input (its last byte
  // comes from the buffer's zeroed rest) or a short output still writes, the latter with nothing back.
  const ULONG halfWord = 0x5A5A;
  for (auto [in, out] : {std::pair<ULONG, ULONG>{MP_REGISTRY_VALUE_REQUEST_SIZE - 1, MP_REGISTRY_VALUE_REQUEST_SIZE},
                         {MP_REGISTRY_VALUE_REQUEST_SIZE, MP_REGISTRY_VALUE_REQUEST_SIZE - 1}}) {
    SCOPED_TRACE(::testing::Message() << "input " << in << ", output " << out);
    port.registry_delete(AdapterOf(ext), u"DALRULE_TVSAFEMODES");
    MP_REGISTRY_VALUE_REQUEST half{"DALRULE_TVSAFEMODES", const_cast<ULONG*>(&halfWord), 2};
    MP_REGISTRY_VALUE_REQUEST back{};
    ASSERT_EQ(Request(ext, IOCTL_MP_WRITE_REGISTRY_VALUE, &half, in, &back, out, &n), NO_ERROR);
    EXPECT_EQ(n, out < MP_REGISTRY_VALUE_REQUEST_SIZE ? 0u : MP_REGISTRY_VALUE_REQUEST_SIZE);
    ASSERT_TRUE(port.registry_get(AdapterOf(ext), u"DALRULE_TVSAFEMODES", &stored));
    EXPECT_EQ(stored, (std::vector<UCHAR>{0x5A, 0x5A}));
  }

  // Refusals: absent value, a buffer too small for the value, null fields, short records.
  struct Case {
    const char* name;
    PCSTR value_name;
    PVOID buffer;
    ULONG length;
    ULONG in, out;
  };
  UCHAR small[2]{};
  const ULONG size = MP_REGISTRY_VALUE_REQUEST_SIZE;
  const Case cases[] = {
      {"absent", "NoSuchValue", data, sizeof data, size, size},
      {"too long for the buffer", "DALRULE_CRTSUPPORTSALLMODES", small, sizeof small, size, size},
      {"null name", nullptr, data, sizeof data, size, size},
      {"null buffer", "DALRULE_CRTSUPPORTSALLMODES", nullptr, sizeof data, size, size},
      {"zero length", "DALRULE_CRTSUPPORTSALLMODES", data, 0, size, size},
      {"short input and output", "DALRULE_CRTSUPPORTSALLMODES", data, sizeof data, size - 1, size - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MP_REGISTRY_VALUE_REQUEST bad{c.value_name, c.buffer, c.length};
    MP_REGISTRY_VALUE_REQUEST out{};
    EXPECT_EQ(Request(ext, IOCTL_MP_READ_REGISTRY_VALUE, &bad, c.in, &out, c.out, &n), MP_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 0u);
    if (std::string(c.name) != "absent" && std::string(c.name) != "too long for the buffer") {
      EXPECT_EQ(Request(ext, IOCTL_MP_WRITE_REGISTRY_VALUE, &bad, c.in, &out, c.out, &n), MP_BUFFER_TOO_SMALL);
      EXPECT_FALSE(port.registry_get(AdapterOf(ext), u"NoSuchValue", &stored));
    }
  }
}

// The record's pointers are the kernel caller's own; the miniport cannot measure them, except where
// they point into the request's own buffer: what they name there must fit it, clear of the record.
TEST_F(Dispatch, RegistryRecordsNamingTheRequestBufferStayInsideIt) {
  PHW_DEVICE_EXTENSION ext = exts[0];
  constexpr ULONG kBuffer = 96, kName = 40, kData = 64;
  struct Case {
    const char* what;
    ULONG name_at;  // offset in the buffer
    bool terminated;
    ULONG data_at;
    ULONG length;
    bool ok;
  };
  const ULONG size = MP_REGISTRY_VALUE_REQUEST_SIZE;
  const Case cases[] = {
      {"both inside and fitting", kName, true, kData, kBuffer - kData, true},
      {"data overlapping the record", kName, true, size - 4, 8, false},
      {"data running past the buffer", kName, true, kData, kBuffer - kData + 1, false},
      {"name overlapping the record", 4, true, kData, 4, false},
      {"name not ending in the buffer", kName, false, kData, 4, false},
  };
  for (ULONG code : {IOCTL_MP_WRITE_REGISTRY_VALUE, IOCTL_MP_READ_REGISTRY_VALUE}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.what << (code == IOCTL_MP_READ_REGISTRY_VALUE ? ", read" : ", write"));
      alignas(8) UCHAR buffer[kBuffer] = {};
      const char name[] = "DALRULE_INSIDE";
      std::memcpy(buffer + kName, name, sizeof name);
      if (!c.terminated) std::memset(buffer + kName, 'A', kBuffer - kName);
      for (ULONG i = kData; i < kBuffer; ++i) buffer[i] = static_cast<UCHAR>(i);
      MP_REGISTRY_VALUE_REQUEST r{reinterpret_cast<PCSTR>(buffer + c.name_at), buffer + c.data_at, c.length};
      std::memcpy(buffer, &r, sizeof r);
      ULONG information = 0;
      const VP_STATUS s = port.start_io(AdapterOf(ext), code, buffer, kBuffer, kBuffer, &information);
      EXPECT_EQ(s, c.ok ? NO_ERROR : MP_BUFFER_TOO_SMALL);
      EXPECT_EQ(information, c.ok ? size : 0u);
    }
  }
  // The write stored the data it named; the read brought it back into the buffer.
  std::vector<UCHAR> stored;
  ASSERT_TRUE(port.registry_get(AdapterOf(ext), u"DALRULE_INSIDE", &stored));
  ASSERT_EQ(stored.size(), kBuffer - kData);
  EXPECT_EQ(stored[0], kData);
}

// A name or data the record names outside the request is read or written only while it is resident
// memory: a pointer to a block freed since is refused with 122 and nothing is stored or written.
TEST_F(Dispatch, RegistryRecordsNamingFreedMemoryAreRefused) {
  PHW_DEVICE_EXTENSION ext = exts[0];
  // Blocks of their own pages, so that the pages go with them when they are freed.
  auto* name = static_cast<char*>(ExAllocatePoolWithTag(NonPagedPool, 2 * 4096, 0x74736574u));
  auto* data = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, 2 * 4096, 0x74736574u));
  auto* gone = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, 2 * 4096, 0x74736574u));
  ASSERT_TRUE(name && data && gone);
  std::strcpy(name, "DALRULE_OUTSIDE");
  std::memset(data, 0x3C, 16);
  std::strcpy(reinterpret_cast<char*>(gone), "DALRULE_GONE");
  ExFreePoolWithTag(gone, 0x74736574u);
  struct Case {
    const char* what;
    PCSTR name;
    PVOID data;
    ULONG length;
    VP_STATUS status;
  } cases[] = {
      {"both resident", name, data, 16, NO_ERROR},
      {"a freed name", reinterpret_cast<PCSTR>(gone), data, 16, MP_BUFFER_TOO_SMALL},
      {"freed data", name, gone, 16, MP_BUFFER_TOO_SMALL},
  };
  for (ULONG code : {IOCTL_MP_WRITE_REGISTRY_VALUE, IOCTL_MP_READ_REGISTRY_VALUE}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.what << (code == IOCTL_MP_READ_REGISTRY_VALUE ? ", read" : ", write"));
      MP_REGISTRY_VALUE_REQUEST r{c.name, c.data, c.length};
      alignas(8) UCHAR buffer[MP_REGISTRY_VALUE_REQUEST_SIZE];
      std::memcpy(buffer, &r, sizeof r);
      ULONG information = 0;
      EXPECT_EQ(port.start_io(AdapterOf(ext), code, buffer, sizeof buffer, sizeof buffer, &information), c.status);
    }
  }
  std::vector<UCHAR> stored;
  ASSERT_TRUE(port.registry_get(AdapterOf(ext), u"DALRULE_OUTSIDE", &stored));
  EXPECT_EQ(stored, std::vector<UCHAR>(16, 0x3C));
  EXPECT_FALSE(port.registry_get(AdapterOf(ext), u"DALRULE_GONE", &stored));
  ExFreePoolWithTag(name, 0x74736574u);
  ExFreePoolWithTag(data, 0x74736574u);
}

}  // namespace
}  // namespace mp_test

