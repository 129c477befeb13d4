// The registry: a tree of keys with typed values, the same tree for the kernel's "\Registry\..." paths and
// the text form's "HKEY_...\..." paths, saved and loaded as REGEDIT4 text.
//
// Names of keys and values compare without regard to case (the system's upper-casing of UTF-16) and keep
// the case they were created with. Values are raw bytes as the system stores them: strings are UTF-16LE with
// their terminator, DWORDs 4 little-endian bytes. Subkeys are kept sorted by name (the order enumeration
// returns them in); values keep the order they were first set in.
//
// Roots: "\Registry\Machine" (HKEY_LOCAL_MACHINE, HKLM), "\Registry\User" (HKEY_USERS, HKU) and the one
// user's key below it, "\Registry\User\<kCurrentUser>" (HKEY_CURRENT_USER, HKCU). The roots cannot be
// deleted and no other key can be created directly under "\Registry".
//
// Every operation is thread-safe. Key handles are tagged values in [kKeyHandleFirst, kKeyHandleEnd).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "win/status.h"
#include "win/zw.h"

namespace sim::nt {

// A name or path given to the C++ interface: UTF-16, or UTF-8 that is converted.
class RegText {
 public:
  RegText(std::u16string_view s) : s_(s) {}
  RegText(const std::u16string& s) : s_(s) {}
  RegText(const char16_t* s) : s_(s ? s : u"") {}
  RegText(std::string_view utf8);
  RegText(const std::string& utf8) : RegText(std::string_view(utf8)) {}
  RegText(const char* utf8) : RegText(std::string_view(utf8 ? utf8 : "")) {}
  std::u16string_view view() const { return s_; }

 private:
  std::u16string s_;
};

struct RegValue {
  std::u16string name;  // empty: the key's default value
  ULONG type = REG_NONE;
  std::vector<std::uint8_t> data;
  bool operator==(const RegValue&) const = default;
};

struct RegKeyInfo {
  std::u16string name;           // the key's own name (query_key: its full path "\REGISTRY\...")
  std::uint64_t last_write = 0;  // system time, 100 ns units since 1601
  ULONG subkeys = 0, values = 0;
  ULONG max_subkey_name = 0, max_value_name = 0, max_value_data = 0;  // bytes
};

// Which accesses of a value an injected failure hits.
enum class RegFail { Read = 1, Write = 2, ReadWrite = 3 };

struct RegLoadResult {
  unsigned line = 0;  // 1-based line of the first error, 0 when the error has no line (file unreadable)
  std::string error;  // empty: loaded
  bool ok() const { return error.empty(); }
};

constexpr std::uintptr_t kKeyHandleFirst = 0x52000004;
constexpr std::uintptr_t kKeyHandleEnd = 0x53000000;
constexpr char16_t kCurrentUser[] = u"S-1-5-21-0-0-0-1000";
constexpr std::size_t kMaxKeyNameChars = 255;
constexpr std::size_t kMaxValueNameChars = 16383;
constexpr std::size_t kMaxValueBytes = 1u << 20;
constexpr std::size_t kMaxKeyDepth = 512;  // levels below "\Registry" (Machine is the first)
constexpr const char* kRegistryFileName = "registry.reg";

class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // ---- by handle (what ZwCreateKey and friends run on) ----
  // `root` null: `path` is absolute ("\Registry\..." or "HKEY_...\..."); otherwise relative to that key
  // (an empty path opens the key again). Opening checks nothing about access; each use of the handle checks
  // the rights it was opened with (KEY_*, generic rights mapped). create_key creates only the last
  // component: its parent must exist.
  NTSTATUS open_key(HANDLE root, RegText path, ACCESS_MASK access, HANDLE* out);
  NTSTATUS create_key(HANDLE root, RegText path, ACCESS_MASK access, ULONG options, HANDLE* out,
                      ULONG* disposition = nullptr);
  // Closes a key handle; false when the handle is not one of the registry's (ZwClose asks each owner).
  bool close_handle(void* handle);
  std::size_t open_handles() const;
  static bool is_key_handle(const void* handle);

