// The driver-facing registry calls over the kernel's registry.
#include <cstring>

#include "nt/kernel.h"
#include "nt/registry.h"
#include "nt/rtl_text.h"
#include "win/zw.h"

using sim::nt::Kernel;
using sim::nt::RegKeyInfo;
using sim::nt::RegValue;

namespace {

// Looks the registry up on each call, so the calls below follow whichever kernel is current and
// keep no reference of their own.
sim::nt::Registry& R() { return Kernel::current().registry(); }

// Rounds up to a multiple of 4: 22 gives 24, and 24 stays 24.
ULONG Align4(ULONG n) { return (n + 3u) & ~3u; }

// Writes `bytes` at `offset` of the caller's record (records may sit at any alignment).
void Put(PVOID buf, std::size_t offset, const void* bytes, std::size_t n) {
  // Skips empty copies, since memcpy must not be given a null pointer even for zero bytes, and the
  // data() of an empty vector may be null.
  if (n) std::memcpy(static_cast<std::uint8_t*>(buf) + offset, bytes, n);
}
void PutUlong(PVOID buf, std::size_t offset, ULONG v) { Put(buf, offset, &v, 4); }

// Common tail of the query calls: the fixed part, then the rest, by the buffer rules in zw.h.
struct Record {
  ULONG fixed = 0;  // bytes of the fixed part
  ULONG need = 0;   // bytes of the whole record
};
// For records whose variable part follows the fixed part directly. The full value record has
// padding in between and fills in Record itself.
Record Rec(std::size_t fixed, ULONG variable) {
  return {static_cast<ULONG>(fixed), static_cast<ULONG>(fixed) + variable};
}
NTSTATUS Fits(const Record& r, ULONG length, PULONG result) {
  *result = r.need;
  // The needed size is already stored, so a caller learns it from a failed call as well. With
  // fixed = 12 and need = 16, a length of 8 is too small and nothing is written, 12 to 15
  // overflows and gets the fixed part only, and 16 succeeds.
  if (length < r.fixed) return STATUS_BUFFER_TOO_SMALL;
  return length < r.need ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

// A null buffer is accepted with length 0, the usual way to ask for the size. Fits then answers
// STATUS_BUFFER_TOO_SMALL before anything is written, because no fixed part is empty.
NTSTATUS CheckOut(PVOID buf, ULONG length, PULONG result) {
  if (!result || (!buf && length)) return STATUS_INVALID_PARAMETER;
  return STATUS_SUCCESS;
}

// Each case works out the size, stops if the fixed part does not fit, writes the fixed part, and
// adds the name or data only on STATUS_SUCCESS. The offsets given to PutUlong are those of the
// structure's fields and must change with it.
NTSTATUS ValueRecord(const RegValue& v, KEY_VALUE_INFORMATION_CLASS cls, PVOID buf, ULONG length, PULONG result) {
  const ULONG name_bytes = static_cast<ULONG>(v.name.size() * 2);
  const ULONG data_bytes = static_cast<ULONG>(v.data.size());
  Record r;
  NTSTATUS st;
  switch (cls) {
    case KeyValueBasicInformation:
      r = Rec(offsetof(KEY_VALUE_BASIC_INFORMATION, Name), name_bytes);
      if ((st = Fits(r, length, result)) == STATUS_BUFFER_TOO_SMALL) return st;
      PutUlong(buf, 0, 0);
      PutUlong(buf, 4, v.type);
      PutUlong(buf, 8, name_bytes);
      if (st == STATUS_SUCCESS) Put(buf, r.fixed, v.name.data(), name_bytes);
      return st;
    case KeyValuePartialInformation:
      r = Rec(offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data), data_bytes);
      if ((st = Fits(r, length, result)) == STATUS_BUFFER_TOO_SMALL) return st;
      PutUlong(buf, 0, 0);
      PutUlong(buf, 4, v.type);
      PutUlong(buf, 8, data_bytes);
      if (st == STATUS_SUCCESS) Put(buf, r.fixed, v.data.data(), data_bytes);
      return st;
    case KeyValueFullInformation: {
      const ULONG fixed = offsetof(KEY_VALUE_FULL_INFORMATION, Name);
      // The data starts on a multiple of 4 within the record. The fixed part is 20 bytes, so a
      // one-letter name ends at 22 and the data starts at 24.
      const ULONG data_offset = Align4(fixed + name_bytes);
      r = {fixed, data_offset + data_bytes};
      if ((st = Fits(r, length, result)) == STATUS_BUFFER_TOO_SMALL) return st;
      PutUlong(buf, 0, 0);
      PutUlong(buf, 4, v.type);
      PutUlong(buf, 8, data_offset);
      PutUlong(buf, 12, data_bytes);
      PutUlong(buf, 16, name_bytes);
      if (st == STATUS_SUCCESS) {
        static const std::uint8_t kZero[4] = {};
        Put(buf, fixed, v.name.data(), name_bytes);
        // Clears the 0 to 3 padding bytes between name and data, so the caller's buffer holds no
        // stale bytes inside the record.
        Put(buf, fixed + name_bytes, kZero, data_offset - fixed - name_bytes);
        Put(buf, data_offset, v.data.data(), data_bytes);
      }
      return st;
    }
  }
  return STATUS_INVALID_PARAMETER;
}

// Lets the calls refuse an unknown class before they look anything up. A class added to
// ValueRecord must be added here too.
bool ValidValueClass(KEY_VALUE_INFORMATION_CLASS cls) {
  return cls == KeyValueBasicInformation || cls == KeyValueFullInformation || cls == KeyValuePartialInformation;
}

// Follows the same steps as ValueRecord. It copies the name as given, so the caller decides
// whether that is a path or a single component.
NTSTATUS KeyRecord(const RegKeyInfo& k, KEY_INFORMATION_CLASS cls, PVOID buf, ULONG length, PULONG result) {
  const ULONG name_bytes = static_cast<ULONG>(k.name.size() * 2);
  const auto time = static_cast<LONGLONG>(k.last_write);
  Record r;
  NTSTATUS st;
  switch (cls) {
    case KeyBasicInformation:
      r = Rec(offsetof(KEY_BASIC_INFORMATION, Name), name_bytes);
      if ((st = Fits(r, length, result)) == STATUS_BUFFER_TOO_SMALL) return st;
      Put(buf, 0, &time, 8);
      PutUlong(buf, 8, 0);
      PutUlong(buf, 12, name_bytes);
      if (st == STATUS_SUCCESS) Put(buf, r.fixed, k.name.data(), name_bytes);
      return st;
    case KeyNodeInformation:
      r = Rec(offsetof(KEY_NODE_INFORMATION, Name), name_bytes);
      if ((st = Fits(r, length, result)) == STATUS_BUFFER_TOO_SMALL) return st;
      Put(buf, 0, &time, 8);
      PutUlong(buf, 8, 0);
      // An offset of 0xFFFFFFFF with a length of 0 tells the caller that the key has no class
      // string.
      PutUlong(buf, 12, 0xFFFFFFFF);
      PutUlong(buf, 16, 0);
      PutUlong(buf, 20, name_bytes);
      if (st == STATUS_SUCCESS) Put(buf, r.fixed, k.name.data(), name_bytes);
      return st;
    case KeyFullInformation:
      // Nothing variable follows, so need equals fixed and this class never overflows: the buffer
      // is too small or the call succeeds.
      r = Rec(offsetof(KEY_FULL_INFORMATION, Class), 0);
      if ((st = Fits(r, length, result)) == STATUS_BUFFER_TOO_SMALL) return st;
      Put(buf, 0, &time, 8);
      PutUlong(buf, 8, 0);
      PutUlong(buf, 12, 0xFFFFFFFF);
      PutUlong(buf, 16, 0);
      PutUlong(buf, 20, k.subkeys);
      PutUlong(buf, 24, k.max_subkey_name);
      PutUlong(buf, 28, 0);
      PutUlong(buf, 32, k.values);
      PutUlong(buf, 36, k.max_value_name);
      PutUlong(buf, 40, k.max_value_data);
      return st;
    case KeyNameInformation:
      r = Rec(offsetof(KEY_NAME_INFORMATION, Name), name_bytes);
      if ((st = Fits(r, length, result)) == STATUS_BUFFER_TOO_SMALL) return st;
      PutUlong(buf, 0, name_bytes);
      if (st == STATUS_SUCCESS) Put(buf, r.fixed, k.name.data(), name_bytes);
      return st;
  }
  return STATUS_INVALID_PARAMETER;
}

// Shared by ZwCreateKey and ZwOpenKey. The name is checked by ObjectName before oa is used for its
// root directory, and options and disposition matter only when create is true.
NTSTATUS OpenOrCreate(PHANDLE out, ACCESS_MASK access, POBJECT_ATTRIBUTES oa, bool create, ULONG options,
                      PULONG disposition) {
  sim::nt::CheckCallerIrql();
  if (!out) return STATUS_INVALID_PARAMETER;
  std::u16string_view name;
  NTSTATUS st = sim::nt::ObjectName(oa, &name);
  if (!NT_SUCCESS(st)) return st;
  // The handle goes into a local first, so the caller's variable is left alone on failure.
  HANDLE h = nullptr;
  st = create ? R().create_key(oa->RootDirectory, name, access, options, &h, disposition)
              : R().open_key(oa->RootDirectory, name, access, &h);
  if (NT_SUCCESS(st)) *out = h;
  return st;
}

}  // namespace

