// The escape door: the escapes the driver answers itself (their buffers checked before any work), the
// OpenGL driver's information and commands, the private request's header and its families, and the
// driver family's table of sizes and callers.
#include "tests/escape_rig.h"

#include <cstddef>
#include <functional>

namespace {

using namespace escape_rig;

// Runs a table of escapes through the entry one at a time and checks three things for each: the
// answer, how many requests went to the miniport, and whether the output buffer was left alone.
// The option bit and the signature are changed after the table, because both change the answers of
// escapes the table expects to work.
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
  // The two states separate the reasons for a refusal. Span layout is sent unsplit with a full
  // 48-byte output, so the missing split causes the 0, and then split with 47 bytes, so the size
  // causes it.
  const FLONG usable = PDEV_HW_USABLE, split = PDEV_HW_USABLE | PDEV_SPLIT_COLUMNS;
  // Escape 8 carries another escape's number in its first dword and asks whether that one is
  // served: 0x7306 gives 1, 0x1234 gives 0. An input too short to hold that dword gives 122, which
  // differs from the 0 for an unserved number.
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
    // The whole status word is replaced, so a split bit set for one case does not carry over into
    // the next.
    p()->flStatus = c.flStatus;
    mp_.sent.clear();
    std::vector<ULONG> in = c.in;
    // The fill value 0xAB marks bytes nobody has written, so a stray write shows up unless it
    // happens to store that same value.
    std::vector<BYTE> out(c.cjOut, 0xAB);
    // A case with no output passes a null pointer, not an empty vector, so the driver sees a
    // caller that gave no buffer at all.
    EXPECT_EQ(Esc(c.iEsc, &in, c.cjOut ? &out : nullptr, TRUE, c.cjIn), c.result) << c.name;
    EXPECT_EQ(mp_.sent.size(), c.requests) << c.name;
    // Skipped only for escapes that answer 1 without a request, such as 0x1101 with 532 bytes,
    // since those may fill the output. The accepted 0xCE0 case is still checked: it sends one
    // request, and its 164 bytes must also remain 0xAB.
    if (c.result != 1 || c.requests) {
      // ASSERT leaves the test at the first changed byte, so one bad case gives one message
      // instead of one for each byte, and the cases after it do not run.
      for (BYTE b : out) ASSERT_EQ(b, 0xAB) << c.name << ": a refused escape wrote its output";
    }
  }
  // OpenGL switched off: the pair is reported as -1.
  p()->aflDriverOptions[3] |= 0x1000;
  // Asks about 0x1101, which the table has just shown to answer 1 with this option bit clear.
  std::vector<ULONG> q{0x1101};
  EXPECT_EQ(Esc(8, &q, nullptr), 0xFFFFFFFFu);
  // A PDEV without the signature answers nothing.
  p()->ulSignature = 0;
  // The same escape answered 1 in the table. This check has to come last, because with the
  // signature cleared later calls in this test would be refused for that reason alone.
  EXPECT_EQ(Esc(0x40001, nullptr, nullptr), 0xFFFFFFFFu);
}

