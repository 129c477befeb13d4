// Component video's encoder registers: the format-dependent set for an output format and the carrier's
// height, and the encoder's own registers saved before the first programming and given back.
#include "gdo/gdo_cv.h"

// The encoder's format registers and colour matrices for an output format (the stored one, or 2 while the
// output goes off: the stored format stays for the next time it goes on); answers 1.
ULONG ulCVProgramEncoder(CRT_STATE* s, ULONG format) {
  CV_BLOCK* cv = &s->Cv;
  PVOID regs = RegsOf(s);
  auto rd = [&](ULONG i) { return ulGCOReadRegister(regs, i); };
  auto wr = [&](ULONG i, ULONG v) { vGCOWriteRegister(regs, i, v); };
  const DAL_MODE& m = cv->Carrier.ulHeight ? cv->Carrier : cv->Mode;
  const ULONG h = m.ulHeight;
  const ULONG blackReg = cv->ulController == 1 ? 858 : 856;
  if (format == 1) {
    if (!(cv->ulDisplayCaps & 0x1000)) wr(857, (rd(857) & ~0x30u) | 3);
    if (!cv->bSecondDac) {
      wr(22, rd(22) | 3);
      wr(833, (rd(833) & ~0xAu) | 5);
    }
    if (rd(856) & 0x3) wr(blackReg, rd(blackReg) | 0x100);
  } else {
    if (!(cv->ulDisplayCaps & 0x1000)) wr(857, rd(857) & ~0x33u);
    if (!cv->bSecondDac) {
      wr(22, (rd(22) & ~1u) | 2);
      wr(833, (rd(833) & ~7u) | 8);
    }
    wr(blackReg, rd(blackReg) & ~0x100u);
  }
  wr(880, (Lines720(h) || Lines1080(h)) ? (rd(880) | 0x19) : ((rd(880) & ~8u) | 0x11));
  const bool b400 = (cv->ulFeature3 & 0x400) != 0;
  if (Words720(m))
    wr(881, b400 ? 0x062C012C : 0x06040104);
  else if (Lines1080(h))
    wr(881, b400 ? 0x042000B0 : 0x03F40084);
  else
    wr(881, (rd(881) & 0xF000F000) |
                (b400 ? (Interlaced(&m) ? 0x016D0000u : 0x031B0000u)
                      : (Interlaced(&m) ? (m.ulWidth / 2 - 1) : m.ulWidth) << 16));
  // Vertical sync of an interlaced picture: two 11-bit line numbers from the sync read back at the mode
  // set (a value outside its field is clamped, so that it cannot reach the bits that stay).
  auto line = [](LONG v) { return ULONG(v < 0 ? 0 : v > 0x7FF ? 0x7FF : v); };
  ULONG r887 = rd(887) & 0xF800F800;
  if (Interlaced(&m)) {
    const LONG vs = LONG(cv->ulVSyncStart), vw = LONG(cv->ulVSyncWidth);
    if (b400 && Lines1080(h) && cv->Mode.ulHeight && cv->Mode.ulHeight < h) {
      const ULONG v = rd(cv->ulController == 1 ? 206 : 142) & 0x3FF;
      r887 = (0x447 - v) << 16 | (0x445 - v);
    } else if (Lines1080(h)) {
      r887 |= 0x04470445;
    } else {
      r887 |= line(b400 ? vs - vw + 1 : vs - vw - 1) | line(vs + 2 * vw) << 16;
    }
  }
  wr(887, r887);
  // The encoder's filters and levels.
  auto field = [&](ULONG i, ULONG keep, ULONG value) { wr(i, (rd(i) & keep) | value); };
  if ((cv->ulDisplayCaps & 0x1000) && b400) {
    field(883, 0xFC00FC00, Lines480(h) ? 0x00760068 : 0x00700070);
    field(884, 0xFC5EFC00, 0x5E0000);
    field(885, 0xFE8AFE2F, 0x028A022F);
    field(886, 0xFD74FD0D, 0x0174010D);
  } else {
    field(882, ~0xFFu, Lines480(h) ? 3 : 5);
    field(883, 0xFC00FC00, Lines480(h) ? 0x006F0064 : Lines1080(h) ? 0x03FF03C7 : 0x00690069);
    field(884, 0xFC00FC00, Lines1080(h) ? 0x5A0000 : 0x570000);
    field(885, 0xFC00FC00, Lines1080(h) ? 0x0276021C : 0x0264020C);
    field(886, 0xFC00FC00, Lines1080(h) ? 0x0168010E : 0x015E0106);
  }
  cv->bAlternativeSet = format != 1;
  if (format == 1) {
    vCVProgramMatrices(cv, regs);
    return 1;
  }
  // Formats 0 and 2: the encoder's fixed conversion sets instead of the matrices.
  static constexpr ULONG kAlternative[12][2] = {
      {0x78007, 0x17406C88},    {0xFC3FE400, 0x7C380400}, {0x8E3F1BEF, 0x0E381BE8}, {0x8577E230, 0x05700230},
      {0xF82FF09F, 0x78287098}, {0x7E000, 0x17400400},    {0x78007, 0x28B80000},    {0x8007E22E, 0x22E},
      {0x800728BF, 0x28B8},     {0x8007E22E, 0x22E},      {0x80078007, 0},          {0x7E000, 0x28B8022E}};
  for (ULONG k = 0; k < 12; ++k) field(864 + k, kAlternative[k][0], kAlternative[k][1]);
  return 1;
}

// Registers 881, 884, 885, 886, 882, 883, 820-829 and 887, in that order.
void vCVSaveEncoder(CRT_STATE* s) {
  CV_BLOCK* cv = &s->Cv;
  PVOID regs = RegsOf(s);
  static constexpr ULONG kFirst[6] = {881, 884, 885, 886, 882, 883};
  for (ULONG k = 0; k < 6; ++k) cv->ulSaved[k] = ulGCOReadRegister(regs, kFirst[k]);
  for (ULONG k = 0; k < 10; ++k) cv->ulSaved[6 + k] = ulGCOReadRegister(regs, 820 + k);
  cv->ulSaved[16] = ulGCOReadRegister(regs, 887);
  cv->bSaved = TRUE;
}

void vCVRestoreEncoder(CRT_STATE* s) {
  CV_BLOCK* cv = &s->Cv;
  PVOID regs = RegsOf(s);
  if (!cv->bSaved || (!cv->ulSaved[0] && !cv->ulSaved[3])) return;
  auto rd = [&](ULONG i) { return ulGCOReadRegister(regs, i); };
  auto wr = [&](ULONG i, ULONG v) { vGCOWriteRegister(regs, i, v); };
  // The encoder held in reset while its set is given back.
  wr(820, rd(820) | 0x80000000u);
  wr(820, rd(820) & ~7u);
  wr(820, rd(820) & ~0x80000000u);
  static constexpr ULONG kBack[5] = {884, 885, 886, 882, 883};
  for (ULONG k = 0; k < 5; ++k) wr(kBack[k], cv->ulSaved[1 + k]);
  for (ULONG k = 1; k < 10; ++k) wr(820 + k, cv->ulSaved[6 + k]);
  vCVProgramMatrices(cv, regs);
}
