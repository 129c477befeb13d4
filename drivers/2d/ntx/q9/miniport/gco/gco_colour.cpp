// Colour tables of the controllers (palette, 8-bit and 16-bit gamma ramps), the text cursor blink, the
// overlay slots that do not compute the colour conversion (ranges, alpha, allocation), the CRTC window
// and offset control, CRC capture, and the test harness.
#include <algorithm>
#include <cstring>

#include "gco/gco.h"
#include "inc/dal.h"

namespace {

GCO_STATE* S(PVOID p) { return static_cast<GCO_STATE*>(p); }

constexpr ULONG kPaletteIndex = 44, kPaletteData = 45, kPaletteData10 = 46, kDacCntl = 22, kDacCntl2 = 31;


// Selects which controller's palette the data registers reach (register 31 bit 0x20), and starts the ramp
// load. Every load of a two-controller chip selects it, the 8-bit ones too: without the selection a load
// for controller 1 would rewrite controller 0's palette.
void BeginLoad(GCO_STATE* s, ULONG c) {
  if (s->ulControllerCount > 1) ulGCOSetRegisterBits(s, kDacCntl2, 0x20, c == 1);
  vGCOField(s, kDacCntl, 0x4100, 0x100);
}
void EndLoad(GCO_STATE* s) {
  if (GcoFeature(s, 1, 0x10) || s->ulControllerCount > 1) ulGCOSetRegisterBits(s, kDacCntl2, 0x20, FALSE);
}

// The entries a 16-bpp (5-6-5) lookup reaches: index i << 2, red and blue of the 5-bit value i / 2, green
// of the 6-bit value i.
ULONG RedBlue16(ULONG i) { return (i / 2) << 3 | i >> 3; }
ULONG Green16(ULONG i) { return i << 2 | i >> 4; }

// The 10-bit form of a 16-bit channel.
ULONG Ten(USHORT v) { return v >> 6; }

ULONG Packed10(const GCO_GAMMA_ENTRY16& e) { return Ten(e.usRed) << 20 | Ten(e.usGreen) << 10 | Ten(e.usBlue); }

// 8-bit ramp load of one controller; at 8 bpp each entry is the palette entry seen through the ramp.
void LoadRamp8(GCO_STATE* s, ULONG c) {
  const GCO_GAMMA_RAMP& ramp = s->aGammaRamp[c];
  const ULONG bpp = ulGCOGetControllerBpp(s, c);
  BeginLoad(s, c);
  if (bpp == 8) {
    vGCOField(s, kPaletteIndex, 0xFF, 0);
    for (ULONG i = 0; i < 256; ++i) {
      const UCHAR* p = s->aaucPalette[c][i];  // {blue, green, red, spare}
      vGCOWrite(s, kPaletteData, ULONG(ramp[p[2]].ucRed) << 16 | ULONG(ramp[p[1]].ucGreen) << 8 | ramp[p[0]].ucBlue);
    }
  } else if (bpp == 16) {
    for (ULONG i = 0; i < 64; ++i) {
      vGCOField(s, kPaletteIndex, 0xFF, i << 2);
      vGCOWrite(s, kPaletteData,
                ULONG(ramp[RedBlue16(i)].ucRed) << 16 | ULONG(ramp[Green16(i)].ucGreen) << 8 | ramp[RedBlue16(i)].ucBlue);
    }
  } else {
    vGCOField(s, kPaletteIndex, 0xFF, 0);
    for (ULONG i = 0; i < 256; ++i)
      vGCOWrite(s, kPaletteData, ULONG(ramp[i].ucRed) << 16 | ULONG(ramp[i].ucGreen) << 8 | ramp[i].ucBlue);
  }
  EndLoad(s);
}

// 16-bit ramp load from the common table (10 bits of each channel reach the hardware).
void LoadRamp16(GCO_STATE* s, ULONG c) {
  auto entry = [&](ULONG i) {
    const USHORT* e = s->aausGamma16[i & 0xFF];
    return GCO_GAMMA_ENTRY16{e[0], e[1], e[2], 0};
  };
  const ULONG bpp = ulGCOGetControllerBpp(s, c);
  BeginLoad(s, c);
  auto put = [&](ULONG index, ULONG value) {
    vGCOField(s, kPaletteIndex, 0xFF, index);
    vGCOWrite(s, kPaletteData10, value);
  };
  if (bpp == 8) {
    for (ULONG i = 0; i < 256; ++i) {
      const UCHAR* p = s->aaucPalette[c][i];
      put(i, Ten(entry(p[2]).usRed) << 20 | Ten(entry(p[1]).usGreen) << 10 | Ten(entry(p[0]).usBlue));
    }
  } else if (bpp == 16) {
    for (ULONG i = 0; i < 64; ++i)
      put(i << 2, Ten(entry(RedBlue16(i)).usRed) << 20 | Ten(entry(Green16(i)).usGreen) << 10 |
                      Ten(entry(RedBlue16(i)).usBlue));
  } else {
    for (ULONG i = 0; i < 256; ++i) put(i, Packed10(entry(i)));
  }
  vGCOField(s, kPaletteIndex, 0xFF, 0xFF);
  EndLoad(s);
}

void CopyRamp16(USHORT (*table)[3], const GCO_GAMMA_RAMP16& ramp) {
  for (ULONG i = 0; i < 256; ++i) table[i][0] = ramp[i].usRed, table[i][1] = ramp[i].usGreen, table[i][2] = ramp[i].usBlue;
}

bool ValidCmdController(GCO_CMD_STATE* s, ULONG c) { return s && c < s->ulControllerCount && c < GCO_MAX_CONTROLLERS; }

}  // namespace

