// TV standards (index, mask, BIOS codes), the video ROM's TV data, the start of the encoder core, the
// BIOS scratch layouts, and the three ways of sensing a connected TV.
#include "gdo/gdo_tv.h"

namespace {

// Families on which the ROM's connector options are honoured.
bool RomConnectorFamily(ULONG f) { return FamilyIs(f, {7, 43, 46, 48, 51, 55, 57}); }

// Indices 1 and 3 share a mask, so a trip through ulTVMaskToStandard turns 3 into 1; 7 also comes
// back as 1, and 6 as index 0 with the NTSC-J option.
constexpr ULONG kStandardMask[8] = {0x0001, 0x0008, 0x1000, 0x0008, 0x0010, 0x0400, 0x0002, 0x2000};

// Returns false so that a failing function can log and return in one statement.
bool Log(ULONG code) {
  ulERecLog(code);
  return false;
}

// A copy of a command-table ROM's TV data table of `kind` (FALSE when absent or outside the image).
BOOL bTVReadRomDataTable(TV_STATE* s, PVOID buffer, ULONG length, ULONG kind) {
  // Byte offsets of the table pointers inside the master table, indexed by kind; slot 0 is a
  // filler, as kinds start at 1.
  static constexpr ULONG kWord[7] = {0, 22, 12, 20, 8, 36, 32};
  if (kind < 1 || kind > 6 || !s->Start.AdapterInfo.pvRomData) return FALSE;
  const GCO_ROM_VIEW rom = GcoRom(&s->Start);
  const ULONG header = ulGCOGetRomHeader(rom);
  if (!header) return FALSE;
  const ULONG master = usGCOReadRomWord(rom, header + 32);
  if (!master) return FALSE;
  const ULONG at = usGCOReadRomWord(rom, master + kWord[kind]);
  // A zero pointer means the ROM lacks this table. The caller's length is the number of bytes that
  // must be readable.
  return at && bGCOReadRom(rom, at, buffer, length);
}

// Tables 1, 2, 3 and 5 are required and any missing one fails the start; table 6 only adds the
// sense line. The scratch option set first makes later code use the newer BIOS layout.
LONG ReadCmdRom(TV_STATE* s) {
  SetOpt(s, TVOPT_NEWER_SCRATCH, true);
  UCHAR k1[24], k2[88], k3[72], k5[33], k6[156];
  if (!bTVReadRomDataTable(s, k1, sizeof k1, 1) || !bTVReadRomDataTable(s, k2, sizeof k2, 2) ||
      !bTVReadRomDataTable(s, k3, sizeof k3, 3) || !bTVReadRomDataTable(s, k5, sizeof k5, 5)) {
    Log(TVERR_ROM_TV_TABLE);
    return -1;
  }
  if (!(k1[4] & 0x4)) {
    Log(TVERR_ROM_TV_TABLE);
    return -1;
  }
  // Clears options bTVStartEncoder has already switched on, so this must run after its family
  // defaults.
  if (!(k1[4] & 0x10) && !RomConnectorFamily(s->ulFamily)) {
    SetOpt(s, TVOPT_ROM_CONNECTOR, false);
    SetOpt(s, TVOPT_CONNECTOR_SWITCH, false);
  }
  // The word is little-endian in units of 10 kHz, as ulTVReferenceClockHz shows. Index 6 stands
  // for no match, because the clock list has six entries.
  const USHORT clock = USHORT(k2[82] | k2[83] << 8);
  ULONG index = 6;
  for (ULONG i = 0; i < 6; ++i)
    if (kTvReferenceClocks[i] == clock) index = i;
  if (index > 5) {
    Log(TVERR_REFERENCE_CLOCK);
    return -1;
  }
  s->ucReferenceClock = UCHAR(index);
  s->ulFirstList = ulTVRomByteToMask(s, k3[4], TRUE);
  s->ulSecondList = ulTVRomByteToMask(s, k3[5], TRUE);
  // The first pair of levels serves families 56 and up, the second the older ones; within a pair
  // vTVProgramDac takes the first for PAL and the second for NTSC. A zero in byte 29 leaves the
  // levels unused.
  if (k5[29]) {
    SetOpt(s, TVOPT_DAC_LEVELS, true);
    s->Rom.aucDacLevels[0] = k5[29], s->Rom.aucDacLevels[1] = k5[15];
    s->Rom.aucDacLevels[2] = k5[30], s->Rom.aucDacLevels[3] = k5[16];
  }
  if (k5[21]) {
    SetOpt(s, TVOPT_SWITCH_DATA, true);
    // Masked to five bits, so the 0xFF mark for a missing switch cannot arise from this ROM type;
    // a zero byte says there is no switch data.
    s->Rom.ulSwitchBit = k5[21] & 0x1F;
    const ULONG gpio = k5[19] | ULONG(k5[20]) << 8;
    s->Rom.ulSwitchGpio = gpio;
    SetOpt(s, TVOPT_SWITCH_POLARITY, (gpio & 0x80) != 0);
  }
  SetOpt(s, TVOPT_SENSE_LINE, false);
  if ((k1[22] & 0xF0) == 0xE0 && bTVReadRomDataTable(s, k6, sizeof k6, 6)) {
    s->Rom.ulSenseGpio = k6[10] | ULONG(k6[11]) << 8;
    s->Rom.ulSenseBit = k6[12] & 0x1F;
    // A zero register index leaves the sense line off even when the table is present.
    SetOpt(s, TVOPT_SENSE_LINE, s->Rom.ulSenseGpio != 0);
    SetOpt(s, TVOPT_SENSE_POLARITY, (k6[13] & 1) != 0);
  }
  return LONG(s->ulFirstList);
}

// Works in two reads: the first 12 bytes prove the signature and the length, then up to 19 bytes
// are copied. Returns the first standard list, or -1 on failure.
LONG ReadLegacyRom(TV_STATE* s) {
  const GCO_ROM_VIEW rom = GcoRom(&s->Start);
  const ULONG header = ulGCOGetRomHeader(rom);
  const ULONG at = header ? usGCOReadRomWord(rom, header + 50) : 0;
  // Zero-filled, so bytes beyond a short table read as 0; the version checks below still demand
  // the length they use.
  UCHAR t[19] = {};
  // The table's declared length must lie inside the image too.
  const ULONG length = at ? usGCOReadRomWord(rom, at + 4) : 0;
  if (!at || !bGCOReadRom(rom, at, t, 12) || (t[1] | t[2] << 8) != 0x5654 || length < 12 ||
      !bGCOReadRom(rom, at, t, length < sizeof t ? length : sizeof t) || at + length > rom.ulLength) {
    Log(TVERR_ROM_TV_TABLE);
    return -1;
  }
  s->ulFirstList = ulTVRomByteToMask(s, t[11], FALSE);
  s->ulSecondList = ulTVRomByteToMask(s, t[10], FALSE);
  // The clock index sits in bits 2-4: a byte of 0x0C gives 3. Three bits can also hold 6 and 7,
  // which have no clock.
  const ULONG clock = (t[9] >> 2) & 7;
  if (clock > 5) {
    Log(TVERR_REFERENCE_CLOCK);
    return -1;
  }
  s->ucReferenceClock = UCHAR(clock);
  const UCHAR version = t[3];
  if (version == 0) {
    // Version 0 offers no standards but is still a success: the caller treats only a negative
    // result as failure.
    s->ulFirstList = s->ulSecondList = 0;
  } else if (version == 5) {
    if (length < 18) return Log(TVERR_ROM_TV_TABLE), -1;
    SetOpt(s, TVOPT_DAC_LEVELS, true);
    s->Rom.aucDacLevels[0] = t[14], s->Rom.aucDacLevels[1] = t[16];
    s->Rom.aucDacLevels[2] = t[15], s->Rom.aucDacLevels[3] = t[17];
  } else if (version >= 2) {
    // The minimum is one more than the last byte read: version 4 reads up to byte 18, version 3 up
    // to byte 16, the others up to byte 14.
    const ULONG need = version == 4 ? 19 : version == 3 ? 17 : 15;
    if (length < need) return Log(TVERR_ROM_TV_TABLE), -1;
    SetOpt(s, TVOPT_DAC_LEVELS, true);
    // These versions carry one level per standard, so both family pairs get the same two values.
    s->Rom.aucDacLevels[0] = s->Rom.aucDacLevels[2] = t[13];
    s->Rom.aucDacLevels[1] = s->Rom.aucDacLevels[3] = t[14];
    if (version == 3 || version == 4) {
      SetOpt(s, TVOPT_SWITCH_DATA, true);
      s->Rom.ulSwitchBit = t[16];  // kept whole: 0xFF says the board has no switch
    }
    // Version 3 names a bit but no GPIO register, so vTVConnectorSwitch then falls back to the
    // family's fixed registers.
    if (version == 4) s->Rom.ulSwitchGpio = t[17] | ULONG(t[18]) << 8;
  }
  return LONG(s->ulFirstList);
}

// Legacy-ROM options read at the start (GPIO option, connector table, switch GPIO, BIOS service).
void ReadLegacyOptions(TV_STATE* s) {
  const GCO_ROM_VIEW rom = GcoRom(&s->Start);
  const ULONG header = ulGCOGetRomHeader(rom);
  if (!header) return;
  const ULONG f = s->ulFamily;
  if (const ULONG gpio = usGCOReadRomWord(rom, header + 56)) {
    UCHAR b = 0;
    if (bGCOReadRom(rom, gpio, &b, 1) && (b & 0x1F)) SetOpt(s, TVOPT_ROM_GPIO, true);
  }
  // A forced start keeps its connector options, so the ROM's connector table is not consulted.
  if (!Opt(s, TVOPT_FORCED) && (TvIn(f, 44, 49) || TvIn(f, 51, 59))) {
    const ULONG table = usGCOReadRomWord(rom, header + 80);
    UCHAR c[6] = {};
    if (table && bGCOReadRom(rom, table, c, sizeof c)) {
      const ULONG first = c[0] | ULONG(c[1]) << 8;
      const ULONG fourth = c[4] | ULONG(c[5]) << 8;
      if (FamilyIs(f, {47, 48, 49, 51}) && (fourth & 0x20)) SetOpt(s, TVOPT_CONNECTOR_SWITCH, true);
      const bool one = ((first >> 8) & 0xF) == 1;
      // A table whose first word has 1 in bits 8-11 turns the connector options off, except on the
      // families allowed to follow the ROM.
      if (one && !RomConnectorFamily(f)) {
        SetOpt(s, TVOPT_CONNECTOR_SWITCH, false);
        SetOpt(s, TVOPT_ROM_CONNECTOR, false);
      }
      const ULONG revision = usGCOReadRomWord(rom, header + 6);
      // The pointer at header + 100 is read only when the word at header + 6 exceeds 100;
      // otherwise the switch table counts as absent.
      const ULONG sw = revision > 100 ? usGCOReadRomWord(rom, header + 100) : 0;
      UCHAR g[15] = {};
      if (FamilyIs(f, {45, 46, 54, 55}) && one && sw && bGCOReadRom(rom, sw, g, sizeof g)) {
        const ULONG index = g[6] | ULONG(g[7]) << 8;
        if (index) {
          SetOpt(s, TVOPT_SWITCH_DATA, true);
          s->Rom.ulSwitchGpio = index;
          s->Rom.ulSwitchBit = g[8] & 0x1F;
          // The sense is inverted: a clear bit 7 sets the polarity option. The sense line below
          // takes the same bit of its own byte directly.
          SetOpt(s, TVOPT_SWITCH_POLARITY, !(g[8] & 0x80));
        } else {
          // Without a GPIO the board is treated as having no switch, and the ROM connector option
          // takes over, which changes how bTVDetectSwitched reads a double load.
          SetOpt(s, TVOPT_CONNECTOR_SWITCH, false);
          SetOpt(s, TVOPT_ROM_CONNECTOR, true);
        }
        if (f == 54 && g[14] == 0) {
          s->Rom.ulSenseGpio = g[3] | ULONG(g[4]) << 8;
          s->Rom.ulSenseBit = g[5] & 0x1F;
          SetOpt(s, TVOPT_SENSE_POLARITY, (g[5] & 0x80) != 0);
          SetOpt(s, TVOPT_SENSE_LINE, s->Rom.ulSenseGpio != 0);
        }
      }
    }
  }
  if (ulGCOReadRomDword(rom, header + 58) == 0x53565424) SetOpt(s, TVOPT_BIOS_STANDARD_SERVICE, true);
}

// A ROM-named GPIO line read as input: TRUE when it says a TV is connected.
bool SenseLineSaysConnected(TV_STATE* s) {
  const ULONG i = s->Rom.ulSenseGpio, bit = 1u << s->Rom.ulSenseBit;
  // An unusable register index answers true, because false would end the detection early; the load
  // sensing then decides.
  if (i < 1 || i + 2 >= GCO_REGISTER_COUNT) return true;
  const ULONG enable = Rd(s, i - 1), direction = Rd(s, i + 1);
  Wr(s, i - 1, enable | bit);
  Wr(s, i + 1, direction & ~bit);
  const bool level = (Rd(s, i + 2) & bit) != 0;
  Wr(s, i - 1, enable);
  Wr(s, i + 1, direction);
  const bool nothing = Opt(s, TVOPT_SENSE_POLARITY) ? level : !level;
  return !nothing;
}

// Kind 2 wins when both loads are seen, so the result is a single kind.
ULONG Kind(BOOL k1, BOOL k2) { return k2 ? 2 : k1 ? 1 : 0; }

// Called with both flags FALSE as well, since that clears the connection bits an earlier detection
// left for the BIOS.
BOOL Report(TV_STATE* s, BOOL k1, BOOL k2) {
  s->ucConnection = UCHAR(Kind(k1, k2));
  vTVReportConnection(s, s->ucConnection == 1, s->ucConnection == 2);
  return s->ucConnection != 0;
}

// Parks both 160 registers in the same quiet state the connector switch uses when switching off.
// The contents are not saved here; callers write their saved words back afterwards.
void ResetDac(TV_STATE* s) {
  Wr(s, 160, (Rd(s, 160) & 0x1F) | 0xE0);
  TvW(s, 160, (Tv(s, 160) & ~0x100u) | 0x200);
  vGCOStallMicroseconds(1);
}

// The switch GPIO registers (index - 1, index, index + 1) saved around a detection.
struct SwitchSave {
  // Index 0 means nothing was saved, which makes RestoreSwitch do nothing.
  ULONG index = 0;
  ULONG v[3] = {};
};
SwitchSave SaveSwitch(TV_STATE* s) {
  SwitchSave w;
  const ULONG i = s->Rom.ulSwitchGpio;
  // The same range is needed again on restore, so both neighbours of the index must lie inside the
  // register file.
  if (Opt(s, TVOPT_SWITCH_DATA) && i >= 1 && i + 1 < GCO_REGISTER_COUNT) {
    w.index = i;
    for (ULONG k = 0; k < 3; ++k) w.v[k] = Rd(s, i - 1 + k);
  }
  return w;
}
void RestoreSwitch(TV_STATE* s, const SwitchSave& w) {
  if (!w.index) return;
  for (ULONG k = 0; k < 3; ++k) Wr(s, w.index - 1 + k, w.v[k]);
}

}  // namespace

