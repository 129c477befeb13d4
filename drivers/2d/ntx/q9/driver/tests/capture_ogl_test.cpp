// The capture module (bound for the driver, started per device) and the kernel OpenGL module (bound per
// device) on a booted chip, loaded by file name from the stand-ins.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "nt/loader.h"
#include "outside_module.h"
#include "tests/draw_rig.h"
#include "tq_capture_ogl.h"
#include "tq_escape.h"
#include "tq_module3d.h"

namespace {

constexpr ULONG kCaptureQuery = 0x900100;
constexpr ULONG kOpenGLMemoryQuery = 0x800100;

class Modules : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { rig_ = std::make_unique<tq_test::DrawRig>(); }
  static void TearDownTestSuite() { rig_.reset(); }
  void SetUp() override {
    PDEV* p = pdev();
    saved_ = *p;
    adapter_ = MP_SHARED_ADAPTER{};
    adapter_.ulChipFamily = 0x51;
    adapter_.aucRoleBytes[0] = 1;
    p->pAdapter = &adapter_;
    p->aflDriverOptions[0] &= ~(MPF0_DISABLE_DIRECTDRAW | MPF0_DISABLE_D3D | 0xC00u);
  }
  void TearDown() override {
    PDEV* p = pdev();
    if (p->pContext3D) DrvDisableDirectDraw(dhpdev());
    bUnload3DModule(p);
    vUnloadOpenGLModule(p);
    while (g_capture.cRefs) vUnloadCaptureModule();
    const ULONG sig = p->ulSignature;
    *p = saved_;
    p->ulSignature = sig;
    sim::nt::Loader::instance().set_image_dir({});
  }
  static PDEV* pdev() { return rig_->pdev(); }
  static DHPDEV dhpdev() { return reinterpret_cast<DHPDEV>(rig_->pdev()); }
  static OUTSIDE_MODULE_STATE* StateOf(HANDLE h) {
    if (!h) return nullptr;
    auto fn = reinterpret_cast<PFN_OUTSIDE_MODULE_STATE>(
        EngFindImageProcAddress(h, const_cast<LPSTR>(OUTSIDE_MODULE_STATE_EXPORT)));
    return fn ? fn() : nullptr;
  }
  static BOOL GetInfo() {
    DD_HALINFO hal{};
    DWORD heaps = 0, fourcc = 0;
    return DrvGetDirectDrawInfo(dhpdev(), &hal, &heaps, nullptr, &fourcc, nullptr);
  }
  static int Refs(const char* file) { return sim::nt::Loader::instance().references(file); }

  static std::unique_ptr<tq_test::DrawRig> rig_;
  PDEV saved_{};
  MP_SHARED_ADAPTER adapter_{};
};
std::unique_ptr<tq_test::DrawRig> Modules::rig_;

TEST_F(Modules, TheCaptureModuleIsLoadedOnceAndCounted) {
  ASSERT_TRUE(bLoadCaptureModule());
  ASSERT_TRUE(bLoadCaptureModule());
  EXPECT_EQ(Refs("Kestovin.dll"), 1);
  EXPECT_EQ(g_capture.cRefs, 2u);
  EXPECT_EQ(g_capture.cjSize, 40u);
  vUnloadCaptureModule();
  EXPECT_EQ(Refs("Kestovin.dll"), 1);
  vUnloadCaptureModule();
  EXPECT_EQ(Refs("Kestovin.dll"), 0);
  EXPECT_EQ(g_capture.hImage, nullptr);
  vUnloadCaptureModule();  // nothing left to count down
  EXPECT_EQ(g_capture.cRefs, 0u);
  ASSERT_TRUE(bLoadCaptureModule());  // a load after that loads the file again
  EXPECT_EQ(Refs("Kestovin.dll"), 1);
}

TEST_F(Modules, TheCaptureStartRunsWhereTheHeaderVersionEntrySays) {
  struct Case {
    const char* dir;  // dropped entry's build, or the images beside the drivers
    bool loads, at_surface_enable;
  } cases[] = {{nullptr, true, true}, {"ulVCAMGetHeaderVersion", true, false}, {"bVCAMInitialize", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir ? c.dir : "full module");
    if (c.dir) sim::nt::Loader::instance().set_image_dir(std::string(OUTSIDE_MODULE_DROP_DIR) + "/" + c.dir);
    EXPECT_EQ(bLoadCaptureModule(), c.loads);
    EXPECT_EQ(bCaptureStartsAtSurfaceEnable(), c.at_surface_enable);
    if (!c.loads) {
      EXPECT_EQ(Refs("Kestovin.dll"), 0);
      EXPECT_EQ(g_capture.cRefs, 0u);
      continue;
    }
    OUTSIDE_MODULE_STATE* s = StateOf(g_capture.hImage);
    ASSERT_NE(s, nullptr);
    // DirectDraw's description starts capture only for a module without the entry.
    GetInfo();
    EXPECT_EQ(s->cContexts, c.at_surface_enable ? 0u : 1u);
    vUnloadCaptureModule();
    sim::nt::Loader::instance().set_image_dir({});
  }
}