// ---- default ramps ----

void vGCOGetDefaultGamma(PVOID, ULONG, GCO_GAMMA_RAMP* ramp) {
  if (!ramp) return;
  for (ULONG i = 0; i < 256; ++i) (*ramp)[i] = {UCHAR(i), UCHAR(i), UCHAR(i), 0};
}

// The identity in the ramp's own 16-bit scale: its top 10 bits are (i << 2) | (i >> 6).
void vGCOGetDefaultGamma16(PVOID, ULONG, GCO_GAMMA_RAMP16* ramp) {
  if (!ramp) return;
  for (ULONG i = 0; i < 256; ++i) {
    const USHORT v = USHORT(i * 257);
    (*ramp)[i] = {v, v, v, 0};
  }
}

void vGCOInitColourTables(GCO_STATE* s) {
  for (ULONG c = 0; c < GCO_MAX_CONTROLLERS; ++c) {
    vGCOGetDefaultGamma(s, c, &s->aGammaRamp[c]);
    for (ULONG i = 0; i < 256; ++i) {
      UCHAR* p = s->aaucPalette[c][i];
      p[0] = p[1] = p[2] = UCHAR(i), p[3] = 0;
    }
  }
  for (ULONG i = 0; i < 256; ++i) s->aausGamma16[i][0] = s->aausGamma16[i][1] = s->aausGamma16[i][2] = USHORT(i * 257);
}

// ---- palette and ramps ----

void vGCOSetGamma(PVOID state, ULONG c, const GCO_GAMMA_RAMP* ramp) {
  GCO_STATE* s = S(state);
  if (!ramp || !bGCOValidController(s, c)) return;
  std::memcpy(s->aGammaRamp[c], *ramp, sizeof s->aGammaRamp[c]);
  LoadRamp8(s, c);
}

void vGCOSetGamma16(PVOID state, ULONG c, const GCO_GAMMA_RAMP16* ramp) {
  GCO_STATE* s = S(state);
  if (!ramp || !bGCOValidController(s, c)) return;
  CopyRamp16(s->aausGamma16, *ramp);
  LoadRamp16(s, c);
}

void vGCOSetPaletteEntries(PVOID state, ULONG c, const GCO_COLOUR_ENTRY* in, ULONG first, ULONG count) {
  GCO_STATE* s = S(state);
  if (!in || !bGCOValidController(s, c) || first > 256 || count > 256 - first) return;
  for (ULONG o = 0; o < s->ulControllerCount && o < GCO_MAX_CONTROLLERS; ++o) {
    if (o != c && !(s->aulStatus[o] & 0x1)) continue;
    for (ULONG i = 0; i < count; ++i) {
      UCHAR* p = s->aaucPalette[o][first + i];
      p[0] = in[i].ucBlue, p[1] = in[i].ucGreen, p[2] = in[i].ucRed, p[3] = in[i].ucUnused;
    }
  }
  s->aulStatus[c] &= ~0x1u;
  if (s->ulHooks & GCOHOOK_Gamma16Correction)
    LoadRamp16(s, c);
  else
    LoadRamp8(s, c);
}

