// The error recorder: the last 100 error codes each module of the miniport reported, with their times,
// kept as a ring of registry values under "ZELeRecord\eRecord_NN" of the adapter's device key. A module
// is the top byte of its codes; the multimedia library is module 0x01, the TV-out object 0x84.
#pragma once

#include "win/types.h"

extern "C" {

constexpr ULONG EREC_MODULE_LIBRARY = 0x01;
constexpr ULONG EREC_MODULE_TV = 0x84;
constexpr ULONG EREC_MODULE_SLOTS = 15;
constexpr ULONG EREC_RING_ENTRIES = 100;
constexpr ULONG EREC_PENDING_REPORTS = 32;  // reports made above passive level, waiting to be written

// Results of the entry points.
constexpr ULONG EREC_OK = 0;
constexpr ULONG EREC_INVALID = 87;
constexpr ULONG EREC_NO_CONTEXT = 4100;
constexpr ULONG EREC_UNKNOWN_MODULE = 4101;
constexpr ULONG EREC_WRITE_FAILED = 4102;

// An error code: bits 31-24 the module, 23-16 the area, 15-0 the error number.
typedef ULONG EREC_CODE;

// Codes the multimedia library reports.
constexpr EREC_CODE EREC_MM_I2C_SETUP = 0x0125100F;
constexpr EREC_CODE EREC_MM_ROM_TABLE = 0x01251000;
constexpr EREC_CODE EREC_MM_VIP_READ = 0x01251006;
constexpr EREC_CODE EREC_MM_VIP_WRITE = 0x0125100D;

// Module 0x01 binds through the library context (its extension is used), module 0x84 with the device
// extension itself. A bound context is kept until the last module unregisters. Reports may come at any
// level, the interrupt service's included (one above passive level is written later); the other entries
// are called at passive level.
ULONG ulERecBindRegistry(ULONG ModuleId, PVOID Context);
ULONG ulERecSetRegistryContext(ULONG ModuleId, PVOID Context);
ULONG ulERecClearRegistryContext(ULONG ModuleId);
ULONG ulERecReadEnable();
ULONG ulERecGetState();
ULONG ulERecFindModule(ULONG ModuleId, PULONG Slot);
ULONG ulERecRegisterModule(ULONG ModuleId);
ULONG ulERecUnregisterModule(ULONG ModuleId);
ULONG ulERecLogError(EREC_CODE Code);
ULONG ulERecLog(EREC_CODE Code);
ULONG ulERecResumeIndex(ULONG Slot);
// Writes the reports made above passive level (kept until a passive-level writer comes); does nothing
// above passive level. The multimedia library calls it where its entries return to a passive caller.
void vERecFlushPending();
// The ring position of a module's slot (tests and the demo report); 0xFFFFFFFF for a bad slot.
ULONG ulERecRingIndex(ULONG Slot);
// Forgets every binding, registration and ring position (a new miniport load).
void vERecReset();

}  // extern "C"
