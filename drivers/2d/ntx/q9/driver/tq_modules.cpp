// Loading the outside kernel modules by file name: the part every binding shares.
#include "tq_modules.h"

#include "win/winddi.h"

// Loads outside kernel modules through the engine and fills the caller's slot array by entry name;
// the loader calls the resolver and gives the image back when a needed entry is absent.
TQ_BEGIN_NAMES

BOOL bResolveModuleEntries(HANDLE hImage, const MODULE_ENTRY* pEntries, ULONG cEntries, PVOID* apfn) {
  if (!hImage || !pEntries || !apfn) return FALSE;
  BOOL complete = TRUE;
  for (ULONG i = 0; i < cEntries; ++i) {
    apfn[i] = EngFindImageProcAddress(hImage, const_cast<LPSTR>(pEntries[i].pszName));
    // The walk goes on after a miss, so a caller still gets each address the image does have.
    if (!apfn[i] && pEntries[i].bRequired) complete = FALSE;
  }
  return complete;
}

HANDLE hLoadOutsideModule(const WCHAR* pwszFile, const MODULE_ENTRY* pEntries, ULONG cEntries, PVOID* apfn) {
  if (!pwszFile || !pEntries || !apfn) return nullptr;
  for (ULONG i = 0; i < cEntries; ++i) apfn[i] = nullptr;
  HANDLE hImage = EngLoadImage(const_cast<LPWSTR>(pwszFile));
  if (!hImage) return nullptr;
  if (!bResolveModuleEntries(hImage, pEntries, cEntries, apfn)) {
    EngUnloadImage(hImage);
    for (ULONG i = 0; i < cEntries; ++i) apfn[i] = nullptr;
    return nullptr;
  }
  return hImage;
}

TQ_END_NAMES
