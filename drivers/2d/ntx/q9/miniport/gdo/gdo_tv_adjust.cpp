// The TV encoder's picture gains and filters, the output signal format, the power paths (output on/off,
// DPMS), the connector switch, the family-46 line and the external encoder's luma delay line.
#include "gdo/gdo_tv.h"

namespace {

void TvOr(TV_STATE* s, ULONG id, ULONG bits) { TvW(s, id, Tv(s, id) | bits); }
void TvAnd(TV_STATE* s, ULONG id, ULONG keep) { TvW(s, id, Tv(s, id) & keep); }
// Families 56 and up use a different DAC power field in TV 160 and reach the connector switch
// through the ROM's GPIO alone.
bool Late(ULONG f) { return f >= 56; }
// The mask is given unshifted. A value too wide for it loses its high bits instead of saturating,
// so callers scale first; neighbouring fields keep their contents.
void SetField(TV_STATE* s, ULONG id, ULONG mask, ULONG shift, ULONG value) {
  TvW(s, id, (Tv(s, id) & ~(mask << shift)) | (value & mask) << shift);
}
// Takes a mask, not a bit number, so one call can move several bits. The bound also drops an index
// that wrapped below zero.
void RegBit(TV_STATE* s, ULONG index, ULONG bit, bool set) {
  if (index >= GCO_REGISTER_COUNT) return;
  Wr(s, index, set ? (Rd(s, index) | bit) : (Rd(s, index) & ~bit));
}
void ScratchBit(TV_STATE* s, ULONG byte, UCHAR bit, bool set) {
  const UCHAR b = ucTVReadScratch(s, byte);
  vTVWriteScratch(s, byte, UCHAR(set ? (b | bit) : (b & ~bit)));
}

// The DAC the BIOS selected for the TV: bit 3 of byte 17 (newer layout) or bit 5 of byte 32.
bool DacSelection(TV_STATE* s) {
  return Opt(s, TVOPT_NEWER_SCRATCH) ? (ucTVReadScratch(s, 17) & 0x8) != 0 : (ucTVReadScratch(s, 32) & 0x20) != 0;
}

// Returns the power bits that stay set, which keeps the DACs not chosen off: of the late field
// 0x0E000000 a set selection leaves 0x08000000 and a clear one 0x06000000. Without
// TVOPT_DAC_SELECT all three bits end up clear.
ULONG DacRouting(TV_STATE* s) {
  if (!Opt(s, TVOPT_DAC_SELECT)) return 0;
  const bool sel = DacSelection(s);
  if (Late(s->ulFamily)) return sel ? 0x08000000u : 0x06000000u;
  return sel ? 0x04000000u : 0x03000000u;
}

void RouteDac(TV_STATE* s) {
  const ULONG power = Late(s->ulFamily) ? 0x0E000000u : 0x07000000u;
  TvW(s, 160, (Tv(s, 160) & ~power) | DacRouting(s));
}

}  // namespace

// The value a works in two halves: up to 50 it scales the gains in TV 122, above 50 it raises TV
// 121 instead. With c = 256, a = 88 and b = 100, TV 122 gets 256 in both fields and TV 121 gets
// 388 high and 1555 low; with a = 25 both TV 122 fields fall to 128.
void vTVSetGains(TV_STATE* s, LONG a, LONG b, BOOL full) {
  const ULONG f = s->ulFamily;
  TvOr(s, 120, 0x500);
  ULONG c = 256;
  if (!External(s) && Opt(s, TVOPT_NINE_PLUS_ONE))
    c = s->ulComputeStandard == TV_STD_PAL ? 297 : 288;
  else if (Opt(s, TVOPT_NTSCJ))
    c = 280;
  (void)f;
  // Only a has an upper clamp. The caller must keep ub * c / 100 below 512 to fit the field: at c
  // = 256 that allows b up to 199.
  const ULONG ua = ULONG(a < 0 ? 0 : a > 100 ? 100 : a), ub = ULONG(b < 0 ? 0 : b);
  if (ua > 50) {
    SetField(s, 122, 0x1FF, 16, ub * c / 100);
    SetField(s, 121, 0x1FF, 16, (ua - 50) * 511 / 50);
    if (full) {
      SetField(s, 122, 0x1FF, 0, c);
      SetField(s, 121, 0x7FF, 0, (ua - 50) * 2047 / 50);
    }
  } else {
    SetField(s, 122, 0x1FF, 16, ub * (ua * c / 50) / 100);
    if (full) {
      SetField(s, 122, 0x1FF, 0, ua * c / 50);
      SetField(s, 121, 0x7FF, 0, 0);
      SetField(s, 121, 0x1FF, 16, 0);
    }
  }
  vTVLumaDelayLine(s);
}

