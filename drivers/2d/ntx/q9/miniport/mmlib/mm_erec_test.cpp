// The error recorder: its switch, binding, the ring that resumes from the registry and wraps, the value
// names, refusals, and the release at the last unregistration.
#include "mmlib/tests/mm_fixture.h"

#include <cstdio>
#include <string>
#include <vector>

#include "win/ke.h"
#include "win/video.h"

namespace {

using mmtest::Fake;

std::string Entry(ULONG module, const char* prefix, ULONG n) {
  char text[64];
  std::snprintf(text, sizeof text, "ZELeRecord\\eRecord_%02X\\%s0X%08X", module, prefix, n);
  return text;
}

class ERec : public mmtest::MmFixture {
 protected:
  void BindLibrary() {
    mm->extension = &extension;
    ASSERT_EQ(ulERecBindRegistry(EREC_MODULE_LIBRARY, mm.get()), 0u);
  }
  void Present(ULONG count) {
    for (ULONG i = 0; i < count; ++i) Fake().SetDword(Entry(1, "Error_", i), 0x01250000 + i);
  }
};

TEST_F(ERec, RegistrationResumesTheRingAfterTheEntriesPresent) {
  struct Case {
    ULONG present, resume;
  } cases[] = {{0, 0}, {42, 42}, {99, 99}, {100, 0}};
  for (const Case& c : cases) {
    mmtest::ResetFake();
    vERecReset();
    Fake().SetDword("\\eRecordEnable", 1);
    Present(c.present);
    BindLibrary();
    ASSERT_EQ(ulERecRegisterModule(EREC_MODULE_LIBRARY), 0u);
    EXPECT_EQ(ulERecRingIndex(0), c.resume) << c.present;
    ASSERT_EQ(ulERecLogError(0x0125100F), 0u);
    EXPECT_EQ(Fake().Dword(Entry(1, "Error_", c.resume)), 0x0125100Fu) << c.present;
    EXPECT_EQ(Fake().Bytes(Entry(1, "Error_Time_", c.resume)).size(), 8u) << c.present;
  }
  // The names are written exactly so: "0X", eight upper-case digits.
  EXPECT_EQ(Fake().writtenNames.front(), "ZELeRecord\\eRecord_01\\Error_0X00000000");
}

TEST_F(ERec, TheHundredAndFirstReportOverwritesTheFirstEntry) {
  Fake().SetDword("\\eRecordEnable", 1);
  BindLibrary();
  ASSERT_EQ(ulERecRegisterModule(EREC_MODULE_LIBRARY), 0u);
  for (ULONG i = 0; i < 100; ++i) ASSERT_EQ(ulERecLogError(0x01250000 + i), 0u);
  EXPECT_EQ(ulERecRingIndex(0), 0u);
  EXPECT_EQ(Fake().Dword(Entry(1, "Error_", 99)), 0x01250063u);
  VideoPortStallExecution(5000);
  const auto before = Fake().Bytes(Entry(1, "Error_Time_", 0));
  ASSERT_EQ(ulERecLogError(0x01251006), 0u);
  EXPECT_EQ(Fake().Dword(Entry(1, "Error_", 0)), 0x01251006u);
  EXPECT_NE(Fake().Bytes(Entry(1, "Error_Time_", 0)), before);  // the time is rewritten with the code
  EXPECT_EQ(ulERecRingIndex(0), 1u);
}

TEST_F(ERec, RefusalsAndTheRecorderOff) {
  // Off: a switch of 0 (4102) or no switch at all (87); every entry answers 0 and writes nothing.
  for (bool present : {true, false}) {
    mmtest::ResetFake();
    vERecReset();
    if (present) Fake().SetDword("\\eRecordEnable", 0);
    BindLibrary();
    EXPECT_EQ(ulERecRegisterModule(EREC_MODULE_LIBRARY), 0u);
    EXPECT_EQ(ulERecGetState(), present ? EREC_WRITE_FAILED : EREC_INVALID);
    EXPECT_EQ(ulERecLogError(0x0125100F), 0u);
    EXPECT_EQ(Fake().writes, 0u);
  }
  mmtest::ResetFake();
  vERecReset();
  EXPECT_EQ(ulERecBindRegistry(EREC_MODULE_LIBRARY, nullptr), EREC_NO_CONTEXT);
  EXPECT_EQ(ulERecSetRegistryContext(EREC_MODULE_LIBRARY, nullptr), EREC_INVALID);
  EXPECT_EQ(ulERecSetRegistryContext(0x02, &extension), EREC_INVALID);
  EXPECT_EQ(ulERecClearRegistryContext(0x02), EREC_INVALID);
  EXPECT_EQ(ulERecReadEnable(), EREC_INVALID);  // nothing bound: the switch cannot be read

  Fake().SetDword("\\eRecordEnable", 1);
  BindLibrary();
  ASSERT_EQ(ulERecRegisterModule(EREC_MODULE_LIBRARY), 0u);
  EXPECT_EQ(ulERecRegisterModule(0x09), EREC_UNKNOWN_MODULE);
  const ULONG writes = Fake().writes;
  EXPECT_EQ(ulERecLogError(0x09000001), EREC_UNKNOWN_MODULE);  // not a module of the table
  EXPECT_EQ(ulERecLogError(0x02000001), EREC_UNKNOWN_MODULE);  // in the table, never registered
  EXPECT_EQ(Fake().writes, writes);
  // A failing write keeps the index, so the next report retries the same entry.
  Fake().failingWrites.insert("zelerecord\\erecord_01\\error_time_0x00000000");
  EXPECT_EQ(ulERecLogError(0x0125100F), EREC_WRITE_FAILED);
  EXPECT_EQ(ulERecRingIndex(0), 0u);
  Fake().failingWrites.clear();
  EXPECT_EQ(ulERecLog(0x0125100D), 0u);
  EXPECT_EQ(Fake().Dword(Entry(1, "Error_", 0)), 0x0125100Du);
}

TEST_F(ERec, TheTvObjectBindsItsExtensionAndTheLastUnregistrationReleasesIt) {
  Fake().SetDword("\\eRecordEnable", 1);
  ASSERT_EQ(ulERecSetRegistryContext(EREC_MODULE_TV, &extension), 0u);
  ASSERT_EQ(ulERecRegisterModule(EREC_MODULE_TV), 0u);
  ASSERT_EQ(ulERecLog(0x84000007), 0u);
  EXPECT_EQ(Fake().Dword(Entry(0x84, "Error_", 0)), 0x84000007u);
  // A second binding does not replace the first.
  int other = 0;
  EXPECT_EQ(ulERecSetRegistryContext(EREC_MODULE_TV, &other), 0u);
  ASSERT_EQ(ulERecLog(0x84000008), 0u);
  EXPECT_EQ(Fake().Dword(Entry(0x84, "Error_", 1)), 0x84000008u);
  ASSERT_EQ(ulERecUnregisterModule(EREC_MODULE_TV), 0u);
  // Released: reports fail to be written (4102) and write nothing, until the context is bound again.
  const ULONG writes = Fake().writes;
  EXPECT_EQ(ulERecLog(0x84000009), EREC_WRITE_FAILED);
  EXPECT_EQ(ulERecLogError(0x0125100F), EREC_WRITE_FAILED);
  EXPECT_EQ(Fake().writes, writes);
  EXPECT_EQ(ulERecRingIndex(13), 2u) << "the index waits for the entry that was not written";
  ASSERT_EQ(ulERecSetRegistryContext(EREC_MODULE_TV, &extension), 0u);
  ASSERT_EQ(ulERecRegisterModule(EREC_MODULE_TV), 0u);
  ASSERT_EQ(ulERecLog(0x84000009), 0u);
  EXPECT_EQ(Fake().Dword(Entry(0x84, "Error_", 2)), 0x84000009u);
  // Released again: a new registration cannot read the switch, and the recorder stays off.
  ASSERT_EQ(ulERecUnregisterModule(EREC_MODULE_TV), 0u);
  EXPECT_EQ(ulERecRegisterModule(EREC_MODULE_TV), 0u);
  EXPECT_EQ(ulERecGetState(), EREC_INVALID);
}

// Only the modules that bind a context release it: the last unregistration of another module of the
// table leaves the binding in place.
TEST_F(ERec, OnlyAModuleThatBindsReleasesTheContext) {
  Fake().SetDword("\\eRecordEnable", 1);
  BindLibrary();
  ASSERT_EQ(ulERecRegisterModule(0x02), 0u);
  ASSERT_EQ(ulERecUnregisterModule(0x02), 0u);
  ASSERT_EQ(ulERecRegisterModule(EREC_MODULE_LIBRARY), 0u);
  EXPECT_EQ(ulERecGetState(), EREC_OK) << "the switch could still be read";
  EXPECT_EQ(ulERecLogError(0x0125100F), 0u);
  EXPECT_EQ(Fake().Dword(Entry(1, "Error_", 0)), 0x0125100Fu);
}

// Reports made above passive level (under a lock, in a DPC) wait with the time they were made and are
// written, oldest first, by the next passive-level report or flush; a full pending list refuses what
// does not fit, and a report whose module left before a writer came is dropped.
TEST_F(ERec, ReportsFromAbovePassiveLevelWaitForAPassiveWriter) {
  Fake().SetDword("\\eRecordEnable", 1);
  BindLibrary();
  ASSERT_EQ(ulERecRegisterModule(EREC_MODULE_LIBRARY), 0u);
  ASSERT_EQ(ulERecSetRegistryContext(EREC_MODULE_TV, &extension), 0u);
  ASSERT_EQ(ulERecRegisterModule(EREC_MODULE_TV), 0u);
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  EXPECT_EQ(ulERecLogError(0x01251006), 0u);
  VideoPortStallExecution(1000);
  EXPECT_EQ(ulERecLogError(0x0125100D), 0u);
  EXPECT_EQ(ulERecLog(0x84000001), 0u);
  vERecFlushPending();  // nothing can be written here
  KeLowerIrql(old);
  EXPECT_EQ(Fake().writes, 0u);
  ASSERT_EQ(ulERecUnregisterModule(EREC_MODULE_TV), 0u);  // the library's module keeps the context
  ASSERT_EQ(ulERecLogError(0x0125100F), 0u);
  EXPECT_EQ(Fake().Dword(Entry(1, "Error_", 0)), 0x01251006u);
  EXPECT_EQ(Fake().Dword(Entry(1, "Error_", 1)), 0x0125100Du);
  EXPECT_EQ(Fake().Dword(Entry(1, "Error_", 2)), 0x0125100Fu);
  EXPECT_NE(Fake().Bytes(Entry(1, "Error_Time_", 0)), Fake().Bytes(Entry(1, "Error_Time_", 1)))
      << "each report keeps the time it was made";
  EXPECT_FALSE(Fake().Has(Entry(0x84, "Error_", 0))) << "the TV object left before it could be written";
  EXPECT_EQ(ulERecRingIndex(13), 0u);

  KeRaiseIrql(DISPATCH_LEVEL, &old);
  ULONG refused = 0;
  for (ULONG i = 0; i < EREC_PENDING_REPORTS + 8; ++i) refused += ulERecLogError(0x01250100 + i) == EREC_WRITE_FAILED;
  KeLowerIrql(old);
  EXPECT_EQ(refused, 8u);
  vERecFlushPending();
  EXPECT_EQ(ulERecRingIndex(0), 3 + EREC_PENDING_REPORTS);
  EXPECT_EQ(Fake().Dword(Entry(1, "Error_", 3 + EREC_PENDING_REPORTS - 1)), 0x01250100u + EREC_PENDING_REPORTS - 1);
  EXPECT_EQ(Fake().raisedWrites, std::vector<std::string>{});
}

}  // namespace
