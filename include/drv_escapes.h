// The display drivers' escapes as programs, the configuration tool and the outside modules send them
// (ExtEscape / DrvEscape codes), and the records those escapes carry. The single-head driver answers all
// of them; the spanning driver of a board array answers the array's three.
#pragma once

#include <cstddef>

#include "drv_requests.h"
#include "win/types.h"

constexpr ULONG ESC_QUERY_SUPPORT = 8;  // input: the escape code asked about (4 bytes)
constexpr ULONG ESC_SPAN_LAYOUT = 0xCCC;
constexpr ULONG ESC_GET_ARRAY_CONFIG = 0xCE0;  // output: the adapter's MP_ARRAY_CONFIG
constexpr ULONG ESC_SET_ARRAY_CONFIG = 0xCE1;  // input: an MP_ARRAY_CONFIG
constexpr ULONG ESC_SET_POWER_STATE = 0xFA0;   // input: the power state 1-4 (4 bytes)
constexpr ULONG ESC_DRIVER_PRESENT = 0x40001;
constexpr ULONG ESC_UNLOAD_3D_MODULE = 0xD0000;  // no buffers: the 3D module unloaded, or bound again
constexpr ULONG ESC_LOAD_3D_MODULE = 0xD0001;
constexpr ULONG OPENGL_CMD = 0x1100;      // input: an OGL_CMD_HEADER and its request (ogl_client.h)
constexpr ULONG OPENGL_GETINFO = 0x1101;  // input: a zero dword; output OPENGL_GETINFO_BYTES
constexpr ULONG WNDOBJ_SETUP = 0x1102;    // input: the window value; no output
constexpr ULONG OPENGL_GETINFO_BYTES = 532;
constexpr ULONG ESC_QUERY_SUPPORT_INPUT_SIZE = 4;
constexpr ULONG ESC_SET_POWER_STATE_INPUT_SIZE = 4;

// ESC_SPAN_LAYOUT's output: how the desktop divides into tiles (a split head's two halves, or the
// boards of an array).
struct SPAN_LAYOUT {
  ULONG cxDesktop;
  ULONG cyDesktop;
  ULONG cxTile;
  ULONG cyTile;
  ULONG cxOverlap;
  ULONG cyOverlap;
  ULONG cjPixel;  // bytes per pixel
  ULONG cColumns;
  ULONG cRows;
  ULONG ulZero;
  ULONG ulOne;
  ULONG ulRefresh;  // Hz
};
constexpr ULONG SPAN_LAYOUT_SIZE = sizeof(SPAN_LAYOUT);
static_assert(SPAN_LAYOUT_SIZE == 48 && offsetof(SPAN_LAYOUT, cxTile) == 8 && offsetof(SPAN_LAYOUT, cjPixel) == 24 &&
              offsetof(SPAN_LAYOUT, cColumns) == 28 && offsetof(SPAN_LAYOUT, cRows) == 32 &&
              offsetof(SPAN_LAYOUT, ulOne) == 40 && offsetof(SPAN_LAYOUT, ulRefresh) == 44);

// The head of every ESC_PRIVATE_REQUEST input; the request's own record follows it.
struct PRIVATE_ESCAPE_HEADER {
  ULONG ulSize;  // at least PRIVATE_ESCAPE_HEADER_SIZE (the whole input for a display-layer write)
  ULONG ulCode;  // the request; its upper bits name the family
  // The first parameter: a display-layer request's index; for the memory manager's family the
  // once-only marker (PRIVATE_RUN_ONCE asks, PRIVATE_RUN_DONE says it ran).
  ULONG ulParam1;
  // The second: the driver writes its view index here before it passes a display-layer request on; the
  // memory manager's stored result once the marker says it ran.
  ULONG ulParam2;
};
constexpr ULONG PRIVATE_ESCAPE_HEADER_SIZE = sizeof(PRIVATE_ESCAPE_HEADER);
static_assert(PRIVATE_ESCAPE_HEADER_SIZE == 16 && offsetof(PRIVATE_ESCAPE_HEADER, ulCode) == 4 &&
              offsetof(PRIVATE_ESCAPE_HEADER, ulParam1) == 8 && offsetof(PRIVATE_ESCAPE_HEADER, ulParam2) == 12);
constexpr ULONG PRIVATE_RUN_ONCE = 0xDEAD0000;
constexpr ULONG PRIVATE_RUN_DONE = 0xDEAD0001;

// DRVREQ_QUERY_SUPPORT: the header, then the request code asked about; result 0 when the driver serves it.
struct DRVREQ_SUPPORT_QUERY {
  PRIVATE_ESCAPE_HEADER Header;
  ULONG ulCode;
};
static_assert(sizeof(DRVREQ_SUPPORT_QUERY) == 20 && offsetof(DRVREQ_SUPPORT_QUERY, ulCode) == 16);

// A private request whose record follows the header directly.
template <class BODY>
struct PRIVATE_ESCAPE {
  PRIVATE_ESCAPE_HEADER Header;
  BODY Body;
};
static_assert(offsetof(PRIVATE_ESCAPE<DRVREQ_ROTATION>, Body) == PRIVATE_ESCAPE_HEADER_SIZE &&
              sizeof(PRIVATE_ESCAPE<DRVREQ_ROTATION>) == 80);