TEST_F(EscapeTest, SpanLayoutAndOpenGlAnswersCarryThePdevsValues) {
  // Both split bits are set on purpose: the answer must then describe columns, which fixes the
  // order in which the driver looks at the two bits.
  p()->flStatus = PDEV_HW_USABLE | PDEV_SPLIT_COLUMNS | PDEV_SPLIT_ROWS;  // columns win
  std::vector<BYTE> out(48);
  ASSERT_EQ(Esc(0xCCC, nullptr, &out), 1u);
  // Twelve dwords fill the 48 bytes. Dwords 0 and 1 are the whole size, 7 and 8 the number of
  // columns and rows, and 2 and 3 the size of one part: 2048 / 2 = 1024 wide and 768 / 1 = 768
  // high.
  const ULONG want[12] = {2048, 768, 1024, 768, 0, 0, 4, 2, 1, 0, 1, 60};
  for (ULONG i = 0; i < 12; ++i) EXPECT_EQ(D(out, i), want[i]) << i;
  // With rows alone the part is 2048 / 1 = 2048 wide and 768 / 2 = 384 high. The buffer still
  // holds the column answer, and the four dwords checked below all differ from it, so an escape
  // that wrote nothing would fail.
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
  // The name starts after the two leading dwords, at byte 8. Taking sizeof of the array brings the
  // closing zero into the comparison.
  EXPECT_EQ(0, std::memcmp(info.data() + 8, name, sizeof name));

  // Format 4 needs the red mask to decide: 0x7C00 (bits 10 to 14) answers 2 and 0xF800 (bits 11 to
  // 15) answers 3. Format 7 has no answer of its own; the escape still returns 1 and reports 0 in
  // the output.
  struct Format {
    ULONG ulFormat, red, answer;
  } formats[] = {{3, 0, 1}, {4, 0x7C00, 2}, {4, 0xF800, 3}, {5, 0, 4}, {6, 0, 5}, {7, 0, 0}};
  for (const Format& f : formats) {
    p()->ulFormat = f.ulFormat;
    p()->aflMask[0] = f.red;
    std::vector<ULONG> in{0x10017, 0, 0, 0, 0};
    std::vector<BYTE> fmt(20);
    ASSERT_EQ(Esc(0x1100, &in, &fmt), 1u);
    // The format's answer is the fifth dword, at byte 16, which is why the output has to be 20
    // bytes long.
    EXPECT_EQ(D(fmt, 4), f.answer) << f.ulFormat;
  }
  // The two sub-functions switch one status bit. Set is sent first because the status assigned
  // above lacks the bit; clearing first would pass even if the call did nothing.
  std::vector<ULONG> clear{0x10004, 0, 0, 0}, set{0x10005, 0, 0, 0};
  EXPECT_EQ(Esc(0x1100, &set, nullptr), 1u);
  EXPECT_TRUE(p()->flStatus & 0x2000000);
  EXPECT_EQ(Esc(0x1100, &clear, nullptr), 1u);
  EXPECT_FALSE(p()->flStatus & 0x2000000);
}

// The user-mode OpenGL driver the information names: this driver's own, but the outside one on a
// workstation board, except on the one chip that keeps this driver's name.
TEST_F(EscapeTest, OpenGlInfoNamesTheOutsideDriverOnAWorkstationBoard) {
  struct Case {
    const char* what;
    ULONG caps1, device;
    std::u16string name;
  } cases[] = {
      {"an ordinary board", 0, 0x5B41, u"TORQUINE"},
      {"a workstation board", CAP1_WORKSTATION, 0x5B41, u"ZELGLDRV"},
      {"the workstation chip that keeps the name", CAP1_WORKSTATION, OPENGL_OWN_NAME_DEVICE_ID, u"TORQUINE"},
      {"other capability bits", ~CAP1_WORKSTATION, 0x5B41, u"TORQUINE"},
  };
  // The last case turns on all capability bits except the workstation one, so a driver that tested
  // the word for nonzero instead of testing that bit would give the outside name and fail.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    caps_[1] = c.caps1;
    p()->ulDeviceId = c.device;
    // Eight bytes more than the 532 the escape needs, which also shows that a larger output is
    // accepted.
    std::vector<BYTE> info(540, 0xAB);
    std::vector<ULONG> zero{0};
    ASSERT_EQ(Esc(0x1101, &zero, &info), 1u);
    EXPECT_EQ(D(info, 0), 2u);
    EXPECT_EQ(D(info, 1), 1u);
    // The length of 9 is given explicitly so that the string keeps the terminator; both names have
    // 8 characters, and the expected value gets a zero appended to match.
    std::u16string got(reinterpret_cast<const char16_t*>(info.data() + 8), 9);
    EXPECT_EQ(got, c.name + u'\0');
    // The name takes 9 characters of 2 bytes, so byte 8 + 18 = 26 is the first one after the
    // terminator. It must keep its fill value, so the driver may not clear the rest of the record
    // either.
    EXPECT_EQ(info[8 + 18], 0xAB) << "written past the name";
  }
}

