// The library's entry points for identification and start-up: context size and parameters, early
// initialization, initialization, the information queries and the chip-name string.
#include <cstring>

#include "cail_context.h"

using namespace cail;

namespace {

// Brings a display adapter's context to life in two stages and then answers questions from it.
// Early initialization copies the caller's service table and picks a capability row by device ID
// alone; initialization does not copy services itself, so it relies on that earlier call, then
// reads the chip revision and picks the row again with it. Both stages put the chosen row, family
// and capability words into the shared context, and the queries report from there without touching
// the state flags. Failures travel back as status codes, with the first failing step ending the
// sequence.
constexpr char kBanner[] = "[ZEL LIB=CAIL.LIB,6.0078,IA32]";

// The initializer is positional, so the order here must match the member order of CAIL_SERVICES.
// The pointers are copied, so the context does not refer back to the caller's table.
void CopyServices(CAIL_CONTEXT* c, const MP_CAIL_CALLBACKS* cb) {
  c->Services = CAIL_SERVICES{
      cb->pfnReadBusConfig,      cb->pfnWriteBusConfig,  cb->pfnReadPciConfig,       cb->pfnWritePciConfig,
      cb->pfnReadPartnerConfig,  cb->pfnWritePartnerConfig, cb->pfnReadRom,          cb->pfnStall,
      cb->pfnReadRegistryDword,  cb->pfnWriteRegistryDword, cb->pfnReadRegistryBinary, cb->pfnSynchronize,
      cb->pfnAllocMemory,        cb->pfnFreeMemory,      cb->pfnMapIoSpace,          cb->pfnUnmapIoSpace,
  };
}

// The row is kept by pointer and must outlive the context, while the capability words are copied
// so that single bits can be changed per adapter. The copy overwrites every word: bits added
// before a second call are lost, so adjustments belong after it.
void UseRow(CAIL_CONTEXT* c, const CAIL_CAPABILITY_ROW* row) {
  c->pRow = row;
  c->aParam[CAIL_PARAM_PCI_ID_RECORD] = reinterpret_cast<ULONG_PTR>(row);
  c->ulFamily = row->ulFamily;
  std::memcpy(c->aulCaps, row->pulCaps, sizeof c->aulCaps);
}

}  // namespace

