// The north-bridge step of initialization: what the host bridge allows the adapter before its memory is
// set up (the AGP rates both sides support, fast write, AGP write, the calibration fix, the
// host-specific AGP mode), and the two host bridges that need a configuration touch first.
#include "cail_context.h"

namespace cail {
namespace {

constexpr USHORT kHost1106 = 0x1106, kHost1039 = 0x1039, kHost8086 = 0x8086, kHost1022 = 0x1022, kHost10B9 = 0x10B9;

// Our own integrated host bridges: the ones that take the host-specific AGP mode, and the one each that
// keeps fast write and AGP write off.
constexpr USHORT kOwnHostsAgpMode[12] = {0x7E10, 0x7E11, 0x7E12, 0x7E13, 0x7E14, 0x7E15,
                                         0x7E16, 0x7E17, 0x7E18, 0x7E19, 0x7E1A, 0x7E1B};
constexpr USHORT kOwnHostNoFastWrite = 0x7E12, kOwnHostNoAgpWrite = 0x7E13;

struct HostId {
  USHORT vendor, device;
};
constexpr HostId kNoAgpWriteHosts[] = {{kHost1106, 0x0305}, {kHost1106, 0x0391}, {kHost1106, 0x0597}, {kHost1106, 0x0605},
                                       {kHost1106, 0x0691}, {kHost10B9, 0x1541}, {kHost10B9, 0x1651}, {kHost1039, 0x5600},
                                       {kHost1022, 0x700C}, {kHost1022, 0x700E}};
constexpr HostId kFastWriteHosts[] = {{kHost1039, 0x0645}, {kHost1106, 0x3168}, {kHost1106, 0x3189}, {kHost1022, 0x700E}};
constexpr USHORT k8086NoFastWrite[] = {0x2500, 0x2501, 0x250B, 0x3575};

// Bits of capability word 0: AGP in use, the four rates.
constexpr ULONG kAgpInUse = Bit(1), kRate1x = Bit(24), kRate2x = Bit(25), kRate4x = Bit(26), kRate8x = Bit(27);

bool Is(const CAIL_CONTEXT* c, USHORT vendor, USHORT device) {
  return c->Bus.usHostVendorId == vendor && c->Bus.usHostDeviceId == device;
}

template <typename List>
bool HostIn(const CAIL_CONTEXT* c, const List& list) {
  for (const HostId& h : list)
    if (Is(c, h.vendor, h.device)) return true;
  return false;
}

bool OwnHostIn(const CAIL_CONTEXT* c, const USHORT* ids, unsigned n) {
  if (c->Bus.usHostVendorId != kChipMakerVendor) return false;
  for (unsigned i = 0; i < n; ++i)
    if (c->Bus.usHostDeviceId == ids[i]) return true;
  return false;
}

// The adapter's own AGP capability: its status dword, false when it has none.
bool AdapterAgpStatus(CAIL_CONTEXT* c, ULONG* status) {
  const ULONG at = FindCapabilityEntry(
      [c](ULONG offset, PVOID buffer, ULONG length) { return !ReadPciConfig(c, buffer, offset, length); },
      [](UCHAR id) { return id == 2; });
  return at && ReadPciConfig(c, status, at + 4, 4) == CAIL_OK;
}

// The host's AGP capability dword at `offset` (4 status, 8 command); 0 when it has none or the read fails.
ULONG HostAgpDword(CAIL_CONTEXT* c, ULONG offset) {
  ULONG v = 0;
  if (c->Bus.ulAgpSlot == kAllOnes) return 0;
  if (ReadBusConfig(c, c->Bus.ulAgpSlot, c->Bus.ulAgpOffset + offset, &v, 4)) return 0;
  return v;
}

// Hosts of vendor 0x1106 that hide their real device id behind a switch at 0xFC: look once with it off.
void Host1106Identity(CAIL_CONTEXT* c) {
  CAIL_BUS_STATE& b = c->Bus;
  const ULONG slot = b.ulHostSlot;
  USHORT shadow = 0, id = 0;
  UCHAR sw = 0;
  if (ReadBusConfig(c, slot, 0xFE, &shadow, 2) || ReadBusConfig(c, slot, 2, &id, 2) ||
      ReadBusConfig(c, slot, 0xFC, &sw, 1))
    return;
  if (shadow != id || !(sw & 1)) return;
  UCHAR off = UCHAR(sw & ~1);
  if (WriteBus0Config(c, slot, 0xFC, &off, 1)) return;
  USHORT now = 0;
  if (ReadBusConfig(c, slot, 2, &now, 2) == CAIL_OK && now != id) {
    UCHAR h[16];
    if (ReadBusConfig(c, slot, 0, h, sizeof h) == CAIL_OK) {
      b.usHostVendorId = USHORT(Get16(h));
      b.usHostDeviceId = USHORT(Get16(h + 2));
      for (int i = 0; i < 3; ++i) b.aulHostConfig[i] = Get32(h + 4 + 4 * i);
    }
  }
  WriteBus0Config(c, slot, 0xFC, &sw, 1);
}

void AgpRates(CAIL_CONTEXT* c) {
  ULONG& w0 = c->aulCaps[0];
  ULONG adapter = 0;
  if (!AdapterAgpStatus(c, &adapter)) {
    w0 &= ~(kRate1x | kRate2x | kRate4x | kRate8x);
    return;
  }
  const ULONG host = HostAgpDword(c, 4);
  const ULONG common = host & adapter & 7;
  if (c->Bus.ulAgpMajor > 2 && (host & Bit(3))) {
    w0 &= ~(kRate1x | kRate2x);
    if (!(common & 1)) w0 &= ~kRate4x;
    if (!(common & 2)) w0 &= ~kRate8x;
  } else {
    w0 &= ~kRate8x;
    if (!(common & 1)) w0 &= ~kRate1x;
    if (!(common & 2)) w0 &= ~kRate2x;
    if (!(common & 4)) w0 &= ~kRate4x;
  }
}

// Host 8086:2570 shows its memory hub (device 0x2576) only while bit 1 of 0xF4 is set.
void FindMemoryHub(CAIL_CONTEXT* c) {
  const ULONG slot = c->Bus.ulHostSlot;
  UCHAR f4 = 0;
  if (ReadBusConfig(c, slot, 0xF4, &f4, 1)) return;
  UCHAR shown = UCHAR(f4 | 2);
  if (WriteBus0Config(c, slot, 0xF4, &shown, 1)) return;
  for (ULONG s = 0; s < 256; ++s) {
    USHORT device = 0;
    if (ReadBusConfig(c, s, 2, &device, 2) || device != 0x2576) continue;
    ULONG bar = 0;
    if (ReadBusConfig(c, s, 0x10, &bar, 4) == CAIL_OK) c->Bus.ul2576Bar = bar;
    c->Bus.ul2576Word = 0;
    break;
  }
  WriteBus0Config(c, slot, 0xF4, &f4, 1);
}

bool OwnHostIntegrated(CAIL_CONTEXT* c) {
  if (c->Bus.usHostVendorId != kChipMakerVendor) return false;
  UCHAR b = 0;
  return ReadBusConfig(c, c->Bus.ulHostSlot, 0x8C, &b, 1) == CAIL_OK && (b & 3) == 3;
}

void FastWrite(CAIL_CONTEXT* c) {
  ULONG* caps = c->aulCaps;
  const USHORT vendor = c->Bus.usHostVendorId, device = c->Bus.usHostDeviceId;
  if (!(caps[0] & kAgpInUse) || OwnHostIntegrated(c)) caps[2] &= ~Bit(29);
  if (!(caps[4] & Bit(3))) {
    bool keep;
    if (HostIn(c, kFastWriteHosts)) {
      keep = true;
    } else if (Is(c, kHost1039, 0x0648)) {
      keep = !(caps[3] & Bit(25));
    } else if (vendor == kHost8086) {
      keep = true;
      for (USHORT d : k8086NoFastWrite) keep = keep && device != d;
    } else if (vendor == kChipMakerVendor) {
      keep = device != kOwnHostNoFastWrite;
    } else {
      keep = false;
    }
    if (!keep) caps[2] &= ~Bit(29);
  }
  if (!(caps[2] & Bit(29))) return;
  const ULONG hostWord = HostAgpDword(c, vendor == kChipMakerVendor ? 8 : 4);
  ULONG adapter = 0;
  if (!(hostWord & Bit(4)) || !AdapterAgpStatus(c, &adapter) || !(adapter & Bit(4))) caps[2] &= ~Bit(29);
}

void AgpWrite(CAIL_CONTEXT* c) {
  ULONG* caps = c->aulCaps;
  if (!(caps[0] & kAgpInUse)) return;
  if (Is(c, kHost1022, 0x7454)) {
    if (caps[3] & Bit(8)) caps[0] &= ~Bit(7);
    return;
  }
  bool clear = HostIn(c, kNoAgpWriteHosts);
  if ((Is(c, kHost1106, 0x3168) || Is(c, kHost1106, 0x3189)) && (caps[3] & (Bit(25) | Bit(26)))) clear = true;
  if (Is(c, kChipMakerVendor, kOwnHostNoAgpWrite) && ((caps[4] & Bit(3)) || (caps[3] & Bit(25)))) clear = true;
  if (clear) caps[1] &= ~Bit(11);
}

void CalibrationFix(CAIL_CONTEXT* c) {
  ULONG* caps = c->aulCaps;
  if (!(caps[0] & kAgpInUse)) {
    caps[4] &= ~Bit(6);
    return;
  }
  if (!(caps[4] & Bit(6))) return;
  const CAIL_BUS_STATE& b = c->Bus;
  const bool keep = (b.usHostVendorId == kHost1039 && b.ulAgpMajor >= 3 && b.ulAgpMinor == 5) ||
                    (b.usHostVendorId == kHost8086 && b.ulAgpMajor >= 3);
  if (!keep) caps[4] &= ~Bit(6);
}

ULONG HostAgpMode(CAIL_CONTEXT* c) {
  ULONG& w4 = c->aulCaps[4];
  w4 &= ~Bit(15);
  if (!(c->aulCaps[0] & kAgpInUse)) return CAIL_OK;
  if (OwnHostIn(c, kOwnHostsAgpMode, 12)) {
    w4 |= Bit(15);
  } else if (Is(c, kHost1106, 0x3168) || Is(c, kHost1106, 0x3189)) {
    UCHAR af = 0;
    if (ReadBusConfig(c, c->Bus.ulHostSlot, 0xAF, &af, 1)) return CAIL_ERR_FAILED;
    if (!(af & Bit(6))) w4 |= Bit(15);
  }
  return CAIL_OK;
}

}  // namespace

ULONG NorthBridgeStep(CAIL_CONTEXT* c) {
  if (c->Bus.usHostVendorId == kHost1106) Host1106Identity(c);
  AgpRates(c);
  if (Is(c, kHost8086, 0x2570)) FindMemoryHub(c);
  FastWrite(c);
  AgpWrite(c);
  if (Is(c, kHost1106, 0x0305) || Is(c, kHost8086, 0x7190))
    c->ulSecond |= kSecondHostBit2;
  else
    c->ulSecond &= ~kSecondHostBit2;
  CalibrationFix(c);
  return HostAgpMode(c);
}

}  // namespace cail
