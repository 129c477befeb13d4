// Images through the kernel's loader: one engine handle per load, shared image, names checked.
#include <gtest/gtest.h>

#include "gdi/testing.h"
#include "nt/loader.h"

namespace {

using sim::gdi::testing::EngineTest;
using Images = EngineTest;

// EngLoadImage takes a non-const pointer but only reads the name through it, so a literal can be
// passed with its const cast off.
LPWSTR W(const char16_t* s) { return const_cast<LPWSTR>(s); }

TEST_F(Images, TwoLoadsShareTheImageAndEachHandleUnloadsOnce) {
  auto& loader = sim::nt::Loader::instance();
  HANDLE a = EngLoadImage(W(u"Testdisp.dll"));
  ASSERT_NE(a, nullptr) << engine.last_refusal();
  // Each backslash discards what was collected before it, so this path comes down to TESTDISP.DLL;
  // the count of 2 below shows the loader matching it to Testdisp.dll despite the case.
  HANDLE b = EngLoadImage(W(u"\\SystemRoot\\System32\\TESTDISP.DLL"));
  ASSERT_NE(b, nullptr) << engine.last_refusal();
  EXPECT_NE(a, b);
  EXPECT_EQ(loader.references("Testdisp.dll"), 2);
  void* entry = EngFindImageProcAddress(a, const_cast<LPSTR>("DrvEnableDriver"));
  EXPECT_NE(entry, nullptr);
  EXPECT_EQ(EngFindImageProcAddress(b, const_cast<LPSTR>("DrvEnableDriver")), entry);
  EXPECT_EQ(EngFindImageProcAddress(a, const_cast<LPSTR>("NoSuchEntry")), nullptr);
  EXPECT_EQ(EngFindImageProcAddress(a, const_cast<LPSTR>("DrvEnablePDEV")), nullptr);  // not exported

  EngUnloadImage(a);
  EXPECT_EQ(loader.references("Testdisp.dll"), 1);
  // The handle lookup fails before the loader is reached, so the reference that b still holds is
  // not dropped.
  EngUnloadImage(a);
  EXPECT_TRUE(Refused("whose object was deleted"));
  EXPECT_EQ(loader.references("Testdisp.dll"), 1);
  EXPECT_EQ(EngFindImageProcAddress(a, const_cast<LPSTR>("DrvEnableDriver")), nullptr);
  EngUnloadImage(b);
  EXPECT_EQ(loader.references("Testdisp.dll"), 0);
  EXPECT_EQ(engine.live(sim::gdi::Kind::Image), 0u);
}

TEST_F(Images, UnusableNamesAndMissingFilesAreRefused) {
  struct Case {
    const char16_t* name;
    const char* why;
  };
  // The first four fail the name check: nothing left, a forward slash, a last component of "..",
  // and U+00E9, which is above 0x7E. Nowhere.dll passes it and fails in the loader, whose refusal
  // quotes the name.
  for (Case c : {Case{u"", "not a usable file name"}, Case{u"dir/Testdisp.dll", "not a usable file name"},
                 Case{u"\\..", "not a usable file name"}, Case{u"T\u00e9st.dll", "not a usable file name"},
                 Case{u"Nowhere.dll", "\"Nowhere.dll\""}}) {
    EXPECT_EQ(EngLoadImage(W(c.name)), nullptr);
    EXPECT_TRUE(Refused(c.why));
  }
  EXPECT_EQ(EngLoadImage(nullptr), nullptr);
  EXPECT_EQ(engine.live(sim::gdi::Kind::Image), 0u);
}

}  // namespace
