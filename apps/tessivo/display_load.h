// The demo's display drivers: while the miniport is up, the user layer's display manager loads the drivers
// each view's key names through the graphics engine's host and enables a display on it; the report says how
// far each enable came, from the device requests the driver sent and the engine's refusals.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "user/display_drivers.h"
#include "win/types.h"

namespace sim::nt::vp {
class VideoPort;
}

namespace tessivo {

// The user layer's display manager loads the drivers; the demo reports what it did.
using View = sim::user::DriverView;
using DeviceRequest = sim::user::DeviceRequest;
using RefusedDriver = sim::user::RefusedDriver;
using ViewLoadReport = sim::user::ViewLoadReport;
using EnabledDisplay = sim::user::EnabledDisplay;
using WhileEnabled = sim::user::WhileEnabled;

// The views of a running port (the port header and the engine's cannot share a source file).
std::vector<View> PortViews(sim::nt::vp::VideoPort& port);

// The user layer's loading, with the scan offset of each view's mode sets followed for the report;
// `while_enabled`, when given, runs with the displays that enabled; they are disabled when it returns.
std::vector<ViewLoadReport> LoadDisplayDrivers(const std::vector<View>& views, const WhileEnabled& while_enabled = {});
// `why_failed` adds a line to the report of a view whose enable failed, by its adapter number.
std::string FormatDisplayReport(const std::vector<ViewLoadReport>& views,
                                const std::map<ULONG, std::string>& why_failed = {});

}  // namespace tessivo