extern "C" {

NTSTATUS ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes, ULONG,
                     PUNICODE_STRING Class, ULONG CreateOptions, PULONG Disposition) {
  // The class string is optional. It is checked for form if given and then dropped; the key
  // records report no class.
  if (Class && !sim::nt::ValidString(Class)) return STATUS_INVALID_PARAMETER;
  return OpenOrCreate(KeyHandle, DesiredAccess, ObjectAttributes, true, CreateOptions, Disposition);
}

NTSTATUS ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes) {
  return OpenOrCreate(KeyHandle, DesiredAccess, ObjectAttributes, false, 0, nullptr);
}

// The value is fetched into a local and formatted from there. A missing value therefore returns
// its status without writing to the buffer or to ResultLength.
NTSTATUS ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, KEY_VALUE_INFORMATION_CLASS cls, PVOID buf,
                         ULONG Length, PULONG ResultLength) {
  sim::nt::CheckCallerIrql();
  NTSTATUS st = CheckOut(buf, Length, ResultLength);
  if (!NT_SUCCESS(st)) return st;
  if (!sim::nt::ValidString(ValueName) || !ValidValueClass(cls)) return STATUS_INVALID_PARAMETER;
  RegValue v;
  st = R().query_value(KeyHandle, sim::nt::View(*ValueName), &v);
  if (!NT_SUCCESS(st)) return st;
  return ValueRecord(v, cls, buf, Length, ResultLength);
}

