// The diagnostic dump writers. A cursor over the caller's buffer refuses any write that would pass its
// end, so a short buffer ends a dump early instead of overrunning it.
#include "cmm_dump.h"

#include <cstring>

namespace {

class Cursor {
 public:
  // A null buffer gets size 0, so put refuses every non-empty write without a separate null test.
  Cursor(PVOID pv, ULONG cj) : base_(static_cast<PUCHAR>(pv)), size_(pv ? cj : 0) {}
  // The sum is taken in 64 bits, so a large n cannot wrap past the size check.
  bool fits(ULONGLONG n) const { return at_ + n <= size_; }
  bool put(const void* p, ULONG n) {
    if (!fits(n)) return false;
    std::memcpy(base_ + at_, p, n);
    at_ += n;
    return true;
  }
  bool put4(ULONG a, ULONG b, ULONG c, ULONG d) {
    const ULONG w[4] = {a, b, c, d};
    return put(w, sizeof w);
  }
  ULONG at() const { return at_; }
  // Unlike put, this checks no bounds and leaves the position alone: the offset must lie in bytes
  // already written.
  void patch(ULONG offset, ULONG value) { std::memcpy(base_ + offset, &value, sizeof value); }

 private:
  PUCHAR base_;
  ULONG size_;
  ULONG at_ = 0;
};

constexpr ULONG kHeader = 16;
constexpr ULONG kEntryValues = 24;
constexpr ULONG kEntryExtra = 28;  // an entry takes strlen(name) + 28 bytes

bool PutBlock(Cursor& c, ULONG kind, ULONG a, ULONG b, const CMM_BLOCK* blk) {
  // Both halves of the record are reserved at once, so a full buffer never ends in half a record
  // and the two put4 results need no test.
  if (!c.fits(32)) return false;
  c.put4(kind, 16, a, b);
  c.put4(blk->ulSize, blk->ulOffset, blk->flFlags, 0);
  return true;
}

// Must count the same lists that CMM_DumpBlockListing walks, since the result goes into the
// segment's header ahead of its blocks.
ULONG BlockEntries(const CMM_SEGMENT* s) {
  ULONG n = s->UsedList.ulCount + s->FreeList.ulCount;
  for (const CMM_FREE_BIN* bin = s->BinList.pFirst; bin; bin = bin->pNext) n += bin->Blocks.ulCount;
  return n;
}

}  // namespace

ULONG CMM_DumpSummary(PVOID pvBuffer, ULONG cjBuffer, const CMM_DUMP_POOL_ENTRY* pEntries, ULONG ulEntries) {
  if (!pvBuffer || cjBuffer <= kHeader || cjBuffer > CMM_DUMP_MAX_BYTES) return 0;
  Cursor c(pvBuffer, cjBuffer);
  if (!c.put4(1, 0, 0, 0) || !c.put4(2, 0, 0, 0)) return 0;
  ULONG listed = 0;
  for (ULONG i = 0; pEntries && i < ulEntries; ++i) {
    const CMM_DUMP_POOL_ENTRY& e = pEntries[i];
    const char* name = e.pszName ? e.pszName : "";
    // The cap matches the 256 name bytes tail can hold; a longer name is cut there.
    ULONG len = static_cast<ULONG>(strnlen(name, 256));
    ULONG bytes = len + kEntryExtra;
    if (!c.fits(bytes)) break;
    const ULONG v[6] = {e.ulKind, e.ulValue, e.ulSize, e.ulFreeBytes, e.ulCounter2, e.ulCounter3};
    c.put(v, kEntryValues);
    // The zeroed array ends each name with four zero bytes. "AGP" takes 31 bytes: 24 of values, 3
    // of name and 4 zeros, so the next entry may start unaligned.
    UCHAR tail[256 + kEntryExtra - kEntryValues] = {};
    std::memcpy(tail, name, len);
    c.put(tail, bytes - kEntryValues);
    ++listed;
  }
  // Sizes and count are known only now. With that one entry the total is 63, the bytes after both
  // headers 31 and the count 1.
  c.patch(4, c.at());
  c.patch(kHeader + 4, c.at() - 2 * kHeader);
  c.patch(kHeader + 12, listed);
  return c.at();
}

ULONG CMM_DumpBlockListing(PVOID pvBuffer, ULONG cjBuffer, ULONG ulPoolIndex, const CMM_SEGMENT* const* ppSegments,
                           ULONG ulSegments) {
  if (!pvBuffer || cjBuffer <= kHeader || cjBuffer > CMM_DUMP_MAX_BYTES) return 0;
  Cursor c(pvBuffer, cjBuffer);
  c.put4(1, 0, 0, 0);
  for (ULONG i = 0; ppSegments && i < ulSegments; ++i) {
    const CMM_SEGMENT* s = ppSegments[i];
    // A null segment ends the listing; later segments are not visited.
    if (!s || !c.fits(2 * kHeader)) break;
    auto kernel = reinterpret_cast<ULONGLONG>(s->pucKernelAddress);
    // The count covers the whole segment even if the buffer fills partway, so a reader must also
    // stop at the total size in the first header.
    c.put4(4, 16, ulPoolIndex, BlockEntries(s));
    c.put4(static_cast<ULONG>(kernel), static_cast<ULONG>(kernel >> 32), s->ulCardAddress, s->ulSize);
    ULONG number = 0;
    bool room = true;
    for (const CMM_BLOCK* b = s->UsedList.pFirst; room && b; b = b->pNext) room = PutBlock(c, 5, 0, number++, b);
    // Numbering runs on from the used blocks; binned blocks carry their bin's stamp instead.
    for (const CMM_BLOCK* b = s->FreeList.pFirst; room && b; b = b->pNext) room = PutBlock(c, 5, 1, number++, b);
    for (const CMM_FREE_BIN* bin = s->BinList.pFirst; room && bin; bin = bin->pNext)
      for (const CMM_BLOCK* b = bin->Blocks.pFirst; room && b; b = b->pNext)
        room = PutBlock(c, 6, bin->Stamp.ulLow, static_cast<ULONG>(bin->Stamp.lHigh), b);
    if (!room) break;
  }
  c.patch(4, c.at());
  return c.at();
}

ULONG CMM_DumpVersion(PVOID pvBuffer, ULONG cjBuffer, USHORT usCallerValue) {
  if (!pvBuffer || cjBuffer < kHeader) return 0;
  struct {
    ULONG ulKind;
    ULONG ulSize;
    USHORT ausValues[4];
  } v{7, 16, {1, 2, 252, usCallerValue}};
  // The return value is kHeader while the copy uses sizeof v, so the two must agree.
  static_assert(sizeof v == kHeader);
  std::memcpy(pvBuffer, &v, sizeof v);
  return kHeader;
}
