// The TV encoder's registers: the on-chip encoder's register file laid into the aperture, the external
// encoder behind the VIP host port, the coefficient table behind TV registers 96-98, the PLL pair and
// the BIOS scratch bytes.
#include "gdo/gdo_tv.h"

const char TV_LIBRARY_BANNER[] = "[ZEL LIB=TV2.LIB,97.1.0.1]";

namespace {


struct MapRow {
  USHORT usFirst, usLast, usIndex;
};
constexpr MapRow kMap[] = {
    {16, 16, 512},  {18, 18, 513},  {20, 20, 514},  {32, 33, 515},  {35, 44, 518},  {96, 98, 528},
    {112, 117, 531}, {120, 122, 537}, {128, 133, 540}, {144, 144, 546}, {160, 160, 547}, {176, 182, 548},
    {192, 192, 555}, {208, 222, 556}, {228, 228, 35},  {232, 233, 573},
};
constexpr bool Sorted() {
  for (unsigned i = 1; i < sizeof(kMap) / sizeof(kMap[0]); ++i)
    if (kMap[i].usFirst <= kMap[i - 1].usLast || kMap[i].usLast < kMap[i].usFirst) return false;
  return true;
}
static_assert(Sorted(), "the map's id ranges ascend and do not overlap");

// The VIP host port.
void VipPrepare(TV_STATE* s) {
  Wr(s, 784, 0x003F0008);
  Wr(s, 788, (Rd(s, 788) & ~0xFFu) | 0x01000000);
  Wr(s, 785, 0x444400FF);
  Wr(s, 72, Rd(s, 72) & ~0x1u);
  Wr(s, 114, Rd(s, 114) & ~0x80000000u);
  Wr(s, 112, Rd(s, 112) & ~0x80000000u);
}

// Waits until the port is idle. FALSE when the cycle timed out (788 bit 4: no device answered; the bit is
// acknowledged) or the port stays busy for the whole bound: the value of such a cycle is not the device's.
bool VipWait(TV_STATE* s) {
  bool timedOut = false;
  for (ULONG n = 0; n < TV_VIP_POLL_LIMIT; ++n) {
    const ULONG status = Rd(s, 788);
    if (status & 0x10) {
      Wr(s, 788, (status & ~0xFFu) | 0x10);
      timedOut = true;
    }
    if (!(Rd(s, 784) & 0x2000)) return !timedOut;
  }
  return false;
}

ULONG VipAddress(const TV_STATE* s, ULONG id) { return (ULONG(s->ucVipDevice) & 3) << 14 | (id & 0x7FF) << 2; }

}  // namespace

ULONG ulTVMapRegister(ULONG id) {
  for (const MapRow& r : kMap)
    if (id >= r.usFirst && id <= r.usLast) return r.usIndex + (id - r.usFirst);
  return id;
}

void vTVWriteIndexed(TV_STATE* s, ULONG index, ULONG value) { Wr(s, index, value); }
ULONG ulTVReadIndexed(TV_STATE* s, ULONG index) { return Rd(s, index); }

void vTVWriteVipRegister(TV_STATE* s, ULONG id, ULONG value) {
  const ULONG r72 = Rd(s, 72), r114 = Rd(s, 114);
  VipPrepare(s);
  Wr(s, 32, VipAddress(s, id));
  bool ok = VipWait(s);
  if (ok) {
    Wr(s, 33, value);
    ok = VipWait(s);
  }
  Wr(s, 72, r72);
  Wr(s, 114, r114 | 0x4000);
  s->bVipFailed = !ok;
}

