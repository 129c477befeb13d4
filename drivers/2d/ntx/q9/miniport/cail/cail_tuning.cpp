// Memory-controller and bus-interface tuning after every post, and the restore of the ROM's engine and
// memory PLL settings after a mode set.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <iterator>

#include "cail_chip.h"
#include "cail_memory.h"

using namespace cail;

namespace cail {

namespace {


// Our own chipsets' host bridges whose arbiter keeps register 680 bit 13 clear.
constexpr USHORT kOwnArbiterHosts[] = {0x7E10, 0x7E11, 0x7E12, 0x7E13, 0x7E14, 0x7E15, 0x7E16,
                                       0x7E17, 0x7E18, 0x7E19, 0x7E1A, 0x7E1B, 0x7E1C};
// The one device whose register 81 carries a memory timing to correct.
constexpr ULONG kRegister81Device = 0x5B41;

// PCI Express parts reach registers 144 and 160 through the pair 12/13.
void ChangeIndexed1213(CAIL_CONTEXT* c, ULONG index, ULONG andMask, ULONG orBits) {
  // The index goes out first because RegSet both reads and writes register 13, and each of those
  // accesses lands on the register selected here.
  WriteReg(c, 12, index);
  RegSet(c, 13, andMask, orBits);
}

void BusInterfaceStep(CAIL_CONTEXT* c) {
  if (Cap(c, 0, 8)) {
    ULONG v = 0;
    // The dword is written back only after a good read; otherwise the zero in `v` would wipe the
    // neighbouring bits.
    if (ReadPciConfig(c, &v, 0x60, 4) == CAIL_OK) {
      v |= Bit(8);
      WritePciConfig(c, &v, 0x60, 4);
    }
  } else {
    // The order of these edits matters, since later ones override earlier ones. With capabilities
    // 4/3 and 0/1 set and 5/9 clear, outside the family 5 case, the value goes 0x5130A3A0,
    // 0x5130A2A0, 0x5133A2A0 and ends as 0x5133A3A0.
    ULONG v = 0x5130A3A0;
    if (Cap(c, 4, 3)) v -= 0x100;
    if (!Cap(c, 0, 1)) v &= ~Bit(5);
    v |= 0x30000;
    if (c->ulFamily == 5 && Param(c, CAIL_PARAM_REVISION_CLASS) == 1) v &= ~0x300u;
    if (!Cap(c, 4, 3)) v &= ~Bit(9);
    if (Cap(c, 4, 3) && !Cap(c, 5, 9)) v |= Bit(8);
    v &= ~Bit(6);
    WriteReg(c, 12, v);
    if (!(c->ulDisable & dis::kProgPciLatency)) {
      ULONG d = 0;
      if (ReadPciConfig(c, &d, 0x0C, 4) == CAIL_OK) {
        // Byte 1 of this configuration dword is the PCI latency timer. It goes to its maximum of
        // 0xFF, and the other three bytes are written back as read.
        d = (d & ~0xFF00u) | 0xFF00u;
        WritePciConfig(c, &d, 0x0C, 4);
      }
    }
  }
  if (!(c->ulRuntimeFlags & kRuntimeFromInit)) RegAnd(c, 56, ~0x100u);
  // Mask 0xFF keeps the old byte, so this only adds bit 10 to PLL 20. The PLL 21 calls below work
  // the same way, while the PLL 18 call with mask 0 replaces byte 2 outright.
  ChangePllByte(c, 20, 1, 4, 0xFF);
  if (Cap(c, 2, 19)) {
    ChangePllByte(c, 21, 0, 6, 0xFF);
  } else {
    ChangePllByte(c, 21, 0, 7, 0xFF);
    if (!NewerClockTree(c)) ChangePllByte(c, 18, 2, 3, 0);
  }
  if (Cap(c, 2, 29)) WriteReg(c, 70, 0x8BBBB);
}

// Register 93's idle clocks of the AGP arbiter, on the first or the second aperture.
void Register93Step(CAIL_CONTEXT* c, ULONG fallback, bool second = false) {
  ULONG clocks = 0;
  // From AGP major version 3 on the field becomes 0 and the option is ignored. Below that, all
  // ones marks an option that is not set and selects the fallback, while a configured 0 is
  // honoured.
  if (c->Bus.ulAgpMajor < 3) {
    clocks = c->aulNumeric[kOptWmAgpMaxIdleClk];
    if (clocks == kAllOnes) clocks = fallback;
  }
  if (second)
    WriteReg2(c, 93, (ReadReg2(c, 93) & 0xFFFFFF00) | (clocks & 0xFF));
  else
    RegSet(c, 93, 0xFFFFFF00, clocks & 0xFF);
}

struct PamacDefaults {
  ULONG d0, d1;
};

// Picks the defaults for registers 677 and 678 by host bridge, its revision and capability 3/5.
// Host 0x1106/0x3189 at revision 0 without that capability gets 0 and 0x11; a host that is not
// listed gets 0x300 for both.
PamacDefaults Pamac(const CAIL_CONTEXT* c) {
  const ULONG host = Host(c), rev = HostRevision(c);
  const bool w3b5 = Cap(c, 3, 5);
  if (host == Ids(0x1106, 0x3189)) return rev == 0 && !w3b5 ? PamacDefaults{0, 0x11} : PamacDefaults{0x300, 0x300};
  if (host == Ids(0x8086, 0x255D)) return w3b5 ? PamacDefaults{0, 0} : PamacDefaults{0x300, 0x300};
  if (host == Ids(0x1039, 0x0655) && (rev == 0 || rev == 0x10) && !w3b5) return {0x300, 0x33};
  return {0x300, 0x300};
}

void Agp3ArbitrationStep(CAIL_CONTEXT* c) {
  const ULONG host = Host(c);
  if (Cap(c, 3, 8) || Cap(c, 4, 2)) {
    const ULONG r90 = ReadReg(c, 90);
    // Register 90 is replaced only if bits 0-4 are all ones or bits 8-12 are all zero. The written
    // value has 0x19 and 0x0A there, so a later pass leaves it alone.
    if ((r90 & 0x1F) == 0x1F || (r90 & 0x1F00) == 0) WriteReg(c, 90, 0x95190A19);
    if (host == Ids(0x1106, 0x3189)) {
      RegSet(c, 678, ~0x77u, 0x88);
      WriteReg(c, 90, 0x95190A19);
    }
    if (Cap(c, 3, 8) && host == Ids(0x1039, 0x0655)) WriteReg(c, 90, 0x95190A19);
  } else if (Cap(c, 3, 26)) {
    if (Cap(c, 4, 15)) {
      const bool own = c->Bus.usHostVendorId == kChipMakerVendor &&
                       std::count(std::begin(kOwnArbiterHosts), std::end(kOwnArbiterHosts), c->Bus.usHostDeviceId);
      // On an own host bridge the OR value is 0x10000 and bit 13 stays as found; on other hosts it
      // is 0x12000.
      RegOr(c, 680, 0x10000 | (own ? 0u : 0x2000u));
    }
    const PamacDefaults d = Pamac(c);
    WriteReg(c, 677, ReadRegistryDword(c, u"OptimalPamac0", d.d0));
    WriteReg(c, 678, ReadRegistryDword(c, u"OptimalPamac1", d.d1));
  }
  // Clears bits 13, 14 and 16, and must come after the branch above, which can set two of them.
  if (Cap(c, 4, 16)) RegAnd(c, 680, ~0x16000u);
}

void TuneNewerParts(CAIL_CONTEXT* c) {
  PllOr(c, 13, 0x810000);
  RegOr(c, 3338, 0x20000);
  ULONG v;
  if (Cap(c, 4, 26)) {
    if (Cap(c, 5, 21)) {
      PllSet(c, 30, 0xDEFFFFFF, 0x1E000007);
      PllSet(c, 36, 0xD9BFFFFF, 0x59800000);
    }
    // The two-bit field n selects matching values: n = 0 gives 1 and 0x10011, n = 1 gives 3 and
    // 0x10017, n = 2 gives 7 and 0x1001D, n = 3 gives 15 and 0x1001F. The first two pairs equal
    // the fixed ones in the other branch.
    const ULONG n = (ReadReg(c, 4107) >> 12) & 3;
    constexpr ULONG k[4] = {0, 3, 6, 7};
    WriteReg(c, 4274, (2u << n) - 1);
    WriteReg(c, 4102, 0x10011 | (2 * k[n]));
    WaitEngineIdle(c);
    RegOr(c, 1475, 0x80000000);
    if (Cap(c, 4, 29)) {
      RegOr(c, 4102, 0x800000);
      WaitEngineIdle(c);
    }
    RegOr(c, 3338, 0x20000);
    // Read back so that the second write of register 4102 below carries bit 23 if it was just set.
    v = ReadReg(c, 4102);
  } else {
    if (Cap(c, 3, 20)) {
      WriteReg(c, 4274, 1);
      v = 0x10011;
    } else {
      WriteReg(c, 4274, 3);
      v = 0x10017;
    }
    WriteReg(c, 4102, v);
  }
  if (!Cap(c, 5, 5)) WriteReg4263(c, 0x400);
  // Register 4102 is written a second time with the engine idle on both sides; keep the waits
  // paired with the write.
  WaitEngineIdle(c);
  WriteReg(c, 4102, v);
  WaitEngineIdle(c);
  if (!(c->ulDisable & dis::kTcl) && !Cap(c, 2, 17)) {
    WriteReg(c, 2144, 0);
    WriteReg(c, 2080, 0x240455);
    RegAnd(c, 2128, ~0x100u);
  } else {
    RegOr(c, 2128, 0x100);
  }
  if (ULONG t = c->aulNumeric[kOptMemInitLatencyTimer]) WriteReg(c, 85, t);
  RegSet(c, 96, ~0xEE00u, 0x1100);
  // Only this exact value is corrected. The new value no longer matches, so repeated tuning does
  // nothing more.
  if (Param(c, CAIL_PARAM_DEVICE_ID) == kRegister81Device && ReadReg(c, 81) == 0x1A3A5523) WriteReg(c, 81, 0x1A39B424);
  if (Cap(c, 0, 8)) {
    ChangeIndexed1213(c, 144, ~3u, 0);
    if (Cap(c, 5, 2)) ChangeIndexed1213(c, 160, ~0u, 0x10000);
    if (Cap(c, 5, 18)) PllSet(c, 1, ~0x200000u, 0x100000);
  } else {
    const ULONG level = c->Bus.ulWorkaroundLevel;
    Register93Step(c, level == 2 && Cap(c, 3, 26) ? 0x20 : 0);
    if (level == 2) RegSet(c, 13, 0xFFFF3F7F, 0x4080);
    if (c->Bus.ulAgpMajor >= 3) Agp3ArbitrationStep(c);
    if (Host(c) == Ids(0x8086, 0x7190)) WriteReg(c, 90, 0x9F1F120F);
  }
  if (!Cap(c, 4, 4)) RegOr(c, 10, 0x4000);
  if (Cap(c, 5, 8)) {
    RegOr(c, 4, 0x2000000);
    RegOr(c, 19, 0x400);
  }
}

void TuneOlderParts(CAIL_CONTEXT* c) {
  // An early return added between here and ReleaseMemoryClock would leave the memory clock held.
  HoldMemoryClock(c);  // let go at the end below
  if (Cap(c, 4, 24)) {
    if (Cap(c, 3, 18))
      RegOr(c, 2475, 0x110);
    else
      RegAnd(c, 2475, ~0x110u);
  }
  if (ULONG t = c->aulNumeric[kOptMemInitLatencyTimer]) WriteReg(c, 85, t);
  if (c->ulFamily == 5) RegAnd(c, 834, 0xFF00FFFF);
  {
    const bool set = Cap(c, 2, 17) || (c->ulDisable & dis::kTcl);
    const ULONG old = ReadReg(c, 2128);
    const ULONG now = set ? (old | 0x100) : (old & ~0x100u);
    // An unchanged value is normally not written, but chips with capability 4/24 get the write
    // regardless.
    if (Cap(c, 4, 24) || now != old) WriteReg(c, 2128, now);
  }
  if (Cap(c, 3, 6)) RegOr(c, 93, 0xE0000);

  const bool w3b25 = Cap(c, 3, 25);
  ULONG fallback;
  bool second = false;
  // Each case must set `fallback`, which Register93Step uses below. Only the default case can send
  // that write to the second aperture.
  switch (c->Bus.ulWorkaroundLevel) {
    case 1:
      if (w3b25)
        RegSet(c, 13, 0x1FFF3F7F, 0x8000);
      else
        RegSet(c, 13, 0x03FFFFFF, 0x8000000);
      PllAnd(c, 21, ~0x1E0u);
      fallback = 0x20;
      break;
    case 2:
      if (w3b25)
        RegSet(c, 13, 0xFFFF3F7F, 0x4080);
      else
        RegSet(c, 13, 0x73FFFFFF, 0x84000000);
      fallback = 0x20;
      break;
    default:
      RegAnd(c, 13, w3b25 ? 0xFFFF3F7F : 0x73FFFFFF);
      if (Cap(c, 3, 3)) {
        fallback = 0;
        second = true;
      } else {
        fallback = !Cap(c, 2, 23) && (!w3b25 || Cap(c, 1, 28)) ? 0x20 : 0;
      }
      break;
  }
  Register93Step(c, fallback, second);

  // The registry value fills the two-bit field only: a larger one would set bits the field does not own.
  const ULONG line = DualChannelTag(c) ? 0 : c->aulNumeric[kOptSdrDcLineSize];
  RegSet(c, 3222, 0xFFFFFFF3, (line & 3) << 2);
  if (Cap(c, 2, 18))
    RegOr(c, 3220, 0x8000000);
  else
    RegAnd(c, 3220, ~0x8000000u);
  ReleaseMemoryClock(c);
  RegOr(c, 10, 0x4000);
}

}  // namespace

void TuneMemoryController(CAIL_CONTEXT* c) {
  BusInterfaceStep(c);
  if (Cap(c, 4, 3))
    TuneNewerParts(c);
  else
    TuneOlderParts(c);

  if (Host(c) == Ids(0x8086, 0x2570) && Cap(c, 3, 26) && !Cap(c, 3, 5) && !(c->ulDisable & dis::kChipsetFixs)) {
    ULONG previous = 0, next = 0;
    TuneHost2570(c, 1, &previous, &next);
  }
  // "OptimalNB" is an optional tuning of the host bridge: a byte that cannot be applied leaves the bridge
  // as it was and the chip's tuning stands (the miniport would otherwise give up the adapter).
  const ULONG setting = ReadRegistryDword(c, u"OptimalNB", kAllOnes);
  // kAllOnes is the fallback passed in, so an absent value, a failed read and a stored 0xFFFFFFFF
  // all skip the bridge.
  if (setting != kAllOnes) {
    ULONG previous = 0, next = 0;
    bool applies = false;
    OptimalNorthBridge(c, setting, &previous, &next, &applies);
  }
}

}  // namespace cail

