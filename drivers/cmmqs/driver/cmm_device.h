// The device of a chip (shared by both heads), its client list and its clients.
#pragma once

#include "cmm_handles.h"
#include "cmm_miniport.h"
#include "cmm_object.h"
#include "cmm_options.h"
#include "cmmqs_services.h"
#include "qs_state.h"

struct CMM_POOL_MANAGER;
struct CMM_SURFACE_MANAGER;
struct CMM_CLIENT_OBJECT;
struct CMM_MODULE;

struct CMM_CLIENT_LIST : CMM_OBJECT {
  CMM_CLIENT* pFirst;
  CMM_CLIENT* pLast;
  ULONG ulCount;
  CMM_CLIENT* apCurrent[2];   // heads 1 and 2
  CMM_CLIENT* apPrevious[2];
};

struct CMM_CLIENT : CMM_OBJECT {
  CMM_CLIENT* pNext;
  CMM_CLIENT* pPrev;
  PVOID pvDriverContext;
  HDEV hdevEngine;
  ULONG hShown;    // display surfaces of the head (services 39, 40)
  ULONG hPending;
  ULONG_PTR ulShownValue;
  ULONG_PTR ulPendingValue;
  ULONG ulHead;    // 1 or 2
  // The displays the client's view covers (bit 0 head 1, bit 1 head 2; 0 until the display driver
  // says): the head selector of the overlay and of a tiling change, the display word of a display program.
  ULONG ulHeadSelector;
  // The rotation of the client's view (1 and 3 turn it on its side): the display value of the display
  // parameters; CMM_DISPLAY_VALUE_KEEP until one is given.
  ULONG ulRotation;
  LONG alDisplayRect[4];
  CMM_CLIENT_OBJECT* pHandleObject;
  ULONG ulAccelerationLevel;
  struct CMM_SURFACE* pRetainedDisplay;  // the display surface it freed while it was shown
  // The overlay it owns: its surface, flags (bit 0 registers set up, bit 1 enabled, bit 2 shown), the
  // colour key and the surface's 2D datatype.
  struct CMM_SURFACE* pOverlay;
  ULONG flOverlay;
  ULONG ulOverlayKey;
  ULONG aulOverlayDatatype[2];
};

// One per chip, in a block of the miniport's memory (its root header names no heap and itself as device).
struct CMM_DEVICE : CMM_OBJECT {
  CMM_POOL_MANAGER* pPools;
  CMM_SURFACE_MANAGER* pSurfaces;
  CMM_CLIENT_LIST* pClients;
  CMM_HANDLE_TABLE ClientTable;  // CMM_HCLIENT
  CMM_CLIENT_OBJECT* pObjectFirst;  // the client table's object list
  CMM_CLIENT_OBJECT* pObjectLast;
  BOOLEAN bClientTable;
  QS_STATE* pQueue;
  CMM_OPTION_VALUES Options;
  MP_SYNC_BLOCK* pLock;
  BOOLEAN bOwnLock;
  CMM_DEVICE** ppSlot;
  CMM_HANDLES Handles;
  BOOLEAN bHandles;  // a miniport handle pair was given
  UCHAR ucEngineVariant;
  PVOID* ppSecondSlot;
  ULONG ulGranule;
  ULONG flOpen;
  ULONG ulChipFamily;
  ULONG ulDeviceId;
  ULONG ulDriverValue;
  // What the pools tell the recovery about the AGP window (filled when the pools are laid out).
  BOOLEAN bAgpPool;
  BOOLEAN bPciGartPool;
  ULONG ulAgpBase;
  ULONG ulAgpSize;
  ULONG ulHostBridgeGart;  // the memory pools' host-bridge GART word: the AGP window reaches 16 MB further
  // Sets the PCI GART up again after a recovery, when the layout made one (null: none made).
  void (*pfnRedoPciGart)(CMM_DEVICE* pDevice);
  // The loaded image that made the device. Its objects run that image's code and live on its heaps, so
  // only that image may open further clients on it (the chip's slot is shared by every module).
  const CMM_MODULE* pModule;
};

// The client shown on a head: the current client of head 1, else of head 2, else the previous client
// of head 1 (the client whose statistics go with a diagnostic block or a recovery).
CMM_CLIENT* CMM_DiagnosticClient(const CMM_DEVICE* pDevice);
