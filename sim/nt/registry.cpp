/*
 * Keeps a simulated Windows NT registry in memory as a tree of keys with values, reachable by
 * handle or by path. Both routes split a path into components, walk the tree from "\Registry" or
 * from a handle's key, then consult injected failures before giving a result or changing anything.
 * The tree, the handle table and the failure maps share one mutex: the Impl helpers expect it to
 * be held already, while the typed getters and setters take no lock and go through set_value and
 * get_value, which do. Handles share ownership of their key, so a deleted key stays alive, marked
 * deleted, until its handles close.
 */
#include "nt/registry.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "nt/clock.h"
#include "nt/kernel.h"
#include "nt/registry_impl.h"
#include "nt/rtl_text.h"

namespace sim::nt {

// Names and paths become UTF-16 here, so the length limits below count UTF-16 units, not UTF-8
// bytes.
RegText::RegText(std::string_view utf8) : s_(FromUtf8Lenient(utf8)) {}

namespace {

// Gives 0 when there is no kernel, so a registry can be built and changed without one; its keys
// then carry a last-write time of 0.
std::uint64_t Now() {
  Kernel* k = Kernel::get();
  return k ? k->clock().system_time() : 0;
}

// Adds the specific key rights that generic rights stand for, because handle() compares specific
// bits only. A handle asked for with GENERIC_READ passes the KEY_QUERY_VALUE check only because
// KEY_READ is added here. MAXIMUM_ALLOWED grants everything, as there is no per-key security to
// limit it.
ACCESS_MASK MapKeyAccess(ACCESS_MASK a) {
  if (a & (GENERIC_READ | GENERIC_EXECUTE)) a |= KEY_READ;
  if (a & GENERIC_WRITE) a |= KEY_WRITE;
  if (a & (GENERIC_ALL | MAXIMUM_ALLOWED)) a |= KEY_ALL_ACCESS;
  return a;
}

// True if any unit is below 0x20, which includes an embedded NUL; a space (0x20) is accepted.
bool HasControl(std::u16string_view s) {
  return std::any_of(s.begin(), s.end(), [](char16_t c) { return c < 0x20; });
}

// A prefix accepted at the start of a path that has no leading backslash, with the hive it leads
// to.
struct Root {
  std::u16string_view name;
  bool current_user;  // else machine (false) or users, told apart by `users`
  bool users;
};
constexpr Root kRoots[] = {
    {u"HKEY_LOCAL_MACHINE", false, false}, {u"HKLM", false, false}, {u"HKEY_USERS", false, true}, {u"HKU", false, true},
    {u"HKEY_CURRENT_USER", true, false},   {u"HKCU", true, false},
};

// Appends the components of p to out. An empty p adds nothing and succeeds, but an empty component
// is an error, so "A\\B" with a doubled backslash and "A\" with a trailing one are both refused.
// On failure out may hold the components read so far, so callers pass a local vector.
NTSTATUS SplitComponents(std::u16string_view p, std::vector<std::u16string>* out) {
  if (p.empty()) return STATUS_SUCCESS;
  for (;;) {
    auto slash = p.find(u'\\');
    auto comp = p.substr(0, slash);
    if (comp.empty() || comp.size() > kMaxKeyNameChars || HasControl(comp)) return STATUS_OBJECT_NAME_INVALID;
    out->emplace_back(comp);
    if (slash == std::u16string_view::npos) return STATUS_SUCCESS;
    p.remove_prefix(slash + 1);
  }
}

}  // namespace

// Turns the accepted spellings into one list of components below "\Registry". "HKLM\Software" and
// "\Registry\Machine\Software" both give {Machine, Software}, and "\Registry" alone gives an empty
// list, meaning the root. A relative path may be empty, meaning the base key itself, but may not
// start with a backslash. out is written only on success.
NTSTATUS SplitRegistryPath(std::u16string_view path, bool relative, std::vector<std::u16string>* out) {
  std::vector<std::u16string> comps;
  if (relative) {
    if (!path.empty() && path[0] == u'\\') return STATUS_OBJECT_PATH_SYNTAX_BAD;
    NTSTATUS st = SplitComponents(path, &comps);
    if (!NT_SUCCESS(st)) return st;
  } else if (!path.empty() && path[0] == u'\\') {
    NTSTATUS st = SplitComponents(path.substr(1), &comps);
    if (!NT_SUCCESS(st)) return st;
    if (comps.empty() || !EqualNoCase(comps[0], u"Registry")) return STATUS_OBJECT_NAME_NOT_FOUND;
    // The tree walk starts at the root key, so "Registry" itself must not remain in the list.
    comps.erase(comps.begin());
  } else {
    auto slash = path.find(u'\\');
    auto head = path.substr(0, slash);
    const Root* root = nullptr;
    for (const auto& r : kRoots)
      if (EqualNoCase(head, r.name)) root = &r;
    if (!root) return STATUS_OBJECT_PATH_SYNTAX_BAD;
    if (root->current_user) {
      // The current user is an ordinary key under User, so this prefix expands to two components,
      // and both count towards the depth limit below.
      comps = {u"User", kCurrentUser};
    } else {
      comps = {root->users ? u"User" : u"Machine"};
    }
    if (slash != std::u16string_view::npos) {
      auto tail = path.substr(slash + 1);
      // SplitComponents accepts empty text, so "HKLM\" has to be refused here.
      if (tail.empty()) return STATUS_OBJECT_NAME_INVALID;
      NTSTATUS st = SplitComponents(tail, &comps);
      if (!NT_SUCCESS(st)) return st;
    }
  }
  // For a relative path this limits only the part given; create_key by handle counts the full
  // depth from the root before it adds a key.
  if (comps.size() > kMaxKeyDepth) return STATUS_OBJECT_NAME_INVALID;
  *out = std::move(comps);
  return STATUS_SUCCESS;
}

// An empty name is valid: it is the key's default value.
bool ValidValueName(std::u16string_view name) { return name.size() <= kMaxValueNameChars && !HasControl(name); }

// ---------------------------------------------------------------------------------------------------------------
// The tree.

Registry::Impl::Impl() : root(std::make_shared<RegKey>()) {
  // This name must match the literal prefix in the component form of canonical(), or injected
  // failures would never match the keys they were set for.
  root->name = u"REGISTRY";
  machine = add_child(root.get(), u"MACHINE", false);
  users = add_child(root.get(), u"USER", false);
  current_user = add_child(users, kCurrentUser, false);
}

// Binary search that relies on subkeys being sorted by CompareNoCase, the order add_child keeps.
// Returns null if there is no such child.
RegKey* Registry::Impl::child(const RegKey* k, std::u16string_view name) const {
  auto it = std::lower_bound(k->subkeys.begin(), k->subkeys.end(), name,
                             [](const RegKeyPtr& a, std::u16string_view n) { return CompareNoCase(a->name, n) < 0; });
  if (it != k->subkeys.end() && EqualNoCase((*it)->name, name)) return it->get();
  return nullptr;
}

// Inserts a new key at its sorted place. It doesn't look for a duplicate, so callers check child()
// first. The returned raw pointer survives later inserts, because the vector holds shared pointers
// and moving those leaves the keys where they are.
RegKey* Registry::Impl::add_child(RegKey* parent, std::u16string_view name, bool is_volatile) {
  auto k = std::make_shared<RegKey>();
  k->name = std::u16string(name);
  k->parent = parent;
  // A key under a volatile parent becomes volatile whatever the caller asked for.
  k->is_volatile = is_volatile || parent->is_volatile;
  k->last_write = Now();
  auto it = std::lower_bound(parent->subkeys.begin(), parent->subkeys.end(), name,
                             [](const RegKeyPtr& a, std::u16string_view n) { return CompareNoCase(a->name, n) < 0; });
  RegKey* raw = k.get();
  parent->subkeys.insert(it, std::move(k));
  parent->last_write = raw->last_write;
  return raw;
}

// These four keys are refused for deletion, since the Impl keeps pointers to them for its whole
// life.
bool Registry::Impl::is_root(const RegKey* k) const {
  return k == root.get() || k == machine || k == users || k == current_user;
}

// Builds the upper-case full path used as the key of the failure maps, such as
// "\REGISTRY\MACHINE\SOFTWARE". Parent links run upwards, so the chain is collected first and then
// read backwards.
std::u16string Registry::Impl::canonical(const RegKey* k) const {
  std::vector<const RegKey*> chain;
  for (const RegKey* p = k; p; p = p->parent) chain.push_back(p);
  std::u16string s;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    s += u'\\';
    s += (*it)->name;
  }
  return Upcase(s);
}

