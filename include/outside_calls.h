// The display driver's call record for the 3D/DirectDraw module (DRIVER_CALLS): the driver's own
// callbacks, the engine services the module may use, and the memory-manager services bound for it.
//
// Every slot is pointer-sized and the slots keep their order; the first holds DRIVER_CALLS_SIZE_WORD
// whatever the build's slot width (modules check that word, not sizeof). The old set-calls entry gets
// the record from its second slot on.
#pragma once

#include <cstddef>

#include "drv_service_table.h"
#include "win/gditypes.h"
#include "win/types.h"

extern "C" {

constexpr ULONG DRIVER_CALLS_SIZE_WORD = 156;
constexpr ULONG DRIVER_CALLS_INTERFACE = 4;  // the version handed to the Ex set-calls entry
constexpr ULONG DRIVER_CALLS_SLOTS = 40;
constexpr ULONG DRIVER_CALLS_MM_SERVICES = 12;

// bQueryDriverObject kinds; the answer is written as one pointer-sized value.
constexpr ULONG DRVOBJ_3D_CONTEXT = 1;
constexpr ULONG DRVOBJ_ENGINE_DEVICE = 2;
constexpr ULONG DRVOBJ_MINIPORT = 3;
constexpr ULONG DRVOBJ_MODULE_DATA = 4;
constexpr ULONG DRVOBJ_STATUS = 5;
constexpr ULONG DRVOBJ_OTHER_HEAD = 6;
constexpr ULONG DRVOBJ_ANSWERED = 4;  // the result of a query that was answered (0 otherwise)

struct DRIVER_CALLS {
  ULONG_PTR ulSizeWord;                                  // DRIVER_CALLS_SIZE_WORD
  PVOID (*pfnGet3DContext)(PVOID pdev);
  ULONG (*Escape)(PVOID pdev, ULONG iEsc, ULONG cjIn, PVOID pvIn, ULONG cjOut, PVOID pvOut);
  ULONG_PTR aulZero1[3];
  PFN_FILL_SERVICE_TABLE pfnFillServiceTable;
  PVOID pfnEngAllocMem;
  PVOID pfnEngFreeMem;
  PVOID pfnEngDebugPrint;
  ULONG_PTR (*pfnGetPrimarySurface)(PVOID pdev);
  void (*pfnZero2)(PVOID, PVOID, PULONG pulOut);
  ULONG (*pfnZero16)(PVOID, PVOID, PVOID, PVOID, PVOID, PVOID, PVOID, PVOID pvOut);
  void (*pfnNop)(PVOID, PVOID, PVOID);
  ULONG (*pfnGetObjectFlags)(PVOID pvObject);
  PVOID (*pfnAllocMem)(PVOID pdev, ULONG cj);
  BOOL (*pfnFreeMem)(ULONG_PTR ulFlag, PVOID pv);
  HANDLE (*pfnGetMiniportHandle)(PVOID pdev);
  PVOID (*pfnGetModuleData)(PVOID pdev);
  void (*pfnSetModuleData)(PVOID pdev, PVOID pvValue);
  ULONG_PTR (*pfnGetPrimarySurface2)(PVOID pdev);
  ULONG (*ServiceEntry)(PVOID pso, ULONG iEsc, ULONG cjIn, PVOID pvIn, ULONG cjOut, PVOID pvOut);
  ULONG_PTR aulZero2[2];
  PVOID apfnMemoryManager[DRIVER_CALLS_MM_SERVICES];  // alloc/free memory, alloc/free/lock/describe surface,
                                                      // release blocks, restore, tiling, release registers,
                                                      // statistics, diagnostics
  PVOID pvSyncBlock;                                  // the driver-wide lock record
  PVOID pfnCaptureInitEntryPoints;                    // null when the capture module is barred or absent
  void (*pfnRetireSurfacesByKey)(PVOID pdev, ULONG_PTR ulKey);
  ULONG (*pfnQueryDriverObject)(PVOID pdev, ULONG ulKind, ULONG_PTR* pulOut);
};
static_assert(sizeof(DRIVER_CALLS) == DRIVER_CALLS_SLOTS * sizeof(PVOID));
static_assert(offsetof(DRIVER_CALLS, pfnFillServiceTable) == 6 * sizeof(PVOID));
static_assert(offsetof(DRIVER_CALLS, apfnMemoryManager) == 24 * sizeof(PVOID));
static_assert(offsetof(DRIVER_CALLS, pfnQueryDriverObject) == 39 * sizeof(PVOID));


// ---- capture module ----
// The record handed to the capture module's set-calls entry, built afresh for each per-device start.
struct CAPTURE_DEVICE_INFO;
struct CAPTURE_CALLS {
  PFN_FILL_SERVICE_TABLE pfnFillServiceTable;
  ULONG (*pfnEscapeDispatch)(PVOID pso, ULONG iEsc, ULONG cjIn, PVOID pvIn, ULONG cjOut, PVOID pvOut);
  PVOID pfnEngAllocMem;
  PVOID pfnEngFreeMem;
  PVOID (*pfnAllocMem)(PVOID pdev, ULONG cj);
  BOOL (*pfnFreeMem)(PVOID pdev, PVOID pv);
  ULONG (*pfnGetAdapterData)(PVOID pdev);
  BOOL (*pfnQueryCaptureInfo)(PVOID pdev, CAPTURE_DEVICE_INFO* pInfo);
  ULONG_PTR ulSizeWord;  // CAPTURE_CALLS_SIZE_WORD
};
constexpr ULONG CAPTURE_CALLS_SIZE_WORD = 32;
static_assert(offsetof(CAPTURE_CALLS, pfnQueryCaptureInfo) == 7 * sizeof(PVOID) &&
              offsetof(CAPTURE_CALLS, ulSizeWord) == 8 * sizeof(PVOID));

// What bQueryCaptureInfo fills (fields the caller does not get back are left as it set them).
struct CAPTURE_DEVICE_INFO {
  ULONG cjSize;                    // caller: CAPTURE_DEVICE_INFO_SIZE
  ULONG ulCallerWord;
  volatile ULONG* pulRegisters;    // the board's register block
  ULONG ulStat4;                   // word 4 of the device's statistics
  ULONG ulChipFamily;
  ULONG ulAsicValue;
  ULONG ulLibraryParam12;
  ULONGLONG ullMemorySize;         // frame-buffer size
  ULONG ulBusFlags;
  ULONG ulBusValue;
  ULONG flCpu;
  ULONG flCpu2;
  ULONG aulCpuWords[4];            // with flCpu2 bit 0x20
};
constexpr ULONG CAPTURE_DEVICE_INFO_SIZE = sizeof(CAPTURE_DEVICE_INFO);
// The module reads it in its 32-bit layout; past the register block's address the offsets move with it.
static_assert(offsetof(CAPTURE_DEVICE_INFO, pulRegisters) == 8 &&
              offsetof(CAPTURE_DEVICE_INFO, ulStat4) == 4 + sizeof(PVOID) + 4 &&
              offsetof(CAPTURE_DEVICE_INFO, ulLibraryParam12) == sizeof(PVOID) + 20 &&
              (sizeof(PVOID) != 4 ||
               (offsetof(CAPTURE_DEVICE_INFO, ullMemorySize) == 32 && offsetof(CAPTURE_DEVICE_INFO, ulBusFlags) == 40 &&
                offsetof(CAPTURE_DEVICE_INFO, flCpu) == 48 && offsetof(CAPTURE_DEVICE_INFO, aulCpuWords) == 56 &&
                CAPTURE_DEVICE_INFO_SIZE == 72)));

// Capture escapes the driver knows the answers of.
constexpr ULONG CAPTURE_ESCAPE_REFUSED = 0x900002;      // barred for the device, or no module
constexpr ULONG CAPTURE_ESCAPE_DESTROY = 0x900400;      // answered CAPTURE_ESCAPE_DESTROY_ME: the driver
constexpr ULONG CAPTURE_ESCAPE_DESTROY_ME = 0x900001;   // calls the module's destroy entry for the head

// ---- kernel OpenGL module ----
constexpr ULONG OPENGL_ESCAPE_NONE = 0x800002;          // no module serves the device
constexpr ULONG OPENGL_ESCAPE_DESTROY = 0x801000;       // answered 1: the driver destroys the module

// What the 3D module's describe entry writes about a DirectDraw surface into a zeroed record: field
// order kept, the CPU address a native pointer.
struct MODULE_SURFACE_DESC {
  ULONG ulSize;
  ULONG hSurface;
  ULONG flFlags;  // bits 0-2 the tiling kind; bit 0 engine-tiled, bit 1/2 display-tiled, bit 5 not local
  ULONG lPitch;   // bytes
  ULONG cxPitch;  // pixels
  ULONG cx;
  ULONG cy;
  ULONG cjPixel;
  ULONG cjSize;
  PVOID pvCpu;
  ULONG ulEngineOffset;
  ULONG ulDisplayOffset;
  ULONG aulReserved[6];
};

// The stretch request of the 3D module's stretch entry: the source rectangle drawn onto the destination
// rectangle inside each listed clip rectangle (no list: the whole destination rectangle), the source
// sampled at the nearest texel. Surfaces are named by engine offset, pitch in pixels, rows and engine
// format code. Rotation hands a quarter turn with the mapping of its routine; a plain stretch none.
// Field order kept; the clip list is a native pointer, so the record's size is GDI3D_STRETCH_REQUEST_SIZE.
struct GDI3D_STRETCH_SURFACE {
  ULONG ulOffset;    // engine offset
  ULONG ulTiled;     // tiled flag
  ULONG ulTileMode;  // tiling mode
  RECTL rcl;         // in the surface's pixels
  ULONG cxPitch;     // pixels
  ULONG cyRows;      // rows (a multiple of 8 when tiled)
  ULONG ulFormat;    // engine format code
};
struct GDI3D_STRETCH_REQUEST {
  ULONG cjSize;  // GDI3D_STRETCH_REQUEST_SIZE
  GDI3D_STRETCH_SURFACE src;
  GDI3D_STRETCH_SURFACE dst;
  ULONG cClip;           // rectangles at prclClip
  const RECTL* prclClip;
  ULONG ulSampling;      // GDI3D_SAMPLE_NEAREST
  ULONG ulVideoBase;     // the engine offset of video memory's first byte (surface offsets less it: bytes into it)
  ULONG aulReserved1[1];
  ULONG ulDirection;     // GDI3D_DIRECTION_*
  ULONG ulTurn;          // GDI3D_TURN_*: how destination pixels map into the source
  ULONG aulReserved2[2];
};
constexpr ULONG GDI3D_STRETCH_REQUEST_SIZE = sizeof(GDI3D_STRETCH_REQUEST);
constexpr ULONG GDI3D_SAMPLE_NEAREST = 1;
constexpr ULONG GDI3D_DIRECTION_STRETCH = 0, GDI3D_DIRECTION_FROM_SCREEN = 1, GDI3D_DIRECTION_TO_SCREEN = 2;
// Destination pixel (left + j, top + i) of a W x H destination takes, from a source starting at (x, y):
// none: the stretch's scaling; 90: (x + i, y + W - 1 - j); 180: (x + W - 1 - j, y + H - 1 - i);
// 270: (x + H - 1 - i, y + j).
constexpr ULONG GDI3D_TURN_NONE = 0, GDI3D_TURN_90 = 1, GDI3D_TURN_180 = 2, GDI3D_TURN_270 = 3;
constexpr ULONG GDI3D_MAX_CLIP_RECTS = 4096;  // a longer list is refused
static_assert(offsetof(GDI3D_STRETCH_REQUEST, dst) == 44 && offsetof(GDI3D_STRETCH_REQUEST, cClip) == 84);

// The blend request of the 3D module's alpha entry: the source rectangle blended onto the destination
// rectangle (sampled as a colour-on-colour stretch when the sizes differ) inside each listed clip rectangle
// (no list: the whole destination rectangle), with the constant alpha and, when bPerPixel is set, the
// 32-bpp source's own premultiplied alpha. Surfaces as in the stretch request (rows: the surface's height).
// Field order kept; the clip list is a native pointer, so the size is AA_ALPHA_REQUEST_SIZE.
struct AA_ALPHA_REQUEST {
  ULONG cjSize;  // AA_ALPHA_REQUEST_SIZE
  GDI3D_STRETCH_SURFACE src;
  GDI3D_STRETCH_SURFACE dst;
  ULONG bPerPixel;
  ULONG ulConstantAlpha;  // 0-255
  ULONG cClip;
  const RECTL* prclClip;
  ULONG ulOne;            // 1
  ULONG ulVideoBase;      // as in the stretch request
  ULONG aulReserved[2];
};
constexpr ULONG AA_ALPHA_REQUEST_SIZE = sizeof(AA_ALPHA_REQUEST);
static_assert(offsetof(AA_ALPHA_REQUEST, bPerPixel) == 84 && offsetof(AA_ALPHA_REQUEST, cClip) == 92);

// The gradient request of the 3D module's gradient entry: a rectangle shaded across (mode 0) or down
// (mode 1) between two vertices, its corners ordered top-left then bottom-right with each colour on its
// side, or a triangle (mode 2) of three vertices, filled inside each listed clip rectangle (no list: all of
// the shape). Field order kept; the clip list and the vertices are native pointers, so the size is
// AA_GRADIENT_REQUEST_SIZE.
struct TRIVERTEX;
struct AA_GRADIENT_REQUEST {
  ULONG cjSize;  // AA_GRADIENT_REQUEST_SIZE
  ULONG ulOffset;
  ULONG ulTiled;
  ULONG ulTileMode;
  ULONG cxPitch;  // pixels
  ULONG cyRows;   // the surface's height
  ULONG ulFormat; // engine format code
  ULONG ulMode;   // GRADIENT_FILL_RECT_H, GRADIENT_FILL_RECT_V or GRADIENT_FILL_TRIANGLE
  ULONG cClip;
  const RECTL* prclClip;
  ULONG ulOne;    // 1
  const TRIVERTEX* pVertices;  // two (rectangles) or three (triangles)
  ULONG ulVideoBase;           // as in the stretch request
};
constexpr ULONG AA_GRADIENT_REQUEST_SIZE = sizeof(AA_GRADIENT_REQUEST);

// The anti-aliased text request of the 3D module's text entry: each glyph rectangle of the texture (16-bit
// coverage texels, a texel's high byte the alpha a) moves the destination pixels of its destination rectangle
// (of the same size) towards the foreground inside each listed clip rectangle (no list: everywhere):
// per 8-bit channel (d (255 - a) + f a + 127) / 255, d the background when the request is opaque; a texel
// of 0 leaves its pixel. Colours are 8-8-8 (5-6-5 pixels widened, fields to their top bits, and narrowed
// back by truncation). The texture is named by engine offset and its width and height in texels, the
// destination as in the stretch request. Field order kept; the lists are native pointers, so the size is
// AA_TEXT_REQUEST_SIZE.
struct AA_TEXT_REQUEST {
  ULONG cjSize;  // AA_TEXT_REQUEST_SIZE
  ULONG ulSrcOffset;  // engine offset of the texture
  ULONG aulZero[2];
  RECTL rclSrc;       // of the first glyph, or the whole texture
  ULONG cxTexture;    // texels a row
  ULONG cyTexture;    // rows
  ULONG ulDstOffset;
  ULONG ulDstTiled;
  ULONG ulDstTileMode;
  RECTL rclDst;       // of the first glyph, or of the composed image
  ULONG cxDstPitch;   // pixels
  ULONG cyDst;        // rows
  ULONG ulDstFormat;  // engine format code
  ULONG ulFore;       // 8-8-8
  ULONG bOpaque;
  ULONG ulBack;       // 8-8-8
  ULONG cClip;
  const RECTL* prclClip;
  ULONG cGlyphs;
  const RECTL* prclSrcGlyphs;  // in the texture
  const RECTL* prclDstGlyphs;
  ULONG ulZero;
  ULONG ulVideoBase;  // as in the stretch request
};
constexpr ULONG AA_TEXT_REQUEST_SIZE = sizeof(AA_TEXT_REQUEST);
constexpr ULONG AA_TEXT_MAX_GLYPHS = 1024;  // glyph rectangles of one request; more are refused
static_assert(offsetof(AA_TEXT_REQUEST, rclDst) == 52 && offsetof(AA_TEXT_REQUEST, cClip) == 92);

}  // extern "C"
