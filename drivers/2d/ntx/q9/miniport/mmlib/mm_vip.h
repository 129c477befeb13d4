// The VIP service's records, codes and routines (the two client interfaces and what the library's own
// parts call).
#pragma once

#include "inc/mmlib.h"

// Request records of the two interfaces; the fields that carry addresses are pointer-sized.
struct MM_VIP_QUERY {
  ULONG function;      // MMVIP_QUERY, MMVIP_OPEN, MMVIP_CLOSE
  ULONG ids;           // device id in the low half, vendor id in the high half
  ULONG handle;        // open: in the caller's previous handle (or 0), out the new one; close: in
  ULONG capabilities;  // open: out
  ULONG status;
  ULONG secondIds;     // query: VIP register 4's high half in the low half, its low half in the high half
  ULONG reserved24[2];
  ULONG device;        // 0..3 (query and open)
};

struct MM_VIP_REQUEST {
  ULONG type;  // MMVIP_* request types
  ULONG reserved4;
  ULONG handle;
  ULONG flags;   // MMVIP_FLAG_* and the access width in bits 0-2
  ULONG status;  // MMVIP_STATUS_* or an access's answer
  ULONG value;   // single access: the value; other types: the routine value
  ULONG_PTR data;  // block: the MDL; deferred write: the value; reads and flatness: the address of a u32
  ULONG byteCount;
  ULONG address;    // VIP register, or FIFO port (at most 16); flatness: transfers to wait for
  ULONG waitLimit;  // 100-ns units; cancel: out 1 when the engine was idle
  PFN_MM_VIP_ROUTINE routine;
  ULONG id;
};

struct MM_VIP_FIND {
  ULONG function;  // 0 query, 1 open, 2 close
  ULONG ids;
  ULONG handle;
  ULONG reserved12;  // set to 0 by open
  ULONG reserved16;
  ULONG status;      // 3 on entry, 0 done, 1 not found or VIP off, 2 no free handle place
  ULONG reserved24;
  ULONG secondIdHigh;  // query
  ULONG reserved32;
  ULONG reserved36;
};

struct MM_VIP_OWNERSHIP {
  ULONG type;  // 3..12
  ULONG reserved4;
  ULONG handle;
  ULONG reserved12;
  ULONG lockOut;     // type 9
  ULONG status;      // 3 on entry; 0 done, 1 invalid, 3 refused, 5 busy, 6 shared buffer refused
  ULONG ownerState;  // as found on entry
  ULONG sharedLength;
  PVOID sharedBuffer;
};

constexpr ULONG MMVIP_QUERY = 1, MMVIP_OPEN = 2, MMVIP_CLOSE = 10;
constexpr ULONG MMVIP_READ = 3, MMVIP_WRITE = 4, MMVIP_READ_FIFO = 5, MMVIP_WRITE_FIFO = 6,
                MMVIP_INTERRUPT_ROUTINE = 7, MMVIP_CANCEL = 8, MMVIP_STATUS = 9, MMVIP_FLATNESS = 15,
                MMVIP_READ_INDIRECT = 16;
constexpr ULONG MMVIP_FLAG_BLOCK = 0x8, MMVIP_FLAG_NO_SINGLE_WRITE = 0x10, MMVIP_FLAG_FIFO_PORT = 0x20,
                MMVIP_FLAG_REGISTER = 0x40, MMVIP_FLAG_NO_DEFERRED = 0x80, MMVIP_FLAG_CANCEL_ROUTINE = 0x100,
                MMVIP_FLAG_WAIT = 0x200;
constexpr ULONG MMVIP_STATUS_QUEUED = 3, MMVIP_STATUS_OFF = 0x80000000, MMVIP_STATUS_INVALID = 0x80000001,
                MMVIP_STATUS_ARMED = 0x80000002, MMVIP_STATUS_NO_ROOM = 0x80000003,
                MMVIP_TIMED_OUT = 0x80000005, MMVIP_STATUS_NO_CAPABILITY = 0x80000007;
constexpr ULONG MMVIP_RESULT_NO_DEVICE = 0xC000000E, MMVIP_RESULT_BUSY = 0x80000011,
                MMVIP_RESULT_REFUSED = 0xC0000001;
constexpr ULONG MMVIP_CAPABILITIES = 0x13;
constexpr ULONG MMVIP_VERSION = 257;
constexpr ULONG MMVIP_INTERRUPT_SOURCE = 128;
constexpr ULONG MMVIP_ERROR_READ = 0x01251006, MMVIP_ERROR_WRITE = 0x0125100D;
// VIP-bus registers of a device (byte addresses on the VIP bus).
constexpr ULONG MMVIP_REG_ID = 0, MMVIP_REG_ID2 = 4, MMVIP_REG_INDIRECT_READY = 44,
                MMVIP_REG_INDIRECT_CONTROL = 788, MMVIP_REG_INDIRECT = 792;
constexpr ULONG MMVIP_INDIRECT_READY = 0x2000000;
// Chip registers of the FIFO channels (dword indexes).
constexpr ULONG MMVIP_REG_CHANNEL_BUSY = 644, MMVIP_REG_CHANNEL_RESET = 674, MMVIP_REG_CHANNEL_ADDRESS = 772,
                MMVIP_REG_CHANNEL_COUNT = 776, MMVIP_REG_CHANNEL_REMAINING = 780;
constexpr ULONG MMVIP_DELAYED_START = 0x4C455A;  // a FIFO request's status on entry: start when current
constexpr ULONG MMVIP_COPY_BUFFER_BYTES = 51200;
// The decoder that streams through the VIP FIFO memory: vendor and device id at its VIP register 0.
constexpr USHORT MMVIP_MAKER_VENDOR = 0x7E55, MMVIP_MAKER_DECODER = 0x0E30;

namespace mmlib {

BOOL bMMVipAvailable(MM_CONTEXT* mm);  // FALSE also sets flags 0x20
ULONG ulMMVipClockDivider(ULONG coreClockKhz);
// 1 done, MMVIP_TIMED_OUT, MMVIP_STATUS_INVALID for a width other than 1, 2 or 4.
ULONG ulMMVipRead(MM_CONTEXT* mm, ULONG device, BOOL fifo, ULONG address, ULONG width, PULONG value);
ULONG ulMMVipWrite(MM_CONTEXT* mm, ULONG device, BOOL fifo, ULONG address, ULONG width, ULONG value);
ULONG ulMMVipReadIndirect(MM_CONTEXT* mm, ULONG device, ULONG index, ULONG width, PULONG value);
void vMMVipRedetect(MM_CONTEXT* mm);
BOOL bMMVipSignalIsFlat(const SHORT* samples, ULONG count);

// The transfer service calls these with the FIFO slot as context.
void vMMVipTransferStarted(PVOID slot, PULONG id);
void vMMVipTransferDone(PVOID slot, PULONG id);
// *needed := 1 when the streaming decoder is on the VIP bus (memory negotiation then asks for the FIFO memory).
ULONG bMMVipNeedsFifoMemory(MM_CONTEXT* mm, PULONG needed);

ULONG ulMMVipQueryDevice(MM_CONTEXT* mm, MM_VIP_QUERY* query);
ULONG ulMMVipRequest(MM_CONTEXT* mm, MM_VIP_REQUEST* request);
ULONG ulMMVipFindDevice(MM_CONTEXT* mm, MM_VIP_FIND* find);
ULONG ulMMVipTransfer(MM_CONTEXT* mm, MM_VIP_OWNERSHIP* ownership);

}  // namespace mmlib
