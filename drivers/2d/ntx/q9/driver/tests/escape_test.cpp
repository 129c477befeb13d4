// The escape dispatcher on a PDEV whose miniport is a small double: buffer checks before any work, the
// answers of the escapes the driver serves itself, the private-request header and families, and the
// display layer's result rule.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "gdi/engine.h"
#include "nt/kernel.h"
#include "tq_escape.h"
#include "tq_events.h"

namespace {

constexpr ULONG kNone = 0xFFFFFFFF;
constexpr ULONG kFailingDal = 0x110099;  // the display layer refuses this one with result 0x77

struct Miniport {
  std::vector<std::pair<ULONG, std::vector<ULONG>>> sent;  // code, input dwords
  sim::gdi::IoctlResult operator()(DWORD code, void* buf, ULONG in, ULONG out) {
    std::vector<ULONG> words(in / 4);
    if (!words.empty()) std::memcpy(words.data(), buf, words.size() * 4);
    sent.emplace_back(code, words);
    if (code == IOCTL_MP_DAL_REQUEST && words.size() > 1 && words[1] == kFailingDal) {
      ULONG r = 0x77;
      if (out < 4) return {static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), 0};
      std::memcpy(buf, &r, 4);
      return {static_cast<DWORD>(ERROR_MORE_DATA), 4};
    }
    return {NO_ERROR, 0};
  }
};

void Callback(DRV_EVENT_RECORD*) {}

class EscapeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hdriver_ = engine_.add_ioctl_target(std::ref(mp_));
    pdev_ = std::make_unique<PDEV>();
    p()->ulSignature = PDEV_SIGNATURE;
    p()->hDriver = hdriver_;
    p()->flStatus = PDEV_HW_USABLE;
    p()->ulView = 1;
    p()->cxScreen = 2048;
    p()->cyScreen = 768;
    p()->cjPixel = 4;
    p()->ulRefresh = 60;
    so_.dhpdev = reinterpret_cast<DHPDEV>(p());
  }
  PDEV* p() { return pdev_.get(); }
  // An escape from a user process (TRUE) or a kernel module (FALSE).
  ULONG Esc(ULONG iEsc, std::vector<ULONG>* in, std::vector<BYTE>* out, BOOL user = TRUE, ULONG cjIn = kNone) {
    const ULONG cj = cjIn != kNone ? cjIn : (in ? static_cast<ULONG>(in->size() * 4) : 0);
    return ulEscapeBody(&so_, user, iEsc, cj, in ? in->data() : nullptr, out ? static_cast<ULONG>(out->size()) : 0,
                        out ? out->data() : nullptr);
  }
  static ULONG D(const std::vector<BYTE>& b, ULONG i) {
    ULONG v;
    std::memcpy(&v, b.data() + 4 * i, 4);
    return v;
  }

  sim::nt::Kernel kernel_{};
  sim::gdi::Engine engine_{};
  Miniport mp_;
  HANDLE hdriver_ = nullptr;
  std::unique_ptr<PDEV> pdev_;
  SURFOBJ so_{};
};

TEST_F(EscapeTest, DirectEscapesCheckTheirBuffersFirstAndAnswerAsDocumented) {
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
  for (const Case& c : cases) {
    p()->flStatus = c.flStatus;
    mp_.sent.clear();
    std::vector<ULONG> in = c.in;
    std::vector<BYTE> out(c.cjOut, 0xAB);
    EXPECT_EQ(Esc(c.iEsc, &in, c.cjOut ? &out : nullptr, TRUE, c.cjIn), c.result) << c.name;
    EXPECT_EQ(mp_.sent.size(), c.requests) << c.name;
    if (c.result != 1 || c.requests) {
      for (BYTE b : out) ASSERT_EQ(b, 0xAB) << c.name << ": a refused escape wrote its output";
    }
  }
  // OpenGL switched off: the pair is reported as -1.
  p()->aflDriverOptions[3] |= 0x1000;
  std::vector<ULONG> q{0x1101};
  EXPECT_EQ(Esc(8, &q, nullptr), 0xFFFFFFFFu);
  // A PDEV without the signature answers nothing.
  p()->ulSignature = 0;
  EXPECT_EQ(Esc(0x40001, nullptr, nullptr), 0xFFFFFFFFu);
}

