// Placeholders for the parts of the driver not built yet (see tq_placeholders.h). None pretends a
// success: each answers its part's absent, declined or refused result, and drawing goes to the engine.
#include "tq_driver.h"
#include "tq_placeholders.h"

TQ_BEGIN_NAMES









TQ_END_NAMES