// Gives the same text as the overload above from components alone, so a failure can be set or
// looked up for a key that doesn't exist yet.
std::u16string Registry::Impl::canonical(const std::vector<std::u16string>& comps) const {
  std::u16string s = u"\\REGISTRY";
  for (const auto& c : comps) {
    s += u'\\';
    s += c;
  }
  return Upcase(s);
}

// Finds the status injected for exactly this key; a failure set on a parent doesn't apply to its
// children. The test for an empty map avoids building the path when no failures are set.
NTSTATUS Registry::Impl::open_failure(const RegKey* k) const {
  if (open_failures.empty()) return STATUS_SUCCESS;
  auto it = open_failures.find(canonical(k));
  return it == open_failures.end() ? STATUS_SUCCESS : it->second;
}

// The entry's access is a bit mask, so it may cover reads, writes or both. An entry for the other
// kind of access counts as no failure.
NTSTATUS Registry::Impl::value_failure(const RegKey* k, std::u16string_view name, RegFail access) const {
  if (value_failures.empty()) return STATUS_SUCCESS;
  auto it = value_failures.find({canonical(k), Upcase(name)});
  if (it == value_failures.end()) return STATUS_SUCCESS;
  return (static_cast<int>(it->second.on) & static_cast<int>(access)) ? it->second.status : STATUS_SUCCESS;
}

