// The driver-facing registry calls: object attributes, buffer-size rules of the query calls, handles,
// and the run-time library's registry shortcuts.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "nt/bugcheck.h"
#include "nt/kernel.h"
#include "nt/registry.h"
#include "win/ke.h"
#include "win/rtl.h"
#include "win/zw.h"

namespace {

using sim::nt::Kernel;

// The returned record points at the caller's text and copies nothing, so the text has to outlive
// it. The tests here pass literals, which live for the whole run.
UNICODE_STRING U(const char16_t* s) {
  UNICODE_STRING u;
  RtlInitUnicodeString(&u, s);
  return u;
}

// Each test gets a new fixture object, and with it a new kernel and registry, so keys and injected
// failures do not carry over. The registry calls take no kernel argument; the run-time library
// ones find it through Kernel::current().
class ZwRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    // These two values fix numbers that later tests rely on: a count of 2, a longest name of 10
    // bytes ("First"), and longest data of 5 bytes. "First" must stay ahead of "Name" for the
    // enumeration test.
    ASSERT_EQ(reg().set_dword("HKLM\\Software\\Tessivo", "First", 1), STATUS_SUCCESS);
    ASSERT_EQ(reg().set_binary("HKLM\\Software\\Tessivo", "Name", std::vector<std::uint8_t>{1, 2, 3, 4, 5}),
              STATUS_SUCCESS);
  }
  // Runs while k is still alive. A test that leaves early through a failed ASSERT skips its Close,
  // so it can report a leak here as well as its real failure.
  void TearDown() override { EXPECT_EQ(reg().open_handles(), 0u) << "a test leaked key handles"; }
  sim::nt::Registry& reg() { return k.registry(); }

  // Opens a key by absolute path; the caller closes it.
  HANDLE Open(const char16_t* path, ACCESS_MASK access = KEY_ALL_ACCESS) {
    // OBJECT_ATTRIBUTES keeps only a pointer to this string, so it has to stay in scope until
    // ZwOpenKey returns.
    UNICODE_STRING name = U(path);
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE h = nullptr;
    // EXPECT does not stop the test, so after a failed open the helper still returns h and the
    // calls that follow fail too.
    EXPECT_EQ(ZwOpenKey(&h, access, &oa), STATUS_SUCCESS);
    return h;
  }
  // Checking the result makes closing a handle twice, or closing one that was never opened, a test
  // failure.
  void Close(HANDLE h) { EXPECT_TRUE(reg().close_handle(h)); }

  Kernel k;
};

