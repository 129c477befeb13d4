// Registry-driven tables: the value callbacks, the find options, the feature-disable tables and the
// adjustments of IOCTL_MP_GET_FEATURE_FLAGS, and the option table of the command queue server.
#include <cstring>
#include <string>
#include <vector>

#include "tests/mp_fixture.h"

namespace {

using mp_test::MiniportTest;

// Fixture that gives each test an adapter from Find and writes values into that adapter's registry
// key. A test stores its values first and then calls the reader, since a value counts only from
// the next read on.
class Registry : public MiniportTest {
 protected:
  void SetUp() override { ext = Find(); }
  // The assertion sits in a void helper, so a failed store ends the helper and marks the test
  // failed, but the calling test runs on.
  void Dword(const char16_t* name, ULONG v) { ASSERT_TRUE(port.registry_set_dword(AdapterOf(ext), name, v)); }
  void Bytes(const char16_t* name, std::vector<UCHAR> v) { ASSERT_TRUE(port.registry_set(AdapterOf(ext), name, v)); }
  // Reads the registry directly, without the request and its adjustments. The record starts
  // uninitialised, so a word compared by a test must have been written by vMPReadFeatureFlags.
  MP_FEATURE_FLAGS Flags() {
    MP_FEATURE_FLAGS f;
    vMPReadFeatureFlags(ext, &f);
    return f;
  }
  PHW_DEVICE_EXTENSION ext = nullptr;
};

// The words are compared whole, with no value stored, so one bit too many fails as surely as one
// missing. Storing DisableAGPDFB as 0 then clears its bit, which shows that absent and 0 are
// different settings.
TEST_F(Registry, AbsentValuesSetOnlyTheirAbsentBits) {
  MP_FEATURE_FLAGS f = Flags();
  EXPECT_EQ(f.ulDisable0, MPF0_DISABLE_AGPDFB);
  EXPECT_EQ(f.ulDisable1, MPF1_DISABLE_TIMER_INTERRUPT | MPF1_DISABLE_VCAM_LOADER | MPF1_DISABLE_OGL_LOADER);
  EXPECT_EQ(f.ulDisable2, MPF2_DISABLE_HOTPLUG_DFP | MPF2_DISABLE_TABLETPC_ROTATION | MPF2_DISABLE_SW_INTERRUPT |
                              MPF2_DISABLE_EXCLUSIVE_ROTATION);
  EXPECT_EQ(f.ulDisable3, MPF3_DISABLE_DUALVIEW_WITH_HOTKEY | MPF3_DISABLE_FAKE_OS_DUALVIEW_NOTIFY |
                              MPF3_DISABLE_AAFONT_CACHE | MPF3_DISABLE_D3D_EXCLUSIVE_MODE_CHANGE |
                              MPF3_DISABLE_OGL_EXCLUSIVE_MODE_CHANGE | MPF3_DISABLE_BIOS_TEST);
  EXPECT_EQ(f.ulMmDisable, 0u);
  Dword(u"DisableAGPDFB", 0);  // present and 0: nothing
  EXPECT_EQ(Flags().ulDisable0, 0u);
}

TEST_F(Registry, FeatureFlagCases) {
  // One row stores its values, sets two capability words and checks one word of the result. The
  // mask limits the check to the bits the row is about; rows with 0xFFFFFFFF also prove that no
  // other bit is set.
  struct Case {
    const char* what;
    std::vector<std::pair<const char16_t*, ULONG>> values;
    ULONG caps1, caps4;
    int word;  // 0-3 disable words, 4 multimedia, 6 capabilities
    ULONG mask, expected;
  } cases[] = {
      {"DisableAll wins over zeros", {{u"DisableAll", 1}, {u"DisableDMA", 0}}, 0, 0, 0, 0xFFFFFFFF, 0xFFFFFFFF},
      {"DisableAll covers word 1", {{u"DisableAll", 1}}, 0, 0, 1, 0xFFFFFFFF, 0xFFFFFFFF},
      {"level 3 turns OpenGL off", {{u"Acceleration.Level", 3}}, 0, 0, 3, MPF3_DISABLE_OPENGL, MPF3_DISABLE_OPENGL},
      {"level 3 keeps OpenGL with ROM strings", {{u"Acceleration.Level", 3}}, MP_CAP1_ROM_STRINGS, 0, 3,
       MPF3_DISABLE_OPENGL, 0},
      {"level 4 turns it off there", {{u"Acceleration.Level", 4}}, MP_CAP1_ROM_STRINGS, 0, 3, MPF3_DISABLE_OPENGL,
       MPF3_DISABLE_OPENGL},
      {"tiling off takes primary tiling", {{u"DisableTiling", 1}}, 0, 0, 2, MPF2_DISABLE_PRIMARY_TILING,
       MPF2_DISABLE_PRIMARY_TILING},
      {"early generations drop the font cache", {{u"DisableAAFontCache", 0}}, 0, MP_CAP4_FAMILY_A, 3,
       MPF3_DISABLE_AAFONT_CACHE, MPF3_DISABLE_AAFONT_CACHE},
      {"the value alone keeps it", {{u"DisableAAFontCache", 0}}, 0, 0, 3, MPF3_DISABLE_AAFONT_CACHE, 0},
      {"multimedia word", {{u"DisableMMAll", 7}, {u"DisableMMKernelVPE", 1}}, 0, 0, 4, 0xFFFFFFFF,
       MPFMM_DISABLE_ALL | MPFMM_DISABLE_KERNEL_VPE},
      {"capabilities", {{u"Capabilities", 0x1234}}, 0, 0, 6, 0xFFFFFFFF, 0x1234},
  };
  // The capability words are assigned in every round, zeros included, so MP_CAP1_ROM_STRINGS from
  // one row cannot reach the next.
  for (const Case& c : cases) {
    for (auto& [name, v] : c.values) Dword(name, v);
    ext->aulCaps[1] = c.caps1;
    ext->aulCaps[4] = c.caps4;
    MP_FEATURE_FLAGS f = Flags();
    // Index 5 is a filler, which puts the capabilities at 6 as the rows number them.
    ULONG words[7] = {f.ulDisable0, f.ulDisable1, f.ulDisable2, f.ulDisable3, f.ulMmDisable, 0, f.ulCapabilities};
    // In the multimedia row DisableMMAll is 7, yet the expected word has only MPFMM_DISABLE_ALL
    // and the VPE bit: a nonzero value switches its flag on and is not copied into the word.
    EXPECT_EQ(words[c.word] & c.mask, c.expected) << c.what;
    // Later rows count on absent values. DisableAll left at 1 would still be in force when they
    // read their flags.
    for (auto& [name, v] : c.values) port.registry_delete(AdapterOf(ext), name);
  }
}

TEST_F(Registry, FindOptionsDefaultsClampAndWrongSizes) {
  // A stale value that the read must replace: nothing is stored for it, so it has to come back as
  // 0 and not stay 99.
  ext->FeatureFlags.ulCapabilitiesEx = 99;
  Dword(u"WmDynamicMode", 9);
  Bytes(u"TestedBusCaps", {1, 0});  // not a DWORD: ignored
  Dword(u"CursorMagThresh", 64);
  EXPECT_EQ(ulMPReadFindOptions(ext), MP_OK);
  // The stored 9 is above the upper bound and is held to 5.
  EXPECT_EQ(ext->aulFindOptionsB[MP_OPT_WM_DYNAMIC_MODE], 5u);
  // The bytes 1, 0 taken as a little-endian number would give 1, so 0 shows that the short value
  // was not used.
  EXPECT_EQ(ext->ulTestedBusCaps, 0u);
  EXPECT_EQ(ext->ulRequestedBusCaps, 0x80000000u);
  EXPECT_EQ(ext->aulFindOptionsA[MP_OPT_AGP_LEVEL], 8u);
  EXPECT_EQ(ext->aulFindOptionsA[MP_OPT_CURSOR_MAG_THRESH], 64u);
  EXPECT_EQ(ext->aulFindOptionsB[MP_OPT_TIMER_INTERRUPT_INTERVAL], 5u);
  EXPECT_EQ(ext->FeatureFlags.ulCapabilitiesEx, 0u);
  // The same read also fills the adapter's kept feature flags, here with the bit that an absent
  // DisableAGPDFB gives.
  EXPECT_EQ(ext->FeatureFlags.ulDisable0, MPF0_DISABLE_AGPDFB);
  // All ones must end at 0, not at the upper bound 5: the result fits -1 held to the range 0 to 5,
  // not a huge unsigned number.
  Dword(u"WmDynamicMode", 0xFFFFFFFF);
  ulMPReadFindOptions(ext);
  EXPECT_EQ(ext->aulFindOptionsB[MP_OPT_WM_DYNAMIC_MODE], 0u);
}

TEST_F(Registry, ValueCallbacksTakeExactDwordsAndCopyWhatFits) {
  ULONG value = 5;
  UCHAR three[3] = {1, 2, 3};
  // Three bytes are not a DWORD: the callback refuses them and leaves the target at 5, so a
  // default placed there beforehand survives.
  EXPECT_EQ(ulMPRegistryDwordCallback(ext, &value, nullptr, three, 3), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(value, 5u);
  UCHAR out[2] = {};
  MP_REGISTRY_BUFFER b{2, out};
  // Three bytes offered to a buffer of two: the first two are copied, the capacity becomes the 3
  // bytes needed, and the status reports the shortage.
  EXPECT_EQ(ulMPRegistryBufferCallback(ext, &b, nullptr, three, 3), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(b.ulCapacity, 3u);
  EXPECT_EQ(out[1], 2);
  // A new record is needed because b now claims a capacity of 3 while out still has two bytes.
  MP_REGISTRY_BUFFER empty{2, out};
  EXPECT_EQ(ulMPRegistryBufferCallback(ext, &empty, nullptr, three, 0), ERROR_INVALID_PARAMETER);
}

TEST_F(Registry, OptionKeys) {
  MP_OPTION_VALUE v;
  // Fills the record with a pattern that is neither 0 nor 1, so a field the reader skipped can be
  // told from one it wrote.
  auto reset = [&] {
    std::memset(&v, 0xCC, sizeof v);
  };
  for (ULONG key : {77u, 60u, 500u}) {
    reset();
    vMPReadOptionValue(ext, key, &v);
    EXPECT_EQ(v.ulFound, 0xCCCCCCCCu) << key;  // no row: the record stays as it was
    EXPECT_EQ(pMPFindOption(key), nullptr);
  }
  reset();
  vMPReadOptionValue(ext, 20, &v);  // a nameless key reads as 0
  EXPECT_EQ(v.ulFound, 1u);
  EXPECT_EQ(v.ulValue, 0u);
  EXPECT_EQ(v.ulType, MP_OPTION_TYPE_DWORD);
  // Key 10 has the default 256 while its value is absent; once MHPcommitMultiplier is stored, the
  // same call gives 64.
  EXPECT_EQ(ulMPReadOptionDword(ext, 10), 256u);
  Dword(u"MHPcommitMultiplier", 64);
  EXPECT_EQ(ulMPReadOptionDword(ext, 10), 64u);
  EXPECT_EQ(ulMPReadOptionDword(ext, 43), 0u);  // a string row has no DWORD
}

// The memory manager reads its options through the option request: "found" says the key has a row and the
// reply carries its value; an absent or empty string reads as the empty string, and a string longer than the
// 80-byte data area gives its first 80 bytes.
TEST_F(Registry, OptionValueFoundForEveryRow) {
  struct Case {
    const char* what;
    ULONG key;
    int stored;  // -1: absent; else the number of bytes stored
    ULONG found, value, type;
    ULONG dataBytes;  // how many of the stored bytes arrive in the data area
  } cases[] = {
      {"DWORD stored", 10, 4, 1, 0x04030201, MP_OPTION_TYPE_DWORD, 0},
      {"DWORD absent: the default", 10, -1, 1, 256, MP_OPTION_TYPE_DWORD, 0},
      {"DWORD of two bytes: the default", 10, 2, 1, 256, MP_OPTION_TYPE_DWORD, 0},
      {"string absent: the empty string", 46, -1, 1, 0, MP_OPTION_TYPE_STRING, 0},
      {"string empty", 46, 0, 1, 0, MP_OPTION_TYPE_STRING, 0},
      {"string shorter than the area", 46, 79, 1, 0, MP_OPTION_TYPE_STRING, 79},
      {"string filling the area", 46, 80, 1, 0, MP_OPTION_TYPE_STRING, 80},
      {"string one byte too long: its first 80", 46, 81, 1, 0, MP_OPTION_TYPE_STRING, 80},
      {"string of 100 bytes: its first 80", 46, 100, 1, 0, MP_OPTION_TYPE_STRING, 80},
  };
  for (const Case& c : cases) {
    // The table is keyed by number, the registry by name, so the row supplies the name to store
    // under.
    const MP_OPTION_ROW* row = pMPFindOption(c.key);
    ASSERT_NE(row, nullptr);
    // Removes what the previous case stored. Without this the absent case of key 10 would still
    // find the four bytes of the case before it.
    port.registry_delete(AdapterOf(ext), row->pwszValueName);
    std::vector<UCHAR> bytes(c.stored < 0 ? 0 : c.stored);
    // Bytes count up from 1, so none is 0 and a copied byte differs from the zero fill. Four of
    // them, 1, 2, 3, 4, read as the little-endian DWORD 0x04030201.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<UCHAR>(i + 1);
    // Absent (-1) and empty (0) both give an empty vector; only this condition keeps them apart,
    // by storing a zero-length value for the second.
    if (c.stored >= 0) Bytes(row->pwszValueName, bytes);
    MP_OPTION_VALUE v;
    std::memset(&v, 0xCC, sizeof v);  // what the caller's buffer held
    ULONG n = 0;
    ASSERT_EQ(Request(ext, IOCTL_MP_READ_OPTION, &c.key, sizeof c.key, &v, sizeof v, &n), NO_ERROR) << c.what;
    // The reply has the full record size for both types, however short the string.
    EXPECT_EQ(n, sizeof v) << c.what;
    EXPECT_EQ(v.ulFound, c.found) << c.what;
    EXPECT_EQ(v.ulValue, c.value) << c.what;
    EXPECT_EQ(v.ulType, c.type) << c.what;
    if (c.type != MP_OPTION_TYPE_STRING) continue;
    // Checks the whole area, not just the string. With 79 bytes stored, bytes 0 to 78 hold 1 to 79
    // and byte 79 must be 0 instead of the 0xCC filled in before. With 81 stored, the area ends
    // with 80 and has no terminating zero.
    for (ULONG i = 0; i < MP_OPTION_STRING_BYTES; ++i)
      ASSERT_EQ(v.aucString[i], i < c.dataBytes ? bytes[i] : 0) << c.what << " byte " << i;
  }
}

// Adds the request path to the registry helpers: the reply starts from the flags kept in the
// extension and is then adjusted by status bits, capabilities and what the driver says of itself.
class FeatureRequest : public Registry {
 protected:
  // Sends one request and checks the returned length in either outcome: the full reply on success,
  // 0 on a refusal. A caller that needs to know which it was passes a status pointer.
  MP_FEATURE_FLAGS Ask(ULONG options, ULONG value, VP_STATUS* status = nullptr) {
    MP_FEATURE_FLAGS_REQUEST in{options, value};
    MP_FEATURE_FLAGS out{};
    ULONG n = 0;
    VP_STATUS s = Request(ext, IOCTL_MP_GET_FEATURE_FLAGS, &in, sizeof in, &out, sizeof out, &n);
    if (status) *status = s;
    EXPECT_EQ(n, s == NO_ERROR ? sizeof out : 0u);
    return out;
  }
};

// Each call shortens one side and leaves the other at full size, so the input check and the output
// check are tested separately.
TEST_F(FeatureRequest, ShortBuffersAnswer122) {
  MP_FEATURE_FLAGS_REQUEST in{4, 0};
  MP_FEATURE_FLAGS out{};
  EXPECT_EQ(Request(ext, IOCTL_MP_GET_FEATURE_FLAGS, &in, 7, &out, sizeof out), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(Request(ext, IOCTL_MP_GET_FEATURE_FLAGS, &in, sizeof in, &out, 39), ERROR_INSUFFICIENT_BUFFER);
}

TEST_F(FeatureRequest, KeptWordsFreshCapabilitiesAndTheAdjustments) {
  ext->FeatureFlags = MP_FEATURE_FLAGS{};
  // Differs from what the registry would give for this word, so the reply shows which of the two
  // sources was used.
  ext->FeatureFlags.ulDisable1 = 0x5;
  Dword(u"Capabilities", 7);
  // Both AGP bits are set so that the adjustments for missing AGP do not switch off DMA copies,
  // AGP drawing or OpenGL and hide the kept words.
  ext->ulStatusFlags = MP_STATUS_AGP_IN_USE | MP_STATUS_AGP_WRITE;
  MP_FEATURE_FLAGS f = Ask(MP_DRIVER_OPTION_MMX, 0);
  EXPECT_EQ(f.ulDisable1, 0x5u);        // the kept copy, not the registry
  EXPECT_EQ(f.ulCapabilities, 7u);      // the registry
  EXPECT_EQ(f.ulDisable0, 0u);          // AGP drawing and DMA copies allowed with AGP writes
  EXPECT_FALSE(f.ulDisable3 & MPF3_DISABLE_OPENGL);

  // The kept fields are the flags in the extension before the request; the mask picks the bits the
  // adjustment should change. The last two rows differ only in value: with hardware OpenGL
  // rotation disabled, 1 (rotated) takes OpenGL off and 0 leaves it on.
  struct Case {
    const char* what;
    ULONG kept0, kept1, kept3, status, caps5, options, value;
    int word;
    ULONG mask, expected;
  } cases[] = {
      {"no MMX for a driver that cannot", 0, 0, 0, MP_STATUS_AGP_IN_USE | MP_STATUS_AGP_WRITE, 0, 0, 0, 0,
       MPF0_DISABLE_MMX, MPF0_DISABLE_MMX},
      {"nor hardware anti-aliased fonts and their cache", 0, 0, 0, MP_STATUS_AGP_IN_USE | MP_STATUS_AGP_WRITE, 0, 0, 0,
       3, MPF3_DISABLE_HW_AAFONTS | MPF3_DISABLE_AAFONT_CACHE, MPF3_DISABLE_HW_AAFONTS | MPF3_DISABLE_AAFONT_CACHE},
      {"without AGP writes no DMA copy and no AGP drawing", 0, 0, 0, MP_STATUS_AGP_IN_USE, 0, 4, 0, 0,
       MPF0_DISABLE_DMACOPY | MPF0_DISABLE_AGPDFB, MPF0_DISABLE_DMACOPY | MPF0_DISABLE_AGPDFB},
      {"bus capabilities 1 and 4 allow DMA copies", 0, 0, 0, MP_STATUS_BUS_CAPS_1 | MP_STATUS_BUS_CAPS_4, 0, 4, 0, 0,
       MPF0_DISABLE_DMACOPY, 0},
      {"neither AGP nor bus capability 1 turns OpenGL off", 0, 0, 0, 0, 0, 4, 0, 3, MPF3_DISABLE_OPENGL,
       MPF3_DISABLE_OPENGL},
      {"chips without a PCI-GART table keep the fresh value", 0, 0, 0, 0, MP_CAP5_POOLED_GART_EXTENDED, 4, 0, 3,
       MPF3_DISABLE_OPENGL, 0},
      {"cursor off takes colour and alpha cursors", MPF0_DISABLE_CURSOR, 0, 0, 0x1800, 0, 4, 0, 1,
       MPF1_DISABLE_COLOR_CURSOR | MPF1_DISABLE_ALPHA_CURSOR, MPF1_DISABLE_COLOR_CURSOR | MPF1_DISABLE_ALPHA_CURSOR},
      {"colour cursor off takes alpha", 0, MPF1_DISABLE_COLOR_CURSOR, 0, 0x1800, 0, 4, 0, 1,
       MPF1_DISABLE_ALPHA_CURSOR, MPF1_DISABLE_ALPHA_CURSOR},
      {"DMA off takes rotation and DMA copies", MPF0_DISABLE_DMA, 0, 0, 0x1800, 0, 4, 0, 0,
       MPF0_DISABLE_ROTATION | MPF0_DISABLE_DMACOPY, MPF0_DISABLE_ROTATION | MPF0_DISABLE_DMACOPY},
      {"and derived surfaces", MPF0_DISABLE_DMA, 0, 0, 0x1800, 0, 4, 0, 1, MPF1_DISABLE_DRV_DERIVESURFACE,
       MPF1_DISABLE_DRV_DERIVESURFACE},
      {"rotated view without hardware OpenGL rotation", 0, 0, MPF3_DISABLE_OGL_HW_ROTATION, 0x1800, 0, 4, 1, 3,
       MPF3_DISABLE_OPENGL, MPF3_DISABLE_OPENGL},
      {"the same unrotated", 0, 0, MPF3_DISABLE_OGL_HW_ROTATION, 0x1800, 0, 4, 0, 3, MPF3_DISABLE_OPENGL, 0},
  };
  for (const Case& c : cases) {
    // Clears the whole record, including words no row sets, so each case starts from its own kept
    // bits alone.
    ext->FeatureFlags = MP_FEATURE_FLAGS{};
    ext->FeatureFlags.ulDisable0 = c.kept0;
    ext->FeatureFlags.ulDisable1 = c.kept1;
    ext->FeatureFlags.ulDisable3 = c.kept3;
    ext->ulStatusFlags = c.status;
    ext->aulCaps[5] = c.caps5;
    VP_STATUS s;
    MP_FEATURE_FLAGS r = Ask(c.options, c.value, &s);
    EXPECT_EQ(s, NO_ERROR);
    ULONG words[4] = {r.ulDisable0, r.ulDisable1, r.ulDisable2, r.ulDisable3};
    EXPECT_EQ(words[c.word] & c.mask, c.expected) << c.what;
  }
}

// The tablet-rotation status follows the reply the request gives: DMA off takes rotation off in the reply
// (step 9), and the status bit goes with it, on the system versions that rotate tablets.
TEST_F(FeatureRequest, TabletRotationFollowsTheReply) {
  // The driver record is global, so the version is put back at the end. The checks in between are
  // EXPECTs, which let a failing test still reach that line.
  const ULONG os = g_MPDriver.ulOsVersion;
  g_MPDriver.ulOsVersion = MP_OS_XP_SP1;
  for (ULONG kept0 : {0u, MPF0_DISABLE_DMA}) {
    ext->FeatureFlags = MP_FEATURE_FLAGS{};
    ext->FeatureFlags.ulDisable0 = kept0;
    // The plain assignment also clears the tablet-rotation bit, so in the first pass it can only
    // be set by the request itself.
    ext->ulStatusFlags = MP_STATUS_AGP_IN_USE | MP_STATUS_AGP_WRITE;
    const MP_FEATURE_FLAGS r = Ask(4, 0);
    const bool rotationOff = r.ulDisable0 & MPF0_DISABLE_ROTATION;
    // First pass: nothing kept, rotation stays allowed and the status bit must be set. Second
    // pass: DMA off, so the reply disables rotation and the status bit must be clear.
    EXPECT_EQ(rotationOff, kept0 != 0);
    EXPECT_EQ((ext->ulStatusFlags & MP_STATUS_TABLET_ROTATION) != 0, !rotationOff) << std::hex << kept0;
  }
  g_MPDriver.ulOsVersion = os;
}

}  // namespace
