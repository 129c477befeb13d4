// The outside modules' stand-ins loaded by file name, as the driver loads them: every entry resolves,
// a build lacking a required entry counts as absent (and is unloaded), one lacking an entry the 3D
// layer's binding can do without is loaded with that entry null, and the stand-ins' answers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "gdi/engine.h"
#include "nt/kernel.h"
#include "nt/loader.h"
#include "outside_module.h"
#include "tq_modules.h"
#include "win/ddraw.h"

namespace {

constexpr ULONG kMaxEntries = 24;

struct ModuleKind {
  const WCHAR* file;
  const char* name;  // the file name as the loader counts it
  const MODULE_ENTRY* entries;
  ULONG count;
};
const ModuleKind k3DA{u"Druvanta.dll", "Druvanta.dll", kModule3DEntries, 24};
const ModuleKind k3DB{u"Druvantb.dll", "Druvantb.dll", kModule3DEntries, 24};
const ModuleKind k3DC{u"Druvantc.dll", "Druvantc.dll", kModule3DEntries, 24};
const ModuleKind kCapture{kCaptureFile, "Kestovin.dll", kCaptureEntries, 7};
const ModuleKind kOpenGL{kOpenGLFile, "Orlapine.dll", kOpenGLEntries, 6};

class ModulesTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (HANDLE h : loaded_) EngUnloadImage(h);
    sim::nt::Loader::instance().set_image_dir({});
  }
  // Loads a module through the driver's routine; the test unloads it at its end.
  HANDLE Load(const ModuleKind& m, PVOID* apfn) {
    HANDLE h = hLoadOutsideModule(m.file, m.entries, m.count, apfn);
    if (h) loaded_.push_back(h);
    return h;
  }
  static OUTSIDE_MODULE_STATE* StateOf(HANDLE h) {
    auto fn = reinterpret_cast<PFN_OUTSIDE_MODULE_STATE>(
        EngFindImageProcAddress(h, const_cast<LPSTR>(OUTSIDE_MODULE_STATE_EXPORT)));
    return fn ? fn() : nullptr;
  }

  sim::nt::Kernel kernel_{};
  sim::gdi::Engine engine_{};
  std::vector<HANDLE> loaded_;
};

TEST_F(ModulesTest, EveryModuleResolvesEveryEntryAndTheThreeLayerFilesAreSeparateImages) {
  std::vector<PVOID> init_entries;
  for (const ModuleKind* m : {&k3DA, &k3DB, &k3DC, &kCapture, &kOpenGL}) {
    SCOPED_TRACE(m->name);
    PVOID apfn[kMaxEntries];
    HANDLE h = Load(*m, apfn);
    ASSERT_NE(h, nullptr) << sim::nt::Loader::instance().why();
    for (ULONG i = 0; i < m->count; ++i) EXPECT_NE(apfn[i], nullptr) << m->entries[i].pszName;
    EXPECT_EQ(sim::nt::Loader::instance().references(m->name), 1);
    if (m->entries == kModule3DEntries) init_entries.push_back(apfn[0]);
  }
  // One build under three names, each its own image with its own state.
  ASSERT_EQ(init_entries.size(), 3u);
  EXPECT_NE(init_entries[0], init_entries[1]);
  EXPECT_NE(init_entries[1], init_entries[2]);
  EXPECT_NE(StateOf(loaded_[0]), StateOf(loaded_[1]));
}

TEST_F(ModulesTest, AModuleLackingARequiredEntryIsAbsentAndUnloaded) {
  struct Case {
    const char* dropped;
    const ModuleKind* module;
    bool present;
  } cases[] = {
      {"vGDI3DAATextOut", &k3DA, true},  // the 3D layer's binding decides: a drawing entry is optional
      {"bVCAMInitialize", &kCapture, false},
      {"ulVCAMGetHeaderVersion", &kCapture, true},  // optional: the module works on without it
      {"bDestroyR0OGL", &kOpenGL, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dropped);
    sim::nt::Loader::instance().set_image_dir(std::string(OUTSIDE_MODULE_DROP_DIR) + "/" + c.dropped);
    PVOID apfn[kMaxEntries];
    std::memset(apfn, 0xA5, sizeof apfn);
    HANDLE h = Load(*c.module, apfn);
    EXPECT_EQ(h != nullptr, c.present);
    for (ULONG i = 0; i < c.module->count; ++i) {
      bool is_dropped = std::strcmp(c.module->entries[i].pszName, c.dropped) == 0;
      EXPECT_EQ(apfn[i] != nullptr, c.present && !is_dropped) << c.module->entries[i].pszName;
    }
    EXPECT_EQ(sim::nt::Loader::instance().references(c.module->name), c.present ? 1 : 0);
    for (HANDLE l : loaded_) EngUnloadImage(l);
    loaded_.clear();
  }
}

TEST_F(ModulesTest, AFileThatIsNotThereIsAbsent) {
  PVOID apfn[kMaxEntries];
  apfn[0] = &apfn;
  EXPECT_EQ(hLoadOutsideModule(u"Nowhere.dll", kOpenGLEntries, 6, apfn), nullptr);
  EXPECT_EQ(apfn[0], nullptr);
}