  NTSTATUS query_value(HANDLE key, RegText name, RegValue* out);
  NTSTATUS enumerate_value(HANDLE key, ULONG index, RegValue* out);  // STATUS_NO_MORE_ENTRIES past the end
  NTSTATUS set_value(HANDLE key, RegText name, ULONG type, std::span<const std::uint8_t> data);
  NTSTATUS delete_value(HANDLE key, RegText name);
  NTSTATUS enumerate_key(HANDLE key, ULONG index, RegKeyInfo* out);
  NTSTATUS query_key(HANDLE key, RegKeyInfo* out);
  NTSTATUS delete_key(HANDLE key);  // STATUS_CANNOT_DELETE while it has subkeys
  NTSTATUS flush_key(HANDLE key);   // nothing to write back: checks the handle

  // ---- by absolute path ----
  // Setters create the missing keys of the path; getters and deleters leave the tree as it is.
  // create_key makes every key it creates volatile when asked (and below a volatile key, always).
  NTSTATUS create_key(RegText path, bool is_volatile = false);
  bool key_exists(RegText path) const;
  NTSTATUS delete_tree(RegText path);  // the key and everything below it
  NTSTATUS set_value(RegText path, RegText name, ULONG type, std::span<const std::uint8_t> data);
  NTSTATUS get_value(RegText path, RegText name, RegValue* out) const;
  std::optional<RegValue> value(RegText path, RegText name) const;
  NTSTATUS delete_value(RegText path, RegText name);
  std::vector<std::u16string> subkeys(RegText path) const;  // empty when the key is missing
  std::vector<RegValue> values(RegText path) const;  // without values whose reads are made to fail

  // Conveniences. Strings go in and out as UTF-8; stored as UTF-16 with the terminator.
  NTSTATUS set_dword(RegText path, RegText name, std::uint32_t v);
  std::optional<std::uint32_t> get_dword(RegText path, RegText name) const;  // a REG_DWORD of 4 bytes
  NTSTATUS set_qword(RegText path, RegText name, std::uint64_t v);
  std::optional<std::uint64_t> get_qword(RegText path, RegText name) const;  // a REG_QWORD of 8 bytes
  NTSTATUS set_string(RegText path, RegText name, RegText value, ULONG type = REG_SZ);
  std::optional<std::string> get_string(RegText path, RegText name) const;  // REG_SZ / REG_EXPAND_SZ
  NTSTATUS set_multi_string(RegText path, RegText name, const std::vector<std::string>& strings);
  std::optional<std::vector<std::string>> get_multi_string(RegText path, RegText name) const;
  NTSTATUS set_binary(RegText path, RegText name, std::span<const std::uint8_t> data, ULONG type = REG_BINARY);
  std::optional<std::vector<std::uint8_t>> get_binary(RegText path, RegText name) const;  // any type

  // ---- failure injection (tests of callers' error paths) ----
  // Reads (query, enumerate, get) and/or writes (set, delete) of the named value fail with `status`;
  // the key need not exist yet.
  void fail_value(RegText path, RegText name, NTSTATUS status, RegFail on = RegFail::ReadWrite);
  // Opening or creating the key (and every path operation on it) fails with `status`.
  void fail_open(RegText path, NTSTATUS status);
  void clear_failures();

  // ---- REGEDIT4 text ----
  // Header "REGEDIT4", a blank line, then one section per key: "[HKEY_...\path]", its values, a blank line.
  // Lines end with LF (CRLF accepted on load). Every key below the roots is written (a root only when it
  // holds values), depth first in subkey order; volatile keys are left out. Strings are written as
  // "..." in UTF-8 with \\ and \" escapes when they are a well-formed REG_SZ (one terminator, no control
  // characters), DWORDs as dword:xxxxxxxx, binary as hex:, everything else as hex(type):, hex lists
  // wrapped with "\" before column 80 and continued with two spaces. save_text(load_text(t)) == t for text
  // written this way. Loading also takes ";" comments, "[-key]" (delete the key and its subtree) and
  // "name"=- (delete the value); any error leaves the registry untouched and names its line.
  enum class LoadMode { Replace, Merge };
  std::string save_text() const;
  RegLoadResult load_text(std::string_view text, LoadMode mode = LoadMode::Replace);
  RegLoadResult load_file(const std::filesystem::path& file, LoadMode mode = LoadMode::Replace);
  // Writes atomically (a temporary file renamed over the old one); false with `error` set on failure.
  bool save_file(const std::filesystem::path& file, std::string* error = nullptr) const;
  // Empties the tree below the roots; open handles to removed keys see STATUS_KEY_DELETED.
  void clear();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace sim::nt
