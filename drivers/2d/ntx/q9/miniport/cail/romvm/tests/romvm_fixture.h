// A recording model of what the interpreter reaches (registers, PLL, memory controller, configuration
// space, frame buffer through the index pair, stalls, the allocation service) and a builder of
// command-table ROMs from assembled tables.
#pragma once

#include <array>
#include <map>
#include <string>
#include <vector>

#include "hw/rom.h"
#include "romvm.h"

namespace romvm_test {

struct Hw {
  std::map<ULONG, ULONG> regs, pll, mc, fb;  // fb: by byte offset
  std::array<UCHAR, 256> pci{};
  std::vector<std::string> log;  // "R 20", "W 20=0x5", "PR 7", "PW 7=0x1", "MR", "MW", "FR", "FW", "CR", "CW"
  ULONG register_count = 0x4000;
  ULONGLONG stalled_us = 0;
  bool pci_fails = false;
  int fail_alloc_at = -1;        // the allocation with this number (from 0) fails
  unsigned allocs = 0;
  std::map<void*, ULONG> live;   // blocks handed out and not freed, with their sizes
  std::vector<ULONG> alloc_sizes;
  std::vector<ULONG> alloc_kinds;
  unsigned bad_frees = 0;        // frees of blocks never handed out

  CAIL_VM_ACCESS Access();
  ~Hw();
};

// One command table: its index, source, work-space units and parameter byte (byte 5).
struct Table {
  int index;
  std::string source;
  std::uint8_t work_units = 0;
  std::uint8_t param_byte = 0;
};

// A command-table ROM holding these tables (and the builder's defaults for 0, 57, 58 unless given),
// with extra or replaced data tables.
std::vector<UCHAR> BuildRom(const std::vector<Table>& tables,
                            const std::map<int, std::vector<std::uint8_t>>& data_tables = {});

// The chip preset the ROMs are built for.
const sim::hw::ChipPreset& Chip();

std::uint16_t U16(const std::vector<UCHAR>& r, std::size_t o);
// Offset of the master command and data tables and of command table `index` (0 when absent).
std::size_t MasterCommand(const std::vector<UCHAR>& r);
std::size_t MasterData(const std::vector<UCHAR>& r);
std::size_t CommandTableAt(const std::vector<UCHAR>& r, int index);

}  // namespace romvm_test
