// The escape tests' rig: the miniport double with the board it gives, and the fixture's PDEV pointed at it
// as the enable steps leave it.
#include "tests/escape_rig.h"

#include <functional>

namespace escape_rig {

// Shared by the whole test program, so TearDown empties it; otherwise one test would see the
// events of another.
std::vector<ULONG> g_escSignalHeard;
void EscSignalClient(DRV_EVENT_RECORD* e) { g_escSignalHeard.push_back(e->flEvents); }
void Callback(DRV_EVENT_RECORD*) {}

MiniportDouble::MiniportDouble() {
  // Each head of the board is given its role byte and its view's controllers; the queue server runs.
  adapter.aucRoleBytes[0] = 1;
  adapter.aucRoleBytes[1] = 2;
  adapter.aulViewControllers[0] = 1;
  adapter.aulViewControllers[kView] = kViewControllers;
  adapter.ulPageSize = 0x1000;
  queue.Flags = QS_FLAG_RUNNING;
}

// Answers one request. buf holds the input and takes the reply, so the input is copied out first,
// and the request is recorded before any refusal so that tests can count refused ones too. The
// branches run in order and the first match wins; a known code whose buffer is too small for its
// branch falls through to the later ones and may end in the plain success at the bottom.
sim::gdi::IoctlResult MiniportDouble::operator()(DWORD code, void* buf, ULONG in, ULONG out) {
  std::vector<ULONG> words(in / 4);
  if (!words.empty()) std::memcpy(words.data(), buf, words.size() * 4);
  sent.emplace_back(code, words);
  // The second input dword is the display layer's request code. A failure is told twice, by 0x66
  // in the reply and by ERROR_MORE_DATA as the status, so the caller can still read the reply. The
  // log entry lets a test check the order against other steps.
  if (code == IOCTL_MP_DAL_REQUEST && words.size() > 1 && words[1] == 0x120003) {
    if (log) log->push_back("layer");
    const ULONG reply[2] = {reconfigure_fails ? 0x66u : 0u, reconfigured_mask};
    if (out >= 8) std::memcpy(buf, reply, 8);
    return {reconfigure_fails ? static_cast<DWORD>(ERROR_MORE_DATA) : NO_ERROR, out >= 8 ? 8u : 0u};
  }
  if (code == IOCTL_MP_DAL_REQUEST && words.size() > 1 && words[1] == 0x110031) {
    const ULONG n = std::min<ULONG>(out, static_cast<ULONG>(mode_list.size()));
    if (n) std::memcpy(buf, mode_list.data(), n);
    return {NO_ERROR, n};
  }
  if (code == IOCTL_MP_QUERY_ROTATION_ANGLE && out >= 4) {
    const ULONG angle = 3;
    std::memcpy(buf, &angle, sizeof angle);
    return {NO_ERROR, 4};
  }
  if (code == IOCTL_MP_QUERY_TRACK_ROTATION && out >= 4) {
    if (!track_rotation_client) return {DWORD(ERROR_INVALID_PARAMETER), 0};
    std::memcpy(buf, &track_rotation, 4);
    return {NO_ERROR, 4};
  }
  // Stores the value that the query above returns, so a set followed by a query reads back what
  // was set.
  if (code == IOCTL_MP_SET_TRACK_ROTATION && in >= 4) {
    if (!track_rotation_client) return {DWORD(ERROR_INVALID_PARAMETER), 0};
    std::memcpy(&track_rotation, buf, 4);
    return {NO_ERROR, 0};
  }
  if (code == IOCTL_MP_QUERY_ROTATION_MODES && out >= 8) {
    if (rotation_query_fails) return {DWORD(ERROR_INVALID_PARAMETER), 0};
    const ULONG reply[2] = {0, rotation_answer};
    std::memcpy(buf, reply, sizeof reply);
    return {NO_ERROR, 8};
  }
  // The same prepared answer serves each call, whatever function was asked for; bios_asked keeps
  // the questions in order.
  if (code == IOCTL_MP_CALL_VIDEO_BIOS && in >= sizeof(MP_VIDEO_BIOS_CALL) && out >= sizeof(MP_VIDEO_BIOS_CALL)) {
    MP_VIDEO_BIOS_CALL asked;
    std::memcpy(&asked, buf, sizeof asked);
    bios_asked.push_back(asked);
    MP_VIDEO_BIOS_CALL answer = bios_answer;
    answer.ulSize = sizeof answer;
    std::memcpy(buf, &answer, sizeof answer);
    return {NO_ERROR, sizeof answer};
  }
  // This comes after the fixed answers, so naming a code that one of them handles has no effect.
  // It fills as many bytes as the caller offers, which lets tests see the size passed on, and
  // notes the input size only when it does not refuse.
  if (code == block_code) {
    if (block_fails) return {DWORD(ERROR_INVALID_PARAMETER), 0};
    std::vector<BYTE> reply(out, 0x5A);
    if (out) std::memcpy(buf, reply.data(), out);
    block_in = in;
    return {NO_ERROR, out};
  }
  if (code == IOCTL_MP_SET_CLOCK_GATING && clock_gating_fails) return {DWORD(ERROR_INVALID_PARAMETER), 0};
  if (code == IOCTL_MP_SET_ROTATION_STATE) return {set_rotation_fails ? DWORD(ERROR_INVALID_PARAMETER) : NO_ERROR, 0};
  if (code == IOCTL_MP_READ_REGISTRY_VALUE && in >= sizeof(MP_REGISTRY_VALUE_REQUEST)) {
    MP_REGISTRY_VALUE_REQUEST r;
    std::memcpy(&r, buf, sizeof r);
    registry_name = r.pszValueName;
    registry_data = r.pvData;
    if (registry_name != "Present") return {DWORD(ERROR_FILE_NOT_FOUND), 0};
    const ULONG value = 0x11223344;
    // The data goes through the pointer inside the record, not through buf. At most 4 bytes are
    // copied, but the length reported is 4 regardless: a caller with room for 2 gets 2 bytes and
    // learns that the value has 4.
    std::memcpy(r.pvData, &value, std::min<ULONG>(4, r.ulLength));
    r.ulLength = 4;
    std::memcpy(buf, &r, sizeof r);
    return {NO_ERROR, sizeof r};
  }
  // As the miniport does, a write answers its record back and is refused without room for it.
  if (code == IOCTL_MP_WRITE_REGISTRY_VALUE && in >= sizeof(MP_REGISTRY_VALUE_REQUEST)) {
    MP_REGISTRY_VALUE_REQUEST r;
    std::memcpy(&r, buf, sizeof r);
    registry_name = r.pszValueName;
    registry_data = r.pvData;
    // The name and data pointer are noted before either refusal, while registry_written changes
    // only on success and otherwise keeps the data of an earlier write.
    if (out < sizeof r) return {DWORD(ERROR_INSUFFICIENT_BUFFER), 0};
    if (registry_name == "Refused") return {DWORD(ERROR_ACCESS_DENIED), 0};
    const auto* d = static_cast<const BYTE*>(r.pvData);
    registry_written.assign(d, d + r.ulLength);
    std::memcpy(buf, &r, sizeof r);
    return {NO_ERROR, sizeof r};
  }
  if (code == IOCTL_MP_QUERY_THEATER_MODE && out >= sizeof theater) {
    if (theater_read_fails) return {DWORD(ERROR_INVALID_PARAMETER), 0};
    std::memcpy(buf, &theater, sizeof theater);
    return {NO_ERROR, sizeof theater};
  }
  if (code == IOCTL_MP_SET_THEATER_MODE && in >= sizeof theater) {
    if (theater_set_fails) return {DWORD(ERROR_INVALID_PARAMETER), 0};
    MP_THEATER_MODE t;
    std::memcpy(&t, buf, sizeof t);
    // Three fields are taken over; the rest of the record keeps its values, and later queries
    // return the mix.
    theater.ulTheaterMode = t.ulTheaterMode;
    theater.ulSavedSettings = t.ulSavedSettings;
    theater.ulTheaterWord = t.ulTheaterWord;  // kept in the extension
    return {NO_ERROR, sizeof theater};
  }
  // Checked ahead of the prepared replies, so a code listed in both is refused. The result 0x44
  // needs 4 bytes of output; without them the status says so and nothing is written.
  if (code == IOCTL_MP_DAL_REQUEST && words.size() > 2 && dal_refused.count(words[1])) {
    const ULONG r = 0x44;
    if (out < 4) return {static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), 0};
    std::memcpy(buf, &r, 4);
    return {static_cast<DWORD>(ERROR_MORE_DATA), 4};
  }
  if (code == IOCTL_MP_DAL_REQUEST && words.size() > 2) {
    // Replies are looked up by request code and index, the second and third input dwords. A reply
    // longer than the output is cut to fit.
    const auto reply = dal_replies.find({words[1], words[2]});
    if (reply != dal_replies.end()) {
      const ULONG n = std::min<ULONG>(out, static_cast<ULONG>(reply->second.size()));
      if (n) std::memcpy(buf, reply->second.data(), n);
      return {NO_ERROR, n};
    }
  }
  if (code == IOCTL_MP_DAL_REQUEST && words.size() > 1 && words[1] == kFailingDal) {
    ULONG r = 0x77;
    if (out < 4) return {static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), 0};
    std::memcpy(buf, &r, 4);
    return {static_cast<DWORD>(ERROR_MORE_DATA), 4};
  }
  return {NO_ERROR, 0};
}

