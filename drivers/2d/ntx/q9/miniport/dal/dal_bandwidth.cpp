// The layer's bandwidth arithmetic on `GCO_FIXED` pairs. A unit of its own: the layer's accounting and
// the controller object, which adds its bandwidth shares through the same routines, both link it.
#include "inc/dal.h"

void vDALAddBandwidth(GCO_FIXED* a, const GCO_FIXED* b) {
  if (!a || !b) return;
  const ULONGLONG fraction = static_cast<ULONGLONG>(a->ulFraction) + b->ulFraction;
  a->ulFraction = static_cast<ULONG>(fraction & 0xFF);
  a->ulWhole += b->ulWhole + static_cast<ULONG>(fraction >> 8);
}

void vDALSubtractBandwidth(GCO_FIXED* a, const GCO_FIXED* b) {
  if (!a || !b) return;
  // Only a value not smaller than b is reduced.
  if (!bGCOCompareBandwidth(*a, *b)) return;
  a->ulWhole -= b->ulWhole;
  if (a->ulFraction < b->ulFraction) {
    a->ulWhole -= 1;
    a->ulFraction += 256;
  }
  a->ulFraction -= b->ulFraction;
}