// Index 0 is the one standard with an NTSC-J variant; an index of 8 or more falls back to the
// plain NTSC mask.
ULONG ulTVStandardToMask(ULONG index, BOOL ntscj) {
  if (index == 0) return ntscj ? 0x0002 : 0x0001;
  return index < 8 ? kStandardMask[index] : 0x0001;
}

// Expects a single bit: a combination such as 0x0003 matches no case and yields 0. Only masks
// 0x0001, 0x0002 and 0x0004 touch the NTSC-J option; the others leave it as it was.
ULONG ulTVMaskToStandard(TV_STATE* s, ULONG mask) {
  switch (mask) {
    case 0x0001:
    case 0x0004:
      SetOpt(s, TVOPT_NTSCJ, false);
      return 0;
    case 0x0002:
      SetOpt(s, TVOPT_NTSCJ, true);
      return 0;
    case 0x0008: case 0x0020: case 0x0040: case 0x0080: case 0x0100: case 0x0200: case 0x0800: case 0x2000:
      return 1;
    case 0x1000:
      return 2;
    case 0x0010:
      return 4;
    case 0x0400:
      return 5;
    default:
      return 0;
  }
}

// The two ROM types number their bits differently. A byte of 0x05 gives 0x2BE9 from a
// command-table ROM but 0x1001 from a legacy one.
ULONG ulTVRomByteToMask(const TV_STATE* s, UCHAR v, BOOL cmdRom) {
  ULONG m = 0;
  if (cmdRom) {
    m = v & 0x3;
    if (v & 0x04) m |= 0x2BE8;
    if (v & 0x08) m |= 0x1000;
    if (v & 0x10) m |= 0x0010;
    if (v & 0x20) m |= 0x2000;
    return m;
  }
  if (v & 0x01) m |= ulTVStandardToMask(0, FALSE);
  // The group holds the masks that ulTVMaskToStandard maps to index 1; 0x2000 joins it on the VIP
  // families only.
  if (v & 0x02) m |= TvVipFamily(s->ulFamily) ? 0x2BE8 : 0x0BE8;
  if (v & 0x04) m |= kStandardMask[2];
  if (v & 0x08) m |= kStandardMask[5];
  if (v & 0x10) m |= kStandardMask[6];
  if (v & 0x20) m |= 0x0008;
  if (v & 0x40) m |= kStandardMask[4];
  if (v & 0x80) m |= kStandardMask[7];
  return m;
}