// The memory manager's statistics as the OpenGL driver asks for them: a record of 256 bytes with its size
// first; the answer is its third dword.
ULONG g_statsAsked = 0;
// Stands in for the memory manager's statistics function. It notes the size the driver put in the
// record before judging it, so the test can tell a call with a wrong size from no call at all, and
// returns 1 without an answer when the size is below 256.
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
  // The function table is a global that outlives this test, so the real entry is kept here and put
  // back once the statistics checks are done.
  PVOID const saved = g_mm.apfn[CMMQS_ID_CMM_QUERY_STATISTICS];
  g_mm.apfn[CMMQS_ID_CMM_QUERY_STATISTICS] = reinterpret_cast<PVOID>(&EscStatistics);
  std::vector<BYTE> four(4, 0xAB), three(3, 0xAB);
  std::vector<ULONG> stats{0x10000, 0, 0, 0};
  EXPECT_EQ(Esc(0x1100, &stats, &three), 0u);
  EXPECT_EQ(g_statsAsked, 0u);
  ASSERT_EQ(Esc(0x1100, &stats, &four), 1u);
  EXPECT_EQ(g_statsAsked, 256u);
  EXPECT_EQ(D(four, 0), 0x00C0FFEEu);
  g_mm.apfn[CMMQS_ID_CMM_QUERY_STATISTICS] = saved;

  ALLOC_RECORD alloc{};
  alloc.flFlags = 0x2000000 | 0x100;  // tiled, memory kind 7
  alloc.ulEngineOffset = 0x123000;
  alloc.lPitch = 4096;
  SURF primary{};
  primary.pAlloc = &alloc;
  SURF* const savedPrimary = p()->pPrimary;
  // The surface and its allocation are locals of this test, so the PDEV's own pointer is saved and
  // must be restored before they go out of scope.
  p()->pPrimary = &primary;
  std::vector<ULONG> surface{0x10001, 0, 0, 0};
  std::vector<BYTE> sixteen(16), fifteen(15, 0xAB);
  ASSERT_EQ(Esc(0x1100, &surface, &sixteen), 1u);
  EXPECT_EQ(D(sixteen, 0), 16u);
  EXPECT_EQ(D(sixteen, 1), 3u);
  EXPECT_EQ(D(sixteen, 2), 0x123000u);
  EXPECT_EQ(D(sixteen, 3), 4096u);
  // Dropping the tiled flag and keeping the memory kind changes the second dword from 3 to 2, so
  // its low bit follows the tiled flag while the offset and pitch are passed on as they are.
  alloc.flFlags = 0x100;
  ASSERT_EQ(Esc(0x1100, &surface, &sixteen), 1u);
  EXPECT_EQ(D(sixteen, 1), 2u);
  EXPECT_EQ(Esc(0x1100, &surface, &fifteen), 0u);
  EXPECT_EQ(fifteen, std::vector<BYTE>(15, 0xAB));
  // The second dword has to be 0 here: the same call with 7 is refused although its buffers have
  // the right size.
  std::vector<ULONG> other{0x10001, 7, 0, 0};
  EXPECT_EQ(Esc(0x1100, &other, &sixteen), 0u);
  p()->pPrimary = savedPrimary;

  std::vector<ULONG> block(DRVREQ_REGISTER_BLOCK_DWORDS);
  // Each register holds a value derived from its index, for example 0x5009 at index 9, so a read
  // from the wrong place gives a wrong value.
  for (ULONG i = 0; i < block.size(); ++i) block[i] = 0x5000 + i;
  // Ordinary memory takes the place of the board's registers. It belongs to this test, so the
  // pointer is cleared again at the end.
  p()->pulRegisters = block.data();
  constexpr ULONG kLast = DRVREQ_REGISTER_BLOCK_DWORDS - 1;
  struct RegisterCase {
    const char* name;
    std::vector<ULONG> in;
    ULONG cjIn;   // kNone: the whole record
    ULONG cjOut;  // 0: no output
    ULONG result;
  };
  // A record is seven dwords, 28 bytes: the sub-function, three zeros, then 12, the index and the
  // value. Those last three have the layout of the 12-byte answer. The far indexes catch a check
  // made on byte offsets: 0x80000000 * 4 wraps to 0 in 32 bits and would land on register 0.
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
    // Accepted writes stay in the block for the cases after them, so the expected contents start
    // from a fresh copy each time and not from the initial values.
    const std::vector<ULONG> before = block;
    EXPECT_EQ(Esc(0x1100, &in, c.cjOut ? &out : nullptr, FALSE, c.cjIn), c.result);
    std::vector<ULONG> want = before;
    // An accepted write may change exactly one register; comparing the whole block afterwards also
    // finds a write that went to a neighbour.
    if (c.result && c.in[0] == 0x10003) want[c.in[5]] = c.in[6];
    EXPECT_TRUE(block == want);
    if (c.result && c.in[0] == 0x10002) {
      EXPECT_EQ(D(out, 0), 12u);
      EXPECT_EQ(D(out, 1), c.in[5]);
      EXPECT_EQ(D(out, 2), block[c.in[5]]);
    } else {
      // Reached by refused calls and by writes. A write reports nothing back, so only a refused
      // read has bytes to compare here.
      EXPECT_EQ(out, std::vector<BYTE>(c.cjOut, 0xAB));
    }
  }
  // From a program: no register is written, and the engine's status (which waits for the engine on the
  // 3D-module generation) is not read; other registers are.
  struct ProgramCase {
    const char* name;
    ULONG sub, index, caps4;
    ULONG result;
  } programs[] = {
      {"write", 0x10003, 11, 0, 0},
      {"read", 0x10002, 11, 0, 1},
      {"read the engine's status on the 3D-module generation", 0x10002, 4102, CAP4_MODULE_3D, 0},
      {"read that register elsewhere", 0x10002, 4102, 0, 1},
  };
  for (const ProgramCase& c : programs) {
    SCOPED_TRACE(c.name);
    p()->pCaps = caps_;
    caps_[4] = c.caps4;
    // Register 11 holds 0xA1 from the table above, so a write of 0xC1 that got through would be
    // visible in the comparison of the block.
    std::vector<ULONG> in{c.sub, 0, 0, 0, 12, c.index, 0xC1};
    std::vector<BYTE> out(12, 0xAB);
    const std::vector<ULONG> before = block;
    EXPECT_EQ(Esc(0x1100, &in, &out, TRUE), c.result);
    EXPECT_TRUE(block == before);
    if (c.result) {
      EXPECT_EQ(D(out, 2), block[c.index]);
    } else {
      EXPECT_TRUE(Untouched(out));
    }
  }
  caps_[4] = 0;
  // Switched off while the hardware is not usable.
  p()->flStatus &= ~PDEV_HW_USABLE;
  // A kernel caller could write register 11 in the table above, so the cleared status bit is what
  // refuses this call.
  std::vector<ULONG> in{0x10003, 0, 0, 0, 12, 11, 0xB1};
  EXPECT_EQ(Esc(0x1100, &in, nullptr, FALSE), 0u);
  EXPECT_NE(block[11], 0xB1u);
  p()->flStatus |= PDEV_HW_USABLE;
  p()->pulRegisters = nullptr;
}

