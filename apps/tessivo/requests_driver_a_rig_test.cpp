// Requests the display driver hands the miniport (timings, adapters, black box, messages, bus, capabilities, theater, rotation tracking, view flags): sent by the real sender on a booted machine, checked by what the receiver did.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "desktop_chip.h"
#include "display_load.h"
#include "driver_boot.h"
#include "drv_requests.h"
#include "gdi/engine.h"
#include "gdi/host.h"
#include "hw/chip.h"
#include "hw/pc.h"
#include "machine/machine.h"
#include "machine/rig.h"
#include "mp_black_box.h"
#include "mp_extension.h"
#include "mp_ioctl.h"
#include "nt/kernel.h"
#include "nt/process.h"
#include "nt/registry.h"

namespace requests_driver_a {

// A program's private request to the display driver (16-byte header, then the payload); the driver's result.
ULONG AskDriver(sim::gdi::DisplayDevice& display, std::uint32_t pid, ULONG code, const std::vector<ULONG>& payload,
                std::span<BYTE> out = {}) {
  std::vector<ULONG> in{16, code, 0, 0};
  in.insert(in.end(), payload.begin(), payload.end());
  sim::nt::ProcessScope scope(pid);
  return display.escape(ESC_PRIVATE_REQUEST,
                        std::span<const BYTE>(reinterpret_cast<const BYTE*>(in.data()), in.size() * 4), out);
}

template <typename T>
std::vector<ULONG> Words(const T& record) {
  static_assert(sizeof(T) % 4 == 0);
  std::vector<ULONG> w(sizeof(T) / 4);
  std::memcpy(w.data(), &record, sizeof(T));
  return w;
}

template <typename T>
std::span<BYTE> Bytes(T& record) {
  return std::span<BYTE>(reinterpret_cast<BYTE*>(&record), sizeof record);
}

std::string Narrow(const WCHAR* name) {
  std::string s;
  for (ULONG i = 0; i < MP_ADAPTER_NAME_CHARS && name[i]; ++i) s += static_cast<char>(name[i]);
  return s;
}

// A 4-byte value of the adapter's key, of any type (the miniport writes its values as bytes).
std::optional<ULONG> RegistryDword(sim::machine::Machine& m, unsigned adapter, const char* name) {
  const auto bytes = m.kernel().registry().get_binary(sim::machine::Machine::DeviceKey(adapter), name);
  if (!bytes || bytes->size() != sizeof(ULONG)) return std::nullopt;
  ULONG v;
  std::memcpy(&v, bytes->data(), sizeof v);
  return v;
}

// A two-controller, two-function AGP board that negotiates its bus settings, with little memory: a CRT and a
// flat panel at 1024x768, 60 Hz.
constexpr char kRig[] = R"({"name": "requests-a", "boards": [{"name": "board0", "chip": "zel-d2", "bus": 1,
    "memory_mb": 8, "monitors": [
      {"output": "crt", "model": "Varnholt V19", "mode": "1024x768@60", "size_mm": [360, 290]},
      {"output": "dfp", "model": "Lumeray FP17", "mode": "1024x768@60", "size_mm": [340, 270]}]}]})";

DEVMODEW Mode(ULONG width, ULONG height) {
  DEVMODEW m{};
  m.dmSize = sizeof m;
  m.dmSpecVersion = DM_SPECVERSION;
  m.dmFields = DM_BITSPERPEL | DM_PELSWIDTH | DM_PELSHEIGHT | DM_DISPLAYFREQUENCY;
  m.dmPelsWidth = width;
  m.dmPelsHeight = height;
  m.dmBitsPerPel = 32;
  m.dmDisplayFrequency = 60;
  return m;
}

