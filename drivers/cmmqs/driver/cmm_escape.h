// The escape family 0x6xxxxx: which codes the table serves.
#pragma once

#include "cmmqs_services.h"

// TRUE for a code of the escape table (every row has its handler).
BOOL CMM_EscapeCodeSupported(ULONG ulCode);
// The bytes of a slot-number array for a slot request's count (0 and 1 mean one slot); FALSE for a
// count above the allocators' 64.
BOOL CMM_SlotArrayBytes(ULONG ulCount, ULONG* pulBytes);