RegKey* Registry::Impl::walk(const std::vector<std::u16string>& comps) const {
  RegKey* k = root.get();
  for (const auto& c : comps) {
    k = child(k, c);
    if (!k) return nullptr;
  }
  return k;
}

// Looks up an existing key by full path. Only the last key's injected open failure counts, and it
// is checked after the walk, so a missing key reports not found even if a failure is set for it.
NTSTATUS Registry::Impl::find(std::u16string_view path, RegKey** out) const {
  std::vector<std::u16string> comps;
  NTSTATUS st = SplitRegistryPath(path, false, &comps);
  if (!NT_SUCCESS(st)) return st;
  RegKey* k = walk(comps);
  if (!k) return STATUS_OBJECT_NAME_NOT_FOUND;
  st = open_failure(k);
  if (!NT_SUCCESS(st)) return st;
  *out = k;
  return STATUS_SUCCESS;
}

// Walks the path and adds each missing key on the way, all with the same volatility. With
// apply_failures set, only a failure set for the full path is considered, not one set for a key
// passed on the way.
NTSTATUS Registry::Impl::find_or_create(std::u16string_view path, bool is_volatile, bool apply_failures, RegKey** out) {
  std::vector<std::u16string> comps;
  NTSTATUS st = SplitRegistryPath(path, false, &comps);
  if (!NT_SUCCESS(st)) return st;
  if (comps.empty()) return STATUS_ACCESS_DENIED;  // "\Registry" itself holds no values
  RegKey* k = child(root.get(), comps[0]);
  if (!k) return STATUS_ACCESS_DENIED;  // nothing is created directly under "\Registry"
  if (apply_failures && !open_failures.empty()) {
    // Checked before anything is created, so a refused path leaves the tree as it was.
    auto it = open_failures.find(canonical(comps));
    if (it != open_failures.end()) return it->second;
  }
  // Starts at 1 because comps[0], the hive, was found above.
  for (std::size_t i = 1; i < comps.size(); ++i) {
    RegKey* c = child(k, comps[i]);
    k = c ? c : add_child(k, comps[i], is_volatile);
  }
  *out = k;
  return STATUS_SUCCESS;
}

// Resolves a handle and checks that it holds all the bits in need; 0 asks for none. Deletion is
// tested before access, so a deleted key reports STATUS_KEY_DELETED whatever the handle's rights.
// out is a raw pointer, to be used only while the caller still holds the mutex.
NTSTATUS Registry::Impl::handle(HANDLE h, ACCESS_MASK need, RegKey** out) const {
  auto it = handles.find(reinterpret_cast<std::uintptr_t>(h));
  if (it == handles.end()) return STATUS_INVALID_HANDLE;
  if (it->second.key->deleted) return STATUS_KEY_DELETED;
  if ((it->second.access & need) != need) return STATUS_ACCESS_DENIED;
  *out = it->second.key.get();
  return STATUS_SUCCESS;
}

// Gives out numbers in steps of 4 from the key handle range, wrapping at its end and skipping
// those still open.
NTSTATUS Registry::Impl::new_handle(RegKeyPtr key, ACCESS_MASK access, HANDLE* out) {
  constexpr std::size_t kSlots = (kKeyHandleEnd - kKeyHandleFirst) / 4;
  // The search below ends only because this check guarantees a free number.
  if (handles.size() >= kSlots) return STATUS_INSUFFICIENT_RESOURCES;
  while (handles.count(next_handle)) {
    next_handle += 4;
    if (next_handle >= kKeyHandleEnd) next_handle = kKeyHandleFirst;
  }
  std::uintptr_t h = next_handle;
  // Moving on past the number just used means a closed handle's number isn't given out again until
  // the counter comes round.
  next_handle = next_handle + 4 >= kKeyHandleEnd ? kKeyHandleFirst : next_handle + 4;
  handles.emplace(h, Handle{std::move(key), MapKeyAccess(access)});
  *out = reinterpret_cast<HANDLE>(h);
  return STATUS_SUCCESS;
}

// Detaches k from its parent and marks it and all its descendants deleted. If k has no parent, the
// stack stays empty and nothing happens.
void Registry::Impl::remove_tree(RegKey* k) {
  RegKey* parent = k->parent;
  std::vector<RegKeyPtr> stack;
  if (parent) {
    auto it =
        std::find_if(parent->subkeys.begin(), parent->subkeys.end(), [k](const RegKeyPtr& p) { return p.get() == k; });
    // This copy keeps the key alive when the parent's list drops its own reference on the next
    // line.
    stack.push_back(*it);
    parent->subkeys.erase(it);
    touch(parent);
  }
  while (!stack.empty()) {
    RegKeyPtr n = std::move(stack.back());
    stack.pop_back();
    // Descendants move to the stack instead of being visited recursively, so neither the walk nor
    // the freeing of a deep tree nests calls. For A with children B and C, A is emptied first,
    // then C, then B.
    for (auto& s : n->subkeys) stack.push_back(std::move(s));
    n->subkeys.clear();
    n->values.clear();
    // The parent link is a raw pointer and would dangle if an open handle kept this key alive
    // longer than its parent.
    n->parent = nullptr;
    // Makes handle() answer STATUS_KEY_DELETED for handles still open on this key.
    n->deleted = true;
  }
}

