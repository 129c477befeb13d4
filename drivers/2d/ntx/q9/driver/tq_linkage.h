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
#else
#define TQ_BEGIN_NAMES extern "C" {
#define TQ_END_NAMES }
#endif