// A four-letter mark behind the header picks the command-table reader; a ROM without it, or
// without a header, goes to the legacy reader, which fails cleanly on a zero header.
LONG lTVReadRomTvData(TV_STATE* s) {
  if (!s->Start.AdapterInfo.pvRomData) {
    Log(TVERR_ROM_TV_TABLE);
    return -1;
  }
  const GCO_ROM_VIEW rom = GcoRom(&s->Start);
  const ULONG header = ulGCOGetRomHeader(rom);
  UCHAR mark[4] = {};
  if (header && bGCOReadRom(rom, header + 4, mark, 4) && mark[0] == 'V' && mark[1] == 'E' && mark[2] == 'L' &&
      mark[3] == 'D')
    return ReadCmdRom(s);
  return ReadLegacyRom(s);
}

// Indices above 5 are computed as NTSC and take its fraction.
ULONG ulTVReferenceClockHz(ULONG index) { return index < 6 ? ULONG(kTvReferenceClocks[index]) * 10000 : 0; }

ULONG ulTVActiveFraction(ULONG index) { return index == 0 || index == 2 || index > 5 ? 880000 : 910000; }

// Depends on ucStandard for the active fraction, so the standard must be known first. With the
// contrast of 88, vTVDerivePictureValues computes a gain of 88 * 7 / 100 = 6.
void vTVSetDefaults(TV_STATE* s) {
  TV_SETTINGS& t = s->Settings;
  t.ulActiveFraction = ulTVActiveFraction(s->ucStandard);
  t.lDotCrawl = 0;
  t.lSaturation = 100;
  t.lPicture3 = 100;
  t.lContrast = 88;
  t.lSvideoFilter = 1;
  t.lCompositeFilter = 1;
  t.lLumaFlicker = 60;
}

