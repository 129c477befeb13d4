// The demo's desktop on a display of a machine's chip: the chip settles between calls, and the reference
// check reads the primary surface from the chip's frame buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct RECTL;
struct SURFOBJ;

namespace sim::machine {
class Machine;
}
namespace sim::gdi {
class DisplayDevice;
enum class GrayTextRule;
}
namespace sim::hw {
enum class Output : std::uint8_t;
}

namespace tessivo {

struct DesktopReport;
struct DesktopPicture;

// Draws the desktop on `display`, driven by chip `index` of `m`. `head` gets the report's line on the
// board and the controllers scanning the primary. `scan_offset`, when known, is where the driver asked
// the controllers to scan from; it tells apart two views of one chip showing pictures of one size.
// `rotation` (1-3: a quarter, half, three quarters turn) says how the controller's picture is turned from
// the upright desktop: upright (x, y) of a cx x cy desktop shows at (cy-1-y, x), (cx-1-x, cy-1-y) or
// (y, cx-1-x); the reference check reads each pixel from there. `pictures`: the desktop's pictures too
// (DesktopChip::pictures), anti-aliased text checked by the rule of the board's engine generation.
DesktopReport DrawDesktopOnChip(sim::machine::Machine& m, std::size_t index, sim::gdi::DisplayDevice& display,
                                std::u16string_view label, const std::filesystem::path& shots_dir, std::string* head,
                                std::optional<std::uint64_t> scan_offset = std::nullopt, unsigned rotation = 0,
                                bool pictures = false);
// How a display of chip `index` draws anti-aliased text, from the board's capability words (as the
// installer's overrides leave them).
sim::gdi::GrayTextRule BoardGrayTextRule(sim::machine::Machine& m, std::size_t index);
// Runs chip `index` of `m` until its command processor has drawn what was queued (bounded in virtual
// time); false when it did not get there.
bool SettleChip(sim::machine::Machine& m, std::size_t index);
// The same, as the report lines for the view, the desktop's pictures included.
std::string DrawDesktopOn(sim::machine::Machine& m, std::size_t index, sim::gdi::DisplayDevice& display,
                          std::u16string_view label, const std::filesystem::path& shots_dir,
                          std::optional<std::uint64_t> scan_offset = std::nullopt);

// Turns `display` a quarter (90 degrees: the mode's sides exchanged) and draws the desktop on the turned
// screen, checked where the controller shows each pixel (`rotation` as above: how the controller's picture
// is turned); `photograph` runs while it is turned. Then the display is set upright again. The report's
// lines.
std::string DrawDesktopTurned(sim::machine::Machine& m, std::size_t index, sim::gdi::DisplayDevice& display,
                              std::u16string_view label, const std::filesystem::path& shots_dir, unsigned rotation,
                              const std::function<void()>& photograph);

// Turns `display` three quarters (270 degrees) on a board that turns screens by shadow: the driver draws
// the upright desktop, checked through the driver, and its update worker turns it into the surface the
// controller shows (`rotation` as above), compared pixel for pixel once the worker has had 100 ms.
// `photograph` runs while it is turned; then the display is set upright again. The report's lines.
std::string DrawDesktopShadowTurned(sim::machine::Machine& m, std::size_t index, sim::gdi::DisplayDevice& display,
                                    std::u16string_view label, const std::filesystem::path& shots_dir,
                                    unsigned rotation, const std::function<void()>& photograph);

// A warm gamma ramp set on `display` (red full, green and blue dimmed) while its desktop shows, every
// controller of chip `index` compared before and after; `photograph` runs under the ramp, then the
// straight ramp is set again. The report's lines.
std::string ShowGammaRamp(sim::machine::Machine& m, std::size_t index, sim::gdi::DisplayDevice& display,
                          const std::function<void()>& photograph);

// An array of boards shown as one desktop: chips `members` in grid order (columns x rows, boards
// overlapping by the overlaps). The chips settle together; the reference check reads the desktop from the
// idle boards (each pixel from the first board showing it), and the report then compares the pixels
// that several boards show (they must agree).
// `picture`, when given, gets the renderer's picture of the desktop (DesktopReport::picture).
std::string DrawDesktopOnArray(sim::machine::Machine& m, const std::vector<std::size_t>& members, unsigned columns,
                               unsigned rows, long x_overlap, long y_overlap, sim::gdi::DisplayDevice& display,
                               std::u16string_view label, const std::filesystem::path& shots_dir,
                               DesktopPicture* picture = nullptr);

// What a person sees against what was drawn: the monitor on `output` of chip `index`, as its screenshot
// has it, showing the part of the desktop from (x, y), compared pixel for pixel with the renderer's
// picture of the desktop (DesktopReport::picture).
struct MonitorMatch {
  bool compared = false;  // false: why says why not
  std::string why;
  std::uint64_t pixels = 0, differing = 0;
  long first_x = -1, first_y = -1;        // the first differing pixel, on the desktop
  std::uint32_t shown = 0, rendered = 0;  // its colour on the monitor and in the picture
};
MonitorMatch MonitorAgainstPicture(sim::machine::Machine& m, std::size_t index, sim::hw::Output output, long x, long y,
                                   const DesktopPicture& picture);
// "shows the renderer's picture: 786432 pixels" or what differs.
std::string FormatMonitorMatch(const MonitorMatch& match);

// Reads `rect` of an array's desktop (chips `members` in grid order as above, boards of cx_board x cy_board)
// into the same place of `into`, once the chips have settled: each pixel from the frame buffer of the first
// board showing it, where its controller scans (a gap between boards is left as it is). Empty when a board's
// controllers show no picture of the board's size.
std::function<bool(const RECTL& rect, SURFOBJ* into)> ArrayDesktopReader(sim::machine::Machine& m,
                                                                         const std::vector<std::size_t>& members,
                                                                         unsigned columns, unsigned rows,
                                                                         long x_overlap, long y_overlap,
                                                                         long cx_board, long cy_board);

// The pointer on an array (boards 1024 x 768 as above): a 32 x 32 arrow, hot spot at its tip, set at the
// first desktop point of `path` and then moved to each point in turn. After each move, per member: white
// (0xFFFFFF) when the board's controller shows every pixel of the arrow's inside that lies on the board
// white, else the first other pixel found there; kPointerOffBoard when none of the inside is on the board.
constexpr std::uint32_t kPointerOffBoard = 0xFF000000u;
std::vector<std::vector<std::uint32_t>> PointerAcrossArray(sim::machine::Machine& m,
                                                           const std::vector<std::size_t>& members, unsigned columns,
                                                           long x_overlap, long y_overlap,
                                                           sim::gdi::DisplayDevice& display,
                                                           const std::vector<std::pair<long, long>>& path);

// A board of an array hung under the spanning driver (boards 1024 x 768 as above): the command processor of
// member `hung` stops, a fill across the whole desktop is queued, and reading the desktop back makes the
// driver wait on every board, find the hung one and have it recovered. The display is then switched off and
// on again (its boards programmed again, which lets the recovered engine run), a second fill of another
// colour is drawn and the boards settle. Per member: the engine resets the chip saw, and whether its picture shows
// the second colour at its corners afterwards. The registry of the machine must let the memory manager decide
// on hangs ("DisableSmartSave" 0, short time-outs); the clock's quantum is raised while the wait runs.
// `queued_messages`, when given, answers the codes of the messages waiting on a member's message ring
// (oldest first, left queued); they are taken right after the recovery and again after the switch.
struct HungBoardOutcome {
  bool read_back = false;              // the read of the desktop came back
  bool hung_after = true;              // the hung board's command processor still hung afterwards
  bool reasserted = false;             // the display was switched off and on again after the recovery
  std::vector<unsigned> engine_resets;  // per member
  std::vector<bool> second_fill_shown;  // per member
  std::vector<std::vector<std::uint32_t>> messages_recovered;    // per member, before the switch
  std::vector<std::vector<std::uint32_t>> messages_reprogrammed;  // per member, after it
};
HungBoardOutcome HangAndRecoverBoard(
    sim::machine::Machine& m, const std::vector<std::size_t>& members, sim::gdi::DisplayDevice& display,
    std::size_t hung, const std::function<std::vector<std::uint32_t>(std::size_t member)>& queued_messages = {});

// The capability words the display's driver gave the engine (DEVINFO's flGraphicsCaps, flGraphicsCaps2).
std::pair<std::uint32_t, std::uint32_t> DisplayCapabilityWords(const sim::gdi::DisplayDevice& display);

}  // namespace tessivo