extern "C" {

ULONG ulCAILGetContextSize() { return CAIL_CONTEXT_SIZE; }

// A null context or an unknown index is ignored and still gives CAIL_OK, so the result does not
// tell the caller whether anything was stored.
ULONG ulCAILSetParameter(PVOID CailContext, ULONG Index, ULONG_PTR Value) {
  auto* c = static_cast<CAIL_CONTEXT*>(CailContext);
  if (!c) return CAIL_OK;
  if (Index == CAIL_PARAM_CONTEXT_SIZE) {
    c->ulSize = static_cast<ULONG>(Value);
  } else if (Index == CAIL_PARAM_CALLER_CONTEXT) {
    c->pvCallerContext = reinterpret_cast<PVOID>(Value);
  } else if (Index == CAIL_PARAM_FB_LAYOUT) {
    // Value is a pointer here, to two ULONGs that are copied at once; null keeps the old layout.
    // PlaceFrameBuffer uses the pair: with {0xC0000000, 0} the zero second word makes it try base
    // 0xC0000000 before searching for a gap.
    if (const auto* words = reinterpret_cast<const ULONG*>(Value)) std::memcpy(c->aulFbLayout, words, 8);
  } else if (Index >= 1 && Index < kParamSlots) {
    c->aParam[Index] = Value;
  }
  return CAIL_OK;
}

ULONG_PTR ulCAILGetParameter(PVOID CailContext, ULONG Index) {
  auto* c = static_cast<CAIL_CONTEXT*>(CailContext);
  if (!c) return 0;
  switch (Index) {
    case CAIL_PARAM_CONTEXT_SIZE: return c->ulSize;
    case CAIL_PARAM_CALLER_CONTEXT: return reinterpret_cast<ULONG_PTR>(c->pvCallerContext);
    // Hands out the address of the array inside the context, not a copy, so it is valid only as
    // long as the context is.
    case CAIL_PARAM_CLOCK_CONTROL: return reinterpret_cast<ULONG_PTR>(c->aClockControl);
    case CAIL_PARAM_FB_LAYOUT: return 0;
    default: return Index >= 1 && Index < kParamSlots ? c->aParam[Index] : 0;
  }
}

ULONG ulCAILEarlyInitialize(PVOID CailContext, CAIL_ASIC_INFO* AsicInfo, MP_CAIL_CALLBACKS* Callbacks) {
  CAIL_CONTEXT* c = Context(CailContext);
  if (!c || !AsicInfo || !Callbacks) return CAIL_ERR_INVALID_CONTEXT;
  // The sizes are minimums, so a caller with a longer structure is accepted.
  if (AsicInfo->ulSize < CAIL_ASIC_INFO_FILLED || Callbacks->ulSize < MP_CAIL_CALLBACKS_SIZE)
    return CAIL_ERR_INVALID_SIZE;

  CopyServices(c, Callbacks);
  c->aParam[CAIL_PARAM_DEVICE_ID] = Callbacks->ulDeviceId;
  c->pvCallerContext = Callbacks->pvExtension;

  const CAIL_CAPABILITY_ROW* row = FindRowByDeviceId(Callbacks->ulDeviceId);
  if (!row) return CAIL_ERR_FAILED;
  UseRow(c, row);
  c->aParam[CAIL_PARAM_AGP_LEVEL] = kAllOnes;

  if (ScanBridges(c)) return CAIL_ERR_FAILED;
  // Must follow UseRow, which would overwrite the bit, and precede the copy into AsicInfo, which
  // reports it.
  if (!IntegratedHostTest(c) && !AdapterAgpEnabled(c)) c->aulCaps[3] |= Bit(4);
  if (ULONG r = ApplyBarTest(c)) return r;

  // Written only once every step has succeeded; on an error the caller's structure is untouched,
  // though the context may already have changed.
  AsicInfo->ulChipFamily = c->ulFamily;
  std::memcpy(AsicInfo->aulCaps, c->aulCaps, sizeof AsicInfo->aulCaps);
  return CAIL_OK;
}

ULONG ulCAILInitialize(PVOID CailContext, CAIL_INIT_PARAMS* InitParams) {
  CAIL_CONTEXT* c = Context(CailContext);
  if (!c) return CAIL_ERR_INVALID_CONTEXT;
  // Tested before InitParams, so a repeated call reports CAIL_ERR_ALREADY_INITIALIZED even with
  // null parameters.
  if (c->ulStateFlags & kStateInitialized) return CAIL_ERR_ALREADY_INITIALIZED;
  if (!InitParams) return CAIL_ERR_INVALID_CONTEXT;
  if (InitParams->ulVersion != CAIL_INIT_PARAMS_VERSION || InitParams->ulSize < CAIL_INIT_PARAMS_SIZE)
    return CAIL_ERR_INVALID_SIZE;

  // Step 2: what the caller mapped.
  c->pvCallerContext = InitParams->pvCallerContext;
  c->aParam[CAIL_PARAM_DEVICE_ID] = InitParams->ulDeviceId;
  c->aParam[CAIL_PARAM_ROM_BASE] = reinterpret_cast<ULONG_PTR>(InitParams->pvRomBase);
  c->aParam[CAIL_PARAM_REGISTER_BASE] = reinterpret_cast<ULONG_PTR>(InitParams->pvRegisterBase);
  c->aParam[CAIL_PARAM_REGISTER_BASE2] = reinterpret_cast<ULONG_PTR>(InitParams->pvRegisterBase2);
  c->pszBanner = kBanner;
  c->ulPowerState = c->ulPreviousPowerState = 1;
  c->aulDebug[0] = 1, c->aulDebug[1] = 2, c->aulDebug[2] = 3;
  const ULONG level = ReadRegistryDword(c, u"CAILDebugLevel", 0);
  // Clears as many leading entries as the level says: level 2 leaves {0, 0, 3}, level 0 keeps {1,
  // 2, 3}, and 3 or more clears all three.
  for (ULONG i = 0; i < 3 && i < level; ++i) c->aulDebug[i] = 0;

  // Step 3: revision and the row chosen by it.
  ULONG revision = 0;
  if (ReadChipRevision(c, &revision)) return CAIL_ERR_INVALID_CONTEXT;
  c->aParam[CAIL_PARAM_CHIP_REVISION] = revision;
  const CAIL_CAPABILITY_ROW* row = FindRowByRevision(Param(c, CAIL_PARAM_DEVICE_ID), revision);
  if (!row) return CAIL_ERR_INVALID_CONTEXT;
  // Replaces the row and capability words that early initialization chose without knowing the
  // revision.
  UseRow(c, row);
  c->aParam[CAIL_PARAM_REVISION_CLASS] = row->ulRevisionClass;
  c->ulRevisionClass2 = row->ulRevisionClass;

  if (ULONG r = ConfigureAdapter(c)) return r;            // step 4
  if (ULONG r = ulCAILNorthBridgeStep(c)) return r;        // step 5
  if (ULONG r = ulCAILReadRomData(c)) return r;            // step 6
  // Returns no status that is checked, so unlike its neighbours this step cannot stop
  // initialization.
  ReadOptions(c, InitParams->ulFlags);                     // step 7
  if (ULONG r = ulCAILFillClockControl(c)) return r;       // step 8
  // Set last, so a run that failed part-way can be tried again.
  c->ulStateFlags |= kStateInitialized;
  return CAIL_OK;
}

ULONG ulCAILQueryAsicInfo(PVOID CailContext, CAIL_ASIC_INFO* AsicInfo) {
  CAIL_CONTEXT* c = Context(CailContext);
  if (!c || !AsicInfo) return CAIL_ERR_INVALID_CONTEXT;
  if (AsicInfo->ulSize < CAIL_ASIC_INFO_FILLED) return CAIL_ERR_INVALID_SIZE;
  CAIL_ASIC_INFO& i = *AsicInfo;
  i.ulSubsystemId = Param(c, CAIL_PARAM_SUBSYSTEM_ID);
  i.ulMemoryTypeTag = Param(c, CAIL_PARAM_MEMORY_TYPE_TAG);
  i.ulDefaultMemoryClock = Param(c, CAIL_PARAM_DEFAULT_MEMORY_CLOCK);
  i.ulDefaultEngineClock = Param(c, CAIL_PARAM_DEFAULT_ENGINE_CLOCK);
  i.ulReferenceClock = Param(c, CAIL_PARAM_REFERENCE_CLOCK);
  i.ulMaxPixelPllOutput = c->ulMaxPixelPllOutput;
  i.ulMaxMemoryPllOutput = Param(c, CAIL_PARAM_MAX_MEMORY_PLL_OUTPUT);
  i.ulMaxEnginePllOutput = Param(c, CAIL_PARAM_MAX_ENGINE_PLL_OUTPUT);
  i.ulReserved36 = 0;
  i.ulRomHeaderSize = c->ulRomHeaderSize;
  i.ulRomHeaderOffset = Param(c, CAIL_PARAM_ROM_TABLE_OFFSET);
  i.ulRomClockWord = c->ulRomClockWord;
  i.ulField52 = 52;
  i.ulChipFamily = c->ulFamily;
  // The row is null until one has been chosen; the three row fields then read as zero.
  i.ulDeviceId = c->pRow ? c->pRow->ulDeviceId : 0;
  i.ulRevisionKey = c->pRow ? c->pRow->ulRevisionKey : 0;
  i.ulRevisionClass = c->pRow ? c->pRow->ulRevisionClass : 0;
  std::memcpy(i.aulCaps, c->aulCaps, sizeof i.aulCaps);
  return CAIL_OK;
}

ULONG ulCAILQueryBusInfo(PVOID CailContext, CAIL_BUS_INFO* BusInfo) {
  CAIL_CONTEXT* c = Context(CailContext);
  if (!c || !BusInfo) return CAIL_ERR_INVALID_CONTEXT;
  if (BusInfo->ulSize < CAIL_BUS_INFO_SIZE) return CAIL_ERR_INVALID_SIZE;
  const CAIL_BUS_STATE& b = c->Bus;
  CAIL_BUS_INFO& i = *BusInfo;
  i.ulHostSlot = b.ulHostSlot;
  i.ulBridgeSlot = b.ulBridgeSlot;
  // Device ID in the high half, vendor ID in the low: vendor 0x8086 and device 0x1234 give
  // 0x12348086. Widening before the shift keeps it unsigned.
  i.ulHostIds = ULONG(b.usHostVendorId) | ULONG(b.usHostDeviceId) << 16;
  i.ulBridgeIds = b.ulBridgeIds;
  i.ulBusFlags = b.ulBusFlags;
  i.ulAgpSlot = b.ulAgpSlot;
  i.ulAgpOffset = b.ulAgpOffset;
  i.ulAgpMajor = b.ulAgpMajor;
  i.ulAgpMinor = b.ulAgpMinor;
  i.ulAgpBridgeSlot = b.ulAgpBridgeSlot;
  i.ulAgpBridgeOffset = b.ulAgpBridgeOffset;
  return CAIL_OK;
}

// The low byte of Type selects the string and bits 8 to 11 the encoding. Size is in bytes for both
// encodings: capacity on entry, bytes written or needed on return.
ULONG ulCAILQueryString(PVOID CailContext, PVOID Buffer, PULONG Size, ULONG Type) {
  CAIL_CONTEXT* c = Context(CailContext);
  if (!c || !Buffer || !Size) return CAIL_ERR_INVALID_CONTEXT;
  const ULONG kind = Type & 0xFF;
  const char* text = nullptr;
  // Declared outside the branch because text may still point into it when the string is copied
  // below.
  char description[104];
  if (kind == CAIL_STRING_CHIP_NAME) {
    text = c->pRow ? FindChipName(c->pRow->ulNameKey) : nullptr;
  } else if (kind == CAIL_STRING_BOARD || kind == CAIL_STRING_ADAPTER) {
    if (ULONG r = ulCAILQueryDescription(c, Type, description, sizeof description)) {
      *Size = 0;
      return r;
    }
    // Guarantees a terminator, so strlen below cannot run past the array.
    description[sizeof description - 1] = 0;
    text = description;
  } else {
    *Size = 0;
    return CAIL_ERR_NOT_AVAILABLE;
  }
  if (!text) {
    *Size = 0;
    return CAIL_ERR_NOT_AVAILABLE;
  }
  // Counts characters including the terminator, so a five-letter name needs 6 bytes in ANSI and 12
  // in UTF-16.
  const ULONG needed = ULONG(std::strlen(text)) + 1;
  switch (Type & 0xF00) {
    case CAIL_STRING_ANSI:
      if (*Size < needed) {
        *Size = needed;
        return CAIL_ERR_BUFFER_TOO_SMALL;
      }
      std::memcpy(Buffer, text, needed);
      *Size = needed;
      return CAIL_OK;
    case CAIL_STRING_UTF16: {
      // Halving the capacity compares whole characters: a 9-byte buffer holds four, the odd byte
      // being ignored.
      if (*Size / 2 < needed) {
        *Size = 2 * needed;
        return CAIL_ERR_BUFFER_TOO_SMALL;
      }
      auto* out = static_cast<WCHAR*>(Buffer);
      // Going through unsigned char stops sign extension: byte 0xE9 becomes 0x00E9, not 0xFFE9.
      // The loop includes the terminator.
      for (ULONG i = 0; i < needed; ++i) out[i] = WCHAR(static_cast<unsigned char>(text[i]));
      *Size = 2 * needed;
      return CAIL_OK;
    }
    default:
      return CAIL_OK;
  }
}

ULONG ulCAILSpecialRequest(PVOID, ULONG) { return CAIL_OK; }

}  // extern "C"
