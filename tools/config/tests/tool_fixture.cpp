// The drivers' doubles and the harness program of the tool's tests.
#include "tool_fixture.h"

#include <atomic>

namespace tilewain_test {

namespace {

// Plays the display driver for the tests and runs the tool's routines on a harness program's
// thread. ToolTest::Run stores a job in the shared globals and posts kRunJob; HarnessProc takes
// the job and raises g_done once it returns. FakeDriver::Answer records each escape, then replies
// from the fake's own fields, which tests set beforehand and inspect afterwards. SetUp must have
// created the harness window before a job can be posted. The remaining helpers launch and close
// the tool and build registry values and display descriptions.
std::function<void()> g_job;
// Starts true so that the first Run passes its check; atomic because the harness thread writes it
// while the test reads it.
std::atomic<bool> g_done{true};
HWND g_harness = nullptr;
constexpr UINT kRunJob = WM_APP + 7;

LRESULT HarnessProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == kRunJob) {
    // Moved to a local so the callable stays alive for the whole call and g_job no longer holds
    // it.
    auto job = std::move(g_job);
    job();
    // Set only after the job returns, so a job waiting in a modal dialog leaves it false even
    // though its thread is idle.
    g_done = true;
    return 0;
  }
  return DefWindowProcA(h, msg, wp, lp);
}

int HarnessMain(HINSTANCE inst, HINSTANCE, LPSTR, int) {
  WNDCLASSA wc{};
  wc.lpfnWndProc = HarnessProc;
  wc.hInstance = inst;
  wc.lpszClassName = "ToolHarness";
  RegisterClassA(&wc);
  g_harness = CreateWindowExA(0, "ToolHarness", "", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, inst, nullptr);
  MSG m;
  // Both WM_QUIT (0) and an error (-1) end the loop.
  while (GetMessageA(&m, nullptr, 0, 0) > 0) {
    TranslateMessage(&m);
    DispatchMessageA(&m);
  }
  FreeDisplayTable();
  return 0;
}

// A write that would not fit is dropped silently: with 8 bytes, offset 4 is written and offset 5
// is not.
void Put(std::span<BYTE> out, std::size_t at, ULONG v) {
  if (at + 4 <= out.size()) std::memcpy(out.data() + at, &v, 4);
}
ULONG Get(std::span<const BYTE> in, std::size_t at) {
  ULONG v = 0;
  if (at + 4 <= in.size()) std::memcpy(&v, in.data() + at, 4);
  return v;
}

}  // namespace

