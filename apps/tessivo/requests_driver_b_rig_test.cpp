// Requests the display driver hands the miniport (gamma, children, events, objects, user pages, clock gating,
// host bridge, 3D defaults, power management, shared video memory): sent by the real sender on a booted
// machine, checked by what the receiver did.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "dal/dal_private.h"
#include "display_load.h"
#include "driver_boot.h"
#include "drv_escapes.h"
#include "drv_requests.h"
#include "gdi/host.h"
#include "hw/chip.h"
#include "hw/pc.h"
#include "machine/machine.h"
#include "machine/rig_library.h"
#include "mp_extension.h"
#include "mp_ioctl.h"
#include "nt/kernel.h"
#include "nt/physmem.h"
#include "nt/process.h"
#include "nt/registry.h"
#include "nt/user_space.h"
#include "ogl_client.h"
#include "win/ke.h"
#include "win/ob.h"

namespace requests_driver_b {

constexpr ULONG kPrivateRequestEscape = 0x7306;

// A program's private request to the display driver; the driver's result.
ULONG AskDriver(sim::gdi::DisplayDevice& display, std::uint32_t pid, ULONG code, const std::vector<ULONG>& payload,
                std::span<BYTE> out = {}) {
  std::vector<ULONG> in{16, code, 0, 0};
  in.insert(in.end(), payload.begin(), payload.end());
  sim::nt::ProcessScope scope(pid);
  return display.escape(kPrivateRequestEscape,
                        std::span<const BYTE>(reinterpret_cast<const BYTE*>(in.data()), in.size() * 4), out);
}

template <typename T>
std::vector<ULONG> Words(const T& record) {
  static_assert(sizeof(T) % 4 == 0);
  std::vector<ULONG> words(sizeof(T) / 4);
  std::memcpy(words.data(), &record, sizeof record);
  return words;
}

// An OpenGL client request of the OPENGL_CMD escape, in and out in place; the escape's result.
template <typename T>
ULONG OglCommand(sim::gdi::DisplayDevice& display, std::uint32_t pid, ULONG function, T* request, bool reply = true) {
  request->hdr.ulFunction = function;
  T out = *request;
  sim::nt::ProcessScope scope(pid);
  const ULONG result =
      display.escape(OPENGL_CMD, std::span<const BYTE>(reinterpret_cast<const BYTE*>(request), sizeof *request),
                     reply ? std::span<BYTE>(reinterpret_cast<BYTE*>(&out), sizeof out) : std::span<BYTE>{});
  if (reply) *request = out;
  return result;
}

std::array<std::uint32_t, 256> Palette(sim::hw::Chip& chip, unsigned controller) {
  std::array<std::uint32_t, 256> p{};
  for (unsigned i = 0; i < 256; ++i) p[i] = chip.palette(controller, i);
  return p;
}
ULONG Red(std::uint32_t entry) { return (entry >> 20) & 0x3FF; }
ULONG Green(std::uint32_t entry) { return (entry >> 10) & 0x3FF; }
ULONG Blue(std::uint32_t entry) { return entry & 0x3FF; }

const DAL_INSTANCE& Dal(const HW_DEVICE_EXTENSION* ext) { return *static_cast<const DAL_INSTANCE*>(ext->pDalInstance); }

const MP_CLIENT_EVENT_SLOT* ClientEvent(const HW_DEVICE_EXTENSION* ext, ULONG id) {
  for (const MP_CLIENT_EVENT_SLOT& s : ext->aClientEvents)
    if (s.ulClientId == id) return &s;
  return nullptr;
}

// One boot of the single-board machine carries the display driver's requests of this family: each sent
// the way its own caller sends it (the engine's gamma ramp, a program's private request or escape, the
// OpenGL client's commands, a DirectDraw mapping, the surface's end) and checked by what the miniport,
// its display layer or the chip did.
TEST(RequestsDriverBRig, TheDisplayDriversRequestsReachTheMiniportAndItActsOnThem) {
  sim::machine::Machine m(sim::machine::ResolveRig("single"));
  // The board's driver tells the miniport when its surface ends (the setting is on unless cleared).
  m.kernel().registry().set_dword(sim::machine::Machine::DeviceKey(0), "DisableFakeOSDualViewNotify", 0);
  bool ran = false;
  tessivo::BootDrivers(m, [&](sim::nt::vp::VideoPort& port) {
    const std::vector<tessivo::View> views = tessivo::PortViews(port);
    ASSERT_EQ(views.size(), 1u);
    const auto* ext = static_cast<const HW_DEVICE_EXTENSION*>(port.adapters().front()->extension());
    sim::hw::Chip& chip = m.pc().chip(0);
    ULONG displays_before = 0;
    tessivo::LoadDisplayDrivers(views, [&](const std::vector<tessivo::EnabledDisplay>& displays) {
      ASSERT_EQ(displays.size(), 1u);
      sim::gdi::DisplayDevice& display = *displays[0].device;
      const std::uint32_t app = m.kernel().processes().create("REQB.EXE", 0);
      const ULONG view = ext->ulDisplayIndex;
      displays_before = ext->ulViewDisplays;

      {
        SCOPED_TRACE("IOCTL_MP_SET_CLOCK_GATING: tiled-display mode marks the view active, leaving it inactive");
        // The engine's ramp: red falls, green rises, blue stays at half.
        std::array<USHORT, 768> ramp{};
        for (unsigned i = 0; i < 256; ++i) {
          ramp[i] = static_cast<USHORT>((255 - i) * 257);
          ramp[256 + i] = static_cast<USHORT>(i * 257);
          ramp[512 + i] = 0x8000;
        }
        // With the default gamma setting a ramp applies in tiled-display mode only: outside it nothing is sent.
        const auto untiled = Palette(chip, 0);
        ASSERT_TRUE(display.set_gamma_ramp(ramp));
        EXPECT_EQ(Palette(chip, 0), untiled);

        DRVREQ_SET_TILING_REQUEST tiling{DRVREQ_SET_TILING_SIZE, 1};
        ASSERT_FALSE(Dal(ext).aViews[view].ulFlags & DAL_VIEW_ACTIVE);
        // A payload of its size alone carries mode 0: nothing to leave.
        EXPECT_EQ(AskDriver(display, app, DRVREQ_SET_TILING, {4}), 1u);
        ASSERT_EQ(AskDriver(display, app, DRVREQ_SET_TILING, Words(tiling)), 0u);
        EXPECT_TRUE(Dal(ext).aViews[view].ulFlags & DAL_VIEW_ACTIVE);
        EXPECT_EQ(AskDriver(display, app, DRVREQ_SET_TILING, Words(tiling)), 1u);  // already on
        EXPECT_TRUE(Dal(ext).aViews[view].ulFlags & DAL_VIEW_ACTIVE);

        {
          SCOPED_TRACE("IOCTL_MP_SET_GAMMA_RAMP: the engine's ramp, channel by channel, on the controller");
          ASSERT_TRUE(display.set_gamma_ramp(ramp));
          const auto p = Palette(chip, 0);
          EXPECT_EQ(Red(p[0]), 0x3FFu);
          EXPECT_EQ(Red(p[255]), 0u);
          EXPECT_EQ(Green(p[0]), 0u);
          EXPECT_EQ(Green(p[255]), 0x3FFu);
          EXPECT_EQ(Blue(p[0]), 0x200u);
          EXPECT_EQ(Blue(p[255]), 0x200u);
          EXPECT_EQ(Red(p[100]), ((255u - 100) * 257) >> 6);
          EXPECT_EQ(Green(p[100]), (100u * 257) >> 6);
        }

        {
          SCOPED_TRACE("IOCTL_MP_SET_GAME_GAMMA: the full-screen 3D ramp on, then the view's own back");
          const auto normal = Palette(chip, 0);
          DRVREQ_MINIPORT_VALUE_REQUEST on{};
          on.cjSize = DRVREQ_MINIPORT_VALUE_SIZE;
          on.ulSubCode = DRVREQ_VALUE_GAME_GAMMA;
          on.ulValue = 1;
          ASSERT_EQ(AskDriver(display, app, DRVREQ_MINIPORT_VALUE, Words(on)), 0u);
          EXPECT_TRUE(Dal(ext).aViews[view].ulFlags & DAL_VIEW_GAMMA_3D_CURRENT);
          // Without a scale of its own the 3D ramp lifts red by 130 %, green and blue by 120 %.
          const auto game = Palette(chip, 0);
          auto scaled = [](ULONG i, ULONG percent) {
            return std::min<ULONG>(i * (percent * 65536 / 100) / 256, 0xFFFF) >> 6;
          };
          for (const ULONG i : {0u, 100u, 200u, 255u}) {
            SCOPED_TRACE(i);
            EXPECT_EQ(Red(game[i]), scaled(i, 130));
            EXPECT_EQ(Green(game[i]), scaled(i, 120));
            EXPECT_EQ(Blue(game[i]), scaled(i, 120));
          }
          DRVREQ_MINIPORT_VALUE_REQUEST off = on;
          off.ulValue = 0;
          ASSERT_EQ(AskDriver(display, app, DRVREQ_MINIPORT_VALUE, Words(off)), 0u);
          EXPECT_FALSE(Dal(ext).aViews[view].ulFlags & DAL_VIEW_GAMMA_3D_CURRENT);
          EXPECT_EQ(Palette(chip, 0), normal);
        }

        tiling.ulMode = 0;
        ASSERT_EQ(AskDriver(display, app, DRVREQ_SET_TILING, Words(tiling)), 0u);
        EXPECT_FALSE(Dal(ext).aViews[view].ulFlags & DAL_VIEW_ACTIVE);
      }

      {
        SCOPED_TRACE("IOCTL_VIDEO_SET_POWER_MANAGEMENT: a program's power state reaches the display layer");
        auto power = [&](ULONG state) {
          sim::nt::ProcessScope scope(app);
          return display.escape(ESC_SET_POWER_STATE,
                                std::span<const BYTE>(reinterpret_cast<const BYTE*>(&state), sizeof state), {});
        };
        ASSERT_EQ(power(4), 1u);
        EXPECT_EQ(Dal(ext).ulDisplayPowerState, 4u);
        EXPECT_EQ(power(5), static_cast<ULONG>(-1));  // no such state: nothing sent
        EXPECT_EQ(Dal(ext).ulDisplayPowerState, 4u);
        ASSERT_EQ(power(1), 1u);
        EXPECT_EQ(Dal(ext).ulDisplayPowerState, 1u);
      }

      {
        SCOPED_TRACE("IOCTL_MP_REGISTER_EVENT: a program's event under a client id, then released");
        // The id the miniport sets at registration, and one it sets only when asked: either way the
        // event set is the program's own.
        struct Case {
          ULONG id;
          bool set_at_once;
        };
        for (const Case c : {Case{MP_CLIENT_DISPLAYS_CHANGED, false}, Case{MP_CLIENT_REGISTERED, true}}) {
          SCOPED_TRACE(c.id);
          HANDLE event = nullptr;
          ASSERT_EQ(m.kernel().processes().create_event(app, NotificationEvent, false, u"", &event), STATUS_SUCCESS);
          PKEVENT object = m.kernel().processes().reference_event(app, event);
          ASSERT_NE(object, nullptr);
          DRVREQ_EVENT_REGISTRATION r{};
          r.cjSize = DRVREQ_EVENT_REGISTRATION_SIZE;
          r.ulKind = c.id;
          r.hEvent = event;
          ASSERT_EQ(AskDriver(display, app, DRVREQ_REGISTER_EVENT, Words(r)), 0u);
          const MP_CLIENT_EVENT_SLOT* slot = ClientEvent(ext, c.id);
          ASSERT_NE(slot, nullptr) << "the miniport keeps no event under the id";
          EXPECT_NE(slot->pvObject, nullptr);
          EXPECT_EQ(KeReadStateEvent(object) != 0, c.set_at_once);
          DRVREQ_CLIENT_STATE_REQUEST state{};
          state.cjSize = DRVREQ_CLIENT_STATE_SIZE;
          state.ulClientId = c.id;
          KeClearEvent(object);
          ASSERT_EQ(AskDriver(display, app, DRVREQ_MINIPORT_STATE_ON, Words(state)), 0u);
          EXPECT_NE(KeReadStateEvent(object), 0) << "the miniport set another event than the program's";
          ASSERT_EQ(AskDriver(display, app, DRVREQ_MINIPORT_STATE_OFF, Words(state)), 0u);
          EXPECT_EQ(ClientEvent(ext, c.id), nullptr);
          // Released: the id has nothing left to set.
          EXPECT_EQ(AskDriver(display, app, DRVREQ_MINIPORT_STATE_ON, Words(state)), 7u);
          EXPECT_EQ(AskDriver(display, app, DRVREQ_MINIPORT_STATE_OFF, Words(state)), 1u);
          ObDereferenceObject(object);
          m.kernel().processes().close_handle(app, event);
        }
        // No event: refused before the miniport hears of it.
        DRVREQ_EVENT_REGISTRATION none{};
        none.cjSize = DRVREQ_EVENT_REGISTRATION_SIZE;
        none.ulKind = MP_CLIENT_DISPLAYS_CHANGED;
        EXPECT_EQ(AskDriver(display, app, DRVREQ_REGISTER_EVENT, Words(none)), 2u);
        EXPECT_EQ(ClientEvent(ext, MP_CLIENT_DISPLAYS_CHANGED), nullptr);
      }

      {
        SCOPED_TRACE("IOCTL_MP_WRITE_3D_DEFAULTS: the installed defaults become the 3D settings");
        auto& reg = m.kernel().registry();
        const std::string key = sim::machine::Machine::DeviceKey(0);
        const std::u16string one = u"1";
        reg.set_binary(key, "VUQ",
                       std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(one.c_str()), 4));
        const std::uint8_t main3d[] = {'3', 0};
        reg.set_binary(key, "Main3D_DEF", main3d);
        ASSERT_EQ(AskDriver(display, app, DRVREQ_MINIPORT_NOTIFY, {}), 0u);
        EXPECT_EQ(reg.get_binary(key, "Main3D"), std::vector<std::uint8_t>(std::begin(main3d), std::end(main3d)));
        const std::string sets = "0 1 2 3 4 5";
        std::vector<std::uint8_t> expected(sets.begin(), sets.end());
        expected.push_back(0);
        EXPECT_EQ(reg.get_binary(key, "Main3D_SET"), expected);
      }

      {
        SCOPED_TRACE("IOCTL_MP_REFERENCE_OBJECT, _SET_EVENT, _DEREFERENCE_OBJECT: an OpenGL client's event");
        const std::uint32_t gl = m.kernel().processes().create("GLAPP.EXE", 0);
        HANDLE event = nullptr;
        const std::u16string name = u"Global\\RequestsDriverBEvent";  // lives while anyone references it
        ASSERT_EQ(m.kernel().processes().create_event(gl, NotificationEvent, false, name, &event), STATUS_SUCCESS);
        PKEVENT object = m.kernel().processes().reference_event(gl, event);
        ASSERT_NE(object, nullptr);
        {
          // A handle the program closed: the miniport references nothing and the client gets no entry.
          HANDLE gone = nullptr;
          ASSERT_EQ(m.kernel().processes().create_event(gl, NotificationEvent, false, u"", &gone), STATUS_SUCCESS);
          ASSERT_TRUE(m.kernel().processes().close_handle(gl, gone));
          OGL_CLIENT_OBJECT_REQUEST bad{};
          bad.ulSubCode = OGL_CLIENT_ADD_EVENT;
          bad.hEvent = gone;
          EXPECT_EQ(OglCommand(display, gl, OGLCMD_CLIENT_OBJECT, &bad), 0u);
          EXPECT_EQ(bad.ulIndex, 0u);
          // The miniport says so, and answers no object.
          MP_OBJECT_REQUEST ref{gone, {}}, out{};
          ULONG returned = 0;
          sim::nt::ProcessScope scope(gl);
          EXPECT_EQ(port.device_io_control(port.adapters().front(), IOCTL_MP_REFERENCE_OBJECT, &ref, sizeof ref, &out,
                                           sizeof out, &returned),
                    static_cast<VP_STATUS>(ERROR_INVALID_PARAMETER));
          EXPECT_EQ(returned, 0u);
          EXPECT_EQ(out.pvObject, nullptr);
        }
        OGL_CLIENT_OBJECT_REQUEST add{};
        add.ulSubCode = OGL_CLIENT_ADD_EVENT;
        add.hEvent = event;
        ASSERT_EQ(OglCommand(display, gl, OGLCMD_CLIENT_OBJECT, &add), 1u);
        ASSERT_NE(add.ulIndex, 0u);
        // The client's shared record asks for its event at the end of its process.
        auto* shared = static_cast<BYTE*>(m.kernel().phys().user().allocate(gl, 4096));
        ASSERT_NE(shared, nullptr);
        const ULONG w0 = add.ulIndex | OGL_SHARED_SET_EVENT;
        std::memcpy(shared, &w0, sizeof w0);
        OGL_CLIENT_OBJECT_REQUEST client{};
        client.ulSubCode = OGL_CLIENT_ADD_OBJECT;
        client.pvShared = shared;
        ASSERT_EQ(OglCommand(display, gl, OGLCMD_CLIENT_OBJECT, &client), 1u);
        EXPECT_EQ(KeReadStateEvent(object), 0);
        {
          // The program ends: its driver objects are cleaned up as it goes, in its own address space.
          sim::nt::ProcessScope scope(gl);
          ASSERT_TRUE(m.kernel().processes().end(gl));
        }
        EXPECT_NE(KeReadStateEvent(object), 0) << "the miniport did not set the client's event";
        ObDereferenceObject(object);
        // The miniport's reference went with the client's event entry: the event is gone with the test's.
        HANDLE again = nullptr;
        bool existed = true;
        ASSERT_EQ(m.kernel().processes().create_event(app, NotificationEvent, false, name, &again, &existed),
                  STATUS_SUCCESS);
        EXPECT_FALSE(existed) << "the miniport still references the event";
        m.kernel().processes().close_handle(app, again);
      }

      {
        SCOPED_TRACE("IOCTL_MP_LOCK_USER_PAGES, _UNLOCK_USER_PAGES: the page table of a region of the client");
        const std::uint32_t gl = m.kernel().processes().create("GLMAP.EXE", 0);
        auto& us = m.kernel().phys().user();
        void* page = us.allocate(gl, 4096, 0x70000000);
        ASSERT_NE(page, nullptr);
        const auto at = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(page));
        OGL_MAP_REQUEST map{};
        map.ulRegion = at >> 22;
        ASSERT_EQ(OglCommand(display, gl, OGLCMD_MAP_OBJECT, &map), 1u);
        ASSERT_NE(map.ulReference, 0u);
        ASSERT_NE(map.pvMapped, nullptr) << "the miniport mapped no page table";
        // The mapped page is the table that maps the region: its entry for the page names the page's frame.
        const auto frame = us.translate(gl, at);
        ASSERT_TRUE(frame.has_value());
        ASSERT_EQ(us.probe(gl, map.pvMapped, 4096, false), STATUS_SUCCESS);
        ULONG entry = 0;
        std::memcpy(&entry, static_cast<const BYTE*>(map.pvMapped) + 4 * ((at >> 12) & 1023), sizeof entry);
        EXPECT_EQ(entry & 1, 1u);
        EXPECT_EQ(entry & ~0xFFFu, static_cast<ULONG>(*frame & ~0xFFFull));
        OGL_UNMAP_REQUEST unmap{};
        unmap.ulReference = map.ulReference;
        ASSERT_EQ(OglCommand(display, gl, OGLCMD_UNMAP_OBJECT, &unmap, false), 1u);
        EXPECT_NE(us.probe(gl, map.pvMapped, 4, false), STATUS_SUCCESS) << "the table is still mapped";
        // A region the process has no table for: the object is made, the address is 0.
        ULONG empty = 1;
        while (empty < (at >> 22) && us.read_self_map(gl, 0xC0300000 + 4 * empty).value_or(1) != 0) ++empty;
        ASSERT_LT(empty, at >> 22);
        OGL_MAP_REQUEST none{};
        none.ulRegion = empty;
        ASSERT_EQ(OglCommand(display, gl, OGLCMD_MAP_OBJECT, &none), 1u);
        EXPECT_NE(none.ulReference, 0u);
        EXPECT_EQ(none.pvMapped, nullptr);
        unmap.ulReference = none.ulReference;
        EXPECT_EQ(OglCommand(display, gl, OGLCMD_UNMAP_OBJECT, &unmap, false), 1u);
        ASSERT_TRUE(m.kernel().processes().end(gl));
      }

      {
        SCOPED_TRACE("IOCTL_VIDEO_SHARE_VIDEO_MEMORY, _UNSHARE_VIDEO_MEMORY: the frame buffer in a process");
        const std::uint32_t dd = m.kernel().processes().create("DDAPP.EXE", 0);
        ASSERT_TRUE(display.directdraw_info().has_value());
        ASSERT_TRUE(display.enable_directdraw());
        const HANDLE process = NtCurrentProcess();  // the engine maps into the calling program
        std::optional<sim::gdi::MapMemoryResult> mapped;
        {
          sim::nt::ProcessScope scope(dd);
          mapped = display.map_memory(process, true);
        }
        ASSERT_TRUE(mapped.has_value());
        ASSERT_EQ(mapped->ddRVal, DD_OK);
        ASSERT_NE(mapped->fpProcess, 0u);
        auto* user = reinterpret_cast<BYTE*>(mapped->fpProcess);
        auto& us = m.kernel().phys().user();
        ASSERT_EQ(us.probe(dd, user, 4, true), STATUS_SUCCESS);
        const ULONG mark = 0x5A17C3E1;
        std::memcpy(user + 64, &mark, sizeof mark);
        ULONG seen = 0;
        std::memcpy(&seen, chip.frame_buffer().data() + 64, sizeof seen);
        EXPECT_EQ(seen, mark) << "the view is not the frame buffer";
        {
          sim::nt::ProcessScope scope(dd);
          mapped = display.map_memory(process, false, mapped->fpProcess);
        }
        ASSERT_TRUE(mapped.has_value());
        EXPECT_EQ(mapped->ddRVal, DD_OK);
        EXPECT_NE(us.probe(dd, user, 4, false), STATUS_SUCCESS) << "the view is still there";
        ASSERT_TRUE(m.kernel().processes().end(dd));
      }

      {
        SCOPED_TRACE("IOCTL_MP_SET_NORTHBRIDGE_OPTIONS: the library's answer in the record the program gets back");
        // No chip here carries the host-bridge tuning: the library answers without touching the bridge.
        const ULONG bridge = m.pc().host().config_read(0x40, 4);
        MP_NORTHBRIDGE_OPTIONS in{};
        in.ulValue = 1;
        MP_NORTHBRIDGE_OPTIONS reply{};
        std::memset(&reply, 0xEE, sizeof reply);
        ASSERT_EQ(AskDriver(display, app, DRVREQ_MINIPORT_BLOCK64, Words(in),
                            std::span<BYTE>(reinterpret_cast<BYTE*>(&reply), sizeof reply)),
                  0u);
        EXPECT_EQ(reply.ulSize, sizeof reply);
        EXPECT_EQ(reply.ulReserved4, 0u);
        EXPECT_EQ(reply.ulValue, 0u);
        EXPECT_EQ(reply.ucOldSetting, 0u);
        EXPECT_EQ(reply.ucNewSetting, 0u);
        EXPECT_EQ(m.pc().host().config_read(0x40, 4), bridge);
        // The record whole both ways, or the miniport is not asked.
        std::vector<ULONG> shorter = Words(in);
        shorter.pop_back();
        EXPECT_EQ(AskDriver(display, app, DRVREQ_MINIPORT_BLOCK64, shorter,
                            std::span<BYTE>(reinterpret_cast<BYTE*>(&reply), sizeof reply)),
                  3u);
        EXPECT_EQ(AskDriver(display, app, DRVREQ_MINIPORT_BLOCK64, Words(in),
                            std::span<BYTE>(reinterpret_cast<BYTE*>(&reply), sizeof reply - 1)),
                  4u);
      }

      ASSERT_TRUE(m.kernel().processes().end(app));

      {
        SCOPED_TRACE("IOCTL_MP_REENUMERATE_CHILDREN: the surface's end drops the view's display state");
        ASSERT_TRUE(ext->ulViewState & MP_VIEW_ENABLED);
        ASSERT_NE(displays_before, 0u);
        ASSERT_TRUE(Dal(ext).aViews[view].ulFlags & DAL_VIEW_ENABLED);
        display.disable();  // the display taken off the desktop
        EXPECT_FALSE(Dal(ext).aViews[view].ulFlags & DAL_VIEW_ENABLED) << "the display layer still runs the view";
        EXPECT_FALSE(ext->ulViewState & MP_VIEW_ENABLED);
        EXPECT_EQ(ext->ulViewDisplays, 0u);
      }
      ran = true;
    });
  });
  EXPECT_TRUE(ran);
}

}  // namespace requests_driver_b
