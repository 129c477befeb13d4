// The escape dispatcher on a PDEV whose miniport is a small double: buffer checks before any work, the
// answers of the escapes the driver serves itself, the private-request header and families, and the
// display layer's result rule.
#include <gtest/gtest.h>

#include <cstring>
#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gdi/engine.h"
#include "nt/clock.h"
#include "nt/kernel.h"
#include "nt/process.h"
#include "tq_drawcalls.h"
#include "tq_escape.h"
#include "tq_events.h"
#include "tq_mm.h"
#include "tq_shadow.h"
#include "drv_requests.h"
#include "cmmqs_services.h"

namespace {

// Stands for "not given" in several roles. As cjIn it makes Esc send the whole input vector, as a
// use-counter row's timing it says the override is not called, and as a mode-list row's result it
// says the escape returns the output's first dword. It has the same value as the 0xFFFFFFFF an
// unknown escape answers, which the tables write out as a number so that the two meanings stay
// apart.
constexpr ULONG kNone = 0xFFFFFFFF;
constexpr ULONG kFailingDal = 0x110099;  // the display layer refuses this one with result 0x77

// Stands in for the miniport. The engine calls it for a device request, it records the request,
// then answers from the fields a test has set. Input and output share one buffer, so a branch must
// copy what it needs from the input before writing its reply. The branches are tried from top to
// bottom, which decides which one wins when block_code names a code that has its own branch as
// well.
struct Miniport {
  // An entry is made before an answer is chosen, so refused requests are listed too. An empty list
  // therefore proves that the driver stopped before asking the miniport. Only whole dwords are
  // kept: an input of 31 bytes would be recorded as 7 dwords.
  std::vector<std::pair<ULONG, std::vector<ULONG>>> sent;  // code, input dwords
  // Goes out as the second dword of the rotation-modes reply. When the driver's own checks pass,
  // this number becomes the status of the rotation request: the row that sets it to 2 expects
  // status 2 and result 2.
  ULONG rotation_answer = 0;
  // The word the miniport would keep between calls: a set request overwrites it and a query
  // returns it, so a test can tell a refused write (still 1) from a served one (0).
  ULONG track_rotation = 1;
  bool track_rotation_client = true;
  bool set_rotation_fails = false;
  std::string registry_name;
  // The address handed over by the last registry request, kept to be compared with the caller's
  // own buffer. It is followed during the call itself and not afterwards, since the memory behind
  // it belongs to the driver.
  PVOID registry_data = nullptr;
  MP_VIDEO_BIOS_CALL bios_answer{};  // what the video BIOS answers, whatever it is asked
  std::vector<MP_VIDEO_BIOS_CALL> bios_asked;
  ULONG block_code = 0;  // a pass-through request answered with 0x5A bytes (or refused)
  bool block_fails = false;
  // Input size of the last pass-through request that was answered. A refused one returns before
  // this is set, so tests reset it to 0 first and expect 0 after a refusal.
  ULONG block_in = 0;
  std::vector<BYTE> registry_written;  // the data of the last registry write
  // In order the values that matter here are the record size 32, the mode bits (third), the saved
  // settings 17 (fifth) and the theater word (sixth). A set request changes the third and fifth of
  // them in this double and leaves the sixth.
  MP_THEATER_MODE theater{32, 0, 0, 0, 17, 0, {0, 0}};
  bool theater_read_fails = false, theater_set_fails = false;
  std::vector<BYTE> mode_list;  // the display layer's reply to 0x110031 (as far as the output holds it)
  ULONG reconfigured_mask = 0;  // the controller mask the layer reports after 0x120003
  bool reconfigure_fails = false;
  bool clock_gating_fails = false;
  std::vector<std::string>* log = nullptr;
  sim::gdi::IoctlResult operator()(DWORD code, void* buf, ULONG in, ULONG out) {
    // The input is copied out here because later branches overwrite the same buffer with their
    // replies. The test for an empty vector avoids a copy from a buffer that may be null when
    // there is no input.
    std::vector<ULONG> words(in / 4);
    if (!words.empty()) std::memcpy(words.data(), buf, words.size() * 4);
    sent.emplace_back(code, words);
    // Display-layer requests share one device code, and their own code is the second dword. The
    // size test comes first so that a request of fewer than 8 bytes does not read past the
    // recorded words.
    if (code == IOCTL_MP_DAL_REQUEST && words.size() > 1 && words[1] == 0x120003) {
      if (log) log->push_back("layer");
      const ULONG reply[2] = {reconfigure_fails ? 0x66u : 0u, reconfigured_mask};
      if (out >= 8) std::memcpy(buf, reply, 8);
      // A refusing display layer reports ERROR_MORE_DATA and still delivers its reply. The first
      // dword, 0x66, is what the escape has to return to its caller.
      return {reconfigure_fails ? static_cast<DWORD>(ERROR_MORE_DATA) : NO_ERROR, out >= 8 ? 8u : 0u};
    }
    if (code == IOCTL_MP_DAL_REQUEST && words.size() > 1 && words[1] == 0x110031) {
      // Copies no more than the output holds. With two modes the prepared reply is 28 + 3 * 16 =
      // 76 bytes, and a 60-byte output receives the head and two entries but not the closing one.
      const ULONG n = std::min<ULONG>(out, static_cast<ULONG>(mode_list.size()));
      if (n) std::memcpy(buf, mode_list.data(), n);
      return {NO_ERROR, n};
    }
    if (code == IOCTL_MP_QUERY_ROTATION_ANGLE && out >= 4) {
      // A fixed angle of 3, which the get-rotation request must hand on as the fifth dword of its
      // record.
      const ULONG angle = 3;
      std::memcpy(buf, &angle, sizeof angle);
      return {NO_ERROR, 4};
    }
    if (code == IOCTL_MP_QUERY_TRACK_ROTATION && out >= 4) {
      if (!track_rotation_client) return {DWORD(ERROR_INVALID_PARAMETER), 0};
      std::memcpy(buf, &track_rotation, 4);
      return {NO_ERROR, 4};
    }
    if (code == IOCTL_MP_SET_TRACK_ROTATION && in >= 4) {
      if (!track_rotation_client) return {DWORD(ERROR_INVALID_PARAMETER), 0};
      std::memcpy(&track_rotation, buf, 4);
      return {NO_ERROR, 0};
    }
    // The first dword of the reply is 0 and the second is the answer the test chose. The driver
    // takes the verdict from the second, as the rows with answer 2 show.
    if (code == IOCTL_MP_QUERY_ROTATION_MODES && out >= 8) {
      const ULONG reply[2] = {0, rotation_answer};
      std::memcpy(buf, reply, sizeof reply);
      return {NO_ERROR, 8};
    }
    if (code == IOCTL_MP_CALL_VIDEO_BIOS && in >= sizeof(MP_VIDEO_BIOS_CALL) && out >= sizeof(MP_VIDEO_BIOS_CALL)) {
      // The asked registers are saved before the answer goes into the same buffer. Both sizes are
      // tested against the whole record, so a shorter call falls through to the later branches and
      // does not appear in bios_asked.
      MP_VIDEO_BIOS_CALL asked;
      std::memcpy(&asked, buf, sizeof asked);
      bios_asked.push_back(asked);
      MP_VIDEO_BIOS_CALL answer = bios_answer;
      // Tests reset bios_answer to zeros and fill in only registers, so the size field is supplied
      // here for every answer.
      answer.ulSize = sizeof answer;
      std::memcpy(buf, &answer, sizeof answer);
      return {NO_ERROR, sizeof answer};
    }
    // Placed after the special requests and before clock gating, rotation state, registry and
    // theater. A test can therefore make all remaining display-layer requests fail by naming that
    // device code, while 0x120003 and 0x110031 keep their own answers above.
    if (code == block_code) {
      if (block_fails) return {DWORD(ERROR_INVALID_PARAMETER), 0};
      // 0x5A differs from the 0xAB that tests put in their outputs. Comparing byte by byte then
      // shows how far the miniport's reply reached and which bytes were left as the caller gave
      // them.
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
      // The record carries addresses of this process, so the name can be read and the value
      // written directly. Both name and address are noted before the lookup, which lets a test
      // check them for a missing value too.
      registry_name = r.pszValueName;
      registry_data = r.pvData;
      if (registry_name != "Present") return {DWORD(ERROR_FILE_NOT_FOUND), 0};
      const ULONG value = 0x11223344;
      // At most 4 bytes are delivered, fewer when the buffer is shorter, and the length field then
      // tells the value's own size, 4. With a 16-byte buffer the first dword becomes 0x11223344
      // and the other 12 bytes are not touched here.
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
      if (out < sizeof r) return {DWORD(ERROR_INSUFFICIENT_BUFFER), 0};
      if (registry_name == "Refused") return {DWORD(ERROR_ACCESS_DENIED), 0};
      const auto* d = static_cast<const BYTE*>(r.pvData);
      // The data is copied during the call, because the driver's buffer need not exist afterwards.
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
      theater.ulTheaterMode = t.ulTheaterMode;  // the miniport keeps its theater word
      theater.ulSavedSettings = t.ulSavedSettings;
      return {NO_ERROR, sizeof theater};
    }
    // This refusal needs at least 4 bytes of output for its result. The case where the caller
    // gives no output still expects 0x77, so the driver has to offer a buffer of its own in that
    // call; otherwise this branch would answer ERROR_INSUFFICIENT_BUFFER.
    if (code == IOCTL_MP_DAL_REQUEST && words.size() > 1 && words[1] == kFailingDal) {
      ULONG r = 0x77;
      if (out < 4) return {static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), 0};
      std::memcpy(buf, &r, 4);
      return {static_cast<DWORD>(ERROR_MORE_DATA), 4};
    }
    // Requests without a branch succeed and return no bytes. That is why the array-config query
    // can answer 1 with its output still filled with 0xAB, and why display-layer request 0x110001
    // succeeds.
    return {NO_ERROR, 0};
  }
};

// Does nothing: the registration test needs a callback address and looks at the client slot
// instead of at calls.
void Callback(DRV_EVENT_RECORD*) {}

// Google Test builds a new fixture for each test, so the PDEV, the miniport double and the arrays
// below start fresh. The memory manager's service table and the file's global lists are not part
// of it; tests that replace a service put the old one back, and tests that read a list clear it
// first.
class EscapeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The double is passed by reference, so the engine calls this very object. Passed by value,
    // the engine would hold a copy, and neither the settings a test changes later nor the recorded
    // requests would be shared.
    hdriver_ = engine_.add_ioctl_target(std::ref(mp_));
    pdev_ = std::make_unique<PDEV>();
    // The dispatcher answers 0xFFFFFFFF when the signature is missing, so nothing else here can be
    // tested without it.
    p()->ulSignature = PDEV_SIGNATURE;
    p()->hDriver = hdriver_;
    p()->flStatus = PDEV_HW_USABLE;
    // The view number reappears in display-layer requests: the driver puts it at byte 12 of the
    // header it sends on, where the tests supply 0.
    p()->ulView = 1;
    p()->cxScreen = 2048;
    p()->cyScreen = 768;
    p()->cjPixel = 4;
    p()->ulRefresh = 60;
    // The dispatcher is given a surface and finds its PDEV through this field, so it must be set
    // before the first escape.
    so_.dhpdev = reinterpret_cast<DHPDEV>(p());
  }
  PDEV* p() { return pdev_.get(); }
  // An escape from a user process (TRUE) or a kernel module (FALSE).
  ULONG Esc(ULONG iEsc, std::vector<ULONG>* in, std::vector<BYTE>* out, BOOL user = TRUE, ULONG cjIn = kNone) {
    // With kNone the size is that of the whole vector, or 0 without one. Any other value is sent
    // as given, so a test can claim 15 bytes of a 16-byte header. A value larger than the vector
    // would describe memory that is not there; callers who need an odd size enlarge the vector
    // first.
    const ULONG cj = cjIn != kNone ? cjIn : (in ? static_cast<ULONG>(in->size() * 4) : 0);
    return ulEscapeBody(&so_, user, iEsc, cj, in ? in->data() : nullptr, out ? static_cast<ULONG>(out->size()) : 0,
                        out ? out->data() : nullptr);
  }
  // Reads dword i of a byte buffer. The copy avoids an unaligned access, and the caller must make
  // sure that the buffer has at least 4 * i + 4 bytes, since nothing is checked here.
  static ULONG D(const std::vector<BYTE>& b, ULONG i) {
    ULONG v;
    std::memcpy(&v, b.data() + 4 * i, 4);
    return v;
  }
  // The caller's output as it was given: every byte still the 0xAB it was filled with.
  static bool Untouched(const std::vector<BYTE>& out) {
    return std::all_of(out.begin(), out.end(), [](BYTE b) { return b == 0xAB; });
  }
  // A private request that must answer `result`, its output (`out`, none when empty) filled with 0xAB; a
  // refused one leaves the output untouched. True when it was served.
  bool Served(std::vector<ULONG>* in, std::vector<BYTE>* out, ULONG result, BOOL user = TRUE) {
    // An empty output vector is sent as a null output of size 0, which the driver answers
    // differently (often 6) from an output that is too small (4). A failed expectation does not
    // stop the test, so the caller decides by the returned flag whether there is a record to read.
    EXPECT_EQ(Esc(0x7306, in, out->empty() ? nullptr : out, user), result);
    if (result == 0) return true;
    EXPECT_TRUE(Untouched(*out));
    return false;
  }
  // A required client registered by a kernel module for the events of `mask`, answered by `callback`
  // with its records in `buffer`; the escape's result.
  ULONG RegisterClient(decltype(DRV_CLIENT_REGISTRATION::pfnCallback) callback, ULONG mask, PVOID buffer = nullptr) {
    DRV_CLIENT_REGISTRATION reg{};
    reg.cjSize = DRV_CLIENT_REGISTRATION_SIZE;
    reg.flFlags = DRV_CLIENT_FLAG_REQUIRED;
    reg.pfnCallback = callback;
    reg.flEventMask = mask;
    reg.pvBuffer = buffer;
    // Four header dwords and the record behind them. The first dword is the header's own size, 16,
    // and the second is the request code.
    std::vector<ULONG> rin(4 + DRV_CLIENT_REGISTRATION_SIZE / 4);
    rin[0] = 16;
    rin[1] = DRVREQ_REGISTER_CLIENT;
    std::memcpy(rin.data() + 4, &reg, sizeof reg);
    // Goes in by the module entry, as the registration is refused with 2 when it arrives through
    // the escape of a user process.
    return ulModuleEscape(p(), 0x7306, static_cast<ULONG>(rin.size() * 4), rin.data(), 0, nullptr);
  }

  // Members are built in the order they are declared, so the simulated kernel exists before the
  // engine, and both exist before SetUp asks the engine for a device handle.
  sim::nt::Kernel kernel_{};
  sim::gdi::Engine engine_{};
  Miniport mp_;
  HANDLE hdriver_ = nullptr;
  std::unique_ptr<PDEV> pdev_;
  SURFOBJ so_{};
  SURF primary_{};
  // Capability words, registers and video-memory records the newer tests point the PDEV at.
  ULONG caps_[8] = {};
  ULONG regs_[16] = {};
  ALLOC_RECORD upright_{};
};

TEST_F(EscapeTest, DirectEscapesCheckTheirBuffersFirstAndAnswerAsDocumented) {
  // One row is one escape. A row names the buffer sizes, the state of the board, the answer and
  // the number of requests the miniport may see, so a check that moved behind the work would show
  // as a request too many.
  struct Case {
    const char* name;
    ULONG iEsc;
    std::vector<ULONG> in;
    ULONG cjIn;    // kNone: the whole input
    ULONG cjOut;   // 0: no output
    FLONG flStatus;
    ULONG result;
    ULONG requests;  // miniport requests sent
  };
  const FLONG usable = PDEV_HW_USABLE, split = PDEV_HW_USABLE | PDEV_SPLIT_COLUMNS;
  // Refusals do not share one value. The support query answers 122 (ERROR_INSUFFICIENT_BUFFER) for
  // a missing or short input, the window set-up answers 2, unknown escapes and power states 0 and
  // 5 answer 0xFFFFFFFF, and most others answer 0. Several rows sit one byte below a limit: 163 of
  // 164 bytes for the array config, 47 of 48 for the span layout, 531 of 532 for the OpenGL info.
  const Case cases[] = {
      {"query, 3-byte input", 8, {8}, 3, 0, usable, 122, 0},
      {"query, no input", 8, {}, kNone, 0, usable, 122, 0},
      {"query 0xD0000: reported unsupported", 8, {0xD0000}, kNone, 0, usable, 0, 0},
      {"query span layout unsplit", 8, {0xCCC}, kNone, 0, usable, 0, 0},
      {"query span layout split", 8, {0xCCC}, kNone, 0, split, 1, 0},
      {"query private request", 8, {0x7306}, kNone, 0, usable, 1, 0},
      {"query unknown", 8, {0x1234}, kNone, 0, usable, 0, 0},
      {"span layout unsplit", 0xCCC, {}, kNone, 48, usable, 0, 0},
      {"span layout, 47-byte output", 0xCCC, {}, kNone, 47, split, 0, 0},
      {"array config, 163-byte output", 0xCE0, {}, kNone, 163, usable, 0, 0},
      {"array config", 0xCE0, {}, kNone, 164, usable, 1, 1},
      {"set array config, short input", 0xCE1, std::vector<ULONG>(40), kNone, 0, usable, 0, 0},
      {"set array config", 0xCE1, std::vector<ULONG>(41), kNone, 0, usable, 1, 1},
      {"power state 0", 0xFA0, {0}, kNone, 0, usable, 0xFFFFFFFF, 0},
      {"power state 5", 0xFA0, {5}, kNone, 0, usable, 0xFFFFFFFF, 0},
      {"power state, 2-byte input", 0xFA0, {3}, 2, 0, usable, 2, 0},
      {"power state 4", 0xFA0, {4}, kNone, 0, usable, 1, 1},
      {"OpenGL info, 531-byte output", 0x1101, {0}, kNone, 531, usable, 0, 0},
      {"OpenGL info, first dword not 0", 0x1101, {1}, kNone, 532, usable, 0, 0},
      {"OpenGL info", 0x1101, {0}, kNone, 532, usable, 1, 0},
      {"OpenGL command, hardware not usable", 0x1100, {0x10017, 0, 0, 0, 0}, kNone, 20, 0, 0, 0},
      {"OpenGL command 0x10006", 0x1100, {0x10006, 0, 0, 0}, kNone, 0, usable, 0, 0},
      {"OpenGL command 0x10021", 0x1100, {0x10021, 0, 0, 0}, kNone, 0, usable, 0, 0},
      {"OpenGL command 0x10014, 40-byte input", 0x1100, std::vector<ULONG>(10, 0x10014), kNone, 36, usable, 0, 0},
      {"OpenGL command, 15-byte input", 0x1100, {0x10005, 0, 0, 0}, 15, 0, usable, 0, 0},
      {"window set-up with an output", 0x1102, {7}, kNone, 4, usable, 2, 0},
      {"window set-up, short input", 0x1102, {7}, 3, 0, usable, 2, 0},
      {"driver present", 0x40001, {}, kNone, 0, usable, 1, 0},
      {"unload 3D module, none bound", 0xD0000, {}, kNone, 0, usable, 0, 0},
      {"unknown escape", 0x4242, {}, kNone, 0, usable, 0xFFFFFFFF, 0},
  };
  // The status word is set anew for each row because some rows need a split desktop or unusable
  // hardware, and the request list is cleared so that the count belongs to this row alone.
  for (const Case& c : cases) {
    p()->flStatus = c.flStatus;
    mp_.sent.clear();
    std::vector<ULONG> in = c.in;
    std::vector<BYTE> out(c.cjOut, 0xAB);
    EXPECT_EQ(Esc(c.iEsc, &in, c.cjOut ? &out : nullptr, TRUE, c.cjIn), c.result) << c.name;
    EXPECT_EQ(mp_.sent.size(), c.requests) << c.name;
    // The rows left out are those answered with 1 without the miniport, which may have written a
    // record. The array-config query is checked too: it answers 1, but the double returned no
    // bytes, so the fill must still be there.
    if (c.result != 1 || c.requests) {
      for (BYTE b : out) ASSERT_EQ(b, 0xAB) << c.name << ": a refused escape wrote its output";
    }
  }
  // OpenGL switched off: the pair is reported as -1.
  p()->aflDriverOptions[3] |= 0x1000;
  // The query's input is the code asked about. With bit 0x1000 set in the fourth option word the
  // support query for 0x1101 answers -1 instead of a plain yes or no.
  std::vector<ULONG> q{0x1101};
  EXPECT_EQ(Esc(8, &q, nullptr), 0xFFFFFFFFu);
  // A PDEV without the signature answers nothing.
  p()->ulSignature = 0;
  // The same escape answered 1 in the table above, so the difference comes from the cleared
  // signature.
  EXPECT_EQ(Esc(0x40001, nullptr, nullptr), 0xFFFFFFFFu);
}

TEST_F(EscapeTest, SpanLayoutAndOpenGlAnswersCarryThePdevsValues) {
  p()->flStatus = PDEV_HW_USABLE | PDEV_SPLIT_COLUMNS | PDEV_SPLIT_ROWS;  // columns win
  std::vector<BYTE> out(48);
  ASSERT_EQ(Esc(0xCCC, nullptr, &out), 1u);
  // With columns the desktop of 2048 x 768 is cut into two parts of 1024 x 768: dwords 2 and 3
  // hold the part, dword 6 the 4 bytes per pixel, dwords 7 and 8 the 2 columns and 1 row, and
  // dword 11 the refresh of 60.
  const ULONG want[12] = {2048, 768, 1024, 768, 0, 0, 4, 2, 1, 0, 1, 60};
  for (ULONG i = 0; i < 12; ++i) EXPECT_EQ(D(out, i), want[i]) << i;
  p()->flStatus = PDEV_HW_USABLE | PDEV_SPLIT_ROWS;
  ASSERT_EQ(Esc(0xCCC, nullptr, &out), 1u);
  // Split by rows the same desktop gives parts of 2048 x 384, with 1 column and 2 rows.
  EXPECT_EQ(D(out, 2), 2048u);
  EXPECT_EQ(D(out, 3), 384u);
  EXPECT_EQ(D(out, 7), 1u);
  EXPECT_EQ(D(out, 8), 2u);

  std::vector<BYTE> info(532);
  std::vector<ULONG> zero{0};
  ASSERT_EQ(Esc(0x1101, &zero, &info), 1u);
  EXPECT_EQ(D(info, 0), 2u);
  EXPECT_EQ(D(info, 1), 1u);
  // Nine characters including the terminator are compared, so a name without its end would fail.
  // It starts at byte 8, behind the two leading dwords.
  const WCHAR name[9] = {'T', 'O', 'R', 'Q', 'U', 'I', 'N', 'E', 0};
  EXPECT_EQ(0, std::memcmp(info.data() + 8, name, sizeof name));

  // Format 4 covers two 16-bit layouts, told apart by the red mask: 0x7C00 answers 2 and 0xF800
  // answers 3. A format without a number of its own, such as 7, still returns 1 from the escape
  // and puts 0 in the record, so a caller has to look at dword 4 and not just at the result.
  struct Format {
    ULONG ulFormat, red, answer;
  } formats[] = {{3, 0, 1}, {4, 0x7C00, 2}, {4, 0xF800, 3}, {5, 0, 4}, {6, 0, 5}, {7, 0, 0}};
  for (const Format& f : formats) {
    p()->ulFormat = f.ulFormat;
    p()->aflMask[0] = f.red;
    std::vector<ULONG> in{0x10017, 0, 0, 0, 0};
    std::vector<BYTE> fmt(20);
    ASSERT_EQ(Esc(0x1100, &in, &fmt), 1u);
    EXPECT_EQ(D(fmt, 4), f.answer) << f.ulFormat;
  }
  // The two sub-codes switch one status bit on and off. The bit starts clear, so setting comes
  // first; clearing first would prove nothing.
  std::vector<ULONG> clear{0x10004, 0, 0, 0}, set{0x10005, 0, 0, 0};
  EXPECT_EQ(Esc(0x1100, &set, nullptr), 1u);
  EXPECT_TRUE(p()->flStatus & 0x2000000);
  EXPECT_EQ(Esc(0x1100, &clear, nullptr), 1u);
  EXPECT_FALSE(p()->flStatus & 0x2000000);
}

// The memory manager's statistics as the OpenGL driver asks for them: a record of 256 bytes with its size
// first; the answer is its third dword.
ULONG g_statsAsked = 0;
// Replaces the memory manager's statistics service. It notes the size the driver put in the first
// dword, refuses a record of less than 256 bytes, and puts a recognisable number in the third
// dword.
ULONG EscStatistics(CMM_CLIENT*, PVOID pv) {
  auto* w = static_cast<ULONG*>(pv);
  g_statsAsked = w[0];
  if (w[0] < 256) return 1;
  w[2] = 0x00C0FFEE;
  return 0;
}

