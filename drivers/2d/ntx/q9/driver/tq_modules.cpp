// Loading the outside kernel modules by file name: the part every binding shares.
#include "tq_modules.h"

#include "win/winddi.h"

TQ_BEGIN_NAMES

HANDLE hLoadOutsideModule(const WCHAR* pwszFile, const MODULE_ENTRY* pEntries, ULONG cEntries,
                                     PVOID* apfn) {
  if (!pwszFile || !pEntries || !apfn) return nullptr;
  for (ULONG i = 0; i < cEntries; ++i) apfn[i] = nullptr;
  HANDLE hImage = EngLoadImage(const_cast<LPWSTR>(pwszFile));
  if (!hImage) return nullptr;
  for (ULONG i = 0; i < cEntries; ++i) {
    apfn[i] = EngFindImageProcAddress(hImage, const_cast<LPSTR>(pEntries[i].pszName));
    if (!apfn[i] && pEntries[i].bRequired) {
      EngUnloadImage(hImage);
      for (ULONG j = 0; j < cEntries; ++j) apfn[j] = nullptr;
      return nullptr;
    }
  }
  return hImage;
}

TQ_END_NAMES
