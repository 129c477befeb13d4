// The memory manager's surface allocation and free, bound for a scope to a span of card memory, counting
// the surfaces alive: tests of temporary uploads check that each is freed again.
#pragma once

#include "tests/surface_pool.h"
#include "tq_mm.h"

class TqTestUploadPool {
 public:
  TqTestUploadPool(sim::machine::testing::CardMemory fb, ULONG at, ULONG end) : pool_{fb, at, end} {
    Current() = this;
    g_mm.apfn[CMMQS_ID_CMM_ALLOC_SURFACE] = reinterpret_cast<PVOID>(&Alloc);
    g_mm.apfn[CMMQS_ID_CMM_FREE_SURFACE] = reinterpret_cast<PVOID>(&Free);
  }
  ~TqTestUploadPool() {
    g_mm.apfn[CMMQS_ID_CMM_ALLOC_SURFACE] = nullptr;
    g_mm.apfn[CMMQS_ID_CMM_FREE_SURFACE] = nullptr;
    Current() = nullptr;
  }
  TqTestUploadPool(const TqTestUploadPool&) = delete;
  TqTestUploadPool& operator=(const TqTestUploadPool&) = delete;

  ULONG live() const { return live_; }                 // surfaces allocated and not freed
  ULONG handles() const { return pool_.handles; }      // surfaces allocated so far

 private:
  static TqTestUploadPool*& Current() {
    static TqTestUploadPool* p = nullptr;
    return p;
  }
  static ULONG Alloc(CMM_CLIENT*, CMM_ALLOC_REQUEST* q, CMM_SURFACE_DESC* d) {
    TqTestUploadPool* p = Current();
    if (!p || !p->pool_.place(q, d)) return 1;
    ++p->live_;
    return 0;
  }
  static ULONG Free(CMM_CLIENT*, CMM_SURFACE_REQUEST*) {
    if (TqTestUploadPool* p = Current()) --p->live_;
    return 0;
  }

  TqTestSurfacePool pool_;
  ULONG live_ = 0;
};
