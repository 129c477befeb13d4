// The base and shell services: version record sizes, atoms, profile files, the registry by key handle in
// ANSI text, the shell's records, file dialogs under their flags, and message boxes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "nt/files.h"
#include "nt/registry.h"
#include "user/testing.h"

namespace {

using sim::user::Script;

// The fixture adds nothing of its own: the desktop, kernel and script objects used below are
// inherited from UserTest. A test calls the Windows functions as a program would, then checks the
// return value and last error, and often the records those objects keep.
class BaseTest : public sim::user::testing::UserTest {};

TEST_F(BaseTest, VersionNeedsItsSizeFieldAndIsConfigurable) {
  OSVERSIONINFOA v{};
  // 140 does not match sizeof v, so the call is refused before the record can be relied on. The
  // same record passes once its size field is right, and it can be reused for the later call
  // without setting the size again.
  v.dwOSVersionInfoSize = 140;
  EXPECT_FALSE(GetVersionExA(&v));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  v.dwOSVersionInfoSize = sizeof v;
  ASSERT_TRUE(GetVersionExA(&v));
  EXPECT_EQ(v.dwMajorVersion, 5u);
  EXPECT_EQ(v.dwMinorVersion, 1u);
  EXPECT_EQ(v.dwBuildNumber, 2600u);
  EXPECT_STREQ(v.szCSDVersion, "Service Pack 2");
  // The version is looked up on the desktop at each call, so a change made here shows in the very
  // next GetVersionExA.
  desktop.version.dwMajorVersion = 4;
  ASSERT_TRUE(GetVersionExA(&v));
  EXPECT_EQ(v.dwMajorVersion, 4u);
}

TEST_F(BaseTest, AtomsHoldUpTo255CharactersAndCountReferences) {
  // 256 is the first length refused and 255 the last accepted, so the two names sit on either side
  // of the limit.
  const std::string long_name(256, 'x');
  EXPECT_EQ(GlobalAddAtomA(long_name.c_str()), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  const std::string ok_name(255, 'y');
  ATOM a = GlobalAddAtomA(ok_name.c_str());
  ASSERT_NE(a, 0);
  // Adding a name that is already there returns the same atom and takes a second reference. The
  // two deletes below pair with these two adds.
  EXPECT_EQ(GlobalAddAtomA(ok_name.c_str()), a);
  // Eight bytes hold seven characters and the terminator. The returned count leaves the terminator
  // out.
  char buf[8];
  EXPECT_EQ(GlobalGetAtomNameA(a, buf, sizeof buf), 7u) << "cut to the buffer, terminated";
  EXPECT_EQ(std::string(buf), std::string(7, 'y'));
  // GlobalDeleteAtom returns 0 whether or not references remain, so only the lookup after it tells
  // the cases apart: found after the first delete, gone after the second.
  EXPECT_EQ(GlobalDeleteAtom(a), 0);
  EXPECT_EQ(GlobalFindAtomA(ok_name.c_str()), a);
  EXPECT_EQ(GlobalDeleteAtom(a), 0);
  EXPECT_EQ(GlobalFindAtomA(ok_name.c_str()), 0);
}

TEST_F(BaseTest, ProfileFilesOnDriveC) {
  const char* file = "C:\\Program Files\\Tool\\TOOL.INI";
  ASSERT_TRUE(WritePrivateProfileStringA("GlobalOptions", "ShowAll", "1", file));
  ASSERT_TRUE(WritePrivateProfileStringA("Display1", "Value", "-42abc", file));
  ASSERT_TRUE(WritePrivateProfileStringA("Display1", "Text", "not a number", file));
  // Looks for the file in the kernel's own file system, which shows that the writes reached it
  // under the same path.
  ASSERT_TRUE(kernel.files().read_file(file).has_value());
  // The expected value is unsigned because the function returns UINT: -42 comes back as
  // 4294967254. Names match in any case, and parsing stops at the first character that is no
  // digit, so "-42abc" gives -42. Text with no number gives 0, not the default; the default 7 or
  // -3 appears only when the key or section is missing.
  struct Case {
    const char* section;
    const char* key;
    int def;
    UINT expected;
  } cases[] = {{"globaloptions", "SHOWALL", 7, 1},
               {"Display1", "Value", 7, static_cast<UINT>(-42)},
               {"Display1", "Text", 7, 0},
               {"Display1", "Missing", 7, 7},
               {"Nowhere", "Value", -3, static_cast<UINT>(-3)}};
  for (const Case& c : cases) EXPECT_EQ(GetPrivateProfileIntA(c.section, c.key, c.def, file), c.expected) << c.key;
  char buf[6];
  EXPECT_EQ(GetPrivateProfileStringA("Display1", "Text", "", buf, sizeof buf, file), 5u);
  EXPECT_STREQ(buf, "not a");
  // A null value deletes the key, so the read after it falls back to its default, 9.
  ASSERT_TRUE(WritePrivateProfileStringA("Display1", "Value", nullptr, file));
  EXPECT_EQ(GetPrivateProfileIntA("Display1", "Value", 9, file), 9u);
}

TEST_F(BaseTest, RegistryInAnsiWithCaseInsensitiveNames) {
  HKEY k;
  ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Tool", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  // The last character lies outside ASCII, so the round trip through UTF-16 depends on the ANSI
  // conversion. The array is six bytes with its terminator, but only five are passed as the count.
  const char text[] = "Tool\x99";
  ASSERT_EQ(RegSetValueExA(k, "Name", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), 5), ERROR_SUCCESS);
  // Stored as UTF-16 without a terminator, because none was counted.
  auto raw = kernel.registry().get_binary(std::u16string(u"\\Registry\\User\\") + sim::nt::kCurrentUser + u"\\Software\\Tool", "name");
  ASSERT_TRUE(raw.has_value());
  // Five characters at two bytes each; a stored terminator would have made it 12.
  EXPECT_EQ(raw->size(), 10u);
  char out[8] = {};
  // cb carries the buffer size in and the data size out. The short call turns 3 into 5, which is
  // why it is set again before the next query.
  DWORD type = 0, cb = 3;
  EXPECT_EQ(RegQueryValueExA(k, "NAME", nullptr, &type, reinterpret_cast<BYTE*>(out), &cb), ERROR_MORE_DATA);
  EXPECT_EQ(cb, 5u);
  EXPECT_EQ(out[0], 0) << "nothing written to a short buffer";
  cb = sizeof out;
  ASSERT_EQ(RegQueryValueExA(k, "NAME", nullptr, &type, reinterpret_cast<BYTE*>(out), &cb), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  // The string is built from cb and not from a terminator, because the value was stored without
  // one.
  EXPECT_EQ(std::string(out, cb), std::string(text, 5));
  EXPECT_EQ(RegDeleteValueA(k, "nAmE"), ERROR_SUCCESS);
  EXPECT_EQ(RegQueryValueExA(k, "Name", nullptr, nullptr, nullptr, &cb), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegCloseKey(k), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(k), ERROR_INVALID_HANDLE);
  HKEY none;
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Nothing\\Here", 0, KEY_READ, &none), ERROR_FILE_NOT_FOUND);
}

TEST_F(BaseTest, ShellRecordsTrayRestartAndExecute) {
  NOTIFYICONDATAA nid{};
  nid.cbSize = 88;  // the 32-bit figure does not hold our handles
  EXPECT_FALSE(Shell_NotifyIconA(NIM_ADD, &nid));
  nid.cbSize = kNotifyIconDataSize;
  nid.uID = 1;
  nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  nid.uCallbackMessage = 0x8064;
  std::strcpy(nid.szTip, "Tilewain Multi-Monitor Configuration");
  ASSERT_TRUE(Shell_NotifyIconA(NIM_ADD, &nid));
  // A count of one also shows that the refused add above left no record.
  ASSERT_EQ(desktop.tray.size(), 1u);
  EXPECT_EQ(desktop.tray[0].tip, "Tilewain Multi-Monitor Configuration");
  // The prompt is fetched by ordinal: MAKEINTRESOURCEA passes the number in place of a name
  // pointer.
  auto prompt = reinterpret_cast<PFN_RestartPrompt>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("shell32.dll"), MAKEINTRESOURCEA(kShellRestartPromptOrdinal))));
  ASSERT_NE(prompt, nullptr);
  EXPECT_EQ(prompt(nullptr, u"Driver mode change\n\n", EWX_REBOOT), IDNO) << "no one to answer: No";
  ASSERT_EQ(desktop.restarts.size(), 1u);
  EXPECT_EQ(desktop.restarts[0].flags, EWX_REBOOT);
  EXPECT_EQ(desktop.restarts[0].answer, IDNO);
  // The user's answer, as the script's hook gives it (anything but Yes is No).
  std::u16string asked;
  // The hook holds a reference to the local string, so it must be replaced or cleared before that
  // string goes out of scope.
  desktop.hooks.restart = [&asked](const sim::user::RestartRecord& r) {
    asked = r.reason;
    return IDYES;
  };
  EXPECT_EQ(prompt(nullptr, u"Driver mode change\n\n", EWX_REBOOT), IDYES);
  EXPECT_EQ(asked, u"Driver mode change\n\n");
  // IDOK is not IDYES, so both the returned and the recorded answer become IDNO. The null reason
  // is accepted as well.
  desktop.hooks.restart = [](const sim::user::RestartRecord&) { return IDOK; };
  EXPECT_EQ(prompt(nullptr, nullptr, EWX_REBOOT), IDNO);
  desktop.hooks.restart = nullptr;
  ASSERT_EQ(desktop.restarts.size(), 3u);
  EXPECT_EQ(desktop.restarts[1].answer, IDYES);
  EXPECT_EQ(desktop.restarts[2].answer, IDNO);
  // The returned handle is really a status number; values of 32 or less mean failure, hence the
  // cast before comparing.
  EXPECT_EQ(reinterpret_cast<INT_PTR>(ShellExecuteA(nullptr, "open", "C:\\missing.chm", nullptr, nullptr, SW_SHOWNORMAL)),
            ERROR_FILE_NOT_FOUND);
}

