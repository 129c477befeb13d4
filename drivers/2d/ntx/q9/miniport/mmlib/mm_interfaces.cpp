// What outside capture drivers reach: the published I2C and GPIO interfaces, the private interfaces by
// GUID, the multimedia child devices, the small client interfaces and the GPIO pins.
#include <cstring>

#include "inc/erec.h"
#include "inc/mm_interfaces.h"
#include "mmlib/mm_internal.h"
#include "mmlib/mm_seams.h"
#include "mmlib/mm_vip.h"
#include "win/dxapi.h"
#include "win/status.h"

namespace mmlib {

// A null device object gives a null context without asking pMPGetChildMmContext, so callers test
// one result for both a missing device and a device the lookup doesn't know.
MM_CONTEXT* ContextOfDevice(PVOID deviceObject) {
  return deviceObject ? static_cast<MM_CONTEXT*>(pMPGetChildMmContext(deviceObject)) : nullptr;
}

// Puts the pin bookkeeping back to "nothing open". gpioAvailable is the mask of free pins: opening
// clears bits in it and closing sets them again. A slot with cookie 0 is free, so clearing the
// array frees every slot, and cookies handed out earlier stop matching.
void vMMGpioSetup(MM_CONTEXT* mm) {
  MM_LIBRARY_STATE& s = mm->lib;
  s.gpioAvailable = 0x08;  // only pin 3 (the tuner's standby line) can be opened
  // NextGpioCookie increments before it uses the counter, so the first cookie after setup is 65.
  s.gpioCookieCounter = 64;
  std::memset(s.gpioSlots, 0, sizeof s.gpioSlots);
}

}  // namespace mmlib

