// Host-bridge specific settings: the AGP level, the per-host fix table with its workaround level, the
// north-bridge tuning byte ("OptimalNB") and the memory-hub word of the one host that needs a mapping.
#include <algorithm>

#include "cail_chip.h"
#include "win/video.h"

using namespace cail;

namespace cail {

namespace {


// Our own chipsets' host bridges as the fix table names them.
constexpr ULONG kOwnFixHosts[] = {Ids(kChipMakerVendor, 0x7E10), Ids(kChipMakerVendor, 0x7E11),
                                  Ids(kChipMakerVendor, 0x7E12), Ids(kChipMakerVendor, 0x7E13),
                                  Ids(kChipMakerVendor, 0x7E14), Ids(kChipMakerVendor, 0x7E15),
                                  Ids(kChipMakerVendor, 0x7E16), Ids(kChipMakerVendor, 0x7E17)};
// These hosts get only the workaround level in ApplyHostFixes; the bridge writes at 0x80 and 0x84
// are kept for the hosts of kOwnFixHosts.
constexpr ULONG kOwnWorkaroundHosts[] = {Ids(kChipMakerVendor, 0x7E18), Ids(kChipMakerVendor, 0x7E19),
                                         Ids(kChipMakerVendor, 0x7E1A)};


// A read-modify-write of one configuration dword of a bus-0 device: false when an access failed.
template <class F>
bool ChangeDword(CAIL_CONTEXT* c, ULONG slot, ULONG offset, F change) {
  ULONG v = 0;
  if (ReadBusConfig(c, slot, offset, &v, 4)) return false;
  v = change(v);
  return WriteBus0Config(c, slot, offset, &v, 4) == CAIL_OK;
}
bool SetBits(CAIL_CONTEXT* c, ULONG slot, ULONG offset, ULONG bits) {
  return ChangeDword(c, slot, offset, [bits](ULONG v) { return v | bits; });
}
bool ReadDword(CAIL_CONTEXT* c, ULONG slot, ULONG offset, ULONG* v) {
  return ReadBusConfig(c, slot, offset, v, 4) == 0;
}

// Stored as the level when no rule chose one; ApplyHostFixes may then fill in a host-specific
// level.
constexpr ULONG kUndecided = kAllOnes;

// An accepted option value wins outright. Otherwise the small-memory rule may choose 4, and the
// board-version rule after it may replace that with 1. With 64 MB, AGP 3 and the capability bits
// present the level is 4, but with kOptAiBVersion at 1 and host vendor 0x1106 it ends as 1.
void DecideAgpLevel(CAIL_CONTEXT* c) {
  ULONG level = kUndecided;
  const ULONG option = c->aulNumeric[kOptAgpLevel];
  // 0 counts as an explicit choice; a value outside the list, such as 3, is treated as if no
  // option were given.
  if (option == 0 || option == 1 || option == 2 || option == 4 || option == 8) level = option;
  if (level == kUndecided) {
    // A size of 0 does not count as small memory, so the rule needs the memory size parameter
    // filled in beforehand.
    const ULONG size = Param(c, CAIL_PARAM_MEMORY_SIZE);
    if (Cap(c, 3, 26) && Cap(c, 1, 14) && Param(c, CAIL_PARAM_REVISION_CLASS) <= 2 && c->Bus.ulAgpMajor >= 3 &&
        size != 0 && size < (128u << 20))
      level = 4;
    const USHORT v = c->Bus.usHostVendorId;
    if (c->aulNumeric[kOptAiBVersion] == 1 && v != 0x8086 && v != 0x1022 && v != 0x1166) level = 1;
  }
  c->aParam[CAIL_PARAM_AGP_LEVEL] = level;
}

// The AGP 3.0 case of the two hosts of vendor 0x1039 with capability word 3 bit 8.
bool Agp30Fix(CAIL_CONTEXT* c) {
  const CAIL_BUS_STATE& b = c->Bus;
  // True here means nothing to do, not that the bit was set; the callers take false as a failed
  // access.
  if (b.ulAgpMajor != 3 || b.ulAgpMinor != 0 || b.ulAgpSlot == kAllOnes) return true;
  return SetBits(c, b.ulAgpSlot, 0xD8, Bit(25));
}

// Bits 4-7 of configuration byte 0xE2 := `value` (the dword at 0xE0, byte 2).
bool SetE2High(CAIL_CONTEXT* c, ULONG slot, ULONG value) {
  // Byte 0xE2 is bits 16-23 of this dword, so its high nibble is bits 20-23: 0x12345678 with value
  // 0x60 becomes 0x12645678.
  return ChangeDword(c, slot, 0xE0, [value](ULONG v) { return (v & ~0xF00000u) | (value & 0xF0) << 16; });
}

// The fix rows; false when a configuration access failed.
bool ApplyHostFixes(CAIL_CONTEXT* c) {
  // Works on the slots and ids that ScanBridges left in the bus state and on the level
  // DecideAgpLevel stored, so both must have run. The first failed access ends it, and changes
  // made up to then stay in place.
  CAIL_BUS_STATE& b = c->Bus;
  const ULONG nb = b.ulHostSlot, br = b.ulBridgeSlot, rev = HostRevision(c), host = Host(c);
  ULONG_PTR& levelParam = c->aParam[CAIL_PARAM_AGP_LEVEL];
  // Taken once before the switch, so a host row sets a level only where DecideAgpLevel left it
  // open. The cast compares the low 32 bits, as the parameter is pointer-sized.
  const bool undecided = static_cast<ULONG>(levelParam) == kUndecided;
  auto setLevel = [&levelParam](ULONG l) { levelParam = l; };
  ULONG v = 0;

  switch (host) {
    case Ids(0x10B9, 0x1541):
      if (!(c->ulDisable & dis::kAliFix) && !SetBits(c, nb, 0x40, Bit(31))) return false;
      break;
    case Ids(0x8086, 0x1130):
      // Bit 0 of 0x8C picks one of two remedies: the workaround level, or an idle-clock limit of
      // 64.
      if (!ReadDword(c, nb, 0x8C, &v)) return false;
      if (v & 1) {
        b.ulWorkaroundLevel = 2;
      } else {
        ULONG& idle = c->aulNumeric[kOptWmAgpMaxIdleClk];
        // An idle value of 100 drops to 64 and 32 stays, while all ones is left alone; with
        // kStateReg93 set, the value becomes 64 whatever it was.
        if ((c->ulStateFlags & kStateReg93) || (idle > 64 && idle != kAllOnes)) idle = 64;
      }
      break;
    case Ids(0x1106, 0x0691):
      // Revisions below 0xC0 get level 1; 0xC0 to 0xC4 get level 2 if bit 0 of 0xAC is clear;
      // others stay undecided. Bit 6 is set afterwards in each case.
      if (undecided) {
        if (rev < 0xC0) {
          setLevel(1);
        } else {
          if (!ReadDword(c, nb, 0xAC, &v)) return false;
          if (!(v & 1) && rev <= 0xC4) setLevel(2);
        }
      }
      if (!SetBits(c, nb, 0xAC, Bit(6))) return false;
      break;
    case Ids(0x1106, 0x0305):
      if (!SetBits(c, nb, 0xAC, Bit(6))) return false;
      break;
    case Ids(0x1106, 0x0391):
      if (undecided && rev < 2) setLevel(2);
      if (!SetBits(c, nb, 0xAC, Bit(6))) return false;
      break;
    case Ids(0x1039, 0x0655):
      if (Cap(c, 3, 8)) {
        if (!Agp30Fix(c)) return false;
      } else if (Cap(c, 3, 26) && (rev == 0 || rev == 0x10)) {
        if (!SetE2High(c, nb, Cap(c, 3, 5) ? 0x20 : 0x60)) return false;
      }
      break;
    case Ids(0x1039, 0x0648):
      if (Cap(c, 3, 8)) {
        if (!Agp30Fix(c)) return false;
      } else if (Cap(c, 3, 26) && rev == 0x50) {
        if (!SetE2High(c, br, Cap(c, 3, 5) ? 0 : 0x60)) return false;
      }
      break;
    case Ids(0x8086, 0x1A30):
      if (!ReadDword(c, nb, 0xE4, &v)) return false;
      if (v & Bit(30)) b.ulWorkaroundLevel = 2;
      break;
    case Ids(0x1106, 0x3189):
      if (!Cap(c, 3, 26)) break;
      if (rev == 0) {
        // Bits 0-3 of 0xAF are reachable only while bits 0-2 of 0xFD are set.
        ULONG fc = 0;
        if (!ReadDword(c, nb, 0xFC, &fc)) return false;
        // 0x700 in the dword at 0xFC is bits 0-2 of byte 0xFD. The value read before is kept in fc
        // so that the access can be closed again after the write to 0xAF.
        const ULONG opened = fc | 0x700;
        if (WriteBus0Config(c, nb, 0xFC, &opened, 4)) return false;
        if (!SetBits(c, nb, 0xAC, 0xF000000)) return false;
        if (WriteBus0Config(c, nb, 0xFC, &fc, 4)) return false;
      }
      // Changes byte 0xB2, the same byte OptimalNorthBridge tunes for this vendor, so the later of
      // the two calls decides bits 0-1. At revision 0 without word 3 bit 5 they become 01; at
      // revision 0x80 only 00 is changed, to 11.
      if (!ChangeDword(c, nb, 0xB0, [&](ULONG d) {
            ULONG b2 = (d >> 16) & 0xFF;
            if (rev == 0 && !Cap(c, 3, 5))
              b2 = (b2 & ~2u) | 1;
            else if (rev == 0x80 && !(b2 & 3))
              b2 |= 3;
            return (d & ~0xFF0000u) | b2 << 16;
          }))
        return false;
      break;
    case Ids(0x8086, 0x3340):
    case Ids(0x8086, 0x3580):
    case Ids(0x8086, 0x3581):
      b.ulWorkaroundLevel = 2;
      break;
    case Ids(0x8086, 0x3575):
      if (undecided && (rev == 0 || rev == 0x40)) setLevel(1);
      b.ulWorkaroundLevel = 2;
      break;
    case Ids(0x1022, 0x7006):
      if (undecided) setLevel(1);
      break;
    case Ids(0x8086, 0x7180):
      if (!SetBits(c, nb, 0xB0, Bit(13))) return false;
      break;
    case Ids(0x8086, 0x7190):
      if (!ChangeDword(c, nb, 0xB0, [](ULONG d) { return d & ~(Bit(13) | Bit(15)); })) return false;
      if (c->ulSecond & kSecondMobilePlatform) b.ulWorkaroundLevel = 1;
      break;
    default:
      if (In(kOwnFixHosts, host)) {
        if (Cap(c, 3, 26) && !Cap(c, 3, 5)) {
          // These writes go to the PCI-to-PCI bridge, not the host bridge; 0x84 is touched only
          // after 0x80 succeeded.
          if (!SetBits(c, br, 0x80, Bit(20) | Bit(21)) || !SetBits(c, br, 0x84, Bit(20) | Bit(21))) return false;
        }
        if (Cap(c, 1, 28)) b.ulWorkaroundLevel = 2;
      } else if (In(kOwnWorkaroundHosts, host)) {
        if (Cap(c, 1, 28)) b.ulWorkaroundLevel = 2;
      }
      break;
  }

  // Tested after the switch because it depends on the bridge, whatever the host is. The ids are
  // compared as configuration dword 0 holds them, device in the high half and vendor in the low
  // half.
  if (b.ulBridgeIds == (ULONG(0x5243) << 16 | 0x10B9) && !(c->ulDisable & dis::kAliFix)) {
    // The low byte always ends as 3: bits 2-7 are cleared and bits 0-1 set, so 0x1234ABCD becomes
    // 0x1234AB03.
    if (!ChangeDword(c, br, 0x84, [](ULONG d) { return (d & 0xFFFFFF03) | 3; })) return false;
  }
  return true;
}

// The configuration byte "OptimalNB" tunes: slot and offset; false when the host has none.
bool TuningByte(CAIL_CONTEXT* c, ULONG* slot, ULONG* offset) {
  const CAIL_BUS_STATE& b = c->Bus;
  if (b.usHostVendorId == 0x1106) {
    *slot = b.ulHostSlot, *offset = 0xB2;
    return true;
  }
  if (b.usHostVendorId == 0x1039) {
    // One host at one revision has the byte in the bridge's configuration space instead of its
    // own.
    const bool viaBridge = Host(c) == Ids(0x1039, 0x0661) && HostRevision(c) == 0x11;
    *slot = viaBridge ? b.ulBridgeSlot : b.ulHostSlot, *offset = 0xE2;
    return true;
  }
  return false;
}

}  // namespace

// Sets bit 1 of 0xF4 for the duration of the access, maps the eight tuning bytes, switches them if
// needed, then unmaps them and puts 0xF4 back. The caller must initialize *previous, since it is
// both an input and an output here.
ULONG TuneHost2570(CAIL_CONTEXT* c, ULONG setting, ULONG* previous, ULONG* next) {
  const ULONG nb = c->Bus.ulHostSlot;
  ULONG f4 = 0;
  if (ReadBusConfig(c, nb, 0xF4, &f4, 4)) return CAIL_ERR_FAILED;
  const ULONG opened = f4 | Bit(1);
  if (WriteBus0Config(c, nb, 0xF4, &opened, 4)) return CAIL_ERR_FAILED;
  ULONG result = CAIL_ERR_FAILED;
  PVOID mapped = nullptr;
  // The hub's tuning word W (bytes 0x82A-0x82B) and byte B (0x82C), reached through the two aligned dwords
  // at 0x828 (W in bits 16-31) and 0x82C (B in bits 0-7) with the 32-bit accessors.
  constexpr ULONG kHubTuning = 0x828, kHubTuningBytes = 8;
  // The low four bits of a PCI memory base register are flags, not address, so they are masked off
  // before the offset is added.
  if (c->Bus.ul2576Bar && c->Services.pfnMapIoSpace &&
      c->Services.pfnMapIoSpace((c->Bus.ul2576Bar & ~0xFu) + kHubTuning, 0, kHubTuningBytes, &mapped) == 0 &&
      mapped) {
    auto* words = static_cast<volatile ULONG*>(mapped);
    const ULONG low = VideoPortReadRegisterUlong(words), high = VideoPortReadRegisterUlong(words + 1);
    constexpr ULONG kW14 = Bit(14 + 16), kB0 = Bit(0);
    // Setting 1 is W bit 14 set with B bit 0 clear, and setting 0 is the reverse. When the two
    // bits match neither state, *previous keeps the caller's value, and the comparison below uses
    // that.
    if ((low & kW14) && !(high & kB0))
      *previous = 1;
    else if (!(low & kW14) && (high & kB0))
      *previous = 0;
    const ULONG was = *previous;
    *next = setting == 1 ? 1 : 0;
    if (was != *next) {
      VideoPortWriteRegisterUlong(words, *next ? low | kW14 : low & ~kW14);
      VideoPortWriteRegisterUlong(words + 1, *next ? high & ~kB0 : high | kB0);
    }
    if (c->Services.pfnUnmapIoSpace) c->Services.pfnUnmapIoSpace(mapped, kHubTuningBytes);
    result = CAIL_OK;
  }
  // Reached when the mapping failed too, so 0xF4 gets its old value back on both paths.
  WriteBus0Config(c, nb, 0xF4, &f4, 4);
  return result;
}

// When the host does not qualify, the result is still CAIL_OK and *previous and *next stay
// untouched; only *applies tells the two cases apart.
ULONG OptimalNorthBridge(CAIL_CONTEXT* c, ULONG setting, ULONG* previous, ULONG* next, bool* applies) {
  const CAIL_BUS_STATE& b = c->Bus;
  *applies = false;
  const bool host2570 = Host(c) == Ids(0x8086, 0x2570);
  if (b.ulAgpMajor <= 2 || !Cap(c, 4, 27)) return CAIL_OK;
  if (!host2570 && b.usHostVendorId != 0x1106 && b.usHostVendorId != 0x1039) return CAIL_OK;
  *applies = true;
  if (host2570) return TuneHost2570(c, setting, previous, next);
  ULONG slot = 0, offset = 0;
  // The vendor test above leaves only hosts for which TuningByte has a slot and offset, so its
  // result needs no check.
  TuningByte(c, &slot, &offset);
  UCHAR old = 0;
  if (ReadBusConfig(c, slot, offset, &old, 1)) return CAIL_ERR_FAILED;
  // Vendor 0x1106 takes the setting in bits 0-1, vendor 0x1039 in bits 5-7. With old byte 0xA4 and
  // setting 3 that gives 0xA7 for the first and 0x64 for the second.
  UCHAR now =
      b.usHostVendorId == 0x1106 ? UCHAR((old & ~3u) | (setting & 3)) : UCHAR((old & 0x1Fu) | ((setting << 5) & 0xE0));
  *previous = old;
  *next = now;
  // Both bytes are already reported at this point, so the caller has them even when this write
  // fails; an unchanged byte is not written.
  if (now != old && WriteBus0Config(c, slot, offset, &now, 1)) return CAIL_ERR_FAILED;
  return CAIL_OK;
}

}  // namespace cail

extern "C" {

ULONG ulCAILApplyChipsetFixes(PVOID CailContext) {
  CAIL_CONTEXT* c = Context(CailContext);
  if (!c) return CAIL_ERR_INVALID_CONTEXT;
  // Comes before the disable test so that the level parameter is set even when the host fixes are
  // switched off.
  DecideAgpLevel(c);
  if (c->ulDisable & dis::kChipsetFixs) return CAIL_OK;
  if (Host(c) == Ids(0x8086, 0x2500) && HostRevision(c) == 1) return CAIL_ERR_FAILED;
  return ApplyHostFixes(c) ? CAIL_OK : CAIL_ERR_FAILED;
}

ULONG ulCAILApplyOptimalNorthBridge(PVOID CailContext, ULONG Setting, PULONG PreviousByte, PULONG NewByte) {
  CAIL_CONTEXT* c = Context(CailContext);
  if (!c || !PreviousByte || !NewByte) return CAIL_ERR_INVALID_CONTEXT;
  bool applies = false;
  // The applies flag is not passed on, so CAIL_OK with both outputs unchanged can also mean that
  // the host does not qualify.
  return OptimalNorthBridge(c, Setting, PreviousByte, NewByte, &applies);
}

}  // extern "C"
