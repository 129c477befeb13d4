// The display-driver interface: the records the graphics engine hands a display driver, the driver's
// entry-point table, and the engine services (Eng*) a driver may call. Records that hold pointers use
// native pointers; only the fields the drivers read and write are declared.
#pragma once

#include <cstdarg>
#include <cstddef>

#include "win/gditypes.h"
#include "win/ke.h"

extern "C" {

// ---- handles ----
using HSURF = struct HSURF__*;
using HBITMAP = struct HBITMAP__*;
using HPALETTE = struct HPALETTE__*;
using HDEV = struct HDEV__*;
using HDRVOBJ = struct HDRVOBJ__*;
using DHPDEV = struct DHPDEV__*;  // the driver's device record, opaque to the engine
using DHSURF = struct DHSURF__*;  // the driver's surface record, opaque to the engine
using HGLYPH = ULONG;
using FIX = LONG;
using ROP4 = ULONG;  // background ROP3 in bits 8-15, foreground ROP3 in bits 0-7
using MIX = ULONG;   // background R2 code in bits 8-15, foreground R2 code in bits 0-7

// ---- engine and driver versions ----
constexpr ULONG DDI_DRIVER_VERSION_NT4 = 0x00020000;
constexpr ULONG DDI_DRIVER_VERSION_NT5 = 0x00030000;
constexpr ULONG DDI_DRIVER_VERSION_NT5_01 = 0x00030100;
constexpr ULONG DDI_DRIVER_VERSION_NT5_01_SP1 = 0x00030101;

// ---- bitmap formats and surface kinds ----
constexpr ULONG BMF_1BPP = 1;
constexpr ULONG BMF_4BPP = 2;
constexpr ULONG BMF_8BPP = 3;
constexpr ULONG BMF_16BPP = 4;
constexpr ULONG BMF_24BPP = 5;
constexpr ULONG BMF_32BPP = 6;
constexpr ULONG BMF_4RLE = 7;
constexpr ULONG BMF_8RLE = 8;

// EngCreateBitmap flags (also SURFOBJ fjBitmap).
constexpr FLONG BMF_TOPDOWN = 0x0001;
constexpr FLONG BMF_NOZEROINIT = 0x0002;
constexpr FLONG BMF_DONTCACHE = 0x0004;
constexpr FLONG BMF_USERMEM = 0x0008;
constexpr FLONG BMF_KMSECTION = 0x0010;
constexpr FLONG BMF_NOTSYSMEM = 0x0020;

constexpr USHORT STYPE_BITMAP = 0;
constexpr USHORT STYPE_DEVICE = 1;
constexpr USHORT STYPE_DEVBITMAP = 3;

// ---- surfaces ----
struct SURFOBJ {
  DHSURF dhsurf;
  HSURF hsurf;
  DHPDEV dhpdev;
  HDEV hdev;
  SIZEL sizlBitmap;
  ULONG cjBits;
  PVOID pvBits;
  PVOID pvScan0;
  LONG lDelta;
  ULONG iUniq;
  ULONG iBitmapFormat;
  USHORT iType;
  USHORT fjBitmap;
};

// Drawing calls a driver hooks (EngAssociateSurface).
constexpr FLONG HOOK_BITBLT = 0x00000001;
constexpr FLONG HOOK_STRETCHBLT = 0x00000002;
constexpr FLONG HOOK_PLGBLT = 0x00000004;
constexpr FLONG HOOK_TEXTOUT = 0x00000008;
constexpr FLONG HOOK_PAINT = 0x00000010;
constexpr FLONG HOOK_STROKEPATH = 0x00000020;
constexpr FLONG HOOK_FILLPATH = 0x00000040;
constexpr FLONG HOOK_STROKEANDFILLPATH = 0x00000080;
constexpr FLONG HOOK_LINETO = 0x00000100;
constexpr FLONG HOOK_COPYBITS = 0x00000400;
constexpr FLONG HOOK_MOVEPANNING = 0x00000800;
constexpr FLONG HOOK_SYNCHRONIZE = 0x00001000;
constexpr FLONG HOOK_STRETCHBLTROP = 0x00002000;
constexpr FLONG HOOK_SYNCHRONIZEACCESS = 0x00004000;
constexpr FLONG HOOK_TRANSPARENTBLT = 0x00008000;
constexpr FLONG HOOK_ALPHABLEND = 0x00010000;
constexpr FLONG HOOK_GRADIENTFILL = 0x00020000;
constexpr FLONG HOOK_FLAGS = 0x0003B5FF;

// ---- clipping ----
struct CLIPOBJ {
  ULONG iUniq;
  RECTL rclBounds;
  BYTE iDComplexity;
  BYTE iFComplexity;
  BYTE iMode;
  BYTE fjOptions;
};

constexpr BYTE DC_TRIVIAL = 0;
constexpr BYTE DC_RECT = 1;
constexpr BYTE DC_COMPLEX = 3;
constexpr BYTE FC_RECT = 1;
constexpr BYTE FC_RECT4 = 2;
constexpr BYTE FC_COMPLEX = 3;
constexpr BYTE TC_RECTANGLES = 4;
constexpr BYTE TC_PATHOBJ = 2;
constexpr BYTE OC_BANK_CLIP = 1;

constexpr ULONG CT_RECTANGLES = 0;
constexpr ULONG CD_RIGHTDOWN = 0;
constexpr ULONG CD_LEFTDOWN = 1;
constexpr ULONG CD_RIGHTUP = 2;
constexpr ULONG CD_LEFTUP = 3;
constexpr ULONG CD_ANY = 4;

// What CLIPOBJ_bEnum and WNDOBJ_bEnum fill: a count, then as many rectangles as the buffer holds.
struct ENUMRECTS {
  ULONG c;
  RECTL arcl[1];
};
static_assert(offsetof(ENUMRECTS, arcl) == 4 && sizeof(RECTL) == 16);

// ---- brushes, colour translation, palettes ----
struct BRUSHOBJ {
  ULONG iSolidColor;  // 0xFFFFFFFF: not a solid colour
  PVOID pvRbrush;
  FLONG flColorType;
};

// DrvRealizeBrush's iHatch: a hatch index below HS_DDI_MAX, or a colour (0x00BBGGRR) to dither with this bit.
constexpr ULONG RB_DITHERCOLOR = 0x80000000;
constexpr ULONG HS_HORIZONTAL = 0;
constexpr ULONG HS_VERTICAL = 1;
constexpr ULONG HS_FDIAGONAL = 2;
constexpr ULONG HS_BDIAGONAL = 3;
constexpr ULONG HS_CROSS = 4;
constexpr ULONG HS_DIAGCROSS = 5;

// DrvDitherColor: iMode and answers.
constexpr ULONG DM_DEFAULT = 1;
constexpr ULONG DM_MONOCHROME = 2;
constexpr ULONG DCR_SOLID = 0;
constexpr ULONG DCR_DRIVER = 1;
constexpr ULONG DCR_HALFTONE = 2;

// Raster operations of two operands (pen and destination), as mixes carry them.
constexpr ULONG R2_BLACK = 1;
constexpr ULONG R2_NOTMERGEPEN = 2;
constexpr ULONG R2_MASKNOTPEN = 3;
constexpr ULONG R2_NOTCOPYPEN = 4;
constexpr ULONG R2_MASKPENNOT = 5;
constexpr ULONG R2_NOT = 6;
constexpr ULONG R2_XORPEN = 7;
constexpr ULONG R2_NOTMASKPEN = 8;
constexpr ULONG R2_MASKPEN = 9;
constexpr ULONG R2_NOTXORPEN = 10;
constexpr ULONG R2_NOP = 11;
constexpr ULONG R2_MERGENOTPEN = 12;
constexpr ULONG R2_COPYPEN = 13;
constexpr ULONG R2_MERGEPENNOT = 14;
constexpr ULONG R2_MERGEPEN = 15;
constexpr ULONG R2_WHITE = 16;

constexpr FLONG XO_TRIVIAL = 0x01;
constexpr FLONG XO_TABLE = 0x02;
constexpr FLONG XO_TO_MONO = 0x04;

struct XLATEOBJ {
  ULONG iUniq;
  FLONG flXlate;
  USHORT iSrcType;
  USHORT iDstType;
  ULONG cEntries;
  ULONG* pulXlate;
};

struct PALOBJ {
  ULONG ulReserved;
};

// How the engine may alter colours of a stretched copy (taken, not applied).
struct COLORADJUSTMENT {
  WORD caSize;
  WORD caFlags;
  WORD caIlluminantIndex;
  WORD caRedGamma;
  WORD caGreenGamma;
  WORD caBlueGamma;
  WORD caReferenceBlack;
  WORD caReferenceWhite;
  SHORT caContrast;
  SHORT caBrightness;
  SHORT caColorfulness;
  SHORT caRedGreenTint;
};

constexpr ULONG PAL_INDEXED = 0x01;
constexpr ULONG PAL_BITFIELDS = 0x02;
constexpr ULONG PAL_RGB = 0x04;
constexpr ULONG PAL_BGR = 0x08;

// ---- paths and lines ----
struct POINTFIX {
  FIX x;  // 28.4 fixed point
  FIX y;
};

struct RECTFX {
  FIX xLeft;
  FIX yTop;
  FIX xRight;
  FIX yBottom;
};

// A world-to-device transform (the engine draws in device units; taken, not applied).
struct XFORMOBJ {
  ULONG ulReserved;
};

struct PATHOBJ {
  FLONG fl;
  ULONG cCurves;
};
constexpr FLONG PO_BEZIERS = 0x01;
constexpr FLONG PO_ELLIPSE = 0x02;

struct PATHDATA {
  FLONG flags;
  ULONG count;
  POINTFIX* pptfx;
};
constexpr FLONG PD_BEGINSUBPATH = 0x01;
constexpr FLONG PD_ENDSUBPATH = 0x02;
constexpr FLONG PD_RESETSTYLE = 0x04;
constexpr FLONG PD_CLOSEFIGURE = 0x08;
constexpr FLONG PD_BEZIERS = 0x10;

union FLOAT_LONG {
  FLOATL e;
  LONG l;
};

struct LINEATTRS {
  FLONG fl;
  ULONG iJoin;
  ULONG iEndCap;
  FLOAT_LONG elWidth;
  FLOATL eMiterLimit;
  ULONG cstyle;
  FLOAT_LONG* pstyle;
  FLOAT_LONG elStyleState;
};
constexpr FLONG LA_GEOMETRIC = 0x01;
constexpr FLONG LA_ALTERNATE = 0x02;
constexpr FLONG LA_STARTGAP = 0x04;
constexpr FLONG LA_STYLED = 0x08;

constexpr ULONG JOIN_ROUND = 0;
constexpr ULONG JOIN_BEVEL = 1;
constexpr ULONG JOIN_MITER = 2;
constexpr ULONG ENDCAP_ROUND = 0;
constexpr ULONG ENDCAP_SQUARE = 1;
constexpr ULONG ENDCAP_BUTT = 2;

constexpr ULONG FP_ALTERNATEMODE = 1;
constexpr ULONG FP_WINDINGMODE = 2;

// ---- text ----
struct GLYPHBITS {
  POINTL ptlOrigin;
  SIZEL sizlBitmap;
  BYTE aj[1];
};

union GLYPHDEF {
  GLYPHBITS* pgb;
  PATHOBJ* ppo;
};

struct GLYPHPOS {
  HGLYPH hg;
  GLYPHDEF* pgdf;
  POINTL ptl;
};

struct STROBJ {
  ULONG cGlyphs;
  FLONG flAccel;
  ULONG ulCharInc;
  RECTL rclBkGround;
  GLYPHPOS* pgp;  // every glyph with its bits, when one batch holds the whole string; else null
  LPWSTR pwszOrg;
};
constexpr FLONG SO_FLAG_DEFAULT_PLACEMENT = 0x00000001;
constexpr FLONG SO_HORIZONTAL = 0x00000002;

struct FONTOBJ {
  ULONG iUniq;
  ULONG iFace;
  ULONG cxMax;
  FLONG flFontType;
  ULONG_PTR iTTUniq;
  ULONG_PTR iFile;
  SIZEL sizLogResPpi;
  ULONG ulStyleSize;
  PVOID pvConsumer;
  PVOID pvProducer;
};
constexpr FLONG FO_TYPE_RASTER = 0x01;
constexpr FLONG FO_TYPE_DEVICE = 0x02;
constexpr FLONG FO_TYPE_TRUETYPE = 0x04;
constexpr FLONG FO_GRAY16 = 0x00010000;

// ---- blending and gradients ----
struct BLENDFUNCTION {
  BYTE BlendOp;
  BYTE BlendFlags;
  BYTE SourceConstantAlpha;
  BYTE AlphaFormat;
};
struct BLENDOBJ {
  BLENDFUNCTION BlendFunction;
};
constexpr BYTE AC_SRC_OVER = 0x00;
constexpr BYTE AC_SRC_ALPHA = 0x01;

struct TRIVERTEX {
  LONG x;
  LONG y;
  USHORT Red;
  USHORT Green;
  USHORT Blue;
  USHORT Alpha;
};
struct GRADIENT_RECT {
  ULONG UpperLeft;
  ULONG LowerRight;
};
struct GRADIENT_TRIANGLE {
  ULONG Vertex1;
  ULONG Vertex2;
  ULONG Vertex3;
};
constexpr ULONG GRADIENT_FILL_RECT_H = 0;
constexpr ULONG GRADIENT_FILL_RECT_V = 1;
constexpr ULONG GRADIENT_FILL_TRIANGLE = 2;

// Stretching modes.
constexpr ULONG BLACKONWHITE = 1;
constexpr ULONG WHITEONBLACK = 2;
constexpr ULONG COLORONCOLOR = 3;
constexpr ULONG HALFTONE = 4;

// ---- window objects ----
struct WNDOBJ {
  CLIPOBJ coClient;  // the window's visible client region
  PVOID pvConsumer;
  RECTL rclClient;
  SURFOBJ* psoOwner;
};
using WNDOBJCHANGEPROC = void (*)(WNDOBJ* pwo, FLONG fl);

// EngCreateWnd flags.
constexpr FLONG WO_RGN_CLIENT_DELTA = 0x0001;
constexpr FLONG WO_RGN_CLIENT = 0x0002;
constexpr FLONG WO_RGN_SURFACE_DELTA = 0x0004;
constexpr FLONG WO_RGN_SURFACE = 0x0008;
constexpr FLONG WO_RGN_UPDATE_ALL = 0x0010;
constexpr FLONG WO_RGN_WINDOW = 0x0020;
constexpr FLONG WO_DRAW_NOTIFY = 0x0040;
constexpr FLONG WO_SPRITE_NOTIFY = 0x0080;
constexpr FLONG WO_RGN_DESKTOP_COORD = 0x0100;

// Change notifications.
constexpr FLONG WOC_RGN_CLIENT_DELTA = 0x0001;
constexpr FLONG WOC_RGN_CLIENT = 0x0002;
constexpr FLONG WOC_RGN_SURFACE_DELTA = 0x0004;
constexpr FLONG WOC_RGN_SURFACE = 0x0008;
constexpr FLONG WOC_CHANGED = 0x0010;
constexpr FLONG WOC_DELETE = 0x0020;
constexpr FLONG WOC_DRAWN = 0x0040;
constexpr FLONG WOC_SPRITE_OVERLAP = 0x0080;
constexpr FLONG WOC_SPRITE_NO_OVERLAP = 0x0100;

// EngCreateWnd's answer when the window is already tracked by another consumer.
#define WNDOBJ_ALREADY_TRACKED (reinterpret_cast<WNDOBJ*>(~ULONG_PTR{0}))

// EngControlSprites
constexpr FLONG ECS_TEARDOWN = 0x01;
constexpr FLONG ECS_REDRAW = 0x02;

// ---- driver objects ----
struct DRIVEROBJ;
using FREEOBJPROC = BOOL (*)(DRIVEROBJ* pDriverObj);
struct DRIVEROBJ {
  PVOID pvObj;
  FREEOBJPROC pFreeProc;
  HDEV hdev;
  DHPDEV dhpdev;
};

// ---- engine events: pKEvent is what kernel-mode code (the video port) waits on or sets ----
struct ENG_EVENT {
  PKEVENT pKEvent;
  FLONG fFlags;
};
using PEVENT = ENG_EVENT*;

// ---- device capabilities ----
using LDECI4 = LONG;
struct CIECHROMA {
  LDECI4 x;
  LDECI4 y;
  LDECI4 Y;
};
struct COLORINFO {
  CIECHROMA Red;
  CIECHROMA Green;
  CIECHROMA Blue;
  CIECHROMA Cyan;
  CIECHROMA Magenta;
  CIECHROMA Yellow;
  CIECHROMA AlignmentWhite;
  LDECI4 RedGamma;
  LDECI4 GreenGamma;
  LDECI4 BlueGamma;
  LDECI4 MagentaInCyanDye;
  LDECI4 YellowInCyanDye;
  LDECI4 CyanInMagentaDye;
  LDECI4 YellowInMagentaDye;
  LDECI4 CyanInYellowDye;
  LDECI4 MagentaInYellowDye;
};
static_assert(sizeof(COLORINFO) == 120);

struct GDIINFO {
  ULONG ulVersion;
  ULONG ulTechnology;
  ULONG ulHorzSize;
  ULONG ulVertSize;
  ULONG ulHorzRes;
  ULONG ulVertRes;
  ULONG cBitsPixel;
  ULONG cPlanes;
  ULONG ulNumColors;
  ULONG flRaster;
  ULONG ulLogPixelsX;
  ULONG ulLogPixelsY;
  ULONG flTextCaps;
  ULONG ulDACRed;
  ULONG ulDACGreen;
  ULONG ulDACBlue;
  ULONG ulAspectX;
  ULONG ulAspectY;
  ULONG ulAspectXY;
  LONG xStyleStep;
  LONG yStyleStep;
  LONG denStyleStep;
  POINTL ptlPhysOffset;
  SIZEL szlPhysSize;
  ULONG ulNumPalReg;
  COLORINFO ciDevice;
  ULONG ulDevicePelsDPI;
  ULONG ulPrimaryOrder;
  ULONG ulHTPatternSize;
  ULONG ulHTOutputFormat;
  ULONG flHTFlags;
  ULONG ulVRefresh;
  ULONG ulBltAlignment;
  ULONG ulPanningHorzRes;
  ULONG ulPanningVertRes;
  ULONG xPanningAlignment;
  ULONG yPanningAlignment;
  ULONG cxHTPat;
  ULONG cyHTPat;
  PBYTE pHTPatA;
  PBYTE pHTPatB;
  PBYTE pHTPatC;
  ULONG flShadeBlend;
  ULONG ulPhysicalPixelCharacteristics;
  ULONG ulPhysicalPixelGamma;
};
constexpr ULONG GDI_DRIVER_VERSION = 0x4000;
constexpr ULONG DT_RASDISPLAY = 1;
constexpr ULONG TC_RA_ABLE = 0x00002000;
constexpr ULONG PRIMARY_ORDER_CBA = 4;
constexpr ULONG HT_PATSIZE_4x4_M = 3;
constexpr ULONG HT_FORMAT_8BPP = 4;
constexpr ULONG HT_FLAG_ADDITIVE_PRIMS = 0x00000004;

struct DEVINFO {
  FLONG flGraphicsCaps;
  LOGFONTW lfDefaultFont;
  LOGFONTW lfAnsiVarFont;
  LOGFONTW lfAnsiFixFont;
  ULONG cFonts;
  ULONG iDitherFormat;
  USHORT cxDither;
  USHORT cyDither;
  HPALETTE hpalDefault;
  FLONG flGraphicsCaps2;
};

constexpr FLONG GCAPS_BEZIERS = 0x00000001;
constexpr FLONG GCAPS_ALTERNATEFILL = 0x00000004;
constexpr FLONG GCAPS_WINDINGFILL = 0x00000008;
constexpr FLONG GCAPS_COLOR_DITHER = 0x00000020;
constexpr FLONG GCAPS_OPAQUERECT = 0x00000100;
constexpr FLONG GCAPS_MONO_DITHER = 0x00000400;
constexpr FLONG GCAPS_ASYNCMOVE = 0x00001000;
constexpr FLONG GCAPS_DIRECTDRAW = 0x00004000;
constexpr FLONG GCAPS_PANNING = 0x00010000;
constexpr FLONG GCAPS_PALMANAGED = 0x00080000;
constexpr FLONG GCAPS_DITHERONREALIZE = 0x00200000;
constexpr FLONG GCAPS_GRAY16 = 0x01000000;
constexpr FLONG GCAPS2_CHANGEGAMMARAMP = 0x00000010;
constexpr FLONG GCAPS2_ALPHACURSOR = 0x00000020;

constexpr ULONG HS_DDI_MAX = 6;  // hatch patterns the engine offers in DrvEnablePDEV

// ---- the driver's entry-point table ----
using PFN = void (*)();  // any entry; cast to its own type before the call
struct DRVFN {
  ULONG iFunc;
  PFN pfn;
};
struct DRVENABLEDATA {
  ULONG iDriverVersion;
  ULONG c;
  DRVFN* pdrvfn;
};

constexpr ULONG INDEX_DrvEnablePDEV = 0;
constexpr ULONG INDEX_DrvCompletePDEV = 1;
constexpr ULONG INDEX_DrvDisablePDEV = 2;
constexpr ULONG INDEX_DrvEnableSurface = 3;
constexpr ULONG INDEX_DrvDisableSurface = 4;
constexpr ULONG INDEX_DrvAssertMode = 5;
constexpr ULONG INDEX_DrvOffset = 6;
constexpr ULONG INDEX_DrvResetPDEV = 7;
constexpr ULONG INDEX_DrvDisableDriver = 8;
constexpr ULONG INDEX_DrvCreateDeviceBitmap = 10;
constexpr ULONG INDEX_DrvDeleteDeviceBitmap = 11;
constexpr ULONG INDEX_DrvRealizeBrush = 12;
constexpr ULONG INDEX_DrvDitherColor = 13;
constexpr ULONG INDEX_DrvStrokePath = 14;
constexpr ULONG INDEX_DrvFillPath = 15;
constexpr ULONG INDEX_DrvStrokeAndFillPath = 16;
constexpr ULONG INDEX_DrvPaint = 17;
constexpr ULONG INDEX_DrvBitBlt = 18;
constexpr ULONG INDEX_DrvCopyBits = 19;
constexpr ULONG INDEX_DrvStretchBlt = 20;
constexpr ULONG INDEX_DrvSetPalette = 22;
constexpr ULONG INDEX_DrvTextOut = 23;
constexpr ULONG INDEX_DrvEscape = 24;
constexpr ULONG INDEX_DrvDrawEscape = 25;
constexpr ULONG INDEX_DrvSetPointerShape = 29;
constexpr ULONG INDEX_DrvMovePointer = 30;
constexpr ULONG INDEX_DrvLineTo = 31;
constexpr ULONG INDEX_DrvGetModes = 41;
constexpr ULONG INDEX_DrvDestroyFont = 43;
constexpr ULONG INDEX_DrvSynchronize = 54;
constexpr ULONG INDEX_DrvGetDirectDrawInfo = 59;
constexpr ULONG INDEX_DrvEnableDirectDraw = 60;
constexpr ULONG INDEX_DrvDisableDirectDraw = 61;
constexpr ULONG INDEX_DrvIcmSetDeviceGammaRamp = 67;
constexpr ULONG INDEX_DrvGradientFill = 68;
constexpr ULONG INDEX_DrvAlphaBlend = 71;
constexpr ULONG INDEX_DrvTransparentBlt = 74;
constexpr ULONG INDEX_DrvDeriveSurface = 85;
constexpr ULONG INDEX_LAST = 89;

// ---- pointer ----
constexpr FLONG SPS_CHANGE = 0x00000001;
constexpr FLONG SPS_ASYNCCHANGE = 0x00000002;
constexpr FLONG SPS_ANIMATESTART = 0x00000004;
constexpr FLONG SPS_ANIMATEUPDATE = 0x00000008;
constexpr FLONG SPS_ALPHA = 0x00000010;
constexpr ULONG SPS_ERROR = 0;
constexpr ULONG SPS_DECLINE = 1;
constexpr ULONG SPS_ACCEPT_NOEXCLUDE = 2;
constexpr ULONG SPS_ACCEPT_EXCLUDE = 3;
constexpr ULONG SPS_ACCEPT_SYNCHRONOUS = 4;

// ---- escapes and gamma ----
constexpr ULONG QUERYESCSUPPORT = 8;
constexpr ULONG IGRF_RGB_256BYTES = 0;
constexpr ULONG IGRF_RGB_256WORDS = 1;

// ---- engine service constants ----
constexpr FLONG FL_ZERO_MEMORY = 0x00000001;
constexpr FLONG FL_NONPAGED_MEMORY = 0x00000002;

enum ENG_DEVICE_ATTRIBUTE { QDA_RESERVED = 0, QDA_ACCELERATION_LEVEL = 1 };

// ---- entry points a display driver exports or lists in its table ----
using PFN_DrvEnableDriver = BOOL (*)(ULONG iEngineVersion, ULONG cj, DRVENABLEDATA* pded);
using PFN_DrvDisableDriver = void (*)();
using PFN_DrvEnablePDEV = DHPDEV (*)(DEVMODEW* pdm, LPWSTR pwszLogAddress, ULONG cPat, HSURF* phsurfPatterns,
                                     ULONG cjCaps, GDIINFO* pdevcaps, ULONG cjDevInfo, DEVINFO* pdi, HDEV hdev,
                                     LPWSTR pwszDeviceName, HANDLE hDriver);
using PFN_DrvCompletePDEV = void (*)(DHPDEV dhpdev, HDEV hdev);
using PFN_DrvDisablePDEV = void (*)(DHPDEV dhpdev);
using PFN_DrvResetPDEV = BOOL (*)(DHPDEV dhpdevOld, DHPDEV dhpdevNew);
using PFN_DrvEnableSurface = HSURF (*)(DHPDEV dhpdev);
using PFN_DrvDisableSurface = void (*)(DHPDEV dhpdev);
using PFN_DrvAssertMode = BOOL (*)(DHPDEV dhpdev, BOOL bEnable);
using PFN_DrvGetModes = ULONG (*)(HANDLE hDriver, ULONG cjSize, DEVMODEW* pdm);
using PFN_DrvEscape = ULONG (*)(SURFOBJ* pso, ULONG iEsc, ULONG cjIn, PVOID pvIn, ULONG cjOut, PVOID pvOut);
using PFN_DrvSetPalette = BOOL (*)(DHPDEV dhpdev, PALOBJ* ppalo, FLONG fl, ULONG iStart, ULONG cColors);
using PFN_DrvIcmSetDeviceGammaRamp = BOOL (*)(DHPDEV dhpdev, ULONG iFormat, LPVOID lpRamp);
using PFN_DrvSetPointerShape = ULONG (*)(SURFOBJ* pso, SURFOBJ* psoMask, SURFOBJ* psoColor, XLATEOBJ* pxlo,
                                         LONG xHot, LONG yHot, LONG x, LONG y, RECTL* prcl, FLONG fl);
using PFN_DrvMovePointer = void (*)(SURFOBJ* pso, LONG x, LONG y, RECTL* prcl);
using PFN_DrvCreateDeviceBitmap = HBITMAP (*)(DHPDEV dhpdev, SIZEL sizl, ULONG iFormat);
using PFN_DrvDeleteDeviceBitmap = void (*)(DHSURF dhsurf);

// Drawing entries (each has an Eng* fall-back of the same form).
using PFN_DrvBitBlt = BOOL (*)(SURFOBJ* psoTrg, SURFOBJ* psoSrc, SURFOBJ* psoMask, CLIPOBJ* pco, XLATEOBJ* pxlo,
                               RECTL* prclTrg, POINTL* pptlSrc, POINTL* pptlMask, BRUSHOBJ* pbo, POINTL* pptlBrush,
                               ROP4 rop4);
using PFN_DrvCopyBits = BOOL (*)(SURFOBJ* psoDest, SURFOBJ* psoSrc, CLIPOBJ* pco, XLATEOBJ* pxlo, RECTL* prclDest,
                                 POINTL* pptlSrc);
using PFN_DrvStretchBlt = BOOL (*)(SURFOBJ* psoDest, SURFOBJ* psoSrc, SURFOBJ* psoMask, CLIPOBJ* pco, XLATEOBJ* pxlo,
                                   COLORADJUSTMENT* pca, POINTL* pptlHTOrg, RECTL* prclDest, RECTL* prclSrc,
                                   POINTL* pptlMask, ULONG iMode);
using PFN_DrvTransparentBlt = BOOL (*)(SURFOBJ* psoDst, SURFOBJ* psoSrc, CLIPOBJ* pco, XLATEOBJ* pxlo, RECTL* prclDst,
                                       RECTL* prclSrc, ULONG iTransColor, ULONG ulReserved);
using PFN_DrvAlphaBlend = BOOL (*)(SURFOBJ* psoDest, SURFOBJ* psoSrc, CLIPOBJ* pco, XLATEOBJ* pxlo, RECTL* prclDest,
                                   RECTL* prclSrc, BLENDOBJ* pBlendObj);
using PFN_DrvGradientFill = BOOL (*)(SURFOBJ* psoDest, CLIPOBJ* pco, XLATEOBJ* pxlo, TRIVERTEX* pVertex, ULONG nVertex,
                                     PVOID pMesh, ULONG nMesh, RECTL* prclExtents, POINTL* pptlDitherOrg, ULONG ulMode);
using PFN_DrvTextOut = BOOL (*)(SURFOBJ* pso, STROBJ* pstro, FONTOBJ* pfo, CLIPOBJ* pco, RECTL* prclExtra,
                                RECTL* prclOpaque, BRUSHOBJ* pboFore, BRUSHOBJ* pboOpaque, POINTL* pptlOrg, MIX mix);
using PFN_DrvStrokePath = BOOL (*)(SURFOBJ* pso, PATHOBJ* ppo, CLIPOBJ* pco, XFORMOBJ* pxo, BRUSHOBJ* pbo,
                                   POINTL* pptlBrushOrg, LINEATTRS* plineattrs, MIX mix);
using PFN_DrvFillPath = BOOL (*)(SURFOBJ* pso, PATHOBJ* ppo, CLIPOBJ* pco, BRUSHOBJ* pbo, POINTL* pptlBrushOrg, MIX mix,
                                 FLONG flOptions);
using PFN_DrvLineTo = BOOL (*)(SURFOBJ* pso, CLIPOBJ* pco, BRUSHOBJ* pbo, LONG x1, LONG y1, LONG x2, LONG y2,
                               RECTL* prclBounds, MIX mix);
using PFN_DrvPaint = BOOL (*)(SURFOBJ* pso, CLIPOBJ* pco, BRUSHOBJ* pbo, POINTL* pptlBrushOrg, MIX mix);
using PFN_DrvRealizeBrush = BOOL (*)(BRUSHOBJ* pbo, SURFOBJ* psoTarget, SURFOBJ* psoPattern, SURFOBJ* psoMask,
                                     XLATEOBJ* pxlo, ULONG iHatch);
// Fills 64 ULONGs (an 8 x 8 pattern of device colours, row by row) and answers DCR_DRIVER, or answers DCR_SOLID.
using PFN_DrvDitherColor = ULONG (*)(DHPDEV dhpdev, ULONG iMode, ULONG rgb, ULONG* pul);
using PFN_DrvDestroyFont = void (*)(FONTOBJ* pfo);

// ---- engine services ----
// Surfaces
HSURF EngCreateDeviceSurface(DHSURF dhsurf, SIZEL sizl, ULONG iFormatCompat);
HBITMAP EngCreateBitmap(SIZEL sizl, LONG lWidth, ULONG iFormat, FLONG fl, PVOID pvBits);
HBITMAP EngCreateDeviceBitmap(DHSURF dhsurf, SIZEL sizl, ULONG iFormatCompat);
BOOL EngAssociateSurface(HSURF hsurf, HDEV hdev, FLONG flHooks);
SURFOBJ* EngLockSurface(HSURF hsurf);
void EngUnlockSurface(SURFOBJ* pso);
BOOL EngDeleteSurface(HSURF hsurf);

// Palettes
HPALETTE EngCreatePalette(ULONG iMode, ULONG cColors, ULONG* pulColors, FLONG flRed, FLONG flGreen, FLONG flBlue);
BOOL EngDeletePalette(HPALETTE hpal);
ULONG PALOBJ_cGetColors(PALOBJ* ppalo, ULONG iStart, ULONG cColors, ULONG* pulColors);

// Memory (blocks carry a pool tag; FL_ZERO_MEMORY zeroes them)
PVOID EngAllocMem(ULONG Flags, ULONG MemSize, ULONG Tag);
void EngFreeMem(PVOID Mem);

// Events (synchronization events: a set wakes one waiter)
BOOL EngCreateEvent(PEVENT* ppEvent);
BOOL EngDeleteEvent(PEVENT pEvent);
LONG EngSetEvent(PEVENT pEvent);
// TRUE when signalled; FALSE on time-out or for a bad event. pTimeOut: null waits for ever, negative is relative
// (100 ns units).
BOOL EngWaitForSingleObject(PEVENT pEvent, PLARGE_INTEGER pTimeOut);
// A user-mode event handle of the calling process, as an engine event; null when the handle is not an event.
PEVENT EngMapEvent(HDEV hDev, HANDLE hUserObject, PVOID Reserved1, PVOID Reserved2, PVOID Reserved3);
BOOL EngUnmapEvent(PEVENT pEvent);

// Time, processes, floating point, debugging
void EngQueryPerformanceCounter(LONGLONG* pPerformanceCount);
void EngQueryPerformanceFrequency(LONGLONG* pFrequency);
HANDLE EngGetCurrentProcessId();
HANDLE EngGetCurrentThreadId();
// With no buffer, the size a save needs; otherwise non-zero when the state was saved.
ULONG EngSaveFloatingPointState(PVOID pBuffer, ULONG cjBufferSize);
BOOL EngRestoreFloatingPointState(PVOID pBuffer);
void EngDebugPrint(PCHAR StandardPrefix, PCHAR DebugMessage, va_list ap);
// User memory of the calling process, readable and writable: STATUS_SUCCESS, else the failure (no exception).
NTSTATUS EngProbeForReadAndWrite(PVOID Address, SIZE_T Length, ULONG Alignment);

// Driver objects (cleaned up when their process ends)
HDRVOBJ EngCreateDriverObj(PVOID pvObj, FREEOBJPROC pFreeObjProc, HDEV hdev);
BOOL EngDeleteDriverObj(HDRVOBJ hdo, BOOL bCallBack, BOOL bLocked);
DRIVEROBJ* EngLockDriverObj(HDRVOBJ hdo);
BOOL EngUnlockDriverObj(HDRVOBJ hdo);

// Clip enumeration
ULONG CLIPOBJ_cEnumStart(CLIPOBJ* pco, BOOL bAll, ULONG iType, ULONG iDirection, ULONG cLimit);
BOOL CLIPOBJ_bEnum(CLIPOBJ* pco, ULONG cj, ULONG* pul);

// Window objects and sprites
WNDOBJ* EngCreateWnd(SURFOBJ* pso, HWND hwnd, WNDOBJCHANGEPROC pfn, FLONG fl, int iPixelFormat);
void EngDeleteWnd(WNDOBJ* pwo);
void WNDOBJ_vSetConsumer(WNDOBJ* pwo, PVOID pvConsumer);
ULONG WNDOBJ_cEnumStart(WNDOBJ* pwo, ULONG iType, ULONG iDirection, ULONG cLimit);
BOOL WNDOBJ_bEnum(WNDOBJ* pwo, ULONG cj, ULONG* pul);
BOOL EngControlSprites(WNDOBJ* pwo, FLONG fl);

// Devices
BOOL EngQueryDeviceAttribute(HDEV hdev, ENG_DEVICE_ATTRIBUTE devAttr, PVOID pvIn, ULONG ulInSize, PVOID pvOut,
                             ULONG ulOutSize);
// A request to the miniport behind hDevice. 0 on success (also ERROR_MORE_DATA copies its output), else the
// miniport's status.
DWORD EngDeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                         LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned);

