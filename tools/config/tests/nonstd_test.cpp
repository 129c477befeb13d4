// Non-standard modes: the BCD form, the list read from the adapter's key, the add dialog's bounds, and
// the values written in order with the rest deleted.
#include "tool_fixture.h"

namespace tilewain_test {
namespace {

using sim::user::Script;

TEST(Bcd, PacksFourDigitsAndDecodesAnyNibble) {
  struct {
    WORD value;
    BYTE high, low;
  } cases[] = {{1600, 0x16, 0x00}, {1024, 0x10, 0x24}, {60, 0x00, 0x60}, {0, 0, 0}, {9999, 0x99, 0x99}, {12345, 0x23, 0x45}};
  for (auto& c : cases) {
    BYTE h = 0xAA, l = 0xAA;
    PackBcd(c.value, &h, &l);
    EXPECT_EQ(h, c.high) << c.value;
    EXPECT_EQ(l, c.low) << c.value;
    EXPECT_EQ(UnpackBcd(h, l), c.value % 10000);
  }
  EXPECT_EQ(UnpackBcd(0xFF, 0xFF), 16665) << "nibbles above 9 count as their value";
}

class NonStandardTest : public ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    DisplayDesc d = TorquineDisplay(std::make_shared<FakeDriver>(), 0, true);
    d.primary = true;
    Devices({d});
    const DWORD zero = 0;
    SetDeviceKey(KeyOf(0), "Device", REG_DWORD, &zero, 4);
    Run([] { ScanDisplays(); });
  }
  static void SetValue(int n, const std::vector<BYTE>& bytes) {
    SetDeviceKey(KeyOf(0), ("DALNonStandardModesBCD" + std::to_string(n)).c_str(), REG_BINARY, bytes.data(),
                 static_cast<DWORD>(bytes.size()));
  }
  // The value's bytes, or nullopt when it is missing.
  static std::optional<std::vector<BYTE>> Value(int n) {
    HKEY k = nullptr;
    const std::string key = KeyOf(0);
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.substr(key.find("System\\")).c_str(), 0, KEY_READ, &k)) return std::nullopt;
    std::vector<BYTE> data(128);
    DWORD size = 128, type = 0;
    const LSTATUS st =
        RegQueryValueExA(k, ("DALNonStandardModesBCD" + std::to_string(n)).c_str(), nullptr, &type, data.data(), &size);
    RegCloseKey(k);
    if (st != ERROR_SUCCESS) return std::nullopt;
    data.resize(size);
    return data;
  }
  void Open() {
    Run([this] {
      result = DialogBoxParamA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(139), nullptr, NonStandardModesDialogProc, 0);
    });
    dialog = Script::find_dialog(139);
    ASSERT_NE(dialog, nullptr);
  }
  // Adds a mode through dialog 140; false when the dialog did not open.
  bool Add(const char* w, const char* h, int depth, const char* refresh) {
    script.click_item(dialog, 1002);
    HWND add = Script::find_dialog(140);
    if (!add) return false;
    SetDlgItemTextA(add, 1101, w);
    SetDlgItemTextA(add, 1102, h);
    SetDlgItemTextA(add, 1104, refresh);
    SendDlgItemMessageA(add, 1103, CB_SETCURSEL, depth, 0);
    script.click_item(add, IDOK);
    return true;
  }
  std::vector<std::string> Items() {
    std::vector<std::string> out;
    const int n = static_cast<int>(SendDlgItemMessageA(dialog, 1026, LB_GETCOUNT, 0, 0));
    for (int i = 0; i < n; ++i) {
      char text[64] = {};
      SendDlgItemMessageA(dialog, 1026, LB_GETTEXT, i, reinterpret_cast<LPARAM>(text));
      out.emplace_back(text);
    }
    return out;
  }

  HWND dialog = nullptr;
  INT_PTR result = -1;
};

TEST_F(NonStandardTest, OneModeIsSavedInTheFirstValueAndTheOthersAreDeleted) {
  SetValue(3, {0x08, 0x00, 0x06, 0x00, 0x00, 0x32, 0x00, 0x60});
  SetValue(1, {0x08, 0x00, 0x06, 0x00, 0x00, 0x32, 0x00, 0x60, 0x12});  // one whole entry, a stray byte
  Open();
  EXPECT_EQ(Items(), std::vector<std::string>{"800x600, 32 bit at 60Hz"}) << "value 2 is missing: value 3 is not read";
  SendDlgItemMessageA(dialog, 1026, LB_SETCURSEL, 0, 0);
  script.click_item(dialog, 1100);
  ASSERT_TRUE(Add("1600", "1024", 0, "60"));
  EXPECT_EQ(Items(), std::vector<std::string>{"1600x1024, 0 bit at 60Hz"});
  script.click_item(dialog, 1);
  ASSERT_TRUE(Finished());
  EXPECT_EQ(result, 1);
  EXPECT_EQ(Value(1), (std::vector<BYTE>{0x16, 0x00, 0x10, 0x24, 0x00, 0x00, 0x00, 0x60}));
  for (int n = 2; n <= 8; ++n) EXPECT_FALSE(Value(n)) << n;
}