// The OpenGL driver's statistics, surface and register sub-functions: sizes checked first, registers by
// dword index inside the board's block only, nothing read or written for a refused call.
TEST_F(EscapeTest, OpenGlCommandsAnswerStatisticsSurfaceAndRegistersInsideTheBlock) {
  // The service table is global and outlives the test, so the old entry is kept and put back as
  // soon as the statistics part is done.
  PVOID const saved = g_mm.apfn[CMMQS_ID_CMM_QUERY_STATISTICS];
  g_mm.apfn[CMMQS_ID_CMM_QUERY_STATISTICS] = reinterpret_cast<PVOID>(&EscStatistics);
  std::vector<BYTE> four(4, 0xAB), three(3, 0xAB);
  std::vector<ULONG> stats{0x10000, 0, 0, 0};
  EXPECT_EQ(Esc(0x1100, &stats, &three), 0u);
  // Still 0 after a 3-byte output: the size is checked before the memory manager is asked.
  EXPECT_EQ(g_statsAsked, 0u);
  ASSERT_EQ(Esc(0x1100, &stats, &four), 1u);
  EXPECT_EQ(g_statsAsked, 256u);
  EXPECT_EQ(D(four, 0), 0x00C0FFEEu);
  g_mm.apfn[CMMQS_ID_CMM_QUERY_STATISTICS] = saved;

  // A record standing for the primary's video memory. The surface sub-function hands on its offset
  // 0x123000 and pitch 4096 as dwords 2 and 3, and dword 1 changes from 3 to 2 when the flag
  // 0x2000000 is taken away below.
  ALLOC_RECORD alloc{};
  alloc.flFlags = 0x2000000 | 0x100;  // tiled, memory kind 7
  alloc.ulEngineOffset = 0x123000;
  alloc.lPitch = 4096;
  SURF primary{};
  primary.pAlloc = &alloc;
  SURF* const savedPrimary = p()->pPrimary;
  p()->pPrimary = &primary;
  std::vector<ULONG> surface{0x10001, 0, 0, 0};
  std::vector<BYTE> sixteen(16), fifteen(15, 0xAB);
  ASSERT_EQ(Esc(0x1100, &surface, &sixteen), 1u);
  EXPECT_EQ(D(sixteen, 0), 16u);
  EXPECT_EQ(D(sixteen, 1), 3u);
  EXPECT_EQ(D(sixteen, 2), 0x123000u);
  EXPECT_EQ(D(sixteen, 3), 4096u);
  alloc.flFlags = 0x100;
  ASSERT_EQ(Esc(0x1100, &surface, &sixteen), 1u);
  EXPECT_EQ(D(sixteen, 1), 2u);
  EXPECT_EQ(Esc(0x1100, &surface, &fifteen), 0u);
  // Fifteen bytes is one short of the 16-byte answer, and the whole buffer is compared to show
  // that no partial record was written.
  EXPECT_EQ(fifteen, std::vector<BYTE>(15, 0xAB));
  // The second input dword must be 0 for this sub-function; 7 is refused although both buffers
  // have the right sizes.
  std::vector<ULONG> other{0x10001, 7, 0, 0};
  EXPECT_EQ(Esc(0x1100, &other, &sixteen), 0u);
  p()->pPrimary = savedPrimary;

  std::vector<ULONG> block(DRVREQ_REGISTER_BLOCK_DWORDS);
  // Each register holds a number made from its own index, so a read from a wrong index gives a
  // value that can be recognised.
  for (ULONG i = 0; i < block.size(); ++i) block[i] = 0x5000 + i;
  p()->pulRegisters = block.data();
  constexpr ULONG kLast = DRVREQ_REGISTER_BLOCK_DWORDS - 1;
  struct RegisterCase {
    const char* name;
    std::vector<ULONG> in;
    ULONG cjIn;   // kNone: the whole record
    ULONG cjOut;  // 0: no output
    ULONG result;
  };
  // The record has 28 bytes: the sub-code first, then 12 in the fifth dword, the register index in
  // the sixth and the value in the seventh. Inputs of 27 bytes and outputs of 11 bytes lie one
  // below the limits. The far indexes 0xFFFFFFFF and 0x80000000 also guard against a byte offset
  // that wraps: 0x80000000 * 4 is 0 in 32 bits and would look like register 0.
  const RegisterCase cases[] = {
      {"read", {0x10002, 0, 0, 0, 12, 9, 0}, kNone, 12, 1},
      {"read the last register", {0x10002, 0, 0, 0, 12, kLast, 0}, kNone, 12, 1},
      {"read past the block", {0x10002, 0, 0, 0, 12, kLast + 1, 0}, kNone, 12, 0},
      {"read far past the block", {0x10002, 0, 0, 0, 12, 0xFFFFFFFF, 0}, kNone, 12, 0},
      {"read, 27-byte input", {0x10002, 0, 0, 0, 12, 9, 0}, 27, 12, 0},
      {"read, fifth dword 11", {0x10002, 0, 0, 0, 11, 9, 0}, kNone, 12, 0},
      {"read, 11-byte output", {0x10002, 0, 0, 0, 12, 9, 0}, kNone, 11, 0},
      {"read, no output", {0x10002, 0, 0, 0, 12, 9, 0}, kNone, 0, 0},
      {"write", {0x10003, 0, 0, 0, 12, 11, 0xA1}, kNone, 0, 1},
      {"write the last register", {0x10003, 0, 0, 0, 12, kLast, 0xA2}, kNone, 0, 1},
      {"write past the block", {0x10003, 0, 0, 0, 12, kLast + 1, 0xA3}, kNone, 0, 0},
      {"write far past the block", {0x10003, 0, 0, 0, 12, 0x80000000, 0xA4}, kNone, 0, 0},
      {"write, 27-byte input", {0x10003, 0, 0, 0, 12, 11, 0xA5}, 27, 0, 0},
      {"write, fifth dword 0", {0x10003, 0, 0, 0, 0, 11, 0xA6}, kNone, 0, 0},
  };
  for (const RegisterCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ULONG> in = c.in;
    std::vector<BYTE> out(c.cjOut, 0xAB);
    // The whole block is copied before the call and compared afterwards. A write that lands in a
    // neighbouring register is then caught, and so is a read that changes something.
    const std::vector<ULONG> before = block;
    EXPECT_EQ(Esc(0x1100, &in, c.cjOut ? &out : nullptr, TRUE, c.cjIn), c.result);
    std::vector<ULONG> want = before;
    // Only a served write changes the expectation, and only at the index the record names.
    if (c.result && c.in[0] == 0x10003) want[c.in[5]] = c.in[6];
    EXPECT_TRUE(block == want);
    if (c.result && c.in[0] == 0x10002) {
      EXPECT_EQ(D(out, 0), 12u);
      EXPECT_EQ(D(out, 1), c.in[5]);
      EXPECT_EQ(D(out, 2), block[c.in[5]]);
    } else {
      EXPECT_EQ(out, std::vector<BYTE>(c.cjOut, 0xAB));
    }
  }
  // Switched off while the hardware is not usable.
  p()->flStatus &= ~PDEV_HW_USABLE;
  // The record is the same as in a row that was served, with another value, so the refusal comes
  // from the cleared hardware bit alone. Register 11 must not hold 0xB1 afterwards.
  std::vector<ULONG> in{0x10003, 0, 0, 0, 12, 11, 0xB1};
  EXPECT_EQ(Esc(0x1100, &in, nullptr), 0u);
  EXPECT_NE(block[11], 0xB1u);
  p()->flStatus |= PDEV_HW_USABLE;
  p()->pulRegisters = nullptr;
}

TEST_F(EscapeTest, PrivateRequestsByHeaderAndFamily) {
  // Builds a request: 16 as header size, the code, and two zero dwords. The dword at byte 12 stays
  // 0 here, which lets the test see that the driver writes the view there itself.
  auto Req = [](ULONG code, ULONG extra = 0) {
    std::vector<ULONG> v{16, code, 0, 0};
    v.resize(4 + extra);
    return v;
  };
  struct Case {
    const char* name;
    std::vector<ULONG> in;
    ULONG cjIn;
    ULONG cjOut;      // 0: no output
    ULONG out_first;  // the output's first dword before the call
    ULONG result;
    bool reaches_miniport;
  };
  // The header is checked in two ways, by the size of the input and by the size written in its
  // first dword. These two records are 16 bytes long but claim 15, so they test the second check
  // alone.
  std::vector<ULONG> short_header = Req(0x400002);
  short_header[0] = 15;
  std::vector<ULONG> short_dal = Req(0x110001);
  short_dal[0] = 15;
  // out_first tells where a result comes from. A display-layer request that succeeds returns 0
  // although the output began with 0x55, a refused one returns the layer's 0x77, and the
  // controller requests the driver does not send on return the dword the caller had there, 0x31. A
  // short header answers 3 in the driver's own family and 4 in the others.
  const Case cases[] = {
      {"driver family, 15-byte input", Req(0x400002), 15, 4, 0, 3, false},
      {"other family, 15-byte input", Req(0x110001), 15, 4, 0, 4, false},
      {"driver family, header size 15", short_header, kNone, 4, 0, 3, false},
      {"other family, header size 15", short_dal, kNone, 4, 0, 4, false},
      {"OpenGL module family, no module", Req(0x800123), kNone, 4, 0, 0x800002, false},
      {"capture family, no module", Req(0x900400), kNone, 4, 0, 0x900002, false},
      {"driver version", Req(0x400002), kNone, 4, 0, 0, false},
      {"driver version, 8-byte output", Req(0x400002), kNone, 8, 0, 4, false},
      {"display layer, success", Req(0x110001), kNone, 8, 0x55, 0, true},
      {"display layer, refused, no output: its result from the stand-in buffer", Req(kFailingDal), kNone, 0, 0, 0x77,
       true},
      {"display layer, refused", Req(kFailingDal), kNone, 8, 0, 0x77, true},
      {"controller details never sent", Req(0x120011), kNone, 4, 0x31, 0x31, false},
      {"controller mapping never sent, no output", Req(0x120013), kNone, 0, 0, 0, false},
      {"events version, 4-byte output keeps its dword", Req(0x200000), kNone, 4, 0x42, 0x42, false},
      {"events version", Req(0x200000), kNone, 8, 0, 0, false},
  };
  for (const Case& c : cases) {
    mp_.sent.clear();
    std::vector<ULONG> in = c.in;
    std::vector<BYTE> out(c.cjOut);
    // The first dword is planted before the call because several answers are read from the output
    // buffer itself.
    if (c.cjOut) std::memcpy(out.data(), &c.out_first, 4);
    EXPECT_EQ(Esc(0x7306, &in, c.cjOut ? &out : nullptr, TRUE, c.cjIn), c.result) << c.name;
    EXPECT_EQ(!mp_.sent.empty(), c.reaches_miniport) << c.name;
    if (c.reaches_miniport) {
      EXPECT_EQ(mp_.sent[0].first, IOCTL_MP_DAL_REQUEST) << c.name;
      // The caller left this dword 0, and SetUp set the view to 1, so the 1 seen here was written
      // by the driver.
      EXPECT_EQ(mp_.sent[0].second[3], 1u) << c.name << ": the view goes in at +12";
    }
  }
  // The version request wants exactly 4 bytes. Eight are refused with 4 first, then the same
  // request is served after the output is cut down.
  std::vector<BYTE> out(8);
  std::vector<ULONG> version = Req(0x400002);
  ASSERT_EQ(Esc(0x7306, &version, &out), 4u);  // 8 bytes: wrong size
  out.resize(4);
  ASSERT_EQ(Esc(0x7306, &version, &out), 0u);
  EXPECT_EQ(D(out, 0), 0x10061u);
  std::vector<ULONG> events = Req(0x200000);
  out.assign(8, 0);
  ASSERT_EQ(Esc(0x7306, &events, &out), 0u);
  EXPECT_EQ(D(out, 0), 8u);
  EXPECT_EQ(D(out, 1), 0x10004u);
  // A size of 16 with a null input address: the answer is 6, so the pointer is checked as well as
  // the size.
  EXPECT_EQ(ulEscapeBody(&so_, TRUE, 0x7306, 16, nullptr, 0, nullptr), 6u);
}

// Every request of the driver's table, sent through the escape entry with a payload one byte short of
// its least size, then with a right payload and an output one byte short: the answers the request list
// gives (3 for the payload, 4 for the output), the output untouched and nothing touched past either
// buffer (each is allocated to its exact size). The list below is the request list's, kept apart from
// the driver's table; both must name the same codes.
TEST_F(EscapeTest, EveryRequestOfTheTableRefusesAShortPayloadAndAShortOutput) {
  // The sizes are written down here a second time on purpose of comparison: the test sends buffers
  // built from this list and expects the driver, working from its own table, to refuse them.
  struct Sizes {
    ULONG code;
    ULONG cjIn;   // the least payload (0: none has a least size)
    ULONG cjOut;  // the least output (0: none has a least size)
    bool kernel_only;
  };
  const Sizes requests[] = {
      {0x400001, 4, 0, false},
      {0x400002, 0, 4, false},
      {0x400100, 12, 12, false},
      {0x400101, 12, 0, false},
      {0x400102, 0, 64, false},
      {0x400103, 0, 64, false},
      {0x400104, 0, DRVREQ_DEVICE_STATE_SIZE, true},
      {0x400105, 0, 88, false},
      {0x40010C, 32, 8, false},
      {0x40010D, DRVREQ_REGISTRY_VALUE_SIZE, DRVREQ_REGISTRY_VALUE_SIZE, false},
      {0x40010E, 0, 64, false},
      {0x40010F, 64, 8, false},
      {0x400110, 64, 8, false},
      {0x400111, 8, 0, false},
      {0x400113, 0, 24, false},
      {0x400114, 24, 0, false},
      {0x400115, DRVREQ_EVENT_REGISTRATION_SIZE, 0, false},
      {0x400116, DRVREQ_REGISTRY_VALUE_SIZE, DRVREQ_REGISTRY_VALUE_SIZE, false},
      {0x400117, 64, 0, false},
      {0x400118, 0, 0, false},
      {0x40011A, 32, 0, false},
      {0x40011B, 32, 32, false},
      {0x40011C, 0, 32, false},
      {0x40011D, 32, 0, false},
      {0x40011E, 32, 0, false},
      {0x40011F, 32, 0, false},
      {0x400120, 0, 64, false},
      {0x400121, 0, DRVREQ_PRIMARY_SURFACE_SIZE, false},
      {0x400122, 0, 96, false},
      {0x400123, 96, 8, false},
      {0x400124, 0, 256, false},
      {0x400125, 256, 8, false},
      {0x400126, 192, 192, false},
      {0x400127, 64, 64, false},
      {0x400128, 64, 0, false},
      {0x400129, 64, 0, false},
      {0x40012A, 64, 0, false},
      {0x40012B, 0, 0, false},
      {0x40012C, 64, 64, false},
      {0x40012D, DRVREQ_DIRTY_RECT_MIN, 0, false},
      {0x40012E, 0, 5, false},
      {0x40012F, 32, 0, false},
      {0x400130, 32, 0, false},
      {0x400131, DRVREQ_PASS_THROUGH_SIZE, 0, false},
      {0x400132, 0, 192, false},
      {0x400133, 576, 8, false},
      {0x400405, DRV_CLIENT_REGISTRATION_SIZE, 0, true},
      {0x400406, DRV_CLIENT_REGISTRATION_SIZE, 0, true},
      {0x400600, 0, 96, false},
      {0x400601, 0, 4160, false},
  };
  ULONG cTable = 0;
  const DRVREQ_ENTRY* table = pPrivateRequestTable(&cTable);
  std::vector<ULONG> listed, tabled;
  for (const Sizes& r : requests) listed.push_back(r.code);
  for (ULONG i = 0; i < cTable; ++i) tabled.push_back(table[i].ulCode);
  // Vectors compare element by element, so a code that is missing, added or moved on either side
  // fails here. The test stops at this point because the loop below would otherwise check sizes
  // against the wrong set of requests.
  ASSERT_EQ(listed, tabled) << "the driver's table and the request list name the same codes, in order";

  // The escape input: header, then `cj` payload bytes, the size field and a third dword with bit 0 set.
  auto Input = [](ULONG code, ULONG cj) {
    // The vector has exactly 16 + cj bytes. A driver that reads beyond the payload it was told
    // about leaves the allocation, which a memory checker can notice; spare room would hide it.
    std::vector<BYTE> in(16 + cj, 0);
    const ULONG head[4] = {16, code, 0, 0};
    std::memcpy(in.data(), head, sizeof head);
    // The fields are written only when the payload has room for them. A payload of 3 bytes, one
    // short of the 4 of request 0x400001, gets no size field at all.
    if (cj >= 4) std::memcpy(in.data() + 16, &cj, 4);
    if (cj >= 12) in[16 + 8] = 1;
    return in;
  };
  auto Send = [&](BOOL user, std::vector<BYTE>& in, std::vector<BYTE>& out) {
    // Clearing the list here means that an entry found after a call was caused by that call.
    mp_.sent.clear();
    return ulEscapeBody(&so_, user, 0x7306, static_cast<ULONG>(in.size()), in.data(),
                        static_cast<ULONG>(out.size()), out.empty() ? nullptr : out.data());
  };
  for (const Sizes& r : requests) {
    for (const BOOL user : {TRUE, FALSE}) {
      SCOPED_TRACE(::testing::Message() << std::hex << "request 0x" << r.code
                                        << (user ? " from a program" : " from a module"));
      // Kernel-only requests answer 2 to a program before their sizes are looked at, so for those
      // rows the same 2 is expected for the short payload and for the short output.
      const ULONG refused = user && r.kernel_only ? 2 : 0;
      if (r.cjIn) {
        std::vector<BYTE> in = Input(r.code, r.cjIn - 1);
        // At least 4 bytes are offered even when the request has no output of its own, so there is
        // something to inspect for stray writes. The expected 3 also shows that the payload is
        // judged before this output.
        std::vector<BYTE> out(std::max<ULONG>(r.cjOut, 4), 0xAB);
        EXPECT_EQ(Send(user, in, out), refused ? refused : 3u) << "short payload";
        EXPECT_TRUE(Untouched(out));
        EXPECT_TRUE(mp_.sent.empty());
      }
      if (r.cjOut) {
        std::vector<BYTE> in = Input(r.code, r.cjIn);
        // The payload now has its full least size, which leaves the output as the only thing to
        // refuse. For request 0x40012E this means 4 bytes where 5 are needed.
        std::vector<BYTE> out(r.cjOut - 1, 0xAB);
        EXPECT_EQ(Send(user, in, out), refused ? refused : 4u) << "short output";
        EXPECT_TRUE(Untouched(out));
        EXPECT_TRUE(mp_.sent.empty());
      }
    }
  }
  // Codes of the family outside the table, those the support report names among them.
  for (const ULONG code : {0x400000u, 0x400108u, 0x40010Bu, 0x400112u, 0x400134u, 0x400602u, 0x40FFFFu}) {
    // A payload and output of 64 bytes are large enough that sizes are not the reason for the
    // answer 2; the codes are just not served. The support query reports some of them
    // nevertheless, as another test shows for 0x400108.
    std::vector<BYTE> in = Input(code, 64);
    std::vector<BYTE> out(64, 0xAB);
    EXPECT_EQ(Send(TRUE, in, out), 2u) << std::hex << code;
    EXPECT_TRUE(Untouched(out));
  }
}

TEST_F(EscapeTest, OnlyKernelCallersRegisterDisplayEventClients) {
  // One input buffer serves registration and unregistration. Only the code in the second dword is
  // exchanged, so the two requests carry the same record.
  std::vector<ULONG> in(4 + DRV_CLIENT_REGISTRATION_SIZE / 4);
  in[0] = 16;
  in[1] = DRVREQ_REGISTER_CLIENT;
  DRV_CLIENT_REGISTRATION r{};
  r.cjSize = DRV_CLIENT_REGISTRATION_SIZE;
  r.flFlags = DRV_CLIENT_FLAG_REQUIRED;
  r.pfnCallback = &Callback;
  r.flEventMask = 0x100000;
  std::memcpy(in.data() + 4, &r, sizeof r);
  // The slot's event mask is read after each step because it tells whether a client is registered:
  // 0 after the program's attempt, 0x100000 after the module's.
  EXPECT_EQ(Esc(0x7306, &in, nullptr, TRUE), 2u);
  EXPECT_EQ(p()->aClient[0].flEventMask, 0u);
  EXPECT_EQ(ulModuleEscape(p(), 0x7306, static_cast<ULONG>(in.size() * 4), in.data(), 0, nullptr), 0u);
  EXPECT_EQ(p()->aClient[0].flEventMask, 0x100000u);

  in[1] = DRVREQ_UNREGISTER_CLIENT;
  // A program cannot take away a module's client either: the answer is 2 and the mask stays.
  EXPECT_EQ(Esc(0x7306, &in, nullptr, TRUE), 2u);
  EXPECT_EQ(p()->aClient[0].flEventMask, 0x100000u);
  // Unloading the 3D module takes the module's registrations with it.
  EXPECT_EQ(ulModuleEscape(p(), 0xD0000, 0, nullptr, 0, nullptr), 0u);
  EXPECT_EQ(p()->aClient[0].flEventMask, 0u);
}

// The driver-family requests the configuration tool sends: each at and around its sizes; a refusal writes
// nothing and reaches no miniport.
TEST_F(EscapeTest, ToolRequestsCheckTheirSizesBeforeAnyWork) {
  // Appends the payload behind the 16-byte header. An empty list gives a request with no payload
  // at all, which is answered differently (5) from one of a wrong size (3).
  auto Req = [](ULONG code, std::vector<ULONG> payload) {
    std::vector<ULONG> v{16, code, 0, 0};
    v.insert(v.end(), payload.begin(), payload.end());
    return v;
  };
  // A 64-byte rotation record with its size in the first dword and rotation 1 in the fifth. The
  // width, height and depth stay 0, which the driver replaces by the current mode.
  std::vector<ULONG> rotation(16, 0);
  rotation[0] = 64;
  rotation[4] = 1;
  struct Case {
    const char* name;
    std::vector<ULONG> in;
    ULONG cjIn;    // kNone: the whole input
    ULONG cjOut;   // 0: no output
    ULONG result;
    bool reaches_miniport;
  };
  // The size answers used by these requests are 3 for a wrong payload, 4 for a wrong output, 5 for
  // no payload and 6 for no output. The support query answers 0 for yes and 2 for no, and its rows
  // show that reporting and serving are separate: 0x40011E is served but not reported, 0x400108 is
  // reported but refused when sent.
  const Case cases[] = {
      {"query support, served code", Req(DRVREQ_QUERY_SUPPORT, {0x400110}), kNone, 0, 0, false},
      {"query support, served but not reported", Req(DRVREQ_QUERY_SUPPORT, {0x40011E}), kNone, 0, 2, false},
      {"query support, reported but refused when sent", Req(DRVREQ_QUERY_SUPPORT, {0x400108}), kNone, 0, 0, false},
      {"query support, outside the family", Req(DRVREQ_QUERY_SUPPORT, {0x110001}), kNone, 0, 2, false},
      {"query support, no payload", Req(DRVREQ_QUERY_SUPPORT, {}), kNone, 0, 5, false},
      {"query support, 8-byte payload", Req(DRVREQ_QUERY_SUPPORT, {0x400110, 0}), kNone, 0, 3, false},
      {"query support, with an output", Req(DRVREQ_QUERY_SUPPORT, {0x400110}), kNone, 4, 4, false},
      {"get rotation", Req(DRVREQ_GET_ROTATION, {}), kNone, 64, 0, true},
      {"get rotation, a payload", Req(DRVREQ_GET_ROTATION, {0}), kNone, 64, 3, false},
      {"get rotation, no output", Req(DRVREQ_GET_ROTATION, {}), kNone, 0, 6, false},
      {"get rotation, 68-byte output", Req(DRVREQ_GET_ROTATION, {}), kNone, 68, 4, false},
      {"check rotation", Req(DRVREQ_CHECK_ROTATION, rotation), kNone, 8, 0, true},
      {"check rotation, 60-byte payload", Req(DRVREQ_CHECK_ROTATION, rotation), 16 + 60, 8, 3, false},
      {"check rotation, 4-byte output", Req(DRVREQ_CHECK_ROTATION, rotation), kNone, 4, 4, false},
      {"check rotation, no output", Req(DRVREQ_CHECK_ROTATION, rotation), kNone, 0, 6, false},
      {"set rotation, no payload", Req(DRVREQ_SET_ROTATION, {}), kNone, 8, 5, false},
      {"dirty rectangle, 24 bytes", Req(DRVREQ_ADD_DIRTY_RECT, {24, 0, 1, 2, 3, 4}), kNone, 0, 0, false},
      {"dirty rectangle, 20 bytes", Req(DRVREQ_ADD_DIRTY_RECT, {20, 0, 1, 2, 3}), kNone, 0, 3, false},
      {"dirty rectangle, 68 bytes", Req(DRVREQ_ADD_DIRTY_RECT, std::vector<ULONG>(17, 0)), kNone, 0, 3, false},
      {"registry value, 60-byte payload", Req(DRVREQ_READ_REGISTRY_VALUE, std::vector<ULONG>(15, 0)), kNone, 64, 3,
       false},
  };
  for (const Case& c : cases) {
    mp_.sent.clear();
    std::vector<ULONG> in = c.in;
    std::vector<BYTE> out(c.cjOut, 0xAB);
    EXPECT_EQ(Esc(0x7306, &in, c.cjOut ? &out : nullptr, TRUE, c.cjIn), c.result) << c.name;
    EXPECT_EQ(!mp_.sent.empty(), c.reaches_miniport) << c.name;
    // Answers 3 to 6 are the ones that concern buffers. For those the output must be as the caller
    // gave it.
    if (c.result >= 3 && c.result <= 6) {
      EXPECT_TRUE(Untouched(out)) << c.name << ": written";
    }
  }
}

TEST_F(EscapeTest, RotationRequestsFollowTheCheckOrder) {
  // The primary's size is what the driver must fill in when a request leaves width and height at
  // 0.
  primary_.cx = 1024, primary_.cy = 768;
  p()->pPrimary = &primary_;
  // A row puts the PDEV into its state with a small function, run after the loop has reset the
  // fields it may change. Without that reset a use count or split flag from one row would decide
  // the next.
  struct Case {
    const char* name;
    ULONG rotation, bpp;
    std::function<void(PDEV*)> state;
    ULONG answer;  // the miniport's
    ULONG status;
  };
  // The order of the checks can be read from the rows. The switch-off option gives 9 even for
  // rotation 0, then rotation 0 is allowed even on a split desktop and with a refusing miniport,
  // and only the other rotations meet the limits on depth, users and split or tiled display. A
  // depth of 0 means the current one: 3 bytes per pixel counts as 24 bits and gives 3.
  const Case cases[] = {
      {"allowed by the miniport", 1, 0, [](PDEV*) {}, 0, 0},
      {"the miniport's own answer", 3, 32, [](PDEV*) {}, 2, 2},
      {"no rotation is always allowed", 0, 8, [](PDEV* q) { q->flStatus |= PDEV_SPLIT_COLUMNS; }, 2, 0},
      {"above 3", 4, 32, [](PDEV*) {}, 0, 6},
      {"8 bits per pixel", 1, 8, [](PDEV*) {}, 0, 3},
      {"24 bits per pixel", 2, 24, [](PDEV*) {}, 0, 3},
      {"the current depth of 24", 2, 0, [](PDEV* q) { q->cjPixel = 3; }, 0, 3},
      {"held by a kind-2 user", 1, 32, [](PDEV* q) { q->ulUseCount2 = 1; }, 0, 4},
      {"held, but the orientation allows it", 1, 32,
       [](PDEV* q) {
         q->ulUseCount2 = 1;
         q->flOrientation |= ORIENT_OGL_HW;
       },
       0, 0},
      {"split desktop", 1, 32, [](PDEV* q) { q->flStatus |= PDEV_SPLIT_ROWS; }, 0, 7},
      {"tiled display", 1, 32, [](PDEV* q) { q->flStatus |= PDEV_TILED_DISPLAY; }, 0, 8},
      {"switched off comes before everything", 0, 32, [](PDEV* q) { q->aflDriverOptions[0] |= MPF0_DISABLE_ROTATION; }, 0, 9},
      {"software interrupts off (set by default) switch nothing off", 1, 32,
       [](PDEV* q) { q->aflDriverOptions[2] |= MPF2_DISABLE_SW_INTERRUPT; }, 0, 0},
  };
  for (const Case& c : cases) {
    // Check and set run the same table, because a set must refuse for the same reasons as a check.
    // They differ in one point, tested below: a set that passes also sends the new state to the
    // miniport.
    for (ULONG code : {DRVREQ_CHECK_ROTATION, DRVREQ_SET_ROTATION}) {
      SCOPED_TRACE(std::string(c.name) + (code == DRVREQ_SET_ROTATION ? ", set" : ", check"));
      p()->flStatus = PDEV_HW_USABLE;
      p()->flOrientation = 0;
      p()->ulUseCount2 = 0;
      p()->cjPixel = 4;
      p()->aflDriverOptions[0] = p()->aflDriverOptions[2] = 0;
      c.state(p());
      mp_.rotation_answer = c.answer;
      mp_.sent.clear();
      // The payload begins at dword 4: its size 64, width and height left 0, then the depth and
      // the rotation. Resizing to 20 dwords fills the rest with zeros and makes the payload
      // exactly 64 bytes.
      std::vector<ULONG> in{16, code, 0, 0, 64, 0, 0, c.bpp, c.rotation};
      in.resize(4 + 16);
      std::vector<BYTE> out(8);
      EXPECT_EQ(Esc(0x7306, &in, &out), c.status);
      // The 8-byte answer is written for refusals as well, and its second dword repeats the
      // escape's result.
      EXPECT_EQ(D(out, 0), 8u);
      EXPECT_EQ(D(out, 1), c.status);
      const bool set = std::any_of(mp_.sent.begin(), mp_.sent.end(),
                                   [](const auto& s) { return s.first == IOCTL_MP_SET_ROTATION_STATE; });
      EXPECT_EQ(set, code == DRVREQ_SET_ROTATION && c.status == 0);
      for (const auto& s : mp_.sent) {
        // Rows with rotation 0 are left out, and rows that name a depth are not all-zero requests.
        // For the remaining ones the miniport must be asked about 1024 x 768, not about 0 x 0.
        if (s.first == IOCTL_MP_QUERY_ROTATION_MODES && c.bpp == 0 && c.rotation) {
          EXPECT_EQ(s.second[1], 1024u) << "the current mode fills in an all-zero request";
          EXPECT_EQ(s.second[2], 768u);
        }
      }
    }
  }
  // A failed set: status and result 6.
  mp_.set_rotation_fails = true;
  // The request has passed the checks in the table above; here the miniport accepts the mode and
  // then fails to set the state. The caller must hear 6 both ways.
  std::vector<ULONG> in{16, DRVREQ_SET_ROTATION, 0, 0, 64, 0, 0, 32, 1};
  in.resize(20);
  std::vector<BYTE> out(8);
  p()->flStatus = PDEV_HW_USABLE;
  p()->aflDriverOptions[2] = 0;
  mp_.rotation_answer = 0;
  EXPECT_EQ(Esc(0x7306, &in, &out), 6u);
  EXPECT_EQ(D(out, 1), 6u);
  // The rotation the miniport holds, with the primary surface.
  std::vector<ULONG> get{16, DRVREQ_GET_ROTATION, 0, 0};
  std::vector<BYTE> state(64);
  // The depth of 32 is the 4 bytes per pixel times 8, and the rotation 3 is the fixed angle of the
  // miniport double.
  ASSERT_EQ(Esc(0x7306, &get, &state), 0u);
  EXPECT_EQ(D(state, 0), 64u);
  EXPECT_EQ(D(state, 1), 1024u);
  EXPECT_EQ(D(state, 2), 768u);
  EXPECT_EQ(D(state, 3), 32u);
  EXPECT_EQ(D(state, 4), 3u);
  p()->pPrimary = nullptr;
}

