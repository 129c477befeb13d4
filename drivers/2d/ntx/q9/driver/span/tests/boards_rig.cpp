/*
 * Boots the array rig, enables one desktop across its boards and runs the caller's code while two
 * ring services of the memory manager are replaced by recording wrappers. Reserve notes where a
 * queue's open reservation starts and samples the activity word; Commit copies the dwords from
 * there up to the cursor into the stream of that queue's cell, which packets() later splits. The
 * wrappers find the rig through globals, so one rig runs at a time, and the service table is
 * restored before the rig goes.
 */
#include "boards_rig.h"

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>

#include "boards_boot.h"
#include "desktop_chip.h"
#include "gdi/engine.h"
#include "hw/chip.h"
#include "hw/engine/packets.h"
#include "machine/machine.h"
#include "machine/rig_library.h"
#include "nt/registry.h"
#include "tq_driver.h"
#include "tq_mm.h"

// Sembrile's image entry, linked into this program.
extern "C" BOOL DrvEnableDriver(ULONG iEngineVersion, ULONG cj, DRVENABLEDATA* pded);

namespace span_boards {

namespace {

namespace pk = sim::hw::packet;

// The rig while it runs, and the memory manager's ring services the board build was bound to.
BoardsRig* g_rig = nullptr;
// The real services, kept so that the wrappers can forward to them and the table can be put back.
PFN_QS_RESERVE_RING g_reserve = nullptr;
PFN_QS_COMMIT_RING g_commit = nullptr;
std::map<QS_STATE*, ULONG*> g_reserved;  // the open reservation of each queue

// Needs g_rig set. A queue that belongs to no board gives -1, and the wrappers then record nothing
// for it.
int CellOf(QS_STATE* q) {
  for (ULONG i = 0; i < g_rig->span->cBoards; ++i)
    if (g_rig->board(i) && g_rig->board(i)->hQueue == q) return int(i);
  return -1;
}

// The real service runs first because it sets *cursor, which is the start that Commit needs later.
// Without a rig the call is only forwarded.
void Reserve(QS_STATE* q, ULONG n, PULONG* cursor) {
  g_reserve(q, n, cursor);
  if (!g_rig) return;
  g_reserved[q] = *cursor;
  const int cell = CellOf(q);
  if (cell >= 0 && tq_board::g_pSyncBlock)
    g_rig->activity[std::size_t(cell)].push_back(std::atomic_ref<ULONGLONG>(tq_board::g_pSyncBlock->ullActivity).load());
}

void Commit(QS_STATE* q, PULONG* cursor) {
  if (g_rig) {
    const auto it = g_reserved.find(q);
    const int cell = CellOf(q);
    if (it != g_reserved.end() && it->second && cell >= 0)
      g_rig->streams[std::size_t(cell)].insert(g_rig->streams[std::size_t(cell)].end(), it->second, *cursor);
    g_reserved.erase(q);
  }
  // Forwarded after the copy, while *cursor still marks the end of the words just written.
  g_commit(q, cursor);
}

DEVMODEW Mode(ULONG cx, ULONG cy) {
  DEVMODEW dm{};
  dm.dmSize = sizeof dm;
  dm.dmFields = DM_BITSPERPEL | DM_PELSWIDTH | DM_PELSHEIGHT | DM_DISPLAYFREQUENCY;
  dm.dmBitsPerPel = 32;
  dm.dmPelsWidth = cx;
  dm.dmPelsHeight = cy;
  dm.dmDisplayFrequency = 60;
  return dm;
}

}  // namespace

bool BoardsRig::settle() {
  bool ok = true;
  // SettleChip stands before ok, so the short circuit cannot skip the remaining chips once one has
  // failed.
  for (std::size_t c : chips) ok = tessivo::SettleChip(machine, c) && ok;
  return ok;
}

std::vector<Packet> BoardsRig::packets(ULONG cell) const {
  std::vector<Packet> out;
  const std::vector<ULONG>& s = streams.at(cell);
  for (std::size_t i = 0; i < s.size();) {
    const pk::Header h = pk::Decode(s[i]);
    // The length includes the header, so adding n lands on the next header. It is cut to what is
    // left: a header claiming 10 dwords with 6 remaining yields 6 and ends the loop.
    const std::size_t n = std::min<std::size_t>(h.dwords, s.size() - i);
    if ((h.kind == pk::Kind::Command && h.opcode != pk::op::kNop) || h.kind == pk::Kind::Registers)
      out.push_back({h.kind == pk::Kind::Command, h.kind == pk::Kind::Command ? ULONG(h.opcode) : h.index,
                     {s.begin() + std::ptrdiff_t(i), s.begin() + std::ptrdiff_t(i + n)}});
    i += n;
  }
  return out;
}

void BoardsRig::clear_packets() {
  for (std::vector<ULONG>& s : streams) s.clear();
  for (std::vector<ULONGLONG>& a : activity) a.clear();
}

std::vector<ULONG> BoardsRig::picture(ULONG cell) {
  // Drawing still queued would otherwise be absent from the frame buffer.
  settle();
  const std::span<std::uint8_t> fb = machine.pc().chip(chips.at(cell)).frame_buffer();
  const auto [base, pitch] = scans.at(cell);
  std::vector<ULONG> out(std::size_t(span->cxBoard) * std::size_t(span->cyBoard));
  for (LONG y = 0; y < span->cyBoard; ++y) {
    // Base and pitch are in bytes: with base 0 and pitch 4096, row 2 starts at 8192. A row that
    // would run past the frame buffer stays zero.
    const std::uint64_t at = base + std::uint64_t(y) * pitch;
    const std::size_t bytes = std::size_t(span->cxBoard) * 4;
    if (at + bytes <= fb.size()) std::memcpy(&out[std::size_t(y) * std::size_t(span->cxBoard)], fb.data() + at, bytes);
  }
  return out;
}

bool BoardsRig::snapshot(SURFOBJ* into) { return read(RECTL{0, 0, screen->sizlBitmap.cx, screen->sizlBitmap.cy}, into); }

// Sets *why on its own failures, so why must not be null. The result is true only once run has
// returned.
bool RunOnBoards(const BoardsOptions& options, const std::function<void(BoardsRig&)>& run, std::string* why) {
  const std::optional<sim::hw::RigDesc> rig = sim::machine::FindEmbeddedRig("array");
  if (!rig || rig->arrays.size() != 1) {
    *why = "no embedded rig \"array\" with one array";
    return false;
  }
  const sim::hw::ArrayDesc& array = rig->arrays[0];
  // One directory per process: runs of this test in several trees at once must not share it.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("tessivo-span-boards-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  bool ran = false;
  {
    // The inner scope destroys the machine before its directory is removed.
    sim::machine::Machine m(*rig, dir);
    // Written before the boot, so the value is already there when the driver is enabled; -1 leaves
    // every board alone.
    if (options.engine_board >= 0)
      m.kernel().registry().set_dword(sim::machine::Machine::DeviceKey(unsigned(options.engine_board)),
                                      "DisableDrvBitBlt", 1);
    WithPortViews(m, [&](const std::vector<PortView>& views) {
      std::optional<sim::gdi::Engine> own_engine;
      if (!sim::gdi::Engine::get()) own_engine.emplace();
      sim::gdi::Engine& engine = sim::gdi::Engine::current();
      const PortView& primary = views.at(0);
      // Holds primary by reference, so the target is removed before the callback returns and views
      // goes away.
      const HANDLE miniport = engine.add_ioctl_target([&primary](DWORD code, void* buffer, ULONG in, ULONG out) {
        sim::gdi::IoctlResult r;
        r.status = primary.view.request(code, buffer, in, out, &r.information);
        return r;
      });
      std::shared_ptr<sim::gdi::DisplayDriver> driver = sim::gdi::DisplayDriver::FromEntry(&::DrvEnableDriver, why);
      if (driver) {
        sim::gdi::DisplayDevice display(driver, miniport, u"\\\\.\\DISPLAY1");
        // Neighbours share the overlap, so it is subtracted once per seam: two columns with an
        // overlap of 32 give 2048 - 32 = 2016.
        const LONG cx = 1024 * LONG(array.columns) - LONG(array.columns - 1) * array.x_overlap;
        const LONG cy = 768 * LONG(array.rows) - LONG(array.rows - 1) * array.y_overlap;
        // A failed enable leaves span null and therefore screen null, so the one test below covers
        // both failures.
        SPAN_PDEV* span = display.enable(Mode(ULONG(cx), ULONG(cy))) ? pspdevChecked(display.dhpdev()) : nullptr;
        SURFOBJ* screen = span ? EngLockSurface(display.primary()) : nullptr;
        if (!screen) {
          *why = "the desktop did not come up: " + engine.last_refusal();
        } else {
          BoardsRig r{m, display, screen, span, {}, {}, {}, {}, {}, {}};
          std::vector<RECTL> shown;
          for (ULONG i = 0; i < span->cBoards; ++i) {
            // Boards are numbered by grid cell, views by adapter; the array map leads from one to
            // the other.
            const ULONG adapter = span->ArrayConfig.aucArrayMap[i];
            r.chips.push_back(adapter < views.size() && views[adapter].chip ? *views[adapter].chip : 0);
            shown.push_back(span->pBoards[i].rcl);
          }
          r.streams.resize(span->cBoards);
          r.activity.resize(span->cBoards);
          for (std::size_t chip : r.chips) {
            sim::hw::Chip& c = m.pc().chip(chip);
            std::pair<std::uint64_t, std::uint64_t> scan{};
            for (unsigned k = 0; k < c.controller_count(); ++k) {
              const sim::hw::ControllerTiming t = c.timing(k);
              // Recorded now because picture() must still find the rows after a board is switched
              // off.
              if (t.enabled && t.running() && LONG(t.width) == span->cxBoard && LONG(t.height) == span->cyBoard)
                scan = {t.base, t.pitch};
            }
            r.scans.push_back(scan);
          }
          r.read = tessivo::ArrayDesktopReader(m, r.chips, array.columns, array.rows, array.x_overlap,
                                               array.y_overlap, span->cxBoard, span->cyBoard);
          if (!r.read) {
            *why = "a board's controllers show no picture of the board's size";
          } else {
            r.check.shown = shown;
            r.check.reader = [&r](SURFOBJ* so, const RECTL& rect, SURFOBJ* into) {
              // Only the desktop is spread over boards; another surface is copied directly, each
              // pixel keeping its coordinates.
              if (so != r.screen) {
                RECTL d = rect;
                POINTL at{rect.left, rect.top};
                return EngCopyBits(into, so, nullptr, nullptr, &d, &at) != FALSE;
              }
              return r.read(rect, into);
            };
            // Comes after check is filled in, since checking() hands the display a copy of it.
            r.checking(true);
            g_reserve = MmService<PFN_QS_RESERVE_RING>(CMMQS_ID_QS_RESERVE_RING);
            g_commit = MmService<PFN_QS_COMMIT_RING>(CMMQS_ID_QS_COMMIT_RING);
            tq_board::g_mm.apfn[CMMQS_ID_QS_RESERVE_RING] = reinterpret_cast<PVOID>(&Reserve);
            tq_board::g_mm.apfn[CMMQS_ID_QS_COMMIT_RING] = reinterpret_cast<PVOID>(&Commit);
            // Set once both saved pointers are valid; from here the wrappers record.
            g_rig = &r;
            run(r);
            ran = true;
            // Recording stops before the table is restored, and both happen while r still exists.
            g_rig = nullptr;
            g_reserved.clear();
            tq_board::g_mm.apfn[CMMQS_ID_QS_RESERVE_RING] = reinterpret_cast<PVOID>(g_reserve);
            tq_board::g_mm.apfn[CMMQS_ID_QS_COMMIT_RING] = reinterpret_cast<PVOID>(g_commit);
            // The reader refers to r, so the check must be off before r is destroyed.
            r.checking(false);
          }
          EngUnlockSurface(screen);
        }
        display.disable();
      }
      // Teardown runs backwards: surface, display, ioctl target, then the driver reference.
      engine.remove_ioctl_target(miniport);
      driver.reset();
    });
  }
  std::filesystem::remove_all(dir);
  return ran;
}

}  // namespace span_boards