// Values are unsorted, so this is a linear search. The pointer is good only until the key's values
// change.
const RegValue* Registry::Impl::find_value(const RegKey* k, std::u16string_view name) const {
  for (const auto& v : k->values)
    if (EqualNoCase(v.name, name)) return &v;
  return nullptr;
}

// Overwriting keeps a value's position, spelling and enumeration index; a new value goes to the
// end.
void Registry::Impl::set(RegKey* k, std::u16string_view name, ULONG type, std::vector<std::uint8_t> data) {
  auto* v = const_cast<RegValue*>(find_value(k, name));
  if (!v) {
    k->values.push_back(RegValue{std::u16string(name), type, {}});
    v = &k->values.back();
  }
  v->type = type;
  v->data = std::move(data);
  touch(k);
}

bool Registry::Impl::erase_value(RegKey* k, std::u16string_view name) {
  auto it =
      std::find_if(k->values.begin(), k->values.end(), [&](const RegValue& v) { return EqualNoCase(v.name, name); });
  if (it == k->values.end()) return false;
  k->values.erase(it);
  touch(k);
  return true;
}

void Registry::Impl::touch(RegKey* k) { k->last_write = Now(); }

// Empties the hives but keeps the built-in keys, so their pointers and handles remain usable.
// Handles to other keys then report STATUS_KEY_DELETED.
void Registry::Impl::clear_tree() {
  for (RegKey* r : {machine, current_user, users}) {
    r->values.clear();
    // remove_tree erases from r->subkeys, so the children are listed first instead of being
    // removed while iterating over them.
    std::vector<RegKey*> kids;
    for (auto& s : r->subkeys)
      if (s.get() != current_user) kids.push_back(s.get());
    for (RegKey* c : kids) remove_tree(c);
  }
}

// ---------------------------------------------------------------------------------------------------------------
// By handle.

Registry::Registry() : impl_(std::make_unique<Impl>()) {}
Registry::~Registry() = default;

// Checks only that the number lies in the key range and is a multiple of 4, not that the handle is
// open.
bool Registry::is_key_handle(const void* h) {
  auto v = reinterpret_cast<std::uintptr_t>(h);
  return v >= kKeyHandleFirst && v < kKeyHandleEnd && (v & 3) == 0;
}

// A null root means path is a full path; otherwise it is relative to that handle's key, and an
// empty one opens the same key again. The base handle needs no particular right, and the new
// handle's rights come from access alone, not from the base handle.
NTSTATUS Registry::open_key(HANDLE root, RegText path, ACCESS_MASK access, HANDLE* out) {
  if (!out) return STATUS_INVALID_PARAMETER;
  std::lock_guard lock(impl_->mu);
  std::vector<std::u16string> comps;
  NTSTATUS st = SplitRegistryPath(path.view(), root != nullptr, &comps);
  if (!NT_SUCCESS(st)) return st;
  RegKey* base = impl_->root.get();
  if (root) {
    st = impl_->handle(root, 0, &base);
    if (!NT_SUCCESS(st)) return st;
  }
  RegKey* k = base;
  for (const auto& c : comps) {
    k = impl_->child(k, c);
    if (!k) return STATUS_OBJECT_NAME_NOT_FOUND;
  }
  st = impl_->open_failure(k);
  if (!NT_SUCCESS(st)) return st;
  return impl_->new_handle(k->shared_from_this(), access, out);
}