// The result's meaning depends on the escape: support queries and array escapes return 1 for yes
// or done and 0 for refused, while private requests return 0 on success and mostly a nonzero
// status on failure.
int FakeDriver::Answer(ULONG code, std::span<const BYTE> in, std::span<BYTE> out) {
  // Recorded before any check, so refused escapes appear in seen too; the input is copied because
  // the span only borrows the caller's buffer.
  SeenEscape e{code, {in.begin(), in.end()}, out.size()};
  seen.push_back(e);
  if (code == ESC_QUERY_SUPPORT) {
    if (in.size() != 4) return 0;
    const ULONG asked = Get(in, 0);
    if (asked == ESC_GET_ARRAY_CONFIG || asked == ESC_SET_ARRAY_CONFIG)
      return has_array ? 1 : 0;
    if (sembrile) return asked == ESC_SPAN_LAYOUT ? 1 : 0;
    return asked == ESC_PRIVATE_REQUEST ? 1 : 0;
  }
  if (code == ESC_GET_ARRAY_CONFIG) {
    if (!has_array || out.size() < sizeof array) return 0;
    std::memcpy(out.data(), &array, sizeof array);
    return 1;
  }
  if (code == ESC_SET_ARRAY_CONFIG) {
    if (!has_array || in.size() < sizeof array) return 0;
    MP_ARRAY_CONFIG a;
    std::memcpy(&a, in.data(), sizeof a);
    // Logged even when keeps_set is false; in that case the next get still returns the old record.
    arrays_set.push_back(a);
    if (keeps_set) array = a;
    return 1;
  }
  if (sembrile || code != ESC_PRIVATE_REQUEST || in.size() < PRIVATE_ESCAPE_HEADER_SIZE) return 0;
  PRIVATE_ESCAPE_HEADER header;
  std::memcpy(&header, in.data(), sizeof header);
  const ULONG request = header.ulCode, index = header.ulParam1;
  const BYTE* const payload_at = in.data() + PRIVATE_ESCAPE_HEADER_SIZE;
  // Must run before anything is written to out, since it reads what the caller left there; a
  // buffer shorter than four bytes gives 0.
  auto layerFails = [&] { return static_cast<int>(Get(out, 0)); };  // the preset first dword comes back
  switch (request) {
    case DRVREQ_QUERY_SUPPORT: {
      if (in.size() != sizeof(DRVREQ_SUPPORT_QUERY)) return 4;
      DRVREQ_SUPPORT_QUERY q;
      std::memcpy(&q, in.data(), sizeof q);
      const ULONG asked = q.ulCode;
      return asked == DRVREQ_GET_ROTATION || asked == DRVREQ_SET_ROTATION || asked == DRVREQ_READ_REGISTRY_VALUE ||
                     asked == DRVREQ_WRITE_REGISTRY_VALUE
                 ? 0
                 : 2;
    }
    case DRVREQ_GET_ROTATION: {
      if (out.size() != DRVREQ_ROTATION_STATE_SIZE) return 6;
      const DRVREQ_ROTATION_STATE state{.cjSize = DRVREQ_ROTATION_STATE_SIZE, .ulWidth = width, .ulHeight = height,
                                        .ulBitsPerPixel = bpp, .ulRotation = rotation, .aulReserved = {}};
      std::memcpy(out.data(), &state, sizeof state);
      return 0;
    }
    case DRVREQ_SET_ROTATION: {
      if (in.size() < PRIVATE_ESCAPE_HEADER_SIZE + DRVREQ_ROTATION_SIZE || out.size() < DRVREQ_ROTATION_REPLY_SIZE)
        return 6;
      DRVREQ_ROTATION q;
      std::memcpy(&q, payload_at, sizeof q);
      // Rotations 0 to 3 are accepted; 4 is refused and leaves the stored rotation alone. The
      // status goes back both in the reply and as the result.
      const ULONG status = q.ulRotation > 3 ? ROTSTAT_BAD_REQUEST : ROTSTAT_ALLOWED;
      if (!status) rotation = q.ulRotation;
      const DRVREQ_ROTATION_REPLY reply{DRVREQ_ROTATION_REPLY_SIZE, status};
      std::memcpy(out.data(), &reply, sizeof reply);
      return static_cast<int>(status);
    }
    case DRVREQ_READ_REGISTRY_VALUE:
    case DRVREQ_WRITE_REGISTRY_VALUE: {
      // As the driver serves a program: the name and the value lie in the request behind the body, named by
      // offsets from its start; a read answers the value at the same offset of the reply.
      if (in.size() < PRIVATE_ESCAPE_HEADER_SIZE + DRVREQ_REGISTRY_VALUE_SIZE || out.size() < DRVREQ_REGISTRY_VALUE_SIZE)
        return 7;
      DRVREQ_REGISTRY_VALUE body;
      std::memcpy(&body, payload_at, sizeof body);
      const std::size_t payload = in.size() - PRIVATE_ESCAPE_HEADER_SIZE;
      // Offsets count from the end of the private header and may not point into the body itself.
      // The value must fit in the reply as well as the request, for writes too.
      if (body.ulNameOffset < sizeof body || body.ulNameOffset >= payload || body.ulLength != 4 ||
          body.ulValueOffset < sizeof body || body.ulValueOffset + 4 > payload || body.ulValueOffset + 4 > out.size())
        return 3;
      const char* at = reinterpret_cast<const char*>(payload_at + body.ulNameOffset);
      // The length is capped at the payload's end, so a name without a terminator cannot read past
      // the request.
      const std::string name(at, strnlen(at, payload - body.ulNameOffset));
      if (request == DRVREQ_READ_REGISTRY_VALUE) {
        auto it = registry.find(name);
        if (it == registry.end()) return 7;
        // Echoes the request first, cut to the shorter buffer, then puts the stored value over it;
        // the reverse order would overwrite the answer with the caller's bytes.
        std::memcpy(out.data(), payload_at, std::min(payload, out.size()));
        Put(out, static_cast<ULONG>(body.ulValueOffset), it->second);
      } else {
        registry[name] = Get(in, static_cast<ULONG>(PRIVATE_ESCAPE_HEADER_SIZE + body.ulValueOffset));
      }
      std::memcpy(out.data(), &body, sizeof body);
      return 0;
    }
    case DALREQ_ADAPTER_GET_VIEW_CONTROLLERS:
    {
      const DAL_VIEW_CONTROLLERS_REPLY reply{sizeof reply, view_mask, 0};
      // Too small a buffer gets the needed size as the result, not the preset dword that the other
      // layer queries return.
      if (out.size() < sizeof reply) return sizeof reply;
      std::memcpy(out.data(), &reply, sizeof reply);
      return 0;
    }
    case DALREQ_CONTROLLER_GET_CONFIG:
    {
      DAL_CONTROLLER_CONFIG config{};
      if (config_refused || index > 1 || out.size() < sizeof config) return layerFails();
      config.ulSize = sizeof config;
      config.ulController = index;
      // With controller_displays 0x1 and the TV at index 2 the mask is 0x1 | 0x4 = 0x5. The bound
      // keeps index 0xFF (no TV) from an undefined shift. Controllers 0 and 1 report the same
      // mask.
      config.ulDisplayMask = controller_displays | (tv_on_controller && tv_index < 32 ? 1u << tv_index : 0);
      std::memcpy(out.data(), &config, sizeof config);
      return 0;
    }
    case DALREQ_DISPLAY_GET_INFO:
    {
      DAL_DISPLAY_INFO_REPLY info{};
      if (index >= displays || out.size() < sizeof info) return layerFails();
      info.ulSize = sizeof info;
      info.ulKind = index == tv_index ? DAL_DISPLAY_KIND_TV : DAL_DISPLAY_KIND_LCD;
      std::memcpy(out.data(), &info, sizeof info);
      return 0;
    }
    case DALREQ_DISPLAY_GET_ADJUSTMENTS:
      if (index != tv_index || out.size() < sizeof values) return layerFails();
      std::memcpy(out.data(), &values, sizeof values);
      return 0;
    case DALREQ_DISPLAY_GET_ADJUSTMENT_RANGES:
      if (index != tv_index || out.size() < sizeof ranges) return layerFails();
      std::memcpy(out.data(), &ranges, sizeof ranges);
      return 0;
    case DALREQ_DISPLAY_SET_ADJUSTMENTS: {
      DAL_ADJUSTMENT_SET_REQUEST q;
      if (index != tv_index || in.size() < sizeof q) return 4;
      // Copied from the start of the input, not from payload_at, because this request structure
      // includes the header.
      std::memcpy(&q, in.data(), sizeof q);
      if (q.Values.ulSize != sizeof q.Values) return 4;
      // Only logged: values stays as it was, so a later get does not show the set.
      written.push_back(q.Values);
      return 0;
    }
  }
  return 2;
}