namespace {

using namespace mmlib;

// Besides a device without a context, this code also answers a GPIO access while memory space is
// disabled, and a callback request when no callback or no callback context is stored.
constexpr ULONG kStatusNoContext = 0xC00000C2;
constexpr ULONG kStatusInvalid = 0xC000000D;
constexpr ULONG kStatusNotFound = 0xC0000008;
constexpr ULONG kStatusBusy = 0xC0000136;
constexpr ULONG kStatusNotSupported = 0xC00000BB;
constexpr ULONG kStatusInvalidParameter1 = 0xC00000EF;
constexpr ULONG kStatusInvalidParameter2 = 0xC00000F0;
constexpr ULONG kStatusUnsuccessful = 0xC0000001;

// Compares the raw bytes of the GUIDs. The pointer is read without a test, so callers must have
// refused a null one already.
bool Same(const GUID* a, const GUID& b) { return std::memcmp(a, &b, sizeof(GUID)) == 0; }

// ---- children ----

struct ChildRow {
  // One matching bit in hardwarePresent is enough. The second row has mask 0x24, so a present word
  // of 0x3E2, which holds 0x20 but not 0x4, still counts that child as there.
  ULONG present;
  const char16_t* stem;
  ULONG idType;
  ULONG uid;
};
// The position in this table is the child's number counted from the first child index, so moving a
// row changes which index reports it. ulMMGetChildDescriptor stops after number 6, and that limit
// has to follow the number of rows.
constexpr ChildRow kChildren[7] = {
    {0x2, u"NTzelvtu", 1, 0x80000003},  {0x4 | 0x20, u"NTzelvbt", 12, 0x80000004}, {0x40, u"NTzelvra", 6, 0x80000009},
    {0x100, u"NTzelvxs", 8, 0x80000005}, {0x80, u"NTzelvmd", 7, 0x80000007},       {0x200, u"NTzelvpd", 9, 0x8000000C},
    {0x400, u"NTzelvtt", 10, 0x8000000D},
};
// In bytes: eleven characters of two bytes each. It is both the smallest descriptor buffer
// accepted and the length copied for an id built from a stem.
constexpr ULONG kHardwareIdBytes = 22;  // eight stem characters, two version characters, the terminator

// Type 13 has no row in kChildren; it is chosen only for decoder type 6. A stem must have exactly
// eight characters, because the id builder copies eight without looking for a terminator. An
// unknown type gives null, which makes the builder fail.
const char16_t* StemOfType(ULONG type) {
  switch (type) {
    case 1: return u"NTzelvtu";
    case 6: return u"NTzelvra";
    case 7: return u"NTzelvmd";
    case 8: return u"NTzelvxs";
    case 9: return u"NTzelvpd";
    case 10: return u"NTzelvtt";
    case 12: return u"NTzelvbt";
    case 13: return u"NTzelvrv";
    default: return nullptr;
  }
}

// The wide hardware id: the type's stem and the two version characters.
bool bMMBuildChildHardwareId(const WCHAR* version, ULONG type, WCHAR* out, ULONG bytes) {
  if (!out) return false;
  // Cleared before the checks, so a failed build leaves zeros in the buffer and not old text.
  std::memset(out, 0, bytes);
  const char16_t* stem = StemOfType(type);
  if (!stem || bytes < kHardwareIdBytes) return false;
  // Type 1 with version "07" becomes NTzelvtu07: the stem fills places 0 to 7, the version 8 and
  // 9, the terminator 10.
  for (ULONG i = 0; i < 8; ++i) out[i] = stem[i];
  out[8] = version[0];
  out[9] = version[1];
  out[10] = 0;
  return true;
}

// ---- GPIO ----

bool ValidWidth(ULONG width) { return width == 1 || width == 2 || width == 4; }

// The pins asked for must all belong to the slot: a slot holding 0x08 matches a request for 0x08
// but not one for 0x09. Cookie 0 is refused first because free slots carry it and would otherwise
// match.
MM_GPIO_SLOT* FindGpioSlot(MM_CONTEXT* mm, ULONG cookie, UCHAR pins) {
  if (!cookie) return nullptr;
  for (MM_GPIO_SLOT& slot : mm->lib.gpioSlots)
    if (slot.cookie == cookie && (slot.pins & pins) == pins) return &slot;
  return nullptr;
}

// Cookies count upwards and are not reused right after a close. When the counter wraps, 0 is
// skipped because it marks a free slot, and so is a value that an open slot still holds.
ULONG NextGpioCookie(MM_CONTEXT* mm) {
  for (;;) {
    const ULONG cookie = ++mm->lib.gpioCookieCounter;
    if (!cookie) continue;
    bool used = false;
    for (const MM_GPIO_SLOT& slot : mm->lib.gpioSlots) used |= slot.cookie == cookie;
    if (!used) return cookie;
  }
}

// Reports a failure in both places the client can look: the GPIO status in the control block and
// the NT status as the return value. The control block must not be null.
ULONG GpioFail(GPIO_CONTROL* c, ULONG status, ULONG result) {
  c->Status = status;
  return result;
}

// ---- private interfaces ----

ULONG UnsupportedRoutine(PVOID context, PVOID, PVOID third) {
  if (!context) return kStatusNoContext;
  if (!third) return kStatusInvalid;
  return kStatusNotSupported;
}

// The context of a client routine's device object: 0 with the context; `nullDevice` for no device object,
// and 0xC00000C2 for a device object that belongs to no adapter of the library.
ULONG DeviceContext(PVOID device, ULONG nullDevice, MM_CONTEXT** mm) {
  *mm = nullptr;
  // The code for a missing device comes from the caller, since the client routines differ: some
  // answer 0xC000000D, others 0xC00000EF.
  if (!device) return nullDevice;
  *mm = ContextOfDevice(device);
  return *mm ? 0 : kStatusNoContext;
}

ULONG InterruptControlRoutine(PVOID context, PVOID request) {
  return ulMMInterruptControl(context, static_cast<MM_INTERRUPT_REQUEST*>(request));
}

// A VIP entry as the interface hands it out. A VIP access that timed out under the request lock left its
// error report for a passive-level writer: the entries write it on their way back to a passive caller.
template <typename Record, ULONG (*Entry)(MM_CONTEXT*, Record*)>
ULONG VipRoutine(PVOID context, PVOID record) {
  // Entry is a template argument, so each instantiation is a plain function whose address fits
  // into an interface record. The result is kept across the flush and returned unchanged.
  const ULONG result = Entry(static_cast<MM_CONTEXT*>(context), static_cast<Record*>(record));
  vERecFlushPending();
  return result;
}

// One constant table serves all adapters and holds no context. The query routine in it therefore
// takes a device object and finds the adapter from that.
const MM_SERVICE_TABLE kServiceTable = {vMMQueryPrivateInterfaceByDevice, ulMMGetMultimediaTableByDevice,
                                        ulMMNoOperation};

}  // namespace

