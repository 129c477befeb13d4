// The booted capture rig for tests that speak to the library as outside drivers do (with the library's
// interface header, which the miniport core's headers cannot sit beside).
#pragma once

#include "machine/machine.h"
#include "nt/videoport/video_port.h"

namespace mmtest {

// Boots the embedded "capture" rig with the miniport started on its adapter; Shut takes it down.
void BootCaptureRig();
void ShutCaptureRig();
NTSTATUS CaptureRigEntry();
sim::machine::Machine& CaptureMachine();
sim::nt::vp::VideoPort& CapturePort();

}  // namespace mmtest
