// Routines of the module's parts not built yet that tests have no reason to record: every one has
// arrived, so the file is empty (the image and the tests keep linking it for the next part that starts
// as a placeholder).
#include "cmm_objects.h"
#include "cmm_services.h"