TEST_F(EscapeTest, SpanLayoutAndOpenGlAnswersCarryThePdevsValues) {
  p()->flStatus = PDEV_HW_USABLE | PDEV_SPLIT_COLUMNS | PDEV_SPLIT_ROWS;  // columns win
  std::vector<BYTE> out(48);
  ASSERT_EQ(Esc(0xCCC, nullptr, &out), 1u);
  const ULONG want[12] = {2048, 768, 1024, 768, 0, 0, 4, 2, 1, 0, 1, 60};
  for (ULONG i = 0; i < 12; ++i) EXPECT_EQ(D(out, i), want[i]) << i;
  p()->flStatus = PDEV_HW_USABLE | PDEV_SPLIT_ROWS;
  ASSERT_EQ(Esc(0xCCC, nullptr, &out), 1u);
  EXPECT_EQ(D(out, 2), 2048u);
  EXPECT_EQ(D(out, 3), 384u);
  EXPECT_EQ(D(out, 7), 1u);
  EXPECT_EQ(D(out, 8), 2u);

  std::vector<BYTE> info(532);
  std::vector<ULONG> zero{0};
  ASSERT_EQ(Esc(0x1101, &zero, &info), 1u);
  EXPECT_EQ(D(info, 0), 2u);
  EXPECT_EQ(D(info, 1), 1u);
  const WCHAR name[9] = {'T', 'O', 'R', 'Q', 'U', 'I', 'N', 'E', 0};
  EXPECT_EQ(0, std::memcmp(info.data() + 8, name, sizeof name));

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
  std::vector<ULONG> clear{0x10004, 0, 0, 0}, set{0x10005, 0, 0, 0};
  EXPECT_EQ(Esc(0x1100, &set, nullptr), 1u);
  EXPECT_TRUE(p()->flStatus & 0x2000000);
  EXPECT_EQ(Esc(0x1100, &clear, nullptr), 1u);
  EXPECT_FALSE(p()->flStatus & 0x2000000);
}

TEST_F(EscapeTest, PrivateRequestsByHeaderAndFamily) {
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
  std::vector<ULONG> short_header = Req(0x400002);
  short_header[0] = 15;
  std::vector<ULONG> short_dal = Req(0x110001);
  short_dal[0] = 15;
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
    if (c.cjOut) std::memcpy(out.data(), &c.out_first, 4);
    EXPECT_EQ(Esc(0x7306, &in, c.cjOut ? &out : nullptr, TRUE, c.cjIn), c.result) << c.name;
    EXPECT_EQ(!mp_.sent.empty(), c.reaches_miniport) << c.name;
    if (c.reaches_miniport) {
      EXPECT_EQ(mp_.sent[0].first, IOCTL_MP_DAL_REQUEST) << c.name;
      EXPECT_EQ(mp_.sent[0].second[3], 1u) << c.name << ": the view goes in at +12";
    }
  }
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
  EXPECT_EQ(ulEscapeBody(&so_, TRUE, 0x7306, 16, nullptr, 0, nullptr), 6u);
}

TEST_F(EscapeTest, OnlyKernelCallersRegisterDisplayEventClients) {
  std::vector<ULONG> in(4 + DRV_CLIENT_REGISTRATION_SIZE / 4);
  in[0] = 16;
  in[1] = DRVREQ_REGISTER_CLIENT;
  DRV_CLIENT_REGISTRATION r{};
  r.cjSize = DRV_CLIENT_REGISTRATION_SIZE;
  r.flFlags = DRV_CLIENT_FLAG_REQUIRED;
  r.pfnCallback = &Callback;
  r.flEventMask = 0x100000;
  std::memcpy(in.data() + 4, &r, sizeof r);
  EXPECT_EQ(Esc(0x7306, &in, nullptr, TRUE), 2u);
  EXPECT_EQ(p()->aClient[0].flEventMask, 0u);
  EXPECT_EQ(ulModuleEscape(p(), 0x7306, static_cast<ULONG>(in.size() * 4), in.data(), 0, nullptr), 0u);
  EXPECT_EQ(p()->aClient[0].flEventMask, 0x100000u);

  in[1] = DRVREQ_UNREGISTER_CLIENT;
  EXPECT_EQ(Esc(0x7306, &in, nullptr, TRUE), 2u);
  EXPECT_EQ(p()->aClient[0].flEventMask, 0x100000u);
  // Unloading the 3D module takes the module's registrations with it.
  EXPECT_EQ(ulModuleEscape(p(), 0xD0000, 0, nullptr, 0, nullptr), 0u);
  EXPECT_EQ(p()->aClient[0].flEventMask, 0u);
}

}  // namespace
