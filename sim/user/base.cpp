// The base services: last error, modules and version, atoms, profile files on drive C:, sleeping in virtual
// time, the process heap in the process's user range, the registry by key handle, and resources.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>

#include "nt/clock.h"
#include "nt/dispatcher.h"
#include "nt/files.h"
#include "nt/host_threads.h"
#include "nt/kernel.h"
#include "nt/physmem.h"
#include "nt/process.h"
#include "nt/registry.h"
#include "nt/user_space.h"
#include "user/desktop.h"
#include "user/gdi.h"
#include "user/program.h"

namespace sim::user {

namespace {

thread_local DWORD t_last_error = 0;
// The variable is thread-local, so the reset clears the value of whichever thread runs it and
// leaves the others alone.
const sim::nt::ThreadReset kResetLastError([] { t_last_error = 0; });

// ---- profile files ----

std::string ProfilePath(LPCSTR file) {
  // No file name means win.ini.
  std::string f = file ? file : "win.ini";
  // A path counts as absolute when its second character is a colon and more follows. "app.ini"
  // becomes C:\WINDOWS\app.ini, and so does any relative path with folders in it.
  const bool absolute = f.size() > 2 && f[1] == ':';
  return absolute ? f : "C:\\WINDOWS\\" + f;
}

// Sections and their keys in file order. Vectors rather than maps keep that order when the file is
// written back, and lookups take the first match.
struct Ini {
  std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> sections;
};

std::string Trim(std::string s) {
  // Carriage returns count as blanks because ReadIni splits at line feeds only, leaving one at the
  // end of each CRLF line.
  auto sp = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!s.empty() && sp(s.back())) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && sp(s[i])) ++i;
  return s.substr(i);
}

Ini ReadIni(const std::string& path) {
  Ini ini;
  auto data = sim::nt::Kernel::current().files().read_file(path);
  // A file that cannot be read counts as one without sections, which lets
  // WritePrivateProfileStringA start a new one.
  if (!data) return ini;
  std::string text(data->begin(), data->end());
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string line = Trim(text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
    // After the last line pos goes one past the size, which ends the loop. Text ending in a line
    // feed gives one more empty line, skipped below.
    pos = nl == std::string::npos ? text.size() + 1 : nl + 1;
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      std::size_t e = line.find(']');
      // Takes what stands between the brackets: in "[abc]" the closing one is at index 4, so 3
      // characters are read. Without a closing bracket the rest of the line is the name.
      ini.sections.push_back({Trim(line.substr(1, e == std::string::npos ? std::string::npos : e - 1)), {}});
      continue;
    }
    // Keys ahead of the first section header belong to nothing and are dropped.
    if (ini.sections.empty()) continue;
    std::size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    // Split at the first equals sign, so "a=b=c" gives key "a" and value "b=c".
    ini.sections.back().second.push_back({Trim(line.substr(0, eq)), Trim(line.substr(eq + 1))});
  }
  return ini;
}

// Rewrites the whole file from the parsed form, with CRLF line ends.
bool WriteIni(const std::string& path, const Ini& ini) {
  std::string out;
  for (auto& [name, keys] : ini.sections) {
    out += "[" + name + "]\r\n";
    for (auto& [k, v] : keys) out += k + "=" + v + "\r\n";
  }
  return sim::nt::Kernel::current().files().write_file(path, std::vector<std::uint8_t>(out.begin(), out.end()));
}

// Compares names without regard to case. If a section appears twice and the first lacks the key,
// the search goes on into the second. The result points into ini, so it is valid only while that
// object lives unchanged.
const std::string* IniFind(const Ini& ini, const std::string& sec, const std::string& key) {
  for (auto& [name, keys] : ini.sections) {
    if (Lower(name) != Lower(sec)) continue;
    for (auto& [k, v] : keys)
      if (Lower(k) == Lower(key)) return &v;
  }
  return nullptr;
}

// ---- registry ----

constexpr std::uintptr_t kHkcr = 0x80000000, kHkcu = 0x80000001, kHklm = 0x80000002, kHku = 0x80000003;

// Also serves as the test for a predefined root: no value means the key should be an ordinary
// handle.
std::optional<std::u16string> RootPath(HKEY k) {
  switch (reinterpret_cast<std::uintptr_t>(k)) {
    case kHkcr: return u"\\Registry\\Machine\\Software\\Classes";
    case kHkcu: return std::u16string(u"\\Registry\\User\\") + sim::nt::kCurrentUser;
    case kHklm: return u"\\Registry\\Machine";
    case kHku: return u"\\Registry\\User";
  }
  return std::nullopt;
}

