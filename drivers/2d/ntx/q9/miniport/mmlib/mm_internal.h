// What the library's files share: the small services every part uses (registry, configuration space,
// ROM, time, addresses, registers) and the routines one part calls in another.
#pragma once

#include "inc/mmlib.h"
#include "win/dxapi.h"
#include "win/ks.h"
#include "win/video.h"

namespace mmlib {

// ---- registry: the name is subkey + "\" + value (the value alone without a subkey); the first function's key ----
constexpr ULONG kRegString = 1;  // REG_SZ: the result is narrowed to 8-bit characters in place
constexpr ULONG kRegBinary = 3;  // binary data or a DWORD
BOOL bMMReadRegistryExt(PVOID extension, const char* subkey, const char* name, ULONG type, PVOID buffer,
                        PULONG length);
BOOL bMMWriteRegistryExt(PVOID extension, const char* subkey, const char* name, ULONG type, const void* data,
                         ULONG length);
BOOL bMMReadRegistry(MM_CONTEXT* mm, const char* subkey, const char* name, ULONG type, PVOID buffer, PULONG length);
BOOL bMMWriteRegistry(MM_CONTEXT* mm, const char* subkey, const char* name, ULONG type, const void* data,
                      ULONG length);
// A DWORD value (exactly 4 bytes read); false when absent or unreadable.
bool ReadDword(MM_CONTEXT* mm, const char* subkey, const char* name, ULONG* value);
bool WriteDword(MM_CONTEXT* mm, const char* subkey, const char* name, ULONG value);
// A DWORD of the device key itself through the miniport's DWORD read with a default (flags 5).
ULONG ReadDeviceDword(MM_CONTEXT* mm, const char16_t* name, ULONG fallback, bool* read = nullptr);

BOOL bMMReadPciConfig(MM_CONTEXT* mm, PVOID buffer, ULONG offset, ULONG length);
BOOL bMMIsMemorySpaceEnabled(MM_CONTEXT* mm);
// False when any byte lies outside the ROM image.
BOOL bMMReadRom(MM_CONTEXT* mm, PVOID buffer, ULONG offset, ULONG length);
bool RomWord(MM_CONTEXT* mm, ULONG offset, ULONG* value);
bool RomByte(MM_CONTEXT* mm, ULONG offset, ULONG* value);
bool RomDword(MM_CONTEXT* mm, ULONG offset, ULONG* value);

ULONG ulMMGetTickMs();
void vMMGetSystemTime(PVOID time);
void vMMStall(ULONG microseconds);

BOOL bMMIsInFrameBuffer(MM_CONTEXT* mm, PVOID linear);
ULONGLONG ullMMGetBusAddress(MM_CONTEXT* mm, PVOID linear);
LONG lMMFrameBufferOffset(MM_CONTEXT* mm, ULONG_PTR value);
ULONGLONG ullMMCardAddress(MM_CONTEXT* mm, ULONG_PTR value);
BOOL bMMIsContextValid(MM_CONTEXT* mm);

// ---- registers of the window (dword indexes; bytes of the window for the I2C engine) ----
bool HasRegisters(const MM_CONTEXT* mm);
ULONG Reg(MM_CONTEXT* mm, ULONG index);
void SetReg(MM_CONTEXT* mm, ULONG index, ULONG value);
UCHAR RegByte(MM_CONTEXT* mm, ULONG offset);
void SetRegByte(MM_CONTEXT* mm, ULONG offset, UCHAR value);
// Polls until (register & mask) == value; false after 100 ms of virtual time.
bool WaitRegister(MM_CONTEXT* mm, ULONG index, ULONG mask, ULONG value);

// Runs a routine synchronized with the adapter's interrupt service: through the video port's
// synchronization, or directly when already inside it (above DISPATCH_LEVEL) or without an adapter.
BOOLEAN Synchronized(MM_CONTEXT* mm, PMINIPORT_SYNCHRONIZE_ROUTINE routine, PVOID context,
                     VIDEO_SYNCHRONIZE_PRIORITY priority = VpMediumPriority);

// Register 788 holds both the auxiliary trigger (bit 20) and the VIP host status (bit 4: a timed-out cycle,
// cleared by writing a one). Every change of it goes through here: read and written back in one step
// synchronized with the interrupt, so that no trigger or acknowledge of one side is lost to the other's
// stale copy, and bit 4 is written only when `set` holds it (the acknowledge of a timeout).
constexpr ULONG kRegHostStatus = MM_REG_AUX_TRIGGER, kHostTimedOut = 0x10;
void ModifyHostStatus(MM_CONTEXT* mm, ULONG clear, ULONG set);

// The system address of an MDL mapped for the system or describing non-paged pool; null for any other
// (the library never maps a client's pages itself).
PVOID MdlSystemAddress(PVOID mdl);

// The DPC-time callbacks of the internal registrations on the given physical bits of one register group
// (what the group's slot DPC runs); at DISPATCH_LEVEL.
void vMMRunSlotCallbacks(MM_CONTEXT* mm, ULONG group, ULONG pending);
// The register group and status bit of a logical source; false for one not present on this hardware.
bool bMMSourcePhysical(ULONG source, ULONG* group, ULONG* bit);

// ---- the device ids that turn capture off (flags 0x28) ----
bool IsCaptureLessDevice(USHORT deviceId);
constexpr USHORT kVideoPortStartDevice = 0x5A46;  // register 960's upper half selecting start value 2

// ---- hardware layer and tables ----
bool IsFamily50(const MM_CONTEXT* mm);
bool FirstSetReaders(const MM_CONTEXT* mm);
void vMMDetectFirstSet(MM_CONTEXT* mm, bool* found);
void vMMReadRomTables(MM_CONTEXT* mm);
void vMMReadClocks(MM_CONTEXT* mm, PULONG core, PULONG memory);
void vMMSaveHook(MM_CONTEXT* mm, ULONG type);
// Before a power-down (and the reset of a hang recovery), and after the power came back: the registers of
// the library the chip loses then (the video port's capture block, the level of GPIO pin 3 while a client
// holds it), saved and written back.
void vMMSavePowerRegisters(MM_CONTEXT* mm);
void vMMRestorePowerRegisters(MM_CONTEXT* mm);
void vMMWaitTransfersIdle(MM_CONTEXT* mm);
// The engine reads idle (engine 0 the frame-buffer engine, 1-4 the VIP channels).
bool bMMTransferEngineIdle(MM_CONTEXT* mm, ULONG engine);
void vMMResetCaptureRegister(MM_CONTEXT* mm);
BOOL bMMHasRomTable(MM_CONTEXT* mm);
void vMMVideoPortStartHook(MM_CONTEXT* mm);
void vMMVideoPortStopHook(MM_CONTEXT* mm);

// ---- configuration and detection ----
void vMMReadOptions(MM_CONTEXT* mm);
void vMMReadConfiguration(MM_CONTEXT* mm);
void vMMReadClockValues(MM_CONTEXT* mm, PULONG core, PULONG memory);
void vMMReadVirtualTables(MM_CONTEXT* mm, PULONG hwRevision, PULONG mmRevision, PULONG hwLength, PULONG mmLength,
                          PUSHORT clock);
BOOL bMMDetectHardware(MM_CONTEXT* mm, PULONG present, PUCHAR probe, PUSHORT decoder, PUSHORT firstCode,
                       PUSHORT secondCode, const UCHAR* parameters);
void vMMDetectHardware(MM_CONTEXT* mm);
BOOL bMMRestoreCondition(MM_CONTEXT* mm, ULONG condition);
constexpr ULONG kDetectParameterBytes = 34;  // the record MMQUERY_DETECT_HARDWARE passes at input +12

// ---- interfaces, I2C, GPIO, requests ----
BOOL bMMI2CSetup(MM_CONTEXT* mm);
UCHAR ulMMProbeDecoder(MM_CONTEXT* mm);
void vMMGpioSetup(MM_CONTEXT* mm);
void vMMTransferTestSetup(MM_CONTEXT* mm);
MM_CONTEXT* ContextOfDevice(PVOID deviceObject);
// The DirectDraw kernel interface record handed out for GUID_DxApi.
void vMMFillDxApi(MM_CONTEXT* mm, DXAPI_INTERFACE* record);
// The interface's capture transfers, and the move of transfers waiting for the other field (each
// video-port field; TRUE when one moved).
ULONG ulMMDxTransfer(PVOID extension, PVOID input, PVOID output);
ULONG ulMMDxGetTransferStatus(PVOID extension, PVOID reserved, PVOID output);
BOOL bMMMoveNextFieldTransfers(MM_CONTEXT* mm);
// After engine 0 moved on (a completion): transfers it could not start end failed, and a transfer waiting
// for room in its queue is submitted again.
void vMMDxTransfersSettle(MM_CONTEXT* mm);
// The polarity a transfer of the surface reports for its buffer (the window's current field, inverted
// for VBI data on most port layouts).
ULONG ulMMDxBufferPolarity(MM_CONTEXT* mm, const DX_SURFACE_DATA* surface);
// The same transfer for a caller inside the library (the capture stream). It may report the transfer
// ended (vMMCaptureStreamTransferDone) before it returns: the caller holds none of its locks.
ULONG ulMMDxTransferFor(MM_CONTEXT* mm, DDTRANSFERININFO* in, DDTRANSFEROUTINFO* out);
// The DirectDraw interrupt selection: the sources a client asks for, with its callback (null: none).
void vMMSelectDxInterrupts(MM_CONTEXT* mm, ULONG sources, PVOID callback, PVOID callbackData);
// The capture stream: set up at initialization; while it runs it takes the video-port fields and the
// completions of the transfers it started (by their client id).
void vMMCaptureStreamSetup(MM_CONTEXT* mm);
BOOL bMMCaptureStreamRunning(MM_CONTEXT* mm);
// A field of a library source with the autoflip surfaces it finished (video, VBI; none: out of range).
void vMMCaptureStreamField(MM_CONTEXT* mm, ULONG source, ULONG videoIndex, ULONG vbiIndex);
// A transfer of the stream finished: its buffer is full (moved), or it ended without moving its lines and
// the buffer goes back unused.
void vMMCaptureStreamTransferDone(MM_CONTEXT* mm, ULONG_PTR transferId, BOOL moved);
// The library's own video port: start from the capture stream's formats (TRUE when programmed), the
// check and programming of the current layout (a refusal stops capture and clears the port), stop.
BOOL bMMVideoPortStart(MM_CONTEXT* mm, const KS_VIDEOINFOHEADER* video, const KS_VBIINFOHEADER* vbi,
                       ULONG videoLines, ULONG vbiLines, ULONG fieldRate, ULONG unused, BOOL ntsc);
BOOL bMMVideoPortUpdate(MM_CONTEXT* mm);
BOOL bMMVideoPortStop(MM_CONTEXT* mm);

// A feature the context has switched off (or all of them).
inline bool FeatureOff(const MM_CONTEXT* mm, ULONG bit) { return (mm->flags & (bit | MMF_ALL)) != 0; }

// The interrupt service runs on this adapter: a state save parks its enable registers, the restore writes
// them back.
inline bool InterruptsInService(const MM_CONTEXT* mm) {
  return mm->attached && mm->registers && !FeatureOff(mm, MMF_INTERRUPTS);
}

// ---- the status switch ("OutDebugRegistry") ----
inline bool StatusValuesOn(const MM_CONTEXT* mm) { return mm->lib.options.outDebugRegistry != 0; }

}  // namespace mmlib

// Names the outside drivers know the library by.
extern "C" {
ULONG ulMMQueryInterface(PVOID MmContext, PVOID Query);
ULONG ulMMGetChildDescriptor(PVOID MmContext, PVOID EnumInfo, PULONG ChildType, PVOID Descriptor, PULONG UId,
                             PVOID Unused);
ULONG ulMMNotify(PVOID MmContext, ULONG Type);
ULONG ulMMPrivateRequest(PVOID MmContext, ULONG Code, PVOID RequestPacket);
ULONG ulMMGetTableByType(PVOID MmContext, ULONG Type, PVOID Buffer, PULONG Size);
ULONG ulMMGetTableRevision(PVOID MmContext, ULONG Type, PULONG Revision);
}
