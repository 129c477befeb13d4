// Adapter identification: chip revision, the probes of the adapter's own configuration and ROM kind,
// the workstation and strap tests, and the registry options that switch capabilities off or on.
#include <cstring>

#include "cail_context.h"

namespace cail {
namespace {

// Device ids whose revision code 0xC is confirmed by the strap field of register 58.
constexpr ULONG kRevisionStrapIdA = 0x5A21, kRevisionStrapIdB = 0x5B41;
constexpr ULONG kRevisionUnknown = 119;

// Device ids of the workstation test.
constexpr ULONG kWorkstationAlways[] = {0x5A1F, 0x5B4F, 0x5C6F};
constexpr ULONG kWorkstationGroupA[] = {0x5A21};
constexpr ULONG kWorkstationGroupB[] = {0x5C61};  // also capability word 5 bit 11
constexpr ULONG kWorkstationGroupC[] = {0x5B41, 0x5B45};  // also word 4 bit 8; word 5 bit 11 with subsystem 338
constexpr ULONG kWorkstationSubsystemIds[] = {0x5B41, 0x5B45};
constexpr ULONG kWorkstationSubsystem = 338;
constexpr ULONG kWorkstationOne = 0x5A11;
constexpr ULONG kWorkstationFamilies[] = {46, 47, 48, 55, 57};

// Multi-function chips whose second function is not a display function of the same chip.
constexpr ULONG kNotDualFunction[] = {0x5A2F, 0x5B4F};

constexpr ULONG kConfigBytes = 256;

// The offset of capability `id` in a configuration snapshot, 0 when absent (or the status says the
// device has no list).
ULONG FindCapability(const UCHAR (&cfg)[kConfigBytes], UCHAR id) {
  if (!(Get16(cfg + 6) & 0x10)) return 0;
  return FindCapabilityEntry(
      [&cfg](ULONG offset, PVOID buffer, ULONG length) {
        if (offset + length > kConfigBytes) return false;
        std::memcpy(buffer, cfg + offset, length);
        return true;
      },
      [id](UCHAR entry) { return entry == id; });
}

// Whether the AGP capability at `agp` has AGP enabled (command dword, 8 bytes in, bit 8). A capability
// placed so near the top that its command dword would lie past the space is not enabled.
bool AgpEnabled(const UCHAR (&cfg)[kConfigBytes], ULONG agp) {
  return agp && agp + 12 <= kConfigBytes && (Get32(cfg + agp + 8) & Bit(8));
}

void ApplyWorkstationTest(CAIL_CONTEXT* c, UCHAR pciRevision) {
  const ULONG id = Param(c, CAIL_PARAM_DEVICE_ID);
  ULONG* caps = c->aulCaps;
  auto strapped = [&] { return pciRevision == 0x80 && (ReadReg(c, 57) & Bit(27)); };
  if (In(kWorkstationAlways, id)) {
    caps[1] |= Bit(14);
  } else if (In(kWorkstationGroupA, id)) {
    if (strapped()) caps[1] |= Bit(14);
  } else if (In(kWorkstationGroupB, id)) {
    if (strapped()) caps[1] |= Bit(14), caps[5] |= Bit(11);
  } else if (In(kWorkstationGroupC, id)) {
    if (strapped()) {
      caps[1] |= Bit(14), caps[4] |= Bit(8);
      if (In(kWorkstationSubsystemIds, id) && Param(c, CAIL_PARAM_SUBSYSTEM_ID) == kWorkstationSubsystem)
        caps[5] |= Bit(11);
    }
  } else if (id == kWorkstationOne) {
    if (strapped()) caps[1] |= Bit(14);
  } else if (In(kWorkstationFamilies, c->ulFamily)) {
    if (ReadReg(c, 10) & Bit(13)) caps[1] |= Bit(14);
  }
}

// The bus-mode strap: by command table 58 on a command-table ROM, else by sensing register 105.
void BusModeStrapTest(CAIL_CONTEXT* c) {
  if (IsCommandTableRom(c)) {
    ULONG space = 0xFFFFFFFF;
    if (ulCAILRunBusModeTable(c, &space) == CAIL_OK && (space & 0xFF) == 0) c->Bus.ulBusFlags |= kBusModeStrap;
    return;
  }
  WriteReg(c, 102, ReadReg(c, 102) | Bit(8));
  WriteReg(c, 104, ReadReg(c, 104) & ~Bit(8));
  const ULONG saved162 = ReadReg(c, 162);
  WriteReg(c, 162, saved162 & ~Bit(25));
  Stall(c, 100);
  if (ReadReg(c, 105) & Bit(8))
    c->Bus.ulBusFlags &= ~kBusModeStrap;
  else
    c->Bus.ulBusFlags |= kBusModeStrap;
  WriteReg(c, 162, saved162);
}

// Whether the ROM is a command-table ROM; for one, the library keeps a copy of the whole image.
ULONG ProbeRom(CAIL_CONTEXT* c) {
  USHORT header = 0;
  UCHAR head[36];
  if (!ReadRom16(c, 0x48, &header) || ReadRom(c, head, header, sizeof head)) return CAIL_ERR_FAILED;
  c->aParam[CAIL_PARAM_ROM_TABLE_OFFSET] = header;
  const bool tables = !std::memcmp(head + 4, "VELD", 4) || !std::memcmp(head + 4, "DLEV", 4);
  if (!tables) {
    c->aulCaps[4] &= ~Bit(4);
    return CAIL_OK;
  }
  c->aulCaps[4] |= Bit(4);
  if (c->ulStateFlags & kStateRomHeld) return CAIL_OK;  // copied by an earlier attempt
  UCHAR blocks = 0;
  if (ReadRom(c, &blocks, 2, 1) || blocks == 0) return CAIL_ERR_FAILED;
  const ULONG size = ULONG(blocks) * 512;
  PVOID image = AllocMemory(c, size, 4);
  if (!image) return CAIL_ERR_FAILED;
  if (ReadRom(c, image, 0, size)) {
    FreeMemory(c, image);
    return CAIL_ERR_FAILED;
  }
  c->aParam[CAIL_PARAM_ROM_SIZE] = size;
  c->aParam[CAIL_PARAM_ROM_IMAGE] = reinterpret_cast<ULONG_PTR>(image);
  c->ulStateFlags |= kStateRomHeld;
  return CAIL_OK;
}

}  // namespace

ULONG ReadChipRevision(CAIL_CONTEXT* c, ULONG* revision) {
  ULONG code = (ReadReg(c, 56) >> 16) & 0xF;
  if (code == 0xC) {
    const ULONG id = Param(c, CAIL_PARAM_DEVICE_ID), strap = (ReadReg(c, 58) >> 4) & 0x1F;
    if (id == kRevisionStrapIdA && strap != 3 && strap != 10 && strap != 11) code = kRevisionUnknown;
    if (id == kRevisionStrapIdB && strap != 0 && strap != 12 && strap != 13) code = kRevisionUnknown;
  }
  UCHAR pciRevision = 0;
  if (ReadPciConfig(c, &pciRevision, 8, 1)) return CAIL_ERR_INVALID_CONTEXT;
  *revision = code | ULONG(pciRevision) << 8;
  return CAIL_OK;
}

// Capability word 5 bit 10 follows the 64-bit decoding bit of the first base address register.
ULONG ApplyBarTest(CAIL_CONTEXT* c) {
  ULONG bar = 0;
  if (ULONG r = ReadPciConfig(c, &bar, 16, 4)) return r;
  if (bar & Bit(2))
    c->aulCaps[5] |= Bit(10);
  else
    c->aulCaps[5] &= ~Bit(10);
  return CAIL_OK;
}

void DisableAgp(CAIL_CONTEXT* c) {
  c->aulCaps[2] &= ~Bit(29);
  c->aulCaps[1] &= ~Bit(11);
  c->aulCaps[0] &= ~Bit(1);
  c->aulCaps[4] &= ~Bit(6);
}

ULONG ConfigureAdapter(CAIL_CONTEXT* c) {
  UCHAR cfg[kConfigBytes];
  if (ReadPciConfig(c, cfg, 0, sizeof cfg)) return CAIL_ERR_FAILED;
  c->aParam[CAIL_PARAM_SUBSYSTEM_ID] = Get16(cfg + 0x2E);
  c->ulSubsystemVendorId = Get16(cfg + 0x2C);
  ULONG* caps = c->aulCaps;

  if (Get32(cfg + 16) & Bit(2))
    caps[5] |= Bit(10);
  else
    caps[5] &= ~Bit(10);

  if (ULONG r = ProbeRom(c)) return r;

  if (caps[1] & Bit(17)) BusModeStrapTest(c);
  if (!(caps[0] & Bit(8)) && (ReadReg(c, 93) & 0xFF) == 0) c->ulStateFlags |= kStateReg93;

  ApplyWorkstationTest(c, cfg[8]);

  ULONG header = 0;
  if (ReadPciConfig(c, &header, 12, 4)) return CAIL_ERR_FAILED;
  if ((header & Bit(23)) && !In(kNotDualFunction, Param(c, CAIL_PARAM_DEVICE_ID))) caps[1] |= Bit(10);

  if (FindCapability(cfg, 16))
    caps[0] |= Bit(8);
  else
    caps[0] &= ~Bit(8);

  const ULONG agp = FindCapability(cfg, 2);
  const bool agpEnabled = AgpEnabled(cfg, agp);
  if (agp)
    caps[2] |= Bit(10);
  else
    caps[2] &= ~Bit(10);
  if (agpEnabled) {
    caps[0] |= Bit(1);
  } else {
    caps[0] &= ~Bit(1);
    if (!IntegratedHostTest(c)) caps[3] |= Bit(4);
  }

  if ((caps[5] & Bit(9)) && !(ReadReg(c, 58) & Bit(0))) caps[5] &= ~Bit(9);

  USHORT command = 0;
  if (ReadPciConfig(c, &command, 4, 2)) {
    c->Bus.ulBusFlags |= kBusNoDma;
  } else if (!(command & Bit(2))) {
    command = USHORT(command | Bit(2));
    if (WritePciConfig(c, &command, 4, 2)) c->Bus.ulBusFlags |= kBusNoDma;
  }
  return CAIL_OK;
}

// Whether the adapter's own AGP capability has AGP enabled (read through its configuration).
bool AdapterAgpEnabled(CAIL_CONTEXT* c) {
  UCHAR cfg[kConfigBytes];
  if (ReadPciConfig(c, cfg, 0, sizeof cfg)) return false;
  return AgpEnabled(cfg, FindCapability(cfg, 2));
}

// ---- options ----

namespace {

struct BitOption {
  PCWSTR name;
  ULONG bit;
  ULONG fallback;
};

constexpr BitOption kDisableOptions[] = {
    {u"DisableXRegisterInit", dis::kXRegisterInit, 0},
    {u"DisableMemInit", dis::kMemInit, 0},
    {u"DisableFullAdapterInit", dis::kFullAdapterInit, 0},
    {u"DisableMultiAdapter", dis::kMultiAdapter, 0},
    {u"DisablePllInit", dis::kPllInit, 0},
    {u"DisableAdapterInitSkip", dis::kAdapterInitSkip, 0},
    {u"DisableMammasBoy", dis::kMammasBoy, 0},
    {u"DisableAGP", dis::kAgp, 0},
    {u"DisableDMA", dis::kDma, 0},
    {u"DisableSClkHalfSpeed", dis::kSClkHalfSpeed, 0},
    {u"DisableChipsetFixs", dis::kChipsetFixs, 0},
    {u"DisableAGPWrite", dis::kAgpWrite, 0},
    {u"DisableAGPFW", dis::kAgpFw, 0},
    {u"DisableALIFix", dis::kAliFix, 0},
    {u"DisableExtendDesktop", dis::kExtendDesktop, 0},
    {u"DisableProgPCILatency", dis::kProgPciLatency, 0},
    {u"DisableRXConfig", dis::kRxConfig, 0},
    {u"DisableDynamicEnableMode", dis::kDynamicEnableMode, 0},
    {u"DisableHW0DebugD3Hot", dis::kHw0DebugD3Hot, 0},
    {u"DisableTCL", dis::kTcl, 0},
    {u"DisableWorkstation", dis::kWorkstation, 0},
    {u"DisableAGPCalibrationFix", dis::kAgpCalibrationFix, 0},
    {u"DisableAuxwinInterrupt", dis::kAuxwinInterrupt, 0},
    {u"DisableAltTiling", dis::kAltTiling, 1},
    {u"DisablePCIConfigAsicReset", dis::kPciConfigAsicReset, 0},
};

constexpr BitOption kSecondOptions[] = {
    {u"MobilePlatform", kSecondMobilePlatform, 0},
    {u"ForceAGPFastWriteON", kSecondForceAgpFastWrite, 0},
    {u"LVDSOffBeforeClearCUTOFF", kSecondLvdsOffBeforeClearCutoff, 0},
};

constexpr ULONG kCpMaxFetchLargest = 2;

struct NumericOption {
  PCWSTR name;
  ULONG fallback;
};
constexpr NumericOption kNumericOptions[kNumericOptionCount] = {
    {u"MemInitLatencyTimer", 0}, {u"AgpLevel", kAllOnes}, {u"AiBVersion", 0},
    {u"SdrDcLineSize", 0},       {u"WmAgpMaxIdleClk", kAllOnes}, {u"MCLK", 0},
    {u"XCLK", 0},                {u"MemChannels", 0},   {u"CPMaxFetchReadRequest", 2},
};

template <std::size_t N>
ULONG ReadBitWord(CAIL_CONTEXT* c, const BitOption (&rows)[N]) {
  ULONG word = 0;
  for (const BitOption& o : rows)
    if (ReadRegistryDword(c, o.name, o.fallback)) word |= o.bit;
  return word;
}

// A 32-byte override of the eight capability words; false when the value cannot be read whole.
bool ReadCapabilityOverride(CAIL_CONTEXT* c, PCWSTR name, ULONG (&words)[8]) {
  if (!c->Services.pfnReadRegistryBinary) return false;
  ULONG buffer[8] = {};
  if (c->Services.pfnReadRegistryBinary(c->pvCallerContext, name, buffer, sizeof buffer)) return false;
  std::memcpy(words, buffer, sizeof words);
  return true;
}

}  // namespace

void ReadOptions(CAIL_CONTEXT* c, ULONG initFlags) {
  ULONG* caps = c->aulCaps;
  c->ulDisable = ReadBitWord(c, kDisableOptions);
  c->ulSecond = (c->ulSecond & kSecondHostBit2) | ReadBitWord(c, kSecondOptions);
  const ULONG d = c->ulDisable;

  if (d & dis::kRxConfig) caps[3] |= Bit(20);
  if (d & dis::kSClkHalfSpeed) caps[3] &= ~Bit(11);
  if (d & dis::kAgpFw) caps[2] &= ~Bit(29);
  if (d & dis::kAgpWrite) caps[1] &= ~Bit(11);
  if (c->ulSecond & kSecondForceAgpFastWrite) caps[2] |= Bit(29);
  if (d & dis::kExtendDesktop) caps[0] &= ~Bit(2);
  if (d & dis::kAgp) DisableAgp(c);
  if (d & dis::kWorkstation) caps[1] &= ~Bit(14);
  if (d & dis::kAgpCalibrationFix) caps[4] &= ~Bit(6);
  if (d & dis::kAuxwinInterrupt) caps[4] &= ~Bit(22);
  if (d & dis::kAltTiling) caps[4] &= ~Bit(29);
  if (d & dis::kPciConfigAsicReset) caps[5] &= ~Bit(0);

  for (unsigned i = 0; i < kNumericOptionCount; ++i)
    c->aulNumeric[i] = ReadRegistryDword(c, kNumericOptions[i].name, kNumericOptions[i].fallback);
  // The command processor's fetch size takes 0-2; another value is no setting of it, so the default holds.
  if (c->aulNumeric[kOptCpMaxFetchReadRequest] > kCpMaxFetchLargest)
    c->aulNumeric[kOptCpMaxFetchReadRequest] = kNumericOptions[kOptCpMaxFetchReadRequest].fallback;
  if (c->aulNumeric[kOptAgpLevel] == 0) DisableAgp(c);

  if (initFlags & CAIL_INIT_FLAG_RUNTIME0)
    c->ulRuntimeFlags |= kRuntimeFromInit;
  else
    c->ulRuntimeFlags &= ~kRuntimeFromInit;
  if (initFlags & CAIL_INIT_FLAG_NO_POST)
    c->ulDisable |= dis::kMemInit | dis::kFullAdapterInit | dis::kPllInit | dis::kDynamicEnableMode;
  if (!(initFlags & CAIL_INIT_FLAG_KEEP_CAP5_BIT9)) caps[5] &= ~Bit(9);

  ULONG words[8];
  if (ReadCapabilityOverride(c, u"AsicUnSetCaps", words))
    for (unsigned i = 0; i < 8; ++i) caps[i] &= ~words[i];
  if (ReadCapabilityOverride(c, u"AsicSetCaps", words))
    for (unsigned i = 0; i < 8; ++i) caps[i] |= words[i];

  ULONG& flags = c->Bus.ulBusFlags;
  auto assign = [&flags](ULONG bit, bool on) { flags = on ? (flags | bit) : (flags & ~bit); };
  assign(kBusNoFastWrite, !(caps[2] & Bit(29)));
  assign(kBusNoAgpWrite, !(caps[1] & Bit(11)));
  assign(kBusNoExtendDesktop, !(caps[0] & Bit(2)));
  // "DisableDMA" adds bit 5; a failed bus-master enable of the configuration step keeps it set.
  if (d & dis::kDma) flags |= kBusNoDma;
}

}  // namespace cail
