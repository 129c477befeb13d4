// "Tilewain.exe": the program's exported entry and resource table.
#include "tilewain.h"

TESSIVO_EXPORT const PROGRAM_RESOURCES* GetProgramResources() { return TilewainResources(); }

TESSIVO_EXPORT int WinMain(HINSTANCE instance, HINSTANCE previous, LPSTR commandLine, int show) {
  return TilewainMain(instance, previous, commandLine, show);
}