// A kernel module names the value and its buffer by address; the miniport sees only the driver's copies.
TEST_F(EscapeTest, AModulesRegistryReadsGoThroughCopiesOfTheDriversOwn) {
  // Filled with a pattern so that a zeroed dword can be told from one that was left alone.
  ULONG value[4] = {0x55555555, 0x55555555, 0x55555555, 0x55555555};
  auto Request = [&](const char* name, ULONG length) {
    DRVREQ_REGISTRY_VALUE r{};
    r.cjSize = DRVREQ_REGISTRY_VALUE_SIZE;
    r.pszValueName = name;
    r.ulLength = length;
    // Here the record holds real addresses, which the driver accepts from a module. The same slots
    // in a program's request are offsets, tested separately below.
    r.pvValue = value;
    std::vector<ULONG> in{16, DRVREQ_READ_REGISTRY_VALUE, 0, 0};
    in.resize(4 + DRVREQ_REGISTRY_VALUE_SIZE / 4);
    std::memcpy(in.data() + 4, &r, sizeof r);
    return in;
  };
  std::vector<BYTE> out(DRVREQ_REGISTRY_VALUE_SIZE);
  std::vector<ULONG> in = Request("Present", sizeof value);
  ASSERT_EQ(Esc(0x7306, &in, &out, FALSE), 0u);
  EXPECT_EQ(mp_.registry_name, "Present");
  EXPECT_NE(mp_.registry_data, static_cast<PVOID>(value)) << "the miniport got the caller's buffer";
  EXPECT_EQ(value[0], 0x11223344u);
  // The value is 4 bytes and the buffer 16. The dwords behind the value must be 0, so nothing of
  // the driver's own memory is passed off as data.
  EXPECT_EQ(value[1], 0u) << "the caller's buffer is zeroed first";
  DRVREQ_REGISTRY_VALUE back;
  std::memcpy(&back, out.data(), sizeof back);
  // The record comes back with the value's own length and with the caller's address, not with the
  // address of the driver's copy.
  EXPECT_EQ(back.ulLength, 4u);
  EXPECT_EQ(back.pvValue, static_cast<PVOID>(value));

  // A missing value: 7, the caller's buffer zeroed, the output untouched.
  std::fill(out.begin(), out.end(), BYTE{0xAB});
  in = Request("Absent", sizeof value);
  // The buffer is zeroed even though no value was found, while the output record is not written. A
  // module must look at the result before it trusts the 0.
  EXPECT_EQ(Esc(0x7306, &in, &out, FALSE), 7u);
  EXPECT_EQ(value[0], 0u);
  EXPECT_EQ(out[0], 0xAB);

  // Names and lengths out of bounds reach no miniport.
  const std::string longName(DRVREQ_REGISTRY_NAME_MAX + 1, 'N');
  struct Bad {
    const char* what;
    const char* name;
    ULONG length;
  };
  const Bad bad[] = {{"empty name", "", 4},
                     {"name without an end in bounds", longName.c_str(), 4},
                     {"no data", "Present", 0},
                     {"data past the limit", "Present", DRVREQ_REGISTRY_DATA_MAX + 1}};
  for (const Bad& b : bad) {
    mp_.sent.clear();
    in = Request(b.name, b.length);
    EXPECT_EQ(Esc(0x7306, &in, &out, FALSE), 3u) << b.what;
    EXPECT_TRUE(mp_.sent.empty()) << b.what;
  }
}

// A module's registry write goes through copies of the driver's own; the output gets the record back.
TEST_F(EscapeTest, AModulesRegistryWritesGoThroughCopiesOfTheDriversOwn) {
  ULONG value[2] = {0x01020304, 0x05060708};
  const std::string longName(DRVREQ_REGISTRY_NAME_MAX + 1, 'N');
  struct Case {
    // A row changes one thing at a time, and cjIn and sizeField are apart because the driver
    // checks both: the payload that arrived and the size the record claims.
    const char* what;
    const char* name;
    ULONG length;
    ULONG sizeField, cjIn, cjOut;
    ULONG result;
  };
  const ULONG kSize = DRVREQ_REGISTRY_VALUE_SIZE;
  const Case cases[] = {
      {"written", "TestValue", 8, kSize, kSize, kSize, 0},
      {"the miniport refuses", "Refused", 8, kSize, kSize, kSize, 7},
      {"payload one dword short", "TestValue", 8, kSize, kSize - 4, kSize, 3},
      {"size field short", "TestValue", 8, kSize - 4, kSize, kSize, 3},
      {"output short", "TestValue", 8, kSize, kSize, kSize - 4, 4},
      {"no output", "TestValue", 8, kSize, kSize, 0, 6},
      {"empty name", "", 8, kSize, kSize, kSize, 3},
      {"name without an end in bounds", longName.c_str(), 8, kSize, kSize, kSize, 3},
      {"no data", "TestValue", 0, kSize, kSize, kSize, 3},
      {"data past the limit", "TestValue", DRVREQ_REGISTRY_DATA_MAX + 1, kSize, kSize, kSize, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DRVREQ_REGISTRY_VALUE r{};
    r.cjSize = c.sizeField;
    r.pszValueName = c.name;
    r.ulLength = c.length;
    r.pvValue = value;
    std::vector<ULONG> in{16, DRVREQ_WRITE_REGISTRY_VALUE, 0, 0};
    in.resize(4 + kSize / 4);
    std::memcpy(in.data() + 4, &r, sizeof r);
    std::vector<BYTE> out(c.cjOut, 0xAB);
    mp_.sent.clear();
    mp_.registry_written.clear();
    // The input vector is large enough for the full record in every row. Only the size told to the
    // driver changes, so a short payload is refused by its size and not by missing memory.
    EXPECT_EQ(Esc(0x7306, &in, c.cjOut ? &out : nullptr, FALSE, 16 + c.cjIn), c.result);
    if (c.result == 0) {
      EXPECT_EQ(mp_.registry_name, c.name);
      EXPECT_NE(mp_.registry_data, static_cast<PVOID>(value)) << "the miniport got the caller's buffer";
      ASSERT_EQ(mp_.registry_written.size(), 8u);
      EXPECT_EQ(std::memcmp(mp_.registry_written.data(), value, 8), 0);
      // The record must come back unchanged, including the caller's two addresses. The addresses
      // of the driver's copies stay inside the driver.
      EXPECT_EQ(std::memcmp(out.data(), &r, sizeof r), 0);
    } else {
      EXPECT_TRUE(Untouched(out));
      // Result 7 is the one refusal here that comes from the miniport, so a request has been sent
      // by then. The other refusals happen before that.
      if (c.result != 7) {
        EXPECT_TRUE(mp_.sent.empty());
      }
    }
  }
}

// A program's registry requests through the display driver's escape entry: the name and the value come
// from the request itself, at offsets behind the record; an address the program wrote is never followed,
// so a wild one is refused instead of crashing the driver, and a chosen one copies nothing into the
// registry. Nothing reaches the miniport and the output stays untouched unless the request is served.
TEST_F(EscapeTest, AProgramsRegistryRequestsTakeTheNameAndValueFromTheRequest) {
  // The payload is laid out as the record, then 16 bytes for the name, then the value. Offsets
  // count from the start of the payload, so the first valid one is the record's own size.
  constexpr ULONG kRecord = DRVREQ_REGISTRY_VALUE_SIZE, kName = kRecord, kValue = kRecord + 16;
  static const char kSecret[] = "Present";  // kernel memory a program might name
  // A valid address used as an offset. As a number it lies far beyond the payload, so the range
  // check must refuse it; a driver that followed it would find the readable name "Present" there
  // and answer differently.
  const auto wild = reinterpret_cast<ULONG_PTR>(kSecret);
  struct Case {
    const char* what;
    ULONG code;
    const char* name;      // written at kName
    ULONG_PTR nameAt, valueAt;
    ULONG length, cjPayload, cjOut;
    ULONG result;
  };
  const ULONG kRead = DRVREQ_READ_REGISTRY_VALUE, kWrite = DRVREQ_WRITE_REGISTRY_VALUE, kWhole = kValue + 8;
  // The limits are tested from both sides. An 8-byte value at kValue ends exactly at the payload's
  // end, while 12 bytes pass it. An offset of 2^64 - 4 plus 8 gives 4 in 64-bit arithmetic, so a
  // check that only compares the sum would accept it. A read needs output room up to the end of
  // the value, a write only room for the record.
  const Case cases[] = {
      {"read", kRead, "Present", kName, kValue, 8, kWhole, kWhole, 0},
      {"write", kWrite, "TestValue", kName, kValue, 8, kWhole, kRecord, 0},
      {"read of a value the key lacks", kRead, "Absent", kName, kValue, 8, kWhole, kWhole, 7},
      {"read, name slot holding an address", kRead, "Present", wild, kValue, 8, kWhole, kWhole, 3},
      {"write, name slot holding an address", kWrite, "TestValue", wild, kValue, 8, kWhole, kRecord, 3},
      {"read, value slot holding an address", kRead, "Present", kName, wild, 8, kWhole, kWhole, 3},
      {"write, value slot holding an address", kWrite, "TestValue", kName, wild, 8, kWhole, kRecord, 3},
      {"name inside the record", kWrite, "TestValue", 8, kValue, 8, kWhole, kRecord, 3},
      {"name at the payload's end", kWrite, "TestValue", kWhole, kValue, 8, kWhole, kRecord, 3},
      {"name without its end in the payload", kWrite, "TestValueTooLong", kName, kName, 8, kName + 8, kRecord, 3},
      {"empty name", kWrite, "", kName, kValue, 8, kWhole, kRecord, 3},
      {"value inside the record", kWrite, "TestValue", kName, 16, 8, kWhole, kRecord, 3},
      {"value past the payload", kWrite, "TestValue", kName, kValue, 12, kWhole, kRecord, 3},
      {"value's end wrapping", kWrite, "TestValue", kName, ~ULONG_PTR{0} - 3, 8, kWhole, kRecord, 3},
      {"no value", kWrite, "TestValue", kName, kValue, 0, kWhole, kRecord, 3},
      {"read, output without room for the value", kRead, "Present", kName, kValue, 8, kWhole, kValue + 4, 4},
      {"read, output short of the record", kRead, "Present", kName, kValue, 8, kWhole, kRecord - 4, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<BYTE> payload(c.cjPayload, 0);
    DRVREQ_REGISTRY_VALUE r{};
    r.cjSize = kRecord;
    r.ulNameOffset = c.nameAt;
    r.ulLength = c.length;
    r.ulValueOffset = c.valueAt;
    std::memcpy(payload.data(), &r, sizeof r);
    // The terminator is not copied; the zeroed payload provides it. In the row whose payload ends
    // 8 bytes behind kName the name is cut to "TestValu" and no terminator follows inside the
    // payload, which is the case to refuse.
    std::memcpy(payload.data() + kName, c.name, std::min<size_t>(std::strlen(c.name), c.cjPayload - kName));
    const BYTE bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    if (c.cjPayload >= kValue + 8) std::memcpy(payload.data() + kValue, bytes, sizeof bytes);
    std::vector<BYTE> in(16 + payload.size());
    const ULONG header[4] = {16, c.code, 0, 0};
    std::memcpy(in.data(), header, sizeof header);
    std::memcpy(in.data() + 16, payload.data(), payload.size());
    std::vector<BYTE> out(c.cjOut, 0xAB);
    mp_.sent.clear();
    mp_.registry_written.clear();
    mp_.registry_name.clear();
    // Goes through DrvEscape, the entry that programs reach, instead of the body used by the Esc
    // helper. The choice between offsets and addresses is thus tested on the path that matters.
    EXPECT_EQ(DrvEscape(&so_, 0x7306, static_cast<ULONG>(in.size()), in.data(), static_cast<ULONG>(out.size()),
                        out.data()),
              c.result);
    if (c.result == 3 || c.result == 4) {
      EXPECT_TRUE(mp_.sent.empty());
      EXPECT_TRUE(Untouched(out));
      continue;
    }
    // The name that reached the miniport is the one in the payload. It is checked before the
    // missing-value rows leave the loop, because those were sent as well.
    EXPECT_EQ(mp_.registry_name, c.name);
    if (c.result == 7) {
      EXPECT_TRUE(Untouched(out));
      continue;
    }
    DRVREQ_REGISTRY_VALUE back;
    std::memcpy(&back, out.data(), sizeof back);
    // The caller gets its offsets back. An address here would mean that the driver's own buffer
    // had been disclosed in the record.
    EXPECT_EQ(back.ulNameOffset, c.nameAt);
    EXPECT_EQ(back.ulValueOffset, c.valueAt);
    if (c.code == kWrite) {
      EXPECT_EQ(mp_.registry_written, std::vector<BYTE>(bytes, bytes + 8));
      EXPECT_EQ(back.ulLength, 8u);
    } else {
      // The double delivers 4 bytes into a room of 8, so the length shrinks from 8 to 4 and the
      // second dword must be 0.
      EXPECT_EQ(back.ulLength, 4u) << "the value's own length";
      ULONG value[2];
      std::memcpy(value, out.data() + kValue, sizeof value);
      EXPECT_EQ(value[0], 0x11223344u);
      EXPECT_EQ(value[1], 0u) << "the rest of the value's room is zeroed";
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data() + kName)), c.name) << "the payload mirrored";
    }
  }
}

