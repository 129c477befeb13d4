// The demo's display drivers: while the miniport is up, the graphics engine's host loads "Torquine.dll"
// once per view (adapter), hands it that adapter as its miniport and enables a display on it; the report
// says how far each enable came, from the device requests the driver sent and the engine's refusals.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "win/types.h"

namespace sim::nt::vp {
class VideoPort;
}
namespace sim::gdi {
class DisplayDevice;
}

namespace tessivo {

// A view as the engine sees it: the adapter's number, whether it started, and its request path (the
// port's, one buffered system buffer; the status, and the bytes answered in *information).
struct View {
  ULONG adapter = 0;
  bool started = false;
  ULONG bus = 0, device = 0;  // the adapter's PCI location
  std::u16string device_key;  // the adapter's key: "InstalledDisplayDrivers", an array record
  std::function<ULONG(ULONG code, void* buffer, ULONG input, ULONG output, ULONG* information)> request;
};
// The views of a running port (the port header and the engine's cannot share a source file).
std::vector<View> PortViews(sim::nt::vp::VideoPort& port);

struct DeviceRequest {
  ULONG code = 0;
  ULONG status = 0;  // as the port answered it
};

// A display driver that was tried on a view and did not enable it.
struct RefusedDriver {
  std::string image;
  std::string why;
};

struct ViewLoadReport {
  ULONG adapter = 0;
  std::string image = "Torquine.dll";  // the driver that enabled the view (else the last one tried)
  std::vector<RefusedDriver> refused_by;  // drivers tried before it, in "InstalledDisplayDrivers" order
  // A board array on the view (columns x rows, overlaps) as its key records it; the desktop spans it.
  ULONG columns = 1, rows = 1;
  LONG x_overlap = 0, y_overlap = 0;
  bool array_member = false;  // the view is a member of another view's array
  bool adapter_started = false;   // find and initialize succeeded
  bool driver_loaded = false;     // the image loaded and DrvEnableDriver accepted the engine
  std::string load_failure;       // why it did not, when it did not
  ULONG width = 0, height = 0, bpp = 0;  // the mode asked for
  bool enabled = false;           // DrvEnablePDEV, DrvCompletePDEV and DrvEnableSurface succeeded
  // The mode the display came up in when it was not the one asked for (zero: it was), and whether the
  // mode change to the one asked for then succeeded.
  std::array<ULONG, 3> first_mode{};
  bool mode_changed = false;
  // Where the driver's last accepted display mode set asked the controllers to scan from.
  std::optional<std::uint64_t> scan_offset;
  std::vector<DeviceRequest> requests;   // what the driver asked the miniport, in order
  std::string refusal;            // the engine's last refusal after a failed enable
  std::string while_enabled;      // report lines on what the display did while enabled
};

// A display the driver enabled, while it is enabled.
struct EnabledDisplay {
  ULONG adapter = 0;
  std::string image;
  std::vector<ULONG> members;  // an array's adapters in grid order (empty: one board)
  ULONG columns = 1, rows = 1;
  LONG x_overlap = 0, y_overlap = 0;
  sim::gdi::DisplayDevice* device = nullptr;
  std::optional<std::uint64_t> scan_offset;  // as in ViewLoadReport
};
using WhileEnabled = std::function<void(const std::vector<EnabledDisplay>& displays)>;

// Loads the display driver per view and enables one display on each; `while_enabled`, when given, runs
// once every view has been tried, with the displays that enabled; they are disabled when it returns.
std::vector<ViewLoadReport> LoadDisplayDrivers(const std::vector<View>& views, const WhileEnabled& while_enabled = {});
std::string FormatDisplayReport(const std::vector<ViewLoadReport>& views);

}  // namespace tessivo