void vTVProgramSvideoFilter(TV_STATE* s, LONG value) {
  const ULONG r4 = Tv(s, 4);
  ULONG mode = (r4 >> 8) & 3;
  const bool bypass = value >= 3;
  // Values 0, 1 and 2 become modes 3, 2 and 1; a bypass keeps the mode already in TV 4. The value
  // must not be negative, or the result spills out of the two-bit field.
  if (!bypass) mode = 3 - ULONG(value);
  TvW(s, 128, (Tv(s, 128) & ~0x01000000u) | (bypass ? 0x01000000u : 0));
  TvW(s, 4, (Tv(s, 4) & ~0x300u) | mode << 8);
  vTVLumaDelayLine(s);
}

void vTVProgramCompositeFilter(TV_STATE* s, LONG value) {
  const ULONG r128 = Tv(s, 128);
  ULONG code = (r128 >> 28) & 7;
  const bool bypass = value >= 4;
  if (!bypass) code = 7 - ULONG(value);
  // Values 0 to 3 are stored as codes 7 to 4 in bits 28-30, and a bypass keeps the old code. Bit
  // 24 is the same bit vTVProgramSvideoFilter writes, so the later of the two calls decides it.
  TvW(s, 128, (bypass ? 0x01000000u : 0) | code << 28 | (Tv(s, 128) & 0x0EFFFFFF));
  vTVLumaDelayLine(s);
}

void vTVProgramOutputFormat(TV_STATE* s, ULONG code) {
  if (External(s)) {
    if (code == 0 || code == 1) {
      const ULONG level = code == 0 ? 59 : 0, delay = code == 0 ? 1 : 0, dac = code == 0 ? 0 : 2;
      const LONG offset = code == 0 ? -78 : 0, chroma = code == 0 ? 62 : 0;
      if (code == 1) {
        TvOr(s, 144, 0x1110);
        TvOr(s, 20, 0x101);
      }
      TvOr(s, 128, (level * 2 + delay) << 7);
      // The offset is nine-bit two's complement: -78 becomes 0x1B2, so code 0 contributes
      // 0x003E01B2.
      TvOr(s, 129, ((ULONG(chroma) << 16) & 0x1FF0000) | (ULONG(offset) & 0x1FF));
      TvW(s, 160, (Tv(s, 160) & ~0x300u) | dac << 8);
    }
    // Code 2 has no register values on this encoder: only the stored code changes.
  } else if (code == 1) {
    TvOr(s, 144, 0x1110);
  } else if (code == 2) {
    TvOr(s, 144, 0x2220);
  }
  // vTVDerivePictureValues reads the stored code at the next full programming, where 1 zeroes the
  // colour levels, setup and offset.
  s->ulOutputFormat = code;
}