ULONG ulTVReadVipRegister(TV_STATE* s, ULONG id) {
  const ULONG r72 = Rd(s, 72), r114 = Rd(s, 114);
  ULONG value = 0;
  VipPrepare(s);
  Wr(s, 32, VipAddress(s, id) | 0x2000);
  bool ok = VipWait(s);
  if (ok) {
    Wr(s, 788, Rd(s, 788) & 0xFEFFFF00);
    (void)Rd(s, 33);  // the first word read is the port's previous latch
    ok = VipWait(s);
    Wr(s, 788, (Rd(s, 788) & ~0xFFu) | 0x01000000);
  }
  if (ok) {
    value = Rd(s, 33);
    ok = VipWait(s);
    Wr(s, 788, (Rd(s, 788) & ~0xFFu) | 0x01000000);
    if (!ok) value = 0;
  }
  Wr(s, 72, r72);
  Wr(s, 114, r114 | 0x4000);
  s->bVipFailed = !ok;
  return value;
}

BOOL bTVProbeVipEncoder(TV_STATE* s, ULONG mode) {
  if (mode != 1) return FALSE;
  for (UCHAR device = 0; device < 4; ++device) {
    s->ucVipDevice = device;
    if (ulTVReadVipRegister(s, 0) == TV_VIP_IDENTIFICATION && !s->bVipFailed) return TRUE;
  }
  s->ucVipDevice = 0;
  return FALSE;
}

void vTVWriteRegister(TV_STATE* s, ULONG id, ULONG value) {
  if (s->ulOptions & TVOPT_EXTERNAL)
    vTVWriteVipRegister(s, id, value);
  else
    vTVWriteIndexed(s, ulTVMapRegister(id), value);
}

ULONG ulTVReadRegister(TV_STATE* s, ULONG id) {
  if (s->ulOptions & TVOPT_EXTERNAL) return ulTVReadVipRegister(s, id);
  return ulTVReadIndexed(s, ulTVMapRegister(id));
}

// A write whose done bit never comes is given up after the poll bound; nothing is reported.
void vTVWriteCoefficient(TV_STATE* s, ULONG value, ULONG index) {
  vTVWriteRegister(s, 97, value & 0x0FFFFFFF);
  vTVWriteRegister(s, 98, index & 0x1FF);
  vTVWriteRegister(s, 98, (index & 0x1FF) | 0x4000);
  bool done = false;
  for (ULONG n = 0; n < TV_COEFFICIENT_POLL_LIMIT && !done; ++n) done = (ulTVReadRegister(s, 98) & 0x8000) != 0;
  vTVWriteRegister(s, 98, 0);
}

ULONG ulTVReadCoefficient(TV_STATE* s, ULONG index) {
  const ULONG control = ulTVReadRegister(s, 98) | (index & 0x1FF);
  vTVWriteRegister(s, 98, control);
  vTVWriteRegister(s, 98, control | 0x1000);
  for (ULONG n = 0; n < TV_COEFFICIENT_POLL_LIMIT; ++n)
    if (ulTVReadRegister(s, 98) & 0x2000) break;
  vTVWriteRegister(s, 98, 0);
  return ulTVReadRegister(s, 96);
}

void vTVWritePll(TV_STATE* s, ULONG index, ULONG value) {
  Wr(s, 2, (index & 0x3F) | (Rd(s, 2) & 0x300) | 0x80);
  Wr(s, 3, value);
}

ULONG ulTVReadPll(TV_STATE* s, ULONG index) {
  Wr(s, 2, (index & 0x3F) | (Rd(s, 2) & 0x300));
  ULONG v = Rd(s, 3);
  if (s->ulFamily == 42 || s->ulFamily == 43) {
    (void)ulTVReadRegister(s, 160);
    v = Rd(s, 3);
  }
  return v;
}

UCHAR ucTVReadScratch(TV_STATE* s, ULONG byte) {
  if (byte < 16 || byte > 43) return 0;
  return UCHAR(Rd(s, byte / 4) >> (byte % 4 * 8));
}

void vTVWriteScratch(TV_STATE* s, ULONG byte, UCHAR value) {
  if (byte < 16 || byte > 43) return;
  const ULONG shift = byte % 4 * 8;
  Wr(s, byte / 4, (Rd(s, byte / 4) & ~(0xFFu << shift)) | ULONG(value) << shift);
}

void vTVStall100us(ULONG count) { vGCOStallMicroseconds(100 * count); }
