// Escape codes the driver answers and the records they carry.
#pragma once

#include "drv_escapes.h"
#include "drv_requests.h"
#include "tq_linkage.h"

#include "tq_pdev.h"
#include "tq_request.h"


// The user-mode OpenGL driver OPENGL_GETINFO names (eight characters and the terminating zero): the outside
// driver on a workstation board (capability word 1 bit 0x4000), except on the one chip that keeps this
// driver's own name.
constexpr WCHAR OPENGL_OWN_DRIVER_NAME[9] = u"TORQUINE";
constexpr WCHAR OPENGL_OUTSIDE_DRIVER_NAME[9] = u"ZELGLDRV";
static_assert(sizeof OPENGL_OWN_DRIVER_NAME == sizeof OPENGL_OUTSIDE_DRIVER_NAME);
constexpr ULONG OPENGL_OWN_NAME_DEVICE_ID = 0x5D61;
constexpr ULONG DRVREQ_EVENTS_VERSION = 0x200000;
static_assert(ESC_QUERY_SUPPORT == QUERYESCSUPPORT);


// OpenGL switched off (option word 4, bit 0x1000): the OpenGL escapes are refused.
static inline BOOL EscOpenGlOff(const PDEV* p) { return (p->aflDriverOptions[3] & 0x1000) != 0; }

TQ_BEGIN_NAMES
// The dispatcher; bFromUser marks an escape that came from a user process through DrvEscape.
ULONG ulEscapeBody(SURFOBJ* pso, BOOL bFromUser, ULONG iEsc, ULONG cjIn, PVOID pvIn, ULONG cjOut, PVOID pvOut);
ULONG ulEscapeDispatch(SURFOBJ* pso, ULONG iEsc, ULONG cjIn, PVOID pvIn, ULONG cjOut, PVOID pvOut);
#ifdef TQ_BOARD_BUILD
// A board's escape body: a board PDEV only, the array's escapes left to the spanning device.
ULONG ulBoardEscape(SURFOBJ* pso, ULONG iEsc, ULONG cjIn, PVOID pvIn, ULONG cjOut, PVOID pvOut);
#endif
// The escape entry the driver registers with the memory-manager module and the capture module: the
// dispatcher, on a board of an array the board's escape body.
inline ULONG ulRegisteredEscape(SURFOBJ* pso, ULONG iEsc, ULONG cjIn, PVOID pvIn, ULONG cjOut, PVOID pvOut) {
#ifdef TQ_BOARD_BUILD
  return ulBoardEscape(pso, iEsc, cjIn, pvIn, cjOut, pvOut);
#else
  return ulEscapeDispatch(pso, iEsc, cjIn, pvIn, cjOut, pvOut);
#endif
}
ULONG ulModuleEscape(PDEV* ppdev, ULONG iEsc, ULONG cjIn, PVOID pvIn, ULONG cjOut, PVOID pvOut);
ULONG DrvEscape(SURFOBJ* pso, ULONG iEsc, ULONG cjIn, PVOID pvIn, ULONG cjOut, PVOID pvOut);
// DrvEscape's two lock forms around the dispatcher.
ULONG ulEscapeLocked(SURFOBJ* pso, ULONG iEsc, ULONG cjIn, PVOID pvIn, ULONG cjOut, PVOID pvOut);
ULONG ulEscapeUnlocked(SURFOBJ* pso, ULONG iEsc, ULONG cjIn, PVOID pvIn, ULONG cjOut, PVOID pvOut);

// OPENGL_GETINFO and OPENGL_CMD (0 when refused).
ULONG ulOpenGlGetInfo(const PDEV* ppdev, ULONG cjIn, PVOID pvIn, ULONG cjOut, PVOID pvOut);
// bFromUser: a program sent it through DrvEscape (its register writes and engine-status reads refused).
ULONG ulOpenGlCommand(PDEV* ppdev, BOOL bFromUser, ULONG cjIn, PVOID pvIn, ULONG cjOut, PVOID pvOut);

// The display-event family (DRVREQ_GET_EVENT_STATUS, DRVREQ_GET_DISPLAY_STATUS, DRVREQ_DAL_SERVICE). Each
// needs a 20-byte output (result 4 below it) and writes nothing when it refuses. The service request takes
// the whole escape input, header included.
ULONG ulGetEventStatus(PDEV* ppdev, ULONG cjOut, PVOID pvOut);
// Acknowledges event bits of a status register: clears exactly `flBits` there.
void vMaskShadowWord(PDEV* ppdev, ULONG ulRegister, ULONG flBits);
ULONG ulGetDisplayStatus(PDEV* ppdev, ULONG cjOut, PVOID pvOut);
ULONG ulDalServiceRequest(PDEV* ppdev, ULONG cjIn, PVOID pvIn, ULONG cjOut, PVOID pvOut);
TQ_END_NAMES
