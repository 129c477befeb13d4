// The base services a user-mode program calls: module and version information, atoms, profile files,
// sleeping, the process heap, the registry by key handle, and the last-error value. ANSI text is code
// page 1252 throughout.
#pragma once

#include "win/status.h"
#include "win/types.h"
#include "win/zw.h"

#define WINAPI
#define CALLBACK
#define APIENTRY

using HINSTANCE = struct HINSTANCE__*;
using HMODULE = HINSTANCE;
using HKEY = struct HKEY__*;
using PHKEY = HKEY*;
using ATOM = WORD;
using LPCSTR = const char*;
using LPSTR = char*;
using LPBYTE = BYTE*;
using LPDWORD = DWORD*;
using LPCVOID = const void*;
using LPWSTR = WCHAR*;
using LPCWSTR = const WCHAR*;
using UINT_PTR = std::uintptr_t;
using INT_PTR = std::intptr_t;
using FARPROC = INT_PTR (*)();
using REGSAM = ACCESS_MASK;
using LSTATUS = LONG;

constexpr UINT MAX_PATH = 260;
constexpr DWORD INFINITE = 0xFFFFFFFF;

// Error codes beyond the kernel's (win/status.h).
constexpr LONG ERROR_SUCCESS = 0;
constexpr LONG ERROR_PATH_NOT_FOUND = 3;
constexpr LONG ERROR_BAD_LENGTH = 24;
constexpr LONG ERROR_INVALID_DATA = 13;
constexpr LONG ERROR_NO_MORE_ITEMS = 259;
constexpr LONG ERROR_INVALID_WINDOW_HANDLE = 1400;
constexpr LONG ERROR_INVALID_MENU_HANDLE = 1401;
constexpr LONG ERROR_CLASS_ALREADY_EXISTS = 1410;
constexpr LONG ERROR_CLASS_DOES_NOT_EXIST = 1411;
constexpr LONG ERROR_CLASS_HAS_WINDOWS = 1412;
constexpr LONG ERROR_INVALID_INDEX = 1413;
constexpr LONG ERROR_CONTROL_ID_NOT_FOUND = 1421;
constexpr LONG ERROR_RESOURCE_NAME_NOT_FOUND = 1814;

// Integer resource names and atoms travel in the pointer.
inline LPCSTR MAKEINTRESOURCEA(UINT_PTR id) { return reinterpret_cast<LPCSTR>(id & 0xFFFF); }
#define MAKEINTRESOURCE(i) MAKEINTRESOURCEA(i)
#define MAKEINTATOM(a) MAKEINTRESOURCEA(a)
inline bool IS_INTRESOURCE(const void* p) { return (reinterpret_cast<UINT_PTR>(p) >> 16) == 0; }

constexpr WORD LOWORD(std::uintptr_t v) { return static_cast<WORD>(v & 0xFFFF); }
constexpr WORD HIWORD(std::uintptr_t v) { return static_cast<WORD>((v >> 16) & 0xFFFF); }
constexpr LONG MAKELONG(WORD lo, WORD hi) { return static_cast<LONG>(static_cast<DWORD>(lo) | static_cast<DWORD>(hi) << 16); }

// ---- version ----
// The record keeps its size (148 bytes): the size field must say so.
struct OSVERSIONINFOA {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  CHAR szCSDVersion[128];
};
using LPOSVERSIONINFOA = OSVERSIONINFOA*;
static_assert(sizeof(OSVERSIONINFOA) == 148);
constexpr DWORD VER_PLATFORM_WIN32_NT = 2;

// ---- heap ----
constexpr DWORD HEAP_ZERO_MEMORY = 0x00000008;

// ---- files ----
constexpr UINT OF_EXIST = 0x4000;
constexpr int OFS_MAXPATHNAME = 128;
struct OFSTRUCT {
  BYTE cBytes;
  BYTE fFixedDisk;
  WORD nErrCode;
  WORD Reserved1;
  WORD Reserved2;
  CHAR szPathName[OFS_MAXPATHNAME];
};
static_assert(sizeof(OFSTRUCT) == 136);
using HFILE = int;
constexpr HFILE HFILE_ERROR = -1;

// ---- registry ----
#define HKEY_CLASSES_ROOT (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000000)))
#define HKEY_CURRENT_USER (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000001)))
#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000002)))
#define HKEY_USERS (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000003)))

extern "C" {

DWORD GetLastError();
void SetLastError(DWORD code);

// The path of the running program's image (hModule null) on drive C:; 0 on failure, nSize on truncation.
DWORD GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize);
HMODULE GetModuleHandleA(LPCSTR lpModuleName);
// Named exports of the system's modules; ordinals as MAKEINTRESOURCEA(n).
FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName);
HMODULE LoadLibraryA(LPCSTR lpLibFileName);
BOOL FreeLibrary(HMODULE hLibModule);
BOOL GetVersionExA(LPOSVERSIONINFOA lpVersionInformation);

ATOM GlobalAddAtomA(LPCSTR lpString);
UINT GlobalGetAtomNameA(ATOM nAtom, LPSTR lpBuffer, int nSize);
ATOM GlobalDeleteAtom(ATOM nAtom);
ATOM GlobalFindAtomA(LPCSTR lpString);

UINT GetPrivateProfileIntA(LPCSTR lpAppName, LPCSTR lpKeyName, INT nDefault, LPCSTR lpFileName);
DWORD GetPrivateProfileStringA(LPCSTR lpAppName, LPCSTR lpKeyName, LPCSTR lpDefault, LPSTR lpReturnedString,
                               DWORD nSize, LPCSTR lpFileName);
BOOL WritePrivateProfileStringA(LPCSTR lpAppName, LPCSTR lpKeyName, LPCSTR lpString, LPCSTR lpFileName);
HFILE OpenFile(LPCSTR lpFileName, OFSTRUCT* lpReOpenBuff, UINT uStyle);

// Sleeps in virtual time.
void Sleep(DWORD dwMilliseconds);
DWORD GetTickCount();

HANDLE GetProcessHeap();
LPVOID HeapAlloc(HANDLE hHeap, DWORD dwFlags, SIZE_T dwBytes);
BOOL HeapFree(HANDLE hHeap, DWORD dwFlags, LPVOID lpMem);
DWORD GetCurrentProcessId();
DWORD GetCurrentThreadId();

LSTATUS RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult);
LSTATUS RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD Reserved, LPSTR lpClass, DWORD dwOptions, REGSAM samDesired,
                        void* lpSecurityAttributes, PHKEY phkResult, LPDWORD lpdwDisposition);
// A REG_SZ comes back as stored (a terminator only if the value holds one); lpData null asks for the size.
LSTATUS RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                         LPDWORD lpcbData);
LSTATUS RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData, DWORD cbData);
LSTATUS RegDeleteValueA(HKEY hKey, LPCSTR lpValueName);
LSTATUS RegCloseKey(HKEY hKey);

}  // extern "C"
