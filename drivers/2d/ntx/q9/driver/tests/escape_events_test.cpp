// The display-event requests: the event and display status read through the video BIOS and the event
// registers, the display layer's BIOS service, the use counters, the request timer and the signal to the
// power-state clients.
#include "tests/escape_rig.h"

#include <cstddef>
#include <functional>

namespace {

using namespace escape_rig;

// The display-event family: a 20-byte output or nothing is written, the BIOS is asked once per PDEV, and
// each reported event bit is acknowledged in its register while the connection state stays.
TEST_F(EscapeTest, EventStatusReportsAndAcknowledgesTheEventBits) {
  ULONG* caps = caps_;
  ULONG* esc_regs = regs_;
  p()->pCaps = caps;
  p()->pulRegisters = esc_regs;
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
  for (ULONG small : {0u, 4u, 8u, 19u}) {
    auto [r, out] = Read(small, small != 0);
    EXPECT_EQ(r, 4u) << small;
    EXPECT_TRUE(Untouched(out)) << small << ": written";
  }
  EXPECT_EQ(esc_regs[10], 0x2u) << "a refused read acknowledges nothing";
  EXPECT_TRUE(mp_.bios_asked.empty());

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
  EXPECT_EQ(esc_regs[8], (5u << 20) | 0x3);
  ASSERT_EQ(mp_.bios_asked.size(), 1u);
  EXPECT_EQ(mp_.bios_asked[0].usAx, 0xA08F);
  EXPECT_EQ(mp_.bios_asked[0].usBx, 0x1200);

  // A disconnection: the event reported, the connection bit clear; the BIOS is not asked again.
  esc_regs[10] = 0x2;
  auto [r2, out2] = Read(20);
  ASSERT_EQ(r2, 0u);
  EXPECT_EQ(D(out2, 1), 0x10u);
  EXPECT_EQ(D(out2, 3), 0x2u);
  EXPECT_EQ(esc_regs[10], 0u);
  EXPECT_EQ(mp_.bios_asked.size(), 1u);

  // Hardware not usable: the empty record.
  p()->flStatus = 0;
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
    const std::vector<ULONG> before = in;
    std::vector<BYTE> out(c.cjOut, 0xAB);
    EXPECT_EQ(Esc(0x7306, &in, c.cjOut ? &out : nullptr), c.result) << c.name;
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
    EXPECT_EQ(D(out, 1), c.answer_ax | 0x22220000u) << c.name;
    EXPECT_EQ(D(out, 2), 0x3333u) << c.name;
    EXPECT_EQ(D(out, 3), 0x4444u) << c.name;
    EXPECT_EQ(D(out, 4), 0x6666u) << c.name;
  }
  p()->flStatus = PDEV_HW_USABLE;
  p()->aflDriverOptions[3] = 0;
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
    p()->ulUseCount1 = 10;
    p()->ulUseCount2 = 20;
    p()->ulUseCount4 = 40;
    ULONG* counter = c.kind == 1 ? &p()->ulUseCount1 : c.kind == 4 ? &p()->ulUseCount4 : &p()->ulUseCount2;
    *counter = c.before;
    mp_.sent.clear();
    std::vector<ULONG> in{16, c.code, 0, 0};
    in.resize(4 + c.cjIn / 4);
    if (c.cjIn) {
      in[4] = c.cjIn;
      in[5] = 1;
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
      if (code == IOCTL_MP_CHANGE_TIMING && words.size() * 4 >= sizeof(MP_CHANGE_TIMING))
        told = words[offsetof(MP_CHANGE_TIMING, ulRequest) / 4];
    EXPECT_EQ(told, c.timing);
  }
}

// What the timer's clients heard: the events and the timer record at each call.
std::vector<std::pair<ULONG, DRV_TIMER_RECORD>> g_escTimerHeard;
void EscTimerClient(DRV_EVENT_RECORD* e) {
  DRV_TIMER_RECORD r{};
  if (e->pvBuffer) std::memcpy(&r, e->pvBuffer, sizeof r);
  g_escTimerHeard.emplace_back(e->flEvents, r);
}

// The request timer: armed, polled (at once or counting down), read with the virtual time between arming
// and firing; every size refused before anything changes.
TEST_F(EscapeTest, RequestTimerArmsPollsAndReads) {
  kernel_.clock().set_quantum_ns(0);  // reading the counter moves no time: the spans below are exact
  DRV_TIMER_RECORD buffer{};
  buffer.cjSize = DEVT_TIMER_BYTES;
  ASSERT_EQ(RegisterClient(&EscTimerClient, DEVT_REQUEST_TIMER, &buffer), 0u);
  g_escTimerHeard.clear();

  auto control = [&](ULONG count, ULONG result, ULONG word, ULONG cjIn = 64, std::vector<BYTE>* out = nullptr) {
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
  EXPECT_EQ(read(&ms), 1u);
  g_escTimerHeard.clear();
  EXPECT_EQ(control(9, 0x22, DRVREQ_TIMER_ADD_FLAGS | 0x10), 0u);
  ASSERT_EQ(g_escTimerHeard.size(), 1u);
  EXPECT_EQ(g_escTimerHeard[0].second.flTimer, DRVREQ_TIMER_ARMED | DRVREQ_TIMER_ADD_FLAGS | 0x10);
  EXPECT_EQ(p()->requestTimer[4], DRVREQ_TIMER_ARMED | 0x10);
  EXPECT_EQ(p()->requestTimer[0], 0x22u);
  EXPECT_EQ(p()->requestTimer[3], 0u);
  g_escTimerHeard.clear();
}

// What the memory manager was handed by the context-switch update.
struct EscSignalUpdate {
  ULONG_PTR device, handle;  // the device and the address of the miniport handle it was given
  bool records;
};
std::vector<EscSignalUpdate> g_escSignalUpdates;
void EscSignalUpdateService(ULONG_PTR device, ULONG_PTR handle, ULONG_PTR info, ULONG_PTR state) {
  g_escSignalUpdates.push_back({device, handle, info && state});
}

// Signalling the clients: sizes and the kind dword checked first (nothing sent, nobody told); then the
// power-state clients hear 0x40000 and the memory manager gets the display layer's power records; the
// output is not written.
TEST_F(EscapeTest, SignalClientsTellsThePowerStateClientsAndTheMemoryManager) {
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
    EXPECT_TRUE(Untouched(out));
    if (c.result != 0) {
      EXPECT_TRUE(g_escSignalHeard.empty());
      EXPECT_TRUE(g_escSignalUpdates.empty());
      EXPECT_TRUE(mp_.sent.empty());
      continue;
    }
    EXPECT_EQ(g_escSignalHeard, std::vector<ULONG>{DEVT_POWER_STATE});
    ASSERT_EQ(g_escSignalUpdates.size(), 1u);
    // The service takes the chip's memory-manager device and the address of the PDEV's miniport handle.
    EXPECT_EQ(g_escSignalUpdates[0].device, reinterpret_cast<ULONG_PTR>(pMmDevice(p())));
    EXPECT_EQ(g_escSignalUpdates[0].handle, reinterpret_cast<ULONG_PTR>(&p()->hDriver));
    EXPECT_TRUE(g_escSignalUpdates[0].records);
  }
  g_mm.apfn[CMMQS_ID_QS_UPDATE_CONTEXT_SWITCH] = saved;
}

}  // namespace