void vGCOSetGamma16Cmd(PVOID state, ULONG c, const GCO_GAMMA_RAMP16* ramp) {
  auto* s = static_cast<GCO_CMD_STATE*>(state);
  if (!ramp || !ValidCmdController(s, c)) return;
  std::memcpy(s->aGamma16[c], *ramp, sizeof s->aGamma16[c]);
}

void vGCOSetPaletteEntriesCmd(PVOID state, ULONG c, const GCO_COLOUR_ENTRY* entries, ULONG first, ULONG count) {
  auto* s = static_cast<GCO_CMD_STATE*>(state);
  if (!entries || !ValidCmdController(s, c) || first > 256 || count > 256 - first) return;
  std::memcpy(&s->aPalette[c][first], entries, count * sizeof *entries);
  s->aulControllerFlags[c] |= 0x1;
}

// ---- text cursor ----

void vGCOGetTextCursorBlinkRange(PVOID, GXO_ADJUST_RANGE* range) {
  if (range) *range = {0, 0, 3, 1};
}

void vGCOSetTextCursorBlink(PVOID state, LONG rate) {
  GCO_STATE* s = S(state);
  if (!s || rate < 0 || rate > 3) return;
  vGCOField(s, 21, 0x6, ULONG(rate) << 1);
}

// ---- CRTC window and offset control ----

ULONG ulGCOGetCrtcWindow(PVOID state, ULONG c, PULONG x, PULONG y) {
  GCO_STATE* s = S(state);
  if (!x || !y || !bGCOValidController(s, c)) return 0;
  const ULONG v = ulGCORead(s, c ? 214 : 212);
  *x = v & 0xFFF;
  *y = (v >> 16) & 0xFFF;
  return 1;
}

void vGCOSetCrtcWindow(PVOID state, ULONG c, ULONG x, ULONG y) {
  GCO_STATE* s = S(state);
  if (!bGCOValidController(s, c)) return;
  vGCOField(s, c ? 214 : 212, 0x0FFF0FFF, (x & 0xFFF) | (y & 0xFFF) << 16);
}

// The line within the tile the display starts at (bits 0-3 of register 138 or 202). Bit 15 of the
// register is the shown surface's tiling, which its owner sets: it stays as it is (toggling it would
// show a tiled desktop scrambled at every other call).
void vGCOSetOffsetControl(PVOID state, ULONG c, ULONG value) {
  GCO_STATE* s = S(state);
  if (!bGCOValidController(s, c)) return;
  const ULONG r = c ? 202 : 138;
  const ULONG old = ulGCORead(s, r);
  vGCOWrite(s, r, (old & ~0xFu) | (value & 0xF));
}

// ---- CRC capture ----

ULONG ulGCOReadCrcRegisters(GCO_STATE* s, ULONG c) {
  const ULONG a = ulGCORead(s, c ? 860 : 838), b = ulGCORead(s, c ? 861 : 839);
  return (a & 0x3FF) | ((a >> 16) & 0x3FF) << 10 | (b & 0x3FF) << 20;
}

// DDC types 1-4 use GPIO registers 26, 25, 24 and (26 or 27 by the chip); any other type has none.
void vGCOGetDdcLineRegisters(const GXO_COMMON_HEADER* header, ULONG type, GCO_DDC_LINE* line) {
  if (!line) return;
  *line = GCO_DDC_WIRES;
  switch (type) {
    case 1: line->ulRegister = 26; break;
    case 2: line->ulRegister = 25; break;
    case 3: line->ulRegister = 24; break;
    case 4: line->ulRegister = header && (header->aulFeature[1] & 0x200000) ? 26 : 27; break;
    default: line->ulRegister = 0; break;
  }
}

ULONG ulGCOGetCrc(PVOID state, ULONG c, ULONG flags) {
  GCO_STATE* s = S(state);
  if (!bGCOValidController(s, c)) return 0;
  const ULONG r = c ? kDacCntl2 : kDacCntl;
  if (flags & 0x1) {
    ulGCOSetRegisterBits(s, r, 0x80000, FALSE);
    // Scan line 0 of a running controller comes within a frame; a stopped one never gets there.
    for (ULONG waited = 0; ulGCOGetCrtcLine(s, c) != 0; waited += 10) {
      if (waited >= GCO_POLL_LIMIT_US) return 0;
      VideoPortStallExecution(10);
    }
    ulGCOSetRegisterBits(s, r, 0x80000, TRUE);
    if (!(flags & 0x2)) return 1;
  }
  if (!(ulGCORead(s, r) & 0x80000)) return 0;
  bGCOWaitVerticalBlankEdge(s, c);
  bGCOWaitVerticalBlankEdge(s, c);
  const ULONG crc = ulGCOReadCrcRegisters(s, c);
  ulGCOSetRegisterBits(s, r, 0x80000, FALSE);
  return crc;
}