void vTVRecordStandard(TV_STATE* s) {
  // Indices above 5 name no parameter set of their own: they are computed as NTSC.
  ULONG index = s->ucStandard;
  // Must be set from the original index: folding to PAL below drops the difference from
  // ulComputeStandard, and the output stage and the DAC programming still need it.
  SetOpt(s, TVOPT_INDEX3, index == TV_STD_PAL_BIOS);
  if (index == TV_STD_PAL_BIOS) index = TV_STD_PAL;
  if (index > 5) index = TV_STD_NTSC;
  s->ulComputeStandard = index;
}

// Unknown codes read as NTSC. The NTSC-J option is written on every call, so an earlier setting
// does not linger, and the start mask is derived from both results.
ULONG ulTVReadBiosStandard(TV_STATE* s) {
  ULONG index = 0;
  bool ntscj = false;
  if (Opt(s, TVOPT_NEWER_SCRATCH)) {
    switch (ucTVReadScratch(s, 24)) {
      case 2: ntscj = true; break;
      case 3: index = 1; break;
      case 4: index = 2; break;
      case 5: index = 4; break;
      case 6: index = 7; break;
      case 8: index = 5; break;
      default: break;
    }
  } else if (TvVipFamily(s->ulFamily)) {
    // The byte 19 field has two bits and can only give 0 to 3, so the cases from 4 up are reached
    // from byte 42 alone.
    const ULONG code = s->ulFamily == 8 ? ucTVReadScratch(s, 42) & 0xF : (ucTVReadScratch(s, 19) >> 2) & 0x3;
    switch (code) {
      case 2: index = 1; break;
      case 3: index = 2; break;
      case 4: index = 5; break;
      case 5: ntscj = true; break;
      case 6: index = 3; break;
      default: break;
    }
  } else {
    switch (ucTVReadScratch(s, 42) & 0xF) {
      case 2: case 8: index = 1; break;
      case 3: index = 2; break;
      case 4: index = 5; break;
      case 5: ntscj = true; break;
      case 6: index = 3; break;
      case 7: index = 4; break;
      default: break;
    }
  }
  SetOpt(s, TVOPT_NTSCJ, ntscj);
  s->ucStandard = UCHAR(index);
  s->ulStartMask = ulTVStandardToMask(index, ntscj);
  return s->ulStartMask;
}

