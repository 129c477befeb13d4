// The registry's C++ interface: one tree under both path forms, names without regard to case, handles,
// deletion, volatile keys and injected failures.
#include "nt/registry.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using sim::nt::RegFail;
using sim::nt::Registry;
using sim::nt::RegValue;

// Exercises the registry through its public interface alone: setters and handle calls build a
// small tree, then getters, handle queries, key listings or the saved text read it back. Every
// test makes its own local registries, so no key, handle or injected failure carries over from one
// test to another. Setup steps use ASSERT where later checks would mean nothing without them, and
// the rest use EXPECT. Within a test order matters, since handles, deletions and injected failures
// act on the state the earlier lines left.
TEST(Registry, KernelAndTextPathsNameTheSameKeys) {
  Registry r;
  ASSERT_EQ(r.set_dword("\\Registry\\Machine\\Software\\Tessivo", "v", 1), STATUS_SUCCESS);
  EXPECT_EQ(r.get_dword("HKEY_LOCAL_MACHINE\\SOFTWARE\\tessivo", "V"), 1u);
  EXPECT_EQ(r.get_dword("hklm\\software\\TESSIVO", "v"), 1u);

  ASSERT_EQ(r.set_string("HKCU\\Software\\Run", "Tilewain", "C:\\Tilewain.exe"), STATUS_SUCCESS);
  std::u16string user = sim::nt::kCurrentUser;
  EXPECT_EQ(r.get_string(u"\\Registry\\User\\" + user + u"\\Software\\Run", "Tilewain"), "C:\\Tilewain.exe");
  EXPECT_EQ(r.get_string(u"HKEY_USERS\\" + user + u"\\software\\run", "Tilewain"), "C:\\Tilewain.exe");
  // The string has 15 characters, so with its terminator it takes 16 UTF-16 units, or 32 bytes;
  // get_binary returns the stored bytes whatever the type.
  EXPECT_EQ(r.get_binary("HKEY_CURRENT_USER\\Software\\Run", "Tilewain")->size(), 32u);  // UTF-16 with terminator
}

TEST(Registry, NamesKeepTheirCaseAndOrder) {
  Registry r;
  const char* k = "HKLM\\Order";
  for (const char* name : {"zeta", "Alpha", "mid"}) ASSERT_EQ(r.set_dword(k, name, 1), STATUS_SUCCESS);
  ASSERT_EQ(r.set_dword(k, "ALPHA", 2), STATUS_SUCCESS);  // the same value: keeps its name and place
  auto vs = r.values(k);
  ASSERT_EQ(vs.size(), 3u);
  EXPECT_EQ(vs[0].name, u"zeta");
  EXPECT_EQ(vs[1].name, u"Alpha");
  // The second write replaced the data in place: 2 as four little-endian bytes.
  EXPECT_EQ(vs[1].data, (std::vector<std::uint8_t>{2, 0, 0, 0}));
  EXPECT_EQ(vs[2].name, u"mid");

  // The last two names are Cyrillic, so the final "а" is a different key from the Latin "a".
  for (const char* sub : {"b", "C", "a", "Б", "а"})
    ASSERT_EQ(r.create_key(std::string(k) + "\\" + sub), STATUS_SUCCESS);
  ASSERT_EQ(r.create_key(std::string(k) + "\\A"), STATUS_SUCCESS);  // exists already as "a"
  // Sorting compares upper-cased units: "b" comes before "C", though a raw comparison would put
  // "C" (0x43) ahead of "a" (0x61). Likewise the Cyrillic "а" sorts as U+0410, just before "Б" at
  // U+0411.
  EXPECT_EQ(r.subkeys(k), (std::vector<std::u16string>{u"a", u"b", u"C", u"а", u"Б"}));
}