extern "C" {

// Answers with Win32 error codes, unlike the GPIO and client routines, which return NT status
// values. The record belongs to the caller and is written only after a match.
ULONG ulMMQueryInterface(PVOID context, PVOID query) {
  auto* mm = static_cast<MM_CONTEXT*>(context);
  auto* q = static_cast<QUERY_INTERFACE*>(query);
  if (!mm || !q || !q->InterfaceType || !q->Interface) return ERROR_INVALID_PARAMETER;
  // Size and version must match exactly before anything is stored. A record of the right GUID but
  // another size falls through the remaining tests and ends as an invalid parameter.
  if (Same(q->InterfaceType, GUID_I2C_INTERFACE) && q->Size == I2CINTERFACE_SIZE && q->Version == 1) {
    auto* r = reinterpret_cast<I2CINTERFACE*>(q->Interface);
    r->i2cOpen = i2cOpen;
    r->i2cAccess = i2cAccess;
    return 0;
  }
  if (Same(q->InterfaceType, GUID_GPIO_INTERFACE) && q->Size == GPIOINTERFACE_SIZE && q->Version == 1) {
    auto* r = reinterpret_cast<GPIOINTERFACE*>(q->Interface);
    r->gpioOpen = gpioOpen;
    r->gpioAccess = gpioAccess;
    return 0;
  }
  if (Same(q->InterfaceType, GUID_DxApi)) {
    vMMFillDxApi(mm, reinterpret_cast<DXAPI_INTERFACE*>(q->Interface));
    return 0;
  }
  return ERROR_INVALID_PARAMETER;
}

// The record pointer is both input and output. On entry it points to the caller's record, whose
// first USHORT gives its size. On success the pointer stays and the record is filled; on refusal
// it becomes null. The service table is the exception: there the pointer is replaced by one to the
// library's own table.
void vMMQueryPrivateInterface(PVOID context, const GUID* guid, PVOID* record) {
  if (!record) return;
  auto* mm = static_cast<MM_CONTEXT*>(context);
  if (!mm || !guid || !*record || FeatureOff(mm, MMF_PRIVATE_QUERY)) {
    *record = nullptr;
    return;
  }
  // Read once, before the GUID is known. The branches that fill a record compare it with the size
  // of that record, so a smaller one is refused before the first store.
  const USHORT size = *static_cast<USHORT*>(*record);
  // Fills the 24-byte record. A null context leaves the Context field as the caller had it, and a
  // false version flag leaves the caller's Version alone.
  auto fill24 = [&](PVOID context4, PVOID routine16, PVOID routine20, bool version) {
    auto* r = static_cast<MM_PRIVATE_INTERFACE_24*>(*record);
    if (version) r->Version = 1;
    if (context4) r->Context = context4;
    r->Routine[0] = routine16;
    r->Routine[1] = routine20;
  };
  const bool hasTable = bMMHasRomTable(mm) != FALSE;
  // The size isn't compared here because nothing is written into the caller's record. The
  // const_cast only fits the pointer to the output type; clients share this constant table and
  // must not write to it.
  if (Same(guid, MM_GUID_SERVICE_TABLE)) {
    *record = hasTable ? const_cast<MM_SERVICE_TABLE*>(&kServiceTable) : nullptr;
    return;
  }
  if (Same(guid, MM_TABLE_INTERFACE) && size == MM_PRIVATE_INTERFACE_24_SIZE && hasTable) {
    fill24(mm, reinterpret_cast<PVOID>(ulMMGetMultimediaTable), reinterpret_cast<PVOID>(ulMMGetHardwareTable), true);
    return;
  }
  if (Same(guid, MM_TABLE_INTERFACE2) && size == MM_PRIVATE_INTERFACE_24_SIZE && hasTable) {
    fill24(mm, reinterpret_cast<PVOID>(ulMMGetTableRevision), reinterpret_cast<PVOID>(ulMMGetTableByType), true);
    return;
  }
  if (Same(guid, MM_GUID_UNSUPPORTED_PAIR) && size == MM_PRIVATE_INTERFACE_24_SIZE) {
    fill24(mm, reinterpret_cast<PVOID>(UnsupportedRoutine), reinterpret_cast<PVOID>(UnsupportedRoutine), true);
    return;
  }
  if (Same(guid, MM_GUID_CLIENT_FLAG) && size == MM_PRIVATE_INTERFACE_24_SIZE) {
    // No context is stored, because the flag routines find the adapter from the device object
    // passed on each call.
    fill24(nullptr, reinterpret_cast<PVOID>(ulMMSetClientFlag), reinterpret_cast<PVOID>(ulMMGetClientFlag), true);
    return;
  }
  if (Same(guid, MM_GUID_CLIENT_VALUE) && size == MM_PRIVATE_INTERFACE_12_SIZE) {
    auto* r = static_cast<MM_PRIVATE_INTERFACE_12*>(*record);
    r->Version = 1;
    r->Word[0] = reinterpret_cast<PVOID>(ulMMSetClientValue);
    r->Word[1] = reinterpret_cast<PVOID>(ulMMGetClientValue);
    return;
  }
  if (Same(guid, MM_GUID_CLIENT_PARAMETER) && size == MM_PRIVATE_INTERFACE_8_SIZE) {
    auto* r = static_cast<MM_PRIVATE_INTERFACE_8*>(*record);
    r->Version = 1;
    r->Routine = reinterpret_cast<PVOID>(ulMMSetClientParameter);
    return;
  }
  if (Same(guid, MM_GUID_INTERRUPT_CONTROL) && size == MM_PRIVATE_INTERFACE_8_SIZE) {
    auto* r = static_cast<MM_PRIVATE_INTERFACE_8*>(*record);
    r->Version = 1;
    r->Routine = reinterpret_cast<PVOID>(InterruptControlRoutine);
    return;
  }
  if (Same(guid, MM_GUID_ASIC_INFO) && size == MM_PRIVATE_INTERFACE_8_SIZE) {
    auto* r = static_cast<MM_PRIVATE_INTERFACE_8*>(*record);
    r->Version = 1;
    r->Routine = reinterpret_cast<PVOID>(ulMMGetAsicInfo);
    return;
  }
  if (Same(guid, MM_GUID_CLIENT_CALLBACK) && size == MM_PRIVATE_INTERFACE_12_SIZE) {
    auto* r = static_cast<MM_PRIVATE_INTERFACE_12*>(*record);
    r->Version = 1;
    // The invoking routine comes first and the registering one second. Clients pick them by
    // position, so the order is part of the interface.
    r->Word[0] = reinterpret_cast<PVOID>(ulMMInvokeClientCallback);
    r->Word[1] = reinterpret_cast<PVOID>(ulMMRegisterClientCallback);
    return;
  }
  // Here Version is an input: the caller states the version it wants and the check decides. It is
  // left unchanged in the record, hence the false in the fill.
  if (Same(guid, MM_VIP_INTERFACE) && size == MM_PRIVATE_INTERFACE_24_SIZE &&
      mmlib::bMMVipCheckVersion(mm, static_cast<MM_PRIVATE_INTERFACE_24*>(*record)->Version)) {
    fill24(mm, reinterpret_cast<PVOID>(VipRoutine<MM_VIP_QUERY, mmlib::ulMMVipQueryDevice>),
           reinterpret_cast<PVOID>(VipRoutine<MM_VIP_REQUEST, mmlib::ulMMVipRequest>), false);
    return;
  }
  // Checks the library's own MMVIP_VERSION and ignores the version in the caller's record, which
  // stays as it was.
  if (Same(guid, MM_VIP_INTERFACE2) && size == MM_PRIVATE_INTERFACE_24_SIZE &&
      mmlib::bMMVipCheckVersion(mm, MMVIP_VERSION)) {
    fill24(mm, reinterpret_cast<PVOID>(VipRoutine<MM_VIP_FIND, mmlib::ulMMVipFindDevice>),
           reinterpret_cast<PVOID>(VipRoutine<MM_VIP_OWNERSHIP, mmlib::ulMMVipTransfer>), false);
    return;
  }
  if (Same(guid, MM_GUID_CAPTURE_STREAM) && size == MM_PRIVATE_INTERFACE_12_SIZE && !FeatureOff(mm, MMF_NO_MM_TABLE)) {
    auto* r = static_cast<MM_PRIVATE_INTERFACE_12*>(*record);
    // The first word holds the adapter context and not a routine, unlike the other 12-byte
    // records.
    r->Word[0] = mm;
    r->Word[1] = reinterpret_cast<PVOID>(ulMMCaptureStreamControl);
    return;
  }
  // An unknown GUID or a wrong size gets no record.
  *record = nullptr;
}

// A null device leaves the caller's pointer untouched. A device without a context passes a null
// context on, and the query then sets the pointer to null.
void vMMQueryPrivateInterfaceByDevice(PVOID device, const GUID* guid, PVOID* record) {
  if (!device) return;
  vMMQueryPrivateInterface(ContextOfDevice(device), guid, record);
}

// ERROR_MORE_DATA means the child was described, ERROR_INVALID_NAME that this index has none, and
// ERROR_NO_MORE_DEVICES that the index lies past the last row. The descriptor is written only once
// the child is known to be present and its id is settled.
ULONG ulMMGetChildDescriptor(PVOID context, PVOID enumInfo, PULONG childType, PVOID descriptor, PULONG uid,
                             PVOID) {
  auto* mm = static_cast<MM_CONTEXT*>(context);
  auto* info = static_cast<VIDEO_CHILD_ENUM_INFO*>(enumInfo);
  if (!mm || !info || !childType || !descriptor || !uid) return ERROR_INVALID_PARAMETER;
  MM_LIBRARY_STATE& s = mm->lib;
  // The index of the first call becomes the base for all later ones. If it is 7, index 7 is row 0
  // and index 13 is row 6, so the first call has to be made with the lowest index.
  if (!s.firstChildKnown) {
    s.firstChildIndex = info->ChildIndex;
    s.firstChildKnown = 1;
  }
  if (info->ChildIndex < s.firstChildIndex) return ERROR_INVALID_NAME;
  // Two version characters; "xx" when the value is absent or shorter.
  WCHAR version[2] = {u'x', u'x'};
  char text[8] = {};
  // Asks for less than the buffer holds, which keeps its last two bytes zero. The call also
  // updates the length, and the test below uses it to refuse a value of fewer than two bytes.
  ULONG length = 6;
  if (bMMReadRegistry(mm, "ZEL WDM Configurations", "PnP ID Version", kRegString, text, &length) && length >= 2 &&
      text[0] && text[1]) {
    // The step through UCHAR keeps a character above 0x7F from being sign-extended: 0xE9 becomes
    // 0x00E9 and not 0xFFE9.
    version[0] = static_cast<UCHAR>(text[0]);
    version[1] = static_cast<UCHAR>(text[1]);
  }
  const ULONG n = info->ChildIndex - s.firstChildIndex;
  if (n > 6) return ERROR_NO_MORE_DEVICES;
  // Tested after the range, so the end of the list is reported whatever the buffer size.
  if (info->ChildDescriptorSize < kHardwareIdBytes) return ERROR_INVALID_NAME;
  const ChildRow& row = kChildren[n];
  if (!(s.hardwarePresent & row.present)) return ERROR_INVALID_NAME;
  ULONG type = row.idType, id = row.uid;
  // Row 1 only gives defaults. The decoder type in the registry settles the stem, and for some
  // types the uid too; without a usable value this child is not reported.
  if (n == 1) {
    // The decoder type detection wrote (2 bytes; a 4-byte value is read by its low half).
    UCHAR raw[4] = {};
    ULONG got = sizeof raw;
    if (!bMMReadRegistry(mm, "ZEL WDM Configurations", "Decoder Type", kRegBinary, raw, &got) || got < 2)
      return ERROR_INVALID_NAME;
    const ULONG decoder = raw[0] | (static_cast<ULONG>(raw[1]) << 8);
    if (decoder == 2 || decoder == 3) {
      type = 12;
    } else if (decoder == 6) {
      type = 13;
      id = 0x80000008;
    } else if (decoder == 7) {
      // Decoder type 7 reports the stored text in place of a stem and version. The copy takes the
      // smaller of the two buffers, and the last wide character copied is overwritten with the
      // terminator, so a cut text still ends: with 22 bytes that is character 10.
      const ULONG bytes = info->ChildDescriptorSize < sizeof s.decoderIdText ? info->ChildDescriptorSize
                                                                            : static_cast<ULONG>(sizeof s.decoderIdText);
      std::memcpy(descriptor, s.decoderIdText, bytes);
      static_cast<WCHAR*>(descriptor)[bytes / 2 - 1] = 0;
      *childType = Other;
      *uid = 0x8000000B;
      return ERROR_MORE_DATA;
    } else {
      return ERROR_INVALID_NAME;
    }
  }
  WCHAR id16[kHardwareIdBytes / 2];
  if (!bMMBuildChildHardwareId(version, type, id16, sizeof id16)) return ERROR_INVALID_NAME;
  std::memcpy(descriptor, id16, kHardwareIdBytes);
  *childType = Other;
  *uid = id;
  return ERROR_MORE_DATA;
}

// ---- GPIO ----

ULONG gpioOpen(PVOID device, ULONG, GPIO_CONTROL* c) {
  if (!c) return kStatusInvalid;
  MM_CONTEXT* mm = ContextOfDevice(device);
  if (!mm) return GpioFail(c, GPIO_STATUS_ERROR, kStatusNoContext);
  if (FeatureOff(mm, MMF_GPIO)) return GpioFail(c, GPIO_STATUS_ERROR, kStatusInvalid);
  if (c->AsynchCompleteCallback) return GpioFail(c, GPIO_STATUS_ASYNCH, kStatusInvalid);
  MM_LIBRARY_STATE& s = mm->lib;
  switch (c->Command) {
    case GPIO_COMMAND_QUERY:
      // Clears the capability fields and hands out the by-device query, which is how a GPIO client
      // gets to the private interfaces.
      c->Flags = 0;
      c->nBufferSize = 0;
      c->AsynchCompleteThreshold = 0;
      c->PrivateInterfaceType = MM_GUID_GPIO_PRIVATE;
      c->PrivateInterface = vMMQueryPrivateInterfaceByDevice;
      c->Status = GPIO_STATUS_NOERROR;
      return 0;
    case GPIO_COMMAND_OPEN_PINS: {
      MM_GPIO_SLOT* free = nullptr;
      for (MM_GPIO_SLOT& slot : s.gpioSlots)
        if (!slot.cookie) {
          free = &slot;
          break;
        }
      // Multiplied in 64 bits, since 0x40000000 entries of width 4 would wrap to 0 in 32 bits and
      // pass the limit. At most one byte of pins is allowed because a slot stores its pins in a
      // UCHAR.
      const ULONGLONG pinBytes = static_cast<ULONGLONG>(c->nBufferSize) * c->Flags;
      if (!free || !ValidWidth(c->Flags) || pinBytes > 1 || !c->Pins)
        return GpioFail(c, GPIO_STATUS_BUSY, kStatusBusy);
      const UCHAR pins = *c->Pins;
      // Every pin asked for must be free. With only 0x08 available, 0x09 leaves 0x01 over and the
      // whole request is refused.
      if (!pins || (pins & ~s.gpioAvailable)) return GpioFail(c, GPIO_STATUS_BUSY, kStatusBusy);
      free->pins = pins;
      s.gpioAvailable = static_cast<UCHAR>(s.gpioAvailable & ~pins);
      free->cookie = NextGpioCookie(mm);
      c->dwCookie = free->cookie;
      c->Status = GPIO_STATUS_NOERROR;
      return 0;
    }
    case GPIO_COMMAND_CLOSE_PINS: {
      MM_GPIO_SLOT* slot = c->Pins ? FindGpioSlot(mm, c->dwCookie, *c->Pins) : nullptr;
      if (!slot) return GpioFail(c, GPIO_STATUS_ERROR, kStatusNotFound);
      // Gives back all pins of the slot, even if the caller named only some of them. This has to
      // come before the slot is cleared, because the mask is read from it.
      s.gpioAvailable = static_cast<UCHAR>(s.gpioAvailable | slot->pins);
      *slot = MM_GPIO_SLOT{};
      c->Status = GPIO_STATUS_NOERROR;
      return 0;
    }
    default: return GpioFail(c, GPIO_STATUS_ERROR, kStatusInvalid);
  }
}

ULONG gpioAccess(PVOID device, GPIO_CONTROL* c) {
  if (!c) return kStatusInvalid;
  MM_CONTEXT* mm = ContextOfDevice(device);
  if (!mm) return GpioFail(c, GPIO_STATUS_ERROR, kStatusNoContext);
  if (FeatureOff(mm, MMF_GPIO)) return GpioFail(c, GPIO_STATUS_ERROR, kStatusInvalid);
  if (c->AsynchCompleteCallback) return GpioFail(c, GPIO_STATUS_ASYNCH, kStatusInvalid);
  if (!c->Pins || !FindGpioSlot(mm, c->dwCookie, *c->Pins)) return GpioFail(c, GPIO_STATUS_ERROR, kStatusNotFound);
  // Comes before any register access, and refuses reads as well, although a read touches no
  // register.
  if (!bMMIsMemorySpaceEnabled(mm)) return GpioFail(c, GPIO_STATUS_ERROR, kStatusNoContext);
  if (c->Command != GPIO_COMMAND_READ_BUFFER && c->Command != GPIO_COMMAND_WRITE_BUFFER)
    return GpioFail(c, GPIO_STATUS_ERROR, kStatusInvalid);
  if (c->nBytes != 1 || !c->nBufferSize || !ValidWidth(c->Flags) || !c->Buffer)
    return GpioFail(c, GPIO_STATUS_ERROR, kStatusInvalid);
  if (c->Command == GPIO_COMMAND_READ_BUFFER) {
    // A read doesn't sample the pins; it returns zeros. Two entries of width 1 clear two bytes and
    // leave the rest of the buffer alone.
    std::memset(c->Buffer, 0, static_cast<size_t>(c->nBufferSize) * c->Flags);
    c->Status = GPIO_STATUS_NOERROR;
    return 0;
  }
  // Set before the board is examined: a write on a board that fails the test below succeeds and
  // changes no register.
  c->Status = GPIO_STATUS_NOERROR;
  // The low four bits of the first hardware table byte, so 0x88 gives 8.
  const ULONG nibble = mm->lib.hardwareTable[0] & 0xF;
  if ((*c->Pins & 0x08) && !IsFamily50(mm) && (nibble == 8 || nibble == 9) && HasRegisters(mm)) {
    // Pin 3 is bit 0x20000 of the GPIO bank (102 enable of the pad, 104 output enable, 103 level); the
    // other pins of the bank (the capture bus's lines among them) keep their state.
    constexpr ULONG kPin3 = 0x20000;
    SetReg(mm, 102, Reg(mm, 102) | kPin3);
    SetReg(mm, 104, Reg(mm, 104) | kPin3);
    const ULONG level = (c->Buffer[0] & 0x08) ? kPin3 : 0;
    // With the register at 0x20400, a clear bit 3 in the buffer leaves 0x400 and a set one gives
    // 0x20400 again.
    SetReg(mm, 103, (Reg(mm, 103) & ~kPin3) | level);
  }
  return 0;
}

// ---- client interfaces ----

ULONG ulMMSetClientFlag(PVOID device, ULONG value) {
  MM_CONTEXT* mm;
  if (const ULONG status = DeviceContext(device, kStatusInvalid, &mm)) return status;
  mm->lib.clientFlag = value ? 1 : 0;
  return 0;
}

ULONG ulMMGetClientFlag(PVOID device, PULONG value) {
  MM_CONTEXT* mm;
  if (const ULONG status = DeviceContext(device, kStatusInvalid, &mm)) return status;
  if (!value) return kStatusInvalid;
  *value = mm->lib.clientFlag;
  return 0;
}

ULONG ulMMSetClientValue(PVOID device, ULONG value) {
  MM_CONTEXT* mm;
  if (const ULONG status = DeviceContext(device, kStatusInvalid, &mm)) return status;
  mm->lib.clientValue = value;
  return 0;
}

ULONG ulMMGetClientValue(PVOID device, PULONG value) {
  MM_CONTEXT* mm;
  if (const ULONG status = DeviceContext(device, kStatusInvalid, &mm)) return status;
  if (!value) return kStatusInvalid;
  *value = mm->lib.clientValue;
  return 0;
}

ULONG ulMMSetClientParameter(PVOID device, ULONG parameter, ULONG value) {
  MM_CONTEXT* mm;
  if (const ULONG status = DeviceContext(device, kStatusInvalidParameter1, &mm)) return status;
  // Only parameter 1 exists, and its value goes to entry 2 of requestValues. The error code tells
  // which argument was refused.
  if (parameter != 1) return kStatusInvalidParameter2;
  mm->lib.requestValues[2] = value;
  return 0;
}

ULONG ulMMGetAsicInfo(PVOID device, PULONG info) {
  MM_CONTEXT* mm;
  if (const ULONG status = DeviceContext(device, kStatusInvalid, &mm)) return status;
  if (!info) return kStatusInvalid;
  // The caller's buffer must have room for four ULONGs; no size is passed.
  info[0] = mm->boardId;
  info[1] = mm->familyCode;
  info[2] = mm->revision;
  info[3] = mm->asicDword;
  return 0;
}

ULONG ulMMRegisterClientCallback(PVOID device, PVOID context, PVOID callback) {
  MM_CONTEXT* mm;
  if (const ULONG status = DeviceContext(device, kStatusInvalidParameter1, &mm)) return status;
  // A new registration replaces the old one. Only the pointers are kept, so the client's context
  // must stay valid for as long as it can be called back.
  mm->lib.clientCallbackContext = context;
  mm->lib.clientCallback = reinterpret_cast<PFN_MM_CLIENT_CALLBACK>(callback);
  return kStatusUnsuccessful;  // the published routine answers so also after it stored the callback
}

// The callback runs with no lock of the library held (it takes none): it may call the library again.
ULONG ulMMInvokeClientCallback(PVOID device, PVOID argument) {
  MM_CONTEXT* mm;
  if (const ULONG status = DeviceContext(device, kStatusInvalidParameter1, &mm)) return status;
  // Copied first, so the test and the call use the same pair even if the callback registers
  // another one.
  const PFN_MM_CLIENT_CALLBACK callback = mm->lib.clientCallback;
  const PVOID context = mm->lib.clientCallbackContext;
  // A null context counts as "not registered", so a client has to supply one even if its callback
  // ignores it.
  if (!callback || !context) return kStatusNoContext;
  callback(context, argument);
  return kStatusUnsuccessful;
}

}  // extern "C"