TEST_F(EscapeTest, PrivateRequestsByHeaderAndFamily) {
  // Builds the 16-byte header (its size, the code, two zeros) followed by `extra` zero dwords of
  // payload.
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
  // The buffer really is 16 bytes long and only the size written in it says 15, so these two cases
  // test the header's own field apart from the length passed with the escape.
  std::vector<ULONG> short_header = Req(0x400002);
  short_header[0] = 15;
  std::vector<ULONG> short_dal = Req(0x110001);
  short_dal[0] = 15;
  // A header that is too short gives 3 in the driver family and 4 in the others. A family whose
  // module is absent answers with its own base plus 2: 0x800123 gives 0x800002. For the controller
  // requests that are never sent, the result is the dword already in the output, so 0x31 comes
  // back as 0x31.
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
    // Four bytes are copied whenever there is an output, so a case's cjOut must be 0 or at least
    // 4.
    if (c.cjOut) std::memcpy(out.data(), &c.out_first, 4);
    EXPECT_EQ(Esc(0x7306, &in, c.cjOut ? &out : nullptr, TRUE, c.cjIn), c.result) << c.name;
    EXPECT_EQ(!mp_.sent.empty(), c.reaches_miniport) << c.name;
    // The fourth dword of the request was 0 when the test sent it, so the 1 found at the miniport
    // was put there by the driver.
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
  // The length claims 16 bytes but the pointer is null. The answer is 6, not the 3 or 4 of a short
  // header, so the pointer is judged separately from the length.
  EXPECT_EQ(ulEscapeBody(&so_, TRUE, 0x7306, 16, nullptr, 0, nullptr), 6u);
}