// Stores the code ulTVReadBiosStandard will read back, then rebuilds the mode. The NTSC-J option
// must already be right, as it selects the code for index 0.
void vTVApplyStandard(TV_STATE* s, ULONG index) {
  s->ucStandard = UCHAR(index & 7);
  s->Settings.ulActiveFraction = ulTVActiveFraction(index);
  vTVRecordStandard(s);
  const bool j = Opt(s, TVOPT_NTSCJ);
  ULONG code = index;
  if (Opt(s, TVOPT_NEWER_SCRATCH)) {
    static constexpr UCHAR kNewer[8] = {1, 3, 4, 3, 5, 8, 6, 6};
    // The inverse of the newer read: index 4 is stored as 5, index 5 as 8 and index 7 as 6.
    code = index == 0 ? (j ? 2 : 1) : (index == 1 || index == 2 || index == 4 || index == 5 || index == 7) ? kNewer[index] : index;
    vTVWriteScratch(s, 24, UCHAR(code));
  } else {
    static constexpr UCHAR kOlder[8] = {1, 2, 3, 6, 4, 4, 6, 7};
    if (index == 0)
      code = j ? 5 : 1;
    else if (index == 1 || index == 2 || index == 3 || index == 5)
      code = kOlder[index];
    else if (index == 4 && OnChip(s))
      code = 7;
    if (s->ulFamily == 5)
      vTVWriteScratch(s, 19, UCHAR((ucTVReadScratch(s, 19) & ~0x0Cu) | (code & 3) << 2));
    else
      vTVWriteScratch(s, 42, UCHAR(code));
  }
  // A mode already set takes the new standard's totals and parameter set with the mode's corrections,
  // the stored position and sizes on top (the horizontal size over the new standard's fraction; see the
  // mode's preparation), and is programmed with the controller's timing unless a commit is pending.
  if (!s->Settings.ulWidth || lTVPrepareMode(s, s->Settings.ulWidth, s->ulRequestedHeight) < 0) return;
  // With a commit pending the prepared values stay in memory and the registers wait for that
  // commit.
  if (!Opt(s, TVOPT_PENDING_COMMIT)) lTVProgramTiming(s, TRUE);
}

// Each layout has its own two bits, and both are written every time, so a kind no longer present
// is cleared.
void vTVReportConnection(TV_STATE* s, BOOL kind1, BOOL kind2) {
  PVOID mp = s->Start.pvMiniport;
  if (Opt(s, TVOPT_NEWER_SCRATCH)) {
    kind1 ? vMPOrRegister(mp, 4, 0x400) : vMPAndRegister(mp, 4, ~0x400u);
    kind2 ? vMPOrRegister(mp, 4, 0x800) : vMPAndRegister(mp, 4, ~0x800u);
  } else if (s->ulFamily == 5) {
    // The other bits must survive: the power functions keep the family 5 power flag in bit 1 of
    // this byte.
    const UCHAR b = UCHAR((ucTVReadScratch(s, 18) & ~0xA0u) | (kind1 ? 0x20 : 0) | (kind2 ? 0x80 : 0));
    vTVWriteScratch(s, 18, b);
  } else {
    kind1 ? vMPOrRegister(mp, 8, 0x10) : vMPAndRegister(mp, 8, ~0x10u);
    kind2 ? vMPOrRegister(mp, 8, 0x20) : vMPAndRegister(mp, 8, ~0x20u);
  }
}

// Controller 0's current totals (the external encoder's start takes the picture as it runs).
void vTVReadCrtcTiming(TV_STATE* s, TV_SETTINGS* settings) {
  const ULONG h = Rd(s, 128), v = Rd(s, 130);
  // The hardware stores totals minus one, and the horizontal one in characters of eight pixels: a
  // field of 99 means 800.
  settings->ulCrtcHTotal = ((h & 0x3FF) + 1) * 8;
  settings->ulCrtcVTotal = (v & 0xFFF) + 1;
}