// Opens the key or creates it, but creates only the last component: a missing key earlier in the
// path gives STATUS_OBJECT_NAME_NOT_FOUND, unlike create_key by path. All checks come before
// add_child, so a refused call leaves the tree unchanged.
NTSTATUS Registry::create_key(HANDLE root, RegText path, ACCESS_MASK access, ULONG options, HANDLE* out,
                              ULONG* disposition) {
  if (!out) return STATUS_INVALID_PARAMETER;
  if (options & ~REG_OPTION_VOLATILE) return STATUS_INVALID_PARAMETER;
  std::lock_guard lock(impl_->mu);
  std::vector<std::u16string> comps;
  NTSTATUS st = SplitRegistryPath(path.view(), root != nullptr, &comps);
  if (!NT_SUCCESS(st)) return st;
  RegKey* k = impl_->root.get();
  if (root) {
    st = impl_->handle(root, 0, &k);
    if (!NT_SUCCESS(st)) return st;
  }
  for (std::size_t i = 0; i + 1 < comps.size(); ++i) {
    k = impl_->child(k, comps[i]);
    if (!k) return STATUS_OBJECT_NAME_NOT_FOUND;
  }
  ULONG disp = REG_OPENED_EXISTING_KEY;
  if (comps.empty()) {
    st = impl_->open_failure(k);
    if (!NT_SUCCESS(st)) return st;
  } else {
    RegKey* parent = k;
    RegKey* existing = impl_->child(parent, comps.back());
    if (!existing) {
      if (parent == impl_->root.get()) return STATUS_ACCESS_DENIED;
      std::size_t depth = 1;  // the new key's, below "\Registry"
      // Counts up from the parent. With MACHINE as parent the loop runs once and gives 2, the same
      // as the component count of "Machine\Software".
      for (const RegKey* p = parent; p->parent; p = p->parent) ++depth;
      if (depth > kMaxKeyDepth) return STATUS_OBJECT_NAME_INVALID;
      bool is_volatile = (options & REG_OPTION_VOLATILE) != 0;
      if (parent->is_volatile && !is_volatile) return STATUS_CHILD_MUST_BE_VOLATILE;
      // The key doesn't exist yet, so its canonical path is put together from the parent's, which
      // is already upper case.
      auto it = impl_->open_failures.find(impl_->canonical(parent) + u"\\" + Upcase(comps.back()));
      if (it != impl_->open_failures.end()) return it->second;
      // new_handle makes the same check, but by then the key would have been created with no
      // handle to return.
      if (impl_->handles.size() >= (kKeyHandleEnd - kKeyHandleFirst) / 4) return STATUS_INSUFFICIENT_RESOURCES;
      existing = impl_->add_child(parent, comps.back(), is_volatile);
      disp = REG_CREATED_NEW_KEY;
    } else {
      st = impl_->open_failure(existing);
      if (!NT_SUCCESS(st)) return st;
    }
    k = existing;
  }
  st = impl_->new_handle(k->shared_from_this(), access, out);
  if (NT_SUCCESS(st) && disposition) *disposition = disp;
  return st;
}

// Also works for a deleted key's handle. The key is freed here if this was the last reference to
// it.
bool Registry::close_handle(void* handle) {
  if (!is_key_handle(handle)) return false;
  std::lock_guard lock(impl_->mu);
  return impl_->handles.erase(reinterpret_cast<std::uintptr_t>(handle)) != 0;
}

std::size_t Registry::open_handles() const {
  std::lock_guard lock(impl_->mu);
  return impl_->handles.size();
}

NTSTATUS Registry::query_value(HANDLE key, RegText name, RegValue* out) {
  if (!out) return STATUS_INVALID_PARAMETER;
  std::lock_guard lock(impl_->mu);
  RegKey* k;
  NTSTATUS st = impl_->handle(key, KEY_QUERY_VALUE, &k);
  if (!NT_SUCCESS(st)) return st;
  // Checked before the lookup, so an injected failure is reported even for a value that doesn't
  // exist.
  st = impl_->value_failure(k, name.view(), RegFail::Read);
  if (!NT_SUCCESS(st)) return st;
  const RegValue* v = impl_->find_value(k, name.view());
  if (!v) return STATUS_OBJECT_NAME_NOT_FOUND;
  *out = *v;
  return STATUS_SUCCESS;
}

// Values come in the order they were first set. Deleting one moves later values down an index, so
// a caller that deletes while enumerating should not advance.
NTSTATUS Registry::enumerate_value(HANDLE key, ULONG index, RegValue* out) {
  if (!out) return STATUS_INVALID_PARAMETER;
  std::lock_guard lock(impl_->mu);
  RegKey* k;
  NTSTATUS st = impl_->handle(key, KEY_QUERY_VALUE, &k);
  if (!NT_SUCCESS(st)) return st;
  if (index >= k->values.size()) return STATUS_NO_MORE_ENTRIES;
  // An injected failure affects only its own index; later indexes can still be read.
  st = impl_->value_failure(k, k->values[index].name, RegFail::Read);
  if (!NT_SUCCESS(st)) return st;
  *out = k->values[index];
  return STATUS_SUCCESS;
}

NTSTATUS Registry::set_value(HANDLE key, RegText name, ULONG type, std::span<const std::uint8_t> data) {
  if (!ValidValueName(name.view())) return STATUS_INVALID_PARAMETER;
  if (data.size() > kMaxValueBytes) return STATUS_INSUFFICIENT_RESOURCES;
  std::lock_guard lock(impl_->mu);
  RegKey* k;
  NTSTATUS st = impl_->handle(key, KEY_SET_VALUE, &k);
  if (!NT_SUCCESS(st)) return st;
  // The root key can be opened but holds no values; the path version is refused in find_or_create.
  if (k == impl_->root.get()) return STATUS_ACCESS_DENIED;
  st = impl_->value_failure(k, name.view(), RegFail::Write);
  if (!NT_SUCCESS(st)) return st;
  impl_->set(k, name.view(), type, {data.begin(), data.end()});
  return STATUS_SUCCESS;
}