// The codes of the messages a program takes from the miniport's ring through the driver, oldest first,
// until the miniport has none (or refuses).
std::vector<ULONG> TakeMessages(sim::gdi::DisplayDevice& display, std::uint32_t app) {
  MP_MESSAGE header{};
  header.ulCapacity = 4;
  std::vector<BYTE> reply(MP_MESSAGE_HEADER_BYTES + header.ulCapacity, 0);
  std::vector<ULONG> codes;
  while (codes.size() <= MP_MESSAGE_RING_ENTRIES &&
         AskDriver(display, app, DRVREQ_MINIPORT_BLOCK32, Words(header), reply) == 0u) {
    MP_MESSAGE got;
    std::memcpy(&got, reply.data(), sizeof got);
    EXPECT_EQ(got.ulCapacity, header.ulCapacity);
    codes.push_back(got.ulCode);
  }
  return codes;
}

// A program's event registered with the miniport under a client id, through the driver.
void RegisterEvent(sim::machine::Machine& m, sim::gdi::DisplayDevice& display, std::uint32_t app, ULONG client) {
  HANDLE event = nullptr;
  ASSERT_EQ(m.kernel().processes().create_event(app, SynchronizationEvent, false, u"", &event), STATUS_SUCCESS);
  DRVREQ_EVENT_REGISTRATION r{};
  r.cjSize = DRVREQ_EVENT_REGISTRATION_SIZE;
  r.ulKind = client;
  r.hEvent = event;
  ASSERT_EQ(AskDriver(display, app, DRVREQ_REGISTER_EVENT, Words(r)), 0u);
}

constexpr ULONG kModeRefusedMessage = 0x24005;  // the display driver's: a mode its memory does not hold
constexpr ULONG kForcedRate = 75;  // a rate the CRT offers at its mode

// The first running controller of the chip that refreshes at `hz`, by its programmed clock and totals.
std::optional<unsigned> ControllerAt(sim::hw::Chip& chip, ULONG hz) {
  for (unsigned c = 0; c < chip.controller_count(); ++c) {
    const sim::hw::ControllerTiming t = chip.timing(c);
    if (!t.enabled || !t.running() || !t.htotal || !t.vtotal) continue;
    const double rate = double(t.pixel_clock_hz) / (double(t.htotal) * t.vtotal);
    if (rate > hz - 1.0 && rate < hz + 1.0) return c;
  }
  return std::nullopt;
}
bool RunsAt(sim::hw::Chip& chip, ULONG hz) { return ControllerAt(chip, hz).has_value(); }

// One booted two-controller AGP board whose registry asks for a forced refresh and for bus settings the
// board has not tested yet: each request of the display driver's family, sent by a program through the
// driver, checked against what the miniport did with it.
class DriverRequestsA : public ::testing::Test {
 protected:
  static void Run(const std::function<void(sim::machine::Machine&, sim::nt::vp::VideoPort&,
                                           const std::vector<tessivo::EnabledDisplay>&)>& body) {
    sim::machine::Machine m(sim::machine::ParseRig(kRig));
    auto& reg = m.kernel().registry();
    reg.set_dword(sim::machine::Machine::DeviceKey(0), "OGLForceRate", kForcedRate);
    reg.set_dword(sim::machine::Machine::DeviceKey(0), "RequestedBusCaps", 0x7F);
    reg.set_dword(sim::machine::Machine::DeviceKey(0), "TestedBusCaps", 0);
    // The memory manager decides on a hung engine, and soon.
    reg.set_dword(sim::machine::Machine::DeviceKey(0), "DisableSmartSave", 0);
    reg.set_dword(sim::machine::Machine::DeviceKey(0), "SmartSaveTimeout", 1);
    bool ran = false;
    tessivo::BootDrivers(m, [&](sim::nt::vp::VideoPort& port) {
      const std::vector<tessivo::View> views = tessivo::PortViews(port);
      ASSERT_EQ(views.size(), 2u);
      tessivo::LoadDisplayDrivers(views, [&](const std::vector<tessivo::EnabledDisplay>& displays) {
        ASSERT_EQ(displays.size(), 2u);
        body(m, port, displays);
        ran = true;
      });
    });
    EXPECT_TRUE(ran);
  }
};