// The record lives in the context's clock-control words.
static_assert(sizeof(CAIL_CLOCK_CONTROL) <= sizeof(CAIL_CONTEXT_HEAD::aClockControl));
static_assert(alignof(CAIL_CLOCK_CONTROL) <= alignof(ULONG_PTR));

namespace {

// Post-divider factor of a PLL 13 / PLL 18 code (bits 0-2).
ULONG PostDivider(ULONG value) {
  // Codes 2, 3 and 4 divide by 2, 4 and 8; every other code counts as 1.
  constexpr ULONG kFactor[8] = {1, 1, 2, 4, 8, 1, 1, 1};
  return kFactor[value & 7];
}

}  // namespace

extern "C" {

ULONG ulCAILTuneMemoryController(PVOID CailContext) {
  CAIL_CONTEXT* c = Context(CailContext);
  if (!c) return CAIL_ERR_INVALID_CONTEXT;
  if (!HasRegisters(c)) return CAIL_ERR_FAILED;
  TuneMemoryController(c);
  return CAIL_OK;
}

// The record must be the clock-control record of a live context (its registers are reached through
// that context): the context around the record is the one the record names.
void vCAILRestoreRomPllSettings(CAIL_CLOCK_CONTROL* K) {
  if (!K) return;
  auto* head =
      reinterpret_cast<CAIL_CONTEXT_HEAD*>(reinterpret_cast<UCHAR*>(K) - offsetof(CAIL_CONTEXT_HEAD, aClockControl));
  // `head` is computed by stepping back from the record and is only compared here, not read
  // through. A copy of the record kept outside its context fails this test and nothing is touched.
  if (K->pvContext != static_cast<void*>(head)) return;
  CAIL_CONTEXT* c = Context(K->pvContext);
  if (!c || !HasRegisters(c)) return;
  const ULONG family = K->ulFamily;

  if (((family >= 44 && family <= 47) || family == 49) && K->ulPll10) {
    // A shorter record has its PLL 13 and PLL 18 fields neither read nor written, and the four
    // factors stay 1.
    const bool full = K->ulSize >= CAIL_CLOCK_CONTROL_SIZE;
    const ULONG p18 = ReadPll(c, 18), p13 = ReadPll(c, 13);
    ULONG d13 = 1, d18 = 1, r13 = 1, r18 = 1;
    if (full) {
      d13 = PostDivider(p13), d18 = PostDivider(p18);
      r13 = PostDivider(K->ulPll13Rom), r18 = PostDivider(K->ulPll18Rom);
    }
    const ULONG f = ReadPll(c, 10);
    // PLL 10 still holding the recorded value means there is nothing to restore.
    if (f != K->ulPll10) {
      const ULONG g = K->ulPll10Rom;
      if (K->ulDeviceId != kRegister81Device) {
        ULONG in10 = f, in18 = p18, in13 = p13;
        // Byte 1 is weighed with the PLL 18 factors and byte 2 with those of PLL 13; either one
        // being lower in the ROM value restores the whole set.
        if ((g & 0xFF00) * r18 < (f & 0xFF00) * d18 || (g & 0xFF0000) * r13 < (f & 0xFF0000) * d13) {
          WritePll(c, 10, g);
          in10 = g;
          if (full) {
            WritePll(c, 18, K->ulPll18Rom);
            WritePll(c, 13, K->ulPll13Rom);
            in18 = K->ulPll18Rom, in13 = K->ulPll13Rom;
          }
        }
        // The record takes over what the PLLs now hold, so a further call with PLL 10 unchanged
        // stops at the comparison above.
        K->ulPll10 = in10;
        if (full) K->ulPll18 = in18, K->ulPll13 = in13;
      } else if ((g & 0xFF0000) * r13 < (f & 0xFF0000) * d13) {
        // This device gets only byte 2 from the ROM value: 0x00401234 with a ROM value of
        // 0x00302222 becomes 0x00301234.
        WritePll(c, 10, (f & 0xFF00FFFF) | (g & 0xFF0000));
        if (full) WritePll(c, 13, K->ulPll13Rom);
      }
    }
  }
  if ((family >= 44 && family <= 46) || family == 52) {
    if ((ReadReg(c, 960) >> 16) != K->ulDeviceId) RegAnd(c, 138, ~0x2000u);
  }
}

}  // extern "C"
