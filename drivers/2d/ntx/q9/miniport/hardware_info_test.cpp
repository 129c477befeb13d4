// What initialize publishes about the board in the adapter's key, on booted rigs with their own ROMs:
// the HardwareInformation values, the ROM identification, the board signature under Windows 2000 and
// the 3D defaults.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "hw/presets.h"
#include "hw/rom.h"
#include "mp_hardware_info.h"
#include "nt/videoport/video_port.h"
#include "tests/mp_doubles.h"
#include "tests/mp_rig.h"

namespace {

using sim::nt::vp::Adapter;

std::vector<UCHAR> Wide(std::u16string_view s, bool terminated) {
  std::vector<UCHAR> v((s.size() + (terminated ? 1 : 0)) * 2, 0);
  std::memcpy(v.data(), s.data(), s.size() * 2);
  return v;
}

class HardwareInfo : public ::testing::Test {
 protected:
  HardwareInfo() {
    mp_test::ResetDoubles();
    vMPResetDriverState();
  }
  ~HardwareInfo() override {
    vMPResetDriverState();  // while the kernel is up
    booted.reset();
  }

  // Boots the rig and starts the first function (and the second when there is one); `before` runs on
  // the port after find and before initialize.
  void Start(const std::string& chip, const std::function<void()>& before = nullptr) {
    rig.boards.push_back(mp_test::Board(chip, 1, 0, true));
    booted = std::make_unique<mp_test::Rig>(rig, options, [&](mp_test::RigView& v) {
      if (rom) v.roms[{1, 0}] = *rom;
    });
    port = booted->port.get();
    ASSERT_EQ(port->start_driver(DriverEntry, "Vandrelk"), STATUS_SUCCESS);
    for (std::size_t i = 0; i < port->functions().size(); ++i) {
      Adapter* a = port->find_adapter(i);
      if (a && a->find_status() == NO_ERROR) adapters.push_back(a);
    }
    ASSERT_FALSE(adapters.empty());
    if (before) before();
    for (Adapter* a : adapters) ASSERT_TRUE(port->initialize(a));
  }
  PHW_DEVICE_EXTENSION Ext(std::size_t i = 0) { return static_cast<PHW_DEVICE_EXTENSION>(adapters.at(i)->extension()); }
  bool Value(const char16_t* name, std::vector<UCHAR>* v = nullptr, std::size_t adapter = 0) {
    std::vector<UCHAR> none;
    return port->registry_get(adapters.at(adapter), name, v ? v : &none);
  }

