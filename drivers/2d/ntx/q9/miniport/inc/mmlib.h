// The multimedia library as the miniport core calls it: memory negotiation records and entries.
//
// Lock order. The library's spin locks stand in levels; a lock is taken only while the locks held are of
// lower levels (two locks of one level are never held together, except a client's list locks, taken in
// list order):
//   1. the DirectDraw transfers' start lock; the VIP request lock (vipLock)
//   2. the DirectDraw transfers' slot lock; the VIP queue lock (vipQueueLock)
//   3. the transfer engines' queue lock
//   4. a client's DPC-time list locks; the interrupt table lock (tableLock)
//   5. the adapter's interrupt synchronization (VideoPortSynchronizeExecution), innermost
// A capture stream's ring lock, its field lock and its busy flag are taken with no other lock held, and
// nothing is taken under them.
// Nothing that leaves the library is called under its locks (bMMSyncClientCallback runs only the library's
// own steps under a list lock): a client's DPC-time callback, a VIP routine,
// a capture stream's completion and events, the DirectDraw callback and the registered client callback
// are called with none held (each may call the library again), as are the start and completion routines
// the transfer engines call and the DirectDraw transfer layer the capture stream submits to. A completion
// routine is called from the engines' completion DPC, or with none of the library's locks held by a path
// of the library that ends transfers (a VIP cancel once it let go of its locks, a power-up's catch-up),
// never inside a queue request of its requester (which may hold its own lock then): a transfer an idle
// engine cannot start is refused by its queue request instead.
// Interrupt-time callbacks run inside the interrupt service, synchronized with it above DISPATCH_LEVEL:
// from there a client may only trigger or query sources. An unregistration returns only once no call of
// its DPC-time callbacks is left to come: it waits for one another thread is making, so a client does
// not unregister while it holds what its own callback takes.
// A VIP cycle (a register read or write over the VIP bus) runs synchronized with the interrupt, so that a
// VIP read of the interrupt service never comes between the steps of a cycle in progress.
// The error recorder's lock is taken at HIGH_LEVEL under any of these (a report may come from any path)
// and nothing is taken under it; its writer's turn, held around its registry accesses, is taken only at
// passive level with no lock held: a report made under a lock is kept and written after it is let go.
#pragma once

#include <cstddef>

#include "mm_services.h"
#include "win/ke.h"
#include "win/ks.h"
#include "win/types.h"