TEST_F(Modules, ACaptureStartDescribesTheDeviceAndTheModuleKeepsItsBoardWord) {
  PDEV* p = pdev();
  ASSERT_TRUE(bLoadCaptureModule());
  OUTSIDE_MODULE_STATE* s = StateOf(g_capture.hImage);
  ASSERT_TRUE(bInitCapturePDEV(p));
  EXPECT_EQ(s->ulDeviceFamily, 0x51u);
  EXPECT_EQ(adapter_.ulCaptureWord, s->ulBoardWord);
  EXPECT_NE(adapter_.ulCaptureWord, 0u);
  EXPECT_EQ(pvGetAdapterCaptureData(p), adapter_.ulCaptureWord);
  auto* calls = static_cast<CAPTURE_CALLS*>(s->pvDriverCalls);
  ASSERT_NE(calls, nullptr);
  EXPECT_EQ(calls->ulSizeWord, CAPTURE_CALLS_SIZE_WORD);
  ULONG out[2] = {};
  EXPECT_EQ(ulCaptureEscape(p, kCaptureQuery, 0, nullptr, sizeof out, out), 0u);
  EXPECT_EQ(out[0], 0x51u);
  EXPECT_EQ(out[1], adapter_.ulCaptureWord);
  // The destroy request answered as asked: the module's destroy entry ran for the head.
  EXPECT_EQ(ulCaptureEscape(p, CAPTURE_ESCAPE_DESTROY, 0, nullptr, 0, nullptr), CAPTURE_ESCAPE_DESTROY_ME);
  EXPECT_EQ(s->cContexts, 0u);
  EXPECT_TRUE(bDisableCaptureForPDEV(p));
}

TEST_F(Modules, ABarredDeviceNeverReachesTheCaptureModule) {
  PDEV* p = pdev();
  p->aflDriverOptions[1] |= 0x8000;
  ASSERT_TRUE(bLoadCaptureModule());
  OUTSIDE_MODULE_STATE* s = StateOf(g_capture.hImage);
  EXPECT_FALSE(bInitCapturePDEV(p));
  EXPECT_FALSE(bCallCaptureHook(p));
  EXPECT_FALSE(bDisableCaptureForPDEV(p));
  EXPECT_EQ(ulCaptureEscape(p, kCaptureQuery, 0, nullptr, 0, nullptr), CAPTURE_ESCAPE_REFUSED);
  EXPECT_EQ(s->ulLastEscape, 0u);
  // The 3D module's call record, as the module was handed it.
  auto handed = [&] {
    const OUTSIDE_MODULE_STATE* m = pModule3D(p) ? StateOf(pModule3D(p)->hImage) : nullptr;
    return m ? static_cast<const DRIVER_CALLS*>(m->pvDriverCalls) : nullptr;
  };
  ASSERT_TRUE(bBind3DModule(p));
  ASSERT_NE(handed(), nullptr);
  EXPECT_EQ(handed()->pfnCaptureInitEntryPoints, nullptr);
  p->aflDriverOptions[1] &= ~0x8000u;
  ASSERT_TRUE(bBind3DModule(p));
  ASSERT_NE(handed(), nullptr);
  EXPECT_EQ(handed()->pfnCaptureInitEntryPoints, g_capture.pfnInitEntryPoints);
  // No module at all: refused the same way.
  while (g_capture.cRefs) vUnloadCaptureModule();
  EXPECT_EQ(ulCaptureEscape(p, kCaptureQuery, 0, nullptr, 0, nullptr), CAPTURE_ESCAPE_REFUSED);
}