NTSTATUS Registry::delete_value(HANDLE key, RegText name) {
  std::lock_guard lock(impl_->mu);
  RegKey* k;
  NTSTATUS st = impl_->handle(key, KEY_SET_VALUE, &k);
  if (!NT_SUCCESS(st)) return st;
  st = impl_->value_failure(k, name.view(), RegFail::Write);
  if (!NT_SUCCESS(st)) return st;
  return impl_->erase_value(k, name.view()) ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
}

namespace {
// Name lengths are in bytes without a terminator, so a longest subkey name of 3 units is reported
// as 6.
void Describe(const RegKey* k, std::u16string name, RegKeyInfo* out) {
  RegKeyInfo info;
  info.name = std::move(name);
  info.last_write = k->last_write;
  info.subkeys = static_cast<ULONG>(k->subkeys.size());
  info.values = static_cast<ULONG>(k->values.size());
  for (const auto& s : k->subkeys)
    info.max_subkey_name = std::max<ULONG>(info.max_subkey_name, static_cast<ULONG>(s->name.size() * 2));
  for (const auto& v : k->values) {
    info.max_value_name = std::max<ULONG>(info.max_value_name, static_cast<ULONG>(v.name.size() * 2));
    info.max_value_data = std::max<ULONG>(info.max_value_data, static_cast<ULONG>(v.data.size()));
  }
  *out = std::move(info);
}
}  // namespace

// Subkeys come in case-insensitive name order, so creating or deleting a key between calls can
// shift the indexes. The name returned is the last component only.
NTSTATUS Registry::enumerate_key(HANDLE key, ULONG index, RegKeyInfo* out) {
  if (!out) return STATUS_INVALID_PARAMETER;
  std::lock_guard lock(impl_->mu);
  RegKey* k;
  NTSTATUS st = impl_->handle(key, KEY_ENUMERATE_SUB_KEYS, &k);
  if (!NT_SUCCESS(st)) return st;
  if (index >= k->subkeys.size()) return STATUS_NO_MORE_ENTRIES;
  const RegKey* s = k->subkeys[index].get();
  Describe(s, s->name, out);
  return STATUS_SUCCESS;
}

// Returns the full path as the name, in the spelling the keys were created with, where canonical()
// would upper-case it.
NTSTATUS Registry::query_key(HANDLE key, RegKeyInfo* out) {
  if (!out) return STATUS_INVALID_PARAMETER;
  std::lock_guard lock(impl_->mu);
  RegKey* k;
  NTSTATUS st = impl_->handle(key, KEY_QUERY_VALUE, &k);
  if (!NT_SUCCESS(st)) return st;
  std::vector<const RegKey*> chain;
  for (const RegKey* p = k; p; p = p->parent) chain.push_back(p);
  std::u16string path;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    path += u'\\';
    path += (*it)->name;
  }
  Describe(k, std::move(path), out);
  return STATUS_SUCCESS;
}

// Deletes only a key without subkeys; delete_tree removes whole branches. The handle stays in the
// table and must still be closed.
NTSTATUS Registry::delete_key(HANDLE key) {
  std::lock_guard lock(impl_->mu);
  RegKey* k;
  NTSTATUS st = impl_->handle(key, DELETE, &k);
  if (!NT_SUCCESS(st)) return st;
  if (impl_->is_root(k) || !k->subkeys.empty()) return STATUS_CANNOT_DELETE;
  impl_->remove_tree(k);
  return STATUS_SUCCESS;
}

// The registry lives in memory, so there is nothing to write out and only the handle is checked.
NTSTATUS Registry::flush_key(HANDLE key) {
  std::lock_guard lock(impl_->mu);
  RegKey* k;
  return impl_->handle(key, 0, &k);
}

// ---------------------------------------------------------------------------------------------------------------
// By path.

NTSTATUS Registry::create_key(RegText path, bool is_volatile) {
  std::lock_guard lock(impl_->mu);
  RegKey* k;
  return impl_->find_or_create(path.view(), is_volatile, true, &k);
}

// Uses walk instead of find, so a key with an injected open failure still counts as existing.
bool Registry::key_exists(RegText path) const {
  std::lock_guard lock(impl_->mu);
  std::vector<std::u16string> comps;
  return NT_SUCCESS(SplitRegistryPath(path.view(), false, &comps)) && impl_->walk(comps);
}

NTSTATUS Registry::delete_tree(RegText path) {
  std::lock_guard lock(impl_->mu);
  RegKey* k;
  NTSTATUS st = impl_->find(path.view(), &k);
  if (!NT_SUCCESS(st)) return st;
  if (impl_->is_root(k)) return STATUS_CANNOT_DELETE;
  impl_->remove_tree(k);
  return STATUS_SUCCESS;
}

