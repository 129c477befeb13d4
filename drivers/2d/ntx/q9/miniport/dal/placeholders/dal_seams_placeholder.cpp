// The layer's parts that are not built yet, each on its "absent" or failure path (see dal_seams.h).
#include "dal/dal_request.h"
#include "dal/dal_seams.h"

extern "C" {


}  // extern "C"
