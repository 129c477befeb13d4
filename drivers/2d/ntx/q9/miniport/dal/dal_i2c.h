// The I2C transaction layer over the controller object's I2C engine object: up to three engines and
// eight lines, six transaction slots, packets, retries and segmented reads, the speed settings read from
// the registry, and the caller-described transaction request.
#pragma once

#include <cstddef>

#include "dal_private.h"

extern "C" {

// One engine's transfer settings (copied into each transaction slot).
struct DAL_I2C_SETTINGS {
  ULONG ulSpeed;  // kHz
  ULONG ulSlaveExtraTime;
  ULONG ulPacketSize;  // bytes per packet
  ULONG ulStart;       // a start condition on every packet
  ULONG ulStop;        // a stop condition on every packet
  ULONG ulTransferFlags;
  ULONG ulZero;
  ULONG ulSegmentedRead;  // 0 none, 1 offset re-sent between read packets, 2 start and stop per phase
};
static_assert(sizeof(DAL_I2C_SETTINGS) == 32);

// Options a user hands with its transaction; ulFlags names the fields that apply.
struct DAL_I2C_OPTIONS {
  ULONG ulFlags;  // DAL_I2C_OPT_*
  ULONG ulSpeed;
  ULONG ulSlaveExtraTime;
  ULONG ulPacketSize;
  ULONG ulTimeLimit;
  ULONG ulRetries;
  ULONG ulProtocol;
  ULONG ulTransferFlags;  // DAL_I2C_XFER_*
};
static_assert(sizeof(DAL_I2C_OPTIONS) == 32);
constexpr ULONG DAL_I2C_OPT_PACKET_SIZE = 0x1;
constexpr ULONG DAL_I2C_OPT_SPEED = 0x2;
constexpr ULONG DAL_I2C_OPT_SLAVE_EXTRA = 0x4;
constexpr ULONG DAL_I2C_OPT_TIME_LIMIT = 0x8;
constexpr ULONG DAL_I2C_OPT_RETRIES = 0x10;
constexpr ULONG DAL_I2C_OPT_PROTOCOL = 0x20;
constexpr ULONG DAL_I2C_OPT_TRANSFER_FLAGS = 0x40;
constexpr ULONG DAL_I2C_XFER_FIRST_PACKET = 0x1;
constexpr ULONG DAL_I2C_XFER_2 = 0x2;
constexpr ULONG DAL_I2C_XFER_PER_PHASE = 0x4;
constexpr ULONG DAL_I2C_XFER_8 = 0x8;
constexpr ULONG DAL_I2C_XFER_SEGMENTED = 0x10;

// A transaction to open: the device on a line.
struct DAL_I2C_REQUEST {
  ULONG ulLineId;
  UCHAR ucReadAddress;   // odd
  UCHAR ucWriteAddress;  // even
  ULONG ulEngineKinds;   // kind bits wanted (0-3; 0 any engine)
  DAL_I2C_OPTIONS* pOptions;
};
static_assert(offsetof(DAL_I2C_REQUEST, ucReadAddress) == 4 && offsetof(DAL_I2C_REQUEST, ucWriteAddress) == 5);
constexpr ULONG DAL_I2C_REQUEST_SIZE = sizeof(DAL_I2C_REQUEST);

constexpr ULONG DAL_I2C_ENGINES = 3;
constexpr ULONG DAL_I2C_LINES = 8;
constexpr ULONG DAL_I2C_SLOTS = 6;
constexpr ULONG DAL_I2C_PRIVATE_SIZE = 2048;
constexpr ULONG DAL_I2C_NO_SLOT = 255;
constexpr ULONG DAL_I2C_KIND_LINES = 1;  // an engine of bit-banged lines; kinds 2 and 3 are hardware engines
constexpr ULONG DAL_I2C_MAX_PER_ENGINE = 3;
constexpr ULONG DAL_I2C_MAX_PER_LINE = 4;
// Bounds of the waits the engine could otherwise hold forever: busy polls and "held elsewhere" resets.
constexpr ULONG DAL_I2C_MAX_POLLS = 100;
constexpr ULONG DAL_I2C_POLL_SPACING_US = 100;  // between two status polls of a busy engine (10 ms in all)
constexpr ULONG DAL_I2C_DEFAULT_SPEED = 50;
constexpr ULONG DAL_I2C_DEFAULT_PACKET = 10;
constexpr ULONG DAL_I2C_REFERENCE_DEFAULT = 30000;

struct DAL_I2C_SLOT {
  ULONG ulInUse;
  ULONG ulLineId;
  UCHAR ucReadAddress;
  UCHAR ucWriteAddress;
  DAL_I2C_SETTINGS Settings;
  ULONG ulStartTime;
  ULONG ulBudget;
  ULONG ulPacketStart;
  ULONG ulTimeLimit;
  ULONG ulRetries;
  ULONG ulEngine;
  ULONG ulLine;
};

struct DAL_I2C_ENGINE_RECORD {
  ULONG ulKind;   // 1 bit-banged lines, 2 and 3 hardware engines; 0 absent
  ULONG ulFlags;  // DAL_I2C_ENGINE_*
  ULONG ulOpen;
  ULONG ulLoadedSlot;     // DAL_I2C_NO_SLOT when none
  ULONG ulLargestPacket;  // the engine's packet limit (its fourth enumeration value; 0 none)
};
constexpr ULONG DAL_I2C_ENGINE_FIRST_PACKET = 0x1;
constexpr ULONG DAL_I2C_ENGINE_NEEDS_IDLE = 0x10;

struct DAL_I2C_LINE_RECORD {
  ULONG ulIdMask;
  ULONG ulFlags;
  ULONG ulEngineMask;  // bit i: engine i can drive the line
  ULONG ulOpen;
};

// The layer's block (handed over by the miniport as memory-table row 9).
struct DAL_I2C_LAYER {
  I2C_ENGINE_INTERFACE Engine;
  PVOID pvMiniport;
  DAL_I2C_SLOT aSlots[DAL_I2C_SLOTS];
  DAL_I2C_ENGINE_RECORD aEngines[DAL_I2C_ENGINES];
  DAL_I2C_LINE_RECORD aLines[DAL_I2C_LINES];
  DAL_I2C_SETTINGS aSettings[DAL_I2C_ENGINES];
  DAL_CLOCK_REFERENCE Clock;
  ULONG ulEngineCount;
  ULONG ulLineCount;
  alignas(8) UCHAR aucPrivate[DAL_I2C_PRIVATE_SIZE];
};
static_assert(sizeof(DAL_I2C_LAYER) <= DAL_I2C_BLOCK_SIZE);

// The caller-described transaction of DALREQ_ADAPTER_I2C_TRANSACTION (follows the 16-byte header).
struct DAL_I2C_TRANSACTION_REQUEST {
  ULONG ulSize;   // at least 320
  ULONG ulFlags;  // DAL_I2C_TR_*
  ULONG ulSelector;
  ULONG ulAddress;
  UCHAR ucOffset;
  UCHAR aucReserved17[3];
  ULONG ulSpeed;
  ULONG ulWriteCount;
  UCHAR aucWrite[256];
  ULONG ulReadCount;
  UCHAR aucReserved288[32];
};
static_assert(sizeof(DAL_I2C_TRANSACTION_REQUEST) == 320);
static_assert(offsetof(DAL_I2C_TRANSACTION_REQUEST, ucOffset) == 16 &&
              offsetof(DAL_I2C_TRANSACTION_REQUEST, ulSpeed) == 20 &&
              offsetof(DAL_I2C_TRANSACTION_REQUEST, aucWrite) == 28 &&
              offsetof(DAL_I2C_TRANSACTION_REQUEST, ulReadCount) == 284);
struct DAL_I2C_TRANSACTION_REPLY {
  ULONG ulReserved;
  UCHAR aucRead[256];
  ULONG ulReadCount;
  ULONG ulStatus;  // DAL_I2C_STATUS_*
  UCHAR aucReserved268[52];
};
static_assert(sizeof(DAL_I2C_TRANSACTION_REPLY) == 320);
static_assert(offsetof(DAL_I2C_TRANSACTION_REPLY, ulReadCount) == 260 &&
              offsetof(DAL_I2C_TRANSACTION_REPLY, ulStatus) == 264);
constexpr ULONG DAL_I2C_TR_ADDRESS_IN_DATA = 0x1;
constexpr ULONG DAL_I2C_TR_FIRST_PACKET = 0x2;
constexpr ULONG DAL_I2C_TR_WAIT_IDLE = 0x4;
constexpr ULONG DAL_I2C_TR_FLAG8 = 0x8;
constexpr ULONG DAL_I2C_TR_ONE_PACKET = 0x10;
constexpr ULONG DAL_I2C_SELECT_CONTROLLER = 1;
constexpr ULONG DAL_I2C_SELECT_CONTROLLER_5 = 2;
constexpr ULONG DAL_I2C_SELECT_CRT = 0x100;
constexpr ULONG DAL_I2C_SELECT_LCD = 0x105;
constexpr ULONG DAL_I2C_STATUS_DONE = 0;
constexpr ULONG DAL_I2C_STATUS_REFUSED = 1;
constexpr ULONG DAL_I2C_STATUS_NO_LINE = 4;
constexpr ULONG DAL_I2C_STATUS_FAILED = 7;
constexpr ULONG DAL_I2C_REQUEST_MIN_INPUT = sizeof(DAL_REQUEST) + sizeof(DAL_I2C_TRANSACTION_REQUEST);  // 336

// Codes of the layer.
constexpr ULONG DAL_I2C_OK = 0;
constexpr ULONG DAL_I2C_NO_RESOURCE = 1;
constexpr ULONG DAL_I2C_HELD = 3;
constexpr ULONG DAL_I2C_MISSING = 4;
constexpr ULONG DAL_I2C_ADDRESS_OPEN = 5;
constexpr ULONG DAL_I2C_LINE_FULL = 6;
constexpr ULONG DAL_I2C_RETRIES_OUT = 8;
constexpr ULONG DAL_I2C_READ_FAILED = 9;
constexpr ULONG DAL_I2C_ENGINE_FAILED = 10;
constexpr ULONG DAL_I2C_NO_BUFFER = 11;

ULONG ulDALI2cInitialize(PVOID Miniport, const MP_ADAPTER_INFO* AdapterInfo, PVOID Block, PFN_I2C_ENABLE EngineSlot,
                         const DAL_CLOCK_REFERENCE* Clock);
ULONG ulDALI2cOpenTransaction(PVOID Block, const DAL_I2C_REQUEST* Request, PULONG Slot);
ULONG ulDALI2cTransfer(PVOID Block, ULONG Slot, ULONG Budget, PUCHAR Write, ULONG WriteCount, PUCHAR Read,
                       ULONG ReadCount, PULONG ReadDone);
ULONG ulDALI2cCloseTransaction(PVOID Block, ULONG Slot);
ULONG ulDALI2cApplyOptions(PVOID Block, ULONG Slot, const DAL_I2C_OPTIONS* Options);
BOOL ulDALI2cRequestTransaction(DAL_INSTANCE* inst, const DAL_I2C_TRANSACTION_REQUEST* Request,
                                DAL_I2C_TRANSACTION_REPLY* Reply);
// The request handler: header checks (input 336, reply 320, ready), then the transaction; 0 when it ran
// to its end, 6 when the record was refused, 7 when the transaction failed (the reply's status says
// more); the written count is 320 on success.
ULONG ulDALHandleI2cTransactionRequest(DAL_INSTANCE* inst, const DAL_REQUEST* Request, ULONG InputLength, PVOID Reply,
                                       ULONG ReplyLength, PULONG Written);

}  // extern "C"