// ---- overlay allocation and alpha ----

ULONG ulGCOAllocOverlay(PVOID state, ULONG c, ULONG pitch, ULONG height, ULONG format) {
  GCO_STATE* s = S(state);
  if (!bGCOValidController(s, c)) return 0;
  s->ulOverlayFormat = format;
  s->ulOverlayPitch = pitch;
  s->lOverlayOwner = LONG(c);
  s->ulOverlayHeight = height;
  const ULONG clock = ulGCOGetPixelClock(s, c);
  vGCOWritePllRegister(s, 8, s->ulPllThreshold && clock > s->ulPllThreshold ? 0x100 : 0, 0xFFFFFCFF);
  s->bSecondCoefficientSet = height >= 720;
  // The accelerator-busy mark of the chips with feature word 1 bit 0x8; the chips name no further
  // overlay-busy capability, so that bit alone decides.
  if (GcoFeature(s, 1, 0x8) && !s->bOverlayBusyMarked) {
    vGCOSetBusyScratchBit(s, TRUE);
    s->bOverlayBusyMarked = TRUE;
  }
  vGCOCheckOverlayPowerOption(s);
  return 1;
}

void vGCOFreeOverlay(PVOID state, ULONG) {
  GCO_STATE* s = S(state);
  if (!s) return;
  if (s->bOverlayBusyMarked) {
    vGCOSetBusyScratchBit(s, FALSE);
    s->bOverlayBusyMarked = FALSE;
  }
  s->lOverlayOwner = -1;
  vGCOCheckOverlayPowerOption(s);
}

void vGCOFreeOverlayCmd(PVOID state, ULONG c) {
  auto* s = static_cast<GCO_CMD_STATE*>(state);
  if (ValidCmdController(s, c)) s->aulControllerFlags[c] &= ~0x2u;
}

ULONG ulGCOSetOverlayFormatCmd(PVOID state, ULONG c, ULONG, ULONG height, ULONG format, ULONG) {
  auto* s = static_cast<GCO_CMD_STATE*>(state);
  if (!ValidCmdController(s, c)) return 0;
  s->aulOverlayFormat[c] = format;
  s->aulControllerFlags[c] = (s->aulControllerFlags[c] & ~0x4u) | 0x2 | (height >= 720 ? 0x4 : 0);
  return 1;
}

// ---- the test harness ----

namespace {

constexpr ULONG kHarnessOk = 0, kHarnessRefused = 2;

// The reply's size word, when the reply can hold `need` bytes.
bool ReplyHolds(const ULONG* reply, ULONG need) { return reply && reply[0] >= need; }

void AddShares(GCO_STATE* s, GCO_FIXED* value, ULONG first, ULONG second, bool add) {
  if (!(s->ulRules2 & GCORULE_ModeBW_Efficiency)) return;
  GCO_FIXED m{};
  vGCOGetMemoryBandwidth(s, &m);
  for (ULONG f : {first, second}) {
    GCO_FIXED share = m;
    vGCOFixedMul(&share, {f, 0});
    vGCOFixedDiv(&share, {100, 0});
    add ? vDALAddBandwidth(value, &share) : vDALSubtractBandwidth(value, &share);
  }
}

}  // namespace