TEST_F(ModulesTest, TheLayerKeepsTheRecordsOffersOnlyThePrimaryAndRecordsDrawingRequests) {
  PVOID apfn[kMaxEntries];
  HANDLE h = Load(k3DA, apfn);
  ASSERT_NE(h, nullptr);
  OUTSIDE_MODULE_STATE* s = StateOf(h);
  ASSERT_NE(s, nullptr);
  using InitDD = BOOL (*)(PVOID, ULONG_PTR, HANDLE, PVOID*, DD_HALINFO*, DWORD*, DWORD*);
  using SetCallsEx = BOOL (*)(ULONG, PVOID);
  using Derive = PVOID (*)(PVOID, PVOID, PVOID);
  using Escape = ULONG (*)(PVOID, ULONG, ULONG, PVOID, ULONG, PVOID);
  using Draw = void (*)(PVOID, const void*);
  using Exit = void (*)(PVOID);

  ULONG calls[39] = {156};
  ASSERT_TRUE(reinterpret_cast<SetCallsEx>(apfn[21])(4, calls));
  EXPECT_EQ(s->pvDriverCalls, calls);
  EXPECT_EQ(s->ulInterfaceVersion, 4u);

  int pdev = 0;
  PVOID context = nullptr;
  // The driver describes the display first; the module keeps that and adds only the blits it serves.
  DD_HALINFO hal{};
  hal.dwSize = sizeof hal;
  hal.vmiData.fpPrimary = 0x1000;
  hal.vmiData.lDisplayPitch = 1280;
  DD_HALINFO described = hal;
  DWORD fourcc = 7;
  ASSERT_TRUE(reinterpret_cast<InitDD>(apfn[0])(&pdev, 1, nullptr, &context, &hal, &fourcc, nullptr));
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(std::memcmp(&hal.vmiData, &described.vmiData, sizeof hal.vmiData), 0);
  EXPECT_EQ(hal.ddCaps.dwSize, sizeof(DDCORECAPS));
  EXPECT_EQ(hal.ddCaps.dwCaps, 0x40u);  // blits only: no overlays, no FOURCC formats
  EXPECT_EQ(fourcc, 0u);
  // Described again, the device keeps its one context.
  PVOID again = context;
  ASSERT_TRUE(reinterpret_cast<InitDD>(apfn[0])(&pdev, 1, nullptr, &again, &hal, &fourcc, nullptr));
  EXPECT_EQ(again, context);
  EXPECT_EQ(s->cContexts, 1u);

  EXPECT_EQ(reinterpret_cast<Derive>(apfn[5])(context, nullptr, nullptr), nullptr);
  EXPECT_EQ(reinterpret_cast<Escape>(apfn[13])(context, 0x1234, 0, nullptr, 0, nullptr),
            OUTSIDE_MODULE_ESCAPE_UNSUPPORTED);
  EXPECT_EQ(s->ulLastEscape, 0x1234u);

  // A request longer than the book keeps its first bytes; the size word leads.
  ULONG request[64] = {};
  request[0] = 120;
  request[1] = 0x4000;
  reinterpret_cast<Draw>(apfn[16])(context, request);
  EXPECT_EQ(s->cRequests, 1u);
  EXPECT_EQ(s->lastRequest.ulEntry, 16u);
  EXPECT_EQ(s->lastRequest.cjCopied, 120u);
  EXPECT_EQ(std::memcmp(s->lastRequest.ajRecord, request, 120), 0);
  request[0] = 4096;
  reinterpret_cast<Draw>(apfn[19])(context, request);
  EXPECT_EQ(s->lastRequest.cjCopied, OUTSIDE_MODULE_REQUEST_BYTES);
  reinterpret_cast<Draw>(apfn[18])(context, nullptr);
  EXPECT_EQ(s->cRequests, 3u);
  EXPECT_EQ(s->lastRequest.cjCopied, 0u);

  reinterpret_cast<Exit>(apfn[4])(context);
  EXPECT_EQ(s->cContexts, 0u);
}

TEST_F(ModulesTest, TheSwitchMakesTheNamedBoolEntryAnswerFalse) {
  using SetCalls = BOOL (*)(PVOID, PVOID);
  using Start = BOOL (*)(PVOID, ULONG_PTR, ULONG, PULONG, PVOID);
  using Stop = BOOL (*)(PVOID, ULONG_PTR, ULONG, PULONG);
  struct Case {
    const char* false_entry;
    BOOL set_calls, initialize, destroy;
  } cases[] = {
      {"", TRUE, TRUE, TRUE},
      {"bR0OGLSetDriverCallsEx", FALSE, TRUE, TRUE},
      {"bR0OGLInitialize", TRUE, FALSE, TRUE},
      {"bDestroyR0OGL", TRUE, TRUE, FALSE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.false_entry);
    PVOID apfn[kMaxEntries];
    HANDLE h = Load(kOpenGL, apfn);  // a fresh image each time: the state starts empty
    ASSERT_NE(h, nullptr);
    OUTSIDE_MODULE_STATE* s = StateOf(h);
    std::strncpy(s->szFalseEntry, c.false_entry, sizeof s->szFalseEntry - 1);
    ULONG calls[40] = {156}, word = 0;
    int pdev = 0;
    EXPECT_EQ(reinterpret_cast<SetCalls>(apfn[1])(calls, nullptr), c.set_calls);
    EXPECT_EQ(s->pvDriverCalls, c.set_calls ? calls : nullptr);
    EXPECT_EQ(reinterpret_cast<Start>(apfn[2])(&pdev, 1, 0, &word, nullptr), c.initialize);
    EXPECT_EQ(reinterpret_cast<Stop>(apfn[5])(&pdev, 1, 0, &word), c.destroy);
    EXPECT_EQ(s->cContexts, c.initialize && !c.destroy ? 1u : 0u);
    EXPECT_EQ(s->aulCalls[2], 1u);
    EngUnloadImage(h);
    loaded_.clear();
  }
}

}  // namespace