// The length given falls into one of three ranges. Below the fixed part the call answers
// STATUS_BUFFER_TOO_SMALL, from there up to one byte short of the whole record
// STATUS_BUFFER_OVERFLOW, and from the full size on STATUS_SUCCESS. The full size is reported in
// all three.
TEST_F(ZwRegistry, QueryValueBufferRules) {
  // Value "Name": 8 bytes of name, 5 bytes of data. Basic: 12 + 8; partial: 12 + 5; full: the data at
  // 28 (20 + 8, aligned to 4), 33 in all.
  struct Case {
    KEY_VALUE_INFORMATION_CLASS cls;
    ULONG length;
    NTSTATUS status;
  };
  const ULONG basic = 20, partial = 17, full = 33;
  // The lengths sit on both sides of each limit. For the full class, 19 is one short of the
  // 20-byte fixed part, 20 just holds it, 32 lacks the last data byte and 33 holds everything.
  const Case cases[] = {
      {KeyValueBasicInformation, 0, STATUS_BUFFER_TOO_SMALL},
      {KeyValueBasicInformation, 11, STATUS_BUFFER_TOO_SMALL},
      {KeyValueBasicInformation, 12, STATUS_BUFFER_OVERFLOW},
      {KeyValueBasicInformation, basic - 1, STATUS_BUFFER_OVERFLOW},
      {KeyValueBasicInformation, basic, STATUS_SUCCESS},
      {KeyValuePartialInformation, 11, STATUS_BUFFER_TOO_SMALL},
      {KeyValuePartialInformation, 12, STATUS_BUFFER_OVERFLOW},
      {KeyValuePartialInformation, partial - 1, STATUS_BUFFER_OVERFLOW},
      {KeyValuePartialInformation, partial, STATUS_SUCCESS},
      {KeyValueFullInformation, 19, STATUS_BUFFER_TOO_SMALL},
      {KeyValueFullInformation, 20, STATUS_BUFFER_OVERFLOW},
      {KeyValueFullInformation, full - 1, STATUS_BUFFER_OVERFLOW},
      {KeyValueFullInformation, full, STATUS_SUCCESS},
  };
  HANDLE h = Open(u"\\Registry\\Machine\\Software\\Tessivo", KEY_READ);
  // The value was stored as "Name". Asking for it in capitals shows that the lookup ignores case,
  // while the checks below expect the stored spelling back.
  UNICODE_STRING name = U(u"NAME");
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "class " << c.cls << " length " << c.length);
    // The buffer is larger than any record here and filled with a marker, so a write past the
    // stated length shows up as a changed byte.
    std::vector<std::uint8_t> buf(64, 0xCC);
    ULONG result = 0;
    // A length of 0 goes with a null buffer, which is how a caller asks only for the size. It
    // counts as too small, not as a bad parameter.
    EXPECT_EQ(ZwQueryValueKey(h, &name, c.cls, c.length ? buf.data() : nullptr, c.length, &result), c.status);
    EXPECT_EQ(result, c.cls == KeyValueBasicInformation ? basic : c.cls == KeyValuePartialInformation ? partial : full);
    // Nothing is written past the caller's length, and nothing at all when even the fixed part does not fit.
    for (std::size_t i = c.status == STATUS_BUFFER_TOO_SMALL ? 0 : c.length; i < buf.size(); ++i)
      ASSERT_EQ(buf[i], 0xCC) << "byte " << i;
    if (c.status == STATUS_BUFFER_TOO_SMALL) continue;
    ULONG type;
    // All three layouts hold the type at offset 4, after the title index. The smallest length that
    // reaches this point is 12, so the field is present even when the record was cut short.
    std::memcpy(&type, buf.data() + 4, 4);
    EXPECT_EQ(type, REG_BINARY);
    // After an overflow the name or data may be incomplete, so only a full record is looked at
    // further.
    if (c.status != STATUS_SUCCESS) continue;
    if (c.cls == KeyValuePartialInformation) {
      auto* p = reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(buf.data());
      EXPECT_EQ(p->DataLength, 5u);
      EXPECT_EQ(std::memcmp(p->Data, "\x01\x02\x03\x04\x05", 5), 0);
    } else if (c.cls == KeyValueFullInformation) {
      auto* f = reinterpret_cast<KEY_VALUE_FULL_INFORMATION*>(buf.data());
      // The 20-byte fixed part and the 8-byte name end at 28, already a multiple of 4, so no
      // padding comes before the data.
      EXPECT_EQ(f->DataOffset, 28u);
      EXPECT_EQ(f->DataLength, 5u);
      EXPECT_EQ(f->NameLength, 8u);
      EXPECT_EQ(std::u16string_view(f->Name, 4), u"Name");  // the stored case
      // The data fills bytes 28 to 32, so the last of its five bytes, with value 5, is at 32.
      EXPECT_EQ(buf[32], 5);
    } else {
      auto* b = reinterpret_cast<KEY_VALUE_BASIC_INFORMATION*>(buf.data());
      EXPECT_EQ(b->NameLength, 8u);
      EXPECT_EQ(std::u16string_view(b->Name, 4), u"Name");
    }
  }
  ULONG result;
  std::uint8_t buf[64];
  // The result pointer is required even when the buffer is large enough.
  EXPECT_EQ(ZwQueryValueKey(h, &name, KeyValuePartialInformation, buf, sizeof buf, nullptr), STATUS_INVALID_PARAMETER);
  // A null buffer is accepted only with length 0; with a length of 16 it is a parameter error.
  EXPECT_EQ(ZwQueryValueKey(h, &name, KeyValuePartialInformation, nullptr, 16, &result), STATUS_INVALID_PARAMETER);
  // The class number is checked too: 3 is none of the three classes in the table, and a large
  // buffer does not help.
  EXPECT_EQ(ZwQueryValueKey(h, &name, static_cast<KEY_VALUE_INFORMATION_CLASS>(3), buf, sizeof buf, &result),
            STATUS_INVALID_PARAMETER);
  UNICODE_STRING missing = U(u"Missing");
  EXPECT_EQ(ZwQueryValueKey(h, &missing, KeyValuePartialInformation, buf, sizeof buf, &result),
            STATUS_OBJECT_NAME_NOT_FOUND);
  Close(h);
}