// Drawing (the engine's software renderer; the rules are in sim/gdi/RENDERING.md). FALSE with the reason in
// the engine's refusals for a call it cannot draw; nothing is written outside the target surface and the clip.
BOOL EngBitBlt(SURFOBJ* psoTrg, SURFOBJ* psoSrc, SURFOBJ* psoMask, CLIPOBJ* pco, XLATEOBJ* pxlo, RECTL* prclTrg,
               POINTL* pptlSrc, POINTL* pptlMask, BRUSHOBJ* pbo, POINTL* pptlBrush, ROP4 rop4);
BOOL EngCopyBits(SURFOBJ* psoDest, SURFOBJ* psoSrc, CLIPOBJ* pco, XLATEOBJ* pxlo, RECTL* prclDest, POINTL* pptlSrc);
BOOL EngStretchBlt(SURFOBJ* psoDest, SURFOBJ* psoSrc, SURFOBJ* psoMask, CLIPOBJ* pco, XLATEOBJ* pxlo,
                   COLORADJUSTMENT* pca, POINTL* pptlHTOrg, RECTL* prclDest, RECTL* prclSrc, POINTL* pptlMask,
                   ULONG iMode);
BOOL EngTransparentBlt(SURFOBJ* psoDst, SURFOBJ* psoSrc, CLIPOBJ* pco, XLATEOBJ* pxlo, RECTL* prclDst, RECTL* prclSrc,
                       ULONG iTransColor, ULONG ulReserved);