extern "C" {

// One buffer the library asks for (kept in its context, linked in list order).
struct MM_MEMORY_ENTRY {
  ULONG ulReserved0;
  ULONG ulReserved4;
  MM_MEMORY_ENTRY* pNext;
  ULONG ulBusAddress;    // granted chip address (second address of the region), written by the miniport
  PVOID pvLinear;        // granted address (first address of the region), written by the miniport; null: none
  ULONG ulSize;          // MM_MEMORY_ENTRY_SIZE
  ULONG ulRequestId;
  ULONG ulKind;          // request: 0 lets the preferences decide, else the only candidate; reply: the kind granted
  ULONG ulLength;
  ULONG ulReserved36;
  UCHAR aucPreferences[8];  // candidate kinds in order; 0 ends
};
constexpr ULONG MM_MEMORY_ENTRY_SIZE = sizeof(MM_MEMORY_ENTRY);

// Memory kinds (bits of a candidate).
constexpr ULONG MM_KIND_PCIGART = 0x1;
constexpr ULONG MM_KIND_AGP = 0x2;
constexpr ULONG MM_KIND_FRAME_BUFFER = 0x4;

struct MM_MEMORY_REQUEST {
  ULONG ulSize;  // MM_MEMORY_REQUEST_SIZE
  ULONG ulFunction;
  ULONG ulCount;
  MM_MEMORY_ENTRY* pFirst;
};
constexpr ULONG MM_MEMORY_REQUEST_SIZE = sizeof(MM_MEMORY_REQUEST);
constexpr ULONG MMMEM_LIST_REQUESTS = 1;
constexpr ULONG MMMEM_ACCEPT = 2;
constexpr ULONG MMMEM_NOP = 3;

// Notification codes of the library's notify entry.
constexpr ULONG MMNOTIFY_BEFORE_MODE_SET = 1;
constexpr ULONG MMNOTIFY_AFTER_MODE_SET = 2;
constexpr ULONG MMNOTIFY_BEFORE_DISPLAY_CHANGE = 5;
constexpr ULONG MMNOTIFY_AFTER_DISPLAY_CHANGE = 6;
constexpr ULONG MMNOTIFY_BEFORE_POWER_DOWN = 7;
constexpr ULONG MMNOTIFY_AFTER_POWER_UP = 9;

// Entry points the library writes into the extension, in this order.
enum MM_ENTRY : ULONG { MM_ENTRY_QUERY_INTERFACE, MM_ENTRY_INTERRUPT, MM_ENTRY_CHILD_DESCRIPTOR, MM_ENTRY_NOTIFY, MM_ENTRY_PRIVATE_REQUEST };
using PFN_MM_NOTIFY = ULONG (*)(PVOID MmContext, ULONG Code);

// Sizes the library asks of the miniport (24 bytes; the caller sets the size field).
struct MM_SIZES {
  ULONG ulSize;  // MM_SIZES_SIZE
  ULONG ulContextBytes;
  ULONG ulBufferA;
  ULONG ulBufferB;
  ULONG ulGartBytes;   // default size of the multimedia window of the pooled GART
  ULONG ulSpareBytes;
};
constexpr ULONG MM_SIZES_SIZE = 24;
static_assert(sizeof(MM_SIZES) == MM_SIZES_SIZE);
constexpr ULONG MM_BUFFER_A_BYTES = 160016;
constexpr ULONG MM_BUFFER_B_BYTES = 80016;
constexpr ULONG MM_GART_BYTES = 0x400000;

// The library's interrupt layer: one slot per interrupt source.
constexpr ULONG MM_INTERRUPT_SOURCE_SLOTS = 59;
constexpr ULONG MM_NO_CLIENT_INDEX = 60;

// What every client callback of the interrupt layer receives (12 bytes).
struct MM_CALLBACK_RECORD {
  ULONG ulSourceId;   // logical source id
  ULONG ulCallCount;  // calls before this one
  ULONG ulHandle;
};
static_assert(sizeof(MM_CALLBACK_RECORD) == 12);
using PFN_MM_INTERRUPT_CALLBACK = void (*)(PVOID Context, MM_CALLBACK_RECORD* Record);

// A registration of one of the library's own users (always called from its group's DPC).
struct MM_INTERRUPT_SLOT {
  ULONG kind;  // 1 or 2; 0: empty
  PFN_MM_INTERRUPT_CALLBACK callback;
  ULONG handle;
  PVOID context;
  ULONG callCount;
};

constexpr ULONG MM_NODE_MODE_UNUSED = 255;
constexpr ULONG MM_NODE_MODE_EVERY_TIME = 1;

// A registration made through an interrupt request; lives in one of a client's six lists.
struct MM_INTERRUPT_NODE {
  ULONG kind;
  PFN_MM_INTERRUPT_CALLBACK callback;
  ULONG handle;
  PVOID context;
  ULONG callCount;
  ULONG mode;  // 1 call every time, 2 or 3 call once; MM_NODE_MODE_UNUSED on a free node
  ULONG done;
  MM_INTERRUPT_NODE* previous;
  MM_INTERRUPT_NODE* next;
};

constexpr ULONG MM_LIST_NODES = 3;
// Nodes from the head up to the first free one are in use; the free ones follow.
// A DPC-time list's calls in progress (one per list DPC of its group that may walk it at once): the node
// and the thread making the call (null: none), so that an unregistration returns only once no call of
// its nodes is left to come.
constexpr ULONG MM_LIST_WALKERS = 3;
struct MM_INTERRUPT_LIST {
  MM_INTERRUPT_NODE* head;
  MM_INTERRUPT_NODE* last;
  MM_INTERRUPT_NODE* firstFree;
  KSPIN_LOCK lock;
  MM_INTERRUPT_NODE nodes[MM_LIST_NODES];
  MM_INTERRUPT_NODE* calling[MM_LIST_WALKERS];
  PVOID callingThread[MM_LIST_WALKERS];
};

constexpr ULONG MM_CLIENT_SLOTS = 3;
constexpr ULONG MM_CLIENT_LISTS = 6;  // 0-2 interrupt time, 3-5 DPC time; highest priority first
constexpr ULONG MM_FIRST_DPC_LIST = 3;
struct MM_INTERRUPT_CLIENT {
  ULONG sourceId;     // logical source id
  ULONG enableCount;  // registrations that enabled the source
  MM_INTERRUPT_SLOT slots[MM_CLIENT_SLOTS];
  MM_INTERRUPT_LIST lists[MM_CLIENT_LISTS];
};

// The two register groups of interrupt sources (dword register indexes); a status bit clears on a 1.
constexpr ULONG MM_IRQ_GROUPS = 2;
constexpr ULONG MM_IRQ_ENABLE_REGISTER[MM_IRQ_GROUPS] = {0x10, 0x242};
constexpr ULONG MM_IRQ_STATUS_REGISTER[MM_IRQ_GROUPS] = {0x11, 0x243};
constexpr ULONG MM_SOURCE_GROUPS = 3;  // group numbers of logical source ids
constexpr ULONG MM_DPCS_PER_KIND = MM_LIST_WALKERS;

// A register value parked by a save and written back by the matching restore when its condition holds.
struct MM_PARKED_RESTORE {
  ULONG used;
  ULONG reg;
  ULONG mask;
  ULONG value;
  ULONG condition;
};

// The video-port window the capture side describes (window 0 is the one requests set).
struct MM_VIDEO_WINDOW {
  ULONG flags;
  ULONG surfaceCount;
  ULONG vbiSurfaceCount;
  ULONG parameter[2];
  ULONG state;
  ULONG lastSurface;
  ULONG lastVbiSurface;
  ULONG modeFlags;
};

// Behaviour switches read from the registry (kept values; "reported only" ones too).
struct MM_OPTIONS {
  ULONG outDebugRegistry;
  ULONG bmFixOverride;
  ULONG useFrameForDescriptor;
  ULONG useMemHandler;
  ULONG agpForDescriptor;
  ULONG vidMemForDescriptor;
  ULONG sysMemForDescriptor;
  ULONG agpForPhysicalList;
  ULONG memcpyBm;
  ULONG agpCopyForSpdif;
  ULONG agpCopyForVidCap;
  ULONG guiForVidDma;
  ULONG writeCombine;
  ULONG widthAndPitchAlways;
  ULONG noVipDuringModeChange;
  ULONG noBusMasterInVidMem;
  ULONG disableSwFlipFix;
  ULONG writeCombineFixDisabled;
  ULONG fieldOffset;
};

constexpr ULONG MM_HARDWARE_TABLE_BYTES = 40;
constexpr ULONG MM_MULTIMEDIA_TABLE_BYTES = 40;
constexpr ULONG MM_DECODER_ID_CHARS = 16;  // 15 characters and the terminator
constexpr ULONG MM_GPIO_SLOTS = 3;

struct MM_GPIO_SLOT {
  ULONG cookie;  // 0: free
  UCHAR pins;
};

// What a bus-master request's granted memory turned into.
struct MM_GRANTS {
  PVOID descriptorAgp;
  ULONG descriptorAgpBus;
  PVOID descriptorVideo;
  PVOID physicalLists;
  PVOID captureCopy;
  ULONG captureCopyLength;
  PVOID audioCopy;
  ULONG audioCopyLength;
  PVOID videoPortSurface;
  ULONG videoPortSurfaceLength;
  PVOID vipFifo;
  ULONG vipFifoLength;
  PVOID transferTest;
  ULONG transferTestLength;
};


// ---- bus-master transfers ----
using PFN_MM_TRANSFER_ROUTINE = void (*)(PVOID Context, PULONG TransferId);

// What every transfer user fills. The address fields are pointer-sized (a linear address or, below
// MM_XFER_OFFSET_LIMIT, a frame-buffer offset).
struct MM_TRANSFER_REQUEST {
  ULONG request;    // MMXFER_*
  ULONG id;         // out for queue; in for cancel and status
  ULONG result;     // MMXFER_RESULT_*
  ULONG mode;       // queue: MMXFER_MODE_* bits; query: capability word out; status: state out
  ULONG kind;       // exactly one MMXFER_KIND_* bit; query: supported kinds out
  PFN_MM_TRANSFER_ROUTINE completion;
  PFN_MM_TRANSFER_ROUTINE start;
  PVOID context;    // of both routines
  ULONG_PTR addressA;
  ULONG_PTR addressB;
  PVOID mdl;        // an MDL in place of the system-memory address
  ULONG byteCount;
  ULONG firstPitch;   // line mode: kind 2 the frame-buffer side, every other kind the system side
  ULONG secondPitch;  // line mode: kind 2 the system side, kind 1 the frame-buffer side
  ULONG lineLength;
};
constexpr ULONG MMXFER_QUERY = 1, MMXFER_QUEUE = 2, MMXFER_CANCEL = 4, MMXFER_STATUS = 8;
enum MMXFER_RESULT : ULONG {
  MMXFER_RESULT_DONE = 0,
  MMXFER_RESULT_INVALID = 1,
  MMXFER_RESULT_NO_CLIENT = 2,
  MMXFER_RESULT_QUEUE_FULL = 3,
  MMXFER_RESULT_ENGINES_OFF = 7,
};
constexpr ULONG MMXFER_KIND_TO_FB_B = 0x1;       // frame buffer at B, system at A or the MDL
constexpr ULONG MMXFER_KIND_FB_TO_SYSTEM = 0x2;  // frame buffer at A, system at B or the MDL
constexpr ULONG MMXFER_KIND_FIFO_READ0 = 0x80;   // 0x80 << c: FIFO read of channel c (engine c + 1)
constexpr ULONG MMXFER_KIND_FIFO_WRITE0 = 0x800; // 0x800 << c: FIFO write of channel c
constexpr ULONG MMXFER_CAPABILITY = 0x30013;
constexpr ULONG MMXFER_ALL_KINDS = 0x7F83;
constexpr ULONG MMXFER_MODE_PIECES = 0x1;
constexpr ULONG MMXFER_MODE_NOTIFY = 0x10000, MMXFER_MODE_NOTIFY2 = 0x20000;
constexpr ULONG MMXFER_MODE_START_WHEN_CURRENT = 0x10000000;
constexpr ULONG MMXFER_MODE_FIRST_PITCHED = 0x20000000, MMXFER_MODE_SECOND_PITCHED = 0x40000000;
constexpr ULONG MMXFER_MODE_DEFAULT = 0x10011;
constexpr ULONG MMXFER_STATE_QUEUED = 0x1000000, MMXFER_STATE_RUNNING = 0x2000000, MMXFER_STATE_DONE = 0x4000000,
                MMXFER_STATE_CANCELLED = 0x8000000, MMXFER_STATE_MASK = 0xF000000;
// A transfer the engine took but never ran (it could not start, or a reset of the chip dropped it): cancelled
// before it ran, neither running nor done, so that a status caller never takes it for one that moved data.
constexpr ULONG MMXFER_STATE_UNSTARTED = MMXFER_STATE_QUEUED | MMXFER_STATE_CANCELLED;
constexpr ULONG_PTR MM_XFER_OFFSET_LIMIT = 0x10000000;
constexpr ULONG MM_XFER_ENGINES = 5, MM_XFER_QUEUE_ENTRIES = 10, MM_XFER_LIST_SLOTS = 10;
constexpr ULONG MM_XFER_DESCRIPTOR_BYTES = 16000, MM_XFER_PHYSICAL_BYTES = 8000;
constexpr ULONG MM_XFER_MAX_PIECES = 1000;  // descriptors of one list, entries of one physical list
constexpr ULONG MM_XFER_FIRST_SEQUENCE = 0x544F;
constexpr ULONG MM_XFER_LAST_DESCRIPTOR = 0x80000000, MM_XFER_DIR_FIFO_READ = 0x4000000,
                MM_XFER_DIR_FIFO_WRITE = 0x8000000;
// Chip registers of the engines (dword indexes).
constexpr ULONG MM_REG_XFER_START = 488, MM_REG_XFER_START_GUI = 480, MM_REG_XFER_CHANNEL_START = 648;

struct MM_TRANSFER_ENTRY {
  ULONG id;  // 0 with flags 0: free
  ULONG_PTR engineAddress;
  ULONG_PTR systemAddress;
  PVOID mdl;
  ULONG byteCount;
  PFN_MM_TRANSFER_ROUTINE start;
  PFN_MM_TRANSFER_ROUTINE completion;
  PVOID context;
  ULONG flags;  // mode word with the state bits
  ULONG pitch;
  ULONG lineLength;
  ULONG secondPitch;
  ULONG sequence;  // within the engine
};

struct MM_TRANSFER_LIST_SLOT {
  ULONG flags;  // state, and the request's bits 0x10000 / 0x20000 / 0x10000000; 0 with id 0: free
  ULONG id;
  PFN_MM_TRANSFER_ROUTINE start;
  PFN_MM_TRANSFER_ROUTINE completion;
  PVOID context;
  PVOID physicalList;
  PVOID descriptors;
  ULONG descriptorBus;
  ULONG gartAddress;  // a temporary PCI-GART mapping of the system side (0: none)
  ULONG gartLength;
  PVOID gartKernel;
  ULONG untold;  // ended unstarted where its requester could not be told: the engines' DPC tells it
};

struct MM_TRANSFER_ENGINE {
  ULONG free;  // 1 idle, 0 running
  ULONG currentId;
  MM_TRANSFER_ENTRY queue[MM_XFER_QUEUE_ENTRIES];
  ULONG idleKicks;
  ULONG pending;    // completions to come
  ULONG kickGuard;  // 1: no kick in progress
  ULONG nextSequence;
};

struct MM_TRANSFER_BLOCK {
  ULONG sequence;
  ULONG capability;
  ULONG kinds;
  ULONG handles[6];  // sources 8, 0x20000200, 0x20000001, 0x20000002, 0x20000004, 0x20000008
  MM_TRANSFER_LIST_SLOT slots[MM_XFER_LIST_SLOTS];
  MM_TRANSFER_ENGINE engines[MM_XFER_ENGINES];
  KSPIN_LOCK queueLock;  // also the kicks' lock
  ULONG released;       // handle indexes unregistered for a power-down
  ULONG abandoned;      // starts given up because the engine never came ready
  ULONG initialized;
  KDPC tellDpc;  // tells requesters of transfers a queue request's kick could not start
};

// ---- VIP devices ----
// A client routine: (transfer id, routine value, event 1 finished / 2 cancelled / 0 flatness, bytes).
using PFN_MM_VIP_ROUTINE = void (*)(ULONG TransferId, ULONG Value, ULONG Event, ULONG Bytes);
constexpr ULONG MM_VIP_DEVICES = 4, MM_VIP_FIFO_SLOTS = 4, MM_VIP_QUEUE_ENTRIES = 10, MM_VIP_HANDLES = 6,
                MM_VIP_CHANNELS = 4, MM_VIP_CLIENTS = 4;

struct MM_VIP_SLOT {
  PVOID context;
  ULONG type;  // 5 read, 6 write
  ULONG port;
  PVOID mdl;
  ULONG byteCount;
  ULONG waitLimit;  // 100-ns units
  PFN_MM_VIP_ROUTINE routine;
  ULONG routineValue;
  ULONG state;  // MMVIP_SLOT_*
  ULONG id;
  ULONG channel;
  ULONG mode;  // 0 or 0x10000000 (delayed start)
  PVOID copyBuffer;
  ULONG kind;
};
constexpr ULONG MMVIP_SLOT_FREE = 0, MMVIP_SLOT_QUEUED = 1, MMVIP_SLOT_RUNNING = 2, MMVIP_SLOT_DONE = 3,
                MMVIP_SLOT_CANCELLED = 4;

struct MM_VIP_QUEUE_ENTRY {
  PVOID context;
  ULONG type;     // 5, 6 or 16 (15 for the flatness record)
  ULONG address;  // VIP register; the flatness record: transfers still to wait for
  ULONG_PTR data; // a write's value, else the address of the client's u32
  PFN_MM_VIP_ROUTINE routine;
  ULONG routineValue;
  ULONG pending;
  ULONG flags;
};

struct MM_VIP_DEVICE {
  USHORT deviceId;  // 0: no device
  USHORT vendorId;
  USHORT id2High;
  USHORT id2Low;
  MM_VIP_SLOT slots[MM_VIP_FIFO_SLOTS];
  MM_VIP_QUEUE_ENTRY queue[MM_VIP_QUEUE_ENTRIES];
  MM_VIP_QUEUE_ENTRY flatness;
  ULONG readPosition;
  ULONG writePosition;
};

struct MM_VIP_HANDLE {
  ULONG handle;  // 0: free
  ULONG device;
  PVOID routine;
  ULONG routineValue;
};

struct MM_VIP_STATE {
  ULONG vipCapabilities;
  ULONG vipInterruptHandle;
  MM_VIP_DEVICE vipDevices[MM_VIP_DEVICES];
  MM_VIP_HANDLE vipHandles[MM_VIP_HANDLES];
  ULONG vipChannelCount[MM_VIP_CHANNELS];
  ULONG vipClockDivider;
  KSPIN_LOCK vipLock;
  KSPIN_LOCK vipQueueLock;
  ULONG vipClients[MM_VIP_CLIENTS];
  ULONG vipHandleCounter;  // the last client handle given out (either interface)
  ULONG vipOwnerLock;
  ULONG vipOwner;
  ULONG vipOwnerState;
  PVOID vipSharedBuffer;
  ULONG vipSharedLength;
  ULONG initialized;
};

// Register-update lists: one list of register writes, applied at once, synchronized, or one per field.
constexpr ULONG MM_REGLIST_PAIRS = 16, MM_REGLIST_RING = 16;
struct MM_REGLIST_ENTRY {
  ULONG tag;    // field mode: bit 2 the alternate flip mode; counter mode: low 4 bits = first pair is a condition
  ULONG count;  // pairs to write (at most 16)
  ULONG pairs[MM_REGLIST_PAIRS][2];  // {register index, value}
};
static_assert(sizeof(MM_REGLIST_ENTRY) == 136);

struct MM_REGLIST_STATE {
  MM_REGLIST_ENTRY ring[MM_REGLIST_RING];
  ULONG length, readPosition, writePosition, queued, freeCount;
  MM_REGLIST_ENTRY last, beforeLast;  // field mode: the last two applied entries
  ULONG lastTags[3];                  // counter mode: the last three applied tags, newest first
  ULONG appliedCount;
  ULONG anyApplied;
  // field mode
  ULONG modeWord, addressOffset, spare, ringStart, ringEnd, wantedParity, flags;
  ULONG toggle, fieldCounter, synchronized, expectedParity;
  ULONG fieldHandle, fieldRegistered;
  ULONG vipHandle, vipDevice;
  // counter mode
  ULONG counterMode;
  ULONG snapshot;  // register 286 at the last apply
  ULONG applyPending;
  ULONG waitCount, waitLimit;
  MM_REGLIST_ENTRY tail;
  ULONG tailArmed, tailFields;
  ULONG controllers;  // 1 controller 1, 2 controller 2, 3 both
  ULONG applyOn;      // 1 or 2
  ULONG controllerHandle[2];
  ULONG resets;
};

// The DirectDraw kernel side: the sources a DirectDraw client asked for, its callback, and one internal
// interrupt handle per library source behind them.
constexpr ULONG MM_DX_SOURCES = 8;  // logical sources 0x1, 0x8, 0x100, 0x200, 0x400, 0x800, 0x1000, 0x2000
struct MM_DX_STATE {
  ULONG sources;  // DirectDraw interrupt bits now on
  PVOID callback;
  PVOID callbackData;
  ULONG handles[MM_DX_SOURCES];
  ULONG skipCount;         // 0..40
  ULONG consecutiveSkips;  // events dropped in a row; per adapter, so one board's skips never hold back another's
};

// The DirectDraw capture transfers: a client's transfers kept in submission order, started one at a
// time on engine 0, some waiting for the other field first, optionally staged through copy buffers.
constexpr ULONG MM_DXT_NEXT_FIELD_SLOTS = 4, MM_DXT_QUEUE_SLOTS = 10, MM_DXT_RECORDS = 10;
constexpr ULONG MM_DXT_COPY_BUFFER_BYTES = 691200;
constexpr ULONG MM_DXT_UNKNOWN = 255;
struct MM_DXT_SLOT {
  ULONG byteCount;
  ULONG_PTR clientId;
  PVOID mdl;
  ULONG sourceOffset;
  ULONG state;  // 0 free, MMXFER_STATE_QUEUED
  ULONG sequence;
  ULONG sourcePitch;
  ULONG lineBytes;
  ULONG destinationPitch;
  ULONG videoPortId;
};
struct MM_DXT_RECORD {
  ULONG engineId;
  ULONG_PTR clientId;
  ULONG state;   // 0 free, MMXFER_STATE_RUNNING, MMXFER_STATE_DONE
  ULONG failed;  // done without moving its lines: the engine refused it or could not start it
  ULONG startOrder;
  PVOID copyBuffer;   // the copy path's staging buffer of this record
  PVOID destination;  // the MDL's mapped address (copy path)
  ULONG byteCount;
  ULONG copyBytes;    // copy path: what the engine wrote into the staging buffer (lines at the client's pitch)
};
struct MM_DXT_STATE {
  ULONG available;  // MM_DXT_UNKNOWN, 0 no, 1 yes
  ULONG sequence;   // the next sequence a queued transfer gets
  ULONG startCounter;
  ULONG startOrder;
  ULONG completionCounter;
  MM_DXT_SLOT nextField[MM_DXT_NEXT_FIELD_SLOTS];
  MM_DXT_SLOT queue[MM_DXT_QUEUE_SLOTS];
  MM_DXT_RECORD records[MM_DXT_RECORDS];
  KSPIN_LOCK slotLock;
  KSPIN_LOCK startLock;
  ULONG copyPath;  // 1: transfers land in the copy buffers and are copied on completion
  ULONG waiting;   // 1: the next transfer waits for room in engine 0's queue
};

// The library's own video port (when its capture stream runs): the port's description, the autoflip
// surfaces in the video-port surface memory, and what was programmed.
constexpr ULONG MM_VP_SURFACES = 10;
constexpr ULONG MM_VP_SURFACE_BYTES = 1843200;
constexpr ULONG MMVP_CREATED = 0x1, MMVP_CAPTURE_ENABLED = 0x10, MMVP_INTERLEAVED = 0x100, MMVP_SKIP_EVEN = 0x200,
                MMVP_SKIP_ODD = 0x400, MMVP_SINGLE_BUFFER = 0x10000, MMVP_VIDEO_CAPTURE = 0x20000,
                MMVP_VBI_CAPTURE = 0x40000, MMVP_VBI_THROUGH_VIDEO = 0x80000, MMVP_HW_AUTOFLIP = 0x100000,
                MMVP_SEVERAL_VIDEO = 0x200000, MMVP_SEVERAL_VBI = 0x400000, MMVP_SCALED_COPY = 0x1000000,
                MMVP_PRESCALE = 0x2000000;
struct MM_VP_SURFACE {
  ULONG offset;  // from the surface base
  ULONG width;
  ULONG height;
  ULONG pitch;
  ULONG fourCC;
  ULONG bitCount;
};
struct MM_VP_RECT {
  LONG left, top, right, bottom;
};
struct MM_VP_OBJECT {
  // set up once
  ULONGLONG chipBase;  // the frame buffer in the chip's address space
  PVOID frameBuffer;   // and its linear address
  ULONG surfaceSize;
  // capabilities
  ULONG maxWidth, maxVbiWidth, maxHeight, autoflipSurfaces, vbiAutoflipSurfaces;
  // description
  ULONG fieldWidth, vbiWidth, fieldHeight, microsecondsPerField;
  ULONGLONG maxPixelsPerSecond;
  GUID connection;
  ULONG portWidth;
  // info
  ULONG infoFlags;
  MM_VP_RECT crop;
  ULONG originX, originY;
  ULONG prescaleWidth, prescaleHeight;
  ULONG vbiHeight;
  ULONG videoFourCC, videoBits, vbiFourCC, vbiBits, vbiOutputFourCC, vbiOutputBits;
  // surfaces and what was programmed
  PVOID surfaceBase;
  MM_VP_SURFACE video[MM_VP_SURFACES], vbi[MM_VP_SURFACES];
  ULONG videoCount, vbiCount;
  ULONG state;  // MMVP_* bits
  ULONG control;
  ULONG bufferBits;  // 0x1, 0x100, 0x10000, 0x1000000: video buffers 0..3 in use
  ULONG videoBuffers, vbiBuffers;
  MM_VP_RECT videoWindow, vbiWindow;
};

// The capture stream the library runs for a capture driver: device, second level, notification slots,
// up to three streams with their buffer rings.
constexpr ULONG MM_CS_EVENT_SLOTS = 3, MM_CS_STREAMS = 3, MM_CS_RING = 20;
constexpr ULONG MM_CS_NONE = 0xFFFFFFFF;
struct MM_CS_BUFFER {
  ULONG_PTR id;
  PVOID mdl;
  ULONG_PTR value;
  PULONG statusPair;  // {field counter, polarity}
  ULONG_PTR transferId;
  ULONG state;   // MMCS_BUFFER_*
  ULONG serial;  // the stream's count of queued buffers when this one was queued
};
constexpr ULONG MMCS_BUFFER_FREE = 0, MMCS_BUFFER_QUEUED = 1, MMCS_BUFFER_TRANSFERRING = 2, MMCS_BUFFER_DONE = 3;
struct MM_CS_STREAM {
  ULONG used;
  KS_VIDEOINFOHEADER video;
  KS_VBIINFOHEADER vbi;
  ULONG flags;
  PVOID completion;
  PVOID completionContext;
  ULONG firstLine, lastLine;
  ULONG videoLines, vbiLines, fieldRate, ntsc;
  ULONG_PTR callerValue;
  ULONG headerValues[3];
  ULONGLONG fieldPeriod;    // 100-ns units
  ULONGLONG frameInterval;  // at least the field period
  ULONGLONG accumulated;
  ULONG skip;  // frames of two fields: a video transfer only after the second field
  MM_CS_BUFFER ring[MM_CS_RING];
  ULONG head, tail;  // the oldest entry is the one after the head; head == tail: empty
  ULONG queued;      // buffers queued so far (a flush returns those queued before it began)
  KSPIN_LOCK lock;
  ULONG closing;
  ULONG flushing;
};
struct MM_CS_EVENT_SLOT {
  PVOID callback;
  PVOID context;
  ULONG mask;
};
struct MM_CS_STATE {
  // device
  ULONG openParameter;
  ULONG_PTR deviceValues[2];
  ULONG_PTR deviceHandle;  // nonzero: open (the block's address)
  LONG busy;               // taken with an interlocked exchange
  MM_CS_EVENT_SLOT events[MM_CS_EVENT_SLOTS];
  ULONG callingSlot;       // the event slot whose callback a notification is making (index + 1; 0 none)
  PVOID callingThread;     // and the thread making it
  // second level
  ULONG_PTR portHandle;
  ULONG_PTR portValues[3];
  ULONG fieldCounter;
  // streams
  MM_CS_STREAM streams[MM_CS_STREAMS];
  ULONG flags;  // union of the open streams' flags
  ULONG vbiStream;
  ULONG videoStreams[MM_CS_STREAMS];
  ULONG running;
  KSPIN_LOCK eventLock;
  KS_VIDEOINFOHEADER lastVideo;
  KS_VBIINFOHEADER lastVbi;
  ULONG lastVideoValid, lastVbiValid;
};

using PFN_MM_CLIENT_CALLBACK = ULONG (*)(PVOID Context, PVOID Argument);
constexpr ULONG MM_POWER_SAVED_REGISTERS = 16;

struct MM_LIBRARY_STATE {
  // save and restore around mode sets and power changes
  ULONG saveDepth;
  MM_PARKED_RESTORE parked[2];
  ULONG interruptsSuspended;
  // Completions of the transfer engines that came while a save held the interrupts off (group-0 status
  // bits of their sources), owed to the engines until the restore catches up on them.
  ULONG owedTransfers;
  // The registers a power-down takes away, saved before it and written back after the power-up.
  ULONG powerSaved;
  ULONG powerRegisters[MM_POWER_SAVED_REGISTERS];
  ULONG gpioPin3Saved;
  ULONG gpioPin3[3];  // registers 102, 104 and 103 of GPIO pin 3 (its bit only)
  ULONG powerEnablesSaved;
  ULONG powerEnables[MM_IRQ_GROUPS];  // the live interrupt enables before a power-down
  ULONG savedEnable[MM_IRQ_GROUPS];  // per adapter: two adapters saving at once keep their own masks
  ULONG enablesSaved;
  // client interfaces
  PVOID clientCallbackContext;
  PFN_MM_CLIENT_CALLBACK clientCallback;
  ULONG clientFlag;
  ULONG clientValue;
  ULONG requestValues[3];  // ForceOneField, HorMirror, the run-time value
  MM_VIDEO_WINDOW windows[2];
  ULONG register85Saved;
  ULONG register85Value;
  ULONG firstChildIndex;
  ULONG firstChildKnown;
  ULONG gartFlag;  // the second adapter flag of the description (transfers through the PCI-GART)
  // ROM tables (decoded copies) and clocks
  UCHAR hardwareTable[MM_HARDWARE_TABLE_BYTES];
  ULONG hardwareTableLength;
  ULONG hardwareTableRevision;
  UCHAR multimediaTable[MM_MULTIMEDIA_TABLE_BYTES];
  ULONG multimediaTableLength;
  ULONG multimediaTableRevision;
  ULONG vipConnection;
  ULONG referenceClock;  // x 10,000
  ULONG coreClock;
  ULONG memoryClock;
  // configuration and detection
  MM_OPTIONS options;
  ULONG hardwarePresent;
  WCHAR decoderIdText[MM_DECODER_ID_CHARS];
  // I2C master
  ULONG i2cMode;
  ULONG i2cCookie;
  ULONG i2cBusOpen;
  ULONG i2cLastAccess;
  ULONG i2cClockRate;
  ULONG i2cEnableReg;
  ULONG i2cOutReg;
  ULONG i2cInReg;
  ULONG i2cDataMask;
  ULONG i2cClockMask;
  // GPIO pins
  UCHAR gpioAvailable;
  ULONG gpioCookieCounter;
  MM_GPIO_SLOT gpioSlots[MM_GPIO_SLOTS];
  // memory negotiation
  MM_GRANTS grants;
  ULONG videoPortSurfaceSize;
  ULONG transferTestRunning;
  MM_TRANSFER_BLOCK transfers;
  MM_TRANSFER_REQUEST transferTestRequest;
  MM_VIP_STATE vip;  // the transfer test's record, resubmitted at each completion
  MM_REGLIST_STATE regList;  // per adapter: two adapters' lists never share a ring
  MM_DX_STATE dx;
  MM_DXT_STATE dxTransfers;
  MM_VP_OBJECT videoPort;
  MM_CS_STATE captureStream;
  // The video-port start hook's test of register 960, made once per boot of the adapter: 0 not made yet,
  // 1 the device id matched, 2 it did not.
  ULONG videoPortStartMatch;
};

// The library's per-adapter context, inside the miniport's extension. The head (flags to osVersion)
// is what the miniport itself fills when the library is not started, so that the interrupt layer
// still serves the miniport's own clients.
struct MM_CONTEXT {
  ULONG flags;     // MMF_* : a set bit switches a service off
  ULONG attached;  // 1 once the hardware was found; the interrupt service does nothing while 0
  PVOID registers;
  PVOID extension;
  ULONG osVersion;
  PVOID romImage;
  PVOID frameBuffer;
  ULONG frameBufferSize;
  ULONG cardFrameBufferBase;
  USHORT deviceId;
  USHORT configWord26;
  ULONG boardId;
  ULONG familyCode;
  ULONG revision;
  ULONG asicDword;
  ULONG familyClass;
  ULONG secondary;
  ULONG legacyRom;
  ULONG gartTransfers;
  PVOID bufferA;
  ULONG bufferALength;
  PVOID bufferB;
  ULONG bufferBLength;
  ULONG memoryEntryCount;
  MM_MEMORY_ENTRY memoryEntries[7];
  // interrupt layer
  ULONG activeMask[MM_IRQ_GROUPS];        // physical bits of the enabled sources
  ULONG availableMask[MM_SOURCE_GROUPS];  // logical ids of the clients present on this hardware
  MM_INTERRUPT_CLIENT clients[MM_INTERRUPT_SOURCE_SLOTS];
  ULONG handleCounter;               // the last handle given out
  ULONG deliveryOn;                  // interrupt delivery flag
  ULONG dpcSlotMask[MM_IRQ_GROUPS];  // physical bits whose clients have internal registrations
  ULONG dpcListMask[MM_IRQ_GROUPS];  // physical bits whose clients have request registrations
  KDPC dpcSlotSet[MM_IRQ_GROUPS][MM_DPCS_PER_KIND];
  KDPC dpcListSet[MM_IRQ_GROUPS][MM_DPCS_PER_KIND];
  KDPC spareDpc;
  ULONG dispatchOrder[MM_INTERRUPT_SOURCE_SLOTS];  // client indexes in the order the interrupt serves them
  KSPIN_LOCK tableLock;
  ULONG auxCount;  // registrations of the auxiliary source
  MM_LIBRARY_STATE lib;  // everything the library keeps beyond the interrupt layer
};
constexpr ULONG MMF_SNIFFER = 0x1;
constexpr ULONG MMF_INTERRUPTS = 0x2;
constexpr ULONG MMF_I2C = 0x4;
constexpr ULONG MMF_DEVICE_LIST = 0x8;
constexpr ULONG MMF_CAPTURE = 0x20;
constexpr ULONG MMF_TRANSFER_KINDS = 0x40;
constexpr ULONG MMF_BUS_MASTER = 0x80;
constexpr ULONG MMF_GPIO = 0x100;
constexpr ULONG MMF_PRIVATE_QUERY = 0x200;
constexpr ULONG MMF_KERNEL_VPE = 0x800;
constexpr ULONG MMF_NO_MM_TABLE = 0x1000;
constexpr ULONG MMF_ALL = 0x80000000;

using PFN_MM_QUERY_INTERFACE = ULONG (*)(PVOID MmContext, PVOID Query);
using PFN_MM_INTERRUPT = BOOLEAN (*)(PVOID MmContext);
using PFN_MM_CHILD_DESCRIPTOR = ULONG (*)(PVOID MmContext, PVOID EnumInfo, PULONG ChildType, PVOID Descriptor,
                                          PULONG UId, PVOID Unused);
using PFN_MM_PRIVATE_REQUEST = ULONG (*)(PVOID MmContext, ULONG Code, PVOID RequestPacket);

void vMMGetSizes(MM_SIZES* Sizes);
ULONG ulMMInitialize(const MP_MM_INIT* Init, PVOID MmContext, ULONG Reserved, PVOID BufferA, PVOID BufferB);
void vMMGetEntryPoints(PVOID* QueryInterface, PVOID* Interrupt, PVOID* ChildDescriptor, PVOID* Notify,
                       PVOID* PrivateRequest);
void vMMInitInterruptClients(PVOID MmContext);
ULONG ulMMGetInterruptClientCount();
ULONG ulMMSourceToClientIndex(ULONG SourceId);
constexpr ULONG MM_FIRST_HANDLE_SEED = 0x544F;  // handles count up from here, the first one given is 0x5450

// A request of an outside client (or of the miniport's interrupt-client table) to the interrupt layer.
// Its 32-bit form is 48 bytes; ours holds native pointers, and the size field holds
// MM_INTERRUPT_REQUEST_SIZE.
struct MM_INTERRUPT_REQUEST {
  ULONG size;
  ULONG flags;     // low byte: exactly one bit; MMINT_FLAG_*
  ULONG request;   // MMINT_*
  ULONG sourceId;  // logical source id; a query returns the group's available sources here
  ULONG mode;      // 1 call every time, 2 and 3 call once
  ULONG priority;  // 1..3
  ULONG kind;      // 1 interrupt time, 2 DPC time, 3 both
  PFN_MM_INTERRUPT_CALLBACK interruptCallback;
  PFN_MM_INTERRUPT_CALLBACK dpcCallback;
  PVOID context;
  ULONG result;    // MMINT_RESULT_*
  ULONG handle;    // out on registration, in on unregistration
};
constexpr ULONG MM_INTERRUPT_REQUEST_SIZE = sizeof(MM_INTERRUPT_REQUEST);
static_assert(offsetof(MM_INTERRUPT_REQUEST, kind) == 24);
constexpr ULONG MMINT_REGISTER = 1;
constexpr ULONG MMINT_UNREGISTER = 2;
constexpr ULONG MMINT_QUERY_SOURCES = 3;  // 3, 4, 5: groups 0, 1, 2
constexpr ULONG MMINT_TRIGGER = 11;
constexpr ULONG MMINT_FLAG_AUX = 0x10000;        // counts as a registration of the auxiliary source
constexpr ULONG MMINT_FLAG_ACK_STALE = 0x20000;  // acknowledge the source's stale status first
constexpr ULONG MMINT_KIND_INTERRUPT = 1;
constexpr ULONG MMINT_KIND_DPC = 2;
constexpr ULONG MMINT_KIND_BOTH = 3;
enum MMINT_RESULT : ULONG {
  MMINT_RESULT_DONE = 0,
  MMINT_RESULT_INVALID = 1,
  MMINT_RESULT_NOT_PRESENT = 3,
  MMINT_RESULT_REFUSED = 4,
  MMINT_RESULT_NO_CALLBACK = 5,
  MMINT_RESULT_BAD_SOURCE = 6,
  MMINT_RESULT_BAD_FLAGS = 7,
  MMINT_RESULT_LIBRARY_OFF = 8,
};
constexpr ULONG MM_STATUS_INVALID_PARAMETER = 0xC00000C2;
constexpr ULONG MM_STATUS_INVALID_REQUEST = 0xC000000D;
constexpr ULONG MM_STATUS_NOT_FOUND = 0xC0000008;
// The auxiliary sources: 0x21000000 on group-0 bit 0x1000000, 0x30000000 on group-0 bit 0x100000.
constexpr ULONG MM_SOURCE_AUX = 0x21000000;
constexpr ULONG MM_SOURCE_AUX2 = 0x30000000;
constexpr ULONG MM_AUX_STATUS_BIT = 0x1000000;
constexpr ULONG MM_REG_CHIP_ALIVE = 128;  // reads all ones with the status registers when the chip is gone
constexpr ULONG MM_REG_AUX_MASK = 182, MM_REG_AUX_CONTROL = 100, MM_REG_AUX2_GATE = 102, MM_REG_AUX_TRIGGER = 788;

ULONG ulMMInterruptControl(PVOID MmContext, MM_INTERRUPT_REQUEST* Request);
// TRUE when an enabled source was pending: acknowledged, its interrupt-time clients called, DPCs queued.
BOOLEAN bMMInterruptService(PVOID MmContext);
BOOLEAN bMMInterrupt(PVOID MmContext);

// A registration of one of the library's own users (transfer engines, DirectDraw side, register lists);
// its callbacks always run from the DPC of their register group.
struct MM_INTERRUPT_SLOT_REQUEST {
  ULONG request;   // MMINT_REGISTER, MMINT_UNREGISTER, MMSLOT_QUERY_GROUP0/1, MMINT_TRIGGER
  ULONG handle;    // out on registration, in on unregistration
  ULONG result;    // MMINT_RESULT_*
  ULONG sourceId;  // logical source id; a query returns the group's available sources here
  ULONG kind;      // low two bits nonzero
  PFN_MM_INTERRUPT_CALLBACK callback;
  PVOID context;
};
constexpr ULONG MMSLOT_QUERY_GROUP0 = 3;
constexpr ULONG MMSLOT_QUERY_GROUP1 = 4;
ULONG ulMMSlotControl(PVOID MmContext, MM_INTERRUPT_SLOT_REQUEST* Request);

// Runs one of the library's own steps on a client list under that list's spin lock (the list DPC takes
// each call it owes this way, and makes the call after the lock is let go: the routine is never a
// client's callback). Direct: called as is (the caller is already at DISPATCH_LEVEL in a DPC); else
// through the interrupt synchronization of the adapter.
using PFN_MM_SYNC_ROUTINE = BOOLEAN (*)(PVOID Argument);
struct MM_SYNC_RECORD {
  PVOID context;  // MM_CONTEXT
  PVOID argument;
  PFN_MM_SYNC_ROUTINE routine;
  ULONG lock;      // MMSYNC_TABLE_LOCK, else the list of {kind, priority, client}
  ULONG kind;      // MMINT_KIND_INTERRUPT or MMINT_KIND_DPC
  ULONG priority;  // 1..3
  ULONG client;    // client index
  ULONG direct;
};
constexpr ULONG MMSYNC_TABLE_LOCK = 1;
// FALSE when the record is bad, the IRQL is neither PASSIVE nor DISPATCH, or the routine said FALSE.
BOOLEAN bMMSyncClientCallback(MM_SYNC_RECORD* Record);
// The miniport's toggle service: inverts the value (0 and 1) when the flag is nonzero; always TRUE.
BOOL bMPToggleValue(PVOID Extension, ULONG Flag, PULONG Value);
ULONG ulMMNegotiateMemory(PVOID Reserved, PVOID MmContext, MM_MEMORY_REQUEST* Request);
void vMMSetupAfterAllocation(PVOID Reserved, PVOID MmContext);

// ---- the miniport's services for the library ----

ULONG ulMPMmReadRegistry(PVOID Extension, MP_MM_REGISTRY_REQUEST* Request);
ULONG ulMPMmWriteRegistry(PVOID Extension, MP_MM_REGISTRY_REQUEST* Request);
ULONG ulMPMmReadRom(PVOID Extension, MP_MM_ROM_REQUEST* Request);
ULONG ulMPMmReadPciConfig(PVOID Extension, MP_MM_CONFIG_REQUEST* Request);
// The adapter's memory size as the miniport decodes the memory-size register (register 62).
ULONG ulMPMmReadMemorySize(PVOID Extension);
// The library context of the adapter that owns a child or capture device object; null when none.
PVOID pMPGetChildMmContext(PVOID DeviceObject);

}  // extern "C"