void EscapeTest::SetUp() {
  // Passed by reference, so the engine calls this very double: the answers a test sets later take
  // effect, and what was sent can be read back from mp_.
  hdriver_ = engine_.add_ioctl_target(std::ref(mp_));
  pdev_ = std::make_unique<PDEV>();
  PDEV* pdev = p();
  pdev->ulSignature = PDEV_SIGNATURE;
  pdev->hDriver = hdriver_;
  pdev->flStatus = PDEV_HW_USABLE;
  pdev->ulView = kView;
  pdev->cxScreen = 2048;
  pdev->cyScreen = 768;
  pdev->cjPixel = 4;
  pdev->ulRefresh = 60;
  // What the device information and the queue-server start give the PDEV.
  pdev->pAdapter = &mp_.adapter;
  pdev->pCaps = caps_;
  // Points into the shared adapter record, so a mask changed there is seen through the PDEV at
  // once. ulNewControllerMask below is a separate copy that starts out equal.
  pdev->pulControllerMask = &mp_.adapter.aulViewControllers[kView];
  pdev->pulRegisters = regs_;
  // The double has only the queue state's head, so nothing past that head may be read through this
  // pointer.
  pdev->hQueue = reinterpret_cast<QS_STATE*>(&mp_.queue);
  pdev->ulNewControllerMask = kViewControllers;
  so_.dhpdev = reinterpret_cast<DHPDEV>(pdev);
}