// Translates registry statuses to Win32 codes. A missing key, path or value becomes
// ERROR_FILE_NOT_FOUND, and statuses not listed become ERROR_INVALID_PARAMETER.
LSTATUS FromStatus(NTSTATUS s) {
  if (NT_SUCCESS(s)) return ERROR_SUCCESS;
  if (s == STATUS_OBJECT_NAME_NOT_FOUND || s == STATUS_OBJECT_PATH_NOT_FOUND) return ERROR_FILE_NOT_FOUND;
  if (s == STATUS_ACCESS_DENIED) return ERROR_ACCESS_DENIED;
  if (s == STATUS_INVALID_HANDLE) return ERROR_INVALID_HANDLE;
  return ERROR_INVALID_PARAMETER;
}

// Opens, and with create also makes, a subkey of either a predefined root or an open handle. The
// handle stored in out on success is a new one that the caller must close.
NTSTATUS OpenSub(HKEY root, LPCSTR sub, ACCESS_MASK access, bool create, HANDLE* out) {
  sim::nt::Registry& r = sim::nt::Kernel::current().registry();
  // A null subkey means the root key itself.
  std::u16string path = FromAnsi(sub ? sub : "");
  while (!path.empty() && path.front() == u'\\') path.erase(path.begin());
  if (auto rp = RootPath(root)) {
    // Predefined roots are turned into full paths: HKLM with "\Software\X" becomes
    // \Registry\Machine\Software\X, the leading backslash having been stripped above.
    std::u16string full = *rp + (path.empty() ? u"" : u"\\" + path);
    if (create) {
      NTSTATUS s = r.create_key(full);
      if (!NT_SUCCESS(s)) return s;
    }
    return r.open_key(nullptr, full, access, out);
  }
  if (!sim::nt::Registry::is_key_handle(root)) return STATUS_INVALID_HANDLE;
  if (create && !path.empty()) {
    // Create each missing component below the handle.
    HANDLE cur = nullptr;
    // Opens a second handle to the root, so that the loop can close cur at each step without
    // closing the caller's own handle.
    NTSTATUS s = r.open_key(root, u"", access, &cur);
    if (!NT_SUCCESS(s)) return s;
    std::size_t i = 0;
    // For "A\B" the first pass creates A and moves i to 2, the second creates B below it and moves
    // i to 4, past the size of 3. The last handle opened is the result.
    while (i <= path.size()) {
      std::size_t j = path.find(u'\\', i);
      if (j == std::u16string::npos) j = path.size();
      HANDLE next = nullptr;
      s = r.create_key(cur, path.substr(i, j - i), access, 0, &next);
      // The parent is closed before the status is checked, so a failure leaves no handle open.
      // Keys already created stay in the registry.
      r.close_handle(cur);
      if (!NT_SUCCESS(s)) return s;
      cur = next;
      i = j + 1;
    }
    *out = cur;
    return STATUS_SUCCESS;
  }
  return r.open_key(root, path, access, out);
}

// Gives the value functions a real handle for any key. When temp comes back true, the handle was
// opened here for a predefined root and the caller must close it; otherwise it belongs to the
// program and must stay open.
HANDLE KeyHandle(HKEY k, LSTATUS* err, bool* temp) {
  *temp = false;
  if (RootPath(k)) {
    HANDLE h = nullptr;
    NTSTATUS s = OpenSub(k, "", KEY_ALL_ACCESS, false, &h);
    if (!NT_SUCCESS(s)) {
      *err = FromStatus(s);
      return nullptr;
    }
    *temp = true;
    return h;
  }
  return k;
}

}  // namespace

}  // namespace sim::user

using namespace sim::user;

namespace {

int RestartPrompt(HWND owner, LPCWSTR reason, DWORD flags) {
  Desktop& d = Desktop::current();
  // Copies the reason text, since the record stays in the desktop's list after the caller's string
  // may be gone.
  RestartRecord record{owner, reason ? std::u16string(reason) : std::u16string(), flags};
  std::function<int(const RestartRecord&)> answer;
  {
    std::lock_guard lk(d.mu);
    // The hook is copied under the lock and called after it is released, so it can take the
    // desktop's lock itself without deadlocking.
    answer = d.hooks.restart;
  }
  // The machine is never restarted from here: whoever runs it sees the answer in the record.
  record.answer = answer && answer(record) == IDYES ? IDYES : IDNO;
  std::lock_guard lk(d.mu);
  d.restarts.push_back(record);
  return record.answer;
}

// Fixed handle values for the system modules. They are compared as numbers, unlike a program's
// handle, which is the address of its Module.
constexpr std::uintptr_t kShellModule = 0x7C9C0000;
constexpr std::uintptr_t kUserModule = 0x77D40000;
constexpr std::uintptr_t kKernelModule = 0x7C800000;

}  // namespace

