/*
 * Stands in for the display layer, the multimedia library and the object enablers with C-linkage
 * functions that read canned answers from one shared Doubles record and write what they were asked
 * back into it. A test sets the answers through D(), runs the miniport code, then inspects the
 * counters, the recorded arguments or the text log that Calls() filters. Some calls feed later
 * ones: an accepted mode set becomes the current mode, and a power state that was set is read
 * back. The record outlives a single test, so ResetDoubles() has to run before each one; the
 * MiniportTest constructor does this.
 */
#include "mp_doubles.h"

#include "inc/dal.h"

#include <algorithm>
#include <cstring>

namespace mp_test {

// The record is built on first use, so doubles called during static initialisation still find
// their defaults. Nothing here locks it: code that reaches the doubles from several threads must
// be serialised by the caller or the test.
Doubles& D() {
  static Doubles d;
  return d;
}

// Assigns a fresh record in place. The reference from D() stays valid, but pointers into its
// containers, such as the linked mm_entries, do not.
void ResetDoubles() { D() = Doubles{}; }

// rfind with position 0 can match only at the start, which makes it a prefix test; the empty
// prefix matches every entry. Prefixes are plain text: "release" also finds "release overlay 0",
// and "release 1" also finds "release 10".
std::vector<std::string> Calls(const std::string& prefix) {
  std::vector<std::string> out;
  for (const std::string& c : D().dal_calls)
    if (c.rfind(prefix, 0) == 0) out.push_back(c);
  return out;
}

}  // namespace mp_test

using mp_test::D;

namespace {

// Reports a call's stay in the layer to the test's watch.
struct InLayer {
  InLayer() {
    if (D().dal_watch) D().dal_watch(true);
  }
  ~InLayer() {
    if (D().dal_watch) D().dal_watch(false);
  }
  // A copy would report leaving twice for one entry and unbalance the watch's count.
  InLayer(const InLayer&) = delete;
  InLayer& operator=(const InLayer&) = delete;
};

}  // namespace

extern "C" {

ULONG ulDALGetMemoryRequirements(PULONG instanceSize, DAL_MEMORY_TABLE* table) {
  *instanceSize = D().dal_instance_size;
  // Entries past the configured blocks keep what the caller put there, so the caller should clear
  // the table first.
  for (std::size_t i = 0; i < D().dal_blocks.size() && i < DAL_MEMORY_BLOCKS; ++i)
    table->aEntries[i].ulSize = D().dal_blocks[i];
  return 0;
}
BOOL bDALInitialize(PVOID instance, PVOID, ULONG, DAL_MEMORY_TABLE* table) {
  InLayer in;
  // Counted before the checks, so refused initialisations show up too.
  D().dal_initializations++;
  // The layer runs on the memory it asked for: every block it named must be there.
  if (!instance || !table) return FALSE;
  // A block of size 0 was not asked for and may lack memory.
  for (std::size_t i = 0; i < D().dal_blocks.size(); ++i)
    if (D().dal_blocks[i] && !table->aEntries[i].pvMemory) return FALSE;
  return D().dal_initialize;
}
ULONG ulDALEnableView(PVOID instance, ULONG view) {
  InLayer in;
  // The tag is the low 16 bits of the instance address, enough to tell instances apart in a test:
  // an instance at 0x12345678 is recorded as 0x5678.
  D().dal_enabled.push_back({static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(instance) & 0xFFFF), view});
  if (D().dal_enable_results.empty()) return DAL_ENABLE_OK;
  // Queued answers are used up one per call; once the queue is empty, each further enable
  // succeeds.
  const ULONG r = D().dal_enable_results.front();
  D().dal_enable_results.pop_front();
  return r;
}
void vDALDisableView(PVOID, ULONG view, BOOL) {
  InLayer in;
  D().dal_disabled.push_back(view);
}
BOOL bDALGetViewMode(PVOID, ULONG, DAL_MODE* mode) {
  InLayer in;
  *mode = D().dal_view_mode;
  return TRUE;
}