BOOL EngAlphaBlend(SURFOBJ* psoDest, SURFOBJ* psoSrc, CLIPOBJ* pco, XLATEOBJ* pxlo, RECTL* prclDest, RECTL* prclSrc,
                   BLENDOBJ* pBlendObj);
BOOL EngGradientFill(SURFOBJ* psoDest, CLIPOBJ* pco, XLATEOBJ* pxlo, TRIVERTEX* pVertex, ULONG nVertex, PVOID pMesh,
                     ULONG nMesh, RECTL* prclExtents, POINTL* pptlDitherOrg, ULONG ulMode);
BOOL EngTextOut(SURFOBJ* pso, STROBJ* pstro, FONTOBJ* pfo, CLIPOBJ* pco, RECTL* prclExtra, RECTL* prclOpaque,
                BRUSHOBJ* pboFore, BRUSHOBJ* pboOpaque, POINTL* pptlOrg, MIX mix);
BOOL EngStrokePath(SURFOBJ* pso, PATHOBJ* ppo, CLIPOBJ* pco, XFORMOBJ* pxo, BRUSHOBJ* pbo, POINTL* pptlBrushOrg,
                   LINEATTRS* plineattrs, MIX mix);
BOOL EngFillPath(SURFOBJ* pso, PATHOBJ* ppo, CLIPOBJ* pco, BRUSHOBJ* pbo, POINTL* pptlBrushOrg, MIX mix,
                 FLONG flOptions);
