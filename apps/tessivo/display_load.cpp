/*
 * Runs the user layer's driver loading with an observer on the device requests, and turns the
 * finished per-view records into text. Loading adds one thing of its own, the scan offset, which
 * it takes from the mode sets as the driver sends them. The report works from the records alone,
 * so it can be written after the displays are disabled again. For a view that failed, it reads the
 * list of requests backwards and forwards to say where the enable stopped. The two small helpers
 * put words to status and request codes.
 */
#include "display_load.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <iterator>
#include <memory>

#include "format.h"
#include "gdi/engine.h"
#include "gdi/host.h"
#include "mp_ioctl.h"
#include "nt/kernel.h"
#include "nt/registry.h"

namespace tessivo {

namespace {

// Known codes come out as the number with a meaning, others as the bare decimal number, so an
// unlisted status still shows in the report.
std::string Status(ULONG s) {
  switch (s) {
    case NO_ERROR: return "0 (success)";
    case ERROR_DEV_NOT_EXIST: return "55 (device not usable)";
    case ERROR_INVALID_FUNCTION: return "1 (not a request it knows)";
    case ERROR_INVALID_PARAMETER: return "87 (invalid parameter)";
    case ERROR_MORE_DATA: return "234 (more data)";
    default: return Format("%lu", static_cast<unsigned long>(s));
  }
}

// The requests a display enable begins with, by name.
std::string RequestName(ULONG code) {
  // The leading space belongs to the text: callers append it straight after the hexadecimal code,
  // and an unknown code adds nothing there.
  switch (code) {
    case IOCTL_MP_GET_ARRAY_CONFIG: return " (array configuration)";
    case IOCTL_MP_GET_SYNC_BLOCK: return " (synchronization block)";
    case IOCTL_MP_GET_DEVICE_INFO: return " (device information)";
    case IOCTL_MP_GET_FEATURE_FLAGS: return " (feature flags)";
    case IOCTL_VIDEO_QUERY_PUBLIC_ACCESS_RANGES: return " (register aperture)";
    case IOCTL_MP_SET_VIEW_MODE: return " (set view mode)";
    case IOCTL_MP_QUERY_VIEW_MODE: return " (view mode)";
    case IOCTL_MP_QUERY_CLOCK_INFO: return " (clock information)";
    case IOCTL_MP_QUERY_DISPLAY_CONFIG: return " (display configuration)";
    case IOCTL_MP_SET_CLIENT_EVENT: return " (client event)";
    case IOCTL_MP_QUERY_MM_INFO: return " (multimedia information)";
    case IOCTL_MP_QUERY_PCIGART_INFO: return " (PCI GART information)";
    case IOCTL_MP_RESET_DISPLAY_STATE: return " (reset display state)";
    default: return "";
  }
}

}  // namespace

std::vector<ViewLoadReport> LoadDisplayDrivers(const std::vector<View>& views, const WhileEnabled& while_enabled) {
  // The callback sees a request together with its answer, so it can tell an accepted mode set from
  // a refused one.
  return sim::user::LoadDisplayDrivers(views, while_enabled,
                                       [](ViewLoadReport& r, ULONG code, const void* buffer, ULONG in, ULONG status) {
                                         // A refused set, a null buffer or one shorter than the
                                         // structure leaves the earlier offset alone; a later
                                         // accepted set replaces it, so the report holds the last
                                         // one that took effect.
                                         if (code == IOCTL_MP_SET_DISPLAY_MODE && status == NO_ERROR && buffer &&
                                             in >= sizeof(MP_SET_DISPLAY_MODE)) {
                                           MP_SET_DISPLAY_MODE set;
                                           // Copied out because the buffer is untyped and may not
                                           // be aligned for the structure.
                                           std::memcpy(&set, buffer, sizeof set);
                                           r.scan_offset = set.ulSurfaceOffset;
                                         }
                                       });
}

std::string FormatDisplayReport(const std::vector<ViewLoadReport>& views, const std::map<ULONG, std::string>& why_failed) {
  std::string out;
  for (const ViewLoadReport& v : views) {
    out += Format("\nview of adapter %lu:", static_cast<unsigned long>(v.adapter));
    // Drivers that refused come before the outcome, so they show even when the view ends at one of
    // the early exits below.
    for (const RefusedDriver& d : v.refused_by) out += " \"" + d.image + "\" refused it (" + d.why + ");";
    // Tested before the image name and the load result, since a detached member has no enable of
    // its own to report.
    if (v.array_member && !v.enabled) {
      out += " a member of an array: detached, its board shows part of the array's desktop\n";
      continue;
    }
    out += " \"" + v.image + "\"";
    if (!v.driver_loaded) {
      out += " not loaded: " + v.load_failure + "\n";
      continue;
    }
    // The order of the cases matters: failure hides the rest, and a nonzero first_mode width marks
    // a view that began at another mode, where mode_changed decides whether the wanted one was
    // reached. The fallback wording comes last.
    out += Format(" loaded, display enable at %lux%lu, %lu bpp: %s\n", static_cast<unsigned long>(v.width),
                  static_cast<unsigned long>(v.height), static_cast<unsigned long>(v.bpp),
                  !v.enabled                          ? "failed"
                  : v.first_mode[0] && !v.mode_changed ? "succeeded, but not at that mode"
                  : v.fallback_mode ? "succeeded (1024x768 refused: the nearest listed mode the display takes)"
                                                       : "succeeded");
    // The wanted size is passed twice, first as the one refused and then as the one changed to;
    // fallback_width of 0 means there was no such detour.
    if (v.enabled && v.fallback_width)
      out += Format("  first at:   %lux%lu (%lux%lu refused while another view's display shared it),\n"
                    "              changed to %lux%lu once every view was up\n",
                    static_cast<unsigned long>(v.fallback_width), static_cast<unsigned long>(v.fallback_height),
                    static_cast<unsigned long>(v.width), static_cast<unsigned long>(v.height),
                    static_cast<unsigned long>(v.width), static_cast<unsigned long>(v.height));
    // The joined refusal text is a temporary that lives until the whole statement ends, so its
    // c_str() is still valid while Format reads it.
    if (v.enabled && v.first_mode[0])
      out += Format("  first mode: %lux%lu, %lu bpp (the view's default, the only one its first mode set takes),\n"
                    "              then changed to %lux%lu, %lu bpp: %s\n",
                    static_cast<unsigned long>(v.first_mode[0]), static_cast<unsigned long>(v.first_mode[1]),
                    static_cast<unsigned long>(v.first_mode[2]), static_cast<unsigned long>(v.width),
                    static_cast<unsigned long>(v.height), static_cast<unsigned long>(v.bpp),
                    v.mode_changed ? "succeeded" : ("failed:\n              " + v.refusal).c_str());
    // An enabled view is done here; everything below explains a failure.
    if (v.enabled) {
      out += v.while_enabled;
      continue;
    }
    // Looked up with find because the map is const and a view without an entry simply gets no
    // line.
    if (const auto why = why_failed.find(v.adapter); why != why_failed.end()) out += "  why:        " + why->second + "\n";
    // Also guards the back() below, which needs at least one request.
    if (v.requests.empty()) {
      out += "  stops:      before the driver asked the miniport anything";
    } else {
      const DeviceRequest& last = v.requests.back();
      out += Format("  requests:   %zu sent; the last, 0x%08lX", v.requests.size(), static_cast<unsigned long>(last.code)) +
             RequestName(last.code) + ", answered " + Status(last.status) + "\n";
      // The view's mode set is the step the enable cannot go past without: name it when it was refused.
      const auto set = std::find_if(v.requests.begin(), v.requests.end(),
                                    [](const DeviceRequest& q) { return q.code == IOCTL_MP_SET_VIEW_MODE; });
      // A refused mode set the driver recovers from by taking the view's current mode.
      const bool took_current =
          set != v.requests.end() && set->status != NO_ERROR && set + 1 != v.requests.end() &&
          set[1].code == IOCTL_MP_QUERY_VIEW_MODE && set[1].status == NO_ERROR;
      // The cases run from the most specific cause to the general one. The iterator holds the
      // first mode set, and its place is printed counting from 1, so index 4 reads as "request 5".
      // The last two cases leave their line open; so do the others, and the newline comes further
      // down.
      if (last.status == ERROR_DEV_NOT_EXIST && !v.adapter_started)
        out += "  stops:      at that request: the adapter did not start (start-up stops before the display\n"
               "              layer is up), so the miniport serves no display driver yet";
      else if (set != v.requests.end() && set->status == ERROR_INVALID_FUNCTION)
        out += Format("  stops:      at request %zu, 0x%08lX", static_cast<std::size_t>(set - v.requests.begin()) + 1,
                      static_cast<unsigned long>(set->code)) +
               RequestName(set->code) + ", answered " + Status(set->status) +
               ":\n              the miniport could not enable the view for the mode (the display layer gave it\n"
               "              no controller); the requests after it give back what the driver took";
      else if (set != v.requests.end() && set->status != NO_ERROR && !took_current)
        out += Format("  stops:      at request %zu, 0x%08lX", static_cast<std::size_t>(set - v.requests.begin()) + 1,
                      static_cast<unsigned long>(set->code)) +
               RequestName(set->code) + ", answered " + Status(set->status) +
               ":\n              the display layer did not set the view's mode; the requests after it give back\n"
               "              what the driver took";
      else if (set != v.requests.end() &&
               v.refusal.find("DrvEnableSurface") != std::string::npos)
        out += Format("  stops:      in DrvEnableSurface, after the view's mode set (request %zu, 0x%08lX,\n",
                      static_cast<std::size_t>(set - v.requests.begin()) + 1, static_cast<unsigned long>(set->code)) +
               "              answered " + Status(set->status) +
               ")" + (took_current ? std::string(", then took the view's current mode") : std::string()) +
               ":\n              the memory manager lays the chip out (display surface, ring, microcode, engine\n"
               "              start), then the enable fails and gives the layout back; the refusing step is not\n"
               "              traced yet; the requests after it give back what the driver took";
      else
        out += "  stops:      after that request";
      // Requests the miniport did not take, once each: the enable goes on without their answers.
      std::vector<DeviceRequest> refused;
      // Keeps the first refusal of a code in sending order, with the status it got then. Other
      // errors, such as ERROR_MORE_DATA, are not listed here.
      for (const DeviceRequest& q : v.requests)
        if ((q.status == ERROR_INVALID_FUNCTION || q.status == ERROR_INVALID_PARAMETER) &&
            std::none_of(refused.begin(), refused.end(), [&](const DeviceRequest& x) { return x.code == q.code; }))
          refused.push_back(q);
      // The first entry starts with the newline that ends the "stops" line, and later ones are
      // indented to line up under it.
      for (std::size_t i = 0; i < refused.size(); ++i)
        out += Format(i ? "\n              0x%08lX" : "\n  refused:    0x%08lX", static_cast<unsigned long>(refused[i].code)) +
               RequestName(refused[i].code) + ", answered " + Status(refused[i].status);
    }
    // Closes the line still open from either branch above, with the engine's refusal on a line of
    // its own when there is one.
    out += v.refusal.empty() ? "\n" : "\n  engine:     " + v.refusal + "\n";
  }
  return out;
}

}  // namespace tessivo