// Answers are chosen in order: the hook, the overall dal_result, a non-zero result set for this
// code, then the canned reply. A hooked request returns before dal_requests is raised, so a test
// with a hook has to count for itself.
ULONG ulDALRequest(PVOID instance, const DAL_REQUEST* request, ULONG input_length, PVOID reply, ULONG length,
                   PULONG written) {
  InLayer in;
  if (D().dal_hook) return D().dal_hook(instance, request, input_length, reply, length, written);
  D().dal_requests++;
  if (D().dal_result != DAL_RESULT_OK) return D().dal_result;
  if (auto it = D().dal_request_results.find(request->ulCode); it != D().dal_request_results.end() && it->second)
    return it->second;
  // Writes a dword only if it fits the reply whole: with a length of 12, offset 8 is written and
  // offset 12 is dropped. A short reply therefore still succeeds, with fewer fields filled.
  auto put = [&](ULONG offset, ULONG value) {
    if (offset + 4 <= length) std::memcpy(static_cast<PUCHAR>(reply) + offset, &value, 4);
  };
  if (request->ulCode == DALREQ_ADAPTER_GET_INFO) {
    put(8, D().dal_controllers);
    put(12, static_cast<ULONG>(D().dal_displays.size()));
    return DAL_RESULT_OK;
  }
  if (request->ulCode == DALREQ_ADAPTER_DETECT_DISPLAYS) {
    put(4, D().dal_connected);
    return DAL_RESULT_OK;
  }
  if (request->ulCode == DALREQ_DISPLAY_GET_INFO) {
    if (request->ulIndex >= D().dal_displays.size()) return DAL_RESULT_BAD_INDEX;
    put(4, D().dal_displays[request->ulIndex].first);
    put(24, D().dal_displays[request->ulIndex].second);
    return DAL_RESULT_OK;
  }
  // A reply too short for the whole record falls through to "not supported". This is the one
  // canned answer that sets the written count.
  if (request->ulCode == DALREQ_ADAPTER_GET_VIEW_CONTROLLERS && length >= sizeof(DAL_VIEW_CONTROLLERS_REPLY)) {
    // Indexing the map gives a view without an entry the mask 0, and adds that entry.
    DAL_VIEW_CONTROLLERS_REPLY r{sizeof r, D().view_controllers[request->ulView], 0};
    std::memcpy(reply, &r, sizeof r);
    if (written) *written = sizeof r;
    return DAL_RESULT_OK;
  }
  return DAL_RESULT_NOT_SUPPORTED;
}
ULONG ulDALGetViewDisplays(PVOID, ULONG view) {
  InLayer in;
  return D().view_displays[view];
}

}  // extern "C"

namespace {
void Log(const std::string& text) { D().dal_calls.push_back(text); }
std::string Num(ULONG v) { return std::to_string(v); }
// A mode reads as "1024x768x32@60" in the log; tests compare this text, so changing the format
// breaks them.
std::string ModeText(const DAL_MODE& m) {
  return Num(m.ulWidth) + "x" + Num(m.ulHeight) + "x" + Num(m.ulBitsPerPixel) + "@" + Num(m.ulRefreshRate);
}
}  // namespace

