// Escapes through the display driver from a program: the single board's display enabled by Torquine, and a
// program of the user layer calling ExtEscape on a DC of it, as any program may. Every escape code the
// driver answers, its private requests of every family (the driver's own, the memory manager's, the outside
// modules', the display layer's and the display events'), with headers and payloads of any size and content
// (now and then a well-formed registry request, so the served paths run too) and outputs of any length.
// Nothing may crash, stop the machine, hang or write past the program's buffers, and afterwards the driver
// still answers. Now and then a request names the registers (the engine's reset among them) with a
// well-formed record: a program must not be able to stop the engine and leave the next drawing call waiting
// for it. An escape still running a minute of the machine's time after it began fails the run, named.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>


#include "escape_fuzz_boot.h"
#include "fuzz.h"
#include "user/desktop.h"
#include "user/display.h"
#include "user/program.h"
#include "user/script.h"
#include "win/gdi.h"
#include "win/ke.h"
#include "win/user.h"

const fuzz::Program fuzz::kProgram{"escape_fuzz", 20000, "escapes through the display driver from a program"};

namespace {

constexpr ULONG kPrivateRequest = 0x7306, kDriverPresent = 0x40001, kQuerySupport = 8;
constexpr std::size_t kSlack = 16;

// What the program found, for the test to check on its own thread.
struct Outcome {
  bool dc = false;
  std::uint64_t run = 0, served = 0;
  std::string failure;  // the first input that went wrong
  int present_after = 0;
};
Outcome g_outcome;

// The watchdog, in the machine's time: armed before each escape, cancelled after it.
constexpr LONGLONG kEscapeDeadline = -600'000'000;  // a minute, relative, in 100 ns units
KTIMER g_watch;
KDPC g_watchDpc;
std::string g_running;  // the escape under way, as a failure names it
void Overdue(PKDPC, PVOID, PVOID, PVOID) {
  std::fprintf(stderr, "%s: %s: never ended (a minute of the machine's time)\n", fuzz::kProgram.name,
               g_running.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}
// Arms the watchdog for `what`, which must end within the deadline.
void Watch(std::string what) {
  g_running = std::move(what);
  LARGE_INTEGER due;
  due.QuadPart = kEscapeDeadline;
  KeSetTimer(&g_watch, due, &g_watchDpc);
}

void Put(std::vector<std::uint8_t>& b, std::size_t at, ULONG v) {
  if (at + 4 <= b.size()) std::memcpy(b.data() + at, &v, 4);
}

// A request code of a family the private-request escape routes.
ULONG PrivateCode(fuzz::Rng& rng) {
  static const ULONG kDriver[] = {0x0001, 0x0002, 0x0100, 0x0101, 0x0102, 0x0103, 0x0104, 0x0105, 0x010C, 0x010D,
                                  0x010E, 0x010F, 0x0110, 0x0111, 0x0113, 0x0114, 0x0115, 0x0116, 0x0117, 0x0118,
                                  0x011A, 0x011B, 0x011C, 0x011D, 0x011E, 0x011F, 0x0120, 0x0121, 0x0122, 0x0123,
                                  0x0124, 0x0125, 0x0126, 0x0127, 0x0128, 0x0129, 0x012A, 0x012B, 0x012C, 0x012D,
                                  0x012E, 0x012F, 0x0130, 0x0131, 0x0132, 0x0133, 0x0405, 0x0406, 0x0600, 0x0601};
  switch (rng.below(10)) {
    case 0: case 1: case 2: case 3: return 0x400000 | kDriver[rng.below(std::size(kDriver))];
    case 4: return 0x400000 | static_cast<ULONG>(rng.below(0x1000));
    case 5: return 0x600000 | static_cast<ULONG>(rng.below(0x1000));
    case 6: return (rng.chance(2) ? 0x800000 : 0x900000) | static_cast<ULONG>(rng.below(0x1000));
    case 7: case 8: return (0x110000 + 0x10000 * static_cast<ULONG>(rng.below(4))) | static_cast<ULONG>(rng.below(0x40));
    default: return 0x200000 | static_cast<ULONG>(rng.below(6));
  }
}

// A program's registry request that the driver serves: the record, the name and the value behind it.
std::vector<std::uint8_t> RegistryRequest(fuzz::Rng& rng, ULONG code) {
  static const char* const kNames[] = {"DALRULE_NOCRTANDLCDONSAMECONTROLLER", "FuzzValue", "TrackRotation", "x"};
  const char* name = kNames[rng.below(std::size(kNames))];
  const std::size_t body = 64, nameAt = body, valueAt = body + 64, length = 1 + rng.below(8);
  std::vector<std::uint8_t> in(16 + valueAt + length, 0);
  Put(in, 0, 16), Put(in, 4, code);
  Put(in, 16, static_cast<ULONG>(body));
  const ULONG_PTR offsets[2] = {nameAt, valueAt};
  std::memcpy(in.data() + 16 + 8, &offsets[0], sizeof(ULONG_PTR));
  Put(in, 16 + 16, static_cast<ULONG>(length));
  std::memcpy(in.data() + 16 + 24, &offsets[1], sizeof(ULONG_PTR));
  std::memcpy(in.data() + 16 + nameAt, name, std::strlen(name));
  for (std::size_t k = 0; k < length; ++k) in[16 + valueAt + k] = static_cast<std::uint8_t>(rng.below(2));
  if (rng.chance(4)) in = fuzz::Mutated(rng, std::move(in), 512);
  return in;
}

std::vector<std::uint8_t> Payload(fuzz::Rng& rng, std::size_t length) {
  std::vector<std::uint8_t> in(length);
  for (auto& b : in) b = rng.chance(2) ? 0 : static_cast<std::uint8_t>(rng.next());
  for (std::size_t k = 0; k + 4 <= length && rng.chance(2); k += 4 * (1 + rng.below(4))) Put(in, k, rng.interesting32());
  return in;
}

// One escape: its code, input and output length.
struct Escape {
  ULONG code = 0;
  std::vector<std::uint8_t> in;
  ULONG out = 0;
};

// A well-formed register request of a program: the driver family's read or write of a few registers, or
// the OpenGL driver's one-register read or write, at an index of the register block (the engine's reset
// and disable words among the likely ones).
Escape RegisterRequest(fuzz::Rng& rng) {
  static const ULONG kIndexes[] = {60, 7, 0, 1, 20, 137, 912, 4102};
  const ULONG index = rng.chance(2) ? kIndexes[rng.below(std::size(kIndexes))] : static_cast<ULONG>(rng.below(0x1000));
  const ULONG value = rng.chance(2) ? 1 : rng.interesting32();
  Escape e;
  e.out = 64;
  auto put = [&](std::vector<ULONG> words) {
    e.in.resize(words.size() * 4);
    std::memcpy(e.in.data(), words.data(), e.in.size());
  };
  switch (rng.below(4)) {
    case 0:
      e.code = kPrivateRequest;
      put({16, 0x400101, 0, 0, 12 + 4 * static_cast<ULONG>(rng.below(2)), index, value, value});
      e.out = 0;
      break;
    case 1:
      e.code = kPrivateRequest;
      put({16, 0x400100, 0, 0, 12, index, 0});
      break;
    case 2:
      e.code = 0x1100;
      put({0x10003, 0, 0, 0, 12, index, value});
      e.out = 0;
      break;
    default:
      e.code = 0x1100;
      put({0x10002, 0, 0, 0, 12, index, 0});
      break;
  }
  return e;
}

Escape Next(fuzz::Rng& rng) {
  if (rng.chance(64)) return RegisterRequest(rng);
  Escape e;
  auto length = [&] {
    switch (rng.below(4)) {
      case 0: return static_cast<std::size_t>(rng.below(17));
      case 1: return static_cast<std::size_t>(16 + 4 * rng.below(32));
      case 2: return static_cast<std::size_t>(rng.below(700));
      default: return static_cast<std::size_t>(rng.below(5000));
    }
  };
  e.out = static_cast<ULONG>(rng.chance(4) ? 0 : length());
  if (rng.below(10) < 7) {
    e.code = kPrivateRequest;
    const ULONG code = PrivateCode(rng);
    if ((code == 0x40010D || code == 0x400116) && rng.chance(2)) {
      e.in = RegistryRequest(rng, code);
      // About the value's room; a mutation may cut the record shorter than its header.
      const auto room = static_cast<std::int64_t>(e.in.size()) - 16;
      e.out = static_cast<ULONG>(std::max<std::int64_t>(0, room + static_cast<std::int64_t>(rng.below(3)) - 1));
      return e;
    }
    e.in = Payload(rng, 16 + length());
    const ULONG header[4] = {rng.chance(8) ? rng.interesting32() : 16, code,
                             rng.chance(4) ? (rng.chance(2) ? 0xDEAD0000u : 0xDEAD0001u) : rng.interesting32(),
                             rng.interesting32()};
    std::memcpy(e.in.data(), header, sizeof header);
    if (rng.chance(8)) e.in.resize(rng.below(16));  // a header cut short
    return e;
  }
  static const ULONG kCodes[] = {kQuerySupport, 0xCCC, 0xCE0, 0xCE1, 0xFA0, 0x1100, 0x1101, 0x1102,
                                 kDriverPresent, 0xD0000, 0xD0001};
  e.code = rng.chance(16) ? static_cast<ULONG>(rng.next()) : kCodes[rng.below(std::size(kCodes))];
  e.in = Payload(rng, length());
  if (e.code == 0xFA0 && e.in.size() >= 4 && rng.chance(2)) Put(e.in, 0, 1 + static_cast<ULONG>(rng.below(3)));
  if (e.code == 0x1100 && e.in.size() >= 4) Put(e.in, 0, 0x10000 + static_cast<ULONG>(rng.below(0x24)));
  return e;
}

// The program: a DC of the first attached display, then the escapes.
int FuzzMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  KeInitializeTimer(&g_watch);
  KeInitializeDpc(&g_watchDpc, &Overdue, nullptr);
  DISPLAY_DEVICEA dd{};
  dd.cb = sizeof dd;
  HDC dc = nullptr;
  for (DWORD i = 0; !dc && EnumDisplayDevicesA(nullptr, i, &dd, 0); ++i)
    if (dd.StateFlags & DISPLAY_DEVICE_ATTACHED_TO_DESKTOP) dc = CreateDCA(dd.DeviceName, dd.DeviceName, nullptr, nullptr);
  g_outcome.dc = dc != nullptr;
  if (!dc) return 1;
  fuzz::Rng rng(fuzz::Opts().seed);
  for (std::uint64_t i = 0; i < fuzz::Opts().count && g_outcome.failure.empty(); ++i) {
    const Escape e = Next(rng);
    const std::string shown = "input " + std::to_string(i) + ": escape " + std::to_string(e.code) + ", out " +
                              std::to_string(e.out) + ": " + fuzz::Hex(e.in);
    if (fuzz::Opts().verbose) std::printf("%s\n", shown.c_str());
    std::vector<std::uint8_t> in = e.in, out(e.out + kSlack, 0xA5);
    Watch(shown);
    const int r = ExtEscape(dc, static_cast<int>(e.code), static_cast<int>(in.size()),
                            in.empty() ? nullptr : reinterpret_cast<LPCSTR>(in.data()), static_cast<int>(e.out),
                            e.out ? reinterpret_cast<LPSTR>(out.data()) : nullptr);
    KeCancelTimer(&g_watch);
    ++g_outcome.run;
    if (r == 0 && e.code == kPrivateRequest) ++g_outcome.served;
    if (in != e.in) g_outcome.failure = shown + ": the program's input changed";
    for (std::size_t b = e.out; b < out.size(); ++b)
      if (out[b] != 0xA5) g_outcome.failure = shown + ": written past the program's output";
  }
  // The driver's answer afterwards and the display's disable wait for the engine too: the watchdog stays
  // armed until the drivers let the display go.
  Watch("the driver's answer and the display's disable after the last input");
  g_outcome.present_after = ExtEscape(dc, kDriverPresent, 0, nullptr, 0, nullptr);
  DeleteDC(dc);
  return 0;
}

TEST(EscapeFuzz, AProgramsEscapesLeaveTheDriverAnswering) {
  bool enabled = false;
  const bool stopped = fuzz::WithSingleBoardDisplays(
      [&](const std::vector<sim::user::EnabledDisplay>& displays) {
        enabled = !displays.empty();
        if (!enabled) return;
        sim::user::Desktop desktop;
        desktop.displays().use_drivers(displays);
        sim::user::Script script;
        sim::user::ProgramLaunch launch;
        launch.name = "Fuzz.exe";
        launch.entry = FuzzMain;
        if (script.start(launch)) script.wait_idle();
        sim::user::StopPrograms();
      },
      [] { KeCancelTimer(&g_watch); });
  ASSERT_TRUE(enabled) << "the driver enabled no display";
  ASSERT_TRUE(g_outcome.dc) << "no DC of the display";
  EXPECT_EQ(g_outcome.failure, "");
  EXPECT_FALSE(stopped) << "the machine stopped";
  EXPECT_EQ(g_outcome.run, fuzz::Opts().count);
  EXPECT_EQ(g_outcome.present_after, 1) << "the driver no longer answers";
  fuzz::Summary(std::to_string(g_outcome.run) + " escapes, " + std::to_string(g_outcome.served) +
                " private requests served; the driver still answers");
}

}  // namespace