TEST_F(BaseTest, FileDialogsTakeTheScriptsAnswerUnderTheirFlags) {
  kernel.files().write_file("C:\\Layouts\\two.dlf", std::vector<std::uint8_t>{'x'});
  char path[MAX_PATH] = {};
  OPENFILENAMEA ofn{};
  // A wrong structure size fails with its own extended error, and no scripted answer has been
  // queued for this call.
  ofn.lStructSize = 76;
  ofn.lpstrFile = path;
  ofn.nMaxFile = sizeof path;
  EXPECT_FALSE(GetOpenFileNameA(&ofn));
  EXPECT_EQ(CommDlgExtendedError(), CDERR_STRUCTSIZE);
  ofn.lStructSize = kOpenFileNameSize;
  ofn.Flags = OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_LONGNAMES;
  ofn.lpstrDefExt = "DLF";
  // Opening a missing file fails under OFN_FILEMUSTEXIST, while saving may name a new one. Saving
  // into a missing folder fails under OFN_PATHMUSTEXIST. A saved name without an extension gets
  // lpstrDefExt exactly as spelled, so "new" becomes "new.DLF".
  struct Case {
    bool save;
    std::optional<std::string> answer;  // nullopt: cancel
    BOOL result;
    std::string path;
  } cases[] = {{false, "C:\\Layouts\\two.dlf", TRUE, "C:\\Layouts\\two.dlf"},
               {false, "C:\\Layouts\\missing.dlf", FALSE, ""},
               {false, std::nullopt, FALSE, ""},
               {true, "C:\\Layouts\\new", TRUE, "C:\\Layouts\\new.DLF"},
               {true, "C:\\NoFolder\\new.dlf", FALSE, ""}};
  for (const Case& c : cases) {
    // The buffer is also an input, the initial file name, so the path left by the previous case is
    // cleared first.
    path[0] = 0;
    // The answer has to be queued before the dialog call, because that call returns only once the
    // dialog is finished.
    if (c.answer) script.answer_file(*c.answer);
    else script.cancel_file();
    EXPECT_EQ(c.save ? GetSaveFileNameA(&ofn) : GetOpenFileNameA(&ofn), c.result) << c.answer.value_or("cancel");
    if (c.result) {
      EXPECT_EQ(std::string(path), c.path);
    }
  }
  // A buffer too small: the error, and the size needed in its first two bytes.
  char small[8];
  ofn.lpstrFile = small;
  ofn.nMaxFile = sizeof small;
  script.answer_file("C:\\Layouts\\two.dlf");
  EXPECT_FALSE(GetOpenFileNameA(&ofn));
  EXPECT_EQ(CommDlgExtendedError(), FNERR_BUFFERTOOSMALL);
  WORD need;
  std::memcpy(&need, small, 2);
  EXPECT_EQ(need, 19);  // 18 characters and the terminator
}

