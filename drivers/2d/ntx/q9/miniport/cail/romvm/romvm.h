// The command-table interpreter of the ASIC initialization library: runs the numbered byte-code tables of
// a command-table ("VELD") video ROM on the library's copy of the image, finds the master tables and data
// tables, and reads the data tables the library uses. It touches the hardware only through the access
// routines its caller hands over, so it knows nothing of the library's context.
//
// The image is device data: every table, operand, jump, work-space, parameter-space and data-block access
// is checked against the image, the table and the spaces before use, and a run is bounded by an
// instruction budget, a stall budget and a call depth. Every frame is released on every exit.
#pragma once

#include "win/types.h"

extern "C" {

// ---- results ----
constexpr ULONG CAIL_VM_OK = 0;
constexpr ULONG CAIL_VM_FAILED = 1;             // helpers: a data table or the image is missing
constexpr ULONG CAIL_VM_INVALID = 5;            // helpers: no image or a null record
constexpr ULONG CAIL_VM_TABLE_MISSING = 110;    // request: the called table is absent
constexpr ULONG CAIL_VM_TABLE_REVISION = 112;   // request: the table's format revision is above 2
// Interpreter results (above 16 every one stops the run at once).
constexpr ULONG CAIL_VM_ERR_OPCODE = 129;       // opcode 0 or above 102, a shift to a PLL or memory
                                                // controller, a mask whose source is not an immediate
constexpr ULONG CAIL_VM_ERR_UNSUPPORTED = 130;  // repeat, post code, beep, save and restore register
constexpr ULONG CAIL_VM_ERR_NO_TABLE = 131;     // a called table is absent
constexpr ULONG CAIL_VM_ERR_LOCATION = 134;     // an invalid location type
constexpr ULONG CAIL_VM_ERR_NO_FRAME = 135;     // a frame could not be allocated, or calls nest too deep
constexpr ULONG CAIL_VM_ERR_SWITCH_WIDTH = 136; // a switch case width other than 1, 2 or 4 bytes
constexpr ULONG CAIL_VM_ERR_BOUNDS = 137;       // a table, operand, jump or space access outside its limits
constexpr ULONG CAIL_VM_ERR_DIVIDE = 138;       // a division by zero
constexpr ULONG CAIL_VM_ERR_BUDGET = 139;       // the instruction or stall budget ran out
constexpr ULONG CAIL_VM_ERR_ACCESS = 140;       // a configuration-space service failed

// ---- the hardware as the interpreter reaches it ----
// Register indices are dword indices in the register aperture. Indexed accesses reach frame-buffer byte
// offset x through the index/data registers 0 and 1 (index x OR 0x80000000). Configuration routines take
// the adapter's own configuration space, 256 bytes; they return 0 when every byte moved. The allocation
// routine returns 0 and a block of at least Size bytes; the interpreter asks for kind 8.
struct CAIL_VM_ACCESS {
  PVOID pvContext;        // handed back as the first argument of every routine
  ULONG ulRegisterCount;  // dword registers in the aperture; higher indices are refused
  ULONG (*pfnReadRegister)(PVOID Context, ULONG Index);
  VOID (*pfnWriteRegister)(PVOID Context, ULONG Index, ULONG Value);
  ULONG (*pfnReadIndexed)(PVOID Context, ULONG ByteOffset);
  VOID (*pfnWriteIndexed)(PVOID Context, ULONG ByteOffset, ULONG Value);
  ULONG (*pfnReadPll)(PVOID Context, ULONG Index);
  VOID (*pfnWritePll)(PVOID Context, ULONG Index, ULONG Value);
  ULONG (*pfnReadMc)(PVOID Context, ULONG Index);
  VOID (*pfnWriteMc)(PVOID Context, ULONG Index, ULONG Value);
  ULONG (*pfnReadPciConfig)(PVOID Context, PVOID Buffer, ULONG Offset, ULONG Length, PULONG Moved);
  ULONG (*pfnWritePciConfig)(PVOID Context, PVOID Buffer, ULONG Offset, ULONG Length, PULONG Moved);
  ULONG (*pfnStall)(PVOID Context, ULONG Microseconds);
  ULONG (*pfnAllocMemory)(PVOID Context, ULONG Size, PVOID* Memory, ULONG Kind);
  ULONG (*pfnFreeMemory)(PVOID Context, PVOID Memory);
};

// Bounds of one run; a null record or a zero field takes the default.
struct CAIL_VM_LIMITS {
  ULONG ulMaxInstructions;      // CAIL_VM_DEFAULT_INSTRUCTIONS; each switch case looked at counts as one
  ULONG ulMaxStallMicroseconds; // CAIL_VM_DEFAULT_STALL_US, the sum of every delay of the run
  ULONG ulMaxDepth;             // CAIL_VM_MAX_DEPTH, frames alive at once (at most that many)
};
constexpr ULONG CAIL_VM_DEFAULT_INSTRUCTIONS = 1u << 20;
constexpr ULONG CAIL_VM_DEFAULT_STALL_US = 10u * 1000 * 1000;
constexpr ULONG CAIL_VM_MAX_DEPTH = 16;

constexpr ULONG CAIL_VM_FRAME_KIND = 8;       // allocation kind of frames and scratch blocks
constexpr ULONG CAIL_VM_PCI_CONFIG_SIZE = 256;
constexpr ULONG CAIL_VM_PLL_REGISTERS = 64;
constexpr ULONG CAIL_VM_PARAM_UNIT_MASK = 0x7C;  // byte 5 of a command table: parameter bytes
// Parameter area of the library's own runs: the caller's block at its start, room behind it for the
// parameter spaces of nested calls (each table moves the pointer by at most 0x7C bytes).
constexpr ULONG CAIL_VM_SCRATCH_SIZE = CAIL_VM_MAX_DEPTH * CAIL_VM_PARAM_UNIT_MASK;

// ---- the image ----
constexpr ULONG CAIL_VM_HEADER_POINTER = 0x48;     // ROM word: offset of the ROM header
constexpr ULONG CAIL_VM_HEADER_MASTER_COMMAND = 0x1E, CAIL_VM_HEADER_MASTER_DATA = 0x20;
constexpr ULONG CAIL_VM_HEADER_MIN_SIZE = 0x22;    // the header up to its master-table pointers
constexpr ULONG CAIL_VM_COMMAND_TABLES = 70, CAIL_VM_DATA_TABLES = 21;
constexpr ULONG CAIL_VM_TABLE_HEADER = 4;          // u16 size, u8 format revision, u8 content revision
constexpr ULONG CAIL_VM_CODE_START = 6;            // behind byte 4 (work units) and byte 5 (parameter bytes)

constexpr ULONG CAIL_VM_FIND_DATA = 0, CAIL_VM_FIND_COMMAND = 1, CAIL_VM_FIND_HEADER = 2;

// Finds the ROM header (kind 2), command table or data table `Index` (kinds 1, 0): its offset in the
// image, whose common header lies inside the image. 0 when found; 1 when the header, the master table or
// the entry is absent or lies outside the image, or the kind or index is out of range.
ULONG ulCailVmFindTable(const UCHAR* Rom, ULONG RomLength, ULONG Kind, ULONG Index, PULONG Offset);

// Revision word of command table `Index`: content revision << 16 OR format revision. 1 when the table is
// absent, 112 when its format revision is above 2, else 0.
ULONG ulCailVmGetTableRevision(const UCHAR* Rom, ULONG RomLength, ULONG Index, PULONG Revision);

// Parameter bytes command table `Index` declares (byte 5 AND 0x7C); 1 when the table is absent.
ULONG ulCailVmGetParamSpaceSize(const UCHAR* Rom, ULONG RomLength, ULONG Index, PULONG Bytes);

// Runs command table `Index` with the parameter space Params[0, ParamLength). 0 on success (also when the
// table is absent), else an interpreter result above 16. Null Limits takes the defaults.
ULONG ulCailVmRunTable(const UCHAR* Rom, ULONG RomLength, ULONG Index, PUCHAR Params, ULONG ParamLength,
                       const CAIL_VM_ACCESS* Access, const CAIL_VM_LIMITS* Limits);

// A run on behalf of a request, on table Index AND 0xFF: no image 5; the revision check (1, 112); then it runs
// with Block[0, BlockLength) copied into a zeroed scratch area of CAIL_VM_SCRATCH_SIZE bytes from the
// allocation service (so nested calls have parameter room) and copied back afterwards. Results: 0, an
// absent called table 110, every other failure 1.
ULONG ulCailVmExecuteRequest(const UCHAR* Rom, ULONG RomLength, ULONG Index, PVOID Block, ULONG BlockLength,
                             const CAIL_VM_ACCESS* Access, const CAIL_VM_LIMITS* Limits);

// ---- the data tables the library reads at initialization ----
struct CAIL_VM_ROM_DATA {
  ULONG ulHeaderSize;            // first word of the ROM header
  ULONG ulDefaultEngineClock;    // data table 4, u32 at +8 (10 kHz units)
  ULONG ulDefaultMemoryClock;    // data table 4, u32 at +12
  ULONG ulMaxEnginePllOutput;    // data table 4, u32 at +24
  ULONG ulMaxMemoryPllOutput;    // data table 4, u32 at +28
  ULONG ulMaxPixelPllOutput;     // data table 4, u16 at +72
  ULONG ulFirmwareFlags;         // data table 4, u16 at +80; bit 2 clear clears capability word 0 bit 2
  ULONG ulReferenceClock;        // data table 4, u16 at +82
  ULONG ulRomClockWord;          // data table 5, u16 at +4
  BOOL bDataTable2;              // data table 2 present: capability word 2 bit 1
  ULONG ulReservedRegionCount;   // data table 11 with content revision above 1: its 8-byte entries
  BOOL bFirmwareFlags;           // data table 4 is long enough to hold its flags at +80
};
constexpr ULONG CAIL_VM_DATA_CAPS2 = 2, CAIL_VM_DATA_FIRMWARE = 4, CAIL_VM_DATA_CLOCK = 5,
                CAIL_VM_DATA_FB_RESERVED = 11;
constexpr ULONG CAIL_VM_FIRMWARE_CAP0_BIT2 = 0x4;  // in ulFirmwareFlags

// Fills `Data` (zeroed first) with the fields the tables hold (a field past a table's size stays 0). 0;
// 1 when data table 4 or 5 is absent; 5 for a null image or record.
ULONG ulCailVmReadRomData(const UCHAR* Rom, ULONG RomLength, CAIL_VM_ROM_DATA* Data);

// Reserved frame-buffer region `Index`: entry Index of data table 11 for an index below `Count`
// (start := u32 at +0, size := u16 at +4 times 1024); else, for index 0 with no listed region and a
// memory size equal to the aperture, the last 4 KB of memory; else start and size all ones and 1.
ULONG ulCailVmGetReservedFbRegion(const UCHAR* Rom, ULONG RomLength, ULONG Count, ULONG Index,
                                  ULONG MemorySize, ULONG ApertureSize, PULONG Start, PULONG Size);

// The tables of the post: table 0 with {default engine clock, default memory clock} from data table 4
// (absent, or too short to hold both: 1), then on success table 57 with one zero dword. 0 or the first
// failing run's result.
ULONG ulCailVmRunPostTables(const UCHAR* Rom, ULONG RomLength, const CAIL_VM_ACCESS* Access,
                            const CAIL_VM_LIMITS* Limits);

// The bus-mode strap test: table 58 with one zero dword; *ByteZeroClear := byte 0 of it is still 0
// afterwards (only written on success). 0 or the run's result.
ULONG ulCailVmRunStrapTable(const UCHAR* Rom, ULONG RomLength, const CAIL_VM_ACCESS* Access,
                            const CAIL_VM_LIMITS* Limits, PBOOLEAN ByteZeroClear);

}  // extern "C"
