// The built files "Halvicor.dll" and "Pelmorra.dll" as the display drivers bind them: two exports, the
// binding sequence, and the answers of the parts not built yet.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "cmmqs_services.h"
#include "gdi/testing.h"

namespace {

using sim::gdi::testing::EngineTest;

class Image : public EngineTest {
 protected:
  struct Bound {
    HANDLE image = nullptr;
    PFN_CMMQS_GET_PROC_ADDRESS get = nullptr;
  };
  Bound Load(const char16_t* name) {
    Bound b;
    b.image = EngLoadImage(const_cast<LPWSTR>(name));
    if (!b.image) return b;
    b.get = reinterpret_cast<PFN_CMMQS_GET_PROC_ADDRESS>(
        EngFindImageProcAddress(b.image, const_cast<LPSTR>("CMMQS_GetProcAddress")));
    return b;
  }
};

TEST_F(Image, BothFilesBindAsTheDriversBindThem) {
  for (const char16_t* name : {u"Halvicor.dll", u"Pelmorra.dll"}) {
    Bound b = Load(name);
    ASSERT_NE(b.image, nullptr) << engine.last_refusal();
    ASSERT_NE(b.get, nullptr);
    auto main = reinterpret_cast<PFN_CMMQS_DLL_MAIN>(EngFindImageProcAddress(b.image, const_cast<LPSTR>("DllMain")));
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(main(nullptr, 1, nullptr), 1);
    EXPECT_EQ(EngFindImageProcAddress(b.image, const_cast<LPSTR>("CMMQS_Escape")), nullptr) << "not exported";
    EXPECT_EQ(EngFindImageProcAddress(b.image, const_cast<LPSTR>("CMM_CopyMemory")), nullptr);

    // Ids 1, 3, 2, then 1 and 3 are called, then every id the drivers use, then 17.
    auto init = reinterpret_cast<PFN_CMMQS_INITIALIZE>(b.get(CMMQS_ID_INITIALIZE));
    auto check = reinterpret_cast<PFN_CMMQS_CHECK_VERSION>(b.get(CMMQS_ID_CHECK_VERSION));
    ASSERT_NE(b.get(CMMQS_ID_TERMINATE), nullptr);
    EXPECT_EQ(init(), 1u);
    CMMQS_VERSION v{16, 2, 252, 2};
    EXPECT_EQ(check(&v), 1u);
    for (ULONG id = 1; id <= 100; ++id) EXPECT_NE(b.get(id), nullptr) << "id " << id;
    EXPECT_EQ(b.get(0), nullptr);
    EXPECT_EQ(b.get(101), nullptr);
    CMMQS_DRIVER_ROUTINES r{};
    reinterpret_cast<PFN_CMMQS_REGISTER_DRIVER_ROUTINES>(b.get(CMMQS_ID_REGISTER_DRIVER_ROUTINES))(&r);
    reinterpret_cast<PFN_CMMQS_TERMINATE>(b.get(CMMQS_ID_TERMINATE))();
    EngUnloadImage(b.image);
  }
}

TEST_F(Image, TheTwoFilesAreTwoImages) {
  Bound h = Load(u"Halvicor.dll");
  Bound p = Load(u"Pelmorra.dll");
  ASSERT_TRUE(h.get && p.get);
  EXPECT_NE(reinterpret_cast<PVOID>(h.get), reinterpret_cast<PVOID>(p.get));
  EXPECT_NE(h.get(CMMQS_ID_ESCAPE), p.get(CMMQS_ID_ESCAPE));
  EngUnloadImage(h.image);
  EngUnloadImage(p.image);
}

TEST_F(Image, TheImagesServicesAndEscapesReachTheirHandlers) {
  Bound b = Load(u"Halvicor.dll");
  ASSERT_NE(b.get, nullptr);
  auto escape = reinterpret_cast<PFN_CMMQS_ESCAPE>(b.get(CMMQS_ID_ESCAPE));
  alignas(8) std::array<UCHAR, 256> in{}, out{};
  // Every client of the module is an object of a device, which the image has none of here: the services
  // are called without a client.
  CMM_CLIENT* client = nullptr;
  // The write-back refresh is built: without a client there is no queue state to refresh (its record ends
  // in a pointer-sized address).
  struct ImageWriteBackRequest {
    ULONG hContext, flSelect, flWrittenBack;
    PVOID pvWriteBack;
  };
  constexpr ULONG kImageWriteBackBytes = sizeof(ImageWriteBackRequest);
  EXPECT_EQ(escape(client, QSESC_REFRESH_WRITE_BACK, kImageWriteBackBytes, in.data(), kImageWriteBackBytes, out.data()),
            0x7FFFFFFFu - QS_ERR_BAD_PARAMETER);
  // The user-memory locks are built: a request whose size word is 0 is refused before anything is read.
  EXPECT_EQ(escape(client, CMMESC_MAP_MEMORY, 32, in.data(), 32, out.data()), 0x7FFFFFFFu - CMM_ERR_BAD_INPUT);
  // The surface services are built: a request whose size word is 0 is refused before anything is read.
  EXPECT_EQ(escape(client, CMMESC_ALLOC_SURFACE, 80, in.data(), CMM_SURFACE_DESC_SIZE, out.data()),
            0x7FFFFFFFu - CMM_ERR_BAD_INPUT);
  // The command buffers are built: without a client there is no queue to flush.
  EXPECT_EQ(escape(client, QSESC_FLUSH, 0, nullptr, 0, nullptr), 0x7FFFFFFFu - QS_ERR_BAD_PARAMETER);
  EXPECT_EQ(escape(client, QSESC_NOP, 0, nullptr, 0, nullptr), 0x7FFFFFFFu);
  ULONG version = 0x11001;
  std::memcpy(in.data(), &version, 4);
  EXPECT_EQ(escape(client, QSESC_CHECK_VERSION, 4, in.data(), 0, nullptr), 0x7FFFFFEFu) << "no engine started";
  ULONG code = QSESC_QUERY_CONTEXT_STAMP;
  std::memcpy(in.data(), &code, 4);
  EXPECT_EQ(escape(client, CMMESC_QUERY_SUPPORT, 4, in.data(), 0, nullptr), 0u) << "its handler is built";
  code = 0x600311;  // between the queue server's codes and direct rendering's: no such code
  std::memcpy(in.data(), &code, 4);
  EXPECT_EQ(escape(client, CMMESC_QUERY_SUPPORT, 4, in.data(), 0, nullptr), 2u);
  code = QSESC_CHECK_VERSION;
  std::memcpy(in.data(), &code, 4);
  EXPECT_EQ(escape(client, CMMESC_QUERY_SUPPORT, 4, in.data(), 0, nullptr), 0u);

  auto open = reinterpret_cast<BOOL (*)(PVOID)>(b.get(CMMQS_ID_CMM_OPEN));
  EXPECT_FALSE(open(in.data()));
  auto caps = reinterpret_cast<ULONG (*)(CMM_CLIENT*, PVOID)>(b.get(CMMQS_ID_QS_QUERY_CAPS));
  EXPECT_EQ(caps(client, in.data()), QS_ERR_BAD_PARAMETER) << "a capability record whose size word is 0";
  // A request that passes its size check still needs a client.
  auto alloc = reinterpret_cast<ULONG (*)(CMM_CLIENT*, PVOID, PVOID)>(b.get(CMMQS_ID_CMM_ALLOC_SURFACE));
  EXPECT_EQ(alloc(client, in.data(), out.data()), CMM_ERR_NULL_CLIENT);
  EngUnloadImage(b.image);
}

// No engine runs: the ring services behave as on an engine stopped after a hang. A reservation hands
// out a place the caller can write its packets to, and the commit publishes nothing and keeps the
// caller's cursor; the register waits have nothing to wait for and answer 1 at once.
TEST_F(Image, RingAndWaitServicesWithoutAnEngine) {
  Bound b = Load(u"Halvicor.dll");
  ASSERT_NE(b.get, nullptr);
  using Reserve = void (*)(PVOID, ULONG, PULONG*);
  using Commit = void (*)(PVOID, PULONG*);
  auto commit = reinterpret_cast<Commit>(b.get(CMMQS_ID_QS_COMMIT_RING));
  auto discard = reinterpret_cast<void (*)(PVOID)>(b.get(CMMQS_ID_QS_DISCARD_RING_RESERVATION));
  for (ULONG id : {CMMQS_ID_QS_RESERVE_RING, CMMQS_ID_QS_RESERVE_RING_RESTORE}) {
    SCOPED_TRACE(id);
    auto reserve = reinterpret_cast<Reserve>(b.get(id));
    for (ULONG n : {1u, 16u, 0x1000u, 0x3FFFFu}) {
      PULONG cursor = nullptr;
      reserve(nullptr, n, &cursor);
      ASSERT_NE(cursor, nullptr) << n << " dwords";
      for (ULONG i = 0; i < n; ++i) cursor[i] = 0xC0001000;  // the caller fills what it reserved
      PULONG end = cursor + n;
      commit(nullptr, &end);
      EXPECT_EQ(end, cursor + n) << "a dropped commit leaves the cursor";
    }
    PULONG cursor = nullptr;
    reserve(nullptr, 8, &cursor);
    ASSERT_NE(cursor, nullptr);
    discard(nullptr);
  }

  volatile ULONG word = 0;
  auto set = reinterpret_cast<ULONG (*)(CMM_CLIENT*, ULONG, volatile ULONG*)>(b.get(CMMQS_ID_QS_WAIT_BITS_SET));
  auto clear = reinterpret_cast<ULONG (*)(CMM_CLIENT*, ULONG, volatile ULONG*)>(b.get(CMMQS_ID_QS_WAIT_BITS_CLEAR));
  auto status = reinterpret_cast<ULONG (*)(CMM_CLIENT*, ULONG)>(b.get(CMMQS_ID_QS_WAIT_DISPLAY_STATUS));
  auto scratch = reinterpret_cast<ULONG (*)(CMM_CLIENT*, ULONG, ULONG)>(b.get(CMMQS_ID_QS_WAIT_SCRATCH));
  EXPECT_EQ(set(nullptr, 1, &word), 1u);
  word = 1;
  EXPECT_EQ(clear(nullptr, 1, &word), 1u);
  EXPECT_EQ(status(nullptr, 1), 1u);
  EXPECT_EQ(scratch(nullptr, 16, 5), 1u);
  EXPECT_EQ(scratch(nullptr, 48, 5), 1u);
  EngUnloadImage(b.image);
}

}  // namespace
