// The command-table interpreter: frames, operand decoding, the opcode table and the run loop.
#include "romvm.h"

#include <cstring>

#include "romvm_bytes.h"

namespace {

using romvm::Get16;
using romvm::Get32;
using romvm::Get8;
using romvm::Inside;

// ---- source alignments: where the field sits in a 32-bit value and how wide it is ----
constexpr ULONG kAlignShift[8] = {0, 0, 8, 16, 0, 8, 16, 24};
// The three tables are indexed by the same 3-bit alignment: 0 is the full dword, 1-3 are words at
// bits 0, 8 and 16, 4-7 are the four bytes. Alignment 2 takes 0x2233 out of 0x11223344.
constexpr ULONG kAlignMask[8] = {0xFFFFFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr ULONG kAlignBytes[8] = {4, 2, 2, 2, 1, 1, 1, 1};

// Location types as source operands name them; a destination type 4 or 5 is a PLL or memory controller.
enum Location : ULONG { kRegister, kParam, kWork, kFrameBuffer, kData, kImmediate, kPll, kMc };
constexpr ULONG kQuotientSlot = 0x40, kRemainderSlot = 0x41;
// Destination types 0-3 match the source numbering, but 4 and 5 would mean kData and kImmediate
// there, so they are remapped.
Location DestinationLocation(ULONG dst) { return dst == 4 ? kPll : dst == 5 ? kMc : Location(dst); }

// Applies to register operands only and stays in force across calls and returns. Under kSystemIo a
// register read gives 0 and a write does nothing, both with success.
enum class Mode { kDirect, kPci, kSystemIo };

// ---- the opcode table: one row per opcode 0-102 ----
enum class Op : UCHAR {
  kInvalid, kMove, kAnd, kOr, kShl, kShr, kBadShift, kMul, kDiv, kAdd, kSub, kSetPort, kSetPci, kSetIo,
  kSetBlock, kSetWindow, kCompare, kSwitch, kJump, kTest, kDelayMs, kDelayUs, kCall, kUnsupported, kClear,
  kNop, kEnd, kMask, kSetData
};
struct OpRow {
  Op op;
  UCHAR dst;   // destination type 0-5 for the operations of six
  UCHAR cond;  // jumps: which compare results take the jump (bit n for result n)
};
constexpr ULONG kOpcodes = 103;
// The bit positions are the values of compare_: 0 below, 1 equal, 2 above. A test instruction with
// common bits leaves 3, which only the always and not-equal masks contain.
constexpr ULONG kAlways = 0xF, kEqual = 1 << 1, kBelow = 1 << 0, kAbove = 1 << 2;

constexpr struct OpTable {
  OpRow row[kOpcodes]{};
  constexpr OpTable() {
    // Fills consecutive rows, with the offset from the first opcode as the destination type:
    // opcode 15 is 13 + 2, an OR into the work space. Shifts have four valid rows, and the two for
    // PLL and memory controller become kBadShift.
    auto six = [&](ULONG first, Op op, ULONG count = 6) {
      for (ULONG i = 0; i < count; ++i) row[first + i] = {op, UCHAR(i), 0};
    };
    six(1, Op::kMove);
    six(7, Op::kAnd);
    six(13, Op::kOr);
    six(19, Op::kShl, 4);
    six(23, Op::kBadShift, 2);
    six(25, Op::kShr, 4);
    six(29, Op::kBadShift, 2);
    six(31, Op::kMul);
    six(37, Op::kDiv);
    six(43, Op::kAdd);
    six(49, Op::kSub);
    row[55] = {Op::kSetPort, 0, 0};
    row[56] = {Op::kSetPci, 0, 0};
    row[57] = {Op::kSetIo, 0, 0};
    row[58] = {Op::kSetBlock, 0, 0};
    row[59] = {Op::kSetWindow, 0, 0};
    six(60, Op::kCompare);
    row[66] = {Op::kSwitch, 0, 0};
    const UCHAR conds[7] = {kAlways, kEqual, kBelow, kAbove, kBelow | kEqual, kAbove | kEqual,
                            UCHAR(kAlways & ~kEqual)};
    for (ULONG i = 0; i < 7; ++i) row[67 + i] = {Op::kJump, 0, conds[i]};
    six(74, Op::kTest);
    row[80] = {Op::kDelayMs, 0, 0};
    row[81] = {Op::kDelayUs, 0, 0};
    row[82] = {Op::kCall, 0, 0};
    row[83] = {Op::kUnsupported, 0, 0};
    six(84, Op::kClear);
    row[90] = {Op::kNop, 0, 0};
    row[91] = {Op::kEnd, 0, 0};
    six(92, Op::kMask);
    for (ULONG i = 98; i <= 101; ++i) row[i] = {Op::kUnsupported, 0, 0};
    row[102] = {Op::kSetData, 0, 0};
  }
} kOps;
static_assert(kOps.row[0].op == Op::kInvalid && kOps.row[102].op == Op::kSetData);

// One active table. Allocated with its work space right behind it (this record's size, which holds a
// native pointer, plus 4 bytes per work unit); the chain through `caller` holds every frame alive, so an
// early exit can release them all.
struct Frame {
  Frame* caller;
  ULONG table;        // image offset of the table
  ULONG end;          // one past its last byte (declared size, within the image)
  ULONG ip;           // image offset of the next instruction byte
  ULONG work_units;   // u32 slots of the work space
  ULONG param_bytes;  // byte 5 AND 0x7C: how far a call moves the parameter pointer
  ULONG* work() { return reinterpret_cast<ULONG*>(this + 1); }
};
constexpr ULONG kFrameHeaderSize = sizeof(Frame);
// The work space begins at this + 1, so a header size that is no multiple of the ULONG alignment
// would misalign its slots.
static_assert(kFrameHeaderSize % alignof(ULONG) == 0);

// The operand an instruction names: its location and the operand value (index, offset or immediate).
struct Operand {
  Location loc;
  ULONG value;
};

// Runs one table and whatever it calls. Instruction pointer and work space belong to a frame, and
// Run moves param_offset_ back after a call. Access mode, port, register block, window, data
// block, compare result, quotient and remainder are shared, so a callee inherits them and its
// changes remain for the caller.
class Interpreter {
 public:
  // The access record is held by reference and has to outlive the object. A null parameter block
  // counts as length 0, which makes parameter operands fail their bounds check.
  Interpreter(const UCHAR* rom, ULONG rom_len, PUCHAR params, ULONG param_len, const CAIL_VM_ACCESS& a,
              const CAIL_VM_LIMITS* limits)
      : rom_(rom), rom_len_(rom_len), params_(params), param_len_(params ? param_len : 0), a_(a) {
    // A null record or a zero field keeps the default. The depth can be lowered but not raised
    // above CAIL_VM_MAX_DEPTH.
    if (limits && limits->ulMaxInstructions) max_steps_ = limits->ulMaxInstructions;
    if (limits && limits->ulMaxStallMicroseconds) max_stall_ = limits->ulMaxStallMicroseconds;
    if (limits && limits->ulMaxDepth) max_depth_ = limits->ulMaxDepth < CAIL_VM_MAX_DEPTH ? limits->ulMaxDepth
                                                                                          : CAIL_VM_MAX_DEPTH;
  }
  ~Interpreter() { ReleaseAll(); }

  ULONG Run(ULONG index);

 private:
  // ---- tables and frames ----
  ULONG CommandEntry(ULONG index, ULONG* offset);
  ULONG PushFrame(ULONG index);
  void PopFrame();
  void ReleaseAll();

  // ---- fetching from the current table ----
  bool Fetch(ULONG bytes, ULONG* v);
  ULONG JumpTo(ULONG target);

  // ---- operands ----
  ULONG DecodeAttribute(ULONG* align, ULONG* pos, Location* src_loc);
  ULONG DecodeDestination(Location loc, Operand* o);
  ULONG DecodeSource(Location loc, ULONG align, bool byte_immediate, Operand* o);
  ULONG Read(const Operand& o, ULONG align, ULONG* value);
  ULONG Write(const Operand& o, ULONG align, ULONG value);
  ULONG RegisterRead(ULONG index, ULONG align, ULONG* value);
  ULONG RegisterWrite(ULONG index, ULONG align, ULONG value);
  ULONG ParamSlot(ULONG index, PUCHAR* slot);
  ULONG WorkSlot(ULONG index, ULONG** slot);
  ULONG FrameBufferOffset(ULONG index, ULONG* offset);
  ULONG SourceField(const Operand& o, ULONG align, ULONG* field);

  // ---- instructions ----
  ULONG Step();
  ULONG Operation(const OpRow& row);
  ULONG Switch();
  ULONG Stall(ULONGLONG microseconds);

  const UCHAR* rom_;
  ULONG rom_len_;
  PUCHAR params_;
  ULONG param_len_;
  const CAIL_VM_ACCESS& a_;
  ULONG max_steps_ = CAIL_VM_DEFAULT_INSTRUCTIONS;
  ULONG max_stall_ = CAIL_VM_DEFAULT_STALL_US;
  ULONG max_depth_ = CAIL_VM_MAX_DEPTH;

  // State of the execution.
  ULONGLONG param_offset_ = 0;  // where the current table's parameter space starts in the caller's block
  ULONG reg_block_ = 0;
  ULONG port_ = 0;
  Mode mode_ = Mode::kDirect;
  ULONG window_ = 0;
  ULONG data_block_ = 0;
  ULONG compare_ = 0;
  ULONG quotient_ = 0, remainder_ = 0;
  ULONG index_ = 0;
  Frame* top_ = nullptr;
  ULONG depth_ = 0;
  ULONG steps_ = 0;
  ULONGLONG stalled_ = 0;
};

// CAIL_VM_OK with offset 0 means that the image has no such table, which is not an error here. Run
// and the call instruction step over it, while PushFrame turns it into CAIL_VM_ERR_NO_TABLE.
ULONG Interpreter::CommandEntry(ULONG index, ULONG* offset) {
  *offset = 0;
  ULONG master = 0;
  if (ulCailVmFindTable(rom_, rom_len_, CAIL_VM_FIND_HEADER, 0, &master)) return CAIL_VM_ERR_BOUNDS;
  // `master` changes meaning here, from the offset of the ROM header to that of the command master
  // table.
  master = Get16(rom_ + master + CAIL_VM_HEADER_MASTER_COMMAND);
  if (index >= CAIL_VM_COMMAND_TABLES || master == 0 ||
      !Inside(master, CAIL_VM_TABLE_HEADER + 2 * CAIL_VM_COMMAND_TABLES, rom_len_))
    return CAIL_VM_ERR_BOUNDS;
  *offset = Get16(rom_ + master + CAIL_VM_TABLE_HEADER + 2 * index);
  return CAIL_VM_OK;
}

ULONG Interpreter::PushFrame(ULONG index) {
  ULONG table = 0;
  if (ULONG r = CommandEntry(index, &table)) return r;
  if (table == 0) return CAIL_VM_ERR_NO_TABLE;
  // The table header must lie inside the image before its size field is read. The size then has to
  // leave at least one code byte and fit in the image, which lets Fetch check against the table
  // end alone.
  if (!Inside(table, CAIL_VM_CODE_START, rom_len_)) return CAIL_VM_ERR_BOUNDS;
  ULONG size = Get16(rom_ + table);
  if (size <= CAIL_VM_CODE_START || !Inside(table, size, rom_len_)) return CAIL_VM_ERR_BOUNDS;
  if (depth_ >= max_depth_) return CAIL_VM_ERR_NO_FRAME;
  // Byte 4 counts dwords, so the work space takes at most 255 * 4 = 1020 bytes behind the header.
  ULONG units = Get8(rom_ + table + 4);
  ULONG bytes = kFrameHeaderSize + 4 * units;
  PVOID block = nullptr;
  if (!a_.pfnAllocMemory || a_.pfnAllocMemory(a_.pvContext, bytes, &block, CAIL_VM_FRAME_KIND) || !block)
    return CAIL_VM_ERR_NO_FRAME;
  // Clears the work space too, so a table finds its slots at zero on every call.
  std::memset(block, 0, bytes);
  Frame* f = static_cast<Frame*>(block);
  *f = Frame{.caller = top_, .table = table, .end = table + size, .ip = table + CAIL_VM_CODE_START,
             .work_units = units, .param_bytes = Get8(rom_ + table + 5) & CAIL_VM_PARAM_UNIT_MASK};
  // The frame is linked only after the last step that can fail, so the error returns above have
  // nothing to release.
  top_ = f;
  ++depth_;
  return CAIL_VM_OK;
}

// Needs a frame on the chain. The caller link is taken out before the block is freed.
void Interpreter::PopFrame() {
  Frame* f = top_;
  top_ = f->caller;
  --depth_;
  if (a_.pfnFreeMemory) a_.pfnFreeMemory(a_.pvContext, f);
}

void Interpreter::ReleaseAll() {
  while (top_) PopFrame();
}

bool Interpreter::Fetch(ULONG bytes, ULONG* v) {
  Frame* f = top_;
  // The limit is the end of the table, not of the image, so an instruction cut off by the table
  // end fails. The pointer moves only on success.
  if (!Inside(f->ip, bytes, f->end)) return false;
  const UCHAR* p = rom_ + f->ip;
  *v = bytes == 1 ? Get8(p) : bytes == 2 ? Get16(p) : Get32(p);
  f->ip += bytes;
  return true;
}

// Jump and switch targets are offsets from the table start and must land on the table's code.
ULONG Interpreter::JumpTo(ULONG target) {
  Frame* f = top_;
  // Both the table offset and the target come from 16-bit fields, so their sum cannot wrap.
  if (target < CAIL_VM_CODE_START || f->table + target >= f->end) return CAIL_VM_ERR_BOUNDS;
  f->ip = f->table + target;
  return CAIL_VM_OK;
}

// Bits 0-2 give the source location, bits 3-5 the alignment and bits 6-7 the destination byte.
// 0x65 reads as an immediate source, alignment 4 (one byte) and destination byte 1.
ULONG Interpreter::DecodeAttribute(ULONG* align, ULONG* pos, Location* src_loc) {
  ULONG attr = 0;
  if (!Fetch(1, &attr)) return CAIL_VM_ERR_BOUNDS;
  *src_loc = Location(attr & 7);
  *align = attr >> 3 & 7;
  *pos = attr >> 6 & 3;
  return CAIL_VM_OK;
}

// Register numbers take two bytes in the instruction and the other destinations one. ROM data and
// immediates cannot be written and are refused.
ULONG Interpreter::DecodeDestination(Location loc, Operand* o) {
  o->loc = loc;
  switch (loc) {
    case kRegister: return Fetch(2, &o->value) ? CAIL_VM_OK : CAIL_VM_ERR_BOUNDS;
    case kParam: case kWork: case kFrameBuffer: case kPll: case kMc:
      return Fetch(1, &o->value) ? CAIL_VM_OK : CAIL_VM_ERR_BOUNDS;
    default: return CAIL_VM_ERR_LOCATION;
  }
}

// A source operand; an immediate is the field value itself, 4, 2 or 1 bytes by the alignment (always one
// byte for a shift count).
ULONG Interpreter::DecodeSource(Location loc, ULONG align, bool byte_immediate, Operand* o) {
  o->loc = loc;
  ULONG bytes = 1;
  switch (loc) {
    case kRegister: case kData: bytes = 2; break;
    case kParam: case kWork: case kFrameBuffer: case kPll: case kMc: bytes = 1; break;
    case kImmediate: bytes = byte_immediate ? 1 : kAlignBytes[align]; break;
    default: return CAIL_VM_ERR_LOCATION;
  }
  return Fetch(bytes, &o->value) ? CAIL_VM_OK : CAIL_VM_ERR_BOUNDS;
}

ULONG Interpreter::RegisterRead(ULONG index, ULONG align, ULONG* value) {
  *value = 0;
  switch (mode_) {
    case Mode::kSystemIo: return CAIL_VM_OK;
    case Mode::kPci: {
      ULONG bytes = kAlignBytes[align], moved = 0;
      // In this mode the index is a byte offset into configuration space, and the alignment sets
      // how many bytes are moved.
      if (!Inside(index, bytes, CAIL_VM_PCI_CONFIG_SIZE)) return CAIL_VM_ERR_BOUNDS;
      UCHAR buf[4] = {};
      if (!a_.pfnReadPciConfig || a_.pfnReadPciConfig(a_.pvContext, buf, index, bytes, &moved) || moved != bytes)
        return CAIL_VM_ERR_ACCESS;
      *value = Get32(buf);
      return CAIL_VM_OK;
    }
    case Mode::kDirect:
      // A nonzero port redirects the access: the index is written to register port_ and the data
      // goes through port_ + 1. That is why two registers must be in range, while the index itself
      // is not checked against the register count.
      if (port_) {
        if (!Inside(port_, 2, a_.ulRegisterCount)) return CAIL_VM_ERR_BOUNDS;
        a_.pfnWriteRegister(a_.pvContext, port_, index);
        *value = a_.pfnReadRegister(a_.pvContext, port_ + 1);
        return CAIL_VM_OK;
      }
      if (index >= a_.ulRegisterCount) return CAIL_VM_ERR_BOUNDS;
      *value = a_.pfnReadRegister(a_.pvContext, index);
      return CAIL_VM_OK;
  }
  return CAIL_VM_ERR_LOCATION;
}

ULONG Interpreter::RegisterWrite(ULONG index, ULONG align, ULONG value) {
  switch (mode_) {
    case Mode::kSystemIo: return CAIL_VM_OK;
    case Mode::kPci: {
      ULONG bytes = kAlignBytes[align], moved = 0;
      if (!Inside(index, bytes, CAIL_VM_PCI_CONFIG_SIZE)) return CAIL_VM_ERR_BOUNDS;
      // Split low byte first by hand, so the byte order sent does not depend on the host; only the
      // first `bytes` of them are passed on.
      UCHAR buf[4] = {UCHAR(value), UCHAR(value >> 8), UCHAR(value >> 16), UCHAR(value >> 24)};
      if (!a_.pfnWritePciConfig || a_.pfnWritePciConfig(a_.pvContext, buf, index, bytes, &moved) ||
          moved != bytes)
        return CAIL_VM_ERR_ACCESS;
      return CAIL_VM_OK;
    }
    case Mode::kDirect:
      if (port_) {
        if (!Inside(port_, 2, a_.ulRegisterCount)) return CAIL_VM_ERR_BOUNDS;
        a_.pfnWriteRegister(a_.pvContext, port_, index);
        a_.pfnWriteRegister(a_.pvContext, port_ + 1, value);
        return CAIL_VM_OK;
      }
      if (index >= a_.ulRegisterCount) return CAIL_VM_ERR_BOUNDS;
      a_.pfnWriteRegister(a_.pvContext, index, value);
      return CAIL_VM_OK;
  }
  return CAIL_VM_ERR_LOCATION;
}

ULONG Interpreter::ParamSlot(ULONG index, PUCHAR* slot) {
  // Indexes count dwords from the current table's base: with param_offset_ 16, index 2 is byte 24
  // of the caller's block. The 64-bit sum keeps the bounds check free of wrap-around.
  ULONGLONG at = param_offset_ + 4ull * index;
  if (!params_ || !Inside(at, 4, param_len_)) return CAIL_VM_ERR_BOUNDS;
  *slot = params_ + at;
  return CAIL_VM_OK;
}

ULONG Interpreter::WorkSlot(ULONG index, ULONG** slot) {
  // The two result slots are tested before the table's own work space, so 0x40 and 0x41 reach
  // quotient and remainder even in a table that has that many units.
  if (index == kQuotientSlot) *slot = &quotient_;
  else if (index == kRemainderSlot) *slot = &remainder_;
  else if (index < top_->work_units) *slot = top_->work() + index;
  else return CAIL_VM_ERR_BOUNDS;
  return CAIL_VM_OK;
}

// Memory byte offset 4 x (index + window / 4); the index register carries 31 bits of it.
ULONG Interpreter::FrameBufferOffset(ULONG index, ULONG* offset) {
  // The division drops the low two bits of the window: window 0x1003 with index 2 gives 4 * (0x400
  // + 2) = 0x1008.
  ULONGLONG at = 4ull * (ULONGLONG(index) + window_ / 4);
  if (at > 0x7FFFFFFCull) return CAIL_VM_ERR_BOUNDS;
  *offset = ULONG(at);
  return CAIL_VM_OK;
}

ULONG Interpreter::Read(const Operand& o, ULONG align, ULONG* value) {
  *value = 0;
  switch (o.loc) {
    // The register block offset is added for register operands only; PLL and memory-controller
    // indexes are used as they stand.
    case kRegister: return RegisterRead(o.value + reg_block_, align, value);
    case kParam: {
      PUCHAR slot = nullptr;
      if (ULONG r = ParamSlot(o.value, &slot)) return r;
      // The parameter block is a plain byte pointer whose alignment is not known, hence the copy
      // instead of a dword load.
      std::memcpy(value, slot, 4);
      return CAIL_VM_OK;
    }
    case kWork: {
      ULONG* slot = nullptr;
      if (ULONG r = WorkSlot(o.value, &slot)) return r;
      *value = *slot;
      return CAIL_VM_OK;
    }
    case kFrameBuffer: {
      ULONG at = 0;
      if (ULONG r = FrameBufferOffset(o.value, &at)) return r;
      *value = a_.pfnReadIndexed(a_.pvContext, at);
      return CAIL_VM_OK;
    }
    case kData: {
      // Four bytes are read whatever the alignment, so an offset within the last three bytes of
      // the image fails even for a byte field. With data_block_ at 0 the offset counts from the
      // start of the image.
      ULONGLONG at = ULONGLONG(data_block_) + o.value;
      if (!Inside(at, 4, rom_len_)) return CAIL_VM_ERR_BOUNDS;
      *value = Get32(rom_ + at);
      return CAIL_VM_OK;
    }
    // The immediate is moved up to its field because SourceField moves each source down again:
    // 0x12 with alignment 6 becomes 0x120000 here and 0x12 there.
    case kImmediate: *value = o.value << kAlignShift[align]; return CAIL_VM_OK;
    case kPll:
      if (o.value >= CAIL_VM_PLL_REGISTERS) return CAIL_VM_ERR_BOUNDS;
      *value = a_.pfnReadPll(a_.pvContext, o.value);
      return CAIL_VM_OK;
    case kMc: *value = a_.pfnReadMc(a_.pvContext, o.value); return CAIL_VM_OK;
  }
  return CAIL_VM_ERR_LOCATION;
}

// Outside PCI mode the whole 32-bit value is stored whatever the alignment, so the caller must
// merge a narrow field into the old contents first.
ULONG Interpreter::Write(const Operand& o, ULONG align, ULONG value) {
  switch (o.loc) {
    case kRegister: return RegisterWrite(o.value + reg_block_, align, value);
    case kParam: {
      PUCHAR slot = nullptr;
      if (ULONG r = ParamSlot(o.value, &slot)) return r;
      std::memcpy(slot, &value, 4);
      return CAIL_VM_OK;
    }
    case kWork: {
      ULONG* slot = nullptr;
      if (ULONG r = WorkSlot(o.value, &slot)) return r;
      *slot = value;
      return CAIL_VM_OK;
    }
    case kFrameBuffer: {
      ULONG at = 0;
      if (ULONG r = FrameBufferOffset(o.value, &at)) return r;
      a_.pfnWriteIndexed(a_.pvContext, at, value);
      return CAIL_VM_OK;
    }
    case kPll:
      if (o.value >= CAIL_VM_PLL_REGISTERS) return CAIL_VM_ERR_BOUNDS;
      a_.pfnWritePll(a_.pvContext, o.value, value);
      return CAIL_VM_OK;
    case kMc: a_.pfnWriteMc(a_.pvContext, o.value, value); return CAIL_VM_OK;
    default: return CAIL_VM_ERR_LOCATION;
  }
}

// The source's field, moved down to bit 0.
ULONG Interpreter::SourceField(const Operand& o, ULONG align, ULONG* field) {
  ULONG raw = 0;
  if (ULONG r = Read(o, align, &raw)) return r;
  *field = raw >> kAlignShift[align] & kAlignMask[align];
  return CAIL_VM_OK;
}

ULONG Interpreter::Stall(ULONGLONG microseconds) {
  // The total runs over the whole execution, called tables included. It is checked before waiting,
  // so the delay that exceeds the limit is not carried out.
  stalled_ += microseconds;
  if (stalled_ > max_stall_) return CAIL_VM_ERR_BUDGET;
  if (microseconds && a_.pfnStall) a_.pfnStall(a_.pvContext, ULONG(microseconds));
  return CAIL_VM_OK;
}

// The operations on a destination field: move, and, or, shifts, multiply, divide, add, subtract,
// compare, test, clear and mask.
ULONG Interpreter::Operation(const OpRow& row) {
  ULONG align = 0, pos = 0;
  Location src_loc = kRegister;
  if (ULONG r = DecodeAttribute(&align, &pos, &src_loc)) return r;
  if (row.op == Op::kMask && src_loc != kImmediate) return CAIL_VM_ERR_OPCODE;
  Operand dst{}, src{}, value{};
  // Operands are fetched in stream order, destination, then source, then the second immediate of a
  // mask; swapping the calls would misread the instruction.
  if (ULONG r = DecodeDestination(DestinationLocation(row.dst), &dst)) return r;
  bool shift = row.op == Op::kShl || row.op == Op::kShr;
  if (row.op != Op::kClear) {
    if (ULONG r = DecodeSource(src_loc, align, shift, &src)) return r;
    if (row.op == Op::kMask)
      if (ULONG r = DecodeSource(kImmediate, align, false, &value)) return r;
  }

  // The destination field has the source's width; a 32-bit source covers the whole destination, a
  // narrower one sits at byte `pos` (bits moved beyond bit 31 are lost).
  ULONG width_mask = kAlignMask[align];
  ULONG dshift = align == 0 ? 0 : 8 * pos;
  // Alignment 4 with pos 2 gives 0x00FF0000. A 16-bit field at pos 3 keeps only its low byte, with
  // mask 0xFF000000.
  ULONG field_mask = width_mask << dshift;

  ULONG full = 0;
  // A 32-bit move replaces the entire register, so the old value is not needed and the hardware
  // sees no read.
  bool blind_move = row.op == Op::kMove && dst.loc == kRegister && align == 0;
  if (!blind_move)
    if (ULONG r = Read(dst, align, &full)) return r;
  ULONG field = full >> dshift & width_mask;

  ULONG s = 0;
  if (row.op == Op::kMask) {
    s = src.value & width_mask;  // the AND mask; `value` holds the OR value
  } else if (row.op != Op::kClear) {
    if (shift && src_loc == kImmediate) s = src.value;
    else if (ULONG r = SourceField(src, align, &s)) return r;
  }

  ULONG result = field;
  switch (row.op) {
    case Op::kMove: result = s; break;
    case Op::kAnd: result = field & s; break;
    case Op::kOr: result = field | s; break;
    // Shifting a 32-bit value by 32 or more is undefined in C++, so such counts are given the
    // result 0 explicitly.
    case Op::kShl: result = s >= 32 ? 0 : field << s; break;
    case Op::kShr: result = s >= 32 ? 0 : field >> s; break;
    case Op::kClear: result = 0; break;
    case Op::kMask: result = (field & s) | (value.value & width_mask); break;
    // Only the low 32 bits of the product are kept. Multiply, divide, compare and test leave the
    // destination unwritten; their results go to the shared state.
    case Op::kMul: quotient_ = field * s; return CAIL_VM_OK;
    case Op::kDiv:
      if (s == 0) return CAIL_VM_ERR_DIVIDE;
      quotient_ = field / s;
      remainder_ = field % s;
      return CAIL_VM_OK;
    case Op::kCompare: compare_ = field == s ? 1 : field < s ? 0 : 2; return CAIL_VM_OK;
    // A zero result sets the same code as equality, so the equal jump serves as a jump on zero.
    case Op::kTest: compare_ = (field & s) == 0 ? 1 : 3; return CAIL_VM_OK;
    // Add and subtract work on the whole dword, so a carry leaves the field: adding 1 to byte 0 of
    // 0x000000FF stores 0x00000100. The operations that reach the end of this method stay within
    // their field.
    case Op::kAdd: return Write(dst, align, full + (s << dshift));
    case Op::kSub: return Write(dst, align, full - (s << dshift));
    default: return CAIL_VM_ERR_OPCODE;
  }
  // Puts the field back between the untouched bits: result 0xAB in byte 1 of 0x11223344 stores
  // 0x1122AB44.
  return Write(dst, align, (full & ~field_mask) | (result << dshift & field_mask));
}

// Switch: source, then entries {0x63, value of the source's width, u16 target}. The first equal value
// jumps; 0x5A 0x5A ends the list and execution goes on behind it; any other byte ends the list there.
ULONG Interpreter::Switch() {
  ULONG align = 0, pos = 0, value = 0;
  Location loc = kRegister;
  Operand src{};
  if (ULONG r = DecodeAttribute(&align, &pos, &loc)) return r;
  if (ULONG r = DecodeSource(loc, align, false, &src)) return r;
  if (ULONG r = SourceField(src, align, &value)) return r;
  ULONG width = kAlignBytes[align];
  if (width != 1 && width != 2 && width != 4) return CAIL_VM_ERR_SWITCH_WIDTH;
  for (;;) {
    // Every case entry looked at costs one step of the budget: a long list re-entered by a jump is
    // work like any loop.
    if (++steps_ > max_steps_) return CAIL_VM_ERR_BUDGET;
    ULONG mark = 0, case_value = 0, target = 0;
    // Remembered so that a byte that turns out not to belong to the list can be given back and run
    // as an opcode.
    ULONG at = top_->ip;
    if (!Fetch(1, &mark)) return CAIL_VM_ERR_BOUNDS;
    if (mark == 0x5A) {
      ULONG second = 0;
      if (Fetch(1, &second) && second == 0x5A) return CAIL_VM_OK;
      // A lone 0x5A is put back and next runs as opcode 90, which does nothing.
      top_->ip = at;
      return CAIL_VM_OK;
    }
    if (mark != 0x63) {
      top_->ip = at;
      return CAIL_VM_OK;
    }
    if (!Fetch(width, &case_value) || !Fetch(2, &target)) return CAIL_VM_ERR_BOUNDS;
    if (case_value == value) return JumpTo(target);
  }
}

// One instruction of the current frame. Results: 0 go on, 1 a call is pending, 16 the table ended,
// above 16 an error.
ULONG Interpreter::Step() {
  ULONG opcode = 0, v = 0;
  if (!Fetch(1, &opcode)) return CAIL_VM_ERR_BOUNDS;
  // Keeps the lookup inside the 103 rows; opcode 0 is refused here as well.
  if (opcode == 0 || opcode >= kOpcodes) return CAIL_VM_ERR_OPCODE;
  const OpRow& row = kOps.row[opcode];
  switch (row.op) {
    case Op::kMove: case Op::kAnd: case Op::kOr: case Op::kShl: case Op::kShr: case Op::kMul: case Op::kDiv:
    case Op::kAdd: case Op::kSub: case Op::kCompare: case Op::kTest: case Op::kClear: case Op::kMask:
      return Operation(row);
    case Op::kBadShift: return CAIL_VM_ERR_OPCODE;
    case Op::kUnsupported: return CAIL_VM_ERR_UNSUPPORTED;
    case Op::kSetPort:
      if (!Fetch(2, &v)) return CAIL_VM_ERR_BOUNDS;
      // Selecting a port also ends PCI or system I/O mode, and port 0 brings back plain register
      // access. No other instruction returns to direct mode.
      mode_ = Mode::kDirect;
      port_ = v;
      return CAIL_VM_OK;
    case Op::kSetPci: mode_ = Mode::kPci; return CAIL_VM_OK;
    case Op::kSetIo: mode_ = Mode::kSystemIo; return CAIL_VM_OK;
    case Op::kSetBlock:
      if (!Fetch(2, &v)) return CAIL_VM_ERR_BOUNDS;
      reg_block_ = v;
      return CAIL_VM_OK;
    case Op::kSetWindow: {
      ULONG align = 0, pos = 0;
      Location loc = kRegister;
      Operand src{};
      if (ULONG r = DecodeAttribute(&align, &pos, &loc)) return r;
      if (ULONG r = DecodeSource(loc, align, false, &src)) return r;
      return SourceField(src, align, &window_);
    }
    case Op::kSwitch: return Switch();
    case Op::kJump:
      if (!Fetch(2, &v)) return CAIL_VM_ERR_BOUNDS;
      return row.cond >> compare_ & 1 ? JumpTo(v) : CAIL_VM_OK;
    case Op::kDelayMs:
      if (!Fetch(1, &v)) return CAIL_VM_ERR_BOUNDS;
      return Stall(ULONGLONG(v) * 1000);
    case Op::kDelayUs:
      if (!Fetch(1, &v)) return CAIL_VM_ERR_BOUNDS;
      return Stall(v);
    case Op::kCall: {
      if (!Fetch(1, &v)) return CAIL_VM_ERR_BOUNDS;
      ULONG entry = 0;
      if (ULONG r = CommandEntry(v, &entry)) return r;
      if (entry == 0) return CAIL_VM_OK;  // an absent table is stepped over
      // The parameter base moves by the caller's own size, so with 0x10 the callee's parameter 0
      // is the caller's parameter 4. Run pushes the frame and takes the amount off again when the
      // callee ends.
      param_offset_ += top_->param_bytes;
      index_ = v;
      return 1;
    }
    case Op::kNop: return CAIL_VM_OK;
    case Op::kEnd: return 16;
    case Op::kSetData:
      if (!Fetch(1, &v)) return CAIL_VM_ERR_BOUNDS;
      // Number 0 selects no table but sets the base back to the start of the image, so entry 0 of
      // the data master table cannot be chosen.
      if (v == 0) {
        data_block_ = 0;
        return CAIL_VM_OK;
      } else {
        ULONG table = 0;
        if (v >= CAIL_VM_DATA_TABLES) return CAIL_VM_ERR_BOUNDS;
        if (ulCailVmFindTable(rom_, rom_len_, CAIL_VM_FIND_HEADER, 0, &table)) return CAIL_VM_ERR_BOUNDS;
        ULONG master = Get16(rom_ + table + CAIL_VM_HEADER_MASTER_DATA);
        if (master == 0 || !Inside(master, CAIL_VM_TABLE_HEADER + 2 * CAIL_VM_DATA_TABLES, rom_len_))
          return CAIL_VM_ERR_BOUNDS;
        data_block_ = Get16(rom_ + master + CAIL_VM_TABLE_HEADER + 2 * v);
        return CAIL_VM_OK;
      }
    case Op::kInvalid: break;
  }
  return CAIL_VM_ERR_OPCODE;
}

ULONG Interpreter::Run(ULONG index) {
  ULONG entry = 0;
  if (ULONG r = CommandEntry(index, &entry)) return r;
  if (entry == 0) return CAIL_VM_OK;
  index_ = index;
  // Starting with the pending-call result sends the first table through the same PushFrame path as
  // a nested call.
  ULONG result = 1;
  for (;;) {
    if (result == 1) {
      if ((result = PushFrame(index_)) != CAIL_VM_OK) break;
    }
    while (result == CAIL_VM_OK) {
      // The counter is shared with the case entries Switch looks at and is not reset by a call, so
      // the limit holds for the whole run.
      if (++steps_ > max_steps_) {
        result = CAIL_VM_ERR_BUDGET;
        break;
      }
      result = Step();
      if (result == 16) {
        PopFrame();
        if (!top_) break;
        // After the pop top_ is the caller, the same frame whose size the call instruction added,
        // so the two adjustments cancel.
        param_offset_ -= top_->param_bytes;
        result = CAIL_VM_OK;
      }
    }
    if (result != 1) break;
  }
  // An error can leave several frames on the chain; after a normal end it is already empty.
  ReleaseAll();
  return result == 16 ? CAIL_VM_OK : result;
}

// Lists the callbacks that must be present. PCI configuration and stall may be absent, as those
// are tested where they are used.
bool UsableAccess(const CAIL_VM_ACCESS* a) {
  return a && a->pfnReadRegister && a->pfnWriteRegister && a->pfnReadIndexed && a->pfnWriteIndexed &&
         a->pfnReadPll && a->pfnWritePll && a->pfnReadMc && a->pfnWriteMc && a->pfnAllocMemory &&
         a->pfnFreeMemory;
}

}  // namespace

extern "C" {

ULONG ulCailVmFindTable(const UCHAR* Rom, ULONG RomLength, ULONG Kind, ULONG Index, PULONG Offset) {
  if (Offset) *Offset = 0;
  if (!Rom || !Offset || !Inside(CAIL_VM_HEADER_POINTER, 2, RomLength)) return CAIL_VM_FAILED;
  ULONG header = Get16(Rom + CAIL_VM_HEADER_POINTER);
  if (header == 0 || !Inside(header, CAIL_VM_HEADER_MIN_SIZE, RomLength)) return CAIL_VM_FAILED;
  if (Kind == CAIL_VM_FIND_HEADER) {
    *Offset = header;
    return CAIL_VM_OK;
  }
  ULONG entries = 0, pointer = 0;
  if (Kind == CAIL_VM_FIND_COMMAND) entries = CAIL_VM_COMMAND_TABLES, pointer = CAIL_VM_HEADER_MASTER_COMMAND;
  else if (Kind == CAIL_VM_FIND_DATA) entries = CAIL_VM_DATA_TABLES, pointer = CAIL_VM_HEADER_MASTER_DATA;
  else return CAIL_VM_FAILED;
  ULONG master = Get16(Rom + header + pointer);
  if (Index >= entries || master == 0 || !Inside(master, CAIL_VM_TABLE_HEADER + 2 * entries, RomLength))
    return CAIL_VM_FAILED;
  // An entry of 0 is a failure here, unlike in CommandEntry, so the two queries below also fail
  // for an absent table.
  ULONG table = Get16(Rom + master + CAIL_VM_TABLE_HEADER + 2 * Index);
  if (table == 0 || !Inside(table, CAIL_VM_TABLE_HEADER, RomLength)) return CAIL_VM_FAILED;
  *Offset = table;
  return CAIL_VM_OK;
}

ULONG ulCailVmGetTableRevision(const UCHAR* Rom, ULONG RomLength, ULONG Index, PULONG Revision) {
  ULONG table = 0;
  if (!Revision || ulCailVmFindTable(Rom, RomLength, CAIL_VM_FIND_COMMAND, Index, &table)) return CAIL_VM_FAILED;
  ULONG format = Rom[table + 2], content = Rom[table + 3];
  // An unsupported format has its own result, distinct from a missing table. Content 3 with format
  // 1 is returned as 0x00030001.
  if (format > 2) return CAIL_VM_TABLE_REVISION;
  *Revision = content << 16 | format;
  return CAIL_VM_OK;
}

// Gives the same masked byte 5 that PushFrame stores as param_bytes. The extra bounds check is
// needed because ulCailVmFindTable vouches only for the shorter common table header.
ULONG ulCailVmGetParamSpaceSize(const UCHAR* Rom, ULONG RomLength, ULONG Index, PULONG Bytes) {
  ULONG table = 0;
  if (!Bytes || ulCailVmFindTable(Rom, RomLength, CAIL_VM_FIND_COMMAND, Index, &table) ||
      !Inside(table, CAIL_VM_CODE_START, RomLength))
    return CAIL_VM_FAILED;
  *Bytes = Rom[table + 5] & CAIL_VM_PARAM_UNIT_MASK;
  return CAIL_VM_OK;
}

ULONG ulCailVmRunTable(const UCHAR* Rom, ULONG RomLength, ULONG Index, PUCHAR Params, ULONG ParamLength,
                       const CAIL_VM_ACCESS* Access, const CAIL_VM_LIMITS* Limits) {
  if (!Rom) return CAIL_VM_ERR_BOUNDS;
  // Refused before the interpreter exists, because it calls the register, PLL and
  // memory-controller callbacks without testing them.
  if (!UsableAccess(Access)) return CAIL_VM_ERR_NO_FRAME;
  Interpreter vm(Rom, RomLength, Params, ParamLength, *Access, Limits);
  return vm.Run(Index);
}

}  // extern "C"
