// The DirectDraw kernel interface: what the DirectDraw kernel layer and kernel-mode capture clients hand a
// display miniport's DirectDraw routines (vertical-sync callbacks, field skips, flips of the video-port and
// overlay surfaces, polarity and autoflip position). Our own declarations; records keep native pointers.
#pragma once

#include "win/types.h"

extern "C" {

constexpr ULONG DX_OK = 0;
constexpr ULONG DXERR_GENERIC = 0x80004005;
// DxGetTransferStatus: the transfer whose id is handed out ended without moving its lines.
constexpr ULONG DXERR_TRANSFER_FAILED = 0x80040201;

// Interrupt sources a client asks for, and the event bits its callback receives.
constexpr ULONG DDIRQ_DISPLAY_VSYNC = 0x1;
constexpr ULONG DDIRQ_BUSMASTER = 0x2;
constexpr ULONG DDIRQ_VPORT0_VSYNC = 0x4;

// A surface as the kernel layer describes it.
struct DX_SURFACE_DATA {
  ULONG caps;
  ULONG surfaceOffset;   // frame-buffer offset of the surface
  ULONG_PTR lockPointer;  // linear address a lock hands out
  ULONG width;
  ULONG height;
  LONG pitch;
  ULONG overlayFlags;
  ULONG overlayOffset;  // frame-buffer offset the overlay scans
  ULONG videoPortId;    // the port the surface belongs to
  ULONG fourCC;         // DX_FOURCC_VBI for VBI data
  ULONG bitCount;       // bits per pixel
};
constexpr ULONG DX_FOURCC_VBI = 'V' | ('B' << 8) | ('I' << 16) | (static_cast<ULONG>('D') << 24);

// The video port a surface belongs to.
struct DX_VIDEOPORT_DATA {
  ULONG portId;
  ULONG flags;
  ULONG originOffset;  // added to a surface offset to find the field in it
  ULONG height;
  ULONG vbiHeight;
};

using PDX_IRQ_CALLBACK = void (*)(PVOID CallbackData);
struct DDENABLEIRQINFO {
  ULONG sources;  // DDIRQ_* bits
  ULONG line;
  PDX_IRQ_CALLBACK callback;
  PVOID callbackData;  // its first dword receives the event bits
};

struct DX_IRQ_INFO {
  ULONG flags;  // 1: the miniport handles the interrupts
};
constexpr ULONG DX_IRQ_MANAGED = 1;

struct DX_SKIP_FIELD {
  DX_VIDEOPORT_DATA* videoPort;
  ULONG skipFlags;  // 1 skip the next field
};

struct DX_SET_STATE_IN {
  DX_SURFACE_DATA* surface;
  DX_VIDEOPORT_DATA* videoPort;
};
struct DX_SET_STATE_OUT {
  ULONG softwareAutoflip;
  ULONG surfaceIndex;
  ULONG vbiSurfaceIndex;
};

struct DX_LOCK_IN {
  DX_SURFACE_DATA* surface;
};
struct DX_LOCK_OUT {
  ULONG_PTR surfacePointer;
};

struct DX_FLIP_OVERLAY {
  DX_SURFACE_DATA* current;
  DX_SURFACE_DATA* target;
  ULONG flags;
};

constexpr ULONG DX_FLIP_VIDEO = 0x1, DX_FLIP_VBI = 0x2;
struct DX_FLIP_VIDEOPORT {
  DX_VIDEOPORT_DATA* videoPort;
  DX_SURFACE_DATA* current;
  DX_SURFACE_DATA* target;
  ULONG flags;  // DX_FLIP_VIDEO, DX_FLIP_VBI
};

struct DX_VIDEOPORT_IN {
  DX_VIDEOPORT_DATA* videoPort;
};
struct DX_POLARITY_OUT {
  ULONG polarity;
};
struct DX_AUTOFLIP_OUT {
  ULONG surfaceIndex;
  ULONG vbiSurfaceIndex;
};

// A capture client's copy of lines of a video-port surface into its own memory.
constexpr ULONG DDTRANSFER_CANCEL = 0x80;  // withdraw the transfer with this id
struct DDTRANSFERININFO {
  DX_SURFACE_DATA* surfaceData;
  ULONG startLine;
  ULONG endLine;
  ULONG_PTR transferId;  // the client's own id, handed back when the transfer finished
  ULONG transferFlags;   // DDTRANSFER_*
  PVOID destinationMdl;  // a mapped MDL
};
struct DDTRANSFEROUTINFO {
  ULONG bufferPolarity;  // the field the lines come from
};
struct DDGETTRANSFERSTATUSOUTINFO {
  ULONG_PTR transferId;  // of a finished transfer (DX_OK), or of one that failed (DXERR_TRANSFER_FAILED)
};

// The interface a display miniport offers the DirectDraw kernel layer, asked for through the video port.
constexpr GUID GUID_DxApi = {0x8A79BEF0, 0xB915, 0x11D0, {0x91, 0x44, 0x08, 0x00, 0x36, 0xD2, 0xEF, 0x02}};

// Every routine takes the interface context first: DX_OK or DXERR_GENERIC.
using PDX_ROUTINE = ULONG (*)(PVOID Context, PVOID Input, PVOID Output);
constexpr ULONG DXAPI_ROUTINES = 13;
// Places of the routines in the record.
constexpr ULONG DXAPI_GET_IRQ_INFO = 0, DXAPI_ENABLE_IRQ = 1, DXAPI_SKIP_NEXT_FIELD = 2, DXAPI_BOB_NEXT_FIELD = 3,
                DXAPI_SET_STATE = 4, DXAPI_LOCK = 5, DXAPI_FLIP_OVERLAY = 6, DXAPI_FLIP_VIDEOPORT = 7,
                DXAPI_GET_POLARITY = 8, DXAPI_GET_CURRENT_AUTOFLIP = 9, DXAPI_GET_PREVIOUS_AUTOFLIP = 10,
                DXAPI_TRANSFER = 11, DXAPI_GET_TRANSFER_STATUS = 12;
struct DXAPI_INTERFACE {
  USHORT Size;
  USHORT Version;
  PVOID Context;  // the miniport's device extension
  PVOID InterfaceReference;
  PVOID InterfaceDereference;
  // GetIrqInfo, EnableIrq, SkipNextField, BobNextField, SetState, Lock, FlipOverlay, FlipVideoPort,
  // GetPolarity, GetCurrentAutoflip, GetPreviousAutoflip, Transfer, GetTransferStatus
  PDX_ROUTINE routines[DXAPI_ROUTINES];
};
constexpr USHORT DXAPI_INTERFACE_SIZE = sizeof(DXAPI_INTERFACE);

}  // extern "C"
