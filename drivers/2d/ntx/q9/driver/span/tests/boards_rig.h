// The spanning driver of this build (the spanning layer over the board build of Torquine, linked in) on a
// booted array of real boards: the embedded "array" rig (2 x 2 boards of 1024 x 768, 32 pixels of x
// overlap) with the miniport and the memory manager loaded as images, the desktop enabled through the
// engine's host as GDI enables it, and every drawing call through the host checked against the engine's
// renderer on the desktop read back from the boards' frame buffers where their controllers scan them.
// The packets each board's driver commits to its ring are recorded.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "gdi/host.h"
#include "sp_span.h"
#include "tq_pdev.h"

namespace sim::machine {
class Machine;
}

namespace span_boards {

// A packet a board's driver committed: a command (opcode) or register writes (first register).
struct Packet {
  bool command = false;
  ULONG code = 0;
  std::vector<ULONG> words;  // header included
};

struct BoardsOptions {
  int engine_board = -1;  // a board whose blits the driver leaves to the engine ("DisableDrvBitBlt"), or none
};

class BoardsRig {
 public:
  sim::machine::Machine& machine;
  sim::gdi::DisplayDevice& display;
  SURFOBJ* screen;  // the desktop, locked
  SPAN_PDEV* span;
  std::vector<std::size_t> chips;  // the rig's chip of each grid cell
  std::function<bool(const RECTL& rect, SURFOBJ* into)> read;  // the desktop as the boards show it

  tq_board::PDEV* board(ULONG cell) const { return reinterpret_cast<tq_board::PDEV*>(span->pBoards[cell].ppdev); }
  // Every board's chip has drawn what its driver queued.
  bool settle();
  // The packets board `cell` committed since the last clear, in order.
  std::vector<Packet> packets(ULONG cell) const;
  void clear_packets();
  // Reads the whole desktop (an engine bitmap of its size and format).
  bool snapshot(SURFOBJ* into);
  // Board `cell`'s own picture, row by row, read from its frame buffer where its controller scanned it when
  // the desktop came up (it stays readable while the board is switched off).
  std::vector<ULONG> picture(ULONG cell);
  // The reference check of every drawing call through the host (on while `run` starts).
  void checking(bool on) { display.set_reference_check(on ? std::optional(check) : std::nullopt); }

  sim::gdi::ReferenceCheck check;
  std::vector<std::vector<ULONG>> streams;  // per cell: the dwords committed since the last clear
  // Per cell: the device lock's activity word at each ring reservation since the last clear.
  std::vector<std::vector<ULONGLONG>> activity;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> scans;  // per cell: the primary's base and pitch
};

// Boots the rig in a temporary machine directory, enables the desktop on the array's primary and runs `run`
// with the reference check on; false, with the reason in *why, when the desktop did not come up.
bool RunOnBoards(const BoardsOptions& options, const std::function<void(BoardsRig&)>& run, std::string* why);

}  // namespace span_boards