TEST_F(Modules, TheCaptureDeviceQueryChecksItsArguments) {
  PDEV* p = pdev();
  CAPTURE_DEVICE_INFO info;
  std::memset(&info, 0xA5, sizeof info);
  info.cjSize = CAPTURE_DEVICE_INFO_SIZE - 1;
  const CAPTURE_DEVICE_INFO before = info;
  EXPECT_FALSE(bQueryCaptureInfo(p, &info));
  EXPECT_EQ(std::memcmp(&info, &before, sizeof info), 0);
  EXPECT_FALSE(bQueryCaptureInfo(nullptr, &info));
  EXPECT_FALSE(bQueryCaptureInfo(p, nullptr));
  info.cjSize = CAPTURE_DEVICE_INFO_SIZE;
  adapter_.ullMemorySize = 0x2000000;
  ASSERT_TRUE(bQueryCaptureInfo(p, &info));
  EXPECT_EQ(info.pulRegisters, p->pulRegisters);
  EXPECT_EQ(info.ullMemorySize, 0x2000000u);
  EXPECT_EQ(info.ulCallerWord, before.ulCallerWord);  // left as the caller set it
  // The processor words after the feature word, for a processor the copy-routine bits say has them;
  // otherwise left as the caller set them.
  const ULONG cpuBefore[MP_PROCESSOR_INFO_DWORDS] = {g_aulProcessorInfo[0], g_aulProcessorInfo[1], g_aulProcessorInfo[2],
                                                     g_aulProcessorInfo[3], g_aulProcessorInfo[4]};
  const ULONG cpu[MP_PROCESSOR_INFO_DWORDS] = {0x7011, 0x80050033, 0xC2, 0x39000, 0x6D8};
  std::memcpy(g_aulProcessorInfo, cpu, sizeof cpu);
  for (ULONG cpu2 : {0x02u, 0x22u}) {
    p->flCpu2 = cpu2;
    std::memcpy(info.aulCpuWords, before.aulCpuWords, sizeof info.aulCpuWords);
    ASSERT_TRUE(bQueryCaptureInfo(p, &info));
    for (ULONG i = 0; i < 4; ++i)
      EXPECT_EQ(info.aulCpuWords[i], (cpu2 & 0x20) ? cpu[1 + i] : before.aulCpuWords[i]) << cpu2 << " word " << i;
  }
  std::memcpy(g_aulProcessorInfo, cpuBefore, sizeof cpuBefore);
  p->flCpu2 = 0;
  EXPECT_EQ(pvCaptureAllocMem(nullptr, 16), nullptr);
  PVOID block = pvCaptureAllocMem(p, 16);
  ASSERT_NE(block, nullptr);
  EXPECT_FALSE(bCaptureFreeMem(p, nullptr));
  EXPECT_TRUE(bCaptureFreeMem(p, block));
}

TEST_F(Modules, OpenGLStartsWithDirectDrawAndServesThroughTheServiceTable) {
  PDEV* p = pdev();
  ASSERT_TRUE(GetInfo());
  ASSERT_NE(p->oglModule.hImage, nullptr);
  EXPECT_EQ(Refs("Orlapine.dll"), 1);
  OUTSIDE_MODULE_STATE* s = StateOf(p->oglModule.hImage);
  ASSERT_EQ(s->pvDriverCalls, &p->oglCalls);
  const auto* c = static_cast<const DRIVER_CALLS*>(s->pvDriverCalls);
  EXPECT_EQ(c->ulSizeWord, DRIVER_CALLS_SIZE_WORD);
  EXPECT_EQ(c->pfnGet3DContext, nullptr);
  EXPECT_EQ(c->pfnRetireSurfacesByKey, nullptr);
  EXPECT_EQ(c->pfnGetPrimarySurface, nullptr);
  EXPECT_NE(c->pfnQueryDriverObject, nullptr);
  EXPECT_EQ(s->pvAdapterData, reinterpret_cast<PVOID>(&pvGetAdapterOpenGLData));
  EXPECT_EQ(s->cContexts, 1u);
  // The module's memory query runs the statistics escape through the driver's table: the plain result.
  std::vector<BYTE> stats(256);
  *reinterpret_cast<ULONG*>(stats.data()) = 256;
  EXPECT_EQ(ulOpenGLEscape(p, kOpenGLMemoryQuery, 0, nullptr, 256, stats.data()), 0u);
  EXPECT_EQ(*reinterpret_cast<ULONG*>(stats.data()), 256u);
  // The destroy request answered 1 unloads the module for the device.
  EXPECT_EQ(ulOpenGLEscape(p, OPENGL_ESCAPE_DESTROY, 0, nullptr, 0, nullptr), 1u);
  EXPECT_EQ(p->oglModule.hImage, nullptr);
  EXPECT_EQ(Refs("Orlapine.dll"), 0);
  EXPECT_EQ(ulOpenGLEscape(p, kOpenGLMemoryQuery, 0, nullptr, 0, nullptr), OPENGL_ESCAPE_NONE);
}

