// The OpenGL client requests of the display driver's OPENGL_CMD escape that the user-mode OpenGL driver
// sends for its sessions, pixel read-back, client objects, page-table mappings and register client.
//
// Every request starts with the 16-byte command header whose first dword names the request. Records
// that carry an address of the caller hold it as a native pointer, so their sizes are the build's own:
// the driver takes a request only when its input (and output, where there is one) is exactly the size
// named here.
#pragma once

#include <cstddef>

#include "win/types.h"

extern "C" {

struct OGL_CMD_HEADER {
  ULONG ulFunction;
  ULONG aulReserved[3];
};
static_assert(sizeof(OGL_CMD_HEADER) == 16);

constexpr ULONG OGLCMD_SESSION = 0x00010014;
constexpr ULONG OGLCMD_READ_PIXELS = 0x00010015;
constexpr ULONG OGLCMD_CLIENT_OBJECT = 0x00010016;
constexpr ULONG OGLCMD_MAP_OBJECT = 0x00010018;
constexpr ULONG OGLCMD_UNMAP_OBJECT = 0x00010019;
constexpr ULONG OGLCMD_REGISTER = 0x00010020;

// Sessions and the flip target: in and out.
constexpr ULONG OGL_SESSION_CREATE = 0;
constexpr ULONG OGL_SESSION_END = 1;
constexpr ULONG OGL_SESSION_NOP = 2;
constexpr ULONG OGL_SESSION_SET_FLIP = 3;
constexpr ULONG OGL_SESSION_DROP_FLIP = 4;
struct OGL_SESSION_REQUEST {
  OGL_CMD_HEADER hdr;
  ULONG ulSubCode;
  ULONG hAllocation;  // the flip target's allocation (set-flip)
  ULONG hHeap;        // and its heap
  ULONG ulKey;        // the session's key (create, end)
  ULONG cClients;     // out: the client count
};
constexpr ULONG OGL_SESSION_REQUEST_SIZE = sizeof(OGL_SESSION_REQUEST);
static_assert(OGL_SESSION_REQUEST_SIZE == 36);

// Pixel read-back: in only.
constexpr ULONG OGL_READ_SWAP_RB = 0x100;   // 32-bit pixels, bytes 0 and 2 exchanged; bottom-up
constexpr ULONG OGL_READ_BGR24 = 0x200;     // 3 bytes a pixel: byte 2, 1, 0; bottom-up
constexpr ULONG OGL_READ_COPY32 = 0x400;    // 32-bit pixels as they are; bottom-up
constexpr ULONG OGL_READ_RGB24 = 0x800;     // 3 bytes a pixel: byte 0, 1, 2; bottom-up
constexpr ULONG OGL_READ_BYTES = 0x1000;    // width counts bytes, copied as they are; bottom-up
constexpr ULONG OGL_READ_TOP_DOWN = 0x2000; // 32-bit pixels as they are; top-down
struct OGL_READ_PIXELS_REQUEST {
  OGL_CMD_HEADER hdr;
  LONG x;  // source point
  LONG y;
  ULONG cx;  // pixels, or bytes with OGL_READ_BYTES
  ULONG cy;  // rows
  ULONG flFormat;  // bits 8-15 choose the conversion
  PVOID pvDest;    // the caller's buffer
  ULONG lDestPitch;  // bytes
  ULONG ulControl;   // the engine's control word for the copy
  ULONG ulSrcPitchOffset;  // the source's pitch-offset word
};
constexpr ULONG OGL_READ_PIXELS_REQUEST_SIZE = sizeof(OGL_READ_PIXELS_REQUEST);

// Client objects and events: in and out.
constexpr ULONG OGL_CLIENT_ADD_OBJECT = 0;
constexpr ULONG OGL_CLIENT_DELETE_OBJECT = 1;
constexpr ULONG OGL_CLIENT_ADD_EVENT = 2;
constexpr ULONG OGL_CLIENT_DELETE_EVENT = 3;
struct OGL_CLIENT_OBJECT_REQUEST {
  OGL_CMD_HEADER hdr;
  ULONG ulSubCode;
  ULONG ulIndex;    // in (delete) and out (add)
  HANDLE hEvent;    // the caller's event (add-event)
  PVOID pvShared;   // the client's shared record (add-object); echoed out
};
constexpr ULONG OGL_CLIENT_OBJECT_REQUEST_SIZE = sizeof(OGL_CLIENT_OBJECT_REQUEST);

// The client's shared record: only its first and seventeenth dwords are the driver's business.
constexpr ULONG OGL_SHARED_RECORD_BYTES = 72;
constexpr ULONG OGL_SHARED_EVENT_INDEX = 0x3FFFFFFF;  // dword 0: an event entry's index
constexpr ULONG OGL_SHARED_SET_EVENT = 0x40000000;    // dword 0: set that event when its process ends
constexpr ULONG OGL_SHARED_SECOND_DWORD = 64;          // byte offset of the dword cleared with dword 0

// Page-table mappings: in and out.
constexpr ULONG OGL_PAGE_MAP_REGIONS = 1024;
struct OGL_MAP_REQUEST {
  OGL_CMD_HEADER hdr;
  ULONG_PTR ulReference;  // in: 0 the first time, then the driver's answer; out: the reference
  ULONG ulRegion;         // in: the 4 MB region (below OGL_PAGE_MAP_REGIONS)
  ULONG ulReserved;
  PVOID pvMapped;         // out: the mapped page-table page
};
constexpr ULONG OGL_MAP_REQUEST_SIZE = sizeof(OGL_MAP_REQUEST);
struct OGL_UNMAP_REQUEST {
  OGL_CMD_HEADER hdr;
  ULONG_PTR ulReference;
};
constexpr ULONG OGL_UNMAP_REQUEST_SIZE = sizeof(OGL_UNMAP_REQUEST);

// The register client: in and out.
struct OGL_REGISTER_REQUEST {
  OGL_CMD_HEADER hdr;
  ULONG ulSecond;  // out: 1 when the device has a second surface
};
constexpr ULONG OGL_REGISTER_REQUEST_SIZE = sizeof(OGL_REGISTER_REQUEST);
static_assert(OGL_REGISTER_REQUEST_SIZE == 20);

}  // extern "C"
