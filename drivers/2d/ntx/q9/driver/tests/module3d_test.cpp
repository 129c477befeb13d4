// The 3D/DirectDraw module bound by file name on a booted chip: the binding and the call record it is
// handed, the DirectDraw entries around it, the callbacks it calls back, and the pixel-format codes.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "gdi/engine.h"
#include "nt/loader.h"
#include "outside_module.h"
#include "tests/draw_rig.h"
#include "tests/surface_pool.h"
#include "tq_devbitmap.h"
#include "tq_module3d.h"
#include "tq_rotate.h"
#include "tq_drawcalls.h"
#include "tq_svctable.h"

// The escape entry the modules call (its header clashes with the memory manager's test kit).
extern "C" ULONG ulModuleEscape(PDEV* ppdev, ULONG iEsc, ULONG cjIn, PVOID pvIn, ULONG cjOut, PVOID pvOut);
// DrvEscape takes its device from the surface's dhpdev, while ulModuleEscape above is given the
// PDEV directly. The tests use both routes with the two codes below.
extern "C" ULONG DrvEscape(SURFOBJ* pso, ULONG iEsc, ULONG cjIn, PVOID pvIn, ULONG cjOut, PVOID pvOut);
constexpr ULONG ESC_UNLOAD_3D_MODULE = 0xD0000;
constexpr ULONG ESC_LOAD_3D_MODULE = 0xD0001;

namespace {

// Fixture for tests that share one booted rig. SetUp copies the PDEV, and TearDown ends
// DirectDraw, unloads the module and puts the copy back. Only the PDEV's own bytes are restored:
// whatever a test changes behind one of its pointers, such as the words at pCaps, it has to reset
// itself.
class Module3D : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { rig_ = std::make_unique<tq_test::DrawRig>(); }
  static void TearDownTestSuite() { rig_.reset(); }
  void SetUp() override {
    PDEV* p = pdev();
    // The copy has to come before the edits below, or TearDown would restore the test's settings
    // instead of the rig's.
    saved_ = *p;
    // With these option bits set DirectDraw stays off and GetInfo answers FALSE, so every test
    // starts with them clear.
    p->aflDriverOptions[0] &= ~(MPF0_DISABLE_DIRECTDRAW | MPF0_DISABLE_D3D | 0xC00u);
    p->cxMode = 320;
    p->cyMode = 240;
    p->aflMask[0] = 0xFF0000;
    p->aflMask[1] = 0xFF00;
    p->aflMask[2] = 0xFF;
    // A recognisable offset for the shown primary. The tests look for the same 0x40000 in
    // fpPrimary, aulDisplayStart[0] and the described primary's ulEngineOffset.
    rig_->primary().alloc.ulDisplayOffset = 0x40000;
  }
  void TearDown() override {
    PDEV* p = pdev();
    // The context has to go while the module is still loaded, so this comes before the unload. Any
    // non-null pContext3D counts, so a test that plants a made-up one must null it before it ends.
    if (p->pContext3D) DrvDisableDirectDraw(dhpdev());
    bUnload3DModule(p);
    // The signature is carried over the restore: the PDEV keeps the value it has now, not the one
    // copied in SetUp.
    const ULONG sig = p->ulSignature;
    *p = saved_;
    p->ulSignature = sig;
    sim::nt::Loader::instance().set_image_dir({});
  }
  static PDEV* pdev() { return rig_->pdev(); }
  static DHPDEV dhpdev() { return reinterpret_cast<DHPDEV>(rig_->pdev()); }
  // Finds the module's state through the export of the image that is bound now, or answers null
  // when no module is bound. Ask again after any step that may have unloaded the image, because an
  // older pointer would then lead into a module that is gone.
  static OUTSIDE_MODULE_STATE* State() {
    MODULE3D_RECORD* r = pModule3D(pdev());
    if (!r || !r->hImage) return nullptr;
    auto fn = reinterpret_cast<PFN_OUTSIDE_MODULE_STATE>(
        EngFindImageProcAddress(r->hImage, const_cast<LPSTR>(OUTSIDE_MODULE_STATE_EXPORT)));
    return fn ? fn() : nullptr;
  }
  struct Info {
    BOOL ok = FALSE;
    DD_HALINFO hal{};
    // Both counts start at 99, so a 0 read afterwards was written by the driver and is not just a
    // leftover initial value.
    DWORD heaps = 99, fourcc = 99;
  };
  static Info GetInfo() {
    Info i;
    i.hal.ddCaps.dwCaps = 0x2000;  // what a module that failed to start must not leave offered
    // Null is passed for both lists, so the driver can only report the two counts. The call also
    // binds and starts the module, which is why many tests use it just to get a context.
    i.ok = DrvGetDirectDrawInfo(dhpdev(), &i.hal, &i.heaps, nullptr, &i.fourcc, nullptr);
    return i;
  }

  static std::unique_ptr<tq_test::DrawRig> rig_;
  PDEV saved_{};
};
std::unique_ptr<tq_test::DrawRig> Module3D::rig_;

