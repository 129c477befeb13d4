// Display-event clients: registration, unregistration and the notification every display change sends.
#pragma once

#include "tq_linkage.h"

#include "dal_requests.h"
#include "drv_events.h"
#include "tq_pdev.h"

constexpr ULONG TQ_CLIENT_SLOTS = 16;
constexpr ULONG TQ_SIGNAL_CLIENTS_SIZE = 32, TQ_SIGNAL_CLIENTS_KIND = 16, TQ_SIGNAL_CLIENTS_OUT = 8;

TQ_BEGIN_NAMES
// Calls every client whose mask meets ulEvents, in slot order, with the event's data.
void vNotifyDisplayEvent(PDEV* ppdev, ULONG ulEvents, ULONG ulControllerMask);
// The record of controller 1 (mask 1) or 2 (mask 2); TRUE when the display layer answered both requests.
BOOL bBuildControllerRecord(PDEV* ppdev, ULONG ulController, CONTROLLER_RECORD* pRecord);
// Display-layer reads of a controller's information, configuration and timing and of a display's
// information.
BOOL bDalGetControllerInfo(PDEV* ppdev, DAL_CONTROLLER_INFO_REPLY* pReply, ULONG ulController, ULONG ulView);
BOOL bDalGetControllerConfig(PDEV* ppdev, DAL_CONTROLLER_CONFIG* pReply, ULONG ulController, ULONG ulView);
BOOL bDalGetControllerTiming(PDEV* ppdev, DAL_CONTROLLER_TIMING_REPLY* pReply, ULONG ulController, ULONG ulView);
BOOL bDalGetDisplayInfo(PDEV* ppdev, DAL_DISPLAY_INFO_REPLY* pReply, ULONG ulDisplay, ULONG ulView);
// Request bodies (results 0-7 of the driver's private requests).
ULONG ulRegisterClient(PDEV* ppdev, ULONG cjIn, PVOID pvIn);
ULONG ulUnregisterClient(PDEV* ppdev, ULONG cjIn, PVOID pvIn);
// DRVREQ_SIGNAL_CLIENTS: payload exactly 32 with 16 in its second dword (else 1), output exactly 8 (not
// written). Event 0x40000 to the clients, then the display layer's power-state records to the memory
// manager (skipped when the display layer cannot give them).
ULONG ulSignalClients(PDEV* ppdev, ULONG cjIn, PVOID pvIn, ULONG cjOut, PVOID pvOut);
// Clears every slot's event mask (the client's module is going away).
void vClearClientMasks(PDEV* ppdev);
TQ_END_NAMES
