// Helpers the two halves of the layout pass share.
#pragma once

#include "tilewain.h"

namespace tw_layout {

LAYOUT_RECT Union(const LAYOUT_RECT& a, const LAYOUT_RECT& b);
bool Intersect(const LAYOUT_RECT& a, const LAYOUT_RECT& b);
int64_t Distance2(int64_t x1, int64_t y1, int64_t x2, int64_t y2);
bool Active(int i);
bool Attached(int i);
void SetPosition(int i, int64_t x, int64_t y);
void MoveBy(int i, int64_t dx, int64_t dy);

}  // namespace tw_layout