  sim::hw::RigDesc rig;
  sim::nt::vp::PortOptions options;
  std::optional<std::vector<UCHAR>> rom;
  std::unique_ptr<mp_test::Rig> booted;
  sim::nt::vp::VideoPort* port = nullptr;
  std::vector<Adapter*> adapters;
};

// The values every chip gets, and those only chips with the ROM-strings capability get.
TEST_F(HardwareInfo, ValueSetFollowsTheRomStringsCapability) {
  const char16_t* always[] = {u"HardwareInformation.ChipType", u"HardwareInformation.DacType",
                              u"HardwareInformation.MemorySize", u"HardwareInformation.AdapterString",
                              u"HardwareInformation.BiosString"};
  const char16_t* extended[] = {u"HardwareInformation.MemoryType", u"HardwareInformation.CurrentDacSpeed",
                                u"KRZ.AGP_Speed", u"KRZ.AGP_FastWrite", u"HardwareInformation.RevisionID",
                                u"HardwareInformation.CurrentChipClockSpeed",
                                u"HardwareInformation.CurrentMemoryClockSpeed"};
  // The shipped presets do not have the capability; the library's options can give it (forced here).
  struct Case {
    const char* chip;
    bool strings;
  } cases[] = {{"zel-s1", false}, {"zel-d2", false}, {"zel-v2", false}, {"zel-p2", false},
               {"zel-s1", true},  {"zel-d2", true},  {"zel-v6", true}};
  for (const Case& c : cases) {
    const char* chip = c.chip;
    SCOPED_TRACE(std::string(chip) + (c.strings ? " with ROM strings" : ""));
    Start(chip, [&] {
      for (Adapter* a : adapters) {
        auto* x = static_cast<PHW_DEVICE_EXTENSION>(a->extension());
        if (c.strings) x->aulCaps[1] |= MP_CAP1_ROM_STRINGS;
        else x->aulCaps[1] &= ~MP_CAP1_ROM_STRINGS;
      }
    });
    PHW_DEVICE_EXTENSION e = Ext();
    const bool strings = c.strings;
    for (std::size_t a = 0; a < adapters.size(); ++a) {
      for (const char16_t* name : always) EXPECT_TRUE(Value(name, nullptr, a)) << std::string(name, name + 30);
      for (const char16_t* name : extended) EXPECT_EQ(Value(name, nullptr, a), strings);
    }
    std::vector<UCHAR> v;
    ASSERT_TRUE(Value(u"HardwareInformation.MemorySize", &v));
    ULONG size = 0;
    std::memcpy(&size, v.data(), 4);
    EXPECT_EQ(size, e->ulMemorySize);
    ASSERT_TRUE(Value(u"HardwareInformation.DacType", &v));
    // The speed is the PLL's largest output; a library that knows none ends the text early.
    const std::u16string dac(reinterpret_cast<const char16_t*>(v.data()), v.size() / 2);
    EXPECT_TRUE(dac == std::u16string(u"Internal DAC(400MHz)") + u'\0' || dac == std::u16string(u"Internal DAC") + u'\0');
    if (strings) {
      ASSERT_TRUE(Value(u"HardwareInformation.RevisionID", &v));
      ASSERT_EQ(v.size(), 6u);
      EXPECT_EQ(v[0], 'A');
      EXPECT_EQ(v[2], '1');
      EXPECT_EQ(v[4], '0' + e->ucAsicRevision);
    }
    vMPResetDriverState();  // while the kernel is up
    booted.reset();
    adapters.clear();
    rig = {};
    mp_test::ResetDoubles();
  }
}

TEST_F(HardwareInfo, AdapterStringIsTheDescriptionWithoutTrailingBlanks) {
  Start("zel-s1", [&] {
    port->registry_set(adapters[0], u"Device Description", Wide(u"Velmora  ", true));
  });
  ASSERT_FALSE(Ext()->aulCaps[1] & MP_CAP1_ROM_STRINGS) << "this chip takes the description";
  std::vector<UCHAR> v;
  ASSERT_TRUE(Value(u"HardwareInformation.AdapterString", &v));
  EXPECT_EQ(v, Wide(u"Velmora", false));
}

TEST_F(HardwareInfo, AdapterStringWithoutADescriptionNamesTheMaker) {
  Start("zel-s1");
  std::vector<UCHAR> v;
  ASSERT_TRUE(Value(u"HardwareInformation.AdapterString", &v));
  EXPECT_EQ(v, Wide(u"ZEL Display Adapter", false));
}

TEST_F(HardwareInfo, BiosStringComesFromTheRomOrSaysUnknown) {
  const sim::hw::ChipPreset& chip = *sim::hw::FindPreset("zel-s1");
  struct Case {
    const char* what;
    bool part_number, company;
    std::u16string expected;
  } cases[] = {
      {"after the part number", true, true, u"109-Q9A21-00"},
      {"after the company string", false, true, u"ZEL Q9 VIDEO BIOS"},
      {"neither", false, false, u"Unknown Video BIOS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sim::hw::RomRecipe recipe;
    recipe.memory_mb = chip.default_memory_mb;
    recipe.with_part_number = c.part_number;
    recipe.with_company = c.company;
    rom = sim::hw::BuildRom(chip, recipe);
    Start("zel-s1");
    std::vector<UCHAR> v;
    ASSERT_TRUE(Value(u"HardwareInformation.BiosString", &v));
    EXPECT_EQ(v, Wide(c.expected, true));
    vMPResetDriverState();  // while the kernel is up
    booted.reset();
    adapters.clear();
    rig = {};
    mp_test::ResetDoubles();
  }
}

TEST_F(HardwareInfo, RomStringsStayInsideTheImage) {
  Start("zel-s1");
  PHW_DEVICE_EXTENSION e = Ext();
  // A key that would run past the end of a short image is not found, and reads nothing past it.
  const ULONG length = e->aulLength[MP_LENGTH_ROM];
  e->aulLength[MP_LENGTH_ROM] = 8;
  EXPECT_EQ(pMPFindRomString(e, "P/N "), MP_ROM_NOT_FOUND);
  CHAR date[17] = "untouched";
  EXPECT_EQ(ulMPGetRomDate(e, date, sizeof date), 0u);
  EXPECT_EQ(ulMPGetRomRevision(e), 0u);
  e->aulLength[MP_LENGTH_ROM] = length;
  EXPECT_NE(pMPFindRomString(e, "P/N "), MP_ROM_NOT_FOUND);
  EXPECT_EQ(ulMPGetRomDate(e, date, 11), 10u);
  EXPECT_EQ(std::string(date), "12/24/02 1");
  CHAR version[16] = {};
  vMPGetRomVersion(e, version, sizeof version);
  EXPECT_EQ(std::string(version), " 020.017.001") << "the bytes after the key";
  EXPECT_EQ(std::string(e->pShared->acRomVersion), " 020.017.001") << "the shared record has it too";
}

// Windows 2000 keeps a signature of the board and notes a changed one.
TEST_F(HardwareInfo, BoardSignatureNotesAChangedBoard) {
  struct Case {
    const char* what;
    void (*change)(MP_BOARD_SIGNATURE&);
    ULONG previous;  // "ZELSignatureMismatch" before the start (0xFFFFFFFF: absent)
    ULONG mismatch;  // after it (0xFFFFFFFF: absent)
  } cases[] = {
      {"same board", [](MP_BOARD_SIGNATURE&) {}, 0xFFFFFFFF, 0xFFFFFFFF},
      {"moved to another slot", [](MP_BOARD_SIGNATURE& s) { s.ulSlot ^= 1; }, 0xFFFFFFFF, 3},
      {"another generation", [](MP_BOARD_SIGNATURE& s) { s.ulGeneration ^= 4; }, 0xFFFFFFFF, 3},
      {"another family", [](MP_BOARD_SIGNATURE& s) { s.ulFamily += 1; }, 0xFFFFFFFF, 2},
      {"another device id", [](MP_BOARD_SIGNATURE& s) { s.usDeviceId += 1; }, 0xFFFFFFFF, 1},
      {"another subsystem", [](MP_BOARD_SIGNATURE& s) { s.usSubsystemId += 1; }, 0xFFFFFFFF, 1},
      {"no valid record", [](MP_BOARD_SIGNATURE& s) { s.ulMarker = 0; }, 0xFFFFFFFF, 0xFFFFFFFF},
      // The stored record is read even when a mismatch was noted before.
      {"back in its slot", [](MP_BOARD_SIGNATURE&) {}, 3, 0},
      {"still moved", [](MP_BOARD_SIGNATURE& s) { s.ulSlot ^= 1; }, 3, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    options.reject_xp_init_data = true;
    Start("zel-s1", [&] {
      MP_BOARD_SIGNATURE s;
      vMPBuildBoardSignature(Ext(), &s);
      c.change(s);
      std::vector<UCHAR> bytes(sizeof s);
      std::memcpy(bytes.data(), &s, sizeof s);
      port->registry_set(adapters[0], u"ZELSignature", bytes);
      if (c.previous != 0xFFFFFFFF) port->registry_set_dword(adapters[0], u"ZELSignatureMismatch", c.previous);
    });
    std::vector<UCHAR> v;
    const bool present = Value(u"ZELSignatureMismatch", &v);
    if (c.mismatch == 0xFFFFFFFF) {
      EXPECT_FALSE(present);
    } else {
      ASSERT_TRUE(present);
      ULONG m = 0;
      std::memcpy(&m, v.data(), 4);
      EXPECT_EQ(m, c.mismatch);
    }
    vMPResetDriverState();  // while the kernel is up
    booted.reset();
    adapters.clear();
    rig = {};
    mp_test::ResetDoubles();
  }
}

TEST_F(HardwareInfo, FirstStartUnderWindows2000StoresTheSignatureAndXpNone) {
  options.reject_xp_init_data = true;
  Start("zel-s1");
  std::vector<UCHAR> v;
  ASSERT_TRUE(Value(u"ZELSignature", &v));
  ASSERT_EQ(v.size(), sizeof(MP_BOARD_SIGNATURE));
  MP_BOARD_SIGNATURE s;
  std::memcpy(&s, v.data(), sizeof s);
  EXPECT_EQ(s.ulMarker, MP_BOARD_SIGNATURE_MARKER);
  EXPECT_EQ(s.usDeviceId, Ext()->usDeviceId);
  EXPECT_FALSE(Value(u"ZELSignatureMismatch"));
  vMPResetDriverState();  // while the kernel is up
  booted.reset();
  adapters.clear();
  rig = {};
  options.reject_xp_init_data = false;
  Start("zel-s1");
  EXPECT_FALSE(Value(u"ZELSignature"));
}

// The 3D defaults under "VUQ" = '1', per generation of the board's 3D engine: rows without a generation mask
// apply to every generation, the board without any of the three generation bits (generation 0) included;
// a row for other generations marks its value not available ('1'), one for this generation available ('0',
// where the value exists) and copies its default (the converting row as a number).
TEST_F(HardwareInfo, ThreeDDefaultsPerGeneration) {
  struct Case {
    const char* what;
    const char* chip;
    const char* samples;  // "AntiAliasSamples_SET"; null: not written
    const char16_t* curvane;  // "CurvaneMode_NA"
  } cases[] = {
      {"generation 0", "zel-s1", nullptr, u"1"},
      {"generation 2", "zel-d2", "0 2 3 4 5 6", u"0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vMPResetDriverState();
    booted.reset();
    adapters.clear();
    rig = {};
    Start(c.chip);
    port->registry_set(adapters[0], u"CurvaneMode_NA", Wide(u"9", true));
    port->registry_set(adapters[0], u"Main3D_NA", Wide(u"9", true));
    port->registry_set(adapters[0], u"Main3D_DEF", Wide(u"3", true));
    port->registry_set(adapters[0], u"DisableSmartSave_DEF", Wide(u"12", true));
    for (const char16_t* vuq : {static_cast<const char16_t*>(nullptr), u"0"}) {
      if (vuq) port->registry_set(adapters[0], u"VUQ", Wide(vuq, true));
      ULONG n = 0;
      ASSERT_EQ(port->device_io_control(adapters[0], IOCTL_MP_WRITE_3D_DEFAULTS, nullptr, 0, nullptr, 0, &n), NO_ERROR);
      EXPECT_FALSE(Value(u"Main3D_SET")) << "nothing without VUQ = 1";
      EXPECT_FALSE(Value(u"Main3D"));
    }
    port->registry_set(adapters[0], u"VUQ", Wide(u"1", true));
    ULONG n = 0;
    ASSERT_EQ(port->device_io_control(adapters[0], IOCTL_MP_WRITE_3D_DEFAULTS, nullptr, 0, nullptr, 0, &n), NO_ERROR);
    std::vector<UCHAR> v;
    ASSERT_TRUE(Value(u"Main3D_SET", &v)) << "a row for every generation";
    EXPECT_EQ(std::string(v.begin(), v.end()), std::string("0 1 2 3 4 5") + '\0');
    EXPECT_EQ(Value(u"AntiAliasSamples_SET", &v), c.samples != nullptr);
    if (c.samples) EXPECT_EQ(std::string(v.begin(), v.end()), std::string(c.samples) + '\0');
    EXPECT_FALSE(Value(u"SwapEffect_D3D_SET")) << "generation 4 only";
    ASSERT_TRUE(Value(u"Main3D_NA", &v));
    EXPECT_EQ(v, Wide(u"0", false)) << "Main3D is available";
    ASSERT_TRUE(Value(u"CurvaneMode_NA", &v));
    EXPECT_EQ(v, Wide(c.curvane, false)) << "generations 2 and 4 only";
    ASSERT_TRUE(Value(u"SwapEffect_NA", &v));
    EXPECT_EQ(v, Wide(u"1", false)) << "generation 4 only";
    EXPECT_FALSE(Value(u"AnisoType_NA")) << "an absent value that is available stays absent";
    ASSERT_TRUE(Value(u"Main3D", &v));
    EXPECT_EQ(v, Wide(u"3", true)) << "copied as read";
    ASSERT_TRUE(Value(u"DisableSmartSave", &v));
    EXPECT_EQ(v, (std::vector<UCHAR>{12, 0, 0, 0})) << "the converting row writes a number";
  }
}

}  // namespace