sim::user::ProgramLaunch ToolLaunch(PFN_WinMain entry, const PROGRAM_RESOURCES* resources) {
  sim::user::ProgramLaunch launch;
  launch.name = "Tilewain.exe";
  launch.directory = "C:\\Program Files\\Tilewain";
  launch.entry = entry;
  launch.resources = resources;
  return launch;
}

void CloseTool(sim::user::Script& script, sim::user::Program* tool, HWND main) {
  if (!tool || tool->done) return;
  // Falls back to the tool's global window; with neither window nothing is posted, and the wait
  // relies on the tool ending by itself.
  if (!main) main = MainWindow;
  if (main) PostMessageA(main, WM_COMMAND, IDM_TRAY_CLOSE, 0);
  script.wait_idle();
  sim::user::WaitProgram(tool);
}

void ToolTest::SetUp() {
  // Clears what a job left unfinished by an earlier test would otherwise leave behind, which would
  // make the first Run fail.
  g_done = true;
  harness = script.start(ToolLaunch(HarnessMain));
  ASSERT_NE(harness, nullptr);
  script.wait_idle();
  ASSERT_NE(g_harness, nullptr);
  Run([] {
    char path[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::snprintf(ExePath, sizeof ExePath, "%s", path);
    std::snprintf(ToolDirectory, sizeof ToolDirectory, "%s", "C:\\Program Files\\Tilewain\\");
    std::snprintf(IniPath, sizeof IniPath, "%s", "C:\\Program Files\\Tilewain\\TILEWAIN.INI");
    Options = GLOBAL_OPTIONS{};
    DlfDirectoryChanged = FALSE;
    DisplayCount = 0;
    SelectedDisplay = PrimaryDisplay = 0;
  });
}

void ToolTest::TearDown() {
  Run([] { FreeDisplayTable(); });
  // Cleared so that the next SetUp's check cannot pass on a stale window handle.
  g_harness = nullptr;
}

// The job and the flag are set before the message is posted, as the harness thread may run it at
// once. Posting rather than sending lets the test go on while the job sits in a dialog. A failed
// assertion leaves only Run, not the calling test.
void ToolTest::Run(std::function<void()> fn) {
  ASSERT_TRUE(g_done.load()) << "the previous job still runs";
  g_job = std::move(fn);
  g_done = false;
  PostMessageA(g_harness, kRunJob, 0, 0);
  script.wait_idle();
}

bool ToolTest::Finished() const { return g_done.load(); }

std::string ToolTest::KeyOf(int n) {
  return "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Vandrelk\\Device" + std::to_string(n);
}

void ToolTest::SetDeviceKey(const std::string& key, const char* name, DWORD type, const void* data, DWORD size) {
  // Drops the "\Registry\Machine\" prefix, which HKEY_LOCAL_MACHINE stands for: KeyOf(1) becomes
  // "System\CurrentControlSet\Services\Vandrelk\Device1". A key without "System\" makes substr
  // throw.
  const std::string sub = key.substr(key.find("System\\"));
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, sub.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr), 0);
  ASSERT_EQ(RegSetValueExA(k, name, 0, type, static_cast<const BYTE*>(data), size), 0);
  RegCloseKey(k);
}