// The same three ranges apply to key records. A subkey name of 3 characters adds 6 bytes to the
// fixed part, so basic needs 16 + 6 = 22 and node 24 + 6 = 30. The full record carries counts and
// no name, so it stays at 44.
TEST_F(ZwRegistry, KeyInformationBufferRules) {
  // Created before the handle is opened, so a failure here leaves nothing to close.
  ASSERT_EQ(reg().create_key("HKLM\\Software\\Tessivo\\Sub"), STATUS_SUCCESS);
  HANDLE h = Open(u"\\Registry\\Machine\\Software\\Tessivo", KEY_READ);
  struct Case {
    KEY_INFORMATION_CLASS cls;
    ULONG fixed, need;  // enumerating subkey 0 ("Sub", 6 bytes)
  } cases[] = {
      {KeyBasicInformation, 16, 22},
      {KeyNodeInformation, 24, 30},
      {KeyFullInformation, 44, 44},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cls);
    std::vector<std::uint8_t> buf(64);
    ULONG result = 0;
    // One byte less than the fixed part fails, yet the result still gives the size of the whole
    // record, name included.
    EXPECT_EQ(ZwEnumerateKey(h, 0, c.cls, buf.data(), c.fixed - 1, &result), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(result, c.need);
    // The full class has no range between fixed part and whole record: one byte less than 44 is
    // already too small, which the first call covered.
    if (c.need > c.fixed) {
      EXPECT_EQ(ZwEnumerateKey(h, 0, c.cls, buf.data(), c.need - 1, &result), STATUS_BUFFER_OVERFLOW);
    }
    EXPECT_EQ(ZwEnumerateKey(h, 0, c.cls, buf.data(), c.need, &result), STATUS_SUCCESS);
  }
  std::vector<std::uint8_t> buf(256);
  ULONG result;
  ASSERT_EQ(ZwEnumerateKey(h, 0, KeyBasicInformation, buf.data(), 256, &result), STATUS_SUCCESS);
  // This pointer is used again after the ZwQueryKey calls below. It stays valid because buf is
  // refilled and never resized.
  auto* b = reinterpret_cast<KEY_BASIC_INFORMATION*>(buf.data());
  EXPECT_EQ(std::u16string_view(b->Name, b->NameLength / 2), u"Sub");
  // Indexes start at 0, so with one subkey index 1 is the first past the end.
  EXPECT_EQ(ZwEnumerateKey(h, 1, KeyBasicInformation, buf.data(), 256, &result), STATUS_NO_MORE_ENTRIES);
  // The name class works for ZwQueryKey, as shown below, but is refused when enumerating.
  EXPECT_EQ(ZwEnumerateKey(h, 0, KeyNameInformation, buf.data(), 256, &result), STATUS_INVALID_PARAMETER);

  ASSERT_EQ(ZwQueryKey(h, KeyFullInformation, buf.data(), 256, &result), STATUS_SUCCESS);
  auto* f = reinterpret_cast<KEY_FULL_INFORMATION*>(buf.data());
  EXPECT_EQ(f->SubKeys, 1u);
  EXPECT_EQ(f->Values, 2u);
  // Lengths are in bytes of UTF-16 text: "Sub" is 3 characters, so 6.
  EXPECT_EQ(f->MaxNameLen, 6u);
  EXPECT_EQ(f->MaxValueNameLen, 10u);  // "First"
  // The longest data is the 5 bytes of "Name", against 4 for the DWORD in "First".
  EXPECT_EQ(f->MaxValueDataLen, 5u);
  ASSERT_EQ(ZwQueryKey(h, KeyNameInformation, buf.data(), 256, &result), STATUS_SUCCESS);
  auto* n = reinterpret_cast<KEY_NAME_INFORMATION*>(buf.data());
  // The key was opened as \Registry\Machine, but the name comes back with the root in capitals and
  // the rest as it was created, so it does not echo the caller's path.
  EXPECT_EQ(std::u16string_view(n->Name, n->NameLength / 2), u"\\REGISTRY\\MACHINE\\Software\\Tessivo");
  ASSERT_EQ(ZwQueryKey(h, KeyBasicInformation, buf.data(), 256, &result), STATUS_SUCCESS);
  // The basic class gives just the last part of the path, where the name class gives all of it.
  EXPECT_EQ(std::u16string_view(b->Name, b->NameLength / 2), u"Tessivo");
  Close(h);
}

