// External surfaces (services 93 to 99): surfaces described to outside clients through a 128-byte
// descriptor area whose address names them, kept per client-visible object. A record made for a surface of
// the module takes its state from the surface's life (shown or pending on a head, released or evicted); a
// record describing someone else's surface takes it from that surface's descriptor.
#pragma once

#include "cmm_objects.h"

constexpr ULONG CMM_ERR_NOT_FOUND = 216;
constexpr ULONG CMM_EXTERNAL_DESCRIPTOR = 8;  // answer code of create and describe
constexpr ULONG CMM_EXTERNAL_FOUND = 16;

// Foreign request flags the create translates.
constexpr ULONG CMM_EXTERNAL_HEAD_LOCATION = 0x100;  // in the memory a head shows from (location 7 or 8)

// The state codes: shown, released or evicted ("lost") and pending combine as bits 0, 1 and 2 of a
// descriptor, pending taking the place of lost.
constexpr ULONG CMM_EXTERNAL_STATE_SHOWN = 0x1, CMM_EXTERNAL_STATE_LOST = 0x2, CMM_EXTERNAL_STATE_PENDING = 0x4;
constexpr ULONG CMM_EXTERNAL_IDLE = 1;
constexpr ULONG CMM_EXTERNAL_SHOWN = 2;
constexpr ULONG CMM_EXTERNAL_LOST = 3;
constexpr ULONG CMM_EXTERNAL_SHOWN_LOST = 4;
constexpr ULONG CMM_EXTERNAL_PENDING = 7;
constexpr ULONG CMM_EXTERNAL_SHOWN_PENDING = 8;
constexpr ULONG CMM_ExternalState(ULONG flBits) {
  return (flBits & CMM_EXTERNAL_STATE_PENDING) ? CMM_EXTERNAL_PENDING + (flBits & CMM_EXTERNAL_STATE_SHOWN)
                                               : (flBits & 3) + CMM_EXTERNAL_IDLE;
}
static_assert(CMM_ExternalState(0) == 1 && CMM_ExternalState(3) == 4 && CMM_ExternalState(6) == 7 &&
              CMM_ExternalState(5) == 8);

struct CMM_EXTERNAL_REQUEST {
  ULONG ulSize;  // at least CMM_EXTERNAL_REQUEST_SIZE
  ULONG hOwner;  // CMM_HCLIENT of the owning object
  ULONG_PTR ulValue8;  // 93: width; 94: descriptor address; 95: surface handle
  ULONG ulValue12;     // 93: height; 95: time stamp (low word)
  ULONG ulFormatIndex;
  ULONG flForeign;
  PVOID pvForeignDescriptor;  // 99
};
constexpr ULONG CMM_EXTERNAL_REQUEST_SIZE = sizeof(CMM_EXTERNAL_REQUEST);
struct CMM_EXTERNAL_ANSWER {
  ULONG ulCode;
  PVOID pvDescriptor;
};

// A surface someone else describes (service 99): its state bits (0 shown, 1 released or evicted, 2
// pending; bit 5 without bit 6 marks it), then its layout.
struct CMM_FOREIGN_SURFACE {
  ULONG flState;
  ULONG ulPitch;
  ULONG ulFormat;  // a format code of the module's table
  ULONG ulBytes;
};

struct CMM_EXTERNAL_SURFACE : CMM_OBJECT {
  CMM_EXTERNAL_SURFACE* pNext;
  CMM_EXTERNAL_SURFACE* pPrev;
  ULONG aulDescriptor[32];  // the area whose address names the record; its first word is 0x80
  ULONG flForeign;
  ULONG hSurface;
  ULONG ulPitch;
  ULONG ulFormat;
  ULONG ulBytes;
  ULONG ulState;  // 1 to 8, as of the last look
  LONGLONG llPendingStamp;  // the engine shows the surface once it passes this stamp
  BOOLEAN bForeign;   // describes a surface the module did not make
  BOOLEAN bWaiting;   // waits for the engine to pass the pending stamp
};

// The allocation request a create translates the foreign flags into; a head location is the one the
// pools of the device offer (7, else 8), none dropping the request for it.
void CMM_ExternalAllocRequest(const CMM_EXTERNAL_REQUEST* pRequest, ULONG hOwner, const CMM_POOL_MANAGER* pPools,
                              CMM_ALLOC_REQUEST* pOut);
// A surface becomes a head's pending display surface: the records naming it wait for the engine to pass
// the last stamp emitted so far.
void CMM_NoteExternalPending(CMM_DEVICE* pDevice, ULONG hSurface);