// The order matters: family defaults come first so the ROM data can override them, then the ROM,
// the encoder probe, the BIOS standard and last the settings derived from that standard. FALSE
// means no usable encoder or ROM data.
BOOL bTVStartEncoder(TV_STATE* s) {
  const ULONG f = s->ulFamily;
  s->ulOptions |= TVOPT_STARTED_A | TVOPT_DAC_SELECT;
  s->ucGeneration = 1;
  s->ucEncoderPresent = 84;
  if (f >= 54 && f <= 59) SetOpt(s, TVOPT_LATE_ENCODER, true);
  if (f == 6 || f == 42 || f == 47) SetOpt(s, TVOPT_DAC_SELECT, false);
  if (!Opt(s, TVOPT_FORCED)) SetOpt(s, TVOPT_ROM_CONNECTOR, true);
  if (!TvOnChipFamily(f) && !TvVipFamily(f)) return Log(TVERR_NO_ENCODER);
  if (TvVipFamily(f)) {
    SetOpt(s, TVOPT_EXTERNAL, true);
    s->usCoefficients = 424;
  } else {
    s->usCoefficients = 512;
  }
  // Only a default; the ROM readers below may clear it again.
  if (TvIn(f, 44, 46) || TvIn(f, 52, 59)) SetOpt(s, TVOPT_CONNECTOR_SWITCH, true);
  // A forced start takes ucStandard from the caller and reads neither the ROM's TV data nor the
  // BIOS standard; both lists shrink to that one standard.
  if (Opt(s, TVOPT_FORCED)) {
    ULONG index = s->ucStandard;
    if (index == TV_STD_NTSCJ_INPUT) {
      index = 0;
      SetOpt(s, TVOPT_NTSCJ, true);
    }
    s->ucStandard = UCHAR(index);
    s->ulStartMask = s->ulFirstList = s->ulSecondList = ulTVStandardToMask(index, Opt(s, TVOPT_NTSCJ));
  } else if (lTVReadRomTvData(s) < 0) {
    return FALSE;
  }
  // The option is set by ReadCmdRom, so this test tells the ROM types apart only after the data
  // has been read.
  if (!Opt(s, TVOPT_NEWER_SCRATCH)) {
    ReadLegacyOptions(s);
  } else {
    UCHAR k4[20] = {};
    if (bTVReadRomDataTable(s, k4, sizeof k4, 4) && (k4[8] & 0x1F)) SetOpt(s, TVOPT_ROM_GPIO, true);
  }
  if (Opt(s, TVOPT_EXTERNAL)) {
    Wr(s, 22, Rd(s, 22) | 0x1000);
    if (!bTVProbeVipEncoder(s, 1)) {
      // Takes back the marker set at the top, as the probe has found no encoder.
      s->ucEncoderPresent = 0;
      return Log(TVERR_NO_VIP_ENCODER);
    }
    s->ucGeneration = 0;
  }
  if (!Opt(s, TVOPT_FORCED)) ulTVReadBiosStandard(s);
  if (Opt(s, TVOPT_EXTERNAL)) vTVReadCrtcTiming(s, &s->Settings);
  vTVSetDefaults(s);
  vTVRecordStandard(s);
  // The offset and bit for vTVFamily46Line come from the legacy ROM of this one chip revision;
  // both bytes groups must be non-zero to enable the line.
  if (f == 46 && !Opt(s, TVOPT_NEWER_SCRATCH) && s->Start.AdapterInfo.ulAsicRevision == 2) {
    const GCO_ROM_VIEW rom = GcoRom(&s->Start);
    const ULONG header = ulGCOGetRomHeader(rom);
    const ULONG table = header ? usGCOReadRomWord(rom, header + 66) : 0;
    UCHAR t[28] = {};
    if (table && bGCOReadRom(rom, table, t, sizeof t)) {
      const ULONG gpio = t[25] | ULONG(t[26]) << 8;
      if (gpio && t[27]) {
        s->Rom.ulFamily46Gpio = gpio;
        s->Rom.ulFamily46Bit = t[27] & 0x1F;
        SetOpt(s, TVOPT_FAMILY46_LINE, true);
      }
    }
  }
  return TRUE;
}

// ---- load sensing ----

BOOL bTVSenseLoad(TV_STATE* s, ULONG which) {
  const ULONG f = s->ulFamily;
  if (!OnChip(s)) TvW(s, 144, which == 0 ? 0x00AF0000 + 0x900C : 0x00AF0000 + 0x99);
  // Rounds of four samples until one is not split 2:2; each round is counted on its own, so a tie is not
  // carried into the next round's vote.
  for (ULONG round = 0; round < TV_SENSE_ROUNDS; ++round) {
    ULONG present = 0, absent = 0;
    for (int n = 0; n < 4; ++n) {
      bool p = false;
      if (OnChip(s)) {
        // Bit 4 is lowered, the test level set and bit 4 raised again for each sample; the waits
        // give the lines time to settle.
        TvW(s, 160, Tv(s, 160) & ~0x10u);
        vTVStall100us(10);
        TvW(s, 144, 0x01F56667);
        TvW(s, 160, Tv(s, 160) | 0x10);
        vTVStall100us(TvIn(f, 25, 27) ? 20 : 10);
        ULONG v = Tv(s, 160);
        // With bit 5 set the sample is repeated at a second level, and only the second reading
        // counts.
        if (v & 0x20) {
          TvW(s, 144, 0x031E6667);
          v = Tv(s, 160);
        }
        p = (v & (which == 0 ? 0x80000000u : 0x40000000u)) != 0;
      } else {
        vTVStall100us(10);
        p = (Tv(s, 160) & 0x20) != 0;
      }
      p ? ++present : ++absent;
    }
    // Four samples leave only a 2:2 split undecided: 3 against 1 returns at once, while 2 against
    // 2 starts a new round.
    if (!(present > 1 && absent > 1)) return present > absent;
  }
  return FALSE;  // never decided: nothing counts as connected
}