// The device state is for kernel clients: the register block, the mode, the rotation and the tiling.
TEST_F(EscapeTest, DeviceStateTellsKernelClientsTheBoard) {
  p()->pulRegisters = regs_;
  p()->cxMode = 1024;
  p()->cyMode = 768;
  p()->ulStat14 = 0x14;
  // The three words the record takes from the array are 4, 7 and 32. Storing the index as the
  // value makes a mixed-up order visible.
  p()->stats[4] = 4, p()->stats[7] = 7, p()->stats[32] = 32;
  ALLOC_RECORD& alloc = upright_;
  primary_.pAlloc = &alloc;
  p()->pPrimary = &primary_;
  struct Case {
    const char* what;
    BOOL user;
    ULONG cjIn, cjOut;
    ULONG rotation, flStatus, flAlloc;
    ULONG result, present, tiling;
  };
  // The second row raises every tiling condition at once: the present bits go from 0x38 to 0x78
  // and the tiling word becomes 0x14. The refusals follow the usual numbers, 2 for a program, 3
  // for a payload, 4 for an output that is not exactly 96 bytes and 6 for none.
  const Case cases[] = {
      {"upright, untiled", FALSE, 0, 96, 0, PDEV_HW_USABLE, 0, 0, 0x38, 0},
      {"turned 270, tiled by request and macro-tiled", FALSE, 0, 96, 3,
       PDEV_HW_USABLE | PDEV_TILED_DISPLAY | PDEV_TILING_2, ALLOC_TILED_2, 0, 0x78, 0x4 | 0x10},
      {"from a user process", TRUE, 0, 96, 0, PDEV_HW_USABLE, 0, 2, 0, 0},
      {"a payload", FALSE, 4, 96, 0, PDEV_HW_USABLE, 0, 3, 0, 0},
      {"95 bytes", FALSE, 0, 95, 0, PDEV_HW_USABLE, 0, 4, 0, 0},
      {"97 bytes", FALSE, 0, 97, 0, PDEV_HW_USABLE, 0, 4, 0, 0},
      {"no output", FALSE, 0, 0, 0, PDEV_HW_USABLE, 0, 6, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    p()->ulRotation = c.rotation;
    p()->flStatus = c.flStatus;
    alloc.flFlags = c.flAlloc;
    std::vector<ULONG> in{16, DRVREQ_GET_DEVICE_STATE, 0, 0};
    // The request takes no payload, so a single extra dword is enough to be refused with 3.
    if (c.cjIn) in.push_back(0);
    std::vector<BYTE> out(c.cjOut, 0xAB);
    if (!Served(&in, &out, c.result, c.user)) continue;
    DRVREQ_DEVICE_STATE st;
    std::memcpy(&st, out.data(), sizeof st);
    EXPECT_EQ(st.cjSize, 96u);
    EXPECT_EQ(st.flPresent, c.present);
    // The record holds the address of the register block itself, not a copy of the registers.
    EXPECT_EQ(st.pulRegisters, static_cast<volatile ULONG*>(regs_));
    EXPECT_EQ(st.ulStat14, 0x14u);
    EXPECT_EQ(st.aulStat[0], 4u);
    EXPECT_EQ(st.aulStat[1], 7u);
    EXPECT_EQ(st.aulStat[2], 32u);
    EXPECT_EQ(st.cxMode, 1024u);
    EXPECT_EQ(st.cyMode, 768u);
    EXPECT_EQ(st.cjPixel, 4u);
    EXPECT_EQ(st.ulRotation, c.rotation);
    EXPECT_EQ(st.flTiling, c.tiling);
  }
  p()->pPrimary = nullptr;
  p()->pulRegisters = nullptr;
  p()->flStatus = PDEV_HW_USABLE;
  p()->ulRotation = 0;
}

// The video BIOS's option list and the choice of one of its entries.
TEST_F(EscapeTest, BiosOptionListAndChoice) {
  struct QueryCase {
    const char* what;
    USHORT ax, cx;
    ULONG cjOut;
    ULONG result, count, index;
    std::vector<ULONG> values;
  };
  // The low byte of cx is a mask of the options and the high byte the bit of the current one. In
  // 0x0207 the mask 7 offers bits 0 to 2, giving 8 << 0, 8 << 1 and 8 << 2, and the chosen bit 2
  // is the second entry, index 1. Mask 0x90 has bits 4 and 7 and gives 128 and 1024; its chosen
  // bit 1 is not in the mask, so the index falls back to 0. A nonzero high byte in ax is a
  // failure.
  const QueryCase queries[] = {
      {"three options, the second chosen", 0x0000, 0x0207, 256, 0, 3, 1, {8, 16, 32}},
      {"the third chosen (its bit, 4)", 0x0000, 0x0407, 256, 0, 3, 2, {8, 16, 32}},
      {"sparse bits", 0x0000, 0x0190, 300, 0, 2, 0, {128, 1024}},
      {"a failing status", 0x0100, 0x0207, 256, 2, 0, 0, {}},
      {"no options", 0x0000, 0x0200, 256, 2, 0, 0, {}},
      {"output short", 0x0000, 0x0207, 255, 4, 0, 0, {}},
  };
  for (const QueryCase& c : queries) {
    SCOPED_TRACE(c.what);
    mp_.bios_answer = MP_VIDEO_BIOS_CALL{};
    mp_.bios_answer.usAx = c.ax;
    mp_.bios_answer.usCx = c.cx;
    mp_.bios_asked.clear();
    std::vector<ULONG> in{16, DRVREQ_DAL_QUERY256, 0, 0};
    std::vector<BYTE> out(c.cjOut, 0xAB);
    // A refusal ends the row early in two ways. With result 4 the BIOS was not asked at all, while
    // with result 2 it was asked once and its answer was of no use.
    ASSERT_EQ(Esc(0x7306, &in, &out), c.result);
    if (c.result == 4) {
      EXPECT_TRUE(mp_.bios_asked.empty());
      continue;
    }
    ASSERT_EQ(mp_.bios_asked.size(), 1u);
    EXPECT_EQ(mp_.bios_asked[0].usAx, 0xA08B);
    EXPECT_EQ(mp_.bios_asked[0].usBx, 0x9000);
    if (c.result != 0) continue;
    EXPECT_EQ(D(out, 0), 256u);
    EXPECT_EQ(D(out, 1), 6u);
    EXPECT_EQ(D(out, 3), c.index);
    EXPECT_EQ(D(out, 4), c.count);
    // The list has room for eight values, and the places behind the last option must be 0 instead
    // of the old fill.
    for (ULONG i = 0; i < 8; ++i) EXPECT_EQ(D(out, 5 + i), i < c.values.size() ? c.values[i] : 0u) << i;
    if (c.cjOut > 256) {
      EXPECT_EQ(out[256], 0xAB) << "written past the list";
    }
  }

  struct SetCase {
    const char* what;
    ULONG cjIn, sizeField, flags, chosen, count, cjOut;
    ULONG result;
    USHORT bit;  // what the BIOS is told (0: not asked to set)
  };
  // The request holds the index of an entry and the count the caller saw. The driver asks for the
  // list again, and only if the count still matches and the index lies inside does it set the
  // option. Index 2 of the mask 7 is bit 2, so the BIOS is told 4; index 0 gives 1.
  const SetCase sets[] = {
      {"the third entry", 256, 256, 1, 2, 3, 8, 0, 4},
      {"the first entry", 256, 256, 1, 0, 3, 8, 0, 1},
      {"an index past the list", 256, 256, 1, 3, 3, 8, 2, 0},
      {"a count that is not the list's", 256, 256, 1, 0, 2, 8, 2, 0},
      {"flag bit 0 clear", 256, 256, 0, 0, 3, 8, 2, 0},
      {"size field short", 256, 252, 1, 0, 3, 8, 2, 0},
      {"payload short", 252, 256, 1, 0, 3, 8, 3, 0},
      {"output short", 256, 256, 1, 0, 3, 4, 4, 0},
  };
  mp_.bios_answer = MP_VIDEO_BIOS_CALL{};
  // Mask 7 with bit 1 chosen: three options, the list that the rows refer to.
  mp_.bios_answer.usCx = 0x0107;
  for (const SetCase& c : sets) {
    SCOPED_TRACE(c.what);
    mp_.bios_asked.clear();
    std::vector<ULONG> in{16, DRVREQ_DAL_SET256, 0, 0};
    in.resize(4 + 256 / 4);
    // Payload dwords: the size first, then the flags in the third, the chosen index in the fourth
    // and the count in the fifth. The second is left 0.
    in[4] = c.sizeField, in[6] = c.flags, in[7] = c.chosen, in[8] = c.count;
    std::vector<BYTE> out(c.cjOut, 0xAB);
    ASSERT_EQ(Esc(0x7306, &in, &out, TRUE, 16 + c.cjIn), c.result);
    // A set takes two BIOS calls, the query and then the change with 0x9100. A single call means
    // that the driver read the list and rejected the choice, and none that it stopped earlier.
    const bool setAsked = mp_.bios_asked.size() == 2 && mp_.bios_asked[1].usBx == 0x9100;
    EXPECT_EQ(setAsked, c.bit != 0);
    if (setAsked) {
      EXPECT_EQ(mp_.bios_asked[1].usCx, c.bit);
    }
    // An index or count that does not fit is a refusal with an answer: the 8-byte output is
    // written with status 2. The rows with a wrong size field or a cleared flag are not checked
    // for it.
    if (c.result == 0 || (c.result == 2 && c.sizeField == 256 && c.flags)) {
      EXPECT_EQ(D(out, 0), 8u);
      EXPECT_EQ(D(out, 1), c.result);
    }
  }
}

// Theater mode: the miniport's record read and changed, the driver's copy kept, the feature's gates.
TEST_F(EscapeTest, TheaterModeFollowsTheMiniportsRecord) {
  // The flags go in the second payload dword and the other fields stay 0. This helper is also used
  // after each set, because the mask the driver keeps can be seen only in the answer to a get.
  auto Get = [&](ULONG flags, std::vector<BYTE>* out) {
    std::vector<ULONG> in{16, DRVREQ_GET_DISPLAY_STATE, 0, 0, 32, flags, 0, 0, 0, 0, 0, 0};
    return Esc(0x7306, &in, out);
  };
  // The payload's dwords are size, flags, mode, mask, saved settings and theater word. cj is the
  // size told to the driver, and the vector keeps its full 32 bytes even when 31 are announced.
  auto Set = [&](ULONG flags, ULONG mode, ULONG mask, ULONG saved, ULONG word, ULONG cj = 32) {
    std::vector<ULONG> in{16, DRVREQ_SET_DISPLAY_STATE, 0, 0, 32, flags, mode, mask, saved, word, 0, 0};
    return Esc(0x7306, &in, nullptr, TRUE, 16 + cj);
  };
  auto SetsSent = [&] {
    return std::count_if(mp_.sent.begin(), mp_.sent.end(),
                         [](const auto& e) { return e.first == IOCTL_MP_SET_THEATER_MODE; });
  };
  // Without the adapter's feature: the get says "nothing" and both refuse.
  std::vector<BYTE> out(32, 0xAB);
  EXPECT_EQ(Get(0, &out), 2u);
  // The refusal still writes the record, apart from the second dword, which keeps the caller's
  // bytes. The mask shown is 7 before a set has given another.
  EXPECT_EQ(D(out, 0), 32u);
  EXPECT_EQ(D(out, 1), 0xABABABABu);
  EXPECT_EQ(D(out, 2), 0u);
  EXPECT_EQ(D(out, 3), 7u);
  EXPECT_EQ(D(out, 4), 0u);
  EXPECT_EQ(D(out, 5), 0u);
  EXPECT_EQ(Set(1, 1, 0, 5, 6), 2u);

  // This adapter flag offers theater mode. The option word set next takes it away for reading
  // only.
  p()->flAdapter = 0x200000;
  p()->aflDriverOptions[3] = 0x800000;  // switched off for the get only
  EXPECT_EQ(Get(0, &out), 2u);
  p()->aflDriverOptions[3] = 0;

  mp_.theater = MP_THEATER_MODE{32, 0, 5, 0, 17, 9, {0, 0}};
  ASSERT_EQ(Get(0, &out), 0u);
  EXPECT_EQ(D(out, 2), 5u);
  EXPECT_EQ(D(out, 4), 17u);
  EXPECT_EQ(D(out, 5), 9u);

  struct Case {
    const char* what;
    ULONG flags, mode, mask, saved, word;
    ULONG cj;
    bool readFails, setFails;
    ULONG result;
    long sets;             // set requests sent to the miniport
    ULONG modeAfter;       // the miniport's mode bits afterwards
    ULONG maskAfter;       // the mask the next get reports (the driver's copy)
  };
  // The rows form one sequence, since the miniport's mode and the driver's mask carry over.
  // Starting from mode 5, row one sets 1. In row three 7 with the bits of mask 6 cleared is 1,
  // which is already set, so nothing is sent and the kept mask stays 0. Row four keeps mask 2, and
  // the refused row five must not replace it by 4. Moving or removing a row changes what the later
  // ones should expect.
  const Case cases[] = {
      {"turned on", 1, 1, 0, 17, 9, 32, false, false, 0, 1, 1, 0},
      {"asked for what is set", 1, 1, 0x4, 17, 9, 32, false, false, 0, 0, 1, 0},
      {"masked bits cleared before the compare", 3, 7, 6, 17, 9, 32, false, false, 0, 0, 1, 0},
      {"turned off with a mask kept", 1, 0, 2, 17, 9, 32, false, false, 0, 1, 0, 2},
      {"the miniport refuses: the copy is restored", 1, 1, 4, 17, 9, 32, false, true, 1, 1, 0, 2},
      {"neither set nor follow", 0, 1, 0, 17, 9, 32, false, false, 1, 0, 0, 2},
      {"follow while theater mode is off", 8, 0, 0, 0, 0, 32, false, false, 1, 0, 0, 2},
      {"follow a failed read", 8, 0, 6, 0, 0, 32, true, false, 0, 0, 0, 6},
      {"one byte short", 1, 1, 0, 17, 9, 31, false, false, 3, 0, 0, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    mp_.theater_read_fails = c.readFails;
    mp_.theater_set_fails = c.setFails;
    mp_.sent.clear();
    EXPECT_EQ(Set(c.flags, c.mode, c.mask, c.saved, c.word, c.cj), c.result);
    EXPECT_EQ(SetsSent(), c.sets);
    // Both failures are switched off before the check, because the get that follows reads the
    // miniport's record too.
    mp_.theater_read_fails = false;
    mp_.theater_set_fails = false;
    EXPECT_EQ(mp_.theater.ulTheaterMode, c.modeAfter);
    EXPECT_EQ(mp_.theater.ulTheaterWord, 9u) << "the theater word is the miniport's";
    ASSERT_EQ(Get(0, &out), 0u);
    EXPECT_EQ(D(out, 3), c.maskAfter);
  }
  // Following the miniport: theater mode on and values changed behind the driver's back.
  mp_.theater = MP_THEATER_MODE{32, 0, 1, 0, 33, 9, {0, 0}};
  // Flag 8 takes over what the miniport holds. The mask 5 is kept at the same time, so a later get
  // with flag 2 shows mode 1 without the bits 5, which is 0, and the saved settings 33 that were
  // changed meanwhile.
  EXPECT_EQ(Set(8, 0, 5, 0, 0), 0u);
  ASSERT_EQ(Get(2, &out), 0u);
  EXPECT_EQ(D(out, 2), 0u) << "bit 0 masked by the kept mask 5";
  EXPECT_EQ(D(out, 3), 5u);
  EXPECT_EQ(D(out, 4), 33u);
  EXPECT_EQ(Set(8, 0, 5, 0, 0), 0u) << "unchanged";
  p()->flAdapter = 0;
}

// Processor, memory and chip identity from the PDEV and the adapter record.
TEST_F(EscapeTest, AdapterAndChipInfoTellTheBoardsIdentity) {
  auto adapter = std::make_unique<MP_SHARED_ADAPTER>();
  // 64 megabytes. The adapter record counts in bytes and the answer in megabytes, so the expected
  // dword is 64.
  adapter->ullMemorySize = 64ull << 20;
  adapter->ulPageSize = 0x1000;
  adapter->ulLibraryParam12 = 0x12;
  adapter->usMemoryClock = 200, adapter->usEngineClock = 166;
  adapter->usSubsystemId = 0x0A21, adapter->usSubsystemVendorId = 0x1234;
  p()->pCaps = caps_;
  p()->flCpu = 0x11;
  // The processor words are global and shared with other tests, so their old content is kept here
  // and put back at the end.
  const ULONG cpuBefore[MP_PROCESSOR_INFO_DWORDS] = {g_aulProcessorInfo[0], g_aulProcessorInfo[1], g_aulProcessorInfo[2],
                                                     g_aulProcessorInfo[3], g_aulProcessorInfo[4]};
  const ULONG cpu[MP_PROCESSOR_INFO_DWORDS] = {0x7011, 0x80050033, 0xC2, 0x39000, 0x6D8};
  std::memcpy(g_aulProcessorInfo, cpu, sizeof cpu);
  p()->ulDeviceId = 0x5157;
  p()->ulChipFamily = 3, p()->ulDriverValue = 9, p()->ulStat2 = 2, p()->ulStat47 = 47;
  struct Case {
    const char* what;
    ULONG code;
    bool adapter;
    ULONG caps4;
    const char* memoryCode;
    ULONG cjIn, cjOut;
    ULONG result;
    std::vector<ULONG> want;  // the record's first dwords
    ULONG cpu2 = 0x22;        // the processor copy-routine bits
  };
  // The adapter info repeats four of the five processor words, from 0x80050033 on, and only when
  // the copy-routine bits include 0x20: with 0x22 they are shown, with 0x02 they are 0. In the
  // chip info the two clocks share a dword, 200 in the upper half and 166 in the lower. A memory
  // type that is unknown or does not apply gives 0 and clears bit 0 of the present word, 0x7E
  // instead of 0x7F.
  const Case cases[] = {
      {"adapter info: the processor words after the feature word", DRVREQ_GET_ADAPTER_INFO, true, 0, "DGD1", 0, 64, 0,
       {64, 0x22, 0x11, 0x80050033, 0xC2, 0x39000, 0x6D8, 0x1000, 64}},
      {"adapter info of a processor without the words", DRVREQ_GET_ADAPTER_INFO, true, 0, "DGD1", 0, 64, 0,
       {64, 0x02, 0x11, 0, 0, 0, 0, 0x1000, 64}, 0x02},
      {"chip info, first generation, typed memory", DRVREQ_GET_CHIP_INFO, true, 0x800000, "DGD1", 0, 64, 0,
       {64, 0x7F, 0x7E555157, 3, 9, 2, 256, 0x12, (200u << 16) | 166, 0x0A211234, 47, 1}},
      {"chip info, second generation, unknown memory", DRVREQ_GET_CHIP_INFO, true, 0x1000000, "XXXX", 0, 64, 0,
       {64, 0x7E, 0x7E555157, 3, 9, 2, 0, 0x12, (200u << 16) | 166, 0x0A211234, 47, 2}},
      {"chip info, 3D-module generation without a memory type", DRVREQ_GET_CHIP_INFO, true, 0x18, "DGD1", 0, 64, 0,
       {64, 0x7E, 0x7E555157, 3, 9, 2, 0, 0x12, (200u << 16) | 166, 0x0A211234, 47, 3}},
      {"no adapter record", DRVREQ_GET_CHIP_INFO, false, 0, "DGD1", 0, 64, 1, {}},
      {"63 bytes", DRVREQ_GET_ADAPTER_INFO, true, 0, "DGD1", 0, 63, 4, {}},
      {"65 bytes", DRVREQ_GET_CHIP_INFO, true, 0, "DGD1", 0, 65, 4, {}},
      {"a payload", DRVREQ_GET_CHIP_INFO, true, 0, "DGD1", 4, 64, 3, {}},
      {"a payload and no output", DRVREQ_GET_ADAPTER_INFO, true, 0, "DGD1", 4, 0, 3, {}},
      {"no output", DRVREQ_GET_ADAPTER_INFO, true, 0, "DGD1", 0, 0, 6, {}},
      {"no output of the right size", DRVREQ_GET_ADAPTER_INFO, true, 0, "DGD1", 0, 60, 4, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    p()->pAdapter = c.adapter ? adapter.get() : nullptr;
    p()->flCpu2 = c.cpu2;
    caps_[4] = c.caps4;
    // Four characters go into a dword as they stand, without a terminator, so a row's memory name
    // must have at least four.
    std::memcpy(&adapter->ulAsicValue, c.memoryCode, 4);
    std::vector<ULONG> in{16, c.code, 0, 0};
    if (c.cjIn) in.push_back(0);
    std::vector<BYTE> out(c.cjOut, 0xAB);
    if (!Served(&in, &out, c.result)) continue;
    // Dwords a row does not list must be 0, so the end of the 64-byte record is checked as well as
    // its start.
    for (ULONG w = 0; w < 16; ++w) EXPECT_EQ(D(out, w), w < c.want.size() ? c.want[w] : 0u) << "dword " << w;
  }
  std::memcpy(g_aulProcessorInfo, cpuBefore, sizeof cpuBefore);
  p()->pAdapter = nullptr;
  p()->pCaps = nullptr;
}

// A dirty rectangle from a caller is held to the desktop; an empty one marks nothing.
TEST_F(EscapeTest, DirtyRectanglesAreHeldToTheDesktop) {
  primary_.cx = 1024, primary_.cy = 768;
  p()->pPrimary = &primary_;
  p()->cxMode = 1024, p()->cyMode = 768;
  struct Case {
    const char* name;
    RECTL in;
    bool dirty;
    RECTL marked;
  };
  // The rectangle is clipped to 1024 x 768 first, and what is empty then marks nothing: (-5, -7,
  // 2000, 900) becomes the whole desktop, while one from x = 1100 on has nothing left. The request
  // answers 0 in each of these rows, so a caller cannot tell from the result whether something was
  // marked.
  const Case cases[] = {
      {"inside", {10, 20, 30, 40}, true, {10, 20, 30, 40}},
      {"past every edge", {-5, -7, 2000, 900}, true, {0, 0, 1024, 768}},
      {"empty", {30, 20, 30, 40}, false, {}},
      {"inverted", {30, 40, 10, 20}, false, {}},
      {"wholly off the desktop", {1100, 10, 1200, 20}, false, {}},
  };
  for (const Case& c : cases) {
    // A mark left by the previous row would merge with this one or hide that nothing was added, so
    // each row starts without one.
    vClearDirty(p());
    std::vector<ULONG> in{16, DRVREQ_ADD_DIRTY_RECT, 0, 0, 24, 0, ULONG(c.in.left), ULONG(c.in.top), ULONG(c.in.right),
                          ULONG(c.in.bottom)};
    EXPECT_EQ(Esc(0x7306, &in, nullptr), 0u) << c.name;
    EXPECT_EQ(p()->bDirty != FALSE, c.dirty) << c.name;
    if (c.dirty) {
      EXPECT_EQ(p()->rclDirty.left, c.marked.left) << c.name;
      EXPECT_EQ(p()->rclDirty.top, c.marked.top) << c.name;
      EXPECT_EQ(p()->rclDirty.right, c.marked.right) << c.name;
      EXPECT_EQ(p()->rclDirty.bottom, c.marked.bottom) << c.name;
    }
  }
  p()->pPrimary = nullptr;
}

// The option words read and written by mask; the payload's size is checked after the output's.
TEST_F(EscapeTest, DriverFlagsByMask) {
  // The four words become 0x100, 0x200, 0x400 and 0x800, so a word read from or written to the
  // wrong place shows by its value.
  for (ULONG w = 0; w < 4; ++w) p()->aflDriverOptions[w] = 0x100u << w;
  struct Case {
    const char* name;
    ULONG code;
    ULONG cjPayload;  // 0: none
    ULONG mask;
    ULONG cjOut;
    ULONG result;
    std::vector<ULONG> out;      // the output's first seven dwords after the call (0xABABABAB untouched)
    std::vector<ULONG> options;  // the option words after the call
  };
  constexpr ULONG U = 0xABABABAB;
  // Bit n of the mask stands for option word n + 1, found in dword 2 + n of the record. Mask 5
  // reads words 1 and 3 and leaves the places of the others, and dword 1, as the caller had them.
  // Mask 0xA writes words 2 and 4 with 0x22 and 0x44. In the row where payload and output are both
  // 60 bytes the answer is 4, which shows that the output is checked first.
  const Case cases[] = {
      {"read words 1 and 3", DRVREQ_GET_DRIVER_FLAGS, 64, 0x5, 64, 0, {64, U, 0x100, U, 0x400, U, U},
       {0x100, 0x200, 0x400, 0x800}},
      {"read all and the fifth", DRVREQ_GET_DRIVER_FLAGS, 64, 0x1F, 64, 0, {64, U, 0x100, 0x200, 0x400, 0x800, 0},
       {0x100, 0x200, 0x400, 0x800}},
      {"read, 60-byte output before a bad payload", DRVREQ_GET_DRIVER_FLAGS, 60, 0x1, 60, 4, {U, U, U, U, U, U, U},
       {0x100, 0x200, 0x400, 0x800}},
      {"read, 60-byte payload", DRVREQ_GET_DRIVER_FLAGS, 60, 0x1, 64, 3, {U, U, U, U, U, U, U},
       {0x100, 0x200, 0x400, 0x800}},
      {"read, no payload", DRVREQ_GET_DRIVER_FLAGS, 0, 0x1, 64, 5, {U, U, U, U, U, U, U}, {0x100, 0x200, 0x400, 0x800}},
      {"write words 2 and 4", DRVREQ_SET_DRIVER_FLAGS, 64, 0xA, 0, 0, {}, {0x100, 0x22, 0x400, 0x44}},
      {"write, 68-byte payload", DRVREQ_SET_DRIVER_FLAGS, 68, 0xF, 0, 3, {}, {0x100, 0x200, 0x400, 0x800}},
  };
  for (const Case& c : cases) {
    for (ULONG w = 0; w < 4; ++w) p()->aflDriverOptions[w] = 0x100u << w;
    std::vector<ULONG> in{16, c.code, 0, 0};
    if (c.cjPayload) {
      std::vector<ULONG> body(c.cjPayload / 4, 0);
      body[0] = c.cjPayload;
      body[1] = c.mask;
      // The words offered are 0x11, 0x22, 0x33 and 0x44, different from the values the PDEV holds.
      for (ULONG w = 0; w < 4; ++w) body[2 + w] = 0x11u * (w + 1);
      in.insert(in.end(), body.begin(), body.end());
    }
    std::vector<BYTE> out(c.cjOut, 0xAB);
    EXPECT_EQ(Esc(0x7306, &in, c.cjOut ? &out : nullptr), c.result) << c.name;
    for (size_t i = 0; i < c.out.size(); ++i) EXPECT_EQ(D(out, ULONG(i)), c.out[i]) << c.name << ", dword " << i;
    for (ULONG w = 0; w < 4; ++w) EXPECT_EQ(p()->aflDriverOptions[w], c.options[w]) << c.name << ", word " << w + 1;
  }
}

TEST_F(EscapeTest, FeaturesTellAWorkstationBoard) {
  ULONG caps[8] = {};
  p()->pCaps = caps;
  std::vector<ULONG> in{16, DRVREQ_GET_FEATURES, 0, 0};
  // Bit 0x4000 of capability word 1 makes the board a workstation board, shown in the third dword.
  // Both values are tried so that the dword is seen to change.
  for (ULONG caps1 : {0u, 0x4000u}) {
    caps[1] = caps1;
    // Four bytes more than the 96-byte record: a larger output is accepted, and its end must keep
    // the fill.
    std::vector<BYTE> out(100, 0xAB);
    ASSERT_EQ(Esc(0x7306, &in, &out), 0u);
    EXPECT_EQ(D(out, 0), 96u);
    EXPECT_EQ(D(out, 1), 1u);
    EXPECT_EQ(D(out, 2), caps1 ? 1u : 0u);
    EXPECT_EQ(D(out, 23), 0u);
    EXPECT_EQ(out[96], 0xAB) << "written past its record";
  }
  std::vector<BYTE> small(92, 0xAB);
  EXPECT_EQ(Esc(0x7306, &in, &small), 4u);
  EXPECT_EQ(small[0], 0xAB);
  EXPECT_EQ(Esc(0x7306, &in, nullptr), 6u);
  p()->pCaps = nullptr;
}

// The "TrackRotation" word: read and written through the miniport, whose refusal is 6.
TEST_F(EscapeTest, TheTrackRotationWordGoesThroughTheMiniport) {
  struct Case {
    const char* name;
    std::vector<ULONG> in;
    ULONG cjOut;
    bool client;  // the miniport has the word's client event
    ULONG result;
    ULONG word_after;
    ULONG out1;  // the output's second dword (0xABABABAB untouched)
  };
  constexpr ULONG U = 0xABABABAB;
  // The value written is 0 and the miniport starts with 1, so word_after tells whether the write
  // arrived. A write must have a payload of 24 bytes and a size field that says 24; each is made
  // wrong on its own. Without the client event both directions answer 6.
  const Case cases[] = {
      {"read", {16, DRVREQ_GET_MINIPORT_WORD, 0, 0}, 24, true, 0, 1, 1},
      {"read, 20-byte output", {16, DRVREQ_GET_MINIPORT_WORD, 0, 0}, 20, true, 4, 1, U},
      {"read, a payload", {16, DRVREQ_GET_MINIPORT_WORD, 0, 0, 0}, 24, true, 3, 1, U},
      {"read, no client", {16, DRVREQ_GET_MINIPORT_WORD, 0, 0}, 24, false, 6, 1, U},
      {"write", {16, DRVREQ_SET_MINIPORT_WORD, 0, 0, 24, 0, 0, 0, 0, 0}, 0, true, 0, 0, U},
      {"write, size field 20", {16, DRVREQ_SET_MINIPORT_WORD, 0, 0, 20, 0, 0, 0, 0, 0}, 0, true, 3, 1, U},
      {"write, 20-byte payload", {16, DRVREQ_SET_MINIPORT_WORD, 0, 0, 24, 0, 0, 0, 0}, 0, true, 3, 1, U},
      {"write, with an output", {16, DRVREQ_SET_MINIPORT_WORD, 0, 0, 24, 0, 0, 0, 0, 0}, 8, true, 4, 1, U},
      {"write, no client", {16, DRVREQ_SET_MINIPORT_WORD, 0, 0, 24, 0, 0, 0, 0, 0}, 0, false, 6, 1, U},
  };
  for (const Case& c : cases) {
    mp_.track_rotation = 1;
    mp_.track_rotation_client = c.client;
    std::vector<ULONG> in = c.in;
    std::vector<BYTE> out(c.cjOut, 0xAB);
    EXPECT_EQ(Esc(0x7306, &in, c.cjOut ? &out : nullptr), c.result) << c.name;
    EXPECT_EQ(mp_.track_rotation, c.word_after) << c.name;
    if (c.cjOut >= 8) {
      EXPECT_EQ(D(out, 1), c.out1) << c.name;
    }
  }
  // This request has no buffers at all and is turned into one miniport request, so the count is
  // checked as well as the code.
  std::vector<ULONG> notify{16, DRVREQ_MINIPORT_NOTIFY, 0, 0};
  mp_.sent.clear();
  EXPECT_EQ(Esc(0x7306, &notify, nullptr), 0u);
  ASSERT_EQ(mp_.sent.size(), 1u);
  EXPECT_EQ(mp_.sent[0].first, IOCTL_MP_WRITE_3D_DEFAULTS);
}

// The capability and primary-surface requests take a payload that is present but 0 bytes long: a header
// with nothing after it. Each at and around its sizes; a refusal writes nothing.
TEST_F(EscapeTest, EmptyPayloadRequestsAtAndAroundTheirSizes) {
  ULONG* caps = caps_;
  p()->pCaps = caps;
  ALLOC_RECORD& video = upright_;
  // Any offset but 0 would do. With offset 0 the primary-surface request answers 1, as another
  // test shows, and the row that should be served would fail.
  video.ulDisplayOffset = 0x10000;
  primary_.pAlloc = &video;
  p()->pPrimary = &primary_;
  struct Case {
    const char* name;
    ULONG code;
    ULONG cjPayload;
    ULONG cjOut;  // 0: no output
    ULONG result;
  };
  // Both outputs must have their exact size: 68 bytes for the 64-byte capabilities are refused
  // just as 60 are.
  const Case cases[] = {
      {"caps", DRVREQ_GET_CAPS, 0, 64, 0},
      {"caps, 4-byte payload", DRVREQ_GET_CAPS, 4, 64, 3},
      {"caps, no output", DRVREQ_GET_CAPS, 0, 0, 6},
      {"caps, 60-byte output", DRVREQ_GET_CAPS, 0, 60, 4},
      {"caps, 68-byte output", DRVREQ_GET_CAPS, 0, 68, 4},
      {"primary surface", DRVREQ_GET_PRIMARY_SURFACE, 0, 96, 0},
      {"primary surface, 4-byte payload", DRVREQ_GET_PRIMARY_SURFACE, 4, 96, 3},
      {"primary surface, no output", DRVREQ_GET_PRIMARY_SURFACE, 0, 0, 6},
      {"primary surface, 92-byte output", DRVREQ_GET_PRIMARY_SURFACE, 0, 92, 4},
      {"primary surface, 100-byte output", DRVREQ_GET_PRIMARY_SURFACE, 0, 100, 4},
  };
  for (const Case& c : cases) {
    std::vector<ULONG> in{16, c.code, 0, 0};
    in.resize(4 + c.cjPayload / 4);
    std::vector<BYTE> out(c.cjOut, 0xAB);
    EXPECT_EQ(Esc(0x7306, &in, c.cjOut ? &out : nullptr), c.result) << c.name;
    if (c.result) {
      EXPECT_TRUE(Untouched(out)) << c.name << ": written";
    } else {
      EXPECT_EQ(D(out, 0), c.cjOut) << c.name;
    }
  }
  p()->pCaps = nullptr;
  p()->pPrimary = nullptr;
}

TEST_F(EscapeTest, CapsTellSplitAndTheWorkstationThreeDBoard) {
  ULONG* caps = caps_;
  p()->pCaps = caps;
  struct Case {
    const char* name;
    ULONG status, cap1, cap4, cap5;
    ULONG bits;
  };
  // The bits add up from separate conditions. A split desktop gives 1. A workstation board of the
  // 3D-module generation gives 2, and only then count 0x800 in word 5 as 4 and 0x10000000 in word
  // 1 as 8. With rows split and all of these set the result is 1 + 2 + 4 + 8 = 0xF; without the
  // generation bit the extras give nothing.
  const Case cases[] = {
      {"nothing", 0, 0, 0, 0, 0},
      {"split columns", PDEV_SPLIT_COLUMNS, 0, 0, 0, 1},
      {"split rows", PDEV_SPLIT_ROWS, 0, 0, 0, 1},
      {"workstation, 3D-module generation", 0, 0x4000, CAP4_MODULE_3D, 0, 2},
      {"workstation, other generation: no extras either", 0, 0x10004000, 0, 0x800, 0},
      {"3D-module generation, not a workstation", 0, 0x10000000, CAP4_MODULE_3D, 0x800, 0},
      {"workstation, 3D-module generation, both extras", PDEV_SPLIT_ROWS, 0x10004000, CAP4_MODULE_3D, 0x800, 0xF},
      {"workstation, 3D-module generation, word 5 extra", 0, 0x4000, CAP4_MODULE_3D, 0x800, 6},
  };
  for (const Case& c : cases) {
    p()->flStatus = PDEV_HW_USABLE | c.status;
    caps[1] = c.cap1;
    caps[4] = c.cap4;
    caps[5] = c.cap5;
    std::vector<ULONG> in{16, DRVREQ_GET_CAPS, 0, 0};
    std::vector<BYTE> out(64, 0xAB);
    ASSERT_EQ(Esc(0x7306, &in, &out), 0u) << c.name;
    EXPECT_EQ(D(out, 0), 64u) << c.name;
    EXPECT_EQ(D(out, 1), 1u) << c.name;
    EXPECT_EQ(D(out, 2), c.bits) << c.name;
    for (ULONG i = 3; i < 16; ++i) EXPECT_EQ(D(out, i), 0u) << c.name << ", dword " << i;
  }
  p()->flStatus = PDEV_HW_USABLE;
  p()->pCaps = nullptr;
}

// The primary's video memory (a screen its controllers turn is enabled for real in the life test).
TEST_F(EscapeTest, PrimarySurfaceIsTheOneTheControllersShow) {
  // Gives the record a real address for its pvCpu field. The test compares the address and does
  // not use the memory.
  BYTE esc_primary_bits[16] = {};
  ALLOC_RECORD& upright = upright_;
  upright.ulDisplayOffset = 0x20000;
  upright.pvCpu = esc_primary_bits;
  upright.hSurface = 0x31;
  upright.lPitch = 8192;
  primary_.pAlloc = &upright;
  struct Case {
    const char* name;
    ULONG orientation;
    ULONG upright_flags;
    ULONG upright_offset;
    bool primary;
    ULONG result;
    const ALLOC_RECORD* shown;
    ULONG present, tiling;
  };
  // A tiled surface adds 16 to the present word, 31 instead of 15, and says the kind in ulTiling.
  // When both kinds are flagged the answer is 2. A missing primary and an offset of 0 both answer
  // 1 and leave the output alone.
  const Case cases[] = {
      {"untiled", 0, 0, 0x20000, true, 0, &upright, 15, 0},
      {"tiling kind 1", 0, ALLOC_TILED_1, 0x20000, true, 0, &upright, 31, 1},
      {"tiling kind 2", 0, ALLOC_TILED_2, 0x20000, true, 0, &upright, 31, 2},
      {"both kinds: 2 wins", 0, ALLOC_TILED_1 | ALLOC_TILED_2, 0x20000, true, 0, &upright, 31, 2},
      {"shadow rotation: the primary", ORIENT_SHADOW_ON, 0, 0x20000, true, 0, &upright, 15, 0},
      {"offset 0", 0, 0, 0, true, 1, nullptr, 0, 0},
      {"no primary", 0, 0, 0x20000, false, 1, nullptr, 0, 0},
  };
  for (const Case& c : cases) {
    p()->flOrientation = c.orientation;
    upright.flFlags = c.upright_flags;
    upright.ulDisplayOffset = c.upright_offset;
    p()->pPrimary = c.primary ? &primary_ : nullptr;
    std::vector<ULONG> in{16, DRVREQ_GET_PRIMARY_SURFACE, 0, 0};
    std::vector<BYTE> out(96, 0xAB);
    ASSERT_EQ(Esc(0x7306, &in, &out), c.result) << c.name;
    if (!c.shown) {
      EXPECT_TRUE(Untouched(out)) << c.name << ": written";
      continue;
    }
    DRVREQ_PRIMARY_SURFACE s;
    std::memcpy(&s, out.data(), sizeof s);
    EXPECT_EQ(s.cjSize, 96u) << c.name;
    EXPECT_EQ(s.flPresent, c.present) << c.name;
    EXPECT_EQ(s.ulOffset, c.shown->ulDisplayOffset) << c.name;
    EXPECT_EQ(s.pvCpu, c.shown->pvCpu) << c.name;
    EXPECT_EQ(s.hSurface, c.shown->hSurface) << c.name;
    EXPECT_EQ(s.lPitch, c.shown->lPitch) << c.name;
    EXPECT_EQ(s.ulTiling, c.tiling) << c.name;
  }
  p()->flOrientation = 0;
  p()->pPrimary = nullptr;
}

// The display-event family: a 20-byte output or nothing is written, the BIOS is asked once per PDEV, and
// each reported event bit is acknowledged in its register while the connection state stays.
TEST_F(EscapeTest, EventStatusReportsAndAcknowledgesTheEventBits) {
  ULONG* caps = caps_;
  ULONG* esc_regs = regs_;
  p()->pCaps = caps;
  p()->pulRegisters = esc_regs;
  // With output set to false the driver gets a null output, and the returned vector is then empty.
  // The result and the buffer come back together because most steps need both.
  auto Read = [&](ULONG cjOut, bool output = true) {
    std::vector<ULONG> in{16, DRVREQ_GET_EVENT_STATUS, 0, 0};
    std::vector<BYTE> out(cjOut, 0xAB);
    const ULONG r = Esc(0x7306, &in, output ? &out : nullptr);
    return std::make_pair(r, out);
  };
  // Without the BIOS event feature: the empty record, the chip untouched.
  esc_regs[10] = 0x2;
  auto [r0, out0] = Read(20);
  ASSERT_EQ(r0, 0u);
  EXPECT_EQ(D(out0, 0), 20u);
  for (ULONG i = 1; i < 5; ++i) EXPECT_EQ(D(out0, i), 0u) << i;
  EXPECT_EQ(esc_regs[10], 0x2u);
  EXPECT_TRUE(mp_.bios_asked.empty());

  caps[1] = 0x40000000;
  // No output and one that is too small are both answered with 4 in this request, where most
  // others answer 6 for a missing one.
  for (ULONG small : {0u, 4u, 8u, 19u}) {
    auto [r, out] = Read(small, small != 0);
    EXPECT_EQ(r, 4u) << small;
    EXPECT_TRUE(Untouched(out)) << small << ": written";
  }
  EXPECT_EQ(esc_regs[10], 0x2u) << "a refused read acknowledges nothing";
  EXPECT_TRUE(mp_.bios_asked.empty());

  // Six event bits are raised together with the connection bit 0x800 and a bit that is not
  // reported. The answer's fourth dword shows the six as 0x3F. Afterwards the register still holds
  // 0x800 and 0x100, so exactly the reported ones were cleared.
  esc_regs[10] = 0x2 | 0x800 | 0x1 | 0x80 | 0x40 | 0x20 | 0x10 | 0x100;  // 0x100 is no event of ours
  esc_regs[9] = 0xF5;
  esc_regs[8] = (1u << 23) | (5u << 20) | (1u << 19) | 0x3;
  auto [r1, out1] = Read(24);
  ASSERT_EQ(r1, 0u);
  EXPECT_EQ(D(out1, 0), 20u);
  EXPECT_EQ(D(out1, 1), 0x10u | 0x2 | 0x20 | 0x4 | (5u << 6));
  EXPECT_EQ(D(out1, 2), 0x5u << 16);
  EXPECT_EQ(D(out1, 3), 0x3Fu);
  EXPECT_EQ(D(out1, 4), 0x5u);
  EXPECT_EQ(out1[20], 0xAB) << "written past its record";
  EXPECT_EQ(esc_regs[10], 0x800u | 0x100) << "the connection and foreign bits stay";
  // In register 8 the bits 23 and 19 are cleared, and the field in bits 20 to 22 and the low bits
  // stay. The acknowledgement must not write the whole register back as 0.
  EXPECT_EQ(esc_regs[8], (5u << 20) | 0x3);
  ASSERT_EQ(mp_.bios_asked.size(), 1u);
  EXPECT_EQ(mp_.bios_asked[0].usAx, 0xA08F);
  EXPECT_EQ(mp_.bios_asked[0].usBx, 0x1200);

  // A disconnection: the event reported, the connection bit clear; the BIOS is not asked again.
  esc_regs[10] = 0x2;
  // The count of BIOS calls is still 1 after this second served read, so the first answer has been
  // kept by the driver.
  auto [r2, out2] = Read(20);
  ASSERT_EQ(r2, 0u);
  EXPECT_EQ(D(out2, 1), 0x10u);
  EXPECT_EQ(D(out2, 3), 0x2u);
  EXPECT_EQ(esc_regs[10], 0u);
  EXPECT_EQ(mp_.bios_asked.size(), 1u);

  // Hardware not usable: the empty record.
  p()->flStatus = 0;
  // The event bit is set again to show that it is neither reported nor cleared while the hardware
  // is not usable.
  esc_regs[10] = 0x2;
  auto [r3, out3] = Read(20);
  ASSERT_EQ(r3, 0u);
  EXPECT_EQ(D(out3, 3), 0u);
  EXPECT_EQ(esc_regs[10], 0x2u);
  p()->flStatus = PDEV_HW_USABLE;
  p()->pCaps = nullptr;
  p()->pulRegisters = nullptr;
}

TEST_F(EscapeTest, DisplayStatusFromTheBiosAndRegisterZero) {
  ULONG* esc_regs = regs_;
  p()->pulRegisters = esc_regs;
  struct Case {
    const char* name;
    bool usable;
    USHORT bx;
    ULONG reg0;
    ULONG cjOut;
    ULONG result, flags;
    bool asks_bios;
  };
  // Two sources make up the flags: bit 0 of the BIOS's bx gives 0x20 and bit 4 of register 0 gives
  // 0x4, so both together are 0x24. Unusable hardware is not an error: the request answers 0 with
  // an empty record and does not ask the BIOS.
  const Case cases[] = {
      {"nothing set", true, 0, 0, 20, 0, 0, true},
      {"BIOS bit", true, 0x0001, 0, 20, 0, 0x20, true},
      {"BIOS other byte", true, 0x0100, 0, 20, 0, 0, true},
      {"register 0 bit 4", true, 0, 0x10, 20, 0, 0x4, true},
      {"both", true, 0x0001, 0x10, 32, 0, 0x24, true},
      {"not usable", false, 0x0001, 0x10, 20, 0, 0, false},
      {"16-byte output", true, 0x0001, 0x10, 16, 4, 0, false},
      {"no output", true, 0x0001, 0x10, 0, 4, 0, false},
  };
  for (const Case& c : cases) {
    p()->flStatus = c.usable ? PDEV_HW_USABLE : 0;
    mp_.bios_answer = {};
    mp_.bios_answer.usBx = c.bx;
    mp_.bios_asked.clear();
    esc_regs[0] = c.reg0;
    std::vector<ULONG> in{16, DRVREQ_GET_DISPLAY_STATUS, 0, 0};
    std::vector<BYTE> out(c.cjOut, 0xAB);
    EXPECT_EQ(Esc(0x7306, &in, c.cjOut ? &out : nullptr), c.result) << c.name;
    EXPECT_EQ(!mp_.bios_asked.empty(), c.asks_bios) << c.name;
    if (c.result) {
      EXPECT_TRUE(Untouched(out)) << c.name << ": written";
      continue;
    }
    EXPECT_EQ(D(out, 0), 20u) << c.name;
    EXPECT_EQ(D(out, 1), c.flags) << c.name;
    // Only the size and the flags carry something; the other three dwords are 0.
    for (ULONG i = 2; i < 5; ++i) EXPECT_EQ(D(out, i), 0u) << c.name;
    if (c.asks_bios) {
      EXPECT_EQ(mp_.bios_asked[0].usAx, 0xA08F) << c.name;
      EXPECT_EQ(mp_.bios_asked[0].usBx, 0x0A00) << c.name;
    }
  }
  p()->flStatus = PDEV_HW_USABLE;
  p()->pulRegisters = nullptr;
}

TEST_F(EscapeTest, DalServiceCallsTheBiosWithTheRequestsRegisters) {
  struct Case {
    const char* name;
    ULONG header_size;
    ULONG cjIn;
    ULONG cjOut;  // 0: no output
    bool usable;
    ULONG option4;
    USHORT answer_ax;
    ULONG result;
  };
  // This request numbers its refusals in its own way: 4 for the input size, 5 for the output, 6
  // for the header size and 7 for unusable hardware. Both sizes must match exactly, 36 bytes
  // including the header and 20 bytes of output. A nonzero upper byte in the returned ax means
  // that the BIOS failed, which answers 2.
  const Case cases[] = {
      {"served", 16, 36, 20, true, 0, 0x004F, 0},
      {"BIOS status byte set", 16, 36, 20, true, 0, 0x014F, 2},
      {"32-byte input", 16, 32, 20, true, 0, 0, 4},
      {"40-byte input", 16, 40, 20, true, 0, 0, 4},
      {"no output", 16, 36, 0, true, 0, 0, 5},
      {"16-byte output", 16, 36, 16, true, 0, 0, 5},
      {"24-byte output", 16, 36, 24, true, 0, 0, 5},
      {"header size 20", 20, 36, 20, true, 0, 0, 6},
      {"hardware not usable", 16, 36, 20, false, 0, 0, 7},
      {"switched off by option word 4", 16, 36, 20, true, 0x200000, 0, 2},
  };
  for (const Case& c : cases) {
    std::vector<ULONG> in(c.cjIn / 4, 0);
    in[0] = c.header_size;
    in[1] = DRVREQ_DAL_SERVICE;
    in[4] = 0x5555;
    if (in.size() >= 7) {
      // Two 16-bit registers share a dword, the first in the lower half. The BIOS must then see ax
      // 0xA08E, bx 0x1234, cx 0x0056 and dx 0x0078.
      in[5] = 0xA08E | (0x1234u << 16);  // ax, bx
      in[6] = 0x0056 | (0x0078u << 16);  // cx, dx
    }
    p()->flStatus = c.usable ? PDEV_HW_USABLE : 0;
    p()->aflDriverOptions[3] = c.option4;
    mp_.bios_asked.clear();
    mp_.bios_answer = {};
    mp_.bios_answer.usAx = c.answer_ax;
    mp_.bios_answer.usBx = 0x2222;
    mp_.bios_answer.usCx = 0x3333;
    mp_.bios_answer.usDx = 0x4444;
    mp_.bios_answer.usSi = 0x6666;
    // Kept because input and output may not be touched when the BIOS is not called.
    const std::vector<ULONG> before = in;
    std::vector<BYTE> out(c.cjOut, 0xAB);
    EXPECT_EQ(Esc(0x7306, &in, c.cjOut ? &out : nullptr), c.result) << c.name;
    // Result 2 has two causes. The BIOS was called if its status byte is set, and was not if the
    // option word switched the service off, so the result alone does not tell.
    const bool called = c.result == 0 || c.answer_ax >> 8;
    ASSERT_EQ(mp_.bios_asked.size(), called ? 1u : 0u) << c.name;
    if (!called) {
      EXPECT_EQ(in, before) << c.name << ": the input was written";
      EXPECT_TRUE(Untouched(out)) << c.name << ": written";
      continue;
    }
    EXPECT_EQ(mp_.bios_asked[0].usAx, 0xA08E) << c.name;
    EXPECT_EQ(mp_.bios_asked[0].usBx, 0x1234) << c.name;
    EXPECT_EQ(mp_.bios_asked[0].usCx, 0x0056) << c.name;
    EXPECT_EQ(mp_.bios_asked[0].usDx, 0x0078) << c.name;
    EXPECT_EQ(D(out, 0), 20u) << c.name;
    // The returned registers are written even when the BIOS reports a failure: for ax 0x014F and
    // bx 0x2222 the dword is 0x2222014F, and the caller can see the status itself.
    EXPECT_EQ(D(out, 1), c.answer_ax | 0x22220000u) << c.name;
    EXPECT_EQ(D(out, 2), 0x3333u) << c.name;
    EXPECT_EQ(D(out, 3), 0x4444u) << c.name;
    EXPECT_EQ(D(out, 4), 0x6666u) << c.name;
  }
  p()->flStatus = PDEV_HW_USABLE;
  p()->aflDriverOptions[3] = 0;
}

// Requests that hand a block to the miniport: each at and around its sizes; a refusal reaches no miniport
// and writes nothing; the miniport's refusal is the request's own failure result. The miniport sees its
// record's size, not what the caller sent beyond it.
TEST_F(EscapeTest, MiniportBlocksAtAndAroundTheirSizes) {
  struct Case {
    const char* name;
    ULONG code;
    ULONG cjPayload;
    ULONG cjOut;  // 0: no output
    bool fails;   // the miniport refuses
    ULONG result;
    ULONG ioctl;    // 0: none reaches the miniport
    ULONG sent_in;  // bytes the miniport receives
    ULONG written;  // output bytes the miniport fills
  };
  // The three requests treat sizes differently. The I2C block wants 192 bytes both ways, exactly.
  // The northbridge request wants a payload of exactly 64 but accepts a larger output and fills 64
  // bytes of it. The compare request accepts more on both sides: 580 bytes are passed on as 576,
  // and a 12-byte output gets 8.
  const Case cases[] = {
      {"I2C", DRVREQ_MINIPORT_BLOCK192, 192, 192, false, 0, IOCTL_MP_CAIL_I2C_TRANSFER, 192, 192},
      {"I2C, 188-byte payload", DRVREQ_MINIPORT_BLOCK192, 188, 192, false, 3, 0, 0, 0},
      {"I2C, 196-byte payload", DRVREQ_MINIPORT_BLOCK192, 196, 192, false, 3, 0, 0, 0},
      {"I2C, no output", DRVREQ_MINIPORT_BLOCK192, 192, 0, false, 6, 0, 0, 0},
      {"I2C, 196-byte output", DRVREQ_MINIPORT_BLOCK192, 192, 196, false, 4, 0, 0, 0},
      {"I2C, refused", DRVREQ_MINIPORT_BLOCK192, 192, 192, true, 1, IOCTL_MP_CAIL_I2C_TRANSFER, 0, 0},
      {"northbridge", DRVREQ_MINIPORT_BLOCK64, 64, 68, false, 0, IOCTL_MP_SET_NORTHBRIDGE_OPTIONS, 64, 64},
      {"northbridge, 68-byte payload", DRVREQ_MINIPORT_BLOCK64, 68, 64, false, 3, 0, 0, 0},
      {"northbridge, 60-byte output", DRVREQ_MINIPORT_BLOCK64, 64, 60, false, 4, 0, 0, 0},
      {"northbridge, refused", DRVREQ_MINIPORT_BLOCK64, 64, 64, true, 1, IOCTL_MP_SET_NORTHBRIDGE_OPTIONS, 0, 0},
      {"compare", DRVREQ_MINIPORT_BLOCK576, 580, 12, false, 0, IOCTL_MP_COMPARE_ADAPTERS, 576, 8},
      {"compare, 572-byte payload", DRVREQ_MINIPORT_BLOCK576, 572, 8, false, 3, 0, 0, 0},
      {"compare, 4-byte output", DRVREQ_MINIPORT_BLOCK576, 576, 4, false, 4, 0, 0, 0},
      {"compare, no payload", DRVREQ_MINIPORT_BLOCK576, 0, 8, false, 5, 0, 0, 0},
      {"compare, refused", DRVREQ_MINIPORT_BLOCK576, 576, 8, true, 1, IOCTL_MP_COMPARE_ADAPTERS, 0, 0},
  };
  for (const Case& c : cases) {
    mp_.sent.clear();
    // Rows that must not reach the miniport use 0xFFFF, a code that no row expects, so a request
    // that got through would not be served with 0x5A bytes by chance.
    mp_.block_code = c.ioctl ? c.ioctl : 0xFFFF;
    mp_.block_fails = c.fails;
    mp_.block_in = 0;
    std::vector<ULONG> in{16, c.code, 0, 0};
    in.resize(4 + c.cjPayload / 4, 0x11);
    std::vector<BYTE> out(c.cjOut, 0xAB);
    EXPECT_EQ(Esc(0x7306, &in, c.cjOut ? &out : nullptr), c.result) << c.name;
    ASSERT_EQ(mp_.sent.size(), c.ioctl ? 1u : 0u) << c.name;
    if (c.ioctl) {
      EXPECT_EQ(mp_.sent[0].first, c.ioctl) << c.name;
    }
    // Stays 0 when the miniport refuses, since the double notes the size only for an answered
    // request.
    EXPECT_EQ(mp_.block_in, c.sent_in) << c.name;
    for (ULONG i = 0; i < c.cjOut; ++i)
      ASSERT_EQ(out[i], i < c.written ? 0x5A : 0xAB) << c.name << ", byte " << i;
  }
  mp_.block_code = 0;
  mp_.block_fails = false;
}

TEST_F(EscapeTest, ClientStateRequestsSignalAndReleaseTheClientsEvent) {
  struct Case {
    const char* name;
    ULONG code;
    ULONG cjPayload;
    bool fails;
    ULONG result;
    ULONG ioctl;  // 0: none reaches the miniport
    ULONG operation;
  };
  // The two requests reach the miniport by different codes. Switching on signals the client's
  // event with operation 1 and reports a refusal as 7; switching off sends a registration with
  // operation 0 and reports it as 1.
  const Case cases[] = {
      {"on", DRVREQ_MINIPORT_STATE_ON, 32, false, 0, IOCTL_MP_SET_CLIENT_EVENT, 1},
      {"on, refused", DRVREQ_MINIPORT_STATE_ON, 32, true, 7, IOCTL_MP_SET_CLIENT_EVENT, 1},
      {"on, 28 bytes", DRVREQ_MINIPORT_STATE_ON, 28, false, 3, 0, 0},
      {"on, 36 bytes", DRVREQ_MINIPORT_STATE_ON, 36, false, 3, 0, 0},
      {"on, no payload", DRVREQ_MINIPORT_STATE_ON, 0, false, 5, 0, 0},
      {"off", DRVREQ_MINIPORT_STATE_OFF, 32, false, 0, IOCTL_MP_REGISTER_EVENT, 0},
      {"off, refused", DRVREQ_MINIPORT_STATE_OFF, 32, true, 1, IOCTL_MP_REGISTER_EVENT, 0},
      {"off, 36 bytes", DRVREQ_MINIPORT_STATE_OFF, 36, false, 3, 0, 0},
  };
  for (const Case& c : cases) {
    mp_.sent.clear();
    mp_.block_code = c.ioctl ? c.ioctl : 0xFFFF;
    mp_.block_fails = c.fails;
    std::vector<ULONG> in{16, c.code, 0, 0};
    in.resize(4 + c.cjPayload / 4, 0);
    // The id is the second payload dword, and the guard keeps the write inside the vector in the
    // row without a payload.
    if (c.cjPayload >= 8) in[5] = 32;  // the client id
    EXPECT_EQ(Esc(0x7306, &in, nullptr), c.result) << c.name;
    ASSERT_EQ(mp_.sent.size(), c.ioctl ? 1u : 0u) << c.name;
    if (!c.ioctl) continue;
    EXPECT_EQ(mp_.sent[0].first, c.ioctl) << c.name;
    MP_CLIENT_EVENT_REQUEST r;
    ASSERT_EQ(mp_.sent[0].second.size() * 4, MP_CLIENT_EVENT_REQUEST_SIZE) << c.name;
    std::memcpy(&r, mp_.sent[0].second.data(), sizeof r);
    // No event address goes along: the miniport finds the client by its id, 32 in these rows.
    EXPECT_EQ(r.pvEvent, nullptr) << c.name;
    EXPECT_EQ(r.ulClientId, 32u) << c.name;
    EXPECT_EQ(r.ulOperation, c.operation) << c.name;
  }
  mp_.block_code = 0;
  mp_.block_fails = false;
}

TEST_F(EscapeTest, MiniportValuesBySubCode) {
  struct Case {
    const char* name;
    std::vector<ULONG> payload;
    ULONG cjOut;  // 0: no output
    bool fails;   // the miniport refuses
    ULONG result;
    ULONG ioctl;  // 0: none reaches the miniport
    std::vector<ULONG> out;  // expected output dwords (empty: untouched)
  };
  const ULONG kVf = DRVREQ_VALUE_VIEW_FLAGS, kGg = DRVREQ_VALUE_GAME_GAMMA;
  // The view flags come back in a record of 32 bytes, with the miniport's value in the third
  // dword. If the miniport refuses, the record is still written, with value 0, and the result is
  // 1. The game-gamma sub-code has no output. A sub-code that is not known answers 1 without
  // asking the miniport.
  const Case cases[] = {
      {"view flags", {32, kVf, 0, 0, 0, 0, 0, 0}, 32, false, 0, IOCTL_MP_QUERY_VIEW_FLAGS, {32, 3, 0x5A5A5A5A, 0}},
      {"view flags, refused: value 0", {32, kVf, 0, 0, 0, 0, 0, 0}, 32, true, 1, IOCTL_MP_QUERY_VIEW_FLAGS,
       {32, 3, 0, 0}},
      {"view flags, 28-byte output", {32, kVf, 0, 0, 0, 0, 0, 0}, 28, false, 4, 0, {}},
      {"view flags, no output", {32, kVf, 0, 0, 0, 0, 0, 0}, 0, false, 6, 0, {}},
      {"view flags, 28-byte payload", {32, kVf, 0, 0, 0, 0, 0}, 32, false, 3, 0, {}},
      {"game gamma", {32, kGg, 7, 0, 0, 0, 0, 0}, 0, false, 0, IOCTL_MP_SET_GAME_GAMMA, {}},
      {"game gamma, refused", {32, kGg, 7, 0, 0, 0, 0, 0}, 0, true, 1, IOCTL_MP_SET_GAME_GAMMA, {}},
      {"other sub-code", {32, 5, 7, 0, 0, 0, 0, 0}, 32, false, 1, 0, {}},
      {"no payload", {}, 32, false, 5, 0, {}},
  };
  for (const Case& c : cases) {
    mp_.sent.clear();
    mp_.block_code = c.ioctl ? c.ioctl : 0xFFFF;
    mp_.block_fails = c.fails;
    std::vector<ULONG> in{16, DRVREQ_MINIPORT_VALUE, 0, 0};
    in.insert(in.end(), c.payload.begin(), c.payload.end());
    std::vector<BYTE> out(c.cjOut, 0xAB);
    EXPECT_EQ(Esc(0x7306, &in, c.cjOut ? &out : nullptr), c.result) << c.name;
    ASSERT_EQ(mp_.sent.size(), c.ioctl ? 1u : 0u) << c.name;
    // The miniport gets just the one value, 7, and not the caller's 32-byte record.
    if (c.ioctl == IOCTL_MP_SET_GAME_GAMMA) {
      EXPECT_EQ(mp_.sent[0].second, std::vector<ULONG>{7}) << c.name;
    }
    if (c.out.empty()) {
      EXPECT_TRUE(Untouched(out)) << c.name << ": written";
    }
    for (size_t i = 0; i < c.out.size(); ++i) EXPECT_EQ(D(out, ULONG(i)), c.out[i]) << c.name << ", dword " << i;
  }
  mp_.block_code = 0;
  mp_.block_fails = false;
}

TEST_F(EscapeTest, AdapterConfigReadsTheMiniportsRecord) {
  struct Case {
    const char* name;
    ULONG cjOut;
    bool fails;
    ULONG result;
    bool reaches;
  };
  // At least 96 bytes are needed. A 100-byte output is accepted, and its last four bytes keep the
  // fill, which the byte loop below checks.
  const Case cases[] = {
      {"96 bytes", 96, false, 0, true},   {"100 bytes: the record only", 100, false, 0, true},
      {"92 bytes", 92, false, 4, false},  {"no output", 0, false, 6, false},
      {"refused", 96, true, 1, true},
  };
  for (const Case& c : cases) {
    mp_.sent.clear();
    mp_.block_code = IOCTL_MP_QUERY_BUS_CAPS_REQUEST;
    mp_.block_fails = c.fails;
    std::vector<ULONG> in{16, DRVREQ_GET_ADAPTER_CONFIG, 0, 0};
    std::vector<BYTE> out(c.cjOut, 0xAB);
    EXPECT_EQ(Esc(0x7306, &in, c.cjOut ? &out : nullptr), c.result) << c.name;
    EXPECT_EQ(!mp_.sent.empty(), c.reaches) << c.name;
    const ULONG filled = c.result == 0 ? 96 : 0;
    for (ULONG i = 0; i < c.cjOut; ++i) ASSERT_EQ(out[i], i < filled ? 0x5A : 0xAB) << c.name << ", byte " << i;
  }
  mp_.block_code = 0;
  mp_.block_fails = false;
}

// Register reads and writes from a request stay inside the board's register block: an index range that
// reaches past it (or wraps) is refused and touches nothing; nothing happens while the engine is stopped.
TEST_F(EscapeTest, RegisterRequestsStayInsideTheRegisterBlock) {
  std::vector<ULONG> block(DRVREQ_REGISTER_BLOCK_DWORDS);
  for (ULONG i = 0; i < block.size(); ++i) block[i] = 0x1000 + i;
  // The driver looks at the queue's flags to see whether the engine runs, so a bare head with that
  // flag is enough here. The rows clear the flag to stop the engine.
  QS_STATE_HEAD head{};
  head.Flags = QS_FLAG_RUNNING;
  p()->pulRegisters = block.data();
  p()->hQueue = reinterpret_cast<QS_STATE*>(&head);
  constexpr ULONG kLast = DRVREQ_REGISTER_BLOCK_DWORDS - 1;
  struct ReadCase {
    const char* name;
    std::vector<ULONG> payload;  // empty: none
    ULONG cjOut;                 // 0: no output
    bool running;
    ULONG result;
  };
  // The number of registers follows from the output: 8 bytes of head and 4 for each value, so 12
  // bytes ask for one and 20 for three. Starting at the last register, 12 bytes are served and 16
  // are refused. Index 0xFFFFFFFF with two registers ends at 1 in 32-bit arithmetic, and a check
  // of the end alone would let it pass.
  const ReadCase reads[] = {
      {"one value", {12, 5, 0}, 12, true, 0},
      {"three values", {12, 40, 0}, 20, true, 0},
      {"the last register", {12, kLast, 0}, 12, true, 0},
      {"one past the block", {12, kLast, 0}, 16, true, 3},
      {"first index past the block", {12, kLast + 1, 0}, 12, true, 3},
      {"an index that wraps", {12, 0xFFFFFFFF, 0}, 16, true, 3},
      {"size field 8", {8, 5, 0}, 12, true, 3},
      {"8-byte payload", {12, 5}, 12, true, 3},
      {"no payload", {}, 12, true, 5},
      {"no output", {12, 5, 0}, 0, true, 6},
      {"8-byte output", {12, 5, 0}, 8, true, 4},
      {"engine stopped", {12, 5, 0}, 12, false, 1},
  };
  for (const ReadCase& c : reads) {
    SCOPED_TRACE(c.name);
    head.Flags = c.running ? QS_FLAG_RUNNING : 0;
    std::vector<ULONG> in{16, DRVREQ_READ_REGISTERS, 0, 0};
    in.insert(in.end(), c.payload.begin(), c.payload.end());
    std::vector<BYTE> out(c.cjOut, 0xAB);
    if (!Served(&in, &out, c.result)) continue;
    EXPECT_EQ(D(out, 0), c.cjOut) << c.name;
    EXPECT_EQ(D(out, 1), c.payload[1]) << c.name;
    for (ULONG i = 0; i < (c.cjOut - 8) / 4; ++i) EXPECT_EQ(D(out, 2 + i), block[c.payload[1] + i]) << c.name << " " << i;
  }
  struct WriteCase {
    const char* name;
    std::vector<ULONG> payload;
    ULONG cjIn;    // payload bytes sent (0: all of it)
    bool output;
    bool running;
    ULONG result;
  };
  // For a write the number follows from the payload's size field, (16 - 8) / 4 = 2 values. The
  // field may not exceed what was sent: 16 claimed with 12 bytes sent is refused, because the
  // second value would be read from behind the payload.
  const WriteCase writes[] = {
      {"one value", {12, 7, 0xA1}, 0, false, true, 0},
      {"two values up to the last register", {16, kLast - 1, 0xB1, 0xB2}, 0, false, true, 0},
      {"one past the block", {16, kLast, 0xC1, 0xC2}, 0, false, true, 3},
      {"an index that wraps", {16, 0xFFFFFFFF, 0xC1, 0xC2}, 0, false, true, 3},
      {"size field beyond the payload", {16, 9, 0xD1, 0xD2}, 12, false, true, 3},
      {"size field 8", {8, 9, 0xD1}, 0, false, true, 3},
      {"an output", {12, 9, 0xE1}, 0, true, true, 4},
      {"engine stopped", {12, 9, 0xF1}, 0, false, false, 1},
  };
  for (const WriteCase& c : writes) {
    head.Flags = c.running ? QS_FLAG_RUNNING : 0;
    // The block keeps the values written by earlier rows, so the comparison is made with its state
    // just before this call.
    const std::vector<ULONG> before = block;
    std::vector<ULONG> in{16, DRVREQ_WRITE_REGISTERS, 0, 0};
    in.insert(in.end(), c.payload.begin(), c.payload.end());
    std::vector<BYTE> out(8, 0);
    const ULONG cj = c.cjIn ? 16 + c.cjIn : static_cast<ULONG>(in.size() * 4);
    EXPECT_EQ(Esc(0x7306, &in, c.output ? &out : nullptr, TRUE, cj), c.result) << c.name;
    std::vector<ULONG> want = before;
    if (c.result == 0)
      for (ULONG i = 0; i < (c.payload[0] - 8) / 4; ++i) want[c.payload[1] + i] = c.payload[2 + i];
    EXPECT_TRUE(block == want) << c.name;
  }
  p()->pulRegisters = nullptr;
  p()->hQueue = nullptr;
}

// On a chip that reaches registers 19, 20, 22 and 56 through the index/data pair (capability word 5 bit 8),
// the register requests take them through the pair whatever the engine, walking the registers from the
// last down to the first: the index register is left holding the lowest of them.
TEST_F(EscapeTest, RegisterRequestsWalkDownAndTakeTheIndirectOnesThroughThePair) {
  std::vector<ULONG> block(DRVREQ_REGISTER_BLOCK_DWORDS);
  for (ULONG i = 0; i < block.size(); ++i) block[i] = 0x1000 + i;
  // The engine is marked as running. The pair must be used all the same, which is the point of
  // this test.
  QS_STATE_HEAD head{};
  head.Flags = QS_FLAG_RUNNING;
  ULONG caps[8] = {};
  caps[5] = 0x100;
  p()->pCaps = caps;
  p()->pulRegisters = block.data();
  p()->hQueue = reinterpret_cast<QS_STATE*>(&head);
  // Read 18-23: 19, 20 and 22 come from the data register (word 1), the others from their own words.
  std::vector<ULONG> in{16, DRVREQ_READ_REGISTERS, 0, 0, 12, 18, 0};
  std::vector<BYTE> out(8 + 6 * 4);
  Served(&in, &out, 0);
  // The data register is plain memory here and does not follow the index, so the three registers
  // read through the pair all give word 1's own content, 0x1001. The others give the number made
  // from their index.
  const ULONG want[6] = {0x1000 + 18, 0x1001, 0x1001, 0x1000 + 21, 0x1001, 0x1000 + 23};
  for (ULONG i = 0; i < 6; ++i) EXPECT_EQ(D(out, 2 + i), want[i]) << 18 + i;
  // The index register takes a byte offset, register number times 4. After walking down from 23
  // the last one taken through the pair is 19, so 76 is left.
  EXPECT_EQ(block[0], 19u * 4);
  // Write 55-57: 56 goes to the data register; 19 (down to it) last through the pair.
  block[0] = 0;
  std::vector<ULONG> w{16, DRVREQ_WRITE_REGISTERS, 0, 0, 20, 55, 0xA55, 0xA56, 0xA57};
  std::vector<BYTE> none;
  Served(&w, &none, 0);
  EXPECT_EQ(block[55], 0xA55u);
  // Register 56's own word keeps its old content, which proves that the value went through the
  // pair. The index register then holds 56 * 4 = 224.
  EXPECT_EQ(block[56], 0x1000u + 56);
  EXPECT_EQ(block[57], 0xA57u);
  EXPECT_EQ(block[1], 0xA56u);
  EXPECT_EQ(block[0], 56u * 4);
  // A size field of 20 gives three values for registers 19 to 21. Walking down, 21 is written
  // directly, 20 through the pair and 19 after it, so the data word ends with the value for 19.
  std::vector<ULONG> w2{16, DRVREQ_WRITE_REGISTERS, 0, 0, 20, 19, 0xB19, 0xB20, 0xB21};
  Served(&w2, &none, 0);
  EXPECT_EQ(block[1], 0xB19u);  // 20 went through the pair first, then 19
  EXPECT_EQ(block[0], 19u * 4);
  EXPECT_EQ(block[21], 0xB21u);
  // Without the capability bit every register is its own word.
  caps[5] = 0;
  // The same request again with the capability bit gone: the values land in words 19 and 20
  // themselves, which the pair had left alone before.
  Served(&w2, &none, 0);
  EXPECT_EQ(block[19], 0xB19u);
  EXPECT_EQ(block[20], 0xB20u);
  p()->pCaps = nullptr;
  p()->pulRegisters = nullptr;
  p()->hQueue = nullptr;
}

// The message and capability-string requests hand the caller's buffers to the miniport within their sizes.
TEST_F(EscapeTest, MessageAndCapabilityStringRequests) {
  struct Case {
    const char* name;
    ULONG code, ioctl;
    ULONG cjIn;   // payload bytes (0: none)
    ULONG cjOut;  // 0: no output
    bool fails;
    ULONG result;
    ULONG untouched;  // leading output bytes the miniport does not write
  };
  // A message needs a payload of exactly 32 bytes and an output of at least 32. For the strings
  // the miniport gets the output from byte 4 on, so 4 bytes are too few and 5 are the least that
  // leave room for something.
  const Case cases[] = {
      {"message", DRVREQ_MINIPORT_BLOCK32, IOCTL_MP_GET_MESSAGE, 32, 60, false, 0, 0},
      {"message, refused", DRVREQ_MINIPORT_BLOCK32, IOCTL_MP_GET_MESSAGE, 32, 32, true, 1, 0},
      {"message, 28-byte payload", DRVREQ_MINIPORT_BLOCK32, IOCTL_MP_GET_MESSAGE, 28, 32, false, 3, 0},
      {"message, 36-byte payload", DRVREQ_MINIPORT_BLOCK32, IOCTL_MP_GET_MESSAGE, 36, 32, false, 3, 0},
      {"message, no payload", DRVREQ_MINIPORT_BLOCK32, IOCTL_MP_GET_MESSAGE, 0, 32, false, 5, 0},
      {"message, no output", DRVREQ_MINIPORT_BLOCK32, IOCTL_MP_GET_MESSAGE, 32, 0, false, 6, 0},
      {"message, 28-byte output", DRVREQ_MINIPORT_BLOCK32, IOCTL_MP_GET_MESSAGE, 32, 28, false, 4, 0},
      {"strings", DRVREQ_MINIPORT_READ, IOCTL_MP_QUERY_CAPABILITY_STRINGS, 0, 40, false, 0, 4},
      {"strings, 5 bytes", DRVREQ_MINIPORT_READ, IOCTL_MP_QUERY_CAPABILITY_STRINGS, 0, 5, false, 0, 4},
      {"strings, 4 bytes", DRVREQ_MINIPORT_READ, IOCTL_MP_QUERY_CAPABILITY_STRINGS, 0, 4, false, 4, 0},
      {"strings, no output", DRVREQ_MINIPORT_READ, IOCTL_MP_QUERY_CAPABILITY_STRINGS, 0, 0, false, 6, 0},
      {"strings, refused", DRVREQ_MINIPORT_READ, IOCTL_MP_QUERY_CAPABILITY_STRINGS, 0, 40, true, 1, 0},
  };
  for (const Case& c : cases) {
    mp_.sent.clear();
    mp_.block_code = c.ioctl;
    mp_.block_fails = c.fails;
    std::vector<ULONG> in{16, c.code, 0, 0};
    // The payload's dwords count up from 0x100, so the seventh, the capacity field checked below,
    // must arrive as 0x106.
    for (ULONG i = 0; i < c.cjIn / 4; ++i) in.push_back(0x100 + i);
    std::vector<BYTE> out(c.cjOut, 0xAB);
    EXPECT_EQ(Esc(0x7306, &in, c.cjOut ? &out : nullptr), c.result) << c.name;
    // A refused request has reached the miniport as well, so a nonzero result does not by itself
    // mean that nothing was sent.
    const bool reached = c.result == 0 || c.fails;
    EXPECT_EQ(mp_.sent.size(), reached ? 1u : 0u) << c.name;
    if (reached && c.code == DRVREQ_MINIPORT_BLOCK32) {
      ASSERT_EQ(mp_.sent[0].second.size(), 8u) << c.name;
      EXPECT_EQ(mp_.sent[0].second[6], 0x106u) << c.name;  // the capacity field went as sent
    }
    for (ULONG i = 0; i < c.cjOut; ++i)
      ASSERT_EQ(out[i], c.result == 0 && i >= c.untouched ? 0x5A : 0xAB) << c.name << ", byte " << i;
  }
  mp_.block_code = 0;
  mp_.block_fails = false;
}

// Use counters by kind: each kind its own counter, the timing override told the kind-2 count (held while
// raised), a release at 0 changes nothing, bad sizes and kinds refused before anything changes.
TEST_F(EscapeTest, UseCountersByKindAndTheTimingOverride) {
  struct Case {
    const char* name;
    ULONG code;
    ULONG cjIn;  // payload bytes
    ULONG kind;
    ULONG before;  // the kind's counter before (counter 2 for refused kinds)
    ULONG result;
    ULONG after;
    ULONG timing;  // the value the timing override is given, kNone: not called
  };
  // Only kind 2 is told to the timing override. Acquiring it sends the new count with the top bit
  // set, 0x80000002 for two users, while a release sends the bare count, 1 and then 0. A release
  // at 0 succeeds without sending, and a counter at 0xFFFFFFFF refuses another user with 1 instead
  // of wrapping to 0.
  const Case cases[] = {
      {"acquire kind 1", DRVREQ_ACQUIRE_COUNT, 32, 1, 0, 0, 1, kNone},
      {"acquire kind 4", DRVREQ_ACQUIRE_COUNT, 40, 4, 6, 0, 7, kNone},
      {"acquire kind 2", DRVREQ_ACQUIRE_COUNT, 32, 2, 1, 0, 2, 0x80000002},
      {"release kind 2", DRVREQ_RELEASE_COUNT, 32, 2, 2, 0, 1, 1},
      {"release kind 2 to 0", DRVREQ_RELEASE_COUNT, 32, 2, 1, 0, 0, 0},
      {"release at 0", DRVREQ_RELEASE_COUNT, 32, 2, 0, 0, 0, kNone},
      {"release kind 1", DRVREQ_RELEASE_COUNT, 32, 1, 3, 0, 2, kNone},
      {"kind 3", DRVREQ_RELEASE_COUNT, 32, 3, 5, 5, 5, kNone},
      {"kind 0", DRVREQ_ACQUIRE_COUNT, 32, 0, 5, 5, 5, kNone},
      {"28-byte payload", DRVREQ_ACQUIRE_COUNT, 28, 2, 5, 3, 5, kNone},
      {"no payload", DRVREQ_ACQUIRE_COUNT, 0, 2, 5, 5, 5, kNone},
      {"counter at its top", DRVREQ_ACQUIRE_COUNT, 32, 2, 0xFFFFFFFF, 1, 0xFFFFFFFF, kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Three different start values, so that a change to a wrong counter shows.
    p()->ulUseCount1 = 10;
    p()->ulUseCount2 = 20;
    p()->ulUseCount4 = 40;
    // Kinds without a counter are watched through counter 2. The expected value for them equals
    // the one before, so a refused kind that changes it is caught.
    ULONG* counter = c.kind == 1 ? &p()->ulUseCount1 : c.kind == 4 ? &p()->ulUseCount4 : &p()->ulUseCount2;
    *counter = c.before;
    mp_.sent.clear();
    std::vector<ULONG> in{16, c.code, 0, 0};
    in.resize(4 + c.cjIn / 4);
    if (c.cjIn) {
      in[4] = c.cjIn;
      in[5] = 1;
      // The kind is the third payload dword and is written only if there is room for it.
      if (c.cjIn >= 12) in[6] = c.kind;
    }
    EXPECT_EQ(Esc(0x7306, &in, nullptr), c.result);
    EXPECT_EQ(*counter, c.after);
    if (counter != &p()->ulUseCount1) {
      EXPECT_EQ(p()->ulUseCount1, 10u);
    }
    if (counter != &p()->ulUseCount2) {
      EXPECT_EQ(p()->ulUseCount2, 20u);
    }
    if (counter != &p()->ulUseCount4) {
      EXPECT_EQ(p()->ulUseCount4, 40u);
    }
    ULONG told = kNone;
    for (const auto& [code, words] : mp_.sent)
      if (code == IOCTL_MP_CHANGE_TIMING && words.size() * 4 >= sizeof(MP_SET_DISPLAY_MODE))
        told = words[offsetof(MP_SET_DISPLAY_MODE, aulReserved) / 4 + 1];
    EXPECT_EQ(told, c.timing);
  }
}

// What the timer's clients heard: the events and the timer record at each call.
std::vector<std::pair<ULONG, DRV_TIMER_RECORD>> g_escTimerHeard;
void EscTimerClient(DRV_EVENT_RECORD* e) {
  // The record is copied during the call, because the driver uses one buffer for every event and
  // the next one overwrites it.
  DRV_TIMER_RECORD r{};
  if (e->pvBuffer) std::memcpy(&r, e->pvBuffer, sizeof r);
  g_escTimerHeard.emplace_back(e->flEvents, r);
}

// The request timer: armed, polled (at once or counting down), read with the virtual time between arming
// and firing; every size refused before anything changes.
TEST_F(EscapeTest, RequestTimerArmsPollsAndReads) {
  kernel_.clock().set_quantum_ns(0);  // reading the counter moves no time: the spans below are exact
  DRV_TIMER_RECORD buffer{};
  // The buffer starts with its own size, and it must outlive the registration, since the driver
  // writes the timer record to it at each event.
  buffer.cjSize = DEVT_TIMER_BYTES;
  ASSERT_EQ(RegisterClient(&EscTimerClient, DEVT_REQUEST_TIMER, &buffer), 0u);
  g_escTimerHeard.clear();

  auto control = [&](ULONG count, ULONG result, ULONG word, ULONG cjIn = 64, std::vector<BYTE>* out = nullptr) {
    // The payload is size, count, result word and flags. With 64 bytes and no output this arms the
    // timer; the sizes can be changed to test the refusals without touching the rest.
    std::vector<ULONG> in{16, DRVREQ_TIMER_CONTROL, 0, 0};
    in.resize(4 + cjIn / 4);
    if (cjIn >= 16) {
      in[4] = cjIn;
      in[5] = count;
      in[6] = result;
      in[7] = word;
    }
    return Esc(0x7306, &in, out, TRUE, 16 + cjIn);
  };
  auto poll = [&] {
    std::vector<ULONG> in{16, DRVREQ_TIMER_POLL, 0, 0};
    return Esc(0x7306, &in, nullptr);
  };
  auto read = [&](ULONG* ms) {
    std::vector<BYTE> out(64, 0);
    const ULONG r = control(0, 0, DRVREQ_TIMER_READ, 64, &out);
    *ms = D(out, 2);
    // For a read the escape's result is the remaining count, and the time comes back in the third
    // dword of the output.
    return r;
  };

  // Sizes first: nothing armed, nobody told.
  const ULONG kBefore[14] = {9, 8, 7, 6, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  std::memcpy(p()->requestTimer, kBefore, sizeof kBefore);
  std::vector<BYTE> out60(60, 0xAB), out64(64, 0xAB);
  EXPECT_EQ(control(3, 0x77, 0, 60), 3u);
  EXPECT_EQ(control(3, 0x77, 0, 68), 3u);
  EXPECT_EQ(control(3, 0x77, DRVREQ_TIMER_READ, 64, &out60), 4u);
  EXPECT_EQ(control(3, 0x77, DRVREQ_TIMER_READ, 64), 6u);
  std::vector<ULONG> none{16, DRVREQ_TIMER_CONTROL, 0, 0};
  EXPECT_EQ(Esc(0x7306, &none, nullptr), 5u);
  EXPECT_EQ(std::memcmp(p()->requestTimer, kBefore, sizeof kBefore), 0);
  EXPECT_TRUE(Untouched(out60));
  EXPECT_TRUE(g_escTimerHeard.empty());

  // Counting down from 3 (the counters cleared): 0, 0, then the stored result; the clients heard the arming.
  EXPECT_EQ(control(3, 0x77, DRVREQ_TIMER_COUNTDOWN | DRVREQ_TIMER_CLEAR), 0u);
  EXPECT_EQ(p()->requestTimer[1], 0u);
  EXPECT_EQ(p()->requestTimer[2], 0u);
  ASSERT_EQ(g_escTimerHeard.size(), 1u);
  EXPECT_EQ(g_escTimerHeard[0].first, DEVT_REQUEST_TIMER);
  EXPECT_EQ(g_escTimerHeard[0].second.cRemaining, 3u);
  EXPECT_EQ(g_escTimerHeard[0].second.flTimer, DRVREQ_TIMER_COUNTDOWN | DRVREQ_TIMER_CLEAR | DRVREQ_TIMER_ARMED);
  ULONG ms = kNone;
  EXPECT_EQ(read(&ms), 3u);  // the remaining count
  EXPECT_EQ(ms, 0u);
  kernel_.clock().advance(2'000'000'000);  // whole seconds: a whole number of counter ticks
  EXPECT_EQ(poll(), 0u);
  EXPECT_EQ(poll(), 0u);
  EXPECT_EQ(poll(), 0x77u);
  EXPECT_EQ(poll(), 0u);  // spent
  EXPECT_EQ(read(&ms), 0u);
  // The clock was moved by two seconds between arming and the poll that fired, hence 2000. Before
  // firing a read gives 0 here.
  EXPECT_EQ(ms, 2000u);

  // Armed without counting down: the first poll finds the count, clears it and fires.
  EXPECT_EQ(control(5, 0x55, 0), 0u);
  EXPECT_EQ(p()->requestTimer[1], 0u);
  EXPECT_EQ(read(&ms), 5u);
  kernel_.clock().advance(1'000'000'000);
  EXPECT_EQ(poll(), 0u);
  EXPECT_EQ(p()->requestTimer[3], 0u);
  EXPECT_EQ(read(&ms), 0u);
  EXPECT_EQ(ms, 1000u);

  // Armed with count 0: not fired, a read says 1. Adding flags keeps the count and tells the clients
  // with bit 8 set, which is cleared afterwards.
  EXPECT_EQ(control(0, 0x11, 0), 0u);
  // A timer armed with count 0 cannot be told from a spent one by its count, so a read gives 1
  // until it has fired.
  EXPECT_EQ(read(&ms), 1u);
  g_escTimerHeard.clear();
  // Adding flags takes over the result word 0x22 but not the count 9. The clients see the
  // request's flag in their record, while the flags kept afterwards no longer have it.
  EXPECT_EQ(control(9, 0x22, DRVREQ_TIMER_ADD_FLAGS | 0x10), 0u);
  ASSERT_EQ(g_escTimerHeard.size(), 1u);
  EXPECT_EQ(g_escTimerHeard[0].second.flTimer, DRVREQ_TIMER_ARMED | DRVREQ_TIMER_ADD_FLAGS | 0x10);
  EXPECT_EQ(p()->requestTimer[4], DRVREQ_TIMER_ARMED | 0x10);
  EXPECT_EQ(p()->requestTimer[0], 0x22u);
  EXPECT_EQ(p()->requestTimer[3], 0u);
  g_escTimerHeard.clear();
}

// The miniport table: the black box behind a 64-byte head telling the restricted-mode strap; sizes and a
// failed fetch leave the head unwritten.
TEST_F(EscapeTest, MiniportTableHeadsTheBlackBox) {
  struct Case {
    const char* name;
    ULONG cjOut;
    ULONG caps4;
    ULONG reg7;
    bool fails;
    ULONG result;
    ULONG present, strap;  // head dwords 1 and 2 when written
  };
  // 4160 bytes are 64 for the head and 4096 for the black box. The strap is bit 0x20000000 of
  // register 7; it is reported as 1, with bit 0 added to the present word, unless capability word
  // 4 has 0x10, where the same register value is ignored.
  const Case cases[] = {
      {"4160 bytes", 4160, 0, 0, false, 0, 2, 0},
      {"strap set", 4160, 0, 0x20000000, false, 0, 3, 1},
      {"strap on a chip without it", 4200, 0x10, 0x20000000, false, 0, 2, 0},
      {"4159 bytes", 4159, 0, 0x20000000, false, 4, 0, 0},
      {"no output", 0, 0, 0, false, 6, 0, 0},
      {"fetch refused", 4160, 0, 0, true, 1, 0, 0},
  };
  p()->pCaps = caps_;
  p()->pulRegisters = regs_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    caps_[4] = c.caps4;
    regs_[7] = c.reg7;
    mp_.sent.clear();
    mp_.block_code = IOCTL_MP_FETCH_BLACK_BOX;
    mp_.block_fails = c.fails;
    std::vector<ULONG> in{16, DRVREQ_GET_MINIPORT_TABLE, 0, 0};
    std::vector<BYTE> out(c.cjOut, 0xAB);
    const bool served = Served(&in, &out, c.result);
    // Only the two size refusals stop before the miniport. A failed fetch has been sent, and the
    // output must still be unwritten, so the head cannot be filled before the fetch is known to
    // have worked.
    EXPECT_EQ(mp_.sent.empty(), c.result == 4 || c.result == 6);
    if (!served) continue;
    EXPECT_EQ(D(out, 0), 4160u);
    EXPECT_EQ(D(out, 1), c.present);
    EXPECT_EQ(D(out, 2), c.strap);
    for (ULONG b = 12; b < c.cjOut; ++b)
      ASSERT_EQ(out[b], b < 64 ? 0x00 : b < 4160 ? 0x5A : 0xAB) << "byte " << b;
  }
  mp_.block_code = 0;
  mp_.block_fails = false;
  caps_[4] = 0;
  regs_[7] = 0;
  p()->pCaps = nullptr;
  p()->pulRegisters = nullptr;
}

// Returns at once. The test counts waits by the PDEV's own counter and needs no engine to become
// idle.
void EscPixelIdleWait(CMM_HANDLE_PAIR*, QS_STATE*) {}

// The pixel-format request: option word 1's no-acceleration bit by b's bit 0 (the line routines follow
// it), the engine waited for on b's bit 2, the controllers' field set last; wrong sizes change nothing.
TEST_F(EscapeTest, PixelFormatRequestSetsTheOptionLinesAndControllers) {
  // Large enough for both controllers' format registers, at the byte offsets 0x50 and 0x3F8.
  std::vector<ULONG> regs(0x400, 0);
  ULONG mask = 3;
  p()->pulRegisters = regs.data();
  p()->pulControllerMask = &mask;
  p()->controller.SetPixelFormatField = &vSetPixelFormatField;
  PVOID const savedIdle = g_mm.apfn[CMMQS_ID_QS_WAIT_ENGINE_IDLE];
  g_mm.apfn[CMMQS_ID_QS_WAIT_ENGINE_IDLE] = reinterpret_cast<PVOID>(&EscPixelIdleWait);
  struct Case {
    const char* name;
    ULONG cjIn;
    ULONG b;
    ULONG result;
    bool noBlt;     // option word 1 bit 0x20000 afterwards
    ULONG field;    // bits 8-11 of both controllers' format registers afterwards
    bool waited;
  };
  // The field starts as 3 in both registers, so a refused request is seen by 0x300 staying. Bit 0
  // of b selects 9 and no acceleration, without it the field is 6, and bit 2 adds the wait for the
  // engine.
  const Case cases[] = {
      {"bit 0", 64, 1, 0, true, 0x900, false},
      {"bit 0 and the wait", 64, 5, 0, true, 0x900, true},
      {"clear", 64, 0, 0, false, 0x600, false},
      {"60 bytes", 60, 1, 3, false, 0x300, false},
      {"68 bytes", 68, 1, 3, false, 0x300, false},
      {"no payload", 0, 1, 5, false, 0x300, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    p()->aflDriverOptions[0] = 0x8;  // LineTo off by its own option whatever the request says
    p()->aflDriverOptions[0] &= ~OPT1_DRIVER_NO_BLT;
    // Builds the line routines with acceleration allowed, so each row starts from the same state.
    // The stroke routine taken here is what the driver must return to, or leave, depending on the
    // row.
    ASSERT_TRUE(bInitLineFuncs(p(), 1));
    const PVOID strokeBefore = reinterpret_cast<PVOID>(p()->draw.StrokePath);
    regs[0x50 / 4] = regs[0x3F8 / 4] = 0x12345300;
    // The counter rises with a wait for the engine, so a difference after the call shows that the
    // driver waited.
    const ULONG idleBefore = p()->ulIdleCount;
    std::vector<ULONG> in{16, DRVREQ_SET_PIXEL_FORMAT, 0, 0};
    in.resize(4 + c.cjIn / 4);
    if (c.cjIn) {
      in[4] = c.cjIn;
      in[5] = 0xA;
      in[6] = c.b;
      in[7] = 0xC;
    }
    EXPECT_EQ(Esc(0x7306, &in, nullptr), c.result);
    EXPECT_EQ((p()->aflDriverOptions[0] & OPT1_DRIVER_NO_BLT) != 0, c.noBlt);
    EXPECT_EQ(p()->aflDriverOptions[0] & 0x8, 0x8u);
    // Stroking is drawn by the driver only while acceleration is allowed.
    if (c.result == 0) {
      // With acceleration off the stroke routine must be another one; with it on it must be the
      // one from before. Changing the option bit without rebuilding the routines would fail here.
      EXPECT_EQ(reinterpret_cast<PVOID>(p()->draw.StrokePath) == strokeBefore, !c.noBlt);
    } else {
      EXPECT_EQ(reinterpret_cast<PVOID>(p()->draw.StrokePath), strokeBefore);
    }
    // The upper bits 0x12345 must survive, so only the four-bit field may be changed in a register
    // shared with other settings.
    EXPECT_EQ(regs[0x50 / 4], 0x12345000u | c.field);
    EXPECT_EQ(regs[0x3F8 / 4], 0x12345000u | c.field);
    EXPECT_EQ(p()->ulIdleCount != idleBefore, c.waited);
  }
  g_mm.apfn[CMMQS_ID_QS_WAIT_ENGINE_IDLE] = savedIdle;
  p()->pulRegisters = nullptr;
  p()->pulControllerMask = nullptr;
}

// The bus report: aperture pairs only when both halves are set, the AGP rate and the rates offered only
// on an AGP bus; sizes refused before anything is written.
TEST_F(EscapeTest, BusInfoReportsTheAdaptersBus) {
  auto adapter = std::make_unique<MP_SHARED_ADAPTER>();
  p()->pAdapter = adapter.get();
  p()->pCaps = caps_;
  caps_[0] = 0x0B000000;  // rates 1, 2 and 8 offered
  struct Case {
    const char* name;
    ULONG busFlags;
    USHORT bridge[2], info[2];
    ULONG agpRate;
    ULONG cjIn, cjOut;
    ULONG result;
    ULONG present, rate, offered;
  };
  // The present word is built from parts: 1 as a base, 4 for the first pair, 8 for the second and
  // 0xC0 for an AGP bus, so AGP with one pair gives 0xC5. A rate of 4 is reported as 3 and 8 as 4,
  // and one that is not known as 0. The offered rates are the 0xB from the top byte of capability
  // word 0 and are left out on PCI.
  const Case cases[] = {
      {"PCI, both pairs", 0x1, {0x8086, 0x3580}, {7, 9}, 4, 0, 88, 0, 0xD, 0, 0},
      {"half a pair", 0x1, {0x8086, 0}, {0, 9}, 4, 0, 88, 0, 0x1, 0, 0},
      {"AGP 4x", 0x801, {0x8086, 0x3580}, {0, 0}, 4, 0, 88, 0, 0xC5, 3, 0xB},
      {"AGP 8x", 0x800, {0, 0}, {0, 0}, 8, 0, 88, 0, 0xC1, 4, 0xB},
      {"AGP, no rate known", 0x800, {0, 0}, {0, 0}, 3, 0, 88, 0, 0xC1, 0, 0xB},
      {"87 bytes", 0x1, {1, 2}, {3, 4}, 4, 0, 87, 4, 0, 0, 0},
      {"92 bytes", 0x1, {1, 2}, {3, 4}, 4, 0, 92, 4, 0, 0, 0},
      {"no output", 0x1, {1, 2}, {3, 4}, 4, 0, 0, 6, 0, 0, 0},
      {"a payload", 0x1, {1, 2}, {3, 4}, 4, 4, 88, 3, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    adapter->ulBusFlags = c.busFlags;
    adapter->usHostBridgeVendorId = c.bridge[0];
    adapter->usHostBridgeDeviceId = c.bridge[1];
    adapter->ausBusInfo[0] = c.info[0];
    adapter->ausBusInfo[1] = c.info[1];
    adapter->ulAgpRate = c.agpRate;
    std::vector<ULONG> in{16, DRVREQ_GET_BUS_INFO, 0, 0};
    if (c.cjIn) in.push_back(0);
    std::vector<BYTE> out(c.cjOut, 0xAB);
    if (!Served(&in, &out, c.result)) continue;
    // The device half goes into the upper 16 bits and the vendor half into the lower, as
    // 0x35808086 for the first row.
    const ULONG pair1 = (c.present & 4) ? (ULONG{c.bridge[1]} << 16 | c.bridge[0]) : 0;
    const ULONG pair2 = (c.present & 8) ? (ULONG{c.info[1]} << 16 | c.info[0]) : 0;
    const std::vector<ULONG> want{88, c.present, c.busFlags, 0, pair1, pair2, 0, 0, c.rate, c.offered,
                                  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    for (ULONG w = 0; w < 22; ++w) EXPECT_EQ(D(out, w), want[w]) << "dword " << w;
  }
  p()->pAdapter = nullptr;
  p()->pCaps = nullptr;
}

// The adapter's ROM tables: each copied when its first byte is set, the kind by the chip generation.
TEST_F(EscapeTest, AdapterTablesCopyThePresentRomTables) {
  auto adapter = std::make_unique<MP_SHARED_ADAPTER>();
  p()->pAdapter = adapter.get();
  p()->pCaps = caps_;
  // Each table is filled with a letter of its own. In the 192-byte record the version then takes
  // bytes 12 to 35, the identity 36 to 99 and the date 100 to 123.
  std::memset(adapter->acRomVersion, 'v', sizeof adapter->acRomVersion);
  std::memset(adapter->acRomDate, 'd', sizeof adapter->acRomDate);
  for (ULONG caps4 : {0u, 0x10u}) {
    caps_[4] = caps4;
    std::vector<ULONG> in{16, DRVREQ_GET_ADAPTER_TABLES, 0, 0};
    std::vector<BYTE> out(192, 0xAB);
    ASSERT_EQ(Esc(0x7306, &in, &out), 0u);
    EXPECT_EQ(D(out, 0), 192u);
    // The identity table starts with a 0 byte, so its bit, 4, is missing and its place in the
    // record stays zero.
    EXPECT_EQ(D(out, 1), 1u | 2u | 8u);  // no ROM identity
    EXPECT_EQ(D(out, 2), caps4 ? 2u : 1u);
    for (ULONG b = 12; b < 192; ++b)
      ASSERT_EQ(out[b], b < 36 ? 'v' : b < 100 ? 0 : b < 124 ? 'd' : 0) << "byte " << b;
  }
  // One nonzero byte is enough for the table to count as present, and all four bits are then set.
  adapter->acRomId[0] = 'i';
  std::vector<ULONG> in{16, DRVREQ_GET_ADAPTER_TABLES, 0, 0};
  std::vector<BYTE> out(192, 0xAB);
  ASSERT_EQ(Esc(0x7306, &in, &out), 0u);
  EXPECT_EQ(D(out, 1), 0xFu);
  EXPECT_EQ(out[36], 'i');
  for (ULONG cj : {191u, 196u}) {
    std::vector<BYTE> bad(cj, 0xAB);
    EXPECT_EQ(Esc(0x7306, &in, &bad), 4u);
    EXPECT_TRUE(Untouched(bad));
  }
  EXPECT_EQ(Esc(0x7306, &in, nullptr), 6u);
  p()->pAdapter = nullptr;
  EXPECT_EQ(Esc(0x7306, &in, &out), 1u);
  p()->pCaps = nullptr;
}

// What the memory manager was handed by the context-switch update.
struct EscSignalUpdate {
  ULONG_PTR device, client;
  bool records;
};
std::vector<EscSignalUpdate> g_escSignalUpdates;
void EscSignalUpdateService(ULONG_PTR device, ULONG_PTR client, ULONG_PTR info, ULONG_PTR state) {
  // Notes only whether both record addresses were given. Their contents belong to the driver and
  // are not compared.
  g_escSignalUpdates.push_back({device, client, info && state});
}
std::vector<ULONG> g_escSignalHeard;
void EscSignalClient(DRV_EVENT_RECORD* e) { g_escSignalHeard.push_back(e->flEvents); }

// Signalling the clients: sizes and the kind dword checked first (nothing sent, nobody told); then the
// power-state clients hear 0x40000 and the memory manager gets the display layer's power records; the
// output is not written.
TEST_F(EscapeTest, SignalClientsTellsThePowerStateClientsAndTheMemoryManager) {
  // The client's buffer begins with its own size, which is written before the registration.
  std::vector<BYTE> powerBuffer(DEVT_POWER_STATE_BYTES, 0);
  const ULONG cjPower = DEVT_POWER_STATE_BYTES;
  std::memcpy(powerBuffer.data(), &cjPower, 4);
  ASSERT_EQ(RegisterClient(&EscSignalClient, DEVT_POWER_STATE, powerBuffer.data()), 0u);
  PVOID const saved = g_mm.apfn[CMMQS_ID_QS_UPDATE_CONTEXT_SWITCH];
  g_mm.apfn[CMMQS_ID_QS_UPDATE_CONTEXT_SWITCH] = reinterpret_cast<PVOID>(&EscSignalUpdateService);
  struct Case {
    const char* name;
    ULONG cjIn, kind, cjOut;
    ULONG result;
  };
  // The kind must be 16; 15 is refused with 1 although all sizes fit. Payload and output must have
  // exactly 32 and 8 bytes.
  const Case cases[] = {
      {"signalled", 32, 16, 8, 0},         {"kind 15", 32, 15, 8, 1},  {"28-byte payload", 28, 16, 8, 3},
      {"36-byte payload", 36, 16, 8, 3},   {"no payload", 0, 16, 8, 5}, {"4-byte output", 32, 16, 4, 4},
      {"12-byte output", 32, 16, 12, 4},   {"no output", 32, 16, 0, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_escSignalHeard.clear();
    g_escSignalUpdates.clear();
    mp_.sent.clear();
    std::vector<ULONG> in{16, DRVREQ_SIGNAL_CLIENTS, 0, 0};
    in.resize(4 + c.cjIn / 4);
    if (c.cjIn) {
      in[4] = c.cjIn;
      in[5] = c.kind;
    }
    std::vector<BYTE> out(c.cjOut, 0xAB);
    EXPECT_EQ(Esc(0x7306, &in, c.cjOut ? &out : nullptr), c.result);
    // Checked for the served row too, as this request demands an output and then leaves it alone.
    EXPECT_TRUE(Untouched(out));
    if (c.result != 0) {
      EXPECT_TRUE(g_escSignalHeard.empty());
      EXPECT_TRUE(g_escSignalUpdates.empty());
      EXPECT_TRUE(mp_.sent.empty());
      continue;
    }
    // One event is heard, and the memory manager is called once with the PDEV's own client, so
    // neither side is told twice.
    EXPECT_EQ(g_escSignalHeard, std::vector<ULONG>{DEVT_POWER_STATE});
    ASSERT_EQ(g_escSignalUpdates.size(), 1u);
    EXPECT_EQ(g_escSignalUpdates[0].client, reinterpret_cast<ULONG_PTR>(p()->hMemClient));
    EXPECT_TRUE(g_escSignalUpdates[0].records);
  }
  g_mm.apfn[CMMQS_ID_QS_UPDATE_CONTEXT_SWITCH] = saved;
}

// Tiled-display mode by request: entered and left once each (1 otherwise), the clients told, the memory
// manager's context state reset, theater mode switched off while it lasts; a tiling the board refuses
// changes nothing.
ULONG g_escTilingResets = 0;
void EscTilingReset(CMM_CLIENT*) { ++g_escTilingResets; }

TEST_F(EscapeTest, TilingRequestEntersAndLeavesTiledDisplayMode) {
  ASSERT_EQ(RegisterClient(&EscSignalClient, DEVT_TILING_ON | DEVT_TILING_OFF), 0u);
  PVOID const saved = g_mm.apfn[CMMQS_ID_QS_RESET_CONTEXT_STATE];
  g_mm.apfn[CMMQS_ID_QS_RESET_CONTEXT_STATE] = reinterpret_cast<PVOID>(&EscTilingReset);
  p()->flAdapter = 0x200000;  // theater mode offered
  // Theater mode is on at the start. Entering tiled display must switch it off at the miniport and
  // leaving must bring it back, which the rows follow in theaterAfter.
  mp_.theater = MP_THEATER_MODE{32, 0, 1, 0, 17, 9, {0, 0}};
  struct Case {
    const char* what;
    ULONG cjIn, mode;
    ULONG optionWord1;
    ULONG result;
    bool tiledAfter;
    std::vector<ULONG> heard;
    ULONG resets;
    ULONG theaterAfter;  // the miniport's theater mode bits
    long clockGating;    // clock-gating requests sent
  };
  // The rows run as one sequence: the refused ones leave the mode off, then it is entered and
  // left. A repeated request answers 1 and sends, resets and tells nothing. Clients hear 0x800 on
  // entering and 0x1000 on leaving, and both ways send one clock-gating request.
  const Case cases[] = {
      {"no payload", 0, 1, 0, 5, false, {}, 0, 1, 0},
      {"9-byte payload", 9, 1, 0, 3, false, {}, 0, 1, 0},
      {"7-byte payload", 7, 1, 0, 3, false, {}, 0, 1, 0},
      {"4-byte payload", 4, 1, 0, 3, false, {}, 0, 1, 0},
      {"a tiling switched off by option", 8, 0x80000001u, MPF0_DISABLE_TILING, 2, false, {}, 0, 1, 0},
      {"entered", 8, 1, 0, 0, true, {0x800}, 1, 0, 1},
      {"entered again", 8, 1, 0, 1, true, {}, 0, 0, 0},
      {"left", 8, 0, 0, 0, false, {0x1000}, 1, 1, 1},
      {"left again", 8, 0, 0, 1, false, {}, 0, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_escSignalHeard.clear();
    g_escTilingResets = 0;
    mp_.sent.clear();
    p()->aflDriverOptions[0] = c.optionWord1;
    // The vector has 28 bytes, enough for the 9-byte payload, so the odd sizes describe memory
    // that exists.
    std::vector<ULONG> in{16, DRVREQ_SET_TILING, 0, 0, 8, c.mode, 0};
    EXPECT_EQ(Esc(0x7306, &in, nullptr, TRUE, 16 + c.cjIn), c.result);
    EXPECT_EQ((p()->flStatus & PDEV_TILED_DISPLAY) != 0, c.tiledAfter);
    EXPECT_EQ(g_escSignalHeard, c.heard);
    EXPECT_EQ(g_escTilingResets, c.resets);
    EXPECT_EQ(mp_.theater.ulTheaterMode, c.theaterAfter);
    EXPECT_EQ(std::count_if(mp_.sent.begin(), mp_.sent.end(),
                            [](const auto& e) { return e.first == IOCTL_MP_SET_CLOCK_GATING; }),
              c.clockGating);
  }
  g_mm.apfn[CMMQS_ID_QS_RESET_CONTEXT_STATE] = saved;
  p()->aflDriverOptions[0] = 0;
  p()->flAdapter = 0;
}

// Entering tiled-display mode while a rotation shadow is in use marks the shadow for rebuilding: the
// worker's next pass turns the whole primary. Leaving the mode drops a rebuild not yet done but keeps what
// was drawn meanwhile; a refused entry marks nothing.
std::vector<RECTL> g_escShadowCopies;
// Stands for the routine that turns a part of the primary into the shadow. It only notes the
// rectangle, which is what the rows compare.
void EscShadowCopy(PDEV*, ALLOC_RECORD*, ALLOC_RECORD*, RECTL* r) { g_escShadowCopies.push_back(*r); }

TEST_F(EscapeTest, TilingRequestRebuildsTheRotationShadow) {
  PVOID const saved = g_mm.apfn[CMMQS_ID_QS_RESET_CONTEXT_STATE];
  g_mm.apfn[CMMQS_ID_QS_RESET_CONTEXT_STATE] = reinterpret_cast<PVOID>(&EscTilingReset);
  primary_.cx = 768, primary_.cy = 1024;
  p()->pPrimary = &primary_;
  p()->cxMode = 768, p()->cyMode = 1024;
  // The worker calls the copy routine through this pointer, so the test sees what a pass would
  // turn without any drawing.
  p()->pfnShadowCopy = reinterpret_cast<PVOID>(&EscShadowCopy);
  constexpr RECTL kWhole{0, 0, 768, 1024}, kDrawn{10, 20, 30, 40};
  struct Case {
    const char* what;
    bool shadow, refused, drawn, left;  // before the worker's pass
    ULONG result;
    std::vector<RECTL> copies;  // what the pass turns
  };
  // Entering marks the whole primary, so a rectangle drawn afterwards is part of it and one copy
  // is made. Once the mode is left that mark is gone: with drawing the pass turns just (10, 20,
  // 30, 40), and without it nothing.
  const Case cases[] = {
      {"no shadow", false, false, false, false, 0, {}},
      {"entered", true, false, false, false, 0, {kWhole}},
      {"entered, drawn", true, false, true, false, 0, {kWhole}},
      {"entered, drawn, left", true, false, true, true, 0, {kDrawn}},
      {"entered and left", true, false, false, true, 0, {}},
      {"entry refused", true, true, false, false, 2, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    p()->flOrientation = c.shadow ? ORIENT_SHADOW_ON : 0;
    // Refusing clock gating at the miniport makes the entry fail with 2, which is how a row gets a
    // refused entry with correct sizes.
    mp_.clock_gating_fails = c.refused;
    vClearDirty(p());
    g_escShadowCopies.clear();
    std::vector<ULONG> on{16, DRVREQ_SET_TILING, 0, 0, 8, 1, 0};
    ASSERT_EQ(Esc(0x7306, &on, nullptr, TRUE, 24), c.result);
    if (c.drawn) vAddDirtyRect(p(), &kDrawn);
    if (c.left) {
      std::vector<ULONG> off{16, DRVREQ_SET_TILING, 0, 0, 8, 0, 0};
      ASSERT_EQ(Esc(0x7306, &off, nullptr, TRUE, 24), 0u);
    }
    // The worker's pass is called directly, so the result does not depend on a thread's timing.
    vUpdateShadowPass(p());
    ASSERT_EQ(g_escShadowCopies.size(), c.copies.size());
    for (size_t k = 0; k < c.copies.size(); ++k) {
      const RECTL& got = g_escShadowCopies[k];
      const RECTL& want = c.copies[k];
      EXPECT_TRUE(got.left == want.left && got.top == want.top && got.right == want.right && got.bottom == want.bottom)
          << got.left << "," << got.top << "," << got.right << "," << got.bottom;
    }
    // The rebuild is done once: a second pass turns nothing.
    g_escShadowCopies.clear();
    vUpdateShadowPass(p());
    EXPECT_TRUE(g_escShadowCopies.empty());
    // The mode must be off before the next row, because entering it a second time would answer 1
    // and the row would fail at its first step.
    if (p()->flStatus & PDEV_TILED_DISPLAY) {
      std::vector<ULONG> off{16, DRVREQ_SET_TILING, 0, 0, 8, 0, 0};
      ASSERT_EQ(Esc(0x7306, &off, nullptr, TRUE, 24), 0u);
    }
  }
  mp_.clock_gating_fails = false;
  p()->flOrientation = 0;
  p()->pfnShadowCopy = nullptr;
  vClearDirty(p());
  p()->pPrimary = nullptr;
  g_mm.apfn[CMMQS_ID_QS_RESET_CONTEXT_STATE] = saved;
}

// A tool's event registered with the miniport: mapped from the calling process, handed over as a client
// event or an interrupt client, unmapped again when the registration does not happen.
TEST_F(EscapeTest, EventRegistrationMapsTheCallersEvent) {
  p()->hdev = engine_.create_device(nullptr, POINTL{});
  auto& processes = kernel_.processes();
  // The event belongs to a process of its own, since an event handle has a meaning only in the
  // process that made it.
  const std::uint32_t app = processes.create("TOOL.EXE", 0);
  HANDLE h = nullptr;
  ASSERT_EQ(processes.create_event(app, SynchronizationEvent, false, u"", &h), STATUS_SUCCESS);
  struct Case {
    const char* what;
    ULONG kind;
    bool handle;
    ULONG cjIn, sizeField, cjOut;
    bool miniportFails;
    ULONG result;
    ULONG sentCode;  // 0: nothing sent
    ULONG mappedAfter;  // events still mapped by the call
  };
  // The kind chooses the way to the miniport: 16 and 1 go as client events, 64 as an interrupt
  // client, and 3 is not known and answers 1 without being sent. An event mapped for a
  // registration that the miniport refuses must be unmapped again, so that row expects 0.
  const Case cases[] = {
      {"a client event", 16, true, 32, 32, 0, false, 0, IOCTL_MP_REGISTER_EVENT, 1},
      {"an interrupt client", 64, true, 32, 32, 0, false, 0, IOCTL_MP_REGISTER_INTERRUPT_CLIENT, 1},
      {"the miniport refuses", 1, true, 32, 32, 0, true, 1, IOCTL_MP_REGISTER_EVENT, 0},
      {"another kind", 3, true, 32, 32, 0, false, 1, 0, 0},
      {"no event", 16, false, 32, 32, 0, false, 2, 0, 0},
      {"28-byte payload", 16, true, 28, 32, 0, false, 3, 0, 0},
      {"size field short", 16, true, 32, 28, 0, false, 3, 0, 0},
      {"an output", 16, true, 32, 32, 8, false, 4, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DRVREQ_EVENT_REGISTRATION r{};
    r.cjSize = c.sizeField;
    r.ulKind = c.kind;
    r.hEvent = c.handle ? h : nullptr;
    r.ulSourceId = 7;
    r.flFlags = 0x10;
    std::vector<ULONG> in{16, DRVREQ_REGISTER_EVENT, 0, 0};
    in.resize(4 + 8);
    std::memcpy(in.data() + 4, &r, sizeof r);
    std::vector<BYTE> out(c.cjOut, 0);
    mp_.sent.clear();
    mp_.block_code = c.miniportFails ? c.sentCode : 0;
    mp_.block_fails = c.miniportFails;
    const std::size_t before = engine_.live_events();
    {
      // The call is made as if from the tool. The scope ends right after it, so the checks below
      // do not run in that process.
      sim::nt::ProcessScope in_tool(app);
      EXPECT_EQ(Esc(0x7306, &in, c.cjOut ? &out : nullptr, TRUE, 16 + c.cjIn), c.result);
    }
    // Counts what this call left behind. Earlier rows' registrations stay mapped, so the total
    // itself would keep growing.
    EXPECT_EQ(engine_.live_events() - before, c.mappedAfter);
    ASSERT_EQ(mp_.sent.size(), c.sentCode ? 1u : 0u);
    if (c.sentCode) {
      EXPECT_EQ(mp_.sent[0].first, c.sentCode);
      const std::vector<ULONG>& w = mp_.sent[0].second;
      if (c.sentCode == IOCTL_MP_REGISTER_EVENT) {
        MP_CLIENT_EVENT_REQUEST q;
        ASSERT_GE(w.size() * 4, sizeof q);
        std::memcpy(&q, w.data(), sizeof q);
        EXPECT_NE(q.pvEvent, nullptr);
        // The miniport must get the engine's mapped event, as the number the tool knows would mean
        // nothing to it.
        EXPECT_NE(q.pvEvent, static_cast<PVOID>(h)) << "the caller's handle, not the mapped event";
        EXPECT_EQ(q.ulClientId, c.kind);
        EXPECT_EQ(q.ulOperation, 1u);
      } else {
        MP_INTERRUPT_CLIENT_REQUEST q;
        ASSERT_GE(w.size() * 4, sizeof q);
        std::memcpy(&q, w.data(), sizeof q);
        EXPECT_EQ(q.ulKind, c.kind);
        EXPECT_NE(q.pvEventHandle, static_cast<PVOID>(h));
        EXPECT_EQ(q.ulSourceId, 7u);
        EXPECT_EQ(q.ulFlags, 0x10u);
        EXPECT_EQ(q.pvEngineEvent, nullptr);
      }
    }
  }
  mp_.block_code = 0;
  mp_.block_fails = false;
}

// A display-configuration pass-through: barred by option first, sizes, the kind; the mode validated, the
// surfaces' room asked of the memory manager, then set with the engine kept off the display; the clients
// get the caller's record.
std::vector<CMM_SURFACE_FIT_ENTRY> g_escFitAsked;
BOOL g_escFitAnswer = TRUE;
BOOL EscFitService(CMM_DEVICE*, ULONG, const CMM_SURFACE_FIT_ENTRY* list, ULONG c) {
  // The list is copied during the call, so the test can look at it after the driver's own array is
  // gone.
  g_escFitAsked.assign(list, list + c);
  return g_escFitAnswer;
}
std::vector<BYTE> g_escPassThroughSeen;

TEST_F(EscapeTest, PassThroughValidatesFitsAndSetsTheControllerMode) {
  std::vector<BYTE> record(DEVT_PASS_THROUGH_BYTES, 0);
  const ULONG cjRecord = DEVT_PASS_THROUGH_BYTES;
  std::memcpy(record.data(), &cjRecord, 4);
  // The plus sign turns the lambda into a plain function pointer, which the registration needs.
  // That works only without captures, hence the global vector.
  auto* const client = +[](DRV_EVENT_RECORD* e) {
    if (e->flEvents & DEVT_PASS_THROUGH) g_escPassThroughSeen.assign(64, 1);
  };
  ASSERT_EQ(RegisterClient(client, DEVT_PASS_THROUGH, record.data()), 0u);
  auto adapter = std::make_unique<MP_SHARED_ADAPTER>();
  // Only the address counts: the fit service is replaced and does not look at the device it is
  // given.
  int deviceStandIn = 0;
  adapter->pvMmDevice = &deviceStandIn;
  p()->pAdapter = adapter.get();
  PVOID const saved = g_mm.apfn[CMMQS_ID_CMM_CHECK_SURFACES_FIT];
  g_mm.apfn[CMMQS_ID_CMM_CHECK_SURFACES_FIT] = reinterpret_cast<PVOID>(&EscFitService);
  struct Case {
    const char* what;
    ULONG option2;
    ULONG cjIn, kind, sub;
    bool validateFails, fits;
    ULONG result;
    std::vector<ULONG> dalCodes;  // display-layer requests sent, in order
    bool told;
  };
  // The order can be read from the rows. The option bars the request even without a payload, then
  // come the sizes, and a sub-code other than 1 answers 0 without doing anything. For sub-code 1
  // the layer is asked to validate with 0x140017, then the memory manager whether the surfaces
  // fit, and only then is the mode set with 0x140018.
  const Case cases[] = {
      {"barred, before the sizes", DRVREQ_PASS_THROUGH_BARRED, 0, 15, 1, false, true, 1, {}, false},
      {"no payload", 0, 0, 15, 1, false, true, 5, {}, false},
      {"60 bytes", 0, 60, 15, 1, false, true, 3, {}, false},
      {"another sub-code", 0, 64, 15, 2, false, true, 0, {}, false},
      {"sub-code 1 of another kind", 0, 64, 14, 1, false, true, 5, {}, false},
      {"the mode is not valid", 0, 64, 15, 1, true, true, 1, {0x140017}, false},
      {"the surfaces do not fit", 0, 64, 15, 1, false, false, 1, {0x140017}, false},
      {"the controller set to the mode", 0, 64, 15, 1, false, true, 0, {0x140017, 0x140018}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    p()->aflDriverOptions[1] = c.option2;
    p()->flStatus = PDEV_HW_USABLE;
    mp_.sent.clear();
    // With this code the double refuses the display-layer request, so the validation fails and the
    // set request must not follow.
    mp_.block_code = c.validateFails ? IOCTL_MP_DAL_REQUEST : 0;
    mp_.block_fails = c.validateFails;
    g_escFitAsked.clear();
    g_escFitAnswer = c.fits;
    g_escPassThroughSeen.clear();
    std::fill(record.begin(), record.end(), BYTE{0});
    std::vector<ULONG> in{16, DRVREQ_PASS_THROUGH, 0, 0};
    in.resize(4 + 16);
    const ULONG body[8] = {64, c.kind, c.sub, 800, 600, 32, 60, 1};
    std::memcpy(in.data() + 4, body, sizeof body);
    EXPECT_EQ(Esc(0x7306, &in, nullptr, TRUE, 16 + c.cjIn), c.result);
    std::vector<ULONG> dal;
    for (const auto& e : mp_.sent)
      if (e.first == IOCTL_MP_DAL_REQUEST && e.second.size() > 1) dal.push_back(e.second[1]);
    EXPECT_EQ(dal, c.dalCodes);
    if (!c.dalCodes.empty()) {
      const std::vector<ULONG>& w = mp_.sent.front().second;
      ASSERT_GE(w.size(), 10u);
      EXPECT_EQ(w[0], 56u);
      EXPECT_EQ(w[2], 1u) << "controller index";
      EXPECT_EQ(w[6], 800u);
      EXPECT_EQ(w[7], 600u);
      EXPECT_EQ(w[8], 32u);
      EXPECT_EQ(w[9], 60u);
    }
    // The memory manager is asked in the rows whose mode was valid. It must be asked about two
    // surfaces together, the new 800 x 600 one and the current screen, because both need room at
    // the same time.
    if (c.dalCodes.size() == 2 || !c.fits) {
      ASSERT_EQ(g_escFitAsked.size(), 2u);
      EXPECT_EQ(g_escFitAsked[0].ulWidth, 800u);
      EXPECT_EQ(g_escFitAsked[0].ulHeight, 600u);
      EXPECT_EQ(g_escFitAsked[1].ulWidth, p()->cxScreen);
      EXPECT_EQ(g_escFitAsked[1].ulHeight, p()->cyScreen);
    }
    EXPECT_EQ(!g_escPassThroughSeen.empty(), c.told);
    if (c.told) {
      // The buffer a client registered must hold the caller's record at the time of the event; it
      // was zeroed before the call.
      EXPECT_EQ(std::memcmp(record.data(), body, sizeof body), 0) << "the clients get the caller's record";
      EXPECT_TRUE(p()->flStatus & PDEV_PASS_THROUGH);
      EXPECT_EQ(p()->ulDalValue, 1u);
    }
    // The caller's buffer is gone after the escape, so a pointer kept to it would later lead
    // nowhere. This holds for refused requests as well.
    EXPECT_EQ(p()->pPassThrough, nullptr) << "no address of the caller's record is kept";
  }
  g_mm.apfn[CMMQS_ID_CMM_CHECK_SURFACES_FIT] = saved;
  mp_.block_code = 0;
  mp_.block_fails = false;
  p()->aflDriverOptions[1] = 0;
  p()->pAdapter = nullptr;
}

// The escape-side surfaces by request: the checks, the escape block taken once and given back.
ULONG g_escBlockAllocs = 0, g_escBlockFrees = 0;
ULONG g_escBlockAnswer = 0;
// Checks the flags and usage the driver asks for, then either fails with the answer the row gives
// or hands out handle 0x77. On failure no handle is written, so the driver must not take the block
// as held.
ULONG EscBlockAlloc(CMM_CLIENT*, CMM_MEMORY_REQUEST* q, CMM_MEMORY_ANSWER* a) {
  ++g_escBlockAllocs;
  EXPECT_EQ(q->flFlags, 0x50300u);
  EXPECT_EQ(q->ulUsage, 4u);
  if (g_escBlockAnswer) return g_escBlockAnswer;
  a->ulHandle = 0x77;
  return 0;
}
ULONG EscBlockFree(CMM_CLIENT*, CMM_MEMORY_ANSWER* a) {
  ++g_escBlockFrees;
  // The handle given back must be the one handed out above, otherwise another block would be
  // freed.
  EXPECT_EQ(a->ulHandle, 0x77u);
  return 0;
}

TEST_F(EscapeTest, EscapeSurfaceRequestTakesAndGivesBackTheBlock) {
  PVOID const savedAlloc = g_mm.apfn[CMMQS_ID_CMM_ALLOC_MEMORY];
  PVOID const savedFree = g_mm.apfn[CMMQS_ID_CMM_FREE_MEMORY];
  g_mm.apfn[CMMQS_ID_CMM_ALLOC_MEMORY] = reinterpret_cast<PVOID>(&EscBlockAlloc);
  g_mm.apfn[CMMQS_ID_CMM_FREE_MEMORY] = reinterpret_cast<PVOID>(&EscBlockFree);
  p()->pCaps = caps_;
  struct Case {
    const char* what;
    ULONG cjIn, sub;
    ULONG option2, caps4, allocAnswer;
    ULONG result;
    ULONG allocs, frees;
    bool held;  // the escape block afterwards
  };
  // The last four rows depend on each other. Taking asks for one block; taking again is refused
  // with 2 without asking for a second; giving back frees it once; giving back again answers 0 and
  // frees nothing. A double free would show as a count of 1 in the last row.
  const Case cases[] = {
      {"63 bytes", 63, 1, 0, 0, 0, 3, 0, 0, false},
      {"65 bytes", 65, 1, 0, 0, 0, 3, 0, 0, false},
      {"no payload", 0, 1, 0, 0, 0, 5, 0, 0, false},
      {"switched off", 64, 1, DRVREQ_ESCAPE_SURFACE_OFF, 0, 0, 2, 0, 0, false},
      {"a first-generation chip", 64, 1, 0, 0x800000, 0, 2, 0, 0, false},
      {"another sub-code", 64, 3, 0, 0, 0, 1, 0, 0, false},
      {"the memory manager has no block", 64, 1, 0, 0, 5, 2, 1, 0, false},
      {"taken", 64, 1, 0, 0, 0, 0, 1, 0, true},
      {"taken again", 64, 1, 0, 0, 0, 2, 0, 0, true},
      {"given back", 64, 2, 0, 0, 0, 0, 0, 1, false},
      {"given back again", 64, 2, 0, 0, 0, 0, 0, 0, false},
  };
  // Taking the surfaces starts the pointer's distance from where it is; nothing else touches it.
  p()->ptlEscapePointer = POINTL{-1, -1};
  p()->bLegacyFlip = p()->ulModeSetFlag = 1;
  LONG y = 200;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    p()->aflDriverOptions[1] = c.option2;
    caps_[4] = c.caps4;
    g_escBlockAnswer = c.allocAnswer;
    g_escBlockAllocs = g_escBlockFrees = 0;
    // The pointer moves by one line for each row, so a position taken over in one row cannot be
    // mistaken for that of another.
    p()->ptlPointer = POINTL{300, ++y};
    const POINTL escapeBefore = p()->ptlEscapePointer;
    const ULONG flipBefore = p()->bLegacyFlip, modeSetBefore = p()->ulModeSetFlag;
    std::vector<ULONG> in{16, DRVREQ_ESCAPE_SURFACE, 0, 0};
    in.resize(4 + 17);  // room for the longest payload asked
    in[4] = 64;
    in[5] = c.sub;
    EXPECT_EQ(Esc(0x7306, &in, nullptr, TRUE, 16 + c.cjIn), c.result);
    EXPECT_EQ(g_escBlockAllocs, c.allocs);
    EXPECT_EQ(g_escBlockFrees, c.frees);
    EXPECT_EQ(p()->escHeader.ulHandle != 0, c.held);
    // Only a block newly taken starts the pointer distance and clears the two flags. Refused
    // requests and giving back must leave all of them as they were.
    const bool placed = c.result == 0 && c.sub == 1;
    EXPECT_EQ(p()->ptlEscapePointer.x, placed ? 300 : escapeBefore.x);
    EXPECT_EQ(p()->ptlEscapePointer.y, placed ? y : escapeBefore.y);
    EXPECT_EQ(p()->bLegacyFlip, placed ? 0u : flipBefore);
    EXPECT_EQ(p()->ulModeSetFlag, placed ? 0u : modeSetBefore);
  }
  p()->bLegacyFlip = p()->ulModeSetFlag = 0;
  g_mm.apfn[CMMQS_ID_CMM_ALLOC_MEMORY] = savedAlloc;
  g_mm.apfn[CMMQS_ID_CMM_FREE_MEMORY] = savedFree;
  p()->aflDriverOptions[1] = 0;
  p()->pCaps = nullptr;
}

// New bus settings: the miniport's answer first; unless nothing changed, the memory manager re-places its
// buffers (its answer mirrored in the adapter's flag word) and the engine's read-back is switched off.
std::vector<QS_RECONFIGURE_REQUEST> g_escReconfigured;
ULONG g_escReconfigureAnswer = 0;
ULONG EscReconfigure(QS_RECONFIGURE_REQUEST* q) {
  // The answer is written before the request is copied, so the list shows the request as the
  // driver sees it afterwards.
  q->ulResult = g_escReconfigureAnswer;
  g_escReconfigured.push_back(*q);
  return 0;
}

TEST_F(EscapeTest, AdapterConfigChangeReplacesTheMemoryManagersBuffers) {
  auto adapter = std::make_unique<MP_SHARED_ADAPTER>();
  adapter->ulBusFlags = 0x801;
  p()->pAdapter = adapter.get();
  p()->pCaps = caps_;
  PVOID const saved = g_mm.apfn[CMMQS_ID_QS_RECONFIGURE_BUFFERS];
  g_mm.apfn[CMMQS_ID_QS_RECONFIGURE_BUFFERS] = reinterpret_cast<PVOID>(&EscReconfigure);
  struct Case {
    const char* what;
    ULONG cjIn, changed, cjOut;
    bool miniportFails;
    ULONG caps4, answer, flagsBefore;
    ULONG result;
    bool reconfigured;
    ULONG option1, flagsAfter;
  };
  // The memory manager's answer decides bit 0x100000 of the adapter's flags: 1 sets it, and 0
  // clears it where it was set before. Option word 1 gets 0x40000000, and on the 3D-module
  // generation 0xC00 in addition. If nothing changed, the request still answers 0 with the
  // miniport's reply, but neither the flags nor the options move.
  const Case cases[] = {
      {"changed, the answer's bit set", 96, 1, 8, false, 0, 1, 0, 0, true, 0x40000000, 0x100000},
      {"changed on the 3D-module generation, the bit cleared", 96, 1, 8, false, 0x8, 0, 0x100000, 0, true,
       0x40000C00, 0},
      {"nothing changed", 96, 0, 8, false, 0, 1, 0, 0, false, 0, 0},
      {"the miniport refuses", 96, 1, 8, true, 0, 1, 0, 1, false, 0, 0},
      {"92 bytes", 92, 1, 8, false, 0, 1, 0, 3, false, 0, 0},
      {"no payload", 0, 1, 8, false, 0, 1, 0, 5, false, 0, 0},
      {"4-byte output", 96, 1, 4, false, 0, 1, 0, 4, false, 0, 0},
      {"no output", 96, 1, 0, false, 0, 1, 0, 6, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    caps_[4] = c.caps4;
    p()->aflDriverOptions[0] = 0;
    adapter->ulFlags = c.flagsBefore;
    g_escReconfigureAnswer = c.answer;
    g_escReconfigured.clear();
    mp_.sent.clear();
    mp_.block_code = IOCTL_MP_SET_BUS_CAPS;  // answered with 0x5A bytes, or refused
    mp_.block_fails = c.miniportFails;
    std::vector<ULONG> in{16, DRVREQ_SET_ADAPTER_CONFIG, 0, 0};
    in.resize(4 + 24);
    in[4] = 96;
    // The third payload dword tells whether the settings differ from the present ones.
    in[6] = c.changed;
    std::vector<BYTE> out(c.cjOut, 0xAB);
    EXPECT_EQ(Esc(0x7306, &in, c.cjOut ? &out : nullptr, TRUE, 16 + c.cjIn), c.result);
    EXPECT_EQ(!g_escReconfigured.empty(), c.reconfigured);
    if (c.reconfigured) {
      // The memory manager is told the adapter's bus flags, 0x801, as what is available.
      EXPECT_EQ(g_escReconfigured[0].flAvailability, 0x801u);
      EXPECT_EQ(g_escReconfigured[0].ulSize, QS_RECONFIGURE_REQUEST_SIZE);
    }
    EXPECT_EQ(p()->aflDriverOptions[0], c.option1);
    EXPECT_EQ(adapter->ulFlags, c.result == 0 && c.reconfigured ? c.flagsAfter : c.flagsBefore);
    if (c.result == 0) {
      EXPECT_EQ(D(out, 0), 8u);
      EXPECT_EQ(D(out, 1), 0x5A5A5A5Au) << "the miniport's reply";
      EXPECT_EQ(mp_.block_in, 96u);
    } else {
      EXPECT_TRUE(Untouched(out));
    }
  }
  g_mm.apfn[CMMQS_ID_QS_RECONFIGURE_BUFFERS] = saved;
  mp_.block_code = 0;
  mp_.block_fails = false;
  p()->aflDriverOptions[0] = 0;
  p()->pAdapter = nullptr;
  p()->pCaps = nullptr;
}

// The display layer's mode list for a configuration, filtered by what video memory holds: modes that do not
// fit leave the list (the rest move up), each kept one says whether its rotation shadows fit, the second
// controller's surfaces count against every mode, and the walk stays inside the reply's count and the
// output. A request or output too short, or no room for the closing entry: the output's first dword.
struct EscModeFit {
  // The amount of video memory the replaced fit service pretends to have, in bytes. A row sets it
  // so that a mode just fits or just does not.
  static inline ULONGLONG limit = 0;
  static inline std::vector<std::vector<CMM_SURFACE_FIT_ENTRY>> asked;
  static BOOL Fit(CMM_DEVICE*, ULONG, const CMM_SURFACE_FIT_ENTRY* list, ULONG c) {
    asked.emplace_back(list, list + c);
    ULONGLONG bytes = 0;
    // Adds up width x height x bits / 8 for the surfaces of one question, in 64 bits so that large
    // modes do not overflow. One of 1024 x 768 x 32 counts 3,145,728 bytes. The tiling and any
    // alignment are left out, which keeps the limits in the rows easy to work out.
    for (ULONG i = 0; i < c; ++i) bytes += ULONGLONG(list[i].ulWidth) * list[i].ulHeight * list[i].ulBitsPerPixel / 8;
    return bytes <= limit;
  }
};

TEST_F(EscapeTest, ModeListKeepsWhatVideoMemoryHolds) {
  struct Mode {
    BYTE flags;
    USHORT w, h, bpp;
  };
  struct Case {
    const char* name;
    ULONGLONG limit;
    std::vector<Mode> modes;  // the layer's list (closed by a zero entry)
    ULONG count;              // the layer's count; 0: the list's size
    ULONG cjOut;              // 0: room for the list and its closing entry
    ULONG cjIn;
    bool second;              // a second controller of 1024 x 768 x 32, turned a quarter
    ULONG result;             // kNone: the output's first dword
    std::vector<std::pair<USHORT, USHORT>> kept;  // height, result word
  };
  const ULONGLONG kMB = 1 << 20;
  // With a limit of 3,545,728 bytes the 1600 x 1200 mode needs 7,680,000 and leaves the list, and
  // 1024 x 768 fits alone. For 640 x 480 one surface is 1,228,800 bytes, so two fit and three do
  // not, which gives 5 instead of 0xF. In the row with a second controller its two surfaces of
  // 3,145,728 leave exactly room for 640 x 480, and 1024 x 768 goes.
  const Case cases[] = {
      {"everything fits, shadows too", 64 * kMB, {{0, 1024, 768, 32}, {0, 800, 600, 8}, {1, 640, 480, 16}}, 0, 0, 58, false, 0,
       {{768, 0xF}, {600, 1}, {480, 1}}},
      {"a mode too large leaves, the rest move up", 1024 * 768 * 4 + 400000,
       {{0, 1600, 1200, 32}, {0, 1024, 768, 32}, {0, 640, 480, 32}}, 0, 0, 58, false, 0, {{768, 1}, {480, 5}}},
      {"the second controller's surfaces count against each mode", 1024 * 768 * 4 * 2 + 640 * 480 * 4,
       {{1, 1024, 768, 32}, {1, 640, 480, 32}}, 0, 0, 58, true, 0, {{480, 1}}},
      {"the count bounds the walk", 64 * kMB, {{1, 1024, 768, 32}, {1, 640, 480, 32}}, 1, 0, 58, false, 0, {{768, 1}}},
      {"no room for the closing entry", 64 * kMB, {{1, 1024, 768, 32}, {1, 640, 480, 32}}, 0, 28 + 2 * 16, 58, false,
       kNone, {{768, 1}, {480, 1}}},
      {"an output below 44 bytes", 64 * kMB, {{1, 1024, 768, 32}}, 0, 40, 58, false, kNone, {}},
      {"a request below 58 bytes", 64 * kMB, {{1, 1024, 768, 32}}, 0, 0, 57, false, kNone, {}},
  };
  auto adapter = std::make_unique<MP_SHARED_ADAPTER>();
  static int deviceStandIn = 0;
  adapter->pvMmDevice = &deviceStandIn;
  p()->pAdapter = adapter.get();
  PVOID const saved = g_mm.apfn[CMMQS_ID_CMM_CHECK_SURFACES_FIT];
  g_mm.apfn[CMMQS_ID_CMM_CHECK_SURFACES_FIT] = reinterpret_cast<PVOID>(&EscModeFit::Fit);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EscModeFit::limit = c.limit;
    EscModeFit::asked.clear();
    const ULONG listed = static_cast<ULONG>(c.modes.size());
    // The layer's reply has a head of 28 bytes, then 16 bytes for each mode and a zero entry at
    // the end. The vector starts as zeros, so the closing entry needs no further code.
    std::vector<BYTE> reply(28 + 16 * (listed + 1), 0);
    const ULONG count = c.count ? c.count : listed, first = 0x2C;
    std::memcpy(reply.data(), &first, 4);
    std::memcpy(reply.data() + 4, &count, 4);
    for (ULONG i = 0; i < listed; ++i) {
      BYTE* e = reply.data() + 28 + 16 * i;
      // In an entry the flags are byte 0, and width, height and depth are 16-bit values at bytes
      // 2, 4 and 6. The driver later adds its own result word at byte 10.
      e[0] = c.modes[i].flags;
      std::memcpy(e + 2, &c.modes[i].w, 2);
      std::memcpy(e + 4, &c.modes[i].h, 2);
      std::memcpy(e + 6, &c.modes[i].bpp, 2);
    }
    mp_.mode_list = reply;
    // The input has 64 bytes so that both announced sizes, 58 and 57, lie inside it.
    std::vector<ULONG> in(16, 0);
    in[0] = 16;
    in[1] = 0x110031;
    auto* body = reinterpret_cast<BYTE*>(in.data() + 4);
    if (c.second) {
      const USHORT w = 1024, h = 768, bpp = 32;
      // Marks the second controller as in use. Its mode follows at bytes 24 to 29 of the body, and
      // its rotation at byte 32.
      body[19] = 1;
      std::memcpy(body + 24, &w, 2);
      std::memcpy(body + 26, &h, 2);
      std::memcpy(body + 28, &bpp, 2);
      body[32] = 0x2;  // turned 90 degrees
    }
    std::vector<BYTE> out(c.cjOut ? c.cjOut : reply.size(), 0xEE);
    const ULONG r = Esc(0x7306, &in, &out, TRUE, c.cjIn);
    EXPECT_EQ(r, c.result == kNone ? D(out, 0) : c.result);
    if (c.result == kNone) {
      // 0x2C is what the layer wrote as first dword. The driver returns it when it could not
      // finish or did not start its filtering.
      EXPECT_EQ(r, 0x2Cu);
    }
    if (c.cjIn < 58 || out.size() < 44) {
      EXPECT_TRUE(EscModeFit::asked.empty());
      continue;
    }
    // The count in the head must shrink to the number of modes kept, or a caller would read the
    // entries behind them.
    EXPECT_EQ(D(out, 1), c.kept.size());
    for (size_t i = 0; i < c.kept.size(); ++i) {
      USHORT h, result;
      std::memcpy(&h, out.data() + 28 + 16 * i + 4, 2);
      std::memcpy(&result, out.data() + 28 + 16 * i + 10, 2);
      EXPECT_EQ(h, c.kept[i].first) << i;
      EXPECT_EQ(result, c.kept[i].second) << i;
    }
    if (c.result == 0) {
      // The 16 bytes behind the last kept mode must be zero. When modes were dropped, this place
      // held another mode before, so the driver has to clear it itself.
      const std::vector<BYTE> closing(out.begin() + 28 + 16 * c.kept.size(), out.begin() + 28 + 16 * (c.kept.size() + 1));
      EXPECT_EQ(closing, std::vector<BYTE>(16, 0));
    }
    if (c.second) {
      ASSERT_FALSE(EscModeFit::asked.empty());
      const std::vector<CMM_SURFACE_FIT_ENTRY>& l = EscModeFit::asked.front();
      ASSERT_EQ(l.size(), 3u);  // the mode, the second screen turned, its shadow
      // The second screen of 1024 x 768 is turned by a quarter, so its surface is 768 wide and
      // 1024 high, and its shadow is upright again and untiled.
      EXPECT_EQ(l[1].ulWidth, 768u);
      EXPECT_EQ(l[1].ulHeight, 1024u);
      EXPECT_EQ(l[2].ulTiled, 0u);
      EXPECT_EQ(l[2].ulWidth, 1024u);
    }
  }
  g_mm.apfn[CMMQS_ID_CMM_CHECK_SURFACES_FIT] = saved;
  p()->pAdapter = nullptr;
}

// A controller reconfiguration: clients hear of it before and after, the engine is idle before the layer
// is asked, and on success the mask the layer reports is kept and the memory manager's client carried
// over; a refusal or a device without its hardware keeps the mask, and the clients hear the end anyway.
std::vector<std::string> g_reconfigLog;
void EscReconfigClient(DRV_EVENT_RECORD* e) {
  g_reconfigLog.push_back((e->flEvents & DEVT_BEFORE_RECONFIG & 0x4) ? "before"
                          : (e->flEvents & DEVT_AFTER_RECONFIG & 0x8) ? "after"
                                                                      : "other");
}
void EscReconfigIdle(CMM_HANDLE_PAIR*, QS_STATE*) { g_reconfigLog.push_back("idle"); }
void EscReconfigProgram(CMM_PROGRAM_DISPLAY_REQUEST*) { g_reconfigLog.push_back("program"); }
void EscReconfigTransfer(CMM_DEVICE*, CMM_CLIENT* from, CMM_CLIENT* to) {
  // The client is carried over to itself in this case, because the PDEV stays the same. Another
  // target would be logged under a different name.
  g_reconfigLog.push_back(from == to ? "transfer" : "transfer elsewhere");
}

TEST_F(EscapeTest, ControllerReconfigurationIsBracketedForClientsAndTheEngine) {
  std::vector<BYTE> timing(DEVT_TIMING_BYTES, 0);
  const ULONG cjTiming = DEVT_TIMING_BYTES;
  std::memcpy(timing.data(), &cjTiming, 4);
  ASSERT_EQ(RegisterClient(&EscReconfigClient, 0x4 | 0x8, timing.data()), 0u);
  PVOID const savedIdle = g_mm.apfn[CMMQS_ID_QS_WAIT_ENGINE_IDLE];
  PVOID const savedTransfer = g_mm.apfn[CMMQS_ID_CMM_TRANSFER_CLIENT];
  g_mm.apfn[CMMQS_ID_QS_WAIT_ENGINE_IDLE] = reinterpret_cast<PVOID>(&EscReconfigIdle);
  g_mm.apfn[CMMQS_ID_CMM_TRANSFER_CLIENT] = reinterpret_cast<PVOID>(&EscReconfigTransfer);
  PVOID const savedProgram = g_mm.apfn[CMMQS_ID_CMM_PROGRAM_DISPLAY_SURFACE];
  g_mm.apfn[CMMQS_ID_CMM_PROGRAM_DISPLAY_SURFACE] = reinterpret_cast<PVOID>(&EscReconfigProgram);
  mp_.log = &g_reconfigLog;
  struct Case {
    const char* name;
    bool usable, fails;
    ULONG result;
    ULONG mask;  // ulNewControllerMask after the call (0x5A: unchanged)
    std::vector<std::string> log;
  };
  // The "after" event stands in all three rows: a client that stopped its work at "before" waits
  // for it, whether or not the layer agreed. Programming the display and carrying over the client
  // happen only when the layer took the change and the hardware is usable.
  const Case cases[] = {
      {"the layer takes it", true, false, 0, 3, {"before", "idle", "layer", "program", "transfer", "after"}},
      {"the layer refuses: its result", true, true, 0x66, 0x5A, {"before", "idle", "layer", "after"}},
      {"no hardware: the mask stays", false, false, 0, 0x5A, {"before", "idle", "layer", "after"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_reconfigLog.clear();
    // The busy bit is set beforehand in all rows and must be gone afterwards, also when the layer
    // refuses.
    p()->flStatus = c.usable ? PDEV_HW_USABLE | PDEV_ENGINE_BUSY : PDEV_ENGINE_BUSY;
    // A value that the layer does not report (it says 3), so an unchanged mask can be recognised.
    p()->ulNewControllerMask = 0x5A;
    mp_.reconfigured_mask = 3;
    mp_.reconfigure_fails = c.fails;
    std::vector<ULONG> in{16, 0x120003, 0, 0, 0, 0};
    std::vector<BYTE> out(8, 0);
    EXPECT_EQ(Esc(0x7306, &in, &out), c.result);
    EXPECT_EQ(p()->ulNewControllerMask, c.mask);
    EXPECT_EQ(p()->flStatus & PDEV_ENGINE_BUSY, 0u);
    // Steps of the controllers' refresh may wait for the engine again: only the first wait is ordered.
    std::vector<std::string> seen;
    for (const std::string& e : g_reconfigLog)
      if (e != "idle" || std::find(seen.begin(), seen.end(), "idle") == seen.end()) seen.push_back(e);
    EXPECT_EQ(seen, c.log);
  }
  // The double must not go on writing to the list once this test is done with it.
  mp_.log = nullptr;
  g_mm.apfn[CMMQS_ID_QS_WAIT_ENGINE_IDLE] = savedIdle;
  g_mm.apfn[CMMQS_ID_CMM_TRANSFER_CLIENT] = savedTransfer;
  g_mm.apfn[CMMQS_ID_CMM_PROGRAM_DISPLAY_SURFACE] = savedProgram;
  p()->flStatus = PDEV_HW_USABLE;
}

}  // namespace