extern "C" {

void vDALReleaseViewControllers(PVOID, ULONG view) {
  InLayer in;
  Log("release " + Num(view));
}
// The mode is logged and recorded even when the set is refused. Only a non-zero result makes it
// the current mode, which the view-mode, video-mode and controller-timing queries then report.
ULONG bDALSetViewMode(PVOID, ULONG view, DAL_MODE* mode, ULONG offset, ULONG pitch, ULONG search) {
  InLayer in;
  Log("setmode " + Num(view) + " " + ModeText(*mode) + " " + Num(offset) + " " + Num(pitch) + " " + Num(search));
  D().dal_modes_set.push_back(*mode);
  if (D().dal_set_mode_result) D().dal_view_mode = *mode;
  return D().dal_set_mode_result;
}
// Shares its result with bDALSetViewMode but leaves dal_view_mode alone, as does the set by record
// below.
ULONG bDALSetVideoMode(PVOID, ULONG view, const VIDEO_MODE_INFORMATION* info, ULONG) {
  InLayer in;
  Log("setvideomode " + Num(view) + " " + Num(info->ModeIndex));
  return D().dal_set_mode_result;
}
ULONG bDALSetViewModeByRecord(PVOID, ULONG view, DAL_MODE* mode, ULONG) {
  InLayer in;
  Log("setviewmode " + Num(view) + " " + ModeText(*mode));
  return D().dal_set_mode_result;
}
BOOL bDALIsViewMultiController(PVOID, ULONG) { return FALSE; }
void vDALApplyViewDisplayParameters(PVOID, ULONG view, PVOID) {
  InLayer in;
  Log("displayparameters " + Num(view));
}
void vDALSetViewGammaRamp(PVOID, ULONG view, const USHORT* ramp) {
  InLayer in;
  Log("ramp " + Num(view));
  // Reads 1024 values whatever the caller holds, so the ramp must be at least that long.
  D().dal_ramp.assign(ramp, ramp + 1024);
}
BOOL bDALIsGameGammaActive(PVOID, ULONG) { return FALSE; }
void vDALSetGameGamma(PVOID, ULONG view, ULONG on) { Log("gamegamma " + Num(view) + " " + Num(on)); }
void vDALSetViewPalette(PVOID, ULONG view, const GCO_COLOUR_ENTRY* colours, ULONG first, ULONG count) {
  InLayer in;
  Log("palette " + Num(view) + " " + Num(first) + " " + Num(count));
  // Each entry as the dword {Red, Green, Blue, Unused} reads.
  D().dal_palette.clear();
  // Red lands in the low byte: red 0x11, green 0x22, blue 0x33, unused 0 gives 0x00332211. The
  // colours are read from index 0; the first palette index appears only in the log.
  for (ULONG i = 0; i < count; ++i)
    D().dal_palette.push_back(ULONG(colours[i].ucRed) | ULONG(colours[i].ucGreen) << 8 |
                              ULONG(colours[i].ucBlue) << 16 | ULONG(colours[i].ucUnused) << 24);
}
ULONG ulDALHandleVideoParameters(PVOID, ULONG, PVOID) { return D().dal_video_parameters_result; }
void vDALSetPowerState(PVOID, ULONG state) {
  Log("powerstate " + Num(state));
  D().dal_power_state = state;
}
ULONG ulDALGetPowerState(PVOID) { return D().dal_power_state; }
void vDALSetDisplayPowerState(PVOID, ULONG, ULONG state, ULONG display) {
  Log("displaypower " + Num(display) + " " + Num(state));
}
void vDALSetDisplayOutputPower(PVOID, ULONG, ULONG state, ULONG display) {
  Log("outputpower " + Num(display) + " " + Num(state));
}
void vDALSetAdapterPowerState(PVOID, ULONG state) { Log("adapterpower " + Num(state)); }
// Set apart from dal_mode_list: the defaults agree at 3, but a test that changes the list must
// change this count too if they are to match.
ULONG ulDALGetModeCount(PVOID, ULONG) { return D().dal_mode_count; }
ULONG ulDALGetViewModeList(PVOID, ULONG, DAL_MODE* modes, ULONG capacity) {
  // Fills no more than the caller's room and returns the number copied, not the number available.
  const ULONG n = std::min<ULONG>(capacity, static_cast<ULONG>(D().dal_mode_list.size()));
  for (ULONG i = 0; i < n; ++i) modes[i] = D().dal_mode_list[i];
  return n;
}
ULONG ulDALGetVideoModes(PVOID, VIDEO_MODE_INFORMATION* modes, ULONG capacity) {
  const ULONG n = std::min<ULONG>(capacity, static_cast<ULONG>(D().dal_mode_list.size()));
  for (ULONG i = 0; i < n; ++i) {
    // Cleared first, so fields not set here, such as depth and frequency, read as 0.
    modes[i] = VIDEO_MODE_INFORMATION{};
    modes[i].Length = sizeof(VIDEO_MODE_INFORMATION);
    modes[i].ModeIndex = i;
    modes[i].VisScreenWidth = D().dal_mode_list[i].ulWidth;
    modes[i].VisScreenHeight = D().dal_mode_list[i].ulHeight;
  }
  return n;
}
BOOL bDALGetCurrentVideoMode(PVOID, VIDEO_MODE_INFORMATION* mode, ULONG) {
  *mode = VIDEO_MODE_INFORMATION{};
  mode->Length = sizeof *mode;
  mode->VisScreenWidth = D().dal_view_mode.ulWidth;
  mode->VisScreenHeight = D().dal_view_mode.ulHeight;
  // FALSE until a mode with a width is current, since the default view mode is all zeros; the
  // record is filled either way.
  return D().dal_view_mode.ulWidth != 0;
}
ULONG ulDALRedetectDisplays(PVOID, ULONG views, ULONG) {
  Log("redetect " + Num(views));
  return 0;
}
ULONG ulDALCheckDisplayChange(PVOID, ULONG view) {
  Log("checkchange " + Num(view));
  return 0;
}
BOOL bDALGetDisplayEdid(PVOID, ULONG, ULONG display, PVOID buffer, ULONG length) {
  auto it = D().dal_edids.find(display);
  if (it == D().dal_edids.end()) return FALSE;
  // Copies the shorter of the two lengths and leaves the rest of the buffer as it was; the caller
  // is not told how many bytes arrived.
  std::memcpy(buffer, it->second.data(), std::min<std::size_t>(length, it->second.size()));
  return TRUE;
}
// The values differ by axis and by display, so a mix-up shows: display 1 answers 97 and 73.
BOOL bDALGetDisplayPixelDensity(PVOID, ULONG display, PULONG h, PULONG v) {
  *h = 96 + display;
  *v = 72 + display;
  return TRUE;
}
BOOL bDALGetControllerTiming(PVOID, DAL_MODE* mode, PULONG first, PULONG second, ULONG controller) {
  if (controller >= D().dal_controllers) return FALSE;
  *mode = D().dal_view_mode;
  first[0] = 1, second[0] = 2;
  return TRUE;
}
void vDALAssertViewControllers(PVOID, ULONG view) { Log("assert " + Num(view)); }
void vDALRefreshDisplayState(PVOID, ULONG view) { Log("refresh " + Num(view)); }
ULONG ulDALGetEnabledViewCount(PVOID) { return D().dal_enabled_views; }
void vDALGiveBackViewDisplays(PVOID) { Log("give back"); }
ULONG ulDALGetPrimaryDisplayMask(PVOID) { return D().dal_primary_mask; }
ULONG ulDALDropLowestPriorityDisplay(PVOID, ULONG, ULONG) { return D().dal_dropped_mask; }
ULONG ulDALAllocateOverlay(PVOID, ULONG controller, ULONG a, ULONG b, ULONG c) {
  Log("overlay " + Num(controller) + " " + Num(a) + " " + Num(b) + " " + Num(c));
  return D().dal_overlay_result;
}
// Only logged: bDALIsOverlayAllocated goes on answering from dal_overlay_result after a release.
void vDALReleaseOverlay(PVOID, ULONG controller) { Log("release overlay " + Num(controller)); }
BOOL bDALIsOverlayAllocated(PVOID, ULONG) { return D().dal_overlay_result != 0; }
BOOL bDALSetViewOrientation(PVOID, ULONG view, ULONG value) {
  Log("orientation " + Num(view) + " " + Num(value));
  return D().dal_orientation_result;
}
BOOL bDALGetViewDisplayLimits(PVOID, ULONG view, const DAL_MODE* mode, PULONG width, PULONG height) {
  Log("limits " + Num(view) + " " + ModeText(*mode));
  *width = D().dal_limits[0];
  *height = D().dal_limits[1];
  return TRUE;
}
ULONG ulDALMarkViewActive(PVOID, ULONG view) {
  Log("active " + Num(view));
  return 1;
}
ULONG ulDALMarkViewInactive(PVOID, ULONG view) {
  Log("inactive " + Num(view));
  return 1;
}

ULONG ulMMNegotiateMemory(PVOID, PVOID, MM_MEMORY_REQUEST* request) {
  if (!request || request->ulSize != MM_MEMORY_REQUEST_SIZE) return ERROR_INVALID_PARAMETER;
  auto& entries = D().mm_entries;
  if (request->ulFunction == MMMEM_LIST_REQUESTS) {
    if (D().mm_list_result) return D().mm_list_result;
    // The chain is rebuilt at each listing because the vector may have moved since the last one.
    // The caller gets pointers into mm_entries itself, so a test must not resize it while they are
    // in use.
    for (std::size_t i = 0; i < entries.size(); ++i)
      entries[i].pNext = i + 1 < entries.size() ? &entries[i + 1] : nullptr;
    request->ulCount = static_cast<ULONG>(entries.size());
    request->pFirst = entries.empty() ? nullptr : entries.data();
    return 0;
  }
  if (request->ulFunction == MMMEM_ACCEPT) {
    // Counts refused accepts as well.
    D().mm_accepts++;
    return D().mm_accept_result;
  }
  return ERROR_INVALID_PARAMETER;
}
void vMMSetupAfterAllocation(PVOID, PVOID) { D().mm_setups++; }
void vMMGetSizes(MM_SIZES* sizes) {
  if (!sizes) return;
  sizes->ulContextBytes = D().mm_context_size;
  sizes->ulBufferA = D().mm_buffer_a;
  sizes->ulBufferB = D().mm_buffer_b;
  sizes->ulGartBytes = sizes->ulSpareBytes = MM_GART_BYTES;
}
ULONG ulMMInitialize(const MP_MM_INIT* init, PVOID, ULONG, PVOID, PVOID) {
  D().mm_initializations++;
  // Copied so that a test can look at the record after the caller's own is gone.
  if (init) D().mm_init = *init;
  return D().mm_init_result;
}
namespace {
ULONG MmQuery(PVOID, PVOID) { return ERROR_INVALID_PARAMETER; }
}  // namespace
void vMMGetEntryPoints(PVOID* query, PVOID*, PVOID*, PVOID*, PVOID*) {
  // Only the query entry point is handed out; the other outputs keep the caller's values.
  if (D().mm_entries_given && query) *query = reinterpret_cast<PVOID>(MmQuery);
}
void vMMInitInterruptClients(PVOID) { D().mm_interrupt_inits++; }
ULONG ulMMGetInterruptClientCount() { return MM_INTERRUPT_SOURCE_SLOTS; }
// A source has a group in its top three bits and exactly one bit set in the lower 29. The index is
// the bit's position plus 29 per group: 0x40000004 is group 2, bit 2, so 2 + 58 = 60. No bit,
// several bits or an index beyond the slots gives MM_NO_CLIENT_INDEX.
ULONG ulMMSourceToClientIndex(ULONG source) {
  const ULONG bits = source & 0x1FFFFFFF;
  // Clearing the lowest set bit leaves something only if several were set. Refusing 0 here also
  // guarantees that the search below ends.
  if (!bits || (bits & (bits - 1))) return MM_NO_CLIENT_INDEX;
  ULONG bit = 0;
  while (!(bits & (1u << bit))) ++bit;
  const ULONG index = bit + 29 * (source >> 29);
  return index < MM_INTERRUPT_SOURCE_SLOTS ? index : MM_NO_CLIENT_INDEX;
}
ULONG ulMMInterruptControl(PVOID, MM_INTERRUPT_REQUEST* r) {
  if (!r) return 0xC00000C2;
  // Stored before any answer is written, so tests see the request as it was sent. The outcome goes
  // into the record's result; the return value is 0 for any non-null request.
  D().mm_requests.push_back(*r);
  r->result = 0;
  switch (r->request) {
    case MMINT_REGISTER:
      r->result = D().mm_register_result;
      // A refused registration uses up no handle; successful ones get 0x5450, 0x5451 and so on by
      // default.
      if (!r->result) r->handle = D().mm_next_handle++;
      break;
    case MMINT_UNREGISTER:
      r->handle = 0;
      break;
    case MMINT_QUERY_SOURCES:
    case MMINT_QUERY_SOURCES + 1:
    case MMINT_QUERY_SOURCES + 2:
      // Three consecutive codes select the three source groups: MMINT_QUERY_SOURCES + 2 reads
      // mm_available[2].
      r->sourceId = D().mm_available[r->request - MMINT_QUERY_SOURCES];
      break;
    default:
      break;
  }
  return 0;
}
BOOLEAN bMMInterruptService(PVOID) {
  D().mm_services++;
  return D().mm_service_result;
}

// The objects all refuse to be enabled, so callers take their path for a missing object and the
// interface records stay untouched.
BOOL bGCOEnable(PVOID, PVOID, const MP_ADAPTER_INFO*, GCO_INTERFACE*) { return FALSE; }
BOOL bCRTEnable(PVOID, PVOID, const MP_ADAPTER_INFO*, GDO_INTERFACE*) { return FALSE; }
BOOL bLCDEnable(PVOID, PVOID, const MP_ADAPTER_INFO*, GDO_INTERFACE*) { return FALSE; }
BOOL bTVEnable(PVOID, PVOID, const MP_ADAPTER_INFO*, GDO_INTERFACE*) { return FALSE; }
BOOL bDFPEnable(PVOID, PVOID, const MP_ADAPTER_INFO*, GDO_INTERFACE*) { return FALSE; }




}  // extern "C"