TEST_F(DriverRequestsA, EachRequestReachesTheMiniportAsItsRecordSays) {
  Run([](sim::machine::Machine& m, sim::nt::vp::VideoPort& port, const std::vector<tessivo::EnabledDisplay>& displays) {
    sim::nt::vp::Adapter* first = port.adapters().at(0);
    sim::nt::vp::Adapter* second = port.adapters().at(1);
    auto* ext = static_cast<HW_DEVICE_EXTENSION*>(first->extension());
    const auto* ext2 = static_cast<const HW_DEVICE_EXTENSION*>(second->extension());
    sim::gdi::DisplayDevice* display = nullptr;
    for (const tessivo::EnabledDisplay& d : displays)
      if (d.adapter == 0) display = d.device;
    ASSERT_NE(display, nullptr);
    const std::uint32_t app = m.kernel().processes().create("REQUESTS.EXE", 0);

    // The adapter comparison: the two functions of the chip are one chip; a name no adapter has is unknown.
    {
      const std::string a = Narrow(ext->awcAdapterName), b = Narrow(ext2->awcAdapterName);
      ASSERT_FALSE(a.empty());
      ASSERT_FALSE(b.empty());
      struct Case {
        std::string first, second;
        ULONG relation;
      } const cases[] = {
          {a, b, MP_ADAPTERS_SAME_CHIP},
          {b, a, MP_ADAPTERS_SAME_CHIP},
          {"\\Device\\Nowhere", a, MP_ADAPTERS_FIRST_UNKNOWN},
          {b, "\\Device\\Nowhere", MP_ADAPTERS_SECOND_UNKNOWN},
          {"", "", MP_ADAPTERS_BOTH_UNKNOWN},
      };
      for (const Case& c : cases) {
        MP_COMPARE_ADAPTERS in{};
        in.ulSize = MP_COMPARE_ADAPTERS_BYTES;
        std::memcpy(in.acFirstName, c.first.data(), c.first.size());
        std::memcpy(in.acSecondName, c.second.data(), c.second.size());
        MP_COMPARE_ADAPTERS_REPLY reply{};
        ASSERT_EQ(AskDriver(*display, app, DRVREQ_MINIPORT_BLOCK576, Words(in), Bytes(reply)), 0u)
            << c.first << " / " << c.second;
        EXPECT_EQ(reply.ulSize, sizeof reply);
        EXPECT_EQ(reply.ulRelation, c.relation) << c.first << " / " << c.second;
      }
    }

    // The capability strings go behind the caller's first dword, as the miniport answers them itself.
    {
      std::vector<char> direct(512, 0);
      ULONG returned = 0;
      ASSERT_EQ(port.device_io_control(first, IOCTL_MP_QUERY_CAPABILITY_STRINGS, nullptr, 0, direct.data(),
                                       static_cast<ULONG>(direct.size()), &returned),
                NO_ERROR);
      const std::string expected(direct.data());
      ASSERT_FALSE(expected.empty());
      // An output with room for only the size takes the space the joined names need (behind the first
      // dword); one too short for that is refused before the miniport is asked, and nothing is written.
      struct Case {
        std::size_t bytes;
        ULONG result;
      } const cases[] = {{4 + direct.size(), 0}, {8, 0}, {7, 4}, {5, 4}};
      for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        std::vector<BYTE> out(c.bytes, 0);
        ASSERT_EQ(AskDriver(*display, app, DRVREQ_MINIPORT_READ, {}, out), c.result);
        if (c.result != 0)
          EXPECT_EQ(std::count(out.begin(), out.end(), 0), static_cast<long>(c.bytes)) << "output written";
        else if (c.bytes == 8) {
          ULONG needed = 0;
          std::memcpy(&needed, out.data() + 4, sizeof needed);
          EXPECT_EQ(needed, expected.size() + 1);
        } else {
          EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data() + 4)), expected);
        }
      }
    }

    // Game gamma set through the driver is what the view flags read back.
    for (ULONG on : {1u, 0u}) {
      ASSERT_EQ(AskDriver(*display, app, DRVREQ_MINIPORT_VALUE, {DRVREQ_MINIPORT_VALUE_SIZE, DRVREQ_VALUE_GAME_GAMMA, on, 0, 0, 0, 0, 0}),
                0u);
      ULONG out[DRVREQ_MINIPORT_VALUE_SIZE / 4] = {};
      ASSERT_EQ(AskDriver(*display, app, DRVREQ_MINIPORT_VALUE, {DRVREQ_MINIPORT_VALUE_SIZE, DRVREQ_VALUE_VIEW_FLAGS, 0, 0, 0, 0, 0, 0},
                          Bytes(out)),
                0u);
      EXPECT_EQ(out[0], DRVREQ_MINIPORT_VALUE_SIZE);
      EXPECT_EQ(out[1], DRVREQ_VALUE_VIEW_FLAGS);
      EXPECT_EQ(out[2], on) << "game gamma " << on;
    }

    // Rotation tracking: refused until a program waits on the rotation event; then kept in the extension and
    // in "TrackRotation", and read back through the driver.
    {
      EXPECT_EQ(AskDriver(*display, app, DRVREQ_SET_MINIPORT_WORD, {DRVREQ_MINIPORT_WORD_SIZE, 1, 0, 0, 0, 0}), 6u);
      ULONG out[DRVREQ_MINIPORT_WORD_SIZE / 4] = {};
      EXPECT_EQ(AskDriver(*display, app, DRVREQ_GET_MINIPORT_WORD, {}, Bytes(out)), 6u);
      EXPECT_EQ(RegistryDword(m, 0, "TrackRotation"), std::nullopt);
      RegisterEvent(m, *display, app, MP_CLIENT_ROTATION);
    }
    for (ULONG value : {1u, 0u}) {
      ASSERT_EQ(AskDriver(*display, app, DRVREQ_SET_MINIPORT_WORD, {DRVREQ_MINIPORT_WORD_SIZE, value, 0, 0, 0, 0}), 0u);
      EXPECT_EQ(ext->aulFindOptionsA[MP_OPT_TRACK_ROTATION], value);
      EXPECT_EQ(RegistryDword(m, 0, "TrackRotation"), value);
      ULONG out[DRVREQ_MINIPORT_WORD_SIZE / 4] = {};
      ASSERT_EQ(AskDriver(*display, app, DRVREQ_GET_MINIPORT_WORD, {}, Bytes(out)), 0u);
      EXPECT_EQ(out[0], DRVREQ_MINIPORT_WORD_SIZE);
      EXPECT_EQ(out[1], value);
    }

    // Theater mode: the mode bits and the saved settings in the registry, the theater word in the extension.
    {
      DRVREQ_THEATER set{};
      set.cjSize = DRVREQ_THEATER_SIZE;
      set.flRequest = DRVREQ_THEATER_SET;
      set.flMode = 1;
      set.ulSavedSettings = 5;
      set.ulTheaterWord = 0x1234;
      ASSERT_EQ(AskDriver(*display, app, DRVREQ_SET_DISPLAY_STATE, Words(set)), 0u);
      EXPECT_EQ(RegistryDword(m, 0, "OvlTheaterMode"), 1u);
      EXPECT_EQ(RegistryDword(m, 0, "OvlSavedSettings"), 5u);
      EXPECT_EQ(ext->ulTheaterWord, 0x1234u);
      // Behind the driver's back: the driver reads the miniport's record.
      m.kernel().registry().set_dword(sim::machine::Machine::DeviceKey(0), "OvlSavedSettings", 9);
      DRVREQ_THEATER got{};
      ASSERT_EQ(AskDriver(*display, app, DRVREQ_GET_DISPLAY_STATE, {DRVREQ_THEATER_SIZE, 0, 0, 0, 0, 0, 0, 0}, Bytes(got)),
                0u);
      EXPECT_EQ(got.cjSize, DRVREQ_THEATER_SIZE);
      EXPECT_EQ(got.flMode, 1u);
      EXPECT_EQ(got.ulSavedSettings, 9u);
      EXPECT_EQ(got.ulTheaterWord, 0x1234u);
    }

    // The pending bus settings: read, then answered with the fast-write bit refused.
    {
      const ULONG pending = ext->ulPendingBusCaps;
      ASSERT_NE(pending, 0u) << "the board has no bus settings pending: the rest proves nothing";
      MP_BUS_CAPS query{};
      ASSERT_EQ(AskDriver(*display, app, DRVREQ_GET_ADAPTER_CONFIG, {}, Bytes(query)), 0u);
      EXPECT_EQ(query.ulSize, sizeof query);
      EXPECT_EQ(query.ulFlags, MP_BUS_CAPS_QUERY_FLAGS);
      EXPECT_EQ(query.ulValue, 1u);
      EXPECT_EQ(query.ulBits, pending);
      ASSERT_NE(ext->pShared, nullptr);
      EXPECT_TRUE(ext->pShared->ulFlags & MP_SHARED_BUS_NEGOTIATION_A);

      const ULONG refused = pending & 0x10 ? 0x10 : (pending & (0u - pending));  // one bit of the pending
      MP_BUS_CAPS answer{};
      answer.ulSize = sizeof answer;
      answer.ulFlags = MP_BUS_CAPS_ANSWERED | MP_BUS_CAPS_APPLY;
      answer.ulValue = 1;
      answer.ulBits = pending & ~refused;
      ULONG out[2] = {};
      ASSERT_EQ(AskDriver(*display, app, DRVREQ_SET_ADAPTER_CONFIG, Words(answer), Bytes(out)), 0u);
      EXPECT_EQ(out[0], 8u);
      EXPECT_EQ(out[1], refused == 0x10 ? MP_BUS_CAPS_FAST_WRITE_DROPPED : MP_BUS_CAPS_KEPT);
      EXPECT_EQ(ext->ulPendingBusCaps, 0u);
      EXPECT_EQ(ext->ulRequestedBusCaps & refused, 0u);
      EXPECT_EQ(RegistryDword(m, 0, "RequestedBusCaps"), ext->ulRequestedBusCaps);
      EXPECT_EQ(ext2->ulRequestedBusCaps, ext->ulRequestedBusCaps) << "the partner keeps the old settings";
    }

    // A forced refresh held by a program: the miniport sets the view's mode again at the forced rate.
    {
      ASSERT_EQ(ext->ulTimingChange, 0u);
      ASSERT_FALSE(RunsAt(m.pc().chip(0), kForcedRate));
      std::vector<sim::hw::ControllerTiming> before;
      for (unsigned c = 0; c < m.pc().chip(0).controller_count(); ++c) before.push_back(m.pc().chip(0).timing(c));
      const ULONG views = ext->ulReappliedViews;
      ASSERT_EQ(AskDriver(*display, app, DRVREQ_ACQUIRE_COUNT, {DRVREQ_COUNT_SIZE, 0, 2, 0, 0, 0, 0, 0}), 0u);
      EXPECT_EQ(ext->ulTimingChange, 1u);
      EXPECT_EQ(ext->ulReappliedViews & ~views, 1u << ext->ulDisplayIndex);
      const std::optional<unsigned> forced = ControllerAt(m.pc().chip(0), kForcedRate);
      ASSERT_TRUE(forced.has_value()) << "no controller runs at the forced rate";
      // The mode set again shows the same desktop: the record's size, its surface and its pitch.
      const sim::hw::ControllerTiming now = m.pc().chip(0).timing(*forced);
      EXPECT_EQ(now.width, before[*forced].width);
      EXPECT_EQ(now.height, before[*forced].height);
      EXPECT_EQ(now.base, before[*forced].base) << "the surface the driver named is not shown";
      EXPECT_EQ(now.pitch, before[*forced].pitch) << "the pitch the driver named is not used";
      ASSERT_EQ(AskDriver(*display, app, DRVREQ_RELEASE_COUNT, {DRVREQ_COUNT_SIZE, 0, 2, 0, 0, 0, 0, 0}), 0u);
      EXPECT_EQ(ext->ulTimingChange, 0u) << "the forced refresh did not end";
    }

    // A mode the memory manager cannot fit beside the other head's desktop: the driver refuses it and posts
    // the refusal, which a program waiting on the miniport's messages takes through the driver.
    {
      EXPECT_TRUE(TakeMessages(*display, app).empty()) << "messages handed to a program that registered no event";
      RegisterEvent(m, *display, app, MP_CLIENT_MESSAGE);
      EXPECT_TRUE(TakeMessages(*display, app).empty());
      ASSERT_EQ(ext->Ring.ucCount, 0u);
      EXPECT_FALSE(display->change_mode(Mode(1280, 1024)));
      EXPECT_EQ(TakeMessages(*display, app), std::vector<ULONG>{kModeRefusedMessage});
      EXPECT_EQ(m.pc().chip(0).timing(0).width, 1024u) << "the refused mode reached the chip";
    }

    // No snapshot taken yet: the miniport has no black box to hand over.
    std::vector<BYTE> table(DRVREQ_MINIPORT_TABLE_SIZE, 0xCC);
    EXPECT_EQ(AskDriver(*display, app, DRVREQ_GET_MINIPORT_TABLE, {}, table), 1u);

    // The engine hangs and is recovered: the miniport keeps a snapshot and announces the recovery on the
    // board's message ring.
    const tessivo::HungBoardOutcome hang = tessivo::HangAndRecoverBoard(m, {0}, *display, 0);
    ASSERT_EQ(hang.engine_resets.size(), 1u);
    ASSERT_GE(hang.engine_resets[0], 1u) << "the engine was not recovered: the rest proves nothing";

    // The snapshot, behind the driver's 64-byte head; handed over once.
    ASSERT_NE(ext->pvBlackBox, nullptr);
    MP_BLACK_BOX kept;
    std::memcpy(&kept, ext->pvBlackBox, sizeof kept);
    ASSERT_EQ(AskDriver(*display, app, DRVREQ_GET_MINIPORT_TABLE, {}, table), 0u);
    ULONG head[3];
    std::memcpy(head, table.data(), sizeof head);
    EXPECT_EQ(head[0], DRVREQ_MINIPORT_TABLE_SIZE);
    MP_BLACK_BOX box;
    std::memcpy(&box, table.data() + DRVREQ_MINIPORT_TABLE_HEAD, sizeof box);
    EXPECT_EQ(box.ulMagic0, kept.ulMagic0);
    EXPECT_EQ(box.ulMagic1, kept.ulMagic1);
    EXPECT_EQ(box.ulSize, kept.ulSize);
    EXPECT_EQ(box.usDeviceId, kept.usDeviceId);
        EXPECT_EQ(ext->pvBlackBox, nullptr) << "the snapshot is kept after it was handed over";
    EXPECT_EQ(AskDriver(*display, app, DRVREQ_GET_MINIPORT_TABLE, {}, table), 1u);

    // The recovery is announced on the board's ring.
    const std::vector<ULONG> recovered = TakeMessages(*display, app);
    ASSERT_FALSE(recovered.empty());
    EXPECT_EQ(recovered.front(), MP_MESSAGE_RECOVERED);
    EXPECT_EQ(ext->Ring.ucCount, 0u) << "messages left on the ring";
  });
}

}  // namespace requests_driver_a