// The kernel OpenGL module reads and writes the board's registers through the escape entry of the table it
// is handed. A program's escape may read a register but never write one: a write could stop the engine,
// and with the memory manager's hang decision off (its default) nothing would end the drawing calls' wait.
TEST_F(Modules, TheKernelOpenGLModuleReadsAndWritesRegistersAProgramOnlyReads) {
  PDEV* p = pdev();
  ASSERT_TRUE(GetInfo());
  OUTSIDE_MODULE_STATE* s = StateOf(p->oglModule.hImage);
  ASSERT_NE(s, nullptr);
  const auto* calls = static_cast<const DRIVER_CALLS*>(s->pvDriverCalls);
  ASSERT_TRUE(calls && calls->Escape);
  constexpr ULONG kScratch = 8;  // a BIOS scratch register: nothing in the chip acts on it
  auto request = [&](bool module, ULONG sub, ULONG value, ULONG* read) {
    ULONG in[7] = {sub, 0, 0, 0, 12, kScratch, value}, out[3] = {};
    const ULONG r = module ? calls->Escape(p, OPENGL_CMD, sizeof in, in, sizeof out, out)
                           : DrvEscape(rig_->screen(), OPENGL_CMD, sizeof in, in, sizeof out, out);
    if (read) *read = r && out[0] == 12 && out[1] == kScratch ? out[2] : 0xFFFFFFFF;
    return r;
  };
  ULONG saved = 0, got = 0;
  ASSERT_EQ(request(true, 0x10002, 0, &saved), 1u);
  ASSERT_NE(saved, 0xFFFFFFFFu);
  EXPECT_EQ(request(true, 0x10003, 0x5A5A1234, nullptr), 1u);
  EXPECT_EQ(request(true, 0x10002, 0, &got), 1u);
  EXPECT_EQ(got, 0x5A5A1234u);
  EXPECT_EQ(request(false, 0x10002, 0, &got), 1u);
  EXPECT_EQ(got, 0x5A5A1234u) << "a program reads the register";
  EXPECT_EQ(request(false, 0x10003, 0x0BADF00D, nullptr), 0u);
  EXPECT_EQ(request(true, 0x10002, 0, &got), 1u);
  EXPECT_EQ(got, 0x5A5A1234u) << "a program's write reached the register";
  EXPECT_EQ(request(true, 0x10003, saved, nullptr), 1u);
}

// The OpenGL module needs all six entries: a build lacking one is unloaded at once; a device that holds
// the image keeps it when it loads again, its entries resolved afresh.
TEST_F(Modules, AnOpenGLBuildLackingAnEntryIsAbsentAndAHeldImageIsKept) {
  PDEV* p = pdev();
  sim::nt::Loader::instance().set_image_dir(std::string(OUTSIDE_MODULE_DROP_DIR) + "/bDestroyR0OGL");
  EXPECT_FALSE(bLoadOpenGLModule(p));
  EXPECT_EQ(p->oglModule.hImage, nullptr);
  EXPECT_EQ(p->oglModule.pfnEscape, nullptr);
  EXPECT_EQ(Refs("Orlapine.dll"), 0);
  sim::nt::Loader::instance().set_image_dir({});
  ASSERT_TRUE(bLoadOpenGLModule(p));
  const HANDLE image = p->oglModule.hImage;
  p->oglModule.pfnDestroy = nullptr;
  ASSERT_TRUE(bLoadOpenGLModule(p));
  EXPECT_EQ(p->oglModule.hImage, image);
  EXPECT_NE(p->oglModule.pfnDestroy, nullptr);
  EXPECT_EQ(p->oglModule.cjSize, 40u);
  EXPECT_EQ(Refs("Orlapine.dll"), 1);
}

TEST_F(Modules, OpenGLRefusalsLeaveTheRightModuleState) {
  PDEV* p = pdev();
  // Barred: never loaded, DirectDraw goes on.
  p->aflDriverOptions[1] |= 0x4000;
  EXPECT_TRUE(GetInfo());
  EXPECT_EQ(p->oglModule.hImage, nullptr);
  p->aflDriverOptions[1] &= ~0x4000u;
  DrvDisableDirectDraw(dhpdev());
  // A start the module refuses unloads it again.
  ASSERT_TRUE(bLoadOpenGLModule(p));
  std::strncpy(StateOf(p->oglModule.hImage)->szFalseEntry, "bR0OGLInitialize", 63);
  EXPECT_TRUE(GetInfo());
  EXPECT_EQ(p->oglModule.hImage, nullptr);
  EXPECT_EQ(Refs("Orlapine.dll"), 0);
  DrvDisableDirectDraw(dhpdev());
  // A destroy the module refuses keeps it serving the device.
  ASSERT_TRUE(GetInfo());
  ASSERT_NE(p->oglModule.hImage, nullptr);
  std::strncpy(StateOf(p->oglModule.hImage)->szFalseEntry, "bDestroyR0OGL", 63);
  EXPECT_EQ(ulOpenGLEscape(p, OPENGL_ESCAPE_DESTROY, 0, nullptr, 0, nullptr), 1u);
  EXPECT_NE(p->oglModule.hImage, nullptr);
  EXPECT_FALSE(bOpenGLCreateWndObj(p, rig_->screen(), 7));  // the stand-in tracks no windows
}

}  // namespace
