// The image loader over the probe image: one file once, two files twice, fresh globals after an unload,
// and clear failures.
#include <gtest/gtest.h>

#include "nt/clock.h"
#include "nt/kernel.h"
#include "nt/loader.h"
#include "win/types.h"

namespace {

using sim::nt::Loader;

using Bump = int (*)();
using Stall = void (*)(ULONG);

// Gives each test its own kernel, while the loader is shared by the whole process. Tests therefore
// drop the references they take: one left over would carry its count and the image's globals into
// the next test.
class LoaderTest : public ::testing::Test {
 protected:
  sim::nt::Kernel k;
  Loader& loader = Loader::instance();

  Bump BumpOf(void* image) { return reinterpret_cast<Bump>(loader.find(image, "LoaderProbeBump")); }
};

TEST_F(LoaderTest, OneFileIsOneImageWithReferences) {
  void* a = loader.load("LoaderProbe.dll");
  ASSERT_NE(a, nullptr) << loader.why();
  void* again = loader.load("loaderprobe.DLL");  // names compare without case
  EXPECT_EQ(again, a);
  EXPECT_EQ(loader.references("LoaderProbe.dll"), 2);
  Bump bump = BumpOf(a);
  ASSERT_NE(bump, nullptr);
  EXPECT_EQ(bump(), 1);
  EXPECT_EQ(bump(), 2);
  EXPECT_TRUE(loader.unload(a));
  EXPECT_EQ(loader.references("LoaderProbe.dll"), 1);
  // Going from two references to one does not close the image, so the probe's counter continues
  // from 2 to 3.
  EXPECT_EQ(BumpOf(a)(), 3);  // still loaded, same globals
  EXPECT_TRUE(loader.unload(a));
  EXPECT_EQ(loader.references("LoaderProbe.dll"), 0);
  // The handle left the map when its count reached zero, so this third unload is refused before it
  // gets to dlclose.
  EXPECT_FALSE(loader.unload(a));
}

TEST_F(LoaderTest, TwoNamesAreTwoImagesAndReloadStartsFresh) {
  void* a = loader.load("LoaderProbe.dll");
  void* b = loader.load("LoaderProbe2.dll");
  ASSERT_NE(a, nullptr) << loader.why();
  ASSERT_NE(b, nullptr) << loader.why();
  EXPECT_NE(a, b);
  EXPECT_EQ(BumpOf(a)(), 1);
  EXPECT_EQ(BumpOf(a)(), 2);
  EXPECT_EQ(BumpOf(b)(), 1);  // its own globals
  // Closes only the first image: after the reload its counter starts again at 1, while the second
  // image goes on to 2.
  EXPECT_TRUE(loader.unload(a));
  a = loader.load("LoaderProbe.dll");
  ASSERT_NE(a, nullptr) << loader.why();
  EXPECT_EQ(BumpOf(a)(), 1);  // fresh
  EXPECT_EQ(BumpOf(b)(), 2);
  EXPECT_TRUE(loader.unload(a));
  EXPECT_TRUE(loader.unload(b));
}

TEST_F(LoaderTest, ImagesShareTheOneKernel) {
  void* a = loader.load("LoaderProbe.dll");
  ASSERT_NE(a, nullptr) << loader.why();
  auto stall = reinterpret_cast<Stall>(loader.find(a, "LoaderProbeStall"));
  ASSERT_NE(stall, nullptr);
  auto t0 = k.clock().now_ns();
  stall(25);
  // 25 microseconds are 25'000 ns of virtual time. They show on the test's own clock, so the image
  // reached this kernel and not a copy of its own.
  EXPECT_EQ(k.clock().now_ns() - t0, 25'000u);
  loader.unload(a);
}

TEST_F(LoaderTest, FailuresSayWhy) {
  struct Case {
    const char* name;
    const char* why_contains;
  } cases[] = {
      {"Missing.dll", "no image"},
      {"", "not a plain file name"},
      {"../LoaderProbe.dll", "not a plain file name"},
      {"sub\\LoaderProbe.dll", "not a plain file name"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(loader.load(c.name), nullptr) << c.name;
    EXPECT_NE(loader.why().find(c.why_contains), std::string::npos) << c.name << ": " << loader.why();
    EXPECT_EQ(loader.references(c.name), 0);
  }
  void* a = loader.load("LoaderProbe.dll");
  ASSERT_NE(a, nullptr) << loader.why();
  EXPECT_EQ(loader.find(a, "NotThere"), nullptr);
  EXPECT_NE(loader.why().find("NotThere"), std::string::npos);
  EXPECT_EQ(loader.find(a, "g_count"), nullptr);  // only the named exports are visible
  // The address of a local is no dlopen handle; the loader looks it up in its map and refuses it
  // without passing it to dlsym or dlclose.
  int not_an_image;
  EXPECT_EQ(loader.find(&not_an_image, "LoaderProbeBump"), nullptr);
  EXPECT_FALSE(loader.unload(&not_an_image));
  loader.unload(a);
}

TEST_F(LoaderTest, ImageDirectoryCanBeSet) {
  auto dir = loader.image_dir();
  loader.set_image_dir(k.config().machine_dir);
  // This fails only while the probe is not loaded, since a name already in the map is answered
  // without a look at the directory.
  EXPECT_EQ(loader.load("LoaderProbe.dll"), nullptr);
  // An empty path removes the override, so the directory falls back to the environment or the
  // build default, as it was when dir was read.
  loader.set_image_dir({});
  EXPECT_EQ(loader.image_dir(), dir);
  void* a = loader.load("LoaderProbe.dll");
  EXPECT_NE(a, nullptr) << loader.why();
  loader.unload(a);
}

}  // namespace