// Indexes are positions in the list, so a loop like this one must not add or delete values while
// it runs.
TEST_F(ZwRegistry, EnumerateValuesInTheOrderTheyWereSet) {
  HANDLE h = Open(u"\\Registry\\Machine\\Software\\Tessivo", KEY_READ);
  std::vector<std::u16string> names;
  std::uint8_t buf[128];
  ULONG result;
  for (ULONG i = 0;; ++i) {
    NTSTATUS st = ZwEnumerateValueKey(h, i, KeyValueBasicInformation, buf, sizeof buf, &result);
    if (st == STATUS_NO_MORE_ENTRIES) break;
    // Any other status ends the test here. Without this the loop, which has no upper bound, might
    // not end.
    ASSERT_EQ(st, STATUS_SUCCESS);
    auto* b = reinterpret_cast<KEY_VALUE_BASIC_INFORMATION*>(buf);
    // NameLength counts bytes and the name has no terminator to rely on, so the length in
    // characters is half of it.
    names.emplace_back(b->Name, b->NameLength / 2);
  }
  EXPECT_EQ(names, (std::vector<std::u16string>{u"First", u"Name"}));
  Close(h);
}

TEST_F(ZwRegistry, ObjectAttributesAreChecked) {
  UNICODE_STRING good = U(u"\\Registry\\Machine\\Software");
  // The copies share the buffer of the good string and differ only in their counts, so each row
  // breaks one rule.
  UNICODE_STRING odd = good;
  odd.Length = 3;
  UNICODE_STRING too_long = good;
  // The good path has 26 characters: Length 52 and MaximumLength 54. The copy claims 56 bytes,
  // more than its own maximum.
  too_long.Length = static_cast<USHORT>(good.MaximumLength + 2);
  UNICODE_STRING no_buffer{4, 4, nullptr};
  struct Case {
    const char* what;
    ULONG length;
    PUNICODE_STRING name;
    ULONG attributes;
    NTSTATUS status;
  } cases[] = {
      {"wrong record size", sizeof(OBJECT_ATTRIBUTES) - 1, &good, 0, STATUS_INVALID_PARAMETER},
      {"unknown attribute", sizeof(OBJECT_ATTRIBUTES), &good, 0x10000, STATUS_INVALID_PARAMETER},
      {"no name", sizeof(OBJECT_ATTRIBUTES), nullptr, 0, STATUS_OBJECT_NAME_INVALID},
      {"odd length", sizeof(OBJECT_ATTRIBUTES), &odd, 0, STATUS_INVALID_PARAMETER},
      {"length past maximum", sizeof(OBJECT_ATTRIBUTES), &too_long, 0, STATUS_INVALID_PARAMETER},
      {"no buffer", sizeof(OBJECT_ATTRIBUTES), &no_buffer, 0, STATUS_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, c.name, c.attributes, nullptr, nullptr);
    // Has to follow InitializeObjectAttributes, which stores the correct size in Length.
    oa.Length = c.length;
    // A made-up value that a failed open must leave alone. No handle was given out, so there is
    // nothing to close.
    HANDLE h = reinterpret_cast<HANDLE>(0x77);
    EXPECT_EQ(ZwOpenKey(&h, KEY_READ, &oa), c.status);
    EXPECT_EQ(h, reinterpret_cast<HANDLE>(0x77));
  }
  EXPECT_EQ(ZwOpenKey(nullptr, KEY_READ, nullptr), STATUS_INVALID_PARAMETER);
  HANDLE h;
  EXPECT_EQ(ZwOpenKey(&h, KEY_READ, nullptr), STATUS_INVALID_PARAMETER);
}