ULONG ulGCOTestHarness(PVOID state, const GCO_HARNESS_REQUEST* req, PVOID replyArg) {
  GCO_STATE* s = S(state);
  auto* reply = static_cast<ULONG*>(replyArg);
  if (!s || !req) return kHarnessRefused;
  switch (req->ulCode) {
    case GCO_HARNESS_PALETTE: {
      if (!ReplyHolds(reply, GCO_HARNESS_PALETTE_BYTES)) return kHarnessRefused;
      auto* out = static_cast<GCO_HARNESS_PALETTE_REPLY*>(replyArg);
      vGCOField(s, kPaletteIndex, 0xFF, 0);
      for (auto& entry : out->ausEntries) {
        const ULONG v = ulGCORead(s, kPaletteData10);
        entry[0] = USHORT((v >> 20) & 0x3FF);
        entry[1] = USHORT((v >> 10) & 0x3FF);
        entry[2] = USHORT(v & 0x3FF);
      }
      return kHarnessOk;
    }
    case GCO_HARNESS_ACTIVE_OUTPUTS: {
      if (!ReplyHolds(reply, sizeof(GCO_HARNESS_OUTPUTS_REPLY))) return kHarnessRefused;
      const bool crt = bGCOGetDisplayActiveFlag(s, GDO_DISPLAY_CRT), dfp = bGCOGetDisplayActiveFlag(s, GDO_DISPLAY_DFP);
      static_cast<GCO_HARNESS_OUTPUTS_REPLY*>(replyArg)->ulOutputs = (crt ? 1 : 0) | (dfp ? 2 : 0);
      return kHarnessOk;
    }
    case GCO_HARNESS_SET_FACTORS:
      // A test tool's tuning: the eight words are taken as given (the registry's bounds are the
      // installation's, not the tool's); the bandwidth arithmetic is safe for any factor.
      static_assert(std::size(GCO_HARNESS_REQUEST{}.aulFactors) == GCO_BW_OPTIONS);
      for (ULONG i = 0; i < GCO_BW_OPTIONS; ++i) s->aulBwFactors[i] = req->aulFactors[i];
      return kHarnessOk;
    case GCO_HARNESS_GET_FACTORS: {
      if (!ReplyHolds(reply, sizeof(GCO_HARNESS_FACTORS_REPLY))) return kHarnessRefused;
      auto* out = static_cast<GCO_HARNESS_FACTORS_REPLY*>(replyArg);
      out->ulSize = sizeof *out;
      for (ULONG i = 0; i < GCO_BW_OPTIONS; ++i) out->aulFactors[i] = s->aulBwFactors[i];
      const ULONG q = ULONG(ulGCOFloatToInt(ulGCOFloatMul(s->ulMinMemoryEfficiency, ulGCOFloatFromInt(25600))));
      out->ulEfficiency = (q >> 8) + ((q & 0xFF) > 128 ? 1 : 0);
      return kHarnessOk;
    }
    case GCO_HARNESS_SET_EFFICIENCY: {
      // The percentage is taken as given, as code 3 takes its factors.
      const GCO_FLOAT q = ulGCOFloatDiv(ulGCOFloatFromInt(req->ulEfficiency), ulGCOFloatFromInt(100));
      if (reply && !ReplyHolds(reply, sizeof(GCO_HARNESS_EFFICIENCY_REPLY))) return kHarnessRefused;
      GCO_FIXED first = s->pMemoryBandwidth ? *s->pMemoryBandwidth : GCO_FIXED{};
      GCO_FIXED second = s->pMemoryBandwidthCopy ? *s->pMemoryBandwidthCopy : GCO_FIXED{};
      // The first working copy carries each controller's share of the memory for its average need, the
      // second its share for its peak.
      const ULONG* f = s->aulBwFactors;
      const ULONG average[2] = {f[GcoBwFactorIndex(0, GCO_BW_TOTAL)], f[GcoBwFactorIndex(1, GCO_BW_TOTAL)]};
      const ULONG peak[2] = {f[GcoBwFactorIndex(0, GCO_BW_TOTAL_PEAK)], f[GcoBwFactorIndex(1, GCO_BW_TOTAL_PEAK)]};
      AddShares(s, &first, average[0], average[1], true);
      AddShares(s, &second, peak[0], peak[1], true);
      s->ulMinMemoryEfficiency = q;
      AddShares(s, &first, average[0], average[1], false);
      AddShares(s, &second, peak[0], peak[1], false);
      if (s->pMemoryBandwidth) *s->pMemoryBandwidth = first;
      if (s->pMemoryBandwidthCopy) *s->pMemoryBandwidthCopy = second;
      if (reply) {
        auto* out = static_cast<GCO_HARNESS_EFFICIENCY_REPLY*>(replyArg);
        out->ulWhole = second.ulWhole, out->ulFraction = second.ulFraction;
      }
      return kHarnessOk;
    }
    default: return kHarnessRefused;
  }
}