void EscapeTest::TearDown() { g_escSignalHeard.clear(); }

ULONG EscapeTest::Esc(ULONG iEsc, std::vector<ULONG>* in, std::vector<BYTE>* out, BOOL user, ULONG cjIn) {
  // A given cjIn replaces the vector's own length, which lets a test declare a short payload. It
  // must not exceed the bytes the vector holds.
  const ULONG cj = cjIn != kNone ? cjIn : (in ? static_cast<ULONG>(in->size() * 4) : 0);
  return ulEscapeBody(&so_, user, iEsc, cj, in ? in->data() : nullptr, out ? static_cast<ULONG>(out->size()) : 0,
                      out ? out->data() : nullptr);
}

bool EscapeTest::Served(std::vector<ULONG>* in, std::vector<BYTE>* out, ULONG result, BOOL user) {
  EXPECT_EQ(Esc(0x7306, in, out->empty() ? nullptr : out, user), result);
  // The return value follows the expected result, not the actual one; a mismatch is reported above
  // and the caller carries on.
  if (result == 0) return true;
  EXPECT_TRUE(Untouched(*out));
  return false;
}

ULONG EscapeTest::RegisterClient(decltype(DRV_CLIENT_REGISTRATION::pfnCallback) callback, ULONG mask, PVOID buffer) {
  DRV_CLIENT_REGISTRATION reg{};
  reg.cjSize = DRV_CLIENT_REGISTRATION_SIZE;
  reg.flFlags = DRV_CLIENT_FLAG_REQUIRED;
  reg.pfnCallback = callback;
  reg.flEventMask = mask;
  reg.pvBuffer = buffer;
  std::vector<ULONG> rin(4 + DRV_CLIENT_REGISTRATION_SIZE / 4);
  rin[0] = 16;
  rin[1] = DRVREQ_REGISTER_CLIENT;
  std::memcpy(rin.data() + 4, &reg, sizeof reg);
  // Calls the module entry with the PDEV itself, bypassing the surface and user flag that Esc goes
  // through. The request has no output, so its outcome is the return value alone.
  return ulModuleEscape(p(), 0x7306, static_cast<ULONG>(rin.size() * 4), rin.data(), 0, nullptr);
}

}  // namespace escape_rig