// Saves the registers it disturbs, sets up a test signal, senses both loads and restores. The
// results are held until the hardware is back, so the report comes last.
BOOL bTVDetectLegacy(TV_STATE* s) {
  const ULONG f = s->ulFamily;
  const bool chip = OnChip(s);
  ULONG pll34 = 0, pll8 = 0, pll45 = 0, mmio160 = 0, mmio31 = 0, e1 = 0, e399 = 0, i = 0;
  if (chip) {
    TvW(s, 160, Tv(s, 160) & ~0x10u);
    // Saved before the PLL is switched on for the test, so the final write returns it to its
    // earlier state.
    pll34 = ulTVReadPll(s, 34);
    vTVWritePll(s, 34, (pll34 & ~0xAu) | 0x40000000);
    if (TvIn(f, 22, 27)) vTVStall100us(40);
  }
  const ULONG t160 = Tv(s, 160), t144 = Tv(s, 144), t128 = Tv(s, 128), t16 = Tv(s, 16);
  if (chip) {
    if (TvIn(f, 25, 27)) {
      mmio160 = Rd(s, 160);
      Wr(s, 160, mmio160 & ~0x2u);
    }
    TvW(s, 16, (Tv(s, 16) & 0x3FFFFFFF) | 0x80000000);
    mmio31 = Rd(s, 31);
    Wr(s, 31, mmio31 & ~0x2u);
    pll8 = ulTVReadPll(s, 8);
    pll45 = ulTVReadPll(s, 45);
    vTVWritePll(s, 8, pll8 & ~0xC0u);
    vTVWritePll(s, 45, pll45 & ~0xC0u);
    ULONG set = 0x00280203;
    if (f == 26 || f == 27) set = 0x00880203;
    else if (f == 25) set = 0x00290203;
    else if (FamilyIs(f, {42, 43, 47, 48, 49, 51})) set = 0x00780203;
    TvW(s, 160, set);
  } else {
    TvW(s, 160, 0x113);
    // The index follows from the low byte of TV 192: 0x10 gives coefficient 33. This entry and
    // number 399 are overwritten by the test and need saving first.
    i = (Tv(s, 192) & 0xFF) * 2 + 1;
    e1 = ulTVReadCoefficient(s, i);
    e399 = ulTVReadCoefficient(s, 399);
    vTVWriteCoefficient(s, 0x00020208, i);
    vTVWriteCoefficient(s, 0x03FF2608, 399);
    TvW(s, 16, 17);
    TvW(s, 128, 0x002C2C00);
    TvW(s, 16, 1);
    TvW(s, 16, 0);
  }
  BOOL k1 = bTVSenseLoad(s, 0), k2 = bTVSenseLoad(s, 1);
  TvW(s, 160, t160);
  TvW(s, 144, t144);
  TvW(s, 128, t128);
  TvW(s, 16, t16);
  if (chip) {
    if (TvIn(f, 25, 27)) Wr(s, 160, mmio160);
    Wr(s, 31, mmio31);
    vTVWritePll(s, 8, pll8);
    vTVWritePll(s, 45, pll45);
    // When the PLL was off before, these families get an intermediate write with bits 1 and 3
    // still clear before the full saved value.
    if (TvIn(f, 22, 27) && !(pll34 & 0x40000000)) vTVWritePll(s, 34, pll34 & ~0xAu);
    vTVWritePll(s, 34, pll34);
    // On the chip both loads at once count as no TV; the external encoder's result passes through,
    // where kind 2 wins.
    if (k1 && k2) k1 = k2 = FALSE;
  } else {
    vTVWriteCoefficient(s, e1, i);
    vTVWriteCoefficient(s, e399, 399);
  }
  return Report(s, k1, k2);
}