// Walks the whole life cycle in the order the driver needs: the description binds the module and
// makes its context, enabling hands out the callbacks, and disabling ends the context but leaves
// the module bound.
TEST_F(Module3D, DirectDrawIsDescribedEnabledAndDisabledThroughTheModule) {
  PDEV* p = pdev();
  Info i = GetInfo();
  ASSERT_TRUE(i.ok);
  ASSERT_NE(pModule3D(p), nullptr);
  OUTSIDE_MODULE_STATE* s = State();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(sim::nt::Loader::instance().references("Druvanta.dll"), 1);
  // The call record, handed through the Ex entry.
  EXPECT_EQ(s->ulInterfaceVersion, DRIVER_CALLS_INTERFACE);
  ASSERT_NE(s->pvDriverCalls, nullptr);
  const auto* c = static_cast<const DRIVER_CALLS*>(s->pvDriverCalls);
  EXPECT_EQ(c->ulSizeWord, DRIVER_CALLS_SIZE_WORD);
  EXPECT_EQ(reinterpret_cast<PVOID>(c->pfnFillServiceTable), reinterpret_cast<PVOID>(&ulFillServiceTable));
  // The record's memory-manager table has its own order, so slots 0 and 11 are compared with
  // entries of g_mm looked up by service id. The pointers are those g_mm held at binding, so a
  // test that replaces a service must do it before the module is bound.
  EXPECT_EQ(c->apfnMemoryManager[0], g_mm.apfn[CMMQS_ID_CMM_ALLOC_MEMORY]);
  EXPECT_EQ(c->apfnMemoryManager[11], g_mm.apfn[CMMQS_ID_CMM_DIAGNOSTICS]);
  // The OR is 0 only if each of the five words is 0.
  EXPECT_EQ(c->aulZero1[0] | c->aulZero1[1] | c->aulZero1[2] | c->aulZero2[0] | c->aulZero2[1], 0u);
  // The description: the shown primary and the module's caps, no heaps, no FOURCC formats.
  EXPECT_EQ(i.heaps, 0u);
  EXPECT_EQ(i.fourcc, 0u);
  EXPECT_EQ(i.hal.vmiData.fpPrimary, 0x40000u);
  EXPECT_EQ(i.hal.vmiData.pvPrimary, rig_->primary().cpu);
  EXPECT_EQ(i.hal.vmiData.lDisplayPitch, rig_->primary().pitch);
  EXPECT_EQ(i.hal.vmiData.dwDisplayWidth, 320u);
  EXPECT_EQ(i.hal.vmiData.ddpfDisplay.dwRGBBitCount, 32u);
  EXPECT_EQ(i.hal.vmiData.ddpfDisplay.dwFlags, DDPF_RGB);
  EXPECT_EQ(i.hal.vmiData.ddpfDisplay.dwRBitMask, 0xFF0000u);
  EXPECT_EQ(i.hal.vmiData.dwOffscreenAlign, 64u);
  EXPECT_EQ(i.hal.vmiData.dwZBufferAlign, 4096u);
  EXPECT_TRUE(i.hal.ddCaps.dwCaps & 0x40);
  EXPECT_NE(p->pContext3D, nullptr);
  // The engine's second call (the lists) does not start a second context.
  ASSERT_TRUE(GetInfo().ok);
  EXPECT_EQ(s->cContexts, 1u);

  DD_CALLBACKS cb{};
  DD_SURFACECALLBACKS scb{};
  DD_PALETTECALLBACKS pcb{};
  ASSERT_TRUE(DrvEnableDirectDraw(dhpdev(), &cb, &scb, &pcb));
  EXPECT_EQ(cb.dwFlags & DDHAL_CB32_MAPMEMORY, DDHAL_CB32_MAPMEMORY);
  EXPECT_EQ(cb.MapMemory, &ulDdMapMemory);
  // The mask holds two status bits, 0x10000000 and 0x200. Comparing with the full mask requires
  // both to be set, and the check after disabling requires both to be clear.
  EXPECT_EQ(p->flStatus & 0x10000200u, 0x10000200u);
  EXPECT_EQ(p->aulDisplayStart[0], 0x40000u);
  EXPECT_TRUE(rig_->primary().alloc.flUse & ALLOC_USE_DIRECTDRAW);
  EXPECT_EQ(s->pvUpdatedPdev, p);  // the module heard of the device it now serves

  DrvDisableDirectDraw(dhpdev());
  EXPECT_EQ(p->pContext3D, nullptr);
  EXPECT_EQ(p->flStatus & 0x10000200u, 0u);
  EXPECT_FALSE(rig_->primary().alloc.flUse & ALLOC_USE_DIRECTDRAW);
  // The state can still be read here because disabling DirectDraw does not unload the image.
  EXPECT_EQ(s->cContexts, 0u);
}

// Makes one module entry answer false and checks what the driver then switches off. The expected
// 0xAC00 is 0xA000 plus 0xC00: a failed start sets the first part, and the last case, with bit 0x8
// in capability word 4, adds the second.
TEST_F(Module3D, AModuleThatFailsToStartSwitchesDirectDrawOff) {
  struct Case {
    const char* name;
    const char* false_entry;  // of the module loaded before the start
    ULONG caps4;
    ULONG off;
  } cases[] = {
      {"set-calls entry refuses", "bD3dHslSetDriverCallsEx", 0, 0xA000},
      {"init refuses", "bDD4DISPInitDD", 0, 0xA000},
      {"init refuses on a 3D-module board", "bDD4DISPInitDD", 0x8, 0xAC00},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PDEV* p = pdev();
    p->aflDriverOptions[0] &= ~0xAC00u;
    // pCaps points at words outside the PDEV, so TearDown does not bring them back. Each pass
    // therefore ends by setting the word to 0 again.
    p->pCaps[4] = c.caps4;
    // Bind once to reach the module's switch, then start again from nothing.
    ASSERT_TRUE(bBind3DModule(p));
    // The name is planted in the loaded image's own state, so the module has to be bound before
    // GetInfo starts it.
    std::strncpy(State()->szFalseEntry, c.false_entry, sizeof State()->szFalseEntry - 1);
    Info i = GetInfo();
    EXPECT_TRUE(i.ok);  // still described
    EXPECT_EQ(p->aflDriverOptions[0] & 0xAC00u, c.off);
    // GetInfo offered 0x2000 before the call, so finding it clear shows that the driver removed it
    // after the failed start.
    EXPECT_EQ(i.hal.ddCaps.dwCaps & 0x2000, 0u);
    EXPECT_EQ(p->pContext3D, nullptr);
    // The state is looked up again and tested for null because a refused set-calls entry has
    // already unloaded the image.
    if (OUTSIDE_MODULE_STATE* s = State()) s->szFalseEntry[0] = 0;
    // DirectDraw stays off.
    DD_CALLBACKS cb{};
    DD_SURFACECALLBACKS scb{};
    EXPECT_FALSE(DrvEnableDirectDraw(dhpdev(), &cb, &scb, nullptr));
    // The first description succeeded because the options were still clear when it began. Now that
    // the failed start has set them, the same call is refused.
    EXPECT_FALSE(GetInfo().ok);
    bUnload3DModule(p);
    p->pCaps[4] = 0;
  }
  // A failed set-calls entry leaves no image loaded.
  EXPECT_EQ(sim::nt::Loader::instance().references("Druvanta.dll"), 0);
}