TEST_F(NonStandardTest, TheAddDialogRefusesSmallSizesAndHighRefreshRates) {
  Open();
  struct {
    const char *w, *h, *refresh;
    int depth;
    const char* want;
  } cases[] = {{"100", "600", "60", 0, nullptr},  {"101", "600", "60", 1, "101x600, 8 bit at 60Hz"},
               {"800", "100", "60", 0, nullptr},  {"800", "600", "300", 0, nullptr},
               {"800", "600", "299", 3, "800x600, 32 bit at 299Hz"}, {"70000", "600", "60", 2, "4464x600, 16 bit at 60Hz"}};
  std::vector<std::string> want;
  for (auto& c : cases) {
    ASSERT_TRUE(Add(c.w, c.h, c.depth, c.refresh));
    if (c.want) want.push_back(c.want);
    EXPECT_EQ(Items(), want) << c.w << " " << c.h << " " << c.refresh;
  }
  script.click_item(dialog, 2);
  ASSERT_TRUE(Finished());
  EXPECT_EQ(result, 0);
  EXPECT_FALSE(Value(1)) << "Close writes nothing";
}

TEST_F(NonStandardTest, NineModesTakeTwoValues) {
  std::vector<BYTE> eight;
  for (int i = 0; i < 8; ++i) eight.insert(eight.end(), {0x10, 0x24, 0x07, 0x68, 0x00, 0x16, 0x00, static_cast<BYTE>(0x60 + i)});
  SetValue(1, eight);
  SetValue(2, {0x12, 0x80, 0x10, 0x24, 0x00, 0x32, 0x00, 0x75});
  SetValue(7, eight);  // behind the used values: deleted by the save
  Open();
  ASSERT_EQ(Items().size(), 9u) << "values 1 and 2; value 3 is missing, so value 7 is not read";
  script.click_item(dialog, 1);
  ASSERT_TRUE(Finished());
  EXPECT_EQ(Value(1), eight);
  EXPECT_EQ(Value(2), (std::vector<BYTE>{0x12, 0x80, 0x10, 0x24, 0x00, 0x32, 0x00, 0x75})) << "the ninth mode alone";
  for (int n = 3; n <= 8; ++n) EXPECT_FALSE(Value(n)) << n;
}

// Eight full values are 64 modes: every one is listed and a Save writes them all back as they were (the
// display layer keeps the first 60 it reads; the rest stay in the registry, lost by nobody); a full list
// opens no add dialog.
TEST_F(NonStandardTest, EightFullValuesAreSixtyFourModesAndASaveKeepsThemAll) {
  std::vector<std::vector<BYTE>> values(8);
  for (int n = 1; n <= 8; ++n) {
    for (int i = 0; i < 8; ++i)
      values[n - 1].insert(values[n - 1].end(), {0x10, 0x24, 0x07, 0x68, 0x00, 0x32, static_cast<BYTE>(n), static_cast<BYTE>(i)});
    SetValue(n, values[n - 1]);
  }
  Open();
  const auto items = Items();
  ASSERT_EQ(items.size(), 64u);
  EXPECT_EQ(items[0], "1024x768, 32 bit at 100Hz");
  EXPECT_EQ(items[63], "1024x768, 32 bit at 807Hz");
  EXPECT_FALSE(Add("800", "600", 0, "60")) << "a full list opens no add dialog";
  script.click_item(dialog, 1);
  ASSERT_TRUE(Finished());
  EXPECT_EQ(result, 1);
  for (int n = 1; n <= 8; ++n) EXPECT_EQ(Value(n), values[n - 1]) << n;
}

// A driver whose registry requests reach a key no display device has (its "Device" number is no key's): the
// modes are written nowhere, neither to that key nor to the display's own.
TEST_F(NonStandardTest, ADriverKeyNoDeviceHoldsTakesNoWrite) {
  auto driver = std::make_shared<FakeDriver>();
  driver->registry["Device"] = 7;
  DisplayDesc d = TorquineDisplay(driver, 0, true);
  d.primary = true;
  Devices({d});
  Run([] { ScanDisplays(); });
  ASSERT_EQ(AdapterKeyDevice[0], 7u);
  Open();
  ASSERT_TRUE(Add("1600", "1024", 0, "60"));
  script.click_item(dialog, 1);
  ASSERT_TRUE(Finished());
  EXPECT_FALSE(Value(1));
}

}  // namespace
}  // namespace tilewain_test