// Creates missing keys on the way as non-volatile, or volatile where the parent is. The value's
// injected failure is looked up by path text, because the key may not exist yet, and it wins over
// an open failure set for the same key.
NTSTATUS Registry::set_value(RegText path, RegText name, ULONG type, std::span<const std::uint8_t> data) {
  if (!ValidValueName(name.view())) return STATUS_INVALID_PARAMETER;
  if (data.size() > kMaxValueBytes) return STATUS_INSUFFICIENT_RESOURCES;
  std::lock_guard lock(impl_->mu);
  // Check the injected value failure before creating keys, so a refused write changes nothing.
  std::vector<std::u16string> comps;
  NTSTATUS st = SplitRegistryPath(path.view(), false, &comps);
  if (!NT_SUCCESS(st)) return st;
  if (!impl_->value_failures.empty()) {
    auto it = impl_->value_failures.find({impl_->canonical(comps), Upcase(name.view())});
    if (it != impl_->value_failures.end() && (static_cast<int>(it->second.on) & static_cast<int>(RegFail::Write)))
      return it->second.status;
  }
  RegKey* k;
  st = impl_->find_or_create(path.view(), false, true, &k);
  if (!NT_SUCCESS(st)) return st;
  impl_->set(k, name.view(), type, {data.begin(), data.end()});
  return STATUS_SUCCESS;
}

NTSTATUS Registry::get_value(RegText path, RegText name, RegValue* out) const {
  if (!out) return STATUS_INVALID_PARAMETER;
  std::lock_guard lock(impl_->mu);
  RegKey* k;
  NTSTATUS st = impl_->find(path.view(), &k);
  if (!NT_SUCCESS(st)) return st;
  st = impl_->value_failure(k, name.view(), RegFail::Read);
  if (!NT_SUCCESS(st)) return st;
  const RegValue* v = impl_->find_value(k, name.view());
  if (!v) return STATUS_OBJECT_NAME_NOT_FOUND;
  *out = *v;
  return STATUS_SUCCESS;
}

// Turns every failure, injected ones included, into nullopt; call get_value where the status
// matters.
std::optional<RegValue> Registry::value(RegText path, RegText name) const {
  RegValue v;
  if (!NT_SUCCESS(get_value(path, name, &v))) return std::nullopt;
  return v;
}

NTSTATUS Registry::delete_value(RegText path, RegText name) {
  std::lock_guard lock(impl_->mu);
  RegKey* k;
  NTSTATUS st = impl_->find(path.view(), &k);
  if (!NT_SUCCESS(st)) return st;
  st = impl_->value_failure(k, name.view(), RegFail::Write);
  if (!NT_SUCCESS(st)) return st;
  return impl_->erase_value(k, name.view()) ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
}

// An empty result means either no subkeys or that the key could not be found or opened.
std::vector<std::u16string> Registry::subkeys(RegText path) const {
  std::lock_guard lock(impl_->mu);
  RegKey* k;
  std::vector<std::u16string> names;
  if (!NT_SUCCESS(impl_->find(path.view(), &k))) return names;
  for (const auto& s : k->subkeys) names.push_back(s->name);
  return names;
}

// Leaves out values with an injected read failure, where enumerate_value would return their
// status.
std::vector<RegValue> Registry::values(RegText path) const {
  std::lock_guard lock(impl_->mu);
  RegKey* k;
  if (!NT_SUCCESS(impl_->find(path.view(), &k))) return {};
  std::vector<RegValue> out;
  for (const auto& v : k->values)
    if (NT_SUCCESS(impl_->value_failure(k, v.name, RegFail::Read))) out.push_back(v);
  return out;
}

// ---------------------------------------------------------------------------------------------------------------
// Conveniences.

