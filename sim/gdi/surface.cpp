// Surfaces: device surfaces, device bitmaps and engine bitmaps. A SURFOBJ stays at one address for the
// surface's life, and the engine reads its fields at the time of use, so a driver may re-point pvBits,
// pvScan0, lDelta, cjBits, sizlBitmap or dhsurf of a locked surface and the engine honours it; the bits
// the engine allocated are kept apart and freed by the engine alone.
#include <cstring>

#include "gdi/memory.h"
#include "gdi/state.h"
#include "gdi/window.h"
#include "nt/kernel.h"
#include "nt/process.h"

namespace sim::gdi {

namespace {

// The limit is inclusive and applies to each side alone. A 32768 x 32768 bitmap at 32 bpp passes
// it but needs 4 GiB, so engine-allocated bits have a byte limit of their own.
constexpr LONG kMaxDimension = 32768;
constexpr std::uint64_t kMaxBitmapBytes = 512ull << 20;

// Returns 0 for a format without a fixed pixel size here, such as BMF_8RLE; callers take 0 as the
// sign to refuse.
ULONG BitsPerPixel(ULONG format) {
  switch (format) {
    case BMF_1BPP: return 1;
    case BMF_4BPP: return 4;
    case BMF_8BPP: return 8;
    case BMF_16BPP: return 16;
    case BMF_24BPP: return 24;
    case BMF_32BPP: return 32;
    default: return 0;
  }
}

bool CheckSize(const char* service, SIZEL sizl) {
  if (sizl.cx <= 0 || sizl.cy <= 0 || sizl.cx > kMaxDimension || sizl.cy > kMaxDimension) {
    Refuse(service, "size " + std::to_string(sizl.cx) + " x " + std::to_string(sizl.cy) + " is outside 1.." +
                        std::to_string(kMaxDimension));
    return false;
  }
  return true;
}

std::uint32_t CurrentPid() { return sim::nt::Kernel::current().processes().current_pid(); }

// Takes ownership of a filled-in record and makes it known both by handle and by SURFOBJ address.
// Both entries are made under one lock, so no other thread finds a surface that has only one of
// them.
HSURF AddSurface(std::unique_ptr<Surface> sf) {
  auto& s = S();
  sf->pid = CurrentPid();
  sf->so.iUniq = s.next_uniq();
  // The record moves into the handle table below, so its address is kept here to set hsurf, which
  // is known only after the add.
  Surface* raw = sf.get();
  std::lock_guard lk(s.mu);
  auto h = static_cast<HSURF>(s.handles.add(std::move(sf)));
  raw->so.hsurf = h;
  s.surfobjs[&raw->so] = raw;
  return h;
}

// Device surfaces and device bitmaps differ only in iType. No bits are allocated: the driver's
// dhsurf is stored, and pvBits stays unset.
HSURF CreateDeviceKind(const char* service, DHSURF dhsurf, SIZEL sizl, ULONG format, USHORT type) {
  if (!CheckSize(service, sizl)) return nullptr;
  if (!BitsPerPixel(format)) {
    Refuse(service, "format " + std::to_string(format) + " is not a bitmap format");
    return nullptr;
  }
  auto sf = std::make_unique<Surface>();
  sf->so.dhsurf = dhsurf;
  sf->so.sizlBitmap = sizl;
  sf->so.iBitmapFormat = format;
  sf->so.iType = type;
  return AddSurface(std::move(sf));
}

}  // namespace

// Deletes a surface unless it is locked: the windows tracked on it are deleted first (their consumers
// hear WOC_DELETE, outside the lock, and may call back into the engine).
bool DeleteSurface(const char* service, HSURF hsurf) {
  auto& s = S();
  {
    // This first check refuses early, before any window is touched. The lock ends with the block
    // because the window deletion below calls out to consumers.
    std::lock_guard lk(s.mu);
    auto* sf = s.handles.find_as<Surface>(hsurf, Kind::Surface);
    if (!sf) {
      RefuseLocked(s, service, HandleText(hsurf) + " is " + s.handles.diagnose(hsurf, Kind::Surface));
      return false;
    }
    if (sf->locks > 0) {
      RefuseLocked(s, service, "surface " + HandleText(hsurf) + " is locked " + std::to_string(sf->locks) + " time(s)");
      return false;
    }
  }
  Engine::current().windows().delete_windows_of(hsurf);
  void* bits = nullptr;
  {
    // The surface is looked up afresh because a consumer may have deleted or locked it while the
    // lock was free; the pointer from the first block may no longer be valid.
    std::lock_guard lk(s.mu);
    auto* sf = s.handles.find_as<Surface>(hsurf, Kind::Surface);
    if (!sf) {
      RefuseLocked(s, service, "surface " + HandleText(hsurf) + " went away while its windows were deleted");
      return false;
    }
    if (sf->locks > 0) {
      RefuseLocked(s, service, "surface " + HandleText(hsurf) + " was locked while its windows were deleted");
      return false;
    }
    // The address leaves the map before the record goes to quarantine, so a later unlock through a
    // stale pointer is recognised as not live.
    s.surfobjs.erase(&sf->so);
    // Only own_bits is freed, never pvBits, which the driver may have pointed elsewhere. It is
    // null when the caller supplied the bits or the surface has none.
    bits = sf->own_bits;
    s.Keep(s.quarantine, s.handles.remove(hsurf));
  }
  if (bits) FreeEngineBits(bits);
  return true;
}

// Hands out the address without raising the lock count, so unlike EngLockSurface it does not keep
// the surface from being deleted.
SURFOBJ* Engine::surface(HSURF hsurf) const {
  std::lock_guard lk(s_->mu);
  auto* sf = s_->handles.find_as<Surface>(hsurf, Kind::Surface);
  return sf ? &sf->so : nullptr;
}

// A result of 0 means either no hooks or no such surface.
FLONG Engine::surface_hooks(HSURF hsurf) const {
  std::lock_guard lk(s_->mu);
  auto* sf = s_->handles.find_as<Surface>(hsurf, Kind::Surface);
  return sf ? sf->hooks : 0;
}

bool Engine::delete_surface(HSURF hsurf) { return DeleteSurface("delete_surface", hsurf); }

}  // namespace sim::gdi

