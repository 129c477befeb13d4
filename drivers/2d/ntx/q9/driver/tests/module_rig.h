// The 3D module's stand-in bound to a drawing rig, as a board of the 3D-module generation has it: the
// driver describes DirectDraw (binding the module and starting its context), and the memory manager's
// command-queue services the module reaches through the service table are played by a small double —
// kernel contexts, command buffers in a free part of the frame buffer, each submitted buffer run by the
// chip as an indirect buffer from the rig's ring, its stamp awaited by the idle wait, as is a flush. (The rig lays out
// no pools, so the memory manager has no command-buffer heap of its own there.)
#pragma once

#include <optional>
#include <vector>

#include "outside_module.h"
#include "tests/draw_rig.h"
#include "tests/upload_pool.h"

namespace tq_test {

class ModuleRig {
 public:
  explicit ModuleRig(DrawRig& rig);
  ~ModuleRig();
  ModuleRig(const ModuleRig&) = delete;
  ModuleRig& operator=(const ModuleRig&) = delete;

  bool bound() const { return bound_; }
  OUTSIDE_MODULE_STATE* state() const { return state_; }

  // What the module submitted: buffers, the 3D primitives in them, kernel contexts made and still alive.
  ULONG buffers() const;
  ULONG quads() const;
  ULONG contexts_made() const;
  ULONG contexts_alive() const;
  // The dwords of the last submitted buffer.
  const std::vector<ULONG>& last_buffer() const;

 private:
  DrawRig& rig_;
  PDEV saved_{};
  std::vector<PVOID> saved_services_;
  OUTSIDE_MODULE_STATE* state_ = nullptr;
  bool bound_ = false;
};

// A draw rig with what uploads of engine bitmaps need, and the 3D module bound when the capability word names
// the module's generation (the test checks module->bound()): the memory manager's surface service over card
// memory above the rig's surfaces, where the uploads' temporaries go.
class UploadRig {
 public:
  explicit UploadRig(RigOptions o);
  DrawRig rig;
  std::optional<ModuleRig> module;
  std::optional<TqTestUploadPool> pool;
};

}  // namespace tq_test
