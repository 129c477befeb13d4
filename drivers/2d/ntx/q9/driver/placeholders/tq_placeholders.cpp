// Placeholders for the parts of the driver not built yet (see tq_placeholders.h). None pretends a
// success: each answers its part's absent, declined or refused result, and drawing goes to the engine.
#include "tq_driver.h"
#include "tq_placeholders.h"

TQ_BEGIN_NAMES



BOOL bInitFeatureFuncsPlaceholder(PDEV*) { return TRUE; }
void vTermFeatureFuncs(PDEV*) {}

BOOL bRotationAvailable() { return FALSE; }




TQ_END_NAMES

TQ_BEGIN_NAMES
// The tile size and repeat count of the tiled host-data copy are board words the shared adapter record
// does not name yet: no tiles, the rectangle is copied whole.
HOST_DATA_TILES HostDataTiles(const PDEV*) { return {}; }
TQ_END_NAMES