void vTVConnectorSwitch(TV_STATE* s, BOOL on) {
  const ULONG f = s->ulFamily;
  // 0xFF is the ROM's mark for a board without a switch. It has to be tested before the bit number
  // is masked to five bits, which would turn it into 31.
  if (Opt(s, TVOPT_SWITCH_DATA) && s->Rom.ulSwitchBit == 0xFF) return;
  const ULONG index = s->Rom.ulSwitchGpio;
  const bool viaGpio = Opt(s, TVOPT_SWITCH_DATA) && index >= 1;
  const ULONG bit = 1u << (s->Rom.ulSwitchBit & 0x1F);
  // The pin is enabled and made an output before its level is written. For a ROM GPIO the
  // registers sit at index - 1 (enable), index (level) and index + 1 (direction).
  auto drive = [&](ULONG enable, ULONG direction, ULONG level, ULONG b, bool levelSet) {
    RegBit(s, enable, b, true);
    RegBit(s, direction, b, true);
    RegBit(s, level, b, levelSet);
  };
  if (Late(f)) {
    if (!viaGpio) return;
    if (on) {
      drive(index - 1, index + 1, index, bit, !Opt(s, TVOPT_SWITCH_POLARITY));
      TvOr(s, 160, 0x10000000);
    } else {
      // Both 160 registers are saved and parked in a quiet state for the moment the switch moves;
      // the stall lets that take effect first.
      const ULONG m160 = Rd(s, 160), t160 = Tv(s, 160);
      Wr(s, 160, (m160 & 0x1F) | 0xE0);
      TvW(s, 160, (t160 & ~0x100u) | 0x200);
      vGCOStallMicroseconds(1);
      drive(index - 1, index + 1, index, bit, Opt(s, TVOPT_SWITCH_POLARITY));
      TvAnd(s, 160, ~0x10000000u);
      // The saved word may still hold bit 28 from switching on, so it is masked again here; a
      // plain restore would undo the line above.
      TvW(s, 160, t160 & ~0x10000000u);
      Wr(s, 160, m160);
    }
    return;
  }
  if (!Opt(s, TVOPT_CONNECTOR_SWITCH)) return;
  ULONG m160 = 0, t160 = 0;
  if (!on) {
    m160 = Rd(s, 160), t160 = Tv(s, 160);
    Wr(s, 160, (m160 & 0x1F) | 0xE0);
    TvW(s, 160, (t160 & ~0x100u) | 0x200);
    vGCOStallMicroseconds(1);
  }
  if (viaGpio) {
    // Switching off drives the opposite level from switching on. With the polarity option set, on
    // is low and off is high; the fixed pins below also use low for on.
    drive(index - 1, index + 1, index, bit, on ? !Opt(s, TVOPT_SWITCH_POLARITY) : Opt(s, TVOPT_SWITCH_POLARITY));
  } else if (f == 44 || f == 52 || f == 53) {
    drive(102, 104, 103, bit, !on);
  } else if (TvIn(f, 45, 49) || f == 51) {
    ULONG b = bit;
    if (!Opt(s, TVOPT_SWITCH_DATA)) b = ((f == 45 || f == 48) && Opt(s, TVOPT_ROM_GPIO)) ? 1u << 14 : 1u << 19;
    drive(106, 108, 107, b, !on);
  }
  if (!on) {
    Wr(s, 160, m160);
    TvW(s, 160, t160);
  }
}

void vTVFamily46Line(TV_STATE* s) {
  if (!Opt(s, TVOPT_FAMILY46_LINE)) return;
  // This ROM value is a byte offset, hence the division by 4, while ulSwitchGpio is used directly
  // as a register index.
  const ULONG i = s->Rom.ulFamily46Gpio / 4, bit = 1u << (s->Rom.ulFamily46Bit & 0x1F);
  if (i < 1) return;
  RegBit(s, i - 1, bit, true);
  RegBit(s, i + 1, bit, true);
  RegBit(s, i, bit, false);
  RegBit(s, 834, 1u << 26, false);
  RegBit(s, 180, 0x40000, true);
}

void vTVLumaDelayLine(TV_STATE* s) {
  if (!External(s)) return;
  static constexpr ULONG kFamily5[10] = {8489, 8181, 7908, 8100, 8113, 8253, 8063, 8721, 1570, 166};
  static constexpr ULONG kFamily8[10] = {6620, 6117, 5898, 6120, 6056, 6275, 5939, 6696, 1625, 161};
  const ULONG* table = s->ulFamily == 8 ? kFamily8 : kFamily5;
  // The dividers are read back from the registers vTVProgramClocks writes, so the clocks must be
  // programmed first. The high divider bits live apart from the low ones, at bits 18-20 and 21-22.
  const ULONG r49 = Tv(s, 49), r52 = Tv(s, 52);
  const unsigned long long ref = (r49 & 0xFF) | ((r49 >> 18) & 0x7) << 8;
  const unsigned long long fb = ((r49 >> 8) & 0x1FF) | ((r49 >> 21) & 0x3) << 9;
  // TV 52 holds the post divider minus one, so m is twice the divider: a divider of 2 is stored as
  // 1 and gives 4.
  const unsigned long long m = ((r52 >> 2) & 3) * 2 + 2;
  const unsigned long long post = s->Settings.ulCrtcPostDivider ? s->Settings.ulCrtcPostDivider : 1;
  if (!fb) return;  // no clock programmed yet
  // Needs 64 bits: the two constants alone multiply to 10^12.
  const unsigned long long h =
      ref * post * m * 10000ull * 100000000ull / ulTVReferenceCrystal(s->ucReferenceClock) / (4 * fb);
  const unsigned long long base = table[8], step = table[9];
  const unsigned long long u = h > base ? (h - base) / (h > 12249 ? 2 : 3) : 0;
  unsigned long long largest = 0;
  for (int j = 0; j < 8; ++j) largest = largest > table[j] ? largest : table[j];
  const unsigned long long period = h / m ? h / m : 1;
  unsigned long long shift = 0;
  // Finds the fewest whole periods that lift period * shift + u above the largest table entry. For
  // the family 5 table with h = 4570 and m = 4, u is 1000 and period 1142, so shift = 7721 / 1142
  // + 1 = 7 and the sum is 8994; the first tap is then 505 / 166 = 3.
  if (largest >= u) {
    shift = (largest - u) / period + 1;
    if (shift > 15) shift = 15;
  }
  ULONG taps[8];
  for (int j = 0; j < 8; ++j) {
    // Signed, because with shift capped at 15 the sum can stay below an entry; such a tap becomes
    // 0. The cap of 47 keeps each tap inside its byte.
    const long long t = (long long)(period * shift + u) - (long long)table[j];
    long long v = t > 0 ? t / (long long)step : 0;
    taps[j] = ULONG(v > 47 ? 47 : v);
  }
  TvW(s, 52, (r52 & ~0x700u) | ULONG(shift % m) << 8);
  TvW(s, 80, taps[0] | taps[1] << 8 | taps[2] << 16 | taps[3] << 24);
  TvW(s, 81, taps[4] | taps[5] << 8 | taps[6] << 16 | taps[7] << 24);
}