LRESULT Plain(HWND h, UINT m, WPARAM w, LPARAM l) { return DefWindowProcA(h, m, w, l); }

// Packs both answers into one exit code: IDNO is 7 and IDOK is 1, so the run below ends with 701.
int BoxMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  const int a = MessageBoxA(nullptr, "Did the test pattern display correctly?", "Tilewain Test Mode",
                            MB_YESNO | MB_ICONQUESTION);
  const int b = MessageBoxA(nullptr, "This program requires Windows 2000 or greater", "Load Error", MB_ICONEXCLAMATION);
  return a * 100 + b;
}

TEST_F(BaseTest, MessageBoxesAreModalDialogsTheScriptAnswers) {
  sim::user::ProgramLaunch launch;
  launch.entry = BoxMain;
  // When start returns, the program is still inside its first MessageBoxA, so the box can be found
  // and answered from here.
  sim::user::Program* p = script.start(launch);
  ASSERT_NE(p, nullptr);
  HWND box = Script::message_box();
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(Script::text(box), "Tilewain Test Mode");
  ASSERT_TRUE(Script::write_png(box, Picture("message-box")));
  // A refused answer leaves the box open, which lets the IDNO after it succeed.
  EXPECT_FALSE(script.answer_box(IDCANCEL)) << "a Yes/No box has no Cancel button";
  ASSERT_TRUE(script.answer_box(IDNO));
  // The second box: Escape answers its lone OK.
  ASSERT_NE(Script::message_box(), nullptr);
  script.key(VK_ESCAPE);
  EXPECT_EQ(sim::user::WaitProgram(p), IDNO * 100 + IDOK);
  ASSERT_EQ(desktop.boxes.size(), 2u);
  EXPECT_EQ(desktop.boxes[0].style, MB_YESNO | MB_ICONQUESTION);
  EXPECT_EQ(desktop.boxes[0].answer, IDNO);
  EXPECT_EQ(desktop.boxes[1].caption, "Load Error");
  (void)Plain;
}

}  // namespace