std::string TabTitle(HWND tabs, int i) {
  char text[64] = {};
  TCITEMA item{};
  item.mask = TCIF_TEXT;
  item.pszText = text;
  item.cchTextMax = sizeof text;
  SendMessageA(tabs, TCM_GETITEMA, i, reinterpret_cast<LPARAM>(&item));
  return text;
}

// Unsorted, with the first mode listed twice and with unusual depths and refresh rates such as 12
// and 0, so code reading the list meets duplicates and odd entries.
std::vector<DisplayMode> StandardModes() {
  return {{1024, 768, 32, 60}, {640, 480, 8, 60},  {800, 600, 16, 75},  {1280, 1024, 32, 60}, {1024, 768, 32, 85},
          {1024, 768, 32, 60}, {1024, 768, 24, 0}, {1024, 768, 30, 60}, {800, 600, 15, 60},   {800, 600, 32, 1},
          {1600, 1200, 12, 60}, {640, 480, 32, 60}};
}

// Leaves primary for the caller to set. Displays given the same driver share its state and its
// seen log.
DisplayDesc TorquineDisplay(std::shared_ptr<FakeDriver> driver, int key, bool attached, POINTL at) {
  DisplayDesc d;
  d.adapter = "Tessivo Q9";
  d.driver = "Torquine";
  d.monitor = "Panel 19";
  d.device_key = ToolTest::KeyOf(key);
  d.modes = StandardModes();
  d.current = {1024, 768, 32, 60};
  d.attached = attached;
  d.position = at;
  d.escape = FakeDriver::Bind(std::move(driver));
  return d;
}

}  // namespace tilewain_test