// Every request of the driver's table, sent through the escape entry with a payload one byte short of
// its least size, then with a right payload and an output one byte short: the answers the request list
// gives (3 for the payload, 4 for the output), the output untouched and nothing touched past either
// buffer (each is allocated to its exact size). The list below is the request list's, kept apart from
// the driver's table; both must name the same codes.
TEST_F(EscapeTest, EveryRequestOfTheTableRefusesAShortPayloadAndAShortOutput) {
  struct Sizes {
    ULONG code;
    ULONG cjIn;   // the least payload (0: none has a least size)
    ULONG cjOut;  // the least output (0: none has a least size)
    bool kernel_only;
  };
  // Keep the codes in ascending order and without repeats, because the list is compared element by
  // element with an upward scan. A 0 in a size column makes the loop skip that half of the checks.
  const Sizes requests[] = {
      {0x400001, 4, 0, false},
      {0x400002, 0, 4, false},
      {0x400100, 12, 12, true},
      {0x400101, 12, 0, true},
      {0x400102, 0, 64, false},
      {0x400103, 0, 64, false},
      {0x400104, 0, DRVREQ_DEVICE_STATE_SIZE, true},
      {0x400105, 0, 88, false},
      {0x40010C, 32, 8, false},
      {0x40010D, DRVREQ_REGISTRY_VALUE_SIZE, DRVREQ_REGISTRY_VALUE_SIZE, false},
      {0x40010E, 0, 64, false},
      {0x40010F, 64, 8, false},
      {0x400110, 64, 8, false},
      {0x400111, 0, 0, false},  // at most 8 bytes: no least size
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
  // Every code of the driver family the table has a row for, as the dispatch looks it up.
  std::vector<ULONG> listed, tabled;
  for (const Sizes& r : requests) listed.push_back(r.code);
  // Tries all 65536 codes of the family, so a row added to the driver's table without one here is
  // found as well as the reverse.
  for (ULONG code = 0x400000; code <= 0x40FFFF; ++code)
    if (pPrivateRequestEntry(code)) tabled.push_back(code);
  // ASSERT, because the loops below rely on the list: a code without a row would be answered as
  // unknown and not by its sizes.
  ASSERT_EQ(listed, tabled) << "the driver's table and the request list name the same codes, in order";

  // The escape input: header, then `cj` payload bytes, the size field and a third dword with bit 0 set.
  auto Input = [](ULONG code, ULONG cj) {
    std::vector<BYTE> in(16 + cj, 0);
    const ULONG head[4] = {16, code, 0, 0};
    std::memcpy(in.data(), head, sizeof head);
    // The size field states the true payload length even when that is too short. For 0x400101 the
    // short input is 16 + 11 = 27 bytes with 11 in the field, and the third dword is left out
    // because it no longer fits.
    if (cj >= 4) std::memcpy(in.data() + 16, &cj, 4);
    if (cj >= 12) in[16 + 8] = 1;
    return in;
  };
  // Calls the escape body directly with byte vectors, since the odd lengths needed here cannot be
  // allocated exactly as whole dwords.
  auto Send = [&](BOOL user, std::vector<BYTE>& in, std::vector<BYTE>& out) {
    mp_.sent.clear();
    return ulEscapeBody(&so_, user, 0x7306, static_cast<ULONG>(in.size()), in.data(),
                        static_cast<ULONG>(out.size()), out.empty() ? nullptr : out.data());
  };
  for (const Sizes& r : requests) {
    for (const BOOL user : {TRUE, FALSE}) {
      SCOPED_TRACE(::testing::Message() << std::hex << "request 0x" << r.code
                                        << (user ? " from a program" : " from a module"));
      // A kernel-only request from a program must give 2 even though its buffer is wrong too, so
      // the caller is checked before the sizes. 0x400100 with 11 bytes gives 2 from a program and
      // 3 from a module.
      const ULONG refused = user && r.kernel_only ? 2 : 0;
      if (r.cjIn) {
        std::vector<BYTE> in = Input(r.code, r.cjIn - 1);
        // A request without a least output still gets 4 bytes here and must answer 3 all the same,
        // so the payload is judged before the output.
        std::vector<BYTE> out(std::max<ULONG>(r.cjOut, 4), 0xAB);
        EXPECT_EQ(Send(user, in, out), refused ? refused : 3u) << "short payload";
        EXPECT_TRUE(Untouched(out));
        EXPECT_TRUE(mp_.sent.empty());
      }
      if (r.cjOut) {
        // The payload now has its full least size, which leaves the missing output byte as the
        // reason for the 4.
        std::vector<BYTE> in = Input(r.code, r.cjIn);
        std::vector<BYTE> out(r.cjOut - 1, 0xAB);
        EXPECT_EQ(Send(user, in, out), refused ? refused : 4u) << "short output";
        EXPECT_TRUE(Untouched(out));
        EXPECT_TRUE(mp_.sent.empty());
      }
    }
  }
  // Codes of the family outside the table, those the support report names among them.
  for (const ULONG code : {0x400000u, 0x400108u, 0x40010Bu, 0x400112u, 0x400134u, 0x400602u, 0x40FFFFu}) {
    // Both buffers are 64 bytes and the header is well formed, so the answer 2 comes from the code
    // and not from a size.
    std::vector<BYTE> in = Input(code, 64);
    std::vector<BYTE> out(64, 0xAB);
    EXPECT_EQ(Send(TRUE, in, out), 2u) << std::hex << code;
    EXPECT_TRUE(Untouched(out));
  }
}

// Sends the same registration by both routes, the program's escape and the module's, and reads the
// first client slot after each step. An event mask of 0 there means that nothing is registered.
TEST_F(EscapeTest, OnlyKernelCallersRegisterDisplayEventClients) {
  std::vector<ULONG> in(4 + DRV_CLIENT_REGISTRATION_SIZE / 4);
  in[0] = 16;
  in[1] = DRVREQ_REGISTER_CLIENT;
  DRV_CLIENT_REGISTRATION r{};
  r.cjSize = DRV_CLIENT_REGISTRATION_SIZE;
  r.flFlags = DRV_CLIENT_FLAG_REQUIRED;
  r.pfnCallback = &Callback;
  r.flEventMask = 0x100000;
  // The payload follows the four header dwords, and the buffer reserves
  // DRV_CLIENT_REGISTRATION_SIZE bytes for it, so the structure must not be larger than that
  // constant.
  std::memcpy(in.data() + 4, &r, sizeof r);
  EXPECT_EQ(Esc(0x7306, &in, nullptr, TRUE), 2u);
  EXPECT_EQ(p()->aClient[0].flEventMask, 0u);
  // The length is passed in bytes, hence the dword count times 4.
  EXPECT_EQ(ulModuleEscape(p(), 0x7306, static_cast<ULONG>(in.size() * 4), in.data(), 0, nullptr), 0u);
  EXPECT_EQ(p()->aClient[0].flEventMask, 0x100000u);

  in[1] = DRVREQ_UNREGISTER_CLIENT;
  // The client registered by the module has to survive this: a program can no more remove a
  // registration than make one.
  EXPECT_EQ(Esc(0x7306, &in, nullptr, TRUE), 2u);
  EXPECT_EQ(p()->aClient[0].flEventMask, 0x100000u);
  // Unloading the 3D module takes the module's registrations with it.
  EXPECT_EQ(ulModuleEscape(p(), 0xD0000, 0, nullptr, 0, nullptr), 0u);
  EXPECT_EQ(p()->aClient[0].flEventMask, 0u);
}

// The driver-family requests the configuration tool sends: each at and around its sizes; a refusal writes
// nothing and reaches no miniport.
TEST_F(EscapeTest, ToolRequestsCheckTheirSizesBeforeAnyWork) {
  auto Req = [](ULONG code, std::vector<ULONG> payload) {
    std::vector<ULONG> v{16, code, 0, 0};
    v.insert(v.end(), payload.begin(), payload.end());
    return v;
  };
  // The rotation record is 16 dwords, 64 bytes, and states that size in its first dword.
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
  // Four answers tell the buffer faults apart: 5 for a missing payload, 3 for one of the wrong
  // size, 6 for a missing output, 4 for one of the wrong size. A buffer the request does not take
  // counts as a wrong size, as with the payload sent to get rotation. For query support, 0 means
  // reported and 2 not reported.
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
    // Answers 3 to 6 are the buffer refusals. An answer of 2 is left out; the cases that expect it
    // have no output to compare.
    if (c.result >= 3 && c.result <= 6) {
      EXPECT_TRUE(Untouched(out)) << c.name << ": written";
    }
  }
}

}  // namespace