// Capability word 4 picks the file: 0x800000 gives Druvantb.dll, 0x1000000 gives Druvantc.dll and
// neither gives Druvanta.dll. Option bit 0x200 wins over the capability, as the last case shows:
// with 0x800000 also set, the file is still Druvanta.dll.
TEST_F(Module3D, TheModuleFileFollowsTheOptionAndTheEngineGeneration) {
  struct Case {
    ULONG option2, caps4;
    const char* file;
  } cases[] = {{0, 0, "Druvanta.dll"},
               {0, 0x800000, "Druvantb.dll"},
               {0, 0x1000000, "Druvantc.dll"},
               {0x200, 0x800000, "Druvanta.dll"}};
  for (const Case& c : cases) {
    PDEV* p = pdev();
    p->aflDriverOptions[1] = c.option2;
    p->pCaps[4] = c.caps4;
    ASSERT_TRUE(bBind3DModule(p)) << c.file;
    EXPECT_EQ(sim::nt::Loader::instance().references(c.file), 1) << c.file;
    EXPECT_TRUE(bUnload3DModule(p));
    EXPECT_EQ(sim::nt::Loader::instance().references(c.file), 0) << c.file;
    EXPECT_FALSE(bUnload3DModule(p));  // no record left
    p->pCaps[4] = 0;
    p->aflDriverOptions[1] = 0;
  }
}

// Calls each wrapper with no module bound and checks its fixed answer: FALSE, null or 5. The calls
// that return nothing only have to come back.
TEST_F(Module3D, WrappersWithoutAModuleDoNothing) {
  PDEV* p = pdev();
  ASSERT_EQ(pModule3D(p), nullptr);
  ULONG request[4] = {16};
  vCall3DStretchBlt(p, request);
  EXPECT_FALSE(bCall3DEnableDD(p));
  EXPECT_EQ(pCall3DQueryDeviceObject(p, 1), nullptr);
  EXPECT_EQ(ulCall3DVPEAccess(p, 0, nullptr, 0, nullptr), 5u);
  vCall3DExitDD(p);
  // Through the module escape: unloading nothing answers 0; binding answers 1 and unloading it 1.
  EXPECT_EQ(ulModuleEscape(p, ESC_UNLOAD_3D_MODULE, 0, nullptr, 0, nullptr), 0u);
  EXPECT_EQ(ulModuleEscape(p, ESC_LOAD_3D_MODULE, 0, nullptr, 0, nullptr), 1u);
  ASSERT_NE(State(), nullptr);
  vCall3DStretchBlt(p, request);
  // The count is 1 although the stretch was called twice, because the call made before the binding
  // never reached a module.
  EXPECT_EQ(State()->cRequests, 1u);
  EXPECT_EQ(ulModuleEscape(p, ESC_UNLOAD_3D_MODULE, 0, nullptr, 0, nullptr), 1u);
  EXPECT_EQ(pModule3D(p), nullptr);
}

// A module the escape binds has no context until DirectDraw starts it: no drawing path hands it a request
// (the rotation quad included), and once DirectDraw is on the module stays bound whatever a program asks,
// the engine holding its DirectDraw callbacks.
TEST_F(Module3D, ABoundModuleDrawsOnlyWithAContextAndStaysWhileDirectDrawIsOn) {
  PDEV* p = pdev();
  p->pCaps[4] = CAP4_MODULE_3D;
  const RECTL r{0, 0, 64, 64};
  ASSERT_EQ(ulModuleEscape(p, ESC_LOAD_3D_MODULE, 0, nullptr, 0, nullptr), 1u);
  ASSERT_EQ(p->pContext3D, nullptr);
  // The module is bound and the board has the capability, so the missing context is what stops the
  // quad. The same call with the same arguments answers TRUE once GetInfo has made one.
  EXPECT_FALSE(bRotateEngineReaches(p, 4096, 4096, r, r));
  GDI3D_STRETCH_REQUEST q{};
  EXPECT_FALSE(bStretchSetup3D(p, &rig_->primary().alloc, &rig_->second().alloc, &q));
  ASSERT_TRUE(GetInfo().ok);
  ASSERT_NE(p->pContext3D, nullptr);
  EXPECT_TRUE(bRotateEngineReaches(p, 4096, 4096, r, r));
  DD_CALLBACKS cb{};
  DD_SURFACECALLBACKS scb{};
  DD_PALETTECALLBACKS pcb{};
  ASSERT_TRUE(DrvEnableDirectDraw(dhpdev(), &cb, &scb, &pcb));
  SURFOBJ so{};
  // DrvEscape reaches the device through this field, and the rest of the surface can stay zero for
  // these two codes.
  so.dhpdev = dhpdev();
  EXPECT_EQ(DrvEscape(&so, ESC_UNLOAD_3D_MODULE, 0, nullptr, 0, nullptr), 0u);
  EXPECT_NE(pModule3D(p), nullptr);
  // Which of the three files is bound depends on the capability word, so the references are added
  // up: exactly one image must still be loaded after the refused unload.
  EXPECT_EQ(sim::nt::Loader::instance().references("Druvantc.dll") + sim::nt::Loader::instance().references("Druvanta.dll") +
                sim::nt::Loader::instance().references("Druvantb.dll"),
            1);
  // With DirectDraw off the engine no longer holds the module's callbacks, and the same escape
  // that answered 0 now unloads it and answers 1.
  DrvDisableDirectDraw(dhpdev());
  EXPECT_EQ(DrvEscape(&so, ESC_UNLOAD_3D_MODULE, 0, nullptr, 0, nullptr), 1u);
  EXPECT_EQ(pModule3D(p), nullptr);
  p->pCaps[4] = 0;
}

