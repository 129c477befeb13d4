// The graphics engine's DirectDraw kernel side toward one display miniport, as kernel-mode clients (capture
// drivers) reach it: the miniport's DirectDraw kernel interface taken through the video port's interface
// query, interrupt events delivered to a callback of the engine's that records them, flips, and surface
// transfers into memory the engine owns (non-paged, an MDL of exactly its size), collected when the miniport
// reports them finished.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "win/dxapi.h"
#include "win/mm.h"

namespace sim::gdi {

class DxKernel {
 public:
  // The video port's interface query for the display's adapter: the interface's type, size and version,
  // where to put it; the port's answer (0: given).
  using Query = std::function<LONG(const GUID& type, USHORT size, USHORT version, PVOID interface)>;
  // Takes the interface (GUID_DxApi); null, with the reason in *why, when the miniport offers none or an
  // incomplete one.
  static std::unique_ptr<DxKernel> Open(const Query& query, std::string* why = nullptr);
  // Interrupt events off, running transfers cancelled, their memory freed, the interface released.
  ~DxKernel();
  DxKernel(const DxKernel&) = delete;
  DxKernel& operator=(const DxKernel&) = delete;

  const DXAPI_INTERFACE& api() const { return api_; }
  // Routine `index` (DXAPI_*) with its records; DXERR_GENERIC for an index or routine that is not there.
  ULONG call(ULONG index, PVOID in, PVOID out);

  // ---- interrupts ----
  // DDIRQ_* sources for the recording callback (0: none); false when the miniport refuses.
  bool enable_irq(ULONG sources);
  // The event bits of each callback so far, in order; `take` empties the record.
  std::vector<ULONG> events(bool take = false);

  // ---- flips and field state ----
  bool flip_video_port(DX_VIDEOPORT_DATA& port, DX_SURFACE_DATA& current, DX_SURFACE_DATA& target, ULONG flags);
  bool flip_overlay(DX_SURFACE_DATA& current, DX_SURFACE_DATA& target, ULONG flags);
  std::optional<ULONG> polarity(DX_VIDEOPORT_DATA& port);
  // The autoflip surfaces the port fills next (video, VBI), as DxGetCurrentAutoflip tells them.
  std::optional<DX_AUTOFLIP_OUT> current_autoflip(DX_VIDEOPORT_DATA& port);

  // ---- transfers ----
  struct Started {
    ULONG_PTR id;    // the engine's id for the transfer
    ULONG polarity;  // the field the lines come from
  };
  // Lines [first, last] of `surface` into a buffer of `bytes` the engine allocates (0: what the lines need,
  // bit count / 8 x width x lines). Nothing when the miniport refuses (the buffer is freed again) or no
  // memory is left.
  std::optional<Started> transfer(DX_SURFACE_DATA& surface, ULONG first, ULONG last, ULONG bytes = 0);
  // Withdraws a transfer that has not finished; false when the miniport does not know it.
  bool cancel(ULONG_PTR id);
  // Asks for finished transfers until the miniport has none: their ids, in the order reported (those that
  // ended without moving their lines too).
  std::vector<ULONG_PTR> collect();
  // A collected transfer the miniport reported failed.
  bool failed(ULONG_PTR id) const;
  // The bytes a collected transfer delivered (nothing for an id not collected or failed); `release` frees
  // them.
  std::optional<std::vector<UCHAR>> bytes(ULONG_PTR id) const;
  void release(ULONG_PTR id);

 private:
  struct Memory {
    PMDL mdl = nullptr;
    UCHAR* va = nullptr;
    ULONG size = 0;
    bool finished = false;
    bool failed = false;
  };
  struct Callback {
    ULONG bits = 0;  // first: the miniport ORs the event bits in here
    DxKernel* self = nullptr;
  };
  DxKernel() = default;
  static void OnEvent(PVOID data);
  static void Free(Memory& m);

  DXAPI_INTERFACE api_{};
  bool taken_ = false;  // the interface was taken (and referenced): the destructor gives it back
  Callback callback_{};
  mutable std::mutex mu_;
  std::vector<ULONG> events_;
  std::map<ULONG_PTR, Memory> transfers_;
  ULONG_PTR next_id_ = 0x100;
};

}  // namespace sim::gdi
