// Registry shortcuts of the run-time library: a key named by a well-known root and a path, opened for
// the one operation and closed again.
#include <string>

#include "nt/kernel.h"
#include "nt/registry.h"
#include "nt/rtl_text.h"
#include "win/rtl.h"

namespace {

// The longest path accepted, in characters; as UTF-16 it takes 65534 bytes, which still fits a
// 16-bit count.
constexpr std::size_t kMaxPathChars = 32767;

// The key a RelativeTo and Path name: either a handle the caller owns (RTL_REGISTRY_HANDLE) or a path.
struct Target {
  // Stays null when the target is a path; the callers test it to tell the two forms apart.
  HANDLE handle = nullptr;
  std::u16string path;
};

// Only works out which key is meant and does not look whether it exists; that shows when the
// callers open or create it.
NTSTATUS Resolve(ULONG relative_to, const WCHAR* path, Target* t) {
  // The optional flag is removed first, so it neither disturbs the comparisons below nor changes
  // the result.
  ULONG base = relative_to & ~RTL_REGISTRY_OPTIONAL;
  if (base & RTL_REGISTRY_HANDLE) {
    // The handle flag must stand alone, without a root number beside it, and the path argument
    // then has to carry a handle.
    if (base != RTL_REGISTRY_HANDLE || !path) return STATUS_INVALID_PARAMETER;
    t->handle = const_cast<WCHAR*>(path);
    return STATUS_SUCCESS;
  }
  // Indexed by the root number, so the order of the rows must follow the RTL_REGISTRY constants.
  // The user row ends in a backslash because the current user's name is added right behind it.
  static const std::u16string_view kBases[RTL_REGISTRY_MAXIMUM] = {
      u"",
      u"\\Registry\\Machine\\System\\CurrentControlSet\\Services",
      u"\\Registry\\Machine\\System\\CurrentControlSet\\Control",
      u"\\Registry\\Machine\\Software\\Microsoft\\Windows NT\\CurrentVersion",
      u"\\Registry\\Machine\\Hardware\\DeviceMap",
      u"\\Registry\\User\\",
  };
  if (base >= RTL_REGISTRY_MAXIMUM) return STATUS_INVALID_PARAMETER;
  std::u16string_view tail;
  if (path) {
    std::size_t n = sim::nt::BoundedLength(path, kMaxPathChars);
    if (n == SIZE_MAX) return STATUS_INVALID_PARAMETER;
    tail = std::u16string_view(path, n);
  }
  if (base == RTL_REGISTRY_ABSOLUTE) {
    // An absolute path has no root to fall back on. With the other roots an empty or null path
    // means the root key itself.
    if (tail.empty()) return STATUS_INVALID_PARAMETER;
    t->path = tail;
    return STATUS_SUCCESS;
  }
  t->path = kBases[base];
  if (base == RTL_REGISTRY_USER) t->path += sim::nt::kCurrentUser;
  // Drops one leading backslash, so "\Vandrelk\Device0" and "Vandrelk\Device0" give the same key.
  if (!tail.empty() && tail[0] == u'\\') tail.remove_prefix(1);
  if (!tail.empty()) {
    t->path += u'\\';
    t->path += tail;
  }
  return STATUS_SUCCESS;
}

// Runs `op` on the key, opened with `access` when it is named by path.
template <typename Op>
NTSTATUS WithKey(ULONG relative_to, const WCHAR* path, ACCESS_MASK access, Op op) {
  // Checked before the arguments are resolved, so a bad path does not hide a call made at too high
  // a level.
  sim::nt::CheckCallerIrql();
  Target t;
  NTSTATUS st = Resolve(relative_to, path, &t);
  if (!NT_SUCCESS(st)) return st;
  // The caller's handle is used with the access it already has and is left open.
  if (t.handle) return op(t.handle);
  HANDLE h;
  st = sim::nt::Kernel::current().registry().open_key(nullptr, t.path, access, &h);
  if (!NT_SUCCESS(st)) return st;
  // The status of op is kept, so the handle is closed on failure as well and the caller sees why
  // the operation failed.
  st = op(h);
  sim::nt::Kernel::current().registry().close_handle(h);
  return st;
}

// The view points into the caller's text, which must stay in place until the operation is done. A
// null or overlong name is refused.
NTSTATUS NameOf(PCWSTR name, std::u16string_view* out) {
  if (!name) return STATUS_INVALID_PARAMETER;
  std::size_t n = sim::nt::BoundedLength(name, sim::nt::kMaxValueNameChars);
  if (n == SIZE_MAX) return STATUS_INVALID_PARAMETER;
  *out = std::u16string_view(name, n);
  return STATUS_SUCCESS;
}

}  // namespace

extern "C" {

NTSTATUS RtlWriteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName, ULONG ValueType, PVOID ValueData,
                               ULONG ValueLength) {
  std::u16string_view name;
  NTSTATUS st = NameOf(ValueName, &name);
  if (!NT_SUCCESS(st)) return st;
  // Null data is fine with length 0 and stores an empty value.
  if (!ValueData && ValueLength) return STATUS_INVALID_PARAMETER;
  std::span<const std::uint8_t> data(static_cast<const std::uint8_t*>(ValueData), ValueLength);
  return WithKey(RelativeTo, Path, KEY_SET_VALUE, [&](HANDLE h) { return sim::nt::Kernel::current().registry().set_value(h, name, ValueType, data); });
}

NTSTATUS RtlDeleteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName) {
  std::u16string_view name;
  NTSTATUS st = NameOf(ValueName, &name);
  if (!NT_SUCCESS(st)) return st;
  return WithKey(RelativeTo, Path, KEY_SET_VALUE, [&](HANDLE h) { return sim::nt::Kernel::current().registry().delete_value(h, name); });
}

NTSTATUS RtlCheckRegistryKey(ULONG RelativeTo, PWSTR Path) {
  // The open is the whole test: its status is the answer. For a handle nothing is opened, so the
  // result is success without a look at the handle.
  return WithKey(RelativeTo, Path, KEY_READ, [](HANDLE) { return STATUS_SUCCESS; });
}

NTSTATUS RtlCreateRegistryKey(ULONG RelativeTo, PWSTR Path) {
  sim::nt::CheckCallerIrql();
  Target t;
  NTSTATUS st = Resolve(RelativeTo, Path, &t);
  if (!NT_SUCCESS(st)) return st;
  if (t.handle) return sim::nt::Kernel::current().registry().flush_key(t.handle);  // the key named by a handle exists already
  return sim::nt::Kernel::current().registry().create_key(t.path);
}

}  // extern "C"
