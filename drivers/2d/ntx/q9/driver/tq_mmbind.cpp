// Binding of the memory-manager module: loaded by file name, every service the driver will call
// resolved by id into the driver-wide block, the interface version agreed, the driver's two callback
// routines registered; reference-counted across the driver's instances. A binding that fails part way
// unloads the image and zeroes the block, so no later call mistakes it for a complete one.
#include <cstring>

#include "tq_driver.h"
#include "tq_escape.h"
#include "tq_placeholders.h"
#include "tq_oglclient.h"

TQ_BEGIN_NAMES

MM_BINDING g_mm;

namespace {

#ifdef TQ_BOARD_BUILD
constexpr WCHAR kModuleFile[] = u"Halvicor.dll";
#else
constexpr WCHAR kModuleFile[] = u"Pelmorra.dll";
#endif

// Services fetched after the version check, in this order; each must be present. 21 is fetched twice.
constexpr ULONG kFetchOrder[] = {
    56, 57, 60, 58, 59, 46, 25, 33, 22, 8,  21, 5,  4,  7,  10, 9,  18, 19, 21, 11, 12, 20, 23, 15, 16, 35,
    92, 42, 43, 39, 40, 41, 24, 34, 31, 38, 37, 26, 28, 29, 30, 36, 27, 32, 44, 45, 63, 61, 54, 55, 100, 53,
    52, 68, 66, 67, 64, 65, 47, 62, 70, 71, 73, 79, 81, 82, 83, 76, 78, 85, 77, 84, 80, 72, 74, 75, 86, 91};
static_assert(sizeof(kFetchOrder) / sizeof(kFetchOrder[0]) == 78);

constexpr bool FetchOrderInRange() {
  for (ULONG id : kFetchOrder)
    if (id < CMMQS_FIRST_SERVICE_ID || id > CMMQS_LAST_SERVICE_ID) return false;
  return true;
}
static_assert(FetchOrderInRange());

// A module that was initialized is terminated before it goes, as the unload does.
BOOL bFail(bool initialized = false) {
  if (initialized)
    if (auto terminate = MmService<PFN_CMMQS_TERMINATE>(CMMQS_ID_TERMINATE)) terminate();
  if (g_mm.hImage) EngUnloadImage(g_mm.hImage);
  std::memset(&g_mm, 0, sizeof g_mm);
  return FALSE;
}

BOOL bFetch(ULONG id) {
  g_mm.apfn[id] = g_mm.pfnGetProcAddress(id);
  return g_mm.apfn[id] != nullptr;
}

}  // namespace

BOOL bLoadMemoryManagerModule() {
  if (g_mm.hImage) {
    ++g_mm.cRefs;
    return TRUE;
  }
  std::memset(&g_mm, 0, sizeof g_mm);
  WCHAR file[sizeof kModuleFile / sizeof kModuleFile[0]];
  std::memcpy(file, kModuleFile, sizeof file);
  g_mm.hImage = EngLoadImage(file);
  if (!g_mm.hImage) return bFail();
  char name[] = "CMMQS_GetProcAddress";
  g_mm.pfnGetProcAddress = reinterpret_cast<PFN_CMMQS_GET_PROC_ADDRESS>(EngFindImageProcAddress(g_mm.hImage, name));
  if (!g_mm.pfnGetProcAddress) return bFail();
  if (!bFetch(CMMQS_ID_INITIALIZE) || !bFetch(CMMQS_ID_CHECK_VERSION) || !bFetch(CMMQS_ID_TERMINATE)) return bFail();
  if (MmService<PFN_CMMQS_INITIALIZE>(CMMQS_ID_INITIALIZE)() == 0) return bFail();
  CMMQS_VERSION version{.ulSize = sizeof(CMMQS_VERSION), .ulMajor = CMMQS_INTERFACE_MAJOR,
                        .ulBuild = CMMQS_INTERFACE_BUILD, .flFlags = CMMQS_VERSION_FLAG_ACCEPT};
  if (MmService<PFN_CMMQS_CHECK_VERSION>(CMMQS_ID_CHECK_VERSION)(&version) == 0) return bFail(true);
  for (ULONG id : kFetchOrder)
    if (!bFetch(id)) return bFail(true);
  if (!bFetch(CMMQS_ID_REGISTER_DRIVER_ROUTINES)) return bFail(true);
  CMMQS_DRIVER_ROUTINES routines{};
  routines.QueryClientCount = &ulQueryClientCount;
  routines.EscapeDispatch = &ulRegisteredEscape;
  MmService<PFN_CMMQS_REGISTER_DRIVER_ROUTINES>(CMMQS_ID_REGISTER_DRIVER_ROUTINES)(&routines);
  g_mm.cRefs = 1;
  return TRUE;
}

void vUnloadMemoryManagerModule() {
  if (g_mm.cRefs == 0) return;
  if (--g_mm.cRefs != 0) return;
  if (auto terminate = MmService<PFN_CMMQS_TERMINATE>(CMMQS_ID_TERMINATE)) terminate();
  if (g_mm.hImage) EngUnloadImage(g_mm.hImage);
  std::memset(&g_mm, 0, sizeof g_mm);
}

TQ_END_NAMES
