// External surfaces (services 93 to 99): surfaces described to outside clients through a 128-byte
// descriptor area whose address names them, kept per client-visible object.
#pragma once

#include "cmm_objects.h"

constexpr ULONG CMM_ERR_NOT_FOUND = 216;
constexpr ULONG CMM_EXTERNAL_DESCRIPTOR = 8;  // answer code of create and describe
constexpr ULONG CMM_EXTERNAL_FOUND = 16;

struct CMM_EXTERNAL_REQUEST {
  ULONG ulSize;  // at least CMM_EXTERNAL_REQUEST_SIZE
  ULONG hOwner;  // CMM_HCLIENT of the owning object
  ULONG_PTR ulValue8;  // 93: width; 94: descriptor address; 95: surface handle
  ULONG ulValue12;     // 93: height; 95: time stamp
  ULONG ulFormatIndex;
  ULONG flForeign;
  PVOID pvForeignDescriptor;  // 99
};
constexpr ULONG CMM_EXTERNAL_REQUEST_SIZE = sizeof(CMM_EXTERNAL_REQUEST);
struct CMM_EXTERNAL_ANSWER {
  ULONG ulCode;
  PVOID pvDescriptor;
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
  ULONG ulState;  // 1 to 8
  ULONG ulPendingStamp;
  BOOLEAN bForeign;   // describes a surface the module did not make
  BOOLEAN bShown;
  BOOLEAN bWaiting;
  BOOLEAN bUnavailable;  // released, evicted or pending
};

// The allocation request a create translates the foreign flags into.
void CMM_ExternalAllocRequest(const CMM_EXTERNAL_REQUEST* pRequest, ULONG hOwner, CMM_ALLOC_REQUEST* pOut);