BOOL bTVDetectSwitched(TV_STATE* s) {
  const ULONG f = s->ulFamily;
  const bool gpioFamily = FamilyIs(f, {44, 52, 53, 56, 57, 58, 59});
  const bool pairFamily = FamilyIs(f, {45, 46, 54, 55});
  const bool lateSwitch = FamilyIs(f, {47, 48, 49, 51});
  TvW(s, 160, Tv(s, 160) & ~0x10u);
  if (gpioFamily && Opt(s, TVOPT_ROM_GPIO)) {
    const ULONG r104 = Rd(s, 104), r102 = Rd(s, 102);
    Wr(s, 104, 4);
    Wr(s, 102, 0);
    if (Rd(s, 105) & 0x4) {
      Wr(s, 104, r104);
      Wr(s, 102, r102);
      return Report(s, FALSE, FALSE);
    }
  }
  // The ROM's sense line can only rule a TV out; a positive answer still goes through load
  // sensing.
  if (f == 54 && Opt(s, TVOPT_SENSE_LINE) && !SenseLineSaysConnected(s)) return Report(s, FALSE, FALSE);
  const ULONG t160 = Tv(s, 160), t144 = Tv(s, 144), t16 = Tv(s, 16), m160 = Rd(s, 160), m31 = Rd(s, 31);
  const ULONG pll8 = ulTVReadPll(s, 8), pll45 = ulTVReadPll(s, 45), pll34 = ulTVReadPll(s, 34);
  // Built from the saved words rather than the current ones, so the result does not depend on when
  // it is called.
  auto quietPlls = [&] {
    vTVWritePll(s, 8, pll8 & ~0xC0u);
    vTVWritePll(s, 45, pll45 & ~0xC0u);
    vTVWritePll(s, 34, (pll34 & ~0xAu) | 0x40000000);
  };
  if (pairFamily) {
    TvW(s, 160, Tv(s, 160) & ~0x40u);
    vTVStall100us(20);
    quietPlls();
  }
  TvW(s, 16, (Tv(s, 16) & 0x3FFFFFFF) | 0x80000000);
  Wr(s, 31, lateSwitch ? (Rd(s, 31) & ~0x2u) : (Rd(s, 31) | 0x2u));
  // The registers the connector switch touches.
  ULONG saved[9] = {};
  ULONG savedFrom = 0, savedCount = 0;
  SwitchSave sw;
  ULONG s254 = 0, s837 = 0, s21 = 0;
  const bool switchOpt = Opt(s, TVOPT_CONNECTOR_SWITCH);
  if (switchOpt) {
    // A switch on a ROM GPIO needs its three registers saved; otherwise a fixed block of four is
    // kept, from 102 or 106 by family, which covers the registers vTVConnectorSwitch drives.
    if (Opt(s, TVOPT_SWITCH_DATA)) {
      sw = SaveSwitch(s);
    } else {
      savedFrom = gpioFamily ? 102 : 106;
      savedCount = 4;
      for (ULONG k = 0; k < savedCount; ++k) saved[k] = Rd(s, savedFrom + k);
      if (lateSwitch) {
        // Taken before the family 47 change to register 254 below, so that the end of the function
        // can restore the true original.
        s254 = Rd(s, 254), s837 = Rd(s, 837), s21 = Rd(s, 21);
        if (f == 47) {
          if ((s837 & 0x20) && (s254 & 0x80))
            Wr(s, 21, s21 | 0x200);
          else
            Wr(s, 254, s254 | 0x20000000);
          vTVStall100us(2000);
        }
      }
    }
  }
  const ULONG r254 = Rd(s, 254);
  if (TvIn(f, 44, 46) || TvIn(f, 52, 59)) Wr(s, 254, r254 | 0x80);
  ULONG sample = 0;
  if (lateSwitch) {
    quietPlls();
    vTVStall100us(40);
    // These families are sampled first with the switch off; the reading decides whether a second
    // one with the switch on is needed.
    vTVConnectorSwitch(s, FALSE);
    TvW(s, 144, 0x01F56667);
    TvW(s, 160, 0x00770200);
    vTVStall100us(5);
    TvW(s, 160, 0x00770213);
    vGCOStallMicroseconds(750);
    sample = Tv(s, 160) & 0xE0000000;
  }
  // Takes the second sample, which replaces the first. A late-switch family without a switch
  // option gets here only if all three top bits were set and the ROM connector option is on.
  if (TvIn(f, 44, 46) || TvIn(f, 52, 59) || (lateSwitch && sample == 0xE0000000 && Opt(s, TVOPT_ROM_CONNECTOR)) ||
      switchOpt) {
    vTVConnectorSwitch(s, TRUE);
    ULONG value = 0;
    if (lateSwitch) {
      if (!switchOpt) TvW(s, 144, 0x031E6667);
      value = 0x00770200;
    } else {
      Wr(s, 160, switchOpt ? 0xECC3 : 0x100C3);
      value = 0x00680103;
    }
    TvW(s, 160, value);
    vTVStall100us(5);
    TvW(s, 160, value | 0x13);
    vGCOStallMicroseconds(750);
    sample = Tv(s, 160);
  }
  // Quiets the DACs before the switch registers go back, if bit 0 of TV 160 was set on entry.
  if (switchOpt && (t160 & 0x1)) ResetDac(s);
  RestoreSwitch(s, sw);
  for (ULONG k = 0; k < savedCount; ++k) Wr(s, savedFrom + k, saved[k]);
  if (lateSwitch && switchOpt && !Opt(s, TVOPT_SWITCH_DATA)) {
    Wr(s, 837, s837);
    Wr(s, 21, s21);
  }
  // r254 was read after the family 47 change, so s254 is the right value whenever that block ran.
  Wr(s, 254, lateSwitch && switchOpt && !Opt(s, TVOPT_SWITCH_DATA) ? s254 : r254);
  vTVWritePll(s, 8, pll8);
  vTVWritePll(s, 45, pll45);
  vTVWritePll(s, 34, pll34);
  TvW(s, 160, t160);
  TvW(s, 144, t144);
  TvW(s, 16, t16);
  Wr(s, 31, m31);
  Wr(s, 160, m160);
  BOOL k1 = (sample & 0x80000000u) != 0, k2 = (sample & 0x40000000u) != 0;
  // Without a switch, both loads together are not taken as a TV when the ROM connector option is
  // on.
  if (!switchOpt && Opt(s, TVOPT_ROM_CONNECTOR) && k1 && k2) k1 = k2 = FALSE;
  return Report(s, k1, k2);
}

// Takes one sample with no vote, unlike bTVSenseLoad, and reads both loads from the same word.
BOOL bTVDetectLate(TV_STATE* s) {
  const ULONG f = s->ulFamily;
  TvW(s, 160, Tv(s, 160) & ~0x10u);
  if ((f == 56 || f == 58) && Opt(s, TVOPT_SENSE_LINE) && !SenseLineSaysConnected(s)) return Report(s, FALSE, FALSE);
  SwitchSave sw;
  // The switch registers are saved before the switch is turned on, so RestoreSwitch returns the
  // pin to its state on entry.
  if (Opt(s, TVOPT_SWITCH_DATA)) {
    sw = SaveSwitch(s);
    vTVConnectorSwitch(s, TRUE);
  }
  const ULONG t160 = Tv(s, 160), m160 = Rd(s, 160), m31 = Rd(s, 31), m254 = Rd(s, 254);
  const ULONG pll42 = ulTVReadPll(s, 42), pll45 = ulTVReadPll(s, 45);
  vTVWritePll(s, 45, pll45 & ~0x40u);
  vTVWritePll(s, 42, pll42 & ~0x3u);
  Wr(s, 160, 0x1F5C3);
  TvW(s, 160, 0x10B60203);
  Wr(s, 31, 2);
  Wr(s, 254, m254 | 0x80);
  vTVStall100us(10);
  // Same word as above with bit 4 raised: the level is set up first, then sensing starts and gets
  // a longer wait before the read.
  TvW(s, 160, 0x10B60213);
  vTVStall100us(30);
  const ULONG sample = Tv(s, 160);
  RestoreSwitch(s, sw);
  if (!(t160 & 0x10000000)) ResetDac(s);
  TvW(s, 160, t160);
  Wr(s, 160, m160);
  Wr(s, 31, m31);
  Wr(s, 254, m254);
  vTVWritePll(s, 42, pll42);
  vTVWritePll(s, 45, pll45);
  return Report(s, (sample & 0x80000000u) != 0, (sample & 0x40000000u) != 0);
}