LRESULT PlainProc(HWND h, UINT m, WPARAM w, LPARAM l) { return DefWindowProcA(h, m, w, l); }

TEST_F(BaseTest, ClassesGoOnlyWhenNoWindowUsesThemAndTheirAtomsNameThem) {
  WNDCLASSA wc{};
  wc.lpfnWndProc = PlainProc;
  wc.lpszClassName = "Panel";
  const ATOM atom = RegisterClassA(&wc);
  ASSERT_NE(atom, 0);
  // MAKEINTATOM passes the atom where a class name pointer is expected; the window still reports
  // the class by its registered name.
  HWND a = CreateWindowExA(0, MAKEINTATOM(atom), "by atom", WS_POPUP, 0, 0, 20, 20, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(a, nullptr);
  char name[16] = {};
  EXPECT_EQ(GetClassNameA(a, name, sizeof name), 5);
  EXPECT_STREQ(name, "Panel");

  // A live window keeps its class; the refusal says why.
  SetLastError(0);
  // The lookup ignores case, so "panel" does find the class and the refusal comes from the live
  // window. Destroying that window first is what lets the next removal succeed.
  EXPECT_FALSE(UnregisterClassA("panel", nullptr));
  EXPECT_EQ(GetLastError(), ERROR_CLASS_HAS_WINDOWS);
  ASSERT_TRUE(DestroyWindow(a));
  EXPECT_TRUE(UnregisterClassA(MAKEINTATOM(atom), nullptr));
  EXPECT_FALSE(UnregisterClassA("Panel", nullptr));
  EXPECT_EQ(GetLastError(), ERROR_CLASS_DOES_NOT_EXIST);
  EXPECT_EQ(CreateWindowExA(0, "Panel", "", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(GetClassNameA(a, name, sizeof name), 0);  // the dead handle is refused, not read through

  // Registered again, the name works and a stale atom names nothing else.
  const ATOM again = RegisterClassA(&wc);
  ASSERT_NE(again, 0);
  // The new registration gets a different atom, so the old one cannot silently name the new class.
  EXPECT_NE(again, atom);
  EXPECT_EQ(CreateWindowExA(0, MAKEINTATOM(atom), "", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_CLASS_DOES_NOT_EXIST);
  HWND b = CreateWindowExA(0, "PANEL", "", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
  EXPECT_NE(b, nullptr);
  DestroyWindow(b);
  // System classes are not the caller's to remove.
  EXPECT_FALSE(UnregisterClassA("Button", nullptr));
}

TEST_F(BaseTest, AWindowKeepsItsClassesExtraBytesAndRefusesOffsetsOutsideThem) {
  WNDCLASSA wc{};
  wc.lpfnWndProc = PlainProc;
  wc.lpszClassName = "WithExtra";
  // Sixteen bytes give two pointer-sized slots, at offsets 0 and 8.
  wc.cbWndExtra = 16;
  ASSERT_TRUE(RegisterClassA(&wc));
  HWND h = CreateWindowExA(0, "WithExtra", "", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(GetWindowLongPtrA(h, 8), 0) << "zero at creation";
  // The setter returns the previous value, which is 0 in a fresh slot.
  EXPECT_EQ(SetWindowLongPtrA(h, 0, 0x1122334455667788), 0);
  EXPECT_EQ(SetWindowLongPtrA(h, 8, -5), 0);
  EXPECT_EQ(GetWindowLongPtrA(h, 0), 0x1122334455667788);
  EXPECT_EQ(GetWindowLongPtrA(h, 8), -5);
  EXPECT_EQ(GetWindowLongA(h, 0), static_cast<LONG>(0x55667788)) << "four bytes at the offset";
  // Offset 12 is the upper half of the slot holding -5, all one bits, so the old value reads as
  // -1. Writing 7 there leaves the lower half 0xFFFFFFFB in place, and the whole slot becomes
  // 0x7FFFFFFFB.
  EXPECT_EQ(SetWindowLongA(h, 12, 7), -1);
  EXPECT_EQ(GetWindowLongA(h, 12), 7);
  EXPECT_EQ(GetWindowLongPtrA(h, 8), (LONG_PTR{7} << 32) | 0xFFFFFFFB);

  // An offset is good only if the whole value fits in the 16 bytes: a pointer at 9 would end at
  // 17, and so would a long at 13. Unknown negative indexes get a different error from offsets
  // past the end.
  struct Bad {
    const char* what;
    int index;
    bool pointer;
    LONG error;
  } bad[] = {{"a pointer running past the end", 9, true, ERROR_INVALID_INDEX},
             {"a pointer just past the end", 16, true, ERROR_INVALID_INDEX},
             {"a long running past the end", 13, false, ERROR_INVALID_INDEX},
             {"far past the end", 0x7FFFFFF0, true, ERROR_INVALID_INDEX},
             {"an unknown negative index", -100, true, ERROR_INVALID_PARAMETER}};
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.what);
    // Zero can also be a genuine stored value, so the last error is cleared before each call to
    // show that the call itself set it.
    SetLastError(0);
    EXPECT_EQ(b.pointer ? SetWindowLongPtrA(h, b.index, 1) : SetWindowLongA(h, b.index, 1), 0);
    EXPECT_EQ(GetLastError(), b.error);
    SetLastError(0);
    EXPECT_EQ(b.pointer ? GetWindowLongPtrA(h, b.index) : GetWindowLongA(h, b.index), 0);
    EXPECT_EQ(GetLastError(), b.error);
  }
  EXPECT_EQ(GetWindowLongPtrA(h, 0), 0x1122334455667788) << "refused writes changed nothing";
  DestroyWindow(h);

  wc.lpszClassName = "TooMuchExtra";
  // Too many extra bytes are refused at registration, so no class comes into being; the 16 used
  // above were accepted.
  wc.cbWndExtra = 41;
  SetLastError(0);
  EXPECT_EQ(RegisterClassA(&wc), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}