namespace {
// Writes each unit low byte first, so "A" with a terminator becomes 41 00 00 00.
std::vector<std::uint8_t> Utf16Bytes(std::u16string_view s, bool terminator) {
  std::vector<std::uint8_t> b;
  b.reserve((s.size() + 1) * 2);
  for (char16_t c : s) {
    b.push_back(static_cast<std::uint8_t>(c & 0xFF));
    b.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  if (terminator) b.insert(b.end(), {0, 0});
  return b;
}

std::u16string Units(const std::vector<std::uint8_t>& b) {
  std::u16string s;
  // Testing i + 1 drops an odd last byte, so 5 bytes give 2 units, and copes with empty data.
  for (std::size_t i = 0; i + 1 < b.size(); i += 2) s += static_cast<char16_t>(b[i] | (b[i + 1] << 8));
  return s;
}
}  // namespace

namespace {
// Little-endian bytes of a fixed-width number, and back from a value of exactly that type and width.
template <typename T>
std::array<std::uint8_t, sizeof(T)> LittleEndian(T v) {
  std::array<std::uint8_t, sizeof(T)> b{};
  for (std::size_t i = 0; i < sizeof(T); ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return b;
}

template <typename T>
std::optional<T> FromLittleEndian(const std::optional<RegValue>& v, ULONG type) {
  if (!v || v->type != type || v->data.size() != sizeof(T)) return std::nullopt;
  T r = 0;
  // The cast to T must come before the shift: a byte promotes to int, which is too narrow for the
  // shifts of up to 56 bits that a 64-bit value needs.
  for (std::size_t i = 0; i < sizeof(T); ++i) r |= static_cast<T>(v->data[i]) << (8 * i);
  return r;
}
}  // namespace

NTSTATUS Registry::set_dword(RegText path, RegText name, std::uint32_t v) {
  return set_value(path, name, REG_DWORD, LittleEndian(v));
}

std::optional<std::uint32_t> Registry::get_dword(RegText path, RegText name) const {
  return FromLittleEndian<std::uint32_t>(value(path, name), REG_DWORD);
}

NTSTATUS Registry::set_qword(RegText path, RegText name, std::uint64_t v) {
  return set_value(path, name, REG_QWORD, LittleEndian(v));
}

std::optional<std::uint64_t> Registry::get_qword(RegText path, RegText name) const {
  return FromLittleEndian<std::uint64_t>(value(path, name), REG_QWORD);
}

// The terminator is stored as part of the data, so "abc" takes 8 bytes. The type is stored as
// given, but get_string reads back only REG_SZ and REG_EXPAND_SZ.
NTSTATUS Registry::set_string(RegText path, RegText name, RegText value, ULONG type) {
  return set_value(path, name, type, Utf16Bytes(value.view(), true));
}

std::optional<std::string> Registry::get_string(RegText path, RegText name) const {
  auto v = value(path, name);
  if (!v || (v->type != REG_SZ && v->type != REG_EXPAND_SZ)) return std::nullopt;
  std::u16string s = Units(v->data);
  // Cuts at the first NUL if there is one, so data stored without a terminator is read whole.
  if (auto z = s.find(u'\0'); z != std::u16string::npos) s.resize(z);
  return ToUtf8(s);
}

// Each string ends in a NUL and one more ends the list: {"a", "b"} becomes 5 units, or 10 bytes.
// An empty string inside the list would read back as its end.
NTSTATUS Registry::set_multi_string(RegText path, RegText name, const std::vector<std::string>& strings) {
  std::u16string all;
  for (const auto& s : strings) {
    all += FromUtf8Lenient(s);
    all += u'\0';
  }
  all += u'\0';
  return set_value(path, name, REG_MULTI_SZ, Utf16Bytes(all, false));
}

std::optional<std::vector<std::string>> Registry::get_multi_string(RegText path, RegText name) const {
  auto v = value(path, name);
  if (!v || v->type != REG_MULTI_SZ) return std::nullopt;
  std::u16string all = Units(v->data);
  std::vector<std::string> out;
  std::size_t start = 0;
  // For the units a, NUL, b, NUL, NUL: start 0 yields "a", start 2 yields "b", and at start 4 the
  // NUL found at once ends the loop. A last string without a NUL is accepted, and empty data gives
  // an empty list, not nullopt.
  while (start < all.size()) {
    auto z = all.find(u'\0', start);
    if (z == start) break;  // the empty string ends the list
    if (z == std::u16string::npos) z = all.size();
    out.push_back(ToUtf8(std::u16string_view(all).substr(start, z - start)));
    start = z + 1;
  }
  return out;
}

NTSTATUS Registry::set_binary(RegText path, RegText name, std::span<const std::uint8_t> data, ULONG type) {
  return set_value(path, name, type, data);
}

// Returns the raw bytes of a value of any type, stored terminators included.
std::optional<std::vector<std::uint8_t>> Registry::get_binary(RegText path, RegText name) const {
  auto v = value(path, name);
  if (!v) return std::nullopt;
  return std::move(v->data);
}

// ---------------------------------------------------------------------------------------------------------------
// Failure injection.

void Registry::fail_value(RegText path, RegText name, NTSTATUS status, RegFail on) {
  std::vector<std::u16string> comps;
  if (!NT_SUCCESS(SplitRegistryPath(path.view(), false, &comps))) Fatal("fail_value: bad registry path");
  std::lock_guard lock(impl_->mu);
  impl_->value_failures[{impl_->canonical(comps), Upcase(name.view())}] = {status, on};
}

// Applies when the key is opened or reached by path. Handles already open on it keep working, and
// its subkeys can still be opened.
void Registry::fail_open(RegText path, NTSTATUS status) {
  std::vector<std::u16string> comps;
  if (!NT_SUCCESS(SplitRegistryPath(path.view(), false, &comps))) Fatal("fail_open: bad registry path");
  std::lock_guard lock(impl_->mu);
  impl_->open_failures[impl_->canonical(comps)] = status;
}

void Registry::clear_failures() {
  std::lock_guard lock(impl_->mu);
  impl_->value_failures.clear();
  impl_->open_failures.clear();
}

// Leaves injected failures in place; clear_failures removes those.
void Registry::clear() {
  std::lock_guard lock(impl_->mu);
  impl_->clear_tree();
}

}  // namespace sim::nt