BOOL EngLineTo(SURFOBJ* pso, CLIPOBJ* pco, BRUSHOBJ* pbo, LONG x1, LONG y1, LONG x2, LONG y2, RECTL* prclBounds,
               MIX mix);
BOOL EngPaint(SURFOBJ* pso, CLIPOBJ* pco, BRUSHOBJ* pbo, POINTL* pptlBrushOrg, MIX mix);

// Brushes: the driver's realization (DrvRealizeBrush, called once per brush; null when it refused) and the
// memory a realization lives in (1 byte to 64 KB, freed with the brush).
PVOID BRUSHOBJ_pvAllocRbrush(BRUSHOBJ* pbo, ULONG cj);
PVOID BRUSHOBJ_pvGetRbrush(BRUSHOBJ* pbo);
// The brush's colour as 0x00BBGGRR (solid brushes), else 0xFFFFFFFF.
ULONG BRUSHOBJ_ulGetBrushColor(BRUSHOBJ* pbo);

// Colour translation: the destination value of one source value (0xFFFFFFFF for an index past cEntries).
ULONG XLATEOBJ_iXlate(XLATEOBJ* pxlo, ULONG iColor);

// Paths: batches of points in 28.4 (PD_* flags), restartable; the bounds of every point.
void PATHOBJ_vEnumStart(PATHOBJ* ppo);
BOOL PATHOBJ_bEnum(PATHOBJ* ppo, PATHDATA* ppd);
void PATHOBJ_vGetBounds(PATHOBJ* ppo, RECTFX* prectfx);

// Strings: batches of glyphs with their bits, restartable; TRUE while more batches follow.
void STROBJ_vEnumStart(STROBJ* pstro);
BOOL STROBJ_bEnum(STROBJ* pstro, ULONG* pc, GLYPHPOS** ppgpos);

// Images (other kernel modules, by file name)
HANDLE EngLoadImage(LPWSTR pwszDriver);
PVOID EngFindImageProcAddress(HANDLE hModule, LPSTR lpProcName);
void EngUnloadImage(HANDLE hModule);

}  // extern "C"