// Like ZwQueryValueKey, but finds the value by position, and the status of enumerate_value is
// passed on unchanged.
NTSTATUS ZwEnumerateValueKey(HANDLE KeyHandle, ULONG Index, KEY_VALUE_INFORMATION_CLASS cls, PVOID buf, ULONG Length,
                             PULONG ResultLength) {
  sim::nt::CheckCallerIrql();
  NTSTATUS st = CheckOut(buf, Length, ResultLength);
  if (!NT_SUCCESS(st)) return st;
  if (!ValidValueClass(cls)) return STATUS_INVALID_PARAMETER;
  RegValue v;
  st = R().enumerate_value(KeyHandle, Index, &v);
  if (!NT_SUCCESS(st)) return st;
  return ValueRecord(v, cls, buf, Length, ResultLength);
}

NTSTATUS ZwEnumerateKey(HANDLE KeyHandle, ULONG Index, KEY_INFORMATION_CLASS cls, PVOID buf, ULONG Length,
                        PULONG ResultLength) {
  sim::nt::CheckCallerIrql();
  NTSTATUS st = CheckOut(buf, Length, ResultLength);
  if (!NT_SUCCESS(st)) return st;
  // KeyNameInformation is refused here although KeyRecord could format it; only ZwQueryKey offers
  // it.
  if (cls != KeyBasicInformation && cls != KeyNodeInformation && cls != KeyFullInformation)
    return STATUS_INVALID_PARAMETER;
  RegKeyInfo k;
  st = R().enumerate_key(KeyHandle, Index, &k);
  if (!NT_SUCCESS(st)) return st;
  return KeyRecord(k, cls, buf, Length, ResultLength);
}

NTSTATUS ZwQueryKey(HANDLE KeyHandle, KEY_INFORMATION_CLASS cls, PVOID buf, ULONG Length, PULONG ResultLength) {
  sim::nt::CheckCallerIrql();
  NTSTATUS st = CheckOut(buf, Length, ResultLength);
  if (!NT_SUCCESS(st)) return st;
  if (cls != KeyBasicInformation && cls != KeyNodeInformation && cls != KeyFullInformation && cls != KeyNameInformation)
    return STATUS_INVALID_PARAMETER;
  RegKeyInfo k;
  st = R().query_key(KeyHandle, &k);
  if (!NT_SUCCESS(st)) return st;
  if (cls == KeyBasicInformation || cls == KeyNodeInformation) {
    // Their name is the key's own, not its path.
    auto slash = k.name.rfind(u'\\');
    // "\Registry\Machine\Software" becomes "Software". Without a backslash rfind gives npos, npos
    // + 1 wraps to 0 and nothing is erased. KeyNameInformation skips this step and returns the
    // name whole.
    k.name.erase(0, slash + 1);
  }
  return KeyRecord(k, cls, buf, Length, ResultLength);
}

NTSTATUS ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG, ULONG Type, PVOID Data, ULONG DataSize) {
  sim::nt::CheckCallerIrql();
  // Null data is accepted only with size 0, which stores an empty value. The unnamed title index
  // is ignored.
  if (!sim::nt::ValidString(ValueName) || (!Data && DataSize)) return STATUS_INVALID_PARAMETER;
  return R().set_value(KeyHandle, sim::nt::View(*ValueName), Type,
                       std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(Data), DataSize));
}

NTSTATUS ZwDeleteValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName) {
  sim::nt::CheckCallerIrql();
  // The string is checked before View reads through the pointer, as in the other calls that take a
  // value name.
  if (!sim::nt::ValidString(ValueName)) return STATUS_INVALID_PARAMETER;
  return R().delete_value(KeyHandle, sim::nt::View(*ValueName));
}

NTSTATUS ZwDeleteKey(HANDLE KeyHandle) {
  sim::nt::CheckCallerIrql();
  return R().delete_key(KeyHandle);
}

NTSTATUS ZwFlushKey(HANDLE KeyHandle) {
  sim::nt::CheckCallerIrql();
  return R().flush_key(KeyHandle);
}

}  // extern "C"
