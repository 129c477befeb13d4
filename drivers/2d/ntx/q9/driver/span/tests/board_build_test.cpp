// Torquine and the board build of its code in one program: each build's escape body takes only its own
// device records (signature 3008 for Torquine, 3072 for a board), and a board answers as a member of an
// array: the array's escapes and OpenGL are not its own.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "sp_board.h"
#include "win/winddi.h"

// The two builds' escape bodies (each build's headers cannot share one source file).
namespace tq_board {
ULONG ulEscapeBody(SURFOBJ* pso, BOOL bFromUser, ULONG iEsc, ULONG cjIn, PVOID pvIn, ULONG cjOut, PVOID pvOut);
}
extern "C" ULONG ulEscapeBody(SURFOBJ* pso, BOOL bFromUser, ULONG iEsc, ULONG cjIn, PVOID pvIn, ULONG cjOut,
                              PVOID pvOut);

namespace {

constexpr ULONG kTorquine = 3008, kBoard = 3072;
constexpr ULONG kQuery = 8, kSpanLayout = 0xCCC, kGetArray = 0xCE0, kSetArray = 0xCE1, kPresent = 0x40001,
                kOpenGlCmd = 0x1100, kOpenGlInfo = 0x1101, kUnknown = 0x7777;
constexpr ULONG kNo = static_cast<ULONG>(-1);

struct Case {
  bool board_build;
  ULONG signature;
  ULONG escape;
  ULONG asked;  // for the support query
  ULONG expected;
};

constexpr Case kCases[] = {
    // A record of the other build is refused before anything else.
    {true, kTorquine, kPresent, 0, kNo},
    {false, kBoard, kPresent, 0, kNo},
    {true, kBoard, kPresent, 0, 1},
    {false, kTorquine, kPresent, 0, 1},
    // The support query of a board: its own escapes yes, OpenGL -1 (always off), the array's not known.
    {true, kBoard, kQuery, kQuery, 1},
    {true, kBoard, kQuery, kPresent, 1},
    {true, kBoard, kQuery, kOpenGlCmd, kNo},
    {true, kBoard, kQuery, kOpenGlInfo, kNo},
    {true, kBoard, kQuery, kSpanLayout, 0},
    {true, kBoard, kQuery, kGetArray, 0},
    {true, kBoard, kQuery, kSetArray, 0},
    {true, kBoard, kQuery, kUnknown, 0},
    // Torquine (OpenGL on in this record) answers those itself.
    {false, kTorquine, kQuery, kOpenGlCmd, 1},
    {false, kTorquine, kQuery, kGetArray, 1},
    // The array's escapes and OpenGL on a board: -1, as any code the body does not handle.
    {true, kBoard, kSpanLayout, 0, kNo},
    {true, kBoard, kGetArray, 0, kNo},
    {true, kBoard, kSetArray, 0, kNo},
    {true, kBoard, kOpenGlCmd, 0, kNo},
    {true, kBoard, kOpenGlInfo, 0, kNo},
};

TEST(BoardBuild, EachBuildsEscapeBodyTakesItsOwnRecordsAndABoardLeavesTheArraysEscapes) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.board_build ? "board" : "Torquine") + " signature " + std::to_string(c.signature) +
                 " escape " + std::to_string(c.escape) + " asked " + std::to_string(c.asked));
    // A zeroed device record with the signature in its first field (the record is a few kilobytes).
    std::vector<std::uint64_t> record(8192, 0);
    std::memcpy(record.data(), &c.signature, sizeof c.signature);
    SURFOBJ so{};
    so.dhpdev = reinterpret_cast<DHPDEV>(record.data());
    ULONG in = c.asked;
    std::vector<BYTE> out(64, 0);
    const ULONG cjIn = c.escape == kQuery ? sizeof in : 0;
    const ULONG r = c.board_build ? tq_board::ulEscapeBody(&so, FALSE, c.escape, cjIn, cjIn ? &in : nullptr, 0, nullptr)
                                  : ulEscapeBody(&so, FALSE, c.escape, cjIn, cjIn ? &in : nullptr, 0, nullptr);
    EXPECT_EQ(r, c.expected);
  }
}

// The board blit draws only through a board's own device record: a surface whose record carries Torquine's
// signature is refused before anything in it is used.
TEST(BoardBuild, TheBoardBlitTakesOnlyABoardsDeviceRecord) {
  std::vector<std::uint64_t> record(8192, 0);
  std::memcpy(record.data(), &kTorquine, sizeof kTorquine);
  const std::vector<std::uint64_t> kept = record;
  SURFOBJ so{};
  so.dhpdev = reinterpret_cast<DHPDEV>(record.data());
  so.dhsurf = reinterpret_cast<DHSURF>(record.data() + 4096);
  so.iType = STYPE_DEVICE;
  RECTL r{0, 0, 8, 8};
  EXPECT_FALSE(bBoardBitBlt(&so, nullptr, nullptr, nullptr, nullptr, &r, nullptr, nullptr, nullptr, nullptr, 0));
  POINTL from{8, 0};
  EXPECT_FALSE(bBoardBitBlt(&so, &so, nullptr, nullptr, nullptr, &r, &from, nullptr, nullptr, nullptr, 0xCCCC));
  EXPECT_TRUE(record == kept) << "the record was written";
}

}  // namespace