using namespace sim::gdi;

extern "C" {

HSURF EngCreateDeviceSurface(DHSURF dhsurf, SIZEL sizl, ULONG iFormatCompat) {
  return CreateDeviceKind("EngCreateDeviceSurface", dhsurf, sizl, iFormatCompat, STYPE_DEVICE);
}

HBITMAP EngCreateDeviceBitmap(DHSURF dhsurf, SIZEL sizl, ULONG iFormatCompat) {
  return reinterpret_cast<HBITMAP>(
      CreateDeviceKind("EngCreateDeviceBitmap", dhsurf, sizl, iFormatCompat, STYPE_DEVBITMAP));
}

HBITMAP EngCreateBitmap(SIZEL sizl, LONG lWidth, ULONG iFormat, FLONG fl, PVOID pvBits) {
  const char* service = "EngCreateBitmap";
  // All of these flags are accepted, but only BMF_TOPDOWN and BMF_NOZEROINIT change what happens
  // below.
  constexpr FLONG kKnown = BMF_TOPDOWN | BMF_NOZEROINIT | BMF_DONTCACHE | BMF_USERMEM | BMF_KMSECTION | BMF_NOTSYSMEM;
  if (!CheckSize(service, sizl)) return nullptr;
  ULONG bpp = BitsPerPixel(iFormat);
  if (!bpp) {
    Refuse(service, "format " + std::to_string(iFormat) + " is not a bitmap format");
    return nullptr;
  }
  if (fl & ~kKnown) {
    Refuse(service, "unknown flags " + std::to_string(fl));
    return nullptr;
  }
  // Lines are padded to whole 32-bit words: 3 pixels at 24 bpp are 72 bits, and (72 + 31) / 32 * 4
  // = 12 bytes.
  const std::int64_t min_stride = ((static_cast<std::int64_t>(sizl.cx) * bpp + 31) / 32) * 4;
  auto sf = std::make_unique<Surface>();
  SURFOBJ& so = sf->so;
  so.sizlBitmap = sizl;
  so.iBitmapFormat = iFormat;
  so.iType = STYPE_BITMAP;
  so.fjBitmap = static_cast<USHORT>(fl & BMF_TOPDOWN);
  const bool top_down = (fl & BMF_TOPDOWN) != 0;

  std::int64_t stride;
  if (!pvBits) {
    // Zero asks for the minimum stride, and a wider one is kept. A negative width is refused here,
    // since the engine lays out its own bits and sets the direction from BMF_TOPDOWN.
    if (lWidth < 0 || (lWidth > 0 && lWidth < min_stride)) {
      Refuse(service, "width " + std::to_string(lWidth) + " is below the " + std::to_string(min_stride) +
                          " bytes a line needs");
      return nullptr;
    }
    stride = lWidth ? lWidth : min_stride;
    std::uint64_t bytes = static_cast<std::uint64_t>(stride) * static_cast<std::uint64_t>(sizl.cy);
    // Checked before allocating; it also keeps the count small enough for the 32-bit cjBits.
    if (bytes > kMaxBitmapBytes) {
      Refuse(service, std::to_string(bytes) + " bytes of bits is more than the engine allocates");
      return nullptr;
    }
    void* bits = AllocEngineBits(bytes);
    if (!bits) {
      Refuse(service, "no memory for " + std::to_string(bytes) + " bytes of bits");
      return nullptr;
    }
    if (!(fl & BMF_NOZEROINIT)) std::memset(bits, 0, bytes);  // a caller that fills the bitmap whole says so
    sf->own_bits = bits;
    sf->own_bytes = bytes;
    so.pvBits = bits;
    so.cjBits = static_cast<ULONG>(bytes);
  } else {
    // The caller's bits, possibly a placeholder the caller re-points before any use: taken as given.
    stride = lWidth ? lWidth : min_stride;
    // The bottom-up branch negates the stride, and the negative of INT32_MIN does not fit in a
    // LONG.
    if (stride == INT32_MIN) {
      Refuse(service, "width " + std::to_string(lWidth) + " cannot be a line step");
      return nullptr;
    }
    std::uint64_t bytes = static_cast<std::uint64_t>(stride < 0 ? -stride : stride) * static_cast<std::uint64_t>(sizl.cy);
    so.pvBits = pvBits;
    // A size beyond 32 bits is recorded as 0 rather than cut short. A placeholder stride of
    // 0xDEADBEEF over 480 lines, about 268 billion bytes, ends up here.
    so.cjBits = bytes <= 0xFFFFFFFFull ? static_cast<ULONG>(bytes) : 0;
  }
  if (top_down) {
    so.pvScan0 = so.pvBits;
    so.lDelta = static_cast<LONG>(stride);
  } else {
    // Bottom-up: the first scan line is the last in memory, and lDelta steps backwards. Two lines
    // of 12 bytes give pvScan0 = pvBits + 12 and lDelta = -12. Unsigned integers let a negative
    // stride wrap to the right address and avoid pointer arithmetic on a placeholder.
    auto base = reinterpret_cast<std::uintptr_t>(so.pvBits);
    so.pvScan0 = reinterpret_cast<PVOID>(base + static_cast<std::uintptr_t>(stride) * static_cast<std::uintptr_t>(sizl.cy - 1));
    so.lDelta = static_cast<LONG>(-stride);
  }
  return reinterpret_cast<HBITMAP>(AddSurface(std::move(sf)));
}

// All checks come before the first write, so a refused call leaves the earlier association as it
// was. dhpdev is copied from the device at the time of the call.
BOOL EngAssociateSurface(HSURF hsurf, HDEV hdev, FLONG flHooks) {
  const char* service = "EngAssociateSurface";
  auto& s = S();
  std::lock_guard lk(s.mu);
  auto* sf = s.handles.find_as<Surface>(hsurf, Kind::Surface);
  if (!sf) {
    RefuseLocked(s, service, HandleText(hsurf) + " is " + s.handles.diagnose(hsurf, Kind::Surface));
    return FALSE;
  }
  auto* d = s.handles.find_as<Device>(hdev, Kind::Device);
  if (!d || d->retired) {
    RefuseLocked(s, service, HandleText(hdev) + " is not a live device");
    return FALSE;
  }
  if (flHooks & ~HOOK_FLAGS) {
    RefuseLocked(s, service, "unknown hook flags " + std::to_string(flHooks & ~HOOK_FLAGS));
    return FALSE;
  }
  sf->so.hdev = hdev;
  sf->so.dhpdev = d->dhpdev;
  sf->hooks = flHooks;
  return TRUE;
}

SURFOBJ* EngLockSurface(HSURF hsurf) {
  auto& s = S();
  std::lock_guard lk(s.mu);
  auto* sf = s.handles.find_as<Surface>(hsurf, Kind::Surface);
  if (!sf) {
    RefuseLocked(s, "EngLockSurface", HandleText(hsurf) + " is " + s.handles.diagnose(hsurf, Kind::Surface));
    return nullptr;
  }
  // Locks are counted, not exclusive: each caller gets the same address, and the surface can be
  // deleted only after a matching number of unlocks.
  ++sf->locks;
  return &sf->so;
}

void EngUnlockSurface(SURFOBJ* pso) {
  if (!pso) return;
  auto& s = S();
  std::lock_guard lk(s.mu);
  // The pointer is only compared as a key here. It is read, for hsurf, after the map has shown
  // that it belongs to a live surface.
  auto it = s.surfobjs.find(pso);
  if (it == s.surfobjs.end()) ContractBreak("EngUnlockSurface", HandleText(pso) + " is not a live surface object");
  if (it->second->locks <= 0) ContractBreak("EngUnlockSurface", "surface " + HandleText(pso->hsurf) + " is not locked");
  --it->second->locks;
}

BOOL EngDeleteSurface(HSURF hsurf) { return DeleteSurface("EngDeleteSurface", hsurf) ? TRUE : FALSE; }

}  // extern "C"