TEST_F(ZwRegistry, CreateOpenSetDeleteThroughHandles) {
  // The capitals differ from the way the key was created, and the open still finds it.
  HANDLE parent = Open(u"\\REGISTRY\\MACHINE\\SOFTWARE\\TESSIVO");
  UNICODE_STRING name = U(u"Device0");
  OBJECT_ATTRIBUTES oa;
  // With a root handle the name is relative to that key and has no leading backslash. The record
  // is used for both creates below, so name and parent must stay valid until then.
  InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE, parent, nullptr);
  HANDLE key;
  ULONG disp = 0;
  ASSERT_EQ(ZwCreateKey(&key, KEY_ALL_ACCESS, &oa, 0, nullptr, REG_OPTION_NON_VOLATILE, &disp), STATUS_SUCCESS);
  EXPECT_EQ(disp, REG_CREATED_NEW_KEY);
  HANDLE same;
  // Creating a key that exists opens it, and the disposition tells the two cases apart. This
  // second handle has read access only and serves the refused calls below.
  ASSERT_EQ(ZwCreateKey(&same, KEY_READ, &oa, 0, nullptr, 0, &disp), STATUS_SUCCESS);
  EXPECT_EQ(disp, REG_OPENED_EXISTING_KEY);

  UNICODE_STRING value = U(u"DefaultMode");
  std::uint8_t mode[20] = {1, 2, 3};
  EXPECT_EQ(ZwSetValueKey(key, &value, 0, REG_BINARY, mode, sizeof mode), STATUS_SUCCESS);
  EXPECT_EQ(ZwSetValueKey(key, &value, 0, REG_BINARY, nullptr, 4), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(ZwSetValueKey(same, &value, 0, REG_BINARY, mode, 4), STATUS_ACCESS_DENIED);
  // Still 20 bytes: neither of the two refused writes, each with length 4, replaced the stored
  // data.
  EXPECT_EQ(reg().get_binary("HKLM\\Software\\Tessivo\\Device0", "DefaultMode")->size(), 20u);
  // An empty name stands for the default value of the key, which the registry object reads back
  // under "".
  UNICODE_STRING dflt{0, 0, nullptr};
  // The 4 bytes are the letter and its terminator. The string read back below is without the
  // terminator.
  EXPECT_EQ(ZwSetValueKey(key, &dflt, 0, REG_SZ, const_cast<char16_t*>(u"x"), 4), STATUS_SUCCESS);
  EXPECT_EQ(reg().get_string("HKLM\\Software\\Tessivo\\Device0", ""), "x");

  EXPECT_EQ(ZwDeleteValueKey(key, &value), STATUS_SUCCESS);
  EXPECT_EQ(ZwDeleteValueKey(key, &value), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(ZwFlushKey(key), STATUS_SUCCESS);
  EXPECT_EQ(ZwDeleteKey(same), STATUS_ACCESS_DENIED);  // opened without DELETE
  // Deleting the key does not close its handles. They keep counting as open, and using one gives
  // STATUS_KEY_DELETED.
  EXPECT_EQ(ZwDeleteKey(key), STATUS_SUCCESS);
  EXPECT_EQ(ZwSetValueKey(key, &value, 0, REG_BINARY, mode, 4), STATUS_KEY_DELETED);
  EXPECT_FALSE(reg().key_exists("HKLM\\Software\\Tessivo\\Device0"));

  // A path whose parent is missing is not created.
  UNICODE_STRING deep = U(u"\\Registry\\Machine\\Software\\Nowhere\\Deep");
  // The path is absolute now, so the root handle must be cleared; the record still holds parent
  // from before.
  InitializeObjectAttributes(&oa, &deep, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  HANDLE none;
  EXPECT_EQ(ZwCreateKey(&none, KEY_READ, &oa, 0, nullptr, 0, nullptr), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(ZwOpenKey(&none, KEY_READ, &oa), STATUS_OBJECT_NAME_NOT_FOUND);
  // The failed create did not leave the missing parent behind either.
  EXPECT_FALSE(reg().key_exists("HKLM\\Software\\Nowhere"));

  // The two handles to the deleted key need closing like the third. The variable none was not
  // filled, because both calls that take it failed.
  for (HANDLE h : {key, same, parent}) Close(h);
  // Once closed, the handle itself is unknown, and that is reported instead of the deleted key.
  EXPECT_EQ(ZwFlushKey(key), STATUS_INVALID_HANDLE);
}

TEST_F(ZwRegistry, CallsAboveApcLevelStopTheMachine) {
  KIRQL old;
  // DISPATCH_LEVEL is above APC_LEVEL, the highest level at which the registry may be called.
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  UNICODE_STRING name = U(u"\\Registry\\Machine");
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  HANDLE h;
  // In the simulation a bug check arrives as a C++ exception, so the test can go on and inspect
  // its record. Code 0xA is IRQL_NOT_LESS_OR_EQUAL.
  try {
    ZwOpenKey(&h, KEY_READ, &oa);
    ADD_FAILURE() << "no bug check";
  } catch (const sim::nt::BugCheckError& e) {
    EXPECT_EQ(e.record.code, 0xAu);
  }
  // Placed after the handler so that the level is restored whether or not the call threw.
  KeLowerIrql(old);
  EXPECT_EQ(reg().open_handles(), 0u);
}

TEST_F(ZwRegistry, RtlRegistryShortcuts) {
  // The watchdog value a miniport writes at start: the key must exist first.
  ULONG one = 1;
  // The absolute spelling of the key that RTL_REGISTRY_CONTROL with Watchdog\Display names, so the
  // two forms can check each other.
  const char16_t* display = u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Watchdog\\Display";
  EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, display, u"EaRecovery", REG_DWORD, &one, 4),
            STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(RtlCheckRegistryKey(RTL_REGISTRY_CONTROL, const_cast<PWSTR>(u"Watchdog\\Display")),
            STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(RtlCreateRegistryKey(RTL_REGISTRY_CONTROL, const_cast<PWSTR>(u"Watchdog\\Display")), STATUS_SUCCESS);
  EXPECT_EQ(RtlCheckRegistryKey(RTL_REGISTRY_CONTROL, const_cast<PWSTR>(u"Watchdog\\Display")), STATUS_SUCCESS);
  EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, display, u"EaRecovery", REG_DWORD, &one, 4), STATUS_SUCCESS);
  EXPECT_EQ(reg().get_dword("HKLM\\System\\CurrentControlSet\\Control\\Watchdog\\Display", "EaRecovery"), 1u);

  EXPECT_EQ(RtlCreateRegistryKey(RTL_REGISTRY_SERVICES, const_cast<PWSTR>(u"Vandrelk\\Device0")), STATUS_SUCCESS);
  // This path starts with a backslash and the one that created the key does not. Both name the
  // same key, since one leading backslash is dropped after a root.
  EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_SERVICES, u"\\Vandrelk\\Device0", u"Device", REG_DWORD, &one, 4),
            STATUS_SUCCESS);
  EXPECT_EQ(reg().get_dword("HKLM\\System\\CurrentControlSet\\Services\\Vandrelk\\Device0", "Device"), 1u);
  // The user root leads to the current user's key, which the registry object calls HKCU.
  EXPECT_EQ(RtlCreateRegistryKey(RTL_REGISTRY_USER, const_cast<PWSTR>(u"Software")), STATUS_SUCCESS);
  EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_USER, u"Software", u"u", REG_DWORD, &one, 4), STATUS_SUCCESS);
  EXPECT_EQ(reg().get_dword("HKCU\\Software", "u"), 1u);

  HANDLE h = Open(u"\\Registry\\Machine\\Software\\Tessivo");
  // With RTL_REGISTRY_HANDLE the path argument carries the handle itself, hence the cast.
  EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_HANDLE, reinterpret_cast<PCWSTR>(h), u"ByHandle", REG_DWORD, &one, 4),
            STATUS_SUCCESS);
  EXPECT_EQ(RtlDeleteRegistryValue(RTL_REGISTRY_HANDLE, reinterpret_cast<PCWSTR>(h), u"ByHandle"), STATUS_SUCCESS);
  // The shortcuts leave a caller's handle open. Had one of them closed it, this check would fail.
  Close(h);

  // RTL_REGISTRY_MAXIMUM is one past the last root, so it names none.
  EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_MAXIMUM, u"x", u"v", REG_DWORD, &one, 4), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, nullptr, u"v", REG_DWORD, &one, 4), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, display, nullptr, REG_DWORD, &one, 4),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, display, u"v", REG_DWORD, nullptr, 4),
            STATUS_INVALID_PARAMETER);
  // Comes last because the injected failure stays in force. It is set for writes, and the delete
  // below is refused by it as well.
  reg().fail_value("HKLM\\System\\CurrentControlSet\\Control\\Watchdog\\Display", "EaRecovery", STATUS_ACCESS_DENIED,
                   sim::nt::RegFail::Write);
  EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, display, u"EaRecovery", REG_DWORD, &one, 4),
            STATUS_ACCESS_DENIED);
  EXPECT_EQ(RtlDeleteRegistryValue(RTL_REGISTRY_ABSOLUTE, display, u"EaRecovery"), STATUS_ACCESS_DENIED);
}

}  // namespace