extern "C" {

DWORD GetLastError() { return t_last_error; }
void SetLastError(DWORD code) { t_last_error = code; }

// A null handle means the current program. Any other handle is compared with the module addresses
// of known programs and is not dereferenced, so an unknown value simply leaves the path empty.
DWORD GetModuleFileNameA(HMODULE m, LPSTR out, DWORD n) {
  Program* p = CurrentProgram();
  std::string path;
  if (!m && p) path = p->module.path;
  else if (m && p && reinterpret_cast<Module*>(m) == &p->module) path = p->module.path;
  else {
    for (Program* q : Programs())
      if (reinterpret_cast<Module*>(m) == &q->module) path = q->module.path;
  }
  if (path.empty() || !out || n == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // A path that does not fit is cut and terminated, and the result is the buffer size. Ten
  // characters with n of 8 store seven and a zero and return 8; on success the length excludes the
  // zero.
  if (path.size() + 1 > n) {
    std::memcpy(out, path.data(), n - 1);
    out[n - 1] = 0;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return n;
  }
  std::memcpy(out, path.c_str(), path.size() + 1);
  return static_cast<DWORD>(path.size());
}

HMODULE GetModuleHandleA(LPCSTR name) {
  if (!name) {
    Program* p = CurrentProgram();
    return p ? reinterpret_cast<HMODULE>(&p->module) : nullptr;
  }
  // Matches regardless of case, with or without the .dll ending. A name that includes a folder is
  // not recognised.
  std::string n = Lower(name);
  if (n == "shell32.dll" || n == "shell32") return reinterpret_cast<HMODULE>(kShellModule);
  if (n == "user32.dll" || n == "user32") return reinterpret_cast<HMODULE>(kUserModule);
  if (n == "kernel32.dll" || n == "kernel32") return reinterpret_cast<HMODULE>(kKernelModule);
  SetLastError(ERROR_FILE_NOT_FOUND);
  return nullptr;
}

// Nothing is loaded and no reference is counted: the result is the same handle GetModuleHandleA
// gives, which is why FreeLibrary has nothing to undo.
HMODULE LoadLibraryA(LPCSTR name) { return name ? GetModuleHandleA(name) : nullptr; }
BOOL FreeLibrary(HMODULE) { return TRUE; }

FARPROC GetProcAddress(HMODULE m, LPCSTR name) {
  // The one function served is asked for by ordinal. IS_INTRESOURCE confirms that name carries a
  // number, so it is not read as a string.
  if (reinterpret_cast<std::uintptr_t>(m) == kShellModule && IS_INTRESOURCE(name) &&
      reinterpret_cast<std::uintptr_t>(name) == kShellRestartPromptOrdinal)
    return reinterpret_cast<FARPROC>(reinterpret_cast<void*>(&RestartPrompt));
  SetLastError(ERROR_INVALID_PARAMETER);
  return nullptr;
}

BOOL GetVersionExA(LPOSVERSIONINFOA v) {
  // The size must match exactly, so the caller has to set it before the call.
  if (!v || v->dwOSVersionInfoSize != sizeof(OSVERSIONINFOA)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  Desktop& d = Desktop::current();
  std::lock_guard lk(d.mu);
  *v = d.version;
  return TRUE;
}

ATOM GlobalAddAtomA(LPCSTR s) {
  if (!s) return 0;
  // An integer atom is its own value and takes no entry in the table, so it has no reference
  // count.
  if (IS_INTRESOURCE(s)) return static_cast<ATOM>(reinterpret_cast<std::uintptr_t>(s));
  const std::string name = s;
  if (name.empty() || name.size() > 255) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  Desktop& d = Desktop::current();
  std::lock_guard lk(d.mu);
  // Adding a known name, whatever its case, raises its count and returns the same atom. The
  // spelling of the first add is kept.
  for (auto& [a, at] : d.atoms)
    if (Lower(at.name) == Lower(name)) {
      ++at.refs;
      return a;
    }
  // Takes the lowest free number from 0xC000 up. With 0xC000 and 0xC001 in use the next is 0xC002,
  // but once 0xC000 is deleted that number is given out again.
  ATOM a = 0xC000;
  while (d.atoms.count(a)) ++a;
  d.atoms[a] = Desktop::Atom{name, 1};
  return a;
}

// Finding an atom takes no reference, so it must not be paired with GlobalDeleteAtom.
ATOM GlobalFindAtomA(LPCSTR s) {
  if (!s) return 0;
  Desktop& d = Desktop::current();
  std::lock_guard lk(d.mu);
  for (auto& [a, at] : d.atoms)
    if (Lower(at.name) == Lower(s)) return a;
  return 0;
}

UINT GlobalGetAtomNameA(ATOM a, LPSTR out, int n) {
  if (!out || n <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  Desktop& d = Desktop::current();
  std::lock_guard lk(d.mu);
  auto it = d.atoms.find(a);
  if (it == d.atoms.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  const std::string& s = it->second.name;
  // Leaves room for the terminator: a long name is cut at n - 1 characters, and the returned count
  // excludes the zero.
  const int len = std::min<int>(static_cast<int>(s.size()), n - 1);
  std::memcpy(out, s.data(), len);
  out[len] = 0;
  return static_cast<UINT>(len);
}

ATOM GlobalDeleteAtom(ATOM a) {
  Desktop& d = Desktop::current();
  std::lock_guard lk(d.mu);
  auto it = d.atoms.find(a);
  // Failure is reported by returning the atom itself; 0 means success.
  if (it == d.atoms.end()) return a;
  // The name disappears with its last reference, so each GlobalAddAtomA needs its own delete.
  if (--it->second.refs <= 0) d.atoms.erase(it);
  return 0;
}

UINT GetPrivateProfileIntA(LPCSTR app, LPCSTR key, INT def, LPCSTR file) {
  if (!app || !key) return static_cast<UINT>(def);
  Ini ini = ReadIni(ProfilePath(file));
  const std::string* v = IniFind(ini, app, key);
  if (!v) return static_cast<UINT>(def);
  // A sign and the leading digits; anything else reads as 0.
  const char* p = v->c_str();
  bool neg = false;
  if (*p == '-' || *p == '+') neg = *p == '-', ++p;
  long long n = 0;
  while (*p >= '0' && *p <= '9') {
    n = n * 10 + (*p++ - '0');
    // Capping after each digit keeps the next multiplication far from overflow, however long the
    // number is.
    if (n > 0xFFFFFFFFll) n = 0xFFFFFFFFll;
  }
  // Negative values wrap to unsigned, so "-1" returns 0xFFFFFFFF. "12abc" reads as 12 and "0x10"
  // as 0.
  return static_cast<UINT>(neg ? -n : n);
}

DWORD GetPrivateProfileStringA(LPCSTR app, LPCSTR key, LPCSTR def, LPSTR out, DWORD n, LPCSTR file) {
  if (!out || n == 0) return 0;
  Ini ini = ReadIni(ProfilePath(file));
  std::string value;
  if (!app || !key) {
    // The section names (or a section's keys), each ending with a zero, the list with another.
    for (auto& [name, keys] : ini.sections) {
      if (!app) value += name + '\0';
      else if (Lower(name) == Lower(app))
        for (auto& kv : keys) value += kv.first + '\0';
    }
    // The extra byte is the zero that ends the list. If the list does not fit, it is cut and ended
    // with two zeros: n of 10 stores 8 bytes, zeros at 8 and 9, and returns 8.
    if (value.size() + 1 > n) {
      std::memcpy(out, value.data(), n >= 2 ? n - 2 : 0);
      if (n >= 2) out[n - 2] = 0;
      out[n - 1] = 0;
      return n - 2;
    }
    std::memcpy(out, value.data(), value.size());
    out[value.size()] = 0;
    return static_cast<DWORD>(value.size() ? value.size() : 0);
  }
  const std::string* v = IniFind(ini, app, key);
  // The default is used only when the key is missing; a key with an empty value returns an empty
  // string.
  value = v ? *v : (def ? Trim(def) : "");
  // Removes one pair of matching quotes, so "a b" in quotes loses them. The length test stops a
  // lone quote from being taken as both ends.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
    value = value.substr(1, value.size() - 2);
  const DWORD len = std::min<DWORD>(static_cast<DWORD>(value.size()), n - 1);
  std::memcpy(out, value.data(), len);
  out[len] = 0;
  return len;
}

BOOL WritePrivateProfileStringA(LPCSTR app, LPCSTR key, LPCSTR value, LPCSTR file) {
  if (!app) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const std::string path = ProfilePath(file);
  Ini ini = ReadIni(path);
  auto sec = std::find_if(ini.sections.begin(), ini.sections.end(), [&](auto& s) { return Lower(s.first) == Lower(app); });
  // A null key removes the whole section.
  if (!key) {
    if (sec != ini.sections.end()) ini.sections.erase(sec);
    return WriteIni(path, ini) ? TRUE : FALSE;
  }
  if (sec == ini.sections.end()) {
    // Removing a key from a section that does not exist succeeds without touching the file.
    if (!value) return TRUE;
    ini.sections.push_back({app, {}});
    // The iterator must be taken again, because push_back may have moved the sections.
    sec = ini.sections.end() - 1;
  }
  auto& keys = sec->second;
  auto it = std::find_if(keys.begin(), keys.end(), [&](auto& kv) { return Lower(kv.first) == Lower(key); });
  // A null value removes the key. Otherwise an existing key keeps its place and spelling and gets
  // the new value, and a new key goes to the end of its section.
  if (!value) {
    if (it != keys.end()) keys.erase(it);
  } else if (it != keys.end()) {
    it->second = value;
  } else {
    keys.push_back({key, value});
  }
  if (!WriteIni(path, ini)) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  return TRUE;
}

HFILE OpenFile(LPCSTR name, OFSTRUCT* of, UINT style) {
  if (!name || !of) return HFILE_ERROR;
  // Cleared before the checks below, so a failed call leaves a zeroed structure apart from its
  // size and any error code. It also supplies the terminator that strncpy omits for a long name.
  std::memset(of, 0, sizeof *of);
  of->cBytes = sizeof(OFSTRUCT);
  const bool exists = sim::nt::Kernel::current().files().read_file(name).has_value();
  if (!(style & OF_EXIST)) return HFILE_ERROR;  // only existence checks are served
  if (!exists) {
    of->nErrCode = ERROR_FILE_NOT_FOUND;
    return HFILE_ERROR;
  }
  std::strncpy(of->szPathName, name, OFS_MAXPATHNAME - 1);
  // Says only that the file exists: no file is open behind this number.
  return 1;
}

void Sleep(DWORD ms) {
  Desktop* d = Desktop::get();
  // The hook runs before the thread is marked as sleeping and without the desktop's lock.
  if (d && d->hooks.sleep) d->hooks.sleep(ms);
  UThread* me = d ? d->thread() : nullptr;
  if (me) {
    std::lock_guard lk(d->mu);
    // Set under the lock and followed by the event, so whoever waits on idle_changed can look at
    // this thread again. The lock is released before the delay; holding it would block other users
    // of the desktop for the whole sleep.
    me->sleeping = true;
    KeSetEvent(&d->idle_changed, 0, FALSE);
  }
  // The deadline is in virtual nanoseconds. The count is widened first because 5000 ms is already
  // 5,000,000,000 ns, more than 32 bits hold.
  sim::nt::Kernel::current().dispatcher().delay_until(sim::nt::Kernel::current().clock().now_ns() + std::uint64_t{ms} * 1'000'000);
  if (me) {
    std::lock_guard lk(d->mu);
    me->sleeping = false;
  }
}

// Milliseconds of virtual time, cut to 32 bits, so the count starts over after about 49.7 days.
DWORD GetTickCount() { return static_cast<DWORD>(sim::nt::Kernel::current().clock().now_ns() / 1'000'000); }

// A fixed token that HeapAlloc and HeapFree compare with; nothing is read through it.
HANDLE GetProcessHeap() { return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(0x00140000)); }

LPVOID HeapAlloc(HANDLE heap, DWORD, SIZE_T bytes) {
  // Zero bytes gives null, and 256 MiB is the largest block accepted.
  if (heap != GetProcessHeap() || bytes == 0 || bytes > (256u << 20)) return nullptr;
  // Pages of the process's user range, always zeroed.
  const std::uint32_t pid = sim::nt::Kernel::current().processes().current_pid();
  void* p = sim::nt::Kernel::current().phys().user().allocate(pid, bytes);
  if (p) {
    // Each block is also listed with the program that allocated it; HeapFree takes it off the list
    // again.
    if (Program* prog = CurrentProgram()) prog->heap.push_back(p);
  }
  return p;
}

BOOL HeapFree(HANDLE heap, DWORD, LPVOID mem) {
  if (heap != GetProcessHeap() || !mem) return FALSE;
  // The block must be freed successfully before its entry goes, so a refused free leaves the
  // program's list unchanged.
  if (!sim::nt::Kernel::current().phys().user().free(sim::nt::Kernel::current().processes().current_pid(), mem)) return FALSE;
  if (Program* prog = CurrentProgram()) std::erase(prog->heap, mem);
  return TRUE;
}

DWORD GetCurrentProcessId() { return sim::nt::Kernel::current().processes().current_pid(); }
DWORD GetCurrentThreadId() { return Desktop::current().thread()->tid; }

LSTATUS RegOpenKeyExA(HKEY root, LPCSTR sub, DWORD, REGSAM access, PHKEY out) {
  if (!out) return ERROR_INVALID_PARAMETER;
  HANDLE h = nullptr;
  // An access mask of 0 means KEY_READ here, whereas RegCreateKeyExA uses KEY_ALL_ACCESS. The
  // output handle is written on success only.
  NTSTATUS s = OpenSub(root, sub, access ? access : KEY_READ, false, &h);
  if (!NT_SUCCESS(s)) return FromStatus(s);
  *out = static_cast<HKEY>(h);
  return ERROR_SUCCESS;
}

LSTATUS RegCreateKeyExA(HKEY root, LPCSTR sub, DWORD, LPSTR, DWORD, REGSAM access, void*, PHKEY out, LPDWORD disp) {
  if (!out || !sub) return ERROR_INVALID_PARAMETER;
  HANDLE h = nullptr;
  NTSTATUS s = OpenSub(root, sub, access ? access : KEY_ALL_ACCESS, true, &h);
  if (!NT_SUCCESS(s)) return FromStatus(s);
  *out = static_cast<HKEY>(h);
  if (disp) *disp = 1;
  return ERROR_SUCCESS;
}

LSTATUS RegQueryValueExA(HKEY k, LPCSTR name, LPDWORD, LPDWORD type, LPBYTE data, LPDWORD cb) {
  if (data && !cb) return ERROR_INVALID_PARAMETER;
  LSTATUS err = ERROR_SUCCESS;
  bool temp;
  HANDLE h = KeyHandle(k, &err, &temp);
  if (!h) return err;
  sim::nt::RegValue v;
  NTSTATUS s = sim::nt::Kernel::current().registry().query_value(h, FromAnsi(name ? name : ""), &v);
  // Closed before the status is checked, so a failed query does not leave the temporary handle
  // open.
  if (temp) sim::nt::Kernel::current().registry().close_handle(h);
  if (!NT_SUCCESS(s)) return FromStatus(s);
  std::vector<BYTE> bytes = v.data;
  // Text is stored as UTF-16 but returned as ANSI, and sizes are reported in converted bytes: "ab"
  // with its terminator is 6 bytes in the registry and 3 to the caller.
  if (v.type == REG_SZ || v.type == REG_EXPAND_SZ || v.type == REG_MULTI_SZ) {
    // Halving the size drops an odd last byte, so the copy below stays within both buffers.
    std::u16string u(v.data.size() / 2, u'\0');
    std::memcpy(u.data(), v.data.data(), u.size() * 2);
    std::string a = ToAnsi(u);
    bytes.assign(a.begin(), a.end());
  }
  if (type) *type = v.type;
  if (!cb) return ERROR_SUCCESS;
  // The capacity must be read before the next line replaces it with the size needed. That size is
  // reported even with ERROR_MORE_DATA, so the caller can retry with a larger buffer.
  const DWORD have = *cb;
  *cb = static_cast<DWORD>(bytes.size());
  // No buffer means the caller is asking for the size, which is already stored.
  if (!data) return ERROR_SUCCESS;
  if (bytes.size() > have) return ERROR_MORE_DATA;
  std::memcpy(data, bytes.data(), bytes.size());
  return ERROR_SUCCESS;
}

LSTATUS RegSetValueExA(HKEY k, LPCSTR name, DWORD, DWORD type, const BYTE* data, DWORD cb) {
  if (!data && cb) return ERROR_INVALID_PARAMETER;
  LSTATUS err = ERROR_SUCCESS;
  bool temp;
  HANDLE h = KeyHandle(k, &err, &temp);
  if (!h) return err;
  std::vector<std::uint8_t> bytes(data, data + cb);
  if (type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ) {
    // Stored as UTF-16, exactly the characters given (a terminator only if the caller counted one).
    std::u16string u = FromAnsi(std::string_view(reinterpret_cast<const char*>(data), cb));
    bytes.resize(u.size() * 2);
    std::memcpy(bytes.data(), u.data(), bytes.size());
  }
  // A null name addresses the key's unnamed value.
  NTSTATUS s = sim::nt::Kernel::current().registry().set_value(h, FromAnsi(name ? name : ""), type, bytes);
  if (temp) sim::nt::Kernel::current().registry().close_handle(h);
  return FromStatus(s);
}

LSTATUS RegDeleteValueA(HKEY k, LPCSTR name) {
  LSTATUS err = ERROR_SUCCESS;
  bool temp;
  HANDLE h = KeyHandle(k, &err, &temp);
  if (!h) return err;
  NTSTATUS s = sim::nt::Kernel::current().registry().delete_value(h, FromAnsi(name ? name : ""));
  if (temp) sim::nt::Kernel::current().registry().close_handle(h);
  return FromStatus(s);
}

LSTATUS RegCloseKey(HKEY k) {
  // Predefined roots have no handle behind them, so closing one succeeds and does nothing.
  if (RootPath(k)) return ERROR_SUCCESS;
  return sim::nt::Kernel::current().registry().close_handle(k) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

// ---- resources ----

HANDLE LoadImageA(HINSTANCE inst, LPCSTR name, UINT type, int, int, UINT) {
  // Without an instance, numeric ids from 32512 up mean the system's own images; other requests go
  // to the program's resources.
  if (!inst && IS_INTRESOURCE(name) && reinterpret_cast<std::uintptr_t>(name) >= 32512) {
    if (type == IMAGE_ICON) return SystemIconFor(name);
    // The system's cursors: recorded by id only, one shared handle each (so a program can compare them).
    Desktop& d = Desktop::current();
    std::lock_guard lk(d.mu);
    // The lookup adds an empty entry on first use. Filling it under the same lock ensures that two
    // threads asking for one cursor get one handle.
    HANDLE& shared = d.system_cursors[reinterpret_cast<std::uintptr_t>(name)];
    if (!shared) {
      auto o = std::make_unique<GdiObject>();
      o->kind = GdiKind::Icon;
      o->cx = o->cy = 32;
      o->argb.assign(32 * 32, 0);
      // Marks the object as shared, so DestroyIcon reports success but keeps it for other users.
      o->stock = true;
      shared = AddObject(std::move(o));
    }
    return shared;
  }
  const PROGRAM_RESOURCES* res = ResourcesOf(inst);
  // Only numeric resource ids are served; a name given as a string is refused.
  if (!res || !IS_INTRESOURCE(name)) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
  }
  const WORD id = static_cast<WORD>(reinterpret_cast<std::uintptr_t>(name));
  for (std::size_t i = 0; i < res->imageCount; ++i) {
    const IMAGE_RESOURCE& r = res->images[i];
    if (r.id != id || r.type != type) continue;
    // An entry of unusable size or without pixels ends the search and reports the resource as
    // missing, even if a later entry has the same id.
    if (r.cx <= 0 || r.cy <= 0 || r.cx > 1024 || r.cy > 1024 || !r.pixels) break;
    auto o = std::make_unique<GdiObject>();
    o->kind = GdiKind::Icon;
    o->cx = r.cx, o->cy = r.cy;
    // The pixels are copied, one element per pixel, so the object does not depend on the program's
    // resource data. At the 1024 by 1024 limit that is 1,048,576 elements.
    o->argb.assign(r.pixels, r.pixels + static_cast<std::size_t>(r.cx) * r.cy);
    o->hot = r.hotSpot;
    // Each load of a program's image makes a new object, unlike the shared system cursors, so the
    // caller must destroy each one.
    return AddObject(std::move(o));
  }
  SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
  return nullptr;
}

HICON LoadIconA(HINSTANCE inst, LPCSTR name) { return static_cast<HICON>(LoadImageA(inst, name, IMAGE_ICON, 0, 0, 0)); }
HCURSOR LoadCursorA(HINSTANCE inst, LPCSTR name) {
  return static_cast<HCURSOR>(LoadImageA(inst, name, IMAGE_CURSOR, 0, 0, 0));
}
HBITMAP LoadBitmapA(HINSTANCE inst, LPCSTR name) {
  return static_cast<HBITMAP>(LoadImageA(inst, name, IMAGE_BITMAP, 0, 0, 0));
}

int LoadStringA(HINSTANCE inst, UINT id, LPSTR out, int n) {
  const PROGRAM_RESOURCES* res = ResourcesOf(inst);
  if (!res || !out || n <= 0) return 0;
  for (std::size_t i = 0; i < res->stringCount; ++i) {
    if (res->strings[i].id != id || !res->strings[i].text) continue;
    // Text that is too long is cut to n - 1 characters, and the returned length excludes the
    // terminator.
    const int len = std::min<int>(static_cast<int>(std::strlen(res->strings[i].text)), n - 1);
    std::memcpy(out, res->strings[i].text, len);
    out[len] = 0;
    return len;
  }
  // An unknown id leaves an empty string in the buffer, so a caller that ignores the 0 result does
  // not read stale text.
  out[0] = 0;
  return 0;
}

BOOL DestroyIcon(HICON h) {
  GdiObject* o = FindObject(h);
  if (!o || o->kind != GdiKind::Icon) return FALSE;
  // Stock objects are shared, so the call succeeds without removing them.
  return o->stock ? TRUE : RemoveObject(h);
}

// Cursors are stored as the same kind of object as icons, so one routine serves both.
BOOL DestroyCursor(HCURSOR h) { return DestroyIcon(h); }

// ---- shell ----

BOOL Shell_NotifyIconA(DWORD message, NOTIFYICONDATAA* nid) {
  if (!nid || nid->cbSize != kNotifyIconDataSize || message > NIM_DELETE) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  Desktop& d = Desktop::current();
  std::lock_guard lk(d.mu);
  // One byte more than is copied: the last stays zero and ends the tip even when all 64 characters
  // are used.
  char tip[65] = {};
  std::memcpy(tip, nid->szTip, 64);
  // Requests are appended as they come, not merged into a current set of icons, so a delete adds a
  // record and leaves the earlier ones in place.
  d.tray.push_back(TrayRecord{message, nid->hWnd, nid->uID, nid->uFlags, nid->uCallbackMessage, tip, nid->hIcon});
  return TRUE;
}

HINSTANCE ShellExecuteA(HWND, LPCSTR op, LPCSTR file, LPCSTR, LPCSTR, INT) {
  Desktop& d = Desktop::current();
  const bool exists = file && sim::nt::Kernel::current().files().read_file(file).has_value();
  // Nothing is started; the result depends only on whether the file exists. By this call's
  // convention a value above 32 means success, so 42 passes and ERROR_FILE_NOT_FOUND, which is 2,
  // fails.
  const INT_PTR r = exists ? 42 : ERROR_FILE_NOT_FOUND;
  std::lock_guard lk(d.mu);
  d.shell_executes.push_back(ShellExecuteRecord{op ? op : "", file ? file : "", r});
  return reinterpret_cast<HINSTANCE>(r);
}

// ---- common dialogs ----

namespace {

BOOL FileDialog(LPOPENFILENAMEA ofn, bool save) {
  Desktop& d = Desktop::current();
  if (!ofn || ofn->lStructSize != kOpenFileNameSize) {
    d.comdlg_error = CDERR_STRUCTSIZE;
    return FALSE;
  }
  if (!ofn->lpstrFile || ofn->nMaxFile == 0) {
    d.comdlg_error = CDERR_INITIALIZATION;
    return FALSE;
  }
  const std::string title = ofn->lpstrTitle ? ofn->lpstrTitle : (save ? "Save As" : "Open");
  {
    std::lock_guard lk(d.mu);
    // Cleared at the start, so a dialog that is cancelled returns FALSE with CommDlgExtendedError
    // at 0, which is how callers tell a cancel from an error.
    d.comdlg_error = 0;
    d.file_dialogs.push_back({title, ofn->Flags});
    d.file_dialog_folders.push_back(ofn->lpstrInitialDir ? ofn->lpstrInitialDir : "");
  }
  // The user's names, one after another while the dialog stays open (a replacement declined); with none
  // left the user cancels.
  auto next_answer = [&d]() {
    // Locked just long enough to take one answer. The file checks and the message box in the loop
    // run without the lock.
    std::lock_guard lk(d.mu);
    // Cancel is the default, so an empty queue ends the loop below even if each replacement is
    // declined.
    FileDialogAnswer a{true, {}};
    if (!d.file_answers.empty()) {
      a = d.file_answers.front();
      d.file_answers.pop_front();
    }
    return a;
  };
  std::string path;
  std::size_t slash = std::string::npos, name_at = 0, dot = std::string::npos;
  for (;;) {
    const FileDialogAnswer answer = next_answer();
    if (answer.cancel) return FALSE;
    path = answer.path;
    slash = path.find_last_of('\\');
    name_at = slash == std::string::npos ? 0 : slash + 1;
    // Searched from the start of the name, so a dot in a folder does not count. The first dot is
    // used: "x.tar.gz" has the extension "tar.gz".
    dot = path.find('.', name_at);
    // Only a save adds the default extension, and only to a name without a dot: "C:\out\pic" with
    // "bmp" becomes "C:\out\pic.bmp". The dot is then searched again because the path has changed.
    if (save && dot == std::string::npos && ofn->lpstrDefExt && *ofn->lpstrDefExt) {
      path += std::string(".") + ofn->lpstrDefExt;
      dot = path.find('.', name_at);
    }
    // What the dialog itself would refuse to close on.
    const bool exists = sim::nt::Kernel::current().files().read_file(path).has_value();
    if (!save && (ofn->Flags & OFN_FILEMUSTEXIST) && !exists) return FALSE;
    if ((ofn->Flags & OFN_PATHMUSTEXIST) && slash != std::string::npos) {
      // The folder is checked on the host, through the path that drive C: maps to. A bare name
      // without a backslash skips this test, and the error code argument keeps is_directory from
      // throwing.
      std::optional<std::filesystem::path> dir = sim::nt::Kernel::current().files().host_path(path.substr(0, slash));
      std::error_code ec;
      if (!dir || !std::filesystem::is_directory(*dir, ec)) return FALSE;
    }
    // A save over a file that exists asks first, owned by the dialog's owner; No keeps the dialog open for
    // another name.
    if (!save || !exists || !(ofn->Flags & OFN_OVERWRITEPROMPT)) break;
    const std::string question = path.substr(name_at) + " already exists.\nDo you want to replace it?";
    // Any reply but Yes goes round the loop again and takes the next queued name.
    if (MessageBoxA(ofn->hwndOwner, question.c_str(), title.c_str(), MB_YESNO | MB_ICONEXCLAMATION) == IDYES) break;
  }
  if (path.size() + 1 > ofn->nMaxFile) {
    // The size needed goes into the buffer's first two bytes.
    if (ofn->nMaxFile >= 2) {
      // Capped at 0xFFFF because the size is returned in 16 bits.
      const WORD need = static_cast<WORD>(std::min<std::size_t>(path.size() + 1, 0xFFFF));
      std::memcpy(ofn->lpstrFile, &need, 2);
    }
    d.comdlg_error = FNERR_BUFFERTOOSMALL;
    return FALSE;
  }
  std::memcpy(ofn->lpstrFile, path.c_str(), path.size() + 1);
  ofn->nFileOffset = static_cast<WORD>(name_at);
  // For "C:\out\pic.bmp" the name starts at 7 and the dot is at 10, so the extension offset is 11.
  // Without a dot the offset points at the terminating zero.
  ofn->nFileExtension = static_cast<WORD>(dot == std::string::npos ? path.size() : dot + 1);
  if (ofn->lpstrFileTitle && ofn->nMaxFileTitle) {
    std::string title = path.substr(name_at);
    // A long title is cut to leave room for its zero, and the call still succeeds.
    const std::size_t n = std::min<std::size_t>(title.size(), ofn->nMaxFileTitle - 1);
    std::memcpy(ofn->lpstrFileTitle, title.data(), n);
    ofn->lpstrFileTitle[n] = 0;
  }
  return TRUE;
}

}  // namespace

BOOL GetOpenFileNameA(LPOPENFILENAMEA ofn) { return FileDialog(ofn, false); }
BOOL GetSaveFileNameA(LPOPENFILENAMEA ofn) { return FileDialog(ofn, true); }
DWORD CommDlgExtendedError() { return Desktop::current().comdlg_error; }

}  // extern "C"