TEST(Registry, BadPathsAreRefusedAndCreateNothing) {
  // The tab case holds a real tab character followed by "here", so it tests the ban on control
  // characters and not a path separator.
  struct Case {
    const char* path;
    NTSTATUS status;
  } cases[] = {
      {"", STATUS_OBJECT_PATH_SYNTAX_BAD},
      {"Software\\X", STATUS_OBJECT_PATH_SYNTAX_BAD},
      {"HKEY_LOCAL_MACHINE\\", STATUS_OBJECT_NAME_INVALID},
      {"HKLM\\A\\\\B", STATUS_OBJECT_NAME_INVALID},
      {"HKLM\\A\\B\\", STATUS_OBJECT_NAME_INVALID},
      {"HKLM\\Tab\there", STATUS_OBJECT_NAME_INVALID},
      {"\\Device\\Video0", STATUS_OBJECT_NAME_NOT_FOUND},
      {"\\Registry", STATUS_ACCESS_DENIED},
      {"\\Registry\\Elsewhere\\A", STATUS_ACCESS_DENIED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Registry r;
    // Saved text lists every non-volatile key below the roots, even one without values, so
    // comparing it shows any key left behind. For the path with the doubled separator, that would
    // be an "A" created before the empty component after it was noticed.
    std::string before = r.save_text();
    EXPECT_EQ(r.set_dword(c.path, "v", 1), c.status);
    EXPECT_EQ(r.save_text(), before);
  }
  Registry r;
  // 255 characters is kMaxKeyNameChars itself, so the limit is inclusive and 256 is the first
  // length refused.
  EXPECT_EQ(r.create_key("HKLM\\" + std::string(255, 'k')), STATUS_SUCCESS);
  EXPECT_EQ(r.create_key("HKLM\\" + std::string(256, 'k')), STATUS_OBJECT_NAME_INVALID);
}

TEST(Registry, KeysNestNoDeeperThanTheLimit) {
  Registry r;
  std::string path = "HKLM";  // \Registry\Machine: one level down
  // HKLM is level 1 and the loop adds 511 more, which makes exactly kMaxKeyDepth, 512. One further
  // component would be level 513.
  for (std::size_t i = 1; i < sim::nt::kMaxKeyDepth; ++i) path += "\\k";
  ASSERT_EQ(r.set_dword(path, "v", 1), STATUS_SUCCESS);
  EXPECT_EQ(r.get_dword(path, "v"), 1u);
  EXPECT_EQ(r.create_key(path + "\\k"), STATUS_OBJECT_NAME_INVALID);
  EXPECT_FALSE(r.key_exists(path + "\\k"));

  // Nor one level more through a handle to the deepest key.
  HANDLE h = nullptr, sub = nullptr;
  ASSERT_EQ(r.open_key(nullptr, path, KEY_ALL_ACCESS, &h), STATUS_SUCCESS);
  // The relative path has a single component, so the limit holds here only if the depth of the
  // handle's own key is counted too.
  EXPECT_EQ(r.create_key(h, "k", KEY_ALL_ACCESS, 0, &sub), STATUS_OBJECT_NAME_INVALID);
  EXPECT_EQ(sub, nullptr);
  EXPECT_TRUE(r.close_handle(h));
  EXPECT_FALSE(r.key_exists(path + "\\k"));

  // A path a great deal deeper builds nothing (a chain that deep would outrun the stack when torn down).
  std::string deep = "HKLM\\Deep";
  for (int i = 0; i < 200'000; ++i) deep += "\\d";
  // HKLM, Deep and 200,000 components give 200,002 levels. The whole path has to be refused before
  // the first missing key is created, which the next check confirms by looking for Deep.
  EXPECT_EQ(r.set_dword(deep, "v", 1), STATUS_OBJECT_NAME_INVALID);
  EXPECT_FALSE(r.key_exists("HKLM\\Deep"));
}

TEST(Registry, BadValuesAreRefused) {
  Registry r;
  EXPECT_EQ(r.set_dword("HKLM\\A", "new\nline", 1), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(r.set_dword("HKLM\\A", std::string(sim::nt::kMaxValueNameChars + 1, 'n'), 1), STATUS_INVALID_PARAMETER);
  std::vector<std::uint8_t> big(sim::nt::kMaxValueBytes + 1);
  EXPECT_EQ(r.set_binary("HKLM\\A", "big", big), STATUS_INSUFFICIENT_RESOURCES);
  // Setting by path creates missing keys, so this shows that all three refusals above came before
  // any key was made.
  EXPECT_FALSE(r.key_exists("HKLM\\A"));
  // Dropping one byte leaves exactly kMaxValueBytes, 1,048,576, which is still accepted.
  big.pop_back();
  EXPECT_EQ(r.set_binary("HKLM\\A", "big", big), STATUS_SUCCESS);
}

// A typed getter returns an empty optional for a wrong type, a missing value and a missing key
// alike; get_value is the call that gives a status to tell failures apart.
TEST(Registry, TypedGettersTakeOnlyTheirType) {
  Registry r;
  const char* k = "HKLM\\T";
  ASSERT_EQ(r.set_dword(k, "d", 0xDEADBEEF), STATUS_SUCCESS);
  ASSERT_EQ(r.set_qword(k, "q", 0x0123456789ABCDEFull), STATUS_SUCCESS);
  ASSERT_EQ(r.set_string(k, "s", "héllo", REG_EXPAND_SZ), STATUS_SUCCESS);
  ASSERT_EQ(r.set_binary(k, "b4", std::vector<std::uint8_t>{1, 2, 3, 4}), STATUS_SUCCESS);
  EXPECT_EQ(r.get_dword(k, "d"), 0xDEADBEEFu);
  EXPECT_EQ(r.get_qword(k, "q"), 0x0123456789ABCDEFull);
  EXPECT_EQ(r.get_string(k, "s"), "héllo");
  EXPECT_FALSE(r.get_dword(k, "b4"));  // four bytes, but binary
  EXPECT_FALSE(r.get_string(k, "d"));
  EXPECT_FALSE(r.get_qword(k, "d"));
  EXPECT_FALSE(r.get_dword(k, "missing"));
  EXPECT_FALSE(r.get_dword("HKLM\\Missing", "d"));
  EXPECT_EQ(r.delete_value(k, "d"), STATUS_SUCCESS);
  EXPECT_EQ(r.delete_value(k, "d"), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST(Registry, InjectedValueFailuresHitOnlyTheirAccess) {
  Registry r;
  const char* k = "HKLM\\System\\CurrentControlSet\\Services\\Vandrelk\\Device0";
  ASSERT_EQ(r.set_dword(k, "Device", 0), STATUS_SUCCESS);
  // The lower-case name still hits "Device", because injected failures match names without regard
  // to case.
  r.fail_value(k, "device", STATUS_INSUFFICIENT_RESOURCES, RegFail::Read);
  RegValue v;
  EXPECT_EQ(r.get_value(k, "Device", &v), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_FALSE(r.get_dword(k, "Device"));
  // The list has no place for a status, so a value whose read fails is left out; enumerate_value
  // below reports the failure instead.
  EXPECT_TRUE(r.values(k).empty());
  EXPECT_EQ(r.set_dword(k, "Device", 1), STATUS_SUCCESS);  // writes still work

  HANDLE h;
  ASSERT_EQ(r.open_key(nullptr, k, KEY_ALL_ACCESS, &h), STATUS_SUCCESS);
  EXPECT_EQ(r.query_value(h, "Device", &v), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(r.enumerate_value(h, 0, &v), STATUS_INSUFFICIENT_RESOURCES);

  r.fail_value(k, "Device", STATUS_ACCESS_DENIED, RegFail::Write);  // replaces the read failure
  EXPECT_EQ(r.set_value(h, "Device", REG_DWORD, std::vector<std::uint8_t>{2, 0, 0, 0}), STATUS_ACCESS_DENIED);
  EXPECT_EQ(r.delete_value(h, "Device"), STATUS_ACCESS_DENIED);
  // Reading works again because the write failure took the place of the read failure. The value is
  // still 1, so neither the refused set to 2 nor the refused delete changed it.
  EXPECT_EQ(r.get_dword(k, "Device"), 1u);

  // A failure on a key that does not exist yet: the refused write creates nothing.
  r.fail_value("HKLM\\Later", "x", STATUS_UNSUCCESSFUL, RegFail::ReadWrite);
  EXPECT_EQ(r.set_dword("HKLM\\Later", "x", 1), STATUS_UNSUCCESSFUL);
  EXPECT_FALSE(r.key_exists("HKLM\\Later"));
  // The failure belongs to one value name, so writing "y" succeeds and creates the key that the
  // refused write of "x" did not.
  EXPECT_EQ(r.set_dword("HKLM\\Later", "y", 1), STATUS_SUCCESS);

  r.clear_failures();
  EXPECT_EQ(r.query_value(h, "Device", &v), STATUS_SUCCESS);
  EXPECT_TRUE(r.close_handle(h));
}

TEST(Registry, InjectedOpenFailureStopsEveryWayIn) {
  Registry r;
  ASSERT_EQ(r.set_dword("HKLM\\Flaky\\Sub", "v", 1), STATUS_SUCCESS);
  r.fail_open("HKEY_LOCAL_MACHINE\\FLAKY", STATUS_ACCESS_DENIED);
  HANDLE h = nullptr;
  EXPECT_EQ(r.open_key(nullptr, "HKLM\\Flaky", KEY_READ, &h), STATUS_ACCESS_DENIED);
  EXPECT_EQ(r.create_key(nullptr, "HKLM\\Flaky", KEY_READ, 0, &h), STATUS_ACCESS_DENIED);
  EXPECT_EQ(r.get_dword("HKLM\\Flaky", "v"), std::nullopt);
  EXPECT_EQ(r.set_dword("HKLM\\Flaky", "w", 1), STATUS_ACCESS_DENIED);
  EXPECT_EQ(r.get_dword("HKLM\\Flaky\\Sub", "v"), 1u);  // only that key
  HANDLE hklm;
  ASSERT_EQ(r.open_key(nullptr, "HKLM", KEY_READ, &hklm), STATUS_SUCCESS);
  // A relative open is checked against the key's full path, so going through a handle to the
  // parent does not get round the failure.
  EXPECT_EQ(r.open_key(hklm, "flaky", KEY_READ, &h), STATUS_ACCESS_DENIED);
  // Only hklm counts: a refused open or create leaves no entry in the handle table.
  EXPECT_EQ(r.open_handles(), 1u);
  // A key that does not exist yet cannot be created either.
  r.fail_open("HKLM\\NotYet", STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(r.create_key(hklm, "NotYet", KEY_READ, 0, &h), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(r.create_key("HKLM\\NotYet"), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_FALSE(r.key_exists("HKLM\\NotYet"));
  EXPECT_TRUE(r.close_handle(hklm));
}

TEST(Registry, HandlesOpenCreateAndClose) {
  Registry r;
  HANDLE hklm, a, again;
  ULONG disp = 0;
  ASSERT_EQ(r.open_key(nullptr, "\\Registry\\Machine", KEY_ALL_ACCESS, &hklm), STATUS_SUCCESS);
  EXPECT_TRUE(Registry::is_key_handle(hklm));
  ASSERT_EQ(r.create_key(hklm, "A", KEY_ALL_ACCESS, 0, &a, &disp), STATUS_SUCCESS);
  EXPECT_EQ(disp, REG_CREATED_NEW_KEY);
  // Opening the same key again gives a separate handle with its own rights: this one can read,
  // while "a" has full access.
  ASSERT_EQ(r.create_key(nullptr, "HKLM\\a", KEY_READ, 0, &again, &disp), STATUS_SUCCESS);
  EXPECT_EQ(disp, REG_OPENED_EXISTING_KEY);
  EXPECT_NE(a, again);
  HANDLE deep;
  EXPECT_EQ(r.create_key(hklm, "Missing\\Deep", KEY_READ, 0, &deep), STATUS_OBJECT_NAME_NOT_FOUND);
  // With a root handle the path must be relative, so a leading backslash is a syntax error even
  // though the key exists.
  EXPECT_EQ(r.open_key(hklm, "\\Registry\\Machine\\A", KEY_READ, &deep), STATUS_OBJECT_PATH_SYNTAX_BAD);
  EXPECT_EQ(r.create_key(hklm, "B", KEY_READ, 0x4, &deep), STATUS_INVALID_PARAMETER);
  // The three are hklm, a and again; the failed calls above added none.
  EXPECT_EQ(r.open_handles(), 3u);

  // Rights are checked on use, with generic rights mapped.
  EXPECT_EQ(r.set_value(again, "v", REG_DWORD, {}), STATUS_ACCESS_DENIED);
  EXPECT_EQ(r.set_value(a, "v", REG_DWORD, {}), STATUS_SUCCESS);
  HANDLE gw;
  ASSERT_EQ(r.open_key(hklm, "A", GENERIC_WRITE, &gw), STATUS_SUCCESS);
  EXPECT_EQ(r.set_value(gw, "v", REG_NONE, {}), STATUS_SUCCESS);
  RegValue v;
  // GENERIC_WRITE maps to the right to set values but not to query them.
  EXPECT_EQ(r.query_value(gw, "v", &v), STATUS_ACCESS_DENIED);

  EXPECT_TRUE(r.close_handle(gw));
  EXPECT_TRUE(r.close_handle(again));
  EXPECT_FALSE(r.close_handle(again));  // twice
  EXPECT_FALSE(r.close_handle(reinterpret_cast<HANDLE>(0x1234)));
  // No handle was opened since this one was closed, so its number cannot have been given out
  // again.
  EXPECT_EQ(r.query_value(again, "v", &v), STATUS_INVALID_HANDLE);
  EXPECT_TRUE(r.close_handle(a));
  EXPECT_TRUE(r.close_handle(hklm));
  EXPECT_EQ(r.open_handles(), 0u);
}

TEST(Registry, DeletedKeysAndRoots) {
  Registry r;
  ASSERT_EQ(r.set_dword("HKLM\\P\\C", "v", 1), STATUS_SUCCESS);
  HANDLE p, c, root;
  ASSERT_EQ(r.open_key(nullptr, "HKLM\\P", KEY_ALL_ACCESS, &p), STATUS_SUCCESS);
  ASSERT_EQ(r.open_key(p, "C", KEY_ALL_ACCESS, &c), STATUS_SUCCESS);
  EXPECT_EQ(r.delete_key(p), STATUS_CANNOT_DELETE);  // has a subkey
  EXPECT_EQ(r.delete_key(c), STATUS_SUCCESS);
  RegValue v;
  // Deleting a key does not close its handles. They stay in the table and report
  // STATUS_KEY_DELETED, not STATUS_INVALID_HANDLE, and must still be closed, as done below.
  EXPECT_EQ(r.query_value(c, "v", &v), STATUS_KEY_DELETED);
  EXPECT_EQ(r.delete_key(c), STATUS_KEY_DELETED);
  EXPECT_FALSE(r.key_exists("HKLM\\P\\C"));
  // The parent can be deleted now that its only subkey is gone.
  EXPECT_EQ(r.delete_key(p), STATUS_SUCCESS);
  EXPECT_TRUE(r.close_handle(c));
  EXPECT_TRUE(r.close_handle(p));

  for (const char* path : {"\\Registry", "HKLM", "HKU", "HKCU"}) {
    SCOPED_TRACE(path);
    ASSERT_EQ(r.open_key(nullptr, path, KEY_ALL_ACCESS, &root), STATUS_SUCCESS);
    EXPECT_EQ(r.delete_key(root), STATUS_CANNOT_DELETE);
    EXPECT_EQ(r.delete_tree(path), STATUS_CANNOT_DELETE);
    EXPECT_TRUE(r.close_handle(root));
  }
  ASSERT_EQ(r.set_dword("HKCU\\Tree\\A\\B", "v", 1), STATUS_SUCCESS);
  EXPECT_EQ(r.delete_tree("HKCU\\Tree"), STATUS_SUCCESS);
  EXPECT_FALSE(r.key_exists("HKCU\\Tree"));
  EXPECT_EQ(r.delete_tree("HKCU\\Tree"), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST(Registry, VolatileKeysTakeOnlyVolatileChildren) {
  Registry r;
  HANDLE v, child;
  ASSERT_EQ(r.create_key(nullptr, "HKLM\\Volatile", KEY_ALL_ACCESS, REG_OPTION_VOLATILE, &v), STATUS_SUCCESS);
  // Creating by handle refuses a stable key under a volatile one, while create_key by path makes
  // such a key volatile without an error.
  EXPECT_EQ(r.create_key(v, "Stable", KEY_READ, REG_OPTION_NON_VOLATILE, &child), STATUS_CHILD_MUST_BE_VOLATILE);
  ASSERT_EQ(r.create_key(v, "Also", KEY_READ, REG_OPTION_VOLATILE, &child), STATUS_SUCCESS);
  EXPECT_TRUE(r.close_handle(child));
  EXPECT_TRUE(r.close_handle(v));
}

TEST(Registry, KeyInformationCountsAndLengths) {
  Registry r;
  ASSERT_EQ(r.set_string("HKLM\\Info", "Name12345", "abc"), STATUS_SUCCESS);  // 8 bytes of data
  ASSERT_EQ(r.set_dword("HKLM\\Info", "d", 1), STATUS_SUCCESS);
  ASSERT_EQ(r.create_key("HKLM\\Info\\Sub"), STATUS_SUCCESS);
  ASSERT_EQ(r.create_key("HKLM\\Info\\Longer"), STATUS_SUCCESS);
  HANDLE h;
  ASSERT_EQ(r.open_key(nullptr, "HKLM\\Info", KEY_READ, &h), STATUS_SUCCESS);
  sim::nt::RegKeyInfo info;
  ASSERT_EQ(r.query_key(h, &info), STATUS_SUCCESS);
  // The root components come back in upper case, while "Info" keeps the case it was created with.
  EXPECT_EQ(info.name, u"\\REGISTRY\\MACHINE\\Info");
  EXPECT_EQ(info.subkeys, 2u);
  EXPECT_EQ(info.values, 2u);
  // Lengths are in bytes without a terminator: "Longer" is 6 units, so 12 bytes, and "Name12345"
  // is 9 units, so 18.
  EXPECT_EQ(info.max_subkey_name, 12u);
  EXPECT_EQ(info.max_value_name, 18u);
  EXPECT_EQ(info.max_value_data, 8u);
  ASSERT_EQ(r.enumerate_key(h, 0, &info), STATUS_SUCCESS);
  // "Longer" sorts before "Sub" although it was created later, and enumeration gives the key's own
  // name, not its full path.
  EXPECT_EQ(info.name, u"Longer");
  EXPECT_EQ(r.enumerate_key(h, 2, &info), STATUS_NO_MORE_ENTRIES);
  EXPECT_TRUE(r.close_handle(h));
}

// Each thread writes and deletes only under its own key, so every status is predictable, while the
// parent key, the tree and the lock are shared by all four.
TEST(Registry, ConcurrentWritersAndDeleters) {
  Registry r;
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&r, t] {
      std::string k = "HKLM\\Concurrent\\T" + std::to_string(t);
      for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(r.set_dword(k + "\\K" + std::to_string(i % 7), "v" + std::to_string(i), i), STATUS_SUCCESS);
        // This holds for i = 25, 75, 125 and 175. The set just before guarantees that the key
        // exists, and the writes from 176 to 199 create it again, so all four keys are there at
        // the end.
        if (i % 50 == 25) {
          EXPECT_EQ(r.delete_tree(k), STATUS_SUCCESS);
        }
        // The text is thrown away: the call is here to walk the whole tree while other threads
        // change it.
        r.save_text();
      }
    });
  }
  // Every thread must finish before the final count, and before the registry they hold by
  // reference is destroyed.
  for (auto& t : ts) t.join();
  EXPECT_EQ(r.subkeys("HKLM\\Concurrent").size(), 4u);
}

}  // namespace
