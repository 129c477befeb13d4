// Bus 0 as early initialization sees it: the host bridge, the PCI-to-PCI bridge in front of the
// adapter, their AGP capabilities, and the test for a host bridge of our own chipsets.
#include <cstring>

#include "cail_context.h"

namespace cail {
namespace {

constexpr ULONG kSlots = 256;
constexpr UCHAR kCapAgp = 2, kCapAgpBridge = 14;

struct Found {
  UCHAR id = 0;
  ULONG offset = 0;
};

// The first AGP (2) or AGP-bridge (14) entry of a bus-0 device's capability list; none after a failed read.
Found FindAgpCapability(CAIL_CONTEXT* c, ULONG slot) {
  Found f;
  f.offset = FindCapabilityEntry(
      [c, slot](ULONG offset, PVOID buffer, ULONG length) { return !ReadBusConfig(c, slot, offset, buffer, length); },
      [](UCHAR id) { return id == kCapAgp || id == kCapAgpBridge; }, &f.id);
  return f.offset ? f : Found{};
}

// Reads one AGP capability; false when a read failed (the capability then counts as unread).
bool ReadAgpCapability(CAIL_CONTEXT* c, ULONG slot, const Found& cap, bool host) {
  ULONG command = 0, ident = 0;
  if (ReadBusConfig(c, slot, cap.offset + 8, &command, 4) || ReadBusConfig(c, slot, cap.offset, &ident, 4))
    return false;
  CAIL_BUS_STATE& b = c->Bus;
  if (host || (command & Bit(8))) {
    ULONG status = 0;
    if (ReadBusConfig(c, slot, cap.offset + 4, &status, 4)) return false;
    b.ulAgpSlot = slot;
    b.ulAgpOffset = cap.offset;
    const ULONG major = (ident >> 20) & 0xF, minor = (ident >> 16) & 0xF;
    if (major > 2 && (status & Bit(3))) {
      b.ulAgpMajor = major;
      b.ulAgpMinor = minor;
    } else {
      b.ulAgpMajor = 2;
      b.ulAgpMinor = 0;
    }
  }
  if (cap.id == kCapAgpBridge) {
    b.ulAgpBridgeSlot = slot;
    b.ulAgpBridgeOffset = cap.offset;
  }
  return true;
}

bool IsClass(const UCHAR* header, UCHAR sub) { return header[0x0B] == 0x06 && header[0x0A] == sub && header[0x09] == 0; }

}  // namespace

ULONG ScanBridges(CAIL_CONTEXT* c) {
  CAIL_BUS_STATE& b = c->Bus;
  b.ulAgpSlot = b.ulAgpBridgeSlot = kAllOnes;
  b.ulAgpOffset = b.ulAgpBridgeOffset = 0;
  b.ulAgpMajor = b.ulAgpMinor = 0;

  // Host bridges: the first with an AGP capability ends the scan, else the last one found stays.
  for (ULONG slot = 0; slot < kSlots; ++slot) {
    UCHAR header[16];
    if (ReadBusConfig(c, slot, 0, header, sizeof header) || !IsClass(header, 0x00)) continue;
    b.usHostVendorId = USHORT(Get16(header));
    b.usHostDeviceId = USHORT(Get16(header + 2));
    b.aulHostConfig[0] = Get32(header + 4);
    b.aulHostConfig[1] = Get32(header + 8);
    b.aulHostConfig[2] = Get32(header + 12);
    b.ulHostSlot = slot;
    if (!(header[6] & 0x10)) continue;
    const Found cap = FindAgpCapability(c, slot);
    if (cap.id && ReadAgpCapability(c, slot, cap, true)) break;
  }

  // The PCI-to-PCI bridge that forwards VGA leads to the adapter; its AGP capability ends the scan.
  b.ulBridgeSlot = 1;
  for (ULONG slot = 0; slot < kSlots; ++slot) {
    UCHAR header[16];
    if (ReadBusConfig(c, slot, 0, header, sizeof header) || !IsClass(header, 0x04)) continue;
    b.ulBridgeIds = Get32(header + 0);
    b.aulBridgeConfig[0] = Get32(header + 4);
    b.aulBridgeConfig[1] = Get32(header + 8);
    b.aulBridgeConfig[2] = Get32(header + 12);
    b.ulBridgeSlot = slot;
    USHORT control = 0;
    if (ReadBusConfig(c, slot, 0x3E, &control, 2) || !(control & Bit(3))) continue;
    const Found cap = FindAgpCapability(c, slot);
    if (cap.id && !ReadAgpCapability(c, slot, cap, false)) return CAIL_ERR_FAILED;
    break;
  }
  return CAIL_OK;
}

// True unless the host bridge is one of our own chipsets with its integrated-graphics bits 0-1 of
// configuration byte 0x8C both set (and the chip says it can sit behind one).
bool IntegratedHostTest(CAIL_CONTEXT* c) {
  if (!(c->aulCaps[2] & Bit(19))) return true;
  if (c->Bus.usHostVendorId != kChipMakerVendor) return true;
  UCHAR b = 0;
  if (ReadBusConfig(c, c->Bus.ulHostSlot, 0x8C, &b, 1)) return true;
  return (b & 3) != 3;
}

}  // namespace cail
