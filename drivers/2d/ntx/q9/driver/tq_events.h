// Display-event clients: registration, unregistration and the notification every display change sends.
#pragma once

#include "tq_linkage.h"

#include "drv_events.h"
#include "tq_pdev.h"

// Display-layer requests the notification reads (16-byte header {16, code, controller or display, view}).
constexpr ULONG TQ_DAL_ADAPTER_GET_POWER_STATE = 0x11000D;
constexpr ULONG TQ_DAL_ADAPTER_GET_POWER_STATE_INFO = 0x110019;
constexpr ULONG TQ_DAL_CONTROLLER_GET_INFO = 0x120001;
constexpr ULONG TQ_DAL_CONTROLLER_GET_CONFIG = 0x120002;
constexpr ULONG TQ_DAL_CONTROLLER_GET_TIMING = 0x12000A;
constexpr ULONG TQ_DAL_DISPLAY_GET_INFO = 0x130000;
constexpr ULONG TQ_DAL_INFO_REPLY_BYTES = 72;
constexpr ULONG TQ_DAL_INFO_FLAGS = 68;  // the information reply's flag word (bit 2 read)
constexpr ULONG TQ_DAL_CONFIG_REPLY_BYTES = 76;
constexpr ULONG TQ_DAL_CONFIG_FLAGS = 64;            // byte of the configuration reply's flag word
constexpr ULONG TQ_DAL_CONFIG_REFUSES_TILING = 0x3;  // interlaced or special timing, and bit 0
constexpr ULONG TQ_DAL_CONFIG_INTERLACED = 0x2;
constexpr ULONG TQ_DAL_CONFIG_QUERY = 0x4;
constexpr ULONG TQ_DAL_TIMING_REPLY_BYTES = 96;
constexpr ULONG TQ_DAL_DISPLAY_REPLY_BYTES = 32;
constexpr ULONG TQ_DAL_POWER_STATE_BYTES = 32;
constexpr ULONG TQ_CLIENT_SLOTS = 16;
constexpr ULONG TQ_SIGNAL_CLIENTS_SIZE = 32, TQ_SIGNAL_CLIENTS_KIND = 16, TQ_SIGNAL_CLIENTS_OUT = 8;

TQ_BEGIN_NAMES
// Calls every client whose mask meets ulEvents, in slot order, with the event's data.
void vNotifyDisplayEvent(PDEV* ppdev, ULONG ulEvents, ULONG ulControllerMask);
// The record of controller 1 (mask 1) or 2 (mask 2); TRUE when the display layer answered both requests.
BOOL bBuildControllerRecord(PDEV* ppdev, ULONG ulController, CONTROLLER_RECORD* pRecord);
// Display-layer reads of a controller's information, configuration and timing and of a display's
// information.
BOOL bDalGetControllerInfo(PDEV* ppdev, PVOID pvReply, ULONG ulController, ULONG ulView);
BOOL bDalGetControllerConfig(PDEV* ppdev, PVOID pvReply, ULONG ulController, ULONG ulView);
BOOL bDalGetControllerTiming(PDEV* ppdev, PVOID pvReply, ULONG ulController, ULONG ulView);
BOOL bDalGetDisplayInfo(PDEV* ppdev, PVOID pvReply, ULONG ulDisplay, ULONG ulView);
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