// ---- power ----

void vTVPowerDown(TV_STATE* s) {
  const ULONG f = s->ulFamily;
  if (External(s)) {
    if (f == 8) {
      if (s->ulController == 0) {
        vTVWritePll(s, 8, ulTVReadPll(s, 8) | 0x3);
      } else {
        const ULONG pll45 = ulTVReadPll(s, 45);
        // The low two bits are cleared while TV 19 changes and then put back; bit 8 stays clear.
        vTVWritePll(s, 45, pll45 & ~0x103u);
        TvAnd(s, 19, ~0x1u);
        vTVWritePll(s, 45, (ulTVReadPll(s, 45) & ~0x3u) | (pll45 & 0x3));
      }
    }
    TvOr(s, 16, 0x13);
    TvAnd(s, 52, ~0x20u);
    TvW(s, 50, Tv(s, 50));
    TvOr(s, 160, 0x8);
    TvAnd(s, 144, ~0x7u);
    RegBit(s, 22, 0x400, false);
    RegBit(s, 114, 0x4000, false);
    if (f == 8 && Opt(s, TVOPT_VKLB) && s->Settings.ulWidth == 512 && s->Settings.ulHeight == 768)
      RegBit(s, 859, 0x8000, false);
  } else {
    vTVConnectorSwitch(s, FALSE);
    TvW(s, 16, ((Tv(s, 16) | 0x13) | 0x40000000) & ~0x80000000u);
    // Only DAC modes 0 and 1 get their power bits set here; modes 2 and 3 leave them as they are.
    const ULONG dac = (Tv(s, 160) >> 8) & 3;
    if (dac <= 1) TvOr(s, 160, Late(f) ? 0x0E000000u : 0x07000000u);
    TvAnd(s, 144, ~0x7u);
    if (Opt(s, TVOPT_NEWER_SCRATCH)) {
      RegBit(s, 7, 0x4, false);
    } else {
      RegBit(s, 9, (1u << 26) | (1u << 2) | (1u << 10), false);
    }
  }
  s->ulOptions &= ~TVOPT_POWERED;
  if (f == 8) {
    for (ULONG b : {36u, 37u, 39u}) ScratchBit(s, b, 0x4, false);
  } else if (f == 5) {
    ScratchBit(s, 18, 0x2, false);
  }
}

