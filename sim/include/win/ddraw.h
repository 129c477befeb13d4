// DirectDraw records the engine exchanges with a display driver: the driver's description of the display
// (DD_HALINFO), the DirectDraw object and surfaces the engine hands it, the callback tables the driver
// fills, and the memory-mapping request. Only the fields the drivers use are declared.
#pragma once

#include "win/winddi.h"

extern "C" {

using FLATPTR = ULONG_PTR;

constexpr HRESULT DD_OK = 0;
// The top bit marks a failure, so the code is negative as a signed HRESULT while DD_OK is not;
// hence the cast.
constexpr HRESULT DDERR_GENERIC = static_cast<HRESULT>(0x80004005);
// What a callback returns, separate from ddRVal: the engine reads ddRVal as the result only after
// DDHAL_DRIVER_HANDLED.
constexpr DWORD DDHAL_DRIVER_NOTHANDLED = 0;
constexpr DWORD DDHAL_DRIVER_HANDLED = 1;

// The first character lands in the lowest byte, so the code reads in order in little-endian
// memory: 'Y','U','Y','2' gives 0x32595559.
constexpr DWORD MakeFourCC(char a, char b, char c, char d) {
  // Going through BYTE first keeps a negative char from sign-extending into the other characters'
  // bits.
  return static_cast<DWORD>(static_cast<BYTE>(a)) | (static_cast<DWORD>(static_cast<BYTE>(b)) << 8) |
         (static_cast<DWORD>(static_cast<BYTE>(c)) << 16) | (static_cast<DWORD>(static_cast<BYTE>(d)) << 24);
}

struct DDSCAPS {
  // DDSCAPS_ bits combined: a primary surface in video memory has 0x200 | 0x4000 = 0x4200.
  DWORD dwCaps;
};
constexpr DWORD DDSCAPS_OFFSCREENPLAIN = 0x00000040;
constexpr DWORD DDSCAPS_PRIMARYSURFACE = 0x00000200;
constexpr DWORD DDSCAPS_SYSTEMMEMORY = 0x00000800;
constexpr DWORD DDSCAPS_TEXTURE = 0x00001000;
constexpr DWORD DDSCAPS_VIDEOMEMORY = 0x00004000;
constexpr DWORD DDSCAPS_ZBUFFER = 0x00020000;

// A range of colours with both ends included; a single colour key has the same value in both
// fields.
struct DDCOLORKEY {
  DWORD dwColorSpaceLowValue;
  DWORD dwColorSpaceHighValue;
};

// A pixel format. No pointers: 32 bytes, as the drivers and the 3D module exchange it.
struct DDPIXELFORMAT {
  DWORD dwSize;
  DWORD dwFlags;
  DWORD dwFourCC;
  // dwFlags decides which name of each union applies, so test it before reading any of them: with
  // DDPF_ZBUFFER this is the depth of the Z buffer, with DDPF_RGB the bits per pixel.
  union {
    DWORD dwRGBBitCount;
    DWORD dwYUVBitCount;
    DWORD dwZBufferBitDepth;
    DWORD dwAlphaBitDepth;
    DWORD dwLuminanceBitCount;
    DWORD dwBumpBitCount;
  };
  // For RGB the masks pick each channel out of a pixel: a 16-bit 5-6-5 format has 0xF800 here,
  // then 0x07E0 and 0x001F in the next two unions.
  union {
    DWORD dwRBitMask;
    DWORD dwYBitMask;
    DWORD dwStencilBitDepth;
    DWORD dwLuminanceBitMask;
    DWORD dwBumpDuBitMask;
  };
  union {
    DWORD dwGBitMask;
    DWORD dwUBitMask;
    DWORD dwZBitMask;
    DWORD dwBumpDvBitMask;
  };
  union {
    DWORD dwBBitMask;
    DWORD dwVBitMask;
    DWORD dwStencilBitMask;
    DWORD dwBumpLuminanceBitMask;
  };
  // For an RGB format this mask means alpha only when DDPF_ALPHAPIXELS is set as well.
  union {
    DWORD dwRGBAlphaBitMask;
    DWORD dwYUVAlphaBitMask;
    DWORD dwLuminanceAlphaBitMask;
    DWORD dwRGBZBitMask;
    DWORD dwYUVZBitMask;
  };
};
// Three DWORDs and five unions of DWORDs, 8 * 4 = 32; a pointer or a wider union member would
// break the exchange.
static_assert(sizeof(DDPIXELFORMAT) == 32);

constexpr DWORD DDPF_ALPHAPIXELS = 0x00000001;
constexpr DWORD DDPF_FOURCC = 0x00000004;
constexpr DWORD DDPF_PALETTEINDEXED8 = 0x00000020;
constexpr DWORD DDPF_RGB = 0x00000040;
constexpr DWORD DDPF_ZBUFFER = 0x00000400;
constexpr DWORD DDPF_BUMPLUMINANCE = 0x00040000;
constexpr DWORD DDPF_BUMPDUDV = 0x00080000;

struct VIDEOMEMORYINFO {
  FLATPTR fpPrimary;
  DWORD dwFlags;
  DWORD dwDisplayWidth;
  DWORD dwDisplayHeight;
  LONG lDisplayPitch;
  DDPIXELFORMAT ddpfDisplay;
  DWORD dwOffscreenAlign;
  DWORD dwOverlayAlign;
  DWORD dwTextureAlign;
  DWORD dwZBufferAlign;
  DWORD dwAlphaAlign;
  PVOID pvPrimary;
};

struct DDCORECAPS {
  DWORD dwSize;
  DWORD dwCaps;
  DWORD dwCaps2;
  DWORD dwCKeyCaps;
  DWORD dwFXCaps;
  DWORD dwFXAlphaCaps;
  DWORD dwPalCaps;
  DWORD dwSVCaps;
  DWORD dwAlphaBltConstBitDepths;
  DWORD dwAlphaBltPixelBitDepths;
  DWORD dwAlphaBltSurfaceBitDepths;
  DWORD dwAlphaOverlayConstBitDepths;
  DWORD dwAlphaOverlayPixelBitDepths;
  DWORD dwAlphaOverlaySurfaceBitDepths;
  DWORD dwZBufferBitDepths;
  DWORD dwVidMemTotal;
  DWORD dwVidMemFree;
  DWORD dwMaxVisibleOverlays;
  DWORD dwCurrVisibleOverlays;
  DWORD dwNumFourCCCodes;
  DWORD dwAlignBoundarySrc;
  DWORD dwAlignSizeSrc;
  DWORD dwAlignBoundaryDest;
  DWORD dwAlignSizeDest;
  DWORD dwAlignStrideAlign;
  // One bit for each of the 256 ternary raster operations, 8 * 32: SRCCOPY, 0xCC = 204, is bit 12
  // of dwRops[6].
  DWORD dwRops[8];
  DDSCAPS ddsCaps;
  DWORD dwMinOverlayStretch;
  DWORD dwMaxOverlayStretch;
  DWORD dwMinLiveVideoStretch;
  DWORD dwMaxLiveVideoStretch;
  DWORD dwMinHwCodecStretch;
  DWORD dwMaxHwCodecStretch;
  DWORD dwReserved1;
  DWORD dwReserved2;
  DWORD dwReserved3;
  // The capabilities repeat by direction of the blit: SVB from system to video memory, VSB from
  // video to system, SSB within system memory.
  DWORD dwSVBCaps;
  DWORD dwSVBCKeyCaps;
  DWORD dwSVBFXCaps;
  DWORD dwSVBRops[8];
  DWORD dwVSBCaps;
  DWORD dwVSBCKeyCaps;
  DWORD dwVSBFXCaps;
  DWORD dwVSBRops[8];
  DWORD dwSSBCaps;
  DWORD dwSSBCKeyCaps;
  DWORD dwSSBFXCaps;
  DWORD dwSSBRops[8];
  DWORD dwMaxVideoPorts;
  DWORD dwCurrVideoPorts;
  DWORD dwSVBCaps2;
};

struct DD_HALINFO {
  DWORD dwSize;
  VIDEOMEMORYINFO vmiData;
  DDCORECAPS ddCaps;
  PVOID GetDriverInfo;
  DWORD dwFlags;
  PVOID lpD3DGlobalDriverData;
  PVOID lpD3DHALCallbacks;
  PVOID lpD3DBufCallbacks;
};

// A heap of video memory the driver describes to DirectDraw (the drivers here describe none).
struct VIDEOMEMORY {
  DWORD dwFlags;
  FLATPTR fpStart;
  // A linear heap uses fpEnd, the address of its last byte (1 MB at 0x100000 ends at 0x1FFFFF); a
  // rectangular one uses dwWidth here and dwHeight below.
  union {
    FLATPTR fpEnd;
    DWORD dwWidth;
  };
  // The sense is inverted: these bits name the surfaces the heap must not hold. ddsCapsAlt is the
  // list for a second attempt, when the first finds no memory.
  DDSCAPS ddsCaps;
  DDSCAPS ddsCapsAlt;
  union {
    PVOID lpHeap;
    DWORD dwHeight;
  };
};

// The DirectDraw object of a device: dhpdev is the driver's device record.
struct DD_DIRECTDRAW_GLOBAL {
  PVOID dhpdev;
  ULONG_PTR dwReserved1;
  ULONG_PTR dwReserved2;
  PVOID lpDDVideoPortCaps;
};
using PDD_DIRECTDRAW_GLOBAL = DD_DIRECTDRAW_GLOBAL*;

struct DD_SURFACE_GLOBAL {
  union {
    DWORD dwBlockSizeY;
    LONG lSlicePitch;
  };
  // The heap pointer and the block size share storage, so writing one destroys the other.
  union {
    PVOID lpVidMemHeap;
    DWORD dwBlockSizeX;
    DWORD dwUserMemSize;
  };
  FLATPTR fpVidMem;
  // The pitch is in bytes, not pixels: with 32-bit pixels and a pitch of 2560, pixel (10, 2) lies
  // 2 * 2560 + 10 * 4 = 5160 bytes into the surface.
  union {
    LONG lPitch;
    DWORD dwLinearSize;
  };
  // y comes before x here, and height before width below; a positional initialiser in the usual
  // order would swap them.
  LONG yHint;
  LONG xHint;
  DWORD wHeight;
  DWORD wWidth;
  ULONG_PTR dwReserved1;
  DDPIXELFORMAT ddpfSurface;
  FLATPTR fpHeapOffset;
  HANDLE hCreatorProcess;
};
using PDD_SURFACE_GLOBAL = DD_SURFACE_GLOBAL*;

struct DD_SURFACE_LOCAL {
  // Memory, size and format live in the global record, which several local records may share; caps
  // and colour keys belong to each local one.
  PDD_SURFACE_GLOBAL lpGbl;
  DWORD dwFlags;
  DDSCAPS ddsCaps;
  ULONG_PTR dwReserved1;
  // The overlay and blit keys occupy the same storage, so a surface holds one source key and,
  // below, one destination key.
  union {
    DDCOLORKEY ddckCKSrcOverlay;
    DDCOLORKEY ddckCKSrcBlt;
  };
  union {
    DDCOLORKEY ddckCKDestOverlay;
    DDCOLORKEY ddckCKDestBlt;
  };
  PVOID lpSurfMore;
  PVOID lpAttachList;
  PVOID lpAttachListFrom;
  RECTL rcOverlaySrc;
};
using PDD_SURFACE_LOCAL = DD_SURFACE_LOCAL*;

// Maps (bMap TRUE) or unmaps the frame buffer into hProcess; the driver writes fpProcess and ddRVal.
struct DD_MAPMEMORYDATA {
  PDD_DIRECTDRAW_GLOBAL lpDD;
  BOOL bMap;
  HANDLE hProcess;
  // On an unmap this is an input instead: the address an earlier map returned.
  FLATPTR fpProcess;
  HRESULT ddRVal;
};
using PDD_MAPMEMORYDATA = DD_MAPMEMORYDATA*;
using PDD_MAPMEMORY = DWORD (*)(PDD_MAPMEMORYDATA);

// Surface callbacks a driver (or its 3D module) may install: the engine's records for them.
struct DD_CREATESURFACEDATA {
  PDD_DIRECTDRAW_GLOBAL lpDD;
  PDD_SURFACE_LOCAL* lplpSList;  // the surfaces to make
  // Number of entries in lplpSList; one request can cover several surfaces, such as a flipping
  // chain.
  DWORD dwSCnt;
  HRESULT ddRVal;
};
using PDD_CREATESURFACE = DWORD (*)(DD_CREATESURFACEDATA*);
struct DD_DESTROYSURFACEDATA {
  PDD_DIRECTDRAW_GLOBAL lpDD;
  PDD_SURFACE_LOCAL lpDDSurface;
  HRESULT ddRVal;
};
using PDD_DESTROYSURFACE = DWORD (*)(DD_DESTROYSURFACEDATA*);
struct DD_LOCKDATA {
  PDD_DIRECTDRAW_GLOBAL lpDD;
  PDD_SURFACE_LOCAL lpDDSurface;
  PVOID lpSurfData;  // answer: the surface's first byte
  HRESULT ddRVal;
};
using PDD_LOCK = DWORD (*)(DD_LOCKDATA*);
// CB32 bits go in DD_CALLBACKS::dwFlags and SURFCB32 bits in DD_SURFACECALLBACKS::dwFlags; the
// numbering is separate, so a bit means something else in the other table.
constexpr DWORD DDHAL_CB32_CREATESURFACE = 0x00000002;
constexpr DWORD DDHAL_SURFCB32_DESTROYSURFACE = 0x00000001;
constexpr DWORD DDHAL_SURFCB32_LOCK = 0x00000008;
// The low 16 bits hold the error number: 0x17C = 380 here, and 0x57 = 87, the Win32
// invalid-parameter code, in the next.
constexpr HRESULT DDERR_OUTOFVIDEOMEMORY = static_cast<HRESULT>(0x8876017C);
constexpr HRESULT DDERR_INVALIDPARAMS = static_cast<HRESULT>(0x80070057);

// Callback tables the driver fills in DrvEnableDirectDraw; a callback counts only with its dwFlags bit.
struct DD_CALLBACKS {
  DWORD dwSize;
  DWORD dwFlags;
  PVOID DestroyDriver;
  PVOID CreateSurface;
  PVOID SetColorKey;
  PVOID SetMode;
  PVOID WaitForVerticalBlank;
  PVOID CanCreateSurface;
  PVOID CreatePalette;
  PVOID GetScanLine;
  PDD_MAPMEMORY MapMemory;
};
// Not derivable from the member's place: MapMemory is the ninth pointer of the table, yet its bit
// is the eighth.
constexpr DWORD DDHAL_CB32_MAPMEMORY = 0x00000080;

struct DD_SURFACECALLBACKS {
  DWORD dwSize;
  DWORD dwFlags;
  PVOID DestroySurface;
  PVOID Flip;
  PVOID SetClipList;
  // Untyped, so the compiler does not check the signature; a caller has to cast it to PDD_LOCK.
  PVOID Lock;
  PVOID Unlock;
  PVOID Blt;
  PVOID SetColorKey;
  PVOID AddAttachedSurface;
  PVOID GetBltStatus;
  PVOID GetFlipStatus;
  PVOID UpdateOverlay;
  PVOID SetOverlayPosition;
  // Holds a slot so that SetPalette stays at the offset both sides expect.
  PVOID reserved4;
  PVOID SetPalette;
};

struct DD_PALETTECALLBACKS {
  DWORD dwSize;
  DWORD dwFlags;
  PVOID DestroyPalette;
  PVOID SetEntries;
};

using PFN_DrvGetDirectDrawInfo = BOOL (*)(DHPDEV dhpdev, DD_HALINFO* pHalInfo, DWORD* pdwNumHeaps,
                                          VIDEOMEMORY* pvmList, DWORD* pdwNumFourCCCodes, DWORD* pdwFourCC);
using PFN_DrvEnableDirectDraw = BOOL (*)(DHPDEV dhpdev, DD_CALLBACKS* pCallBacks,
                                         DD_SURFACECALLBACKS* pSurfaceCallBacks,
                                         DD_PALETTECALLBACKS* pPaletteCallBacks);
using PFN_DrvDisableDirectDraw = void (*)(DHPDEV dhpdev);
using PFN_DrvDeriveSurface = HBITMAP (*)(DD_DIRECTDRAW_GLOBAL* pDirectDraw, DD_SURFACE_LOCAL* pSurface);

}  // extern "C"
