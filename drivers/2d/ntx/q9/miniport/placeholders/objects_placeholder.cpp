// Placeholders of the display-object libraries: none remain here (the TV-out object lives in gdo/).
#include "inc/mp_libraries.h"
