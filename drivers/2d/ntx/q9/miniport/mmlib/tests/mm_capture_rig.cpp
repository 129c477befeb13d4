/*
 * Holds one booted rig in a function-local static shared by these free functions; the accessors
 * dereference it unchecked, so they may be called only between BootCaptureRig and ShutCaptureRig.
 */
#include "mmlib/tests/mm_capture_rig.h"

#include <memory>

#include "machine/rig_library.h"
#include "tests/mp_booted_rig.h"

namespace mmtest {

namespace {
std::unique_ptr<mp_test::BootedRig>& Rig() {
  static std::unique_ptr<mp_test::BootedRig> rig;
  return rig;
}
}  // namespace

void BootCaptureRig() { Rig() = std::make_unique<mp_test::BootedRig>(*sim::machine::FindEmbeddedRig("capture")); }
void ShutCaptureRig() { Rig().reset(); }
NTSTATUS CaptureRigEntry() { return Rig()->entry; }
sim::machine::Machine& CaptureMachine() { return Rig()->machine; }
sim::nt::vp::VideoPort& CapturePort() { return Rig()->port; }

}  // namespace mmtest