// Queries one driver object per kind. A known kind answers 4 and stores the value, and an unknown
// kind or a null argument answers 0 and stores nothing.
TEST_F(Module3D, DriverObjectsByKind) {
  PDEV* p = pdev();
  PDEV other{};
  MP_SHARED_ADAPTER adapter{};
  p->pAdapter = &adapter;
  // Small numbers stand in for pointers so that each kind's answer can be told from the others:
  // kind 1 must give 0x3D, kind 2 gives 0x2 and kind 4 gives 0x4.
  p->pContext3D = reinterpret_cast<PVOID>(0x3D);
  p->hdev = reinterpret_cast<HDEV>(0x2);
  p->pModuleData = reinterpret_cast<PVOID>(0x4);
  struct Case {
    const char* name;
    PVOID head0, head1;
    ULONG kind;
    ULONG result;
    ULONG_PTR value;
  } cases[] = {
      {"context", p, nullptr, 1, 4, 0x3D},
      {"engine device", p, nullptr, 2, 4, 0x2},
      {"miniport", p, nullptr, 3, 4, reinterpret_cast<ULONG_PTR>(p->hDriver)},
      {"module data", p, nullptr, 4, 4, 0x4},
      {"status", p, nullptr, 5, 4, p->flStatus},
      {"other head of the first", p, &other, 6, 4, reinterpret_cast<ULONG_PTR>(&other)},
      {"other head of the second", &other, p, 6, 4, reinterpret_cast<ULONG_PTR>(&other)},
      {"in neither slot", &other, nullptr, 6, 0, 0xAA},
      {"kind 7", p, nullptr, 7, 0, 0xAA},
      {"kind 0", p, nullptr, 0, 0, 0xAA},
  };
  for (const Case& c : cases) {
    // Kind 6 looks for the asking device in the two slots and answers with the other one. With p
    // in slot 0 or in slot 1 the answer is &other, and with p in neither it is 0.
    adapter.Driver.apvHeadPdev[0] = c.head0;
    adapter.Driver.apvHeadPdev[1] = c.head1;
    // 0xAA is the mark of an untouched output. The cases that answer 0 expect to find it
    // unchanged.
    ULONG_PTR out = 0xAA;
    EXPECT_EQ(bQueryDriverObject(p, c.kind, &out), c.result) << c.name;
    EXPECT_EQ(out, c.value) << c.name;
  }
  ULONG_PTR out = 0xAA;
  EXPECT_EQ(bQueryDriverObject(nullptr, 1, &out), 0u);
  EXPECT_EQ(bQueryDriverObject(p, 1, nullptr), 0u);
  EXPECT_EQ(out, 0xAAu);
  // Module data: a null value is not stored.
  vSetModuleData(p, nullptr);
  EXPECT_EQ(pvGetModuleData(p), reinterpret_cast<PVOID>(0x4));
  EXPECT_EQ(ulGetObjectFlags(nullptr), 0xFFFFFFFFu);
  EXPECT_EQ(pvDrvCallsAllocMem(nullptr, 16), nullptr);
  EXPECT_FALSE(vDrvCallsFreeMem(1, nullptr));
  PVOID block = pvDrvCallsAllocMem(p, 16);
  ASSERT_NE(block, nullptr);
  // A first argument of 0 refuses the free and leaves the block allocated, so the next line can
  // still free the same block with 1.
  EXPECT_FALSE(vDrvCallsFreeMem(0, block));
  EXPECT_TRUE(vDrvCallsFreeMem(1, block));
  // The planted 0x3D is no real context. Left in place, it would make TearDown call
  // DrvDisableDirectDraw with it.
  p->pContext3D = nullptr;
}

TEST_F(Module3D, MapMemoryReportsAFailureAsTheRequestsResult) {
  PDEV* p = pdev();
  DD_DIRECTDRAW_GLOBAL dd{p, 0, 0, nullptr};
  // The miniport of the rig shares no memory: the request fails, the callback still handled it.
  DD_MAPMEMORYDATA m{&dd, TRUE, reinterpret_cast<HANDLE>(0x77), 0, DD_OK};
  // The return value only says that the driver dealt with the request; success or failure travels
  // in ddRVal. That field starts as DD_OK, so the DDERR_GENERIC checked next was written by the
  // callback.
  EXPECT_EQ(ulDdMapMemory(&m), DDHAL_DRIVER_HANDLED);
  EXPECT_EQ(m.ddRVal, DDERR_GENERIC);
  EXPECT_EQ(m.fpProcess, 0u);
  // A DirectDraw object without a device gets the same answer as a failed mapping: handled, with
  // DDERR_GENERIC as the result.
  DD_DIRECTDRAW_GLOBAL bad{nullptr, 0, 0, nullptr};
  DD_MAPMEMORYDATA none{&bad, TRUE, nullptr, 0, DD_OK};
  EXPECT_EQ(ulDdMapMemory(&none), DDHAL_DRIVER_HANDLED);
  EXPECT_EQ(none.ddRVal, DDERR_GENERIC);
}

