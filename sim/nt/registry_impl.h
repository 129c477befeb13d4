// The registry's tree and handle table, shared by its C++ interface, its text form and its Zw calls.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "nt/registry.h"

namespace sim::nt {

struct RegKey : std::enable_shared_from_this<RegKey> {
  std::u16string name;
  RegKey* parent = nullptr;                      // null for "\Registry" and for deleted keys
  std::vector<std::shared_ptr<RegKey>> subkeys;  // sorted by name, without regard to case
  std::vector<RegValue> values;                  // in the order they were first set
  bool is_volatile = false;
  bool deleted = false;
  std::uint64_t last_write = 0;
};
using RegKeyPtr = std::shared_ptr<RegKey>;

// Splits a path into its components below "\Registry". Absolute: "\Registry\..." or a root name
// (HKEY_LOCAL_MACHINE, HKLM, HKEY_USERS, HKU, HKEY_CURRENT_USER, HKCU) with an optional "\..." tail.
// Relative: components only (empty: none). Empty components, control characters and names longer than
// kMaxKeyNameChars, and more than kMaxKeyDepth components, are STATUS_OBJECT_NAME_INVALID.
NTSTATUS SplitRegistryPath(std::u16string_view path, bool relative, std::vector<std::u16string>* out);
// A value name the registry accepts: at most kMaxValueNameChars units, no control characters.
bool ValidValueName(std::u16string_view name);

struct Registry::Impl {
  struct Handle {
    RegKeyPtr key;
    ACCESS_MASK access;
  };
  struct ValueFailure {
    NTSTATUS status;
    RegFail on;
  };

  Impl();

  // Everything below runs with mu held.
  RegKey* child(const RegKey* k, std::u16string_view name) const;
  RegKey* add_child(RegKey* parent, std::u16string_view name, bool is_volatile);
  bool is_root(const RegKey* k) const;              // "\Registry", Machine, User, the current user
  std::u16string canonical(const RegKey* k) const;  // upper-cased full path
  std::u16string canonical(const std::vector<std::u16string>& comps) const;
  NTSTATUS open_failure(const RegKey* k) const;
  NTSTATUS value_failure(const RegKey* k, std::u16string_view name, RegFail access) const;
  // Walks absolute components; null when a key is missing.
  RegKey* walk(const std::vector<std::u16string>& comps) const;
  // Finds the key of an absolute path, applying injected open failures.
  NTSTATUS find(std::u16string_view path, RegKey** out) const;
  // Finds or creates the keys of an absolute path (a new key under a volatile one is volatile).
  NTSTATUS find_or_create(std::u16string_view path, bool is_volatile, bool apply_failures, RegKey** out);
  NTSTATUS handle(HANDLE h, ACCESS_MASK need, RegKey** out) const;
  NTSTATUS new_handle(RegKeyPtr key, ACCESS_MASK access, HANDLE* out);
  void remove_tree(RegKey* k);  // unlinks k from its parent and marks its subtree deleted
  void set(RegKey* k, std::u16string_view name, ULONG type, std::vector<std::uint8_t> data);
  bool erase_value(RegKey* k, std::u16string_view name);
  const RegValue* find_value(const RegKey* k, std::u16string_view name) const;
  void touch(RegKey* k);
  void clear_tree();

  mutable std::mutex mu;
  RegKeyPtr root;
  RegKey* machine = nullptr;
  RegKey* users = nullptr;
  RegKey* current_user = nullptr;
  std::unordered_map<std::uintptr_t, Handle> handles;
  std::uintptr_t next_handle = kKeyHandleFirst;
  std::map<std::pair<std::u16string, std::u16string>, ValueFailure> value_failures;
  std::map<std::u16string, NTSTATUS> open_failures;
};

}  // namespace sim::nt