void vTVPowerUp(TV_STATE* s) {
  const ULONG f = s->ulFamily;
  if (External(s)) {
    TvAnd(s, 16, ~0x13u);
    TvOr(s, 52, 0x20);
    TvOr(s, 50, 0x18);
    TvAnd(s, 160, ~0x8u);
    TvOr(s, 144, 7);
    RegBit(s, 22, 0x400, true);
    RegBit(s, 114, 0x4000, true);
    TvOr(s, 4, 0xF000);
  } else {
    if (f == 46 && !(Rd(s, 180) & 0x1)) vTVFamily46Line(s);
    vTVConnectorSwitch(s, TRUE);
    ULONG r16 = Tv(s, 16) & ~0x13u;
    r16 = TvHoldClearFamily(f) ? (r16 & ~0x40000000u) : (r16 | 0x40000000u);
    TvW(s, 16, r16 | 0x80000000u);
    RouteDac(s);
    TvOr(s, 144, 7);
    if (Opt(s, TVOPT_NEWER_SCRATCH)) {
      RegBit(s, 7, 1u << 18, s->ulController == 1);
      RegBit(s, 7, 0x4, true);
    } else {
      // The controller flag in bit 10 changes only while bits 26 and 2 are down, so they never
      // stand beside a stale controller.
      RegBit(s, 9, (1u << 26) | (1u << 2), false);
      RegBit(s, 9, 1u << 10, s->ulController == 1);
      RegBit(s, 9, (1u << 26) | (1u << 2), true);
    }
  }
  s->ulOptions |= TVOPT_POWERED;
  if (f == 5) {
    ScratchBit(s, 18, 0x2, true);
  } else if (f == 8) {
    ScratchBit(s, 36, 0x4, true);
    ScratchBit(s, 37, 0x4, s->ulController == 1);
    ScratchBit(s, 39, 0x4, true);
  }
}

void vTVDpmsOn(TV_STATE* s) {
  const ULONG f = s->ulFamily;
  if (External(s)) {
    TvAnd(s, 16, ~0xF3u);
    TvOr(s, 52, 0x20);
    TvOr(s, 50, 0x18);
    RegBit(s, 22, 0x400, true);
    TvAnd(s, 160, ~0x8u);
    return;
  }
  vTVConnectorSwitch(s, TRUE);
  if (f == 46) vTVFamily46Line(s);
  ULONG r16 = Tv(s, 16) & ~0x13u;
  // Other families keep bit 30 as vTVDpmsOff left it, set, whereas vTVPowerUp sets it explicitly.
  if (TvHoldClearFamily(f)) r16 &= ~0x40000000u;
  TvW(s, 16, r16 | 0x80000000u);
  const bool late = Opt(s, TVOPT_LATE_ENCODER);
  if (late) vTVWritePll(s, 33, ulTVReadPll(s, 33) & ~(1u << 23));
  vTVWritePll(s, 34, (ulTVReadPll(s, 34) & ~0x8u) | 0x40000000);
  if (late) {
    // The encoder PLL is restarted with bit 23 of PLL 33 held clear: bits 1 and 3 drop, bit 0 is
    // pulsed, and each step has its wait. The programs are reloaded only after the clock is back.
    vTVWritePll(s, 34, ulTVReadPll(s, 34) & ~0xAu);
    vTVStall100us(40);
    vTVWritePll(s, 34, ulTVReadPll(s, 34) | 0x1);
    vTVStall100us(10);
    vTVWritePll(s, 34, ulTVReadPll(s, 34) & ~0x1u);
    vTVStall100us(10);
    vTVWritePll(s, 33, ulTVReadPll(s, 33) | (1u << 23));
    vTVReloadPrograms(s);  // this object's own programs
  }
  const ULONG power = Late(f) ? 0x0E000000u : 0x07000000u;
  // Removes everything vTVDpmsOff set in TV 160; RouteDac then puts back the power bits of the
  // unselected DACs.
  TvW(s, 160, Tv(s, 160) & ~(0x48u | power));
  RouteDac(s);
}

// Unlike vTVPowerDown this leaves TVOPT_POWERED and the scratch bytes alone, so the recorded power
// state survives a DPMS cycle.
void vTVDpmsOff(TV_STATE* s) {
  const ULONG f = s->ulFamily;
  if (External(s)) {
    TvOr(s, 16, 0x13);
    TvAnd(s, 52, ~0x20u);
    TvW(s, 50, Tv(s, 50));
    TvOr(s, 160, 0x8);
    return;
  }
  vTVConnectorSwitch(s, FALSE);
  TvW(s, 16, ((Tv(s, 16) | 0x13) | 0x40000000) & ~0x80000000u);
  vTVWritePll(s, 34, (ulTVReadPll(s, 34) & ~0x40000000u) | 0x8);
  TvOr(s, 160, Late(f) ? 0x0E000048u : 0x07000048u);
}