// A head leaving the screen hands the module's current head to its partner only when the board asks for
// it, both views are set, the leaving head is the current one and a partner sits in the other slot.
TEST_F(Module3D, TheModulesCurrentHeadMovesToThePartnerOfAHeadLeavingTheScreen) {
  PDEV* p = pdev();
  ASSERT_TRUE(GetInfo().ok);
  OUTSIDE_MODULE_STATE* s = State();
  ASSERT_NE(s, nullptr);
  auto adapter = std::make_unique<MP_SHARED_ADAPTER>();
  // The copy is taken after GetInfo so that the partner carries the same pContext3D as the leaving
  // head.
  PDEV partner = *p;  // the other head, served by the same module context
  // The test's own words replace the board's, so word 1, set for each case, is the only capability
  // that is not 0.
  ULONG caps[8] = {};
  p->pCaps = caps;
  p->pAdapter = adapter.get();
  partner.pAdapter = adapter.get();
  struct Case {
    const char* name;
    ULONG caps1, flags;
    bool current;      // the leaving head is the module's current one
    int partnerSlot;   // 0/1: the partner's slot (the leaving head in the other), -1: no partner
    bool moves;
  } cases[] = {
      {"first head leaves", 0x400, MP_SHARED_BOTH_VIEWS_SET, true, 1, true},
      {"second head leaves", 0x400, MP_SHARED_BOTH_VIEWS_SET, true, 0, true},
      {"board without the bit", 0, MP_SHARED_BOTH_VIEWS_SET, true, 1, false},
      {"one view set", 0x400, 0, true, 1, false},
      {"not the current head", 0x400, MP_SHARED_BOTH_VIEWS_SET, false, 1, false},
      {"no partner", 0x400, MP_SHARED_BOTH_VIEWS_SET, true, -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    caps[1] = c.caps1;
    adapter->ulFlags = c.flags;
    adapter->Driver.apvHeadPdev[0] = adapter->Driver.apvHeadPdev[1] = nullptr;
    if (c.partnerSlot >= 0) {
      adapter->Driver.apvHeadPdev[c.partnerSlot] = &partner;
      // 1 - partnerSlot is the other slot: with the partner in slot 1 the leaving head goes in
      // slot 0, and the other way round.
      adapter->Driver.apvHeadPdev[1 - c.partnerSlot] = p;
    } else {
      adapter->Driver.apvHeadPdev[0] = p;
    }
    adapter->Driver.pv3DCurrentPdev = c.current ? static_cast<PVOID>(p) : nullptr;
    // Cleared before each case, so a null afterwards means the module was not told of any head,
    // and a partner left from the case before cannot pass for a new answer.
    s->pvUpdatedPdev = nullptr;
    vUpdatePartnerHead(p);
    EXPECT_EQ(s->pvUpdatedPdev, c.moves ? &partner : nullptr);
    EXPECT_EQ(adapter->Driver.pv3DCurrentPdev, c.moves ? static_cast<PVOID>(&partner)
                                                       : (c.current ? static_cast<PVOID>(p) : nullptr));
  }
  vUpdatePartnerHead(nullptr);  // no device: nothing
  // Both pointers lead to objects that end with this test body, while TearDown still uses the PDEV
  // to end the context and unload the module. They have to be put back here.
  p->pAdapter = saved_.pAdapter;
  p->pCaps = saved_.pCaps;
}

// A module retiring a derived surface waits for the engine only while the engine may still write it.
TEST_F(Module3D, RetiringADerivedSurfaceWaitsOnlyForAnEngineStillWritingIt) {
  struct Case {
    const char* name;
    ULONG key;
    bool busy;
    ULONG stamp_offset;  // from the idle count
    bool waits, cleared;
  } cases[] = {
      {"written in the current stamp", 7, true, 0, true, true},
      {"written before the last idle wait", 7, true, 1, false, true},
      {"engine not busy", 7, false, 0, false, true},
      {"another key", 8, true, 0, false, false},
  };
  PDEV* p = pdev();
  for (const Case& c : cases) {
    ALLOC_RECORD second{}, first{};
    first.hSurface = 7;
    // Both records carry key 7 and the written flag, so the second one shows whether the search
    // stops at the first match.
    first.flFlags = ALLOC_ENGINE_WRITTEN | ALLOC_DERIVED_LIST;
    first.pNext = &second;
    second.hSurface = 7;
    second.flFlags = ALLOC_ENGINE_WRITTEN;
    p->pDerivedList = &first;
    // An equal stamp means the surface was written since the last idle wait. With a count of 5,
    // offset 0 gives stamp 5 and a wait, while offset 1 gives stamp 4, which an earlier wait
    // already covers. The first case's wait has raised the count by the time offset 1 is used, so
    // the subtraction does not go below 0.
    first.ulIdleStamp = p->ulIdleCount - c.stamp_offset;
    if (c.busy) p->flStatus |= PDEV_ENGINE_BUSY;
    else p->flStatus &= ~PDEV_ENGINE_BUSY;
    const ULONG idle = p->ulIdleCount;
    vRetireSurfacesByKey(p, c.key);
    // A wait shows as one step of the idle count. Without one the count must stay, even where the
    // written flag is cleared.
    EXPECT_EQ(p->ulIdleCount, idle + (c.waits ? 1 : 0)) << c.name;
    if (c.waits) {
      EXPECT_FALSE(p->flStatus & PDEV_ENGINE_BUSY) << c.name;
    }
    EXPECT_EQ((first.flFlags & ALLOC_ENGINE_WRITTEN) == 0, c.cleared) << c.name;
    EXPECT_TRUE(first.flFlags & ALLOC_DERIVED_LIST) << c.name;
    EXPECT_TRUE(second.flFlags & ALLOC_ENGINE_WRITTEN) << c.name;  // only the first with the key
    // The list's records live on this pass's stack, so the device must not keep a pointer to them.
    p->pDerivedList = nullptr;
  }
  p->flStatus &= ~PDEV_ENGINE_BUSY;
  vRetireSurfacesByKey(nullptr, 7);  // no device: nothing
}

// The memory manager's heap and surface services as the rig's layout allows (it lays out no pools): blocks
// of a free part of the frame buffer handed out in order, locked by handle, freed.
constexpr ULONG kM3dPoolAt = 0x1100000, kM3dPoolEnd = 0x1800000, kM3dHeap = 0x55;
// Bookkeeping behind the service doubles below. It is a global because the services are plain
// functions with no argument that leads to it. The range from 0x1100000 to 0x1800000 gives 7 MB of
// frame buffer to place surfaces in.
struct M3dPool : TqTestSurfacePool {
  M3dPool() : TqTestSurfacePool{{}, kM3dPoolAt, kM3dPoolEnd} {}
  // Copies of the descriptors handed out, by surface handle. An empty map means that each surface
  // made has been freed.
  std::map<ULONG, CMM_SURFACE_DESC> live;
  // Heaps allocated minus heaps freed; the tests expect 0 once DirectDraw has ended.
  LONG heaps = 0;
} g_m3d_pool;
// Each caller gets the same handle, whatever it asks for. The other services accept only that
// handle, and the count alone tells how many heaps are outstanding.
ULONG M3dAllocMemory(CMM_CLIENT*, CMM_MEMORY_REQUEST*, CMM_MEMORY_ANSWER* a) {
  a->ulHandle = kM3dHeap;
  ++g_m3d_pool.heaps;
  return 0;
}
ULONG M3dFreeMemory(CMM_CLIENT*, CMM_MEMORY_REQUEST* r) {
  // A request with too small a size word or another handle is refused before the count changes.
  if (r->ulSize < CMM_MEMORY_REQUEST_SIZE || r->ulHandle != kM3dHeap) return 1;
  --g_m3d_pool.heaps;
  return 0;
}
// Answers 1 for a foreign heap and 13 when the pool has no room; only a placed surface is entered
// in the live map.
ULONG M3dAllocSurface(CMM_CLIENT*, CMM_ALLOC_REQUEST* q, CMM_SURFACE_DESC* d) {
  if (q->hClient != kM3dHeap) return 1;
  if (!g_m3d_pool.place(q, d)) return 13;
  d->ulTiling = q->ulTiling;
  d->ulFormat = q->ulFormat;
  // The pitch is a result of place(), so the size can only be worked out after it. A pitch of 512
  // and 40 rows, for instance, would give 20480 bytes.
  d->ulBytes = d->ulPitch * q->ulHeight;
  g_m3d_pool.live[d->hSurface] = *d;
  return 0;
}
ULONG M3dFreeSurface(CMM_CLIENT*, CMM_SURFACE_REQUEST* q) {
  // The heap is checked first, so a wrong one erases nothing. erase() returns how many entries it
  // removed, so freeing the same handle twice answers 0 and then 1.
  return q->hClient == kM3dHeap && g_m3d_pool.live.erase(q->hSurface) ? 0 : 1;
}
// Only looks the surface up and copies its descriptor. No lock is counted, so there is nothing to
// undo.
ULONG M3dLockSurface(CMM_CLIENT*, CMM_SURFACE_REQUEST* q, CMM_SURFACE_DESC* d) {
  auto it = g_m3d_pool.live.find(q->hSurface);
  if (q->hClient != kM3dHeap || it == g_m3d_pool.live.end()) return 1;
  *d = it->second;
  return 0;
}
// Binds the services above for a test's lifetime (the module is handed them at binding).
class M3dServices {
 public:
  // Must be constructed before the module is bound, because the module receives the service
  // pointers at that moment. The pool starts afresh for each test, with no live surfaces and no
  // heaps.
  explicit M3dServices(tq_test::DrawRig& rig) {
    g_m3d_pool = M3dPool{};
    g_m3d_pool.fb = rig.chip().frame_buffer();
    for (const auto& [id, fn] : kServices) {
      // The old entry is saved before it is overwritten, and the destructor puts back exactly
      // these.
      saved_[id] = g_mm.apfn[id];
      g_mm.apfn[id] = fn;
    }
  }
  // Runs when the test body ends, ahead of TearDown. The tests therefore end DirectDraw
  // themselves, so that the module frees its heap while these services are in place.
  ~M3dServices() {
    for (const auto& [id, fn] : saved_) g_mm.apfn[id] = fn;
  }

 private:
  inline static const std::pair<ULONG, PVOID> kServices[] = {
      {CMMQS_ID_CMM_ALLOC_MEMORY, reinterpret_cast<PVOID>(&M3dAllocMemory)},
      {CMMQS_ID_CMM_FREE_MEMORY, reinterpret_cast<PVOID>(&M3dFreeMemory)},
      {CMMQS_ID_CMM_ALLOC_SURFACE, reinterpret_cast<PVOID>(&M3dAllocSurface)},
      {CMMQS_ID_CMM_FREE_SURFACE, reinterpret_cast<PVOID>(&M3dFreeSurface)},
      {CMMQS_ID_CMM_LOCK_SURFACE, reinterpret_cast<PVOID>(&M3dLockSurface)},
  };
  std::map<ULONG, PVOID> saved_;
};

// The engine's side of a module-made surface: made and locked through the module's callbacks, derived
// into a bitmap, drawn on by the chip, deleted and freed again.
struct M3dSurface {
  DD_DIRECTDRAW_GLOBAL dd{};
  DD_SURFACE_GLOBAL global{};
  DD_SURFACE_LOCAL local{};
  M3dSurface(PDEV* p, DWORD cx, DWORD cy, DWORD caps = DDSCAPS_OFFSCREENPLAIN | DDSCAPS_VIDEOMEMORY) {
    dd.dhpdev = p;
    global.wWidth = cx;
    global.wHeight = cy;
    // local points at this object's own global, so a copied M3dSurface would still refer to the
    // original's.
    local.lpGbl = &global;
    local.ddsCaps.dwCaps = caps;
  }
};
HRESULT M3dCreate(const DD_CALLBACKS& cb, M3dSurface& s) {
  PDD_SURFACE_LOCAL list[] = {&s.local};
  // One surface per call. The result starts as DDERR_GENERIC, so a callback that returns without
  // writing it counts as a failure, as does one that does not report the request as handled.
  DD_CREATESURFACEDATA d{&s.dd, list, 1, DDERR_GENERIC};
  if (reinterpret_cast<PDD_CREATESURFACE>(cb.CreateSurface)(&d) != DDHAL_DRIVER_HANDLED) return DDERR_GENERIC;
  return d.ddRVal;
}

TEST_F(Module3D, SurfacesTheModuleMakesAreDerivedAndDrawnOnByTheChip) {
  PDEV* p = pdev();
  M3dServices services(*rig_);
  // Static, so the engine device is made once and used again if the test is repeated in the same
  // process.
  static HDEV device = nullptr;
  auto& engine = sim::gdi::Engine::current();
  if (!device) {
    device = engine.create_device(nullptr, POINTL{});
    engine.set_device_pdev(device, dhpdev());
  }
  p->hdev = device;
  // The description path (no direct path on this engine) and the memory manager's lock.
  const struct {
    const char* what;
    ULONG caps4;
  } cases[] = {{"described by the module", 0}, {"derived for the memory manager's lock", 0x1000000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The second case's bit is also the one that selects Druvantc.dll, so the two passes run with
    // different module files.
    p->pCaps[4] = c.caps4;
    ASSERT_TRUE(GetInfo().ok);
    DD_CALLBACKS cb{};
    DD_SURFACECALLBACKS scb{};
    DD_PALETTECALLBACKS pcb{};
    ASSERT_TRUE(DrvEnableDirectDraw(dhpdev(), &cb, &scb, &pcb));
    ASSERT_TRUE(cb.dwFlags & DDHAL_CB32_CREATESURFACE);
    ASSERT_EQ(scb.dwFlags & (DDHAL_SURFCB32_DESTROYSURFACE | DDHAL_SURFCB32_LOCK),
              DDHAL_SURFCB32_DESTROYSURFACE | DDHAL_SURFCB32_LOCK);

    M3dSurface s(p, 100, 40);
    ASSERT_EQ(M3dCreate(cb, s), DD_OK);
    // The test left the pixel format empty, so the 32 bits were filled in by the create call.
    EXPECT_EQ(s.global.ddpfSurface.dwRGBBitCount, 32u);  // the screen's format
    DD_LOCKDATA lock{&s.dd, &s.local, nullptr, DDERR_GENERIC};
    ASSERT_EQ(reinterpret_cast<PDD_LOCK>(scb.Lock)(&lock), DDHAL_DRIVER_HANDLED);
    ASSERT_EQ(lock.ddRVal, DD_OK);
    auto* bits = static_cast<BYTE*>(lock.lpSurfData);
    ASSERT_NE(bits, nullptr);
    const LONG pitch = s.global.lPitch;
    // 100 pixels of 4 bytes make 400 bytes a row. Rows are stepped by the pitch, and the bytes
    // between 400 and the pitch are neither filled nor checked.
    for (LONG y = 0; y < 40; ++y) std::memset(bits + y * pitch, 0x11, 400);

    HBITMAP h = DrvDeriveSurface(&s.dd, &s.local);
    ASSERT_NE(h, nullptr);
    SURFOBJ* so = engine.surface(reinterpret_cast<HSURF>(h));
    ASSERT_NE(so, nullptr);
    auto* surf = reinterpret_cast<SURF*>(so->dhsurf);
    ASSERT_NE(surf, nullptr);
    ASSERT_NE(surf->pAlloc, nullptr);
    // The derived bitmap must use the very memory the lock returned and not a copy, since the
    // check below reads the chip's drawing through bits.
    EXPECT_EQ(surf->pAlloc->pvCpu, bits);
    EXPECT_EQ(surf->pAlloc->ulEngineOffset, static_cast<ULONG>(s.global.fpVidMem));
    so->dhpdev = dhpdev();
    BRUSHOBJ brush{};
    brush.iSolidColor = 0x00C0FFEE;
    RECTL r{5, 3, 97, 38};
    // Emptied just before the blit, so that commands found afterwards come from it and not from
    // earlier work.
    rig_->clear_stream();
    // 0xF0F0 copies the brush and reads no source, which is why the source, mask and translation
    // can be null.
    ASSERT_TRUE(DrvBitBlt(so, nullptr, nullptr, nullptr, nullptr, &r, nullptr, nullptr, &brush, nullptr, 0xF0F0));
    EXPECT_FALSE(rig_->stream().empty());  // the chip drew it
    // The chip draws on its own time, so the test waits for it before the processor reads the
    // pixels.
    rig_->idle();
    std::string bad;
    for (LONG y = 0; y < 40 && bad.empty(); ++y)
      for (LONG x = 0; x < 100; ++x) {
        ULONG v;
        std::memcpy(&v, bits + y * pitch + 4 * x, 4);
        // The right and bottom edges are excluded: columns 5 to 96 and rows 3 to 37 take the
        // brush, and the rest keep 0x11111111. The first wrong pixel ends both loops, as the outer
        // one runs only while bad is empty.
        const bool inside = x >= r.left && x < r.right && y >= r.top && y < r.bottom;
        if (v != (inside ? 0x00C0FFEEu : 0x11111111u)) {
          bad = "pixel " + std::to_string(x) + "," + std::to_string(y);
          break;
        }
      }
    EXPECT_EQ(bad, "");
    // Read before the engine deletes the surface, because so must not be used after that, while
    // the driver still needs the handle to drop its own part.
    const DHSURF dhsurf = so->dhsurf;
    ASSERT_TRUE(EngDeleteSurface(reinterpret_cast<HSURF>(h)));
    DrvDeleteDeviceBitmap(dhsurf);
    EXPECT_EQ(p->pDerivedList, nullptr);

    DD_DESTROYSURFACEDATA destroy{&s.dd, &s.local, DDERR_GENERIC};
    ASSERT_EQ(reinterpret_cast<PDD_DESTROYSURFACE>(scb.DestroySurface)(&destroy), DDHAL_DRIVER_HANDLED);
    EXPECT_EQ(destroy.ddRVal, DD_OK);
    // dwReserved1 is non-zero only while the module holds the surface; the tests of refused
    // creations look for 0 in it too.
    EXPECT_EQ(s.global.dwReserved1, 0u);
    EXPECT_TRUE(g_m3d_pool.live.empty());
    // A surface the module no longer holds is neither described nor derived.
    EXPECT_EQ(DrvDeriveSurface(&s.dd, &s.local), nullptr);
    DrvDisableDirectDraw(dhpdev());
    EXPECT_EQ(g_m3d_pool.heaps, 0);  // the module's heap went with its context
    // Unloaded here so that the next pass binds again and chooses by its own capability word.
    bUnload3DModule(p);
    p->pCaps[4] = 0;
  }
}

// Each refused creation must leave no trace: dwReserved1 and fpVidMem stay 0. The width case is
// one past the limit, 8193 against 8192.
TEST_F(Module3D, TheModuleMakesOnlyOffscreenSurfacesOfTheScreensFormat) {
  PDEV* p = pdev();
  M3dServices services(*rig_);
  ASSERT_TRUE(GetInfo().ok);
  DD_CALLBACKS cb{};
  DD_SURFACECALLBACKS scb{};
  DD_PALETTECALLBACKS pcb{};
  ASSERT_TRUE(DrvEnableDirectDraw(dhpdev(), &cb, &scb, &pcb));
  const struct {
    const char* what;
    DWORD cx, cy, caps, bits;
  } cases[] = {
      {"no width", 0, 8, DDSCAPS_OFFSCREENPLAIN, 0},
      {"no height", 8, 0, DDSCAPS_OFFSCREENPLAIN, 0},
      {"wider than the chip draws", 8193, 8, DDSCAPS_OFFSCREENPLAIN, 0},
      {"the primary", 8, 8, DDSCAPS_PRIMARYSURFACE, 0},
      {"system memory", 8, 8, DDSCAPS_SYSTEMMEMORY, 0},
      {"another depth", 8, 8, DDSCAPS_OFFSCREENPLAIN, 16},
  };
  for (const auto& c : cases) {
    M3dSurface s(p, c.cx, c.cy, c.caps);
    // With bits at 0 the format stays empty and the surface takes the screen's. Only the last case
    // names a depth, 16 against the screen's 32.
    if (c.bits) {
      s.global.ddpfSurface.dwSize = sizeof(DDPIXELFORMAT);
      s.global.ddpfSurface.dwFlags = DDPF_RGB;
      s.global.ddpfSurface.dwRGBBitCount = c.bits;
    }
    EXPECT_EQ(M3dCreate(cb, s), DDERR_INVALIDPARAMS) << c.what;
    EXPECT_EQ(s.global.dwReserved1, 0u) << c.what;
    EXPECT_EQ(s.global.fpVidMem, 0u) << c.what;
  }
  // A list with one bad surface makes none of them.
  M3dSurface good(p, 16, 16), bad(p, 0, 16);
  // The good surface stands first in the list, so a module that made surfaces as it went would
  // have to undo it on reaching the bad one.
  PDD_SURFACE_LOCAL list[] = {&good.local, &bad.local};
  DD_CREATESURFACEDATA d{&good.dd, list, 2, DDERR_GENERIC};
  reinterpret_cast<PDD_CREATESURFACE>(cb.CreateSurface)(&d);
  EXPECT_EQ(d.ddRVal, DDERR_INVALIDPARAMS);
  EXPECT_EQ(good.global.dwReserved1, 0u);
  EXPECT_TRUE(g_m3d_pool.live.empty());
  // Another device's DirectDraw object: refused.
  M3dSurface foreign(p, 16, 16);
  // Any address other than the served PDEV will do; the surface itself is valid, so only the
  // device can be the reason for the refusal.
  foreign.dd.dhpdev = &foreign;
  EXPECT_EQ(M3dCreate(cb, foreign), DDERR_INVALIDPARAMS);
  // The primary is described as the driver showed it, and shares the primary's record.
  MODULE_SURFACE_DESC desc{};
  M3dSurface primary(p, 320, 240, DDSCAPS_PRIMARYSURFACE);
  ASSERT_TRUE(bCall3DDescribeSurface(p, &primary.local, &desc));
  EXPECT_EQ(desc.pvCpu, rig_->primary().cpu);
  EXPECT_EQ(desc.lPitch, static_cast<ULONG>(rig_->primary().pitch));
  EXPECT_EQ(desc.ulEngineOffset, 0x40000u);
  EXPECT_EQ(desc.cx, 320u);
  // A surface the module did not make: neither described nor derived.
  M3dSurface stranger(p, 16, 16);
  EXPECT_FALSE(bCall3DDescribeSurface(p, &stranger.local, &desc));
  CMM_SURFACE_REQUEST q{};
  q.ulSize = CMM_SURFACE_REQUEST_SIZE;
  EXPECT_EQ(pCall3DDeriveSurface(p, &q, &stranger.local), nullptr);
  // The request still has no client, so a refused derivation has not filled it in.
  EXPECT_EQ(q.hClient, 0u);
  DrvDisableDirectDraw(dhpdev());
  EXPECT_EQ(g_m3d_pool.heaps, 0);
}

// Checks the code for each pixel format without a rig, since ulDDFormatCode needs nothing but the
// format. Formats it does not know, and null, answer 0xFFFFFFFF.
TEST(DirectDrawFormats, Codes) {
  // Only the red mask is filled in, and it is enough to separate the two 16-bit layouts: 0x7C00
  // gives code 3 and 0xF800 gives code 4.
  auto rgb = [](DWORD bits, DWORD r, DWORD flags = DDPF_RGB) {
    DDPIXELFORMAT f{};
    f.dwSize = sizeof f;
    f.dwFlags = flags;
    f.dwRGBBitCount = bits;
    f.dwRBitMask = r;
    return f;
  };
  auto fourcc = [](DWORD code) {
    DDPIXELFORMAT f{};
    f.dwFlags = DDPF_FOURCC;
    f.dwFourCC = code;
    return f;
  };
  // In DirectDraw's format record the bump masks share storage with the red, green and blue masks,
  // so the flags alone say how to read them.
  auto bump = [](DWORD flags, DWORD r, DWORD g, DWORD b) {
    DDPIXELFORMAT f{};
    f.dwFlags = flags;
    f.dwBumpDuBitMask = r;
    f.dwBumpDvBitMask = g;
    f.dwBumpLuminanceBitMask = b;
    return f;
  };
  // The depth shares its field with the RGB bit count. The flag keeps them apart: 16 with
  // DDPF_ZBUFFER gives 0x12, while 16 with DDPF_RGB gives 3 or 4.
  auto depth = [](DWORD bits) {
    DDPIXELFORMAT f{};
    f.dwFlags = DDPF_ZBUFFER;
    f.dwZBufferBitDepth = bits;
    return f;
  };
  // Different formats may share a code: YV12 and M2AM both give 0x11, and direct 8-bit and VBID
  // both give 7. The code therefore cannot be turned back into one format.
  struct Case {
    const char* name;
    DDPIXELFORMAT f;
    ULONG code;
  } cases[] = {
      {"8 indexed", rgb(8, 0, DDPF_RGB | DDPF_PALETTEINDEXED8), 2},
      {"8 direct", rgb(8, 0), 7},
      {"15 5-5-5", rgb(15, 0x7C00), 3},
      {"16 5-5-5", rgb(16, 0x7C00), 3},
      {"16 5-6-5", rgb(16, 0xF800), 4},
      {"24", rgb(24, 0xFF0000), 5},
      {"32", rgb(32, 0xFF0000), 6},
      {"12 bits", rgb(12, 0xF00), 0xFFFFFFFF},
      {"DXT1", fourcc(MakeFourCC('D', 'X', 'T', '1')), 0x24},
      {"DXT5", fourcc(MakeFourCC('D', 'X', 'T', '5')), 0x28},
      {"YV12", fourcc(MakeFourCC('Y', 'V', '1', '2')), 0x11},
      {"M2AM", fourcc(MakeFourCC('M', '2', 'A', 'M')), 0x11},
      {"YUY2", fourcc(MakeFourCC('Y', 'U', 'Y', '2')), 0xB},
      {"UYVY", fourcc(MakeFourCC('U', 'Y', 'V', 'Y')), 0xC},
      {"YVU9", fourcc(MakeFourCC('Y', 'V', 'U', '9')), 0x10},
      {"VBID", fourcc(MakeFourCC('V', 'B', 'I', 'D')), 7},
      {"unknown FOURCC", fourcc(MakeFourCC('A', 'B', 'C', 'D')), 0xFFFFFFFF},
      {"bump 5-5-6 with luminance", bump(DDPF_BUMPDUDV | DDPF_BUMPLUMINANCE, 0x1F, 0x3E0, 0xFC), 0x32},
      {"bump 8-8-8 with luminance", bump(DDPF_BUMPDUDV | DDPF_BUMPLUMINANCE, 0xFF, 0xFF00, 0xFF0000), 0x33},
      {"bump 8-8", bump(DDPF_BUMPDUDV, 0xFF, 0xFF00, 0), 0x31},
      {"bump of other masks", bump(DDPF_BUMPDUDV, 0xF, 0xF0, 0), 0xFFFFFFFF},
      {"depth 16", depth(16), 0x12},
      {"depth 24", depth(24), 0x14},
      {"depth 32", depth(32), 0x15},
      {"depth 8", depth(8), 0xFFFFFFFF},
      {"no known flag", rgb(32, 0xFF0000, DDPF_ALPHAPIXELS), 0xFFFFFFFF},
  };
  for (const Case& c : cases) EXPECT_EQ(ulDDFormatCode(&c.f), c.code) << c.name;
  EXPECT_EQ(ulDDFormatCode(nullptr), 0xFFFFFFFFu);
}

}  // namespace
