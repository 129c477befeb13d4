// Linkage of the driver core's names. Torquine's image gives them C linkage. The board build of the
// spanning driver compiles the same sources with TQ_BOARD_BUILD into a namespace of its own, so the two
// builds link side by side into one program; the using-directive lets the files' private helpers (at
// file scope) see the core's names as they do in Torquine's build.
#pragma once

#ifdef TQ_BOARD_BUILD
namespace tq_board {}
using namespace tq_board;
#define TQ_BEGIN_NAMES namespace tq_board {
#define TQ_END_NAMES }
// A board's blit is the board blit the spanning layer calls, in board coordinates (a complex clip on a
// board's surface comes in desktop coordinates); the board's own drawing calls fall back to it too.
#define DrvBitBlt bBoardBitBlt
#else
#define TQ_BEGIN_NAMES extern "C" {
#define TQ_END_NAMES }
#endif
