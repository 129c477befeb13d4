// Requests the miniport hands to its libraries and its register, reset and recovery requests, on the
// miniport's doubles of the display layer: what the libraries are asked, what the requests answer and
// what bad input leaves untouched.
#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "mp_library_requests.h"
#include "mp_registers.h"
#include "nt/machine.h"
#include "tests/mp_fixture.h"

namespace mp_test {
namespace {

class LibraryRequests : public MiniportTest {
 protected:
  void SetUp() override {
    ext = Find(0);
    ASSERT_NE(ext, nullptr);
    ext->pDalInstance = &dal;
    ext->ulDalStarted = 1;
  }
  VP_STATUS Send(ULONG code, const void* in, ULONG in_length, void* out, ULONG out_length, ULONG* returned = nullptr) {
    return Request(ext, code, in, in_length, out, out_length, returned);
  }
  std::vector<UCHAR> Stored(const char16_t* name) {
    std::vector<UCHAR> v;
    port.registry_get(AdapterOf(ext), name, &v);
    return v;
  }
  std::vector<ULONG> Messages() {
    std::vector<ULONG> codes;
    for (unsigned i = 0; i < ext->Ring.ucCount; ++i)
      codes.push_back(ext->Ring.aEntries[(ext->Ring.ucHead + i) % MP_MESSAGE_RING_ENTRIES].ulCode);
    return codes;
  }

  int dal = 0;
  PHW_DEVICE_EXTENSION ext = nullptr;
};

// ---- multimedia library ----
ULONG g_private_code = 0;
ULONG g_private_input = 0;  // input length of the packet the library got
ULONG PrivateRequest(PVOID, ULONG code, PVOID packet) {
  g_private_code = code;
  g_private_input = static_cast<PVIDEO_REQUEST_PACKET>(packet)->InputBufferLength;
  return 0x55;
}

TEST_F(LibraryRequests, MultimediaRequestGoesToTheLibraryOnlyWhenItIsThere) {
  UCHAR in[16] = {1, 2, 3}, out[16];
  std::memset(out, 0xAB, sizeof out);
  // No library: answered as done, the output untouched.
  EXPECT_EQ(Send(IOCTL_MP_MM_REQUEST, in, sizeof in, out, sizeof out), NO_ERROR);
  EXPECT_EQ(out[0], 0xAB);
  // The library without its private-request entry.
  ext->ulStatusFlags |= MP_STATUS_MM_PRESENT;
  EXPECT_EQ(Send(IOCTL_MP_MM_REQUEST, in, sizeof in, out, sizeof out), MP_REFUSED);
  ext->apfnMmEntries[MM_ENTRY_PRIVATE_REQUEST] = reinterpret_cast<PVOID>(PrivateRequest);
  EXPECT_EQ(Send(IOCTL_MP_MM_REQUEST, in, sizeof in, out, sizeof out), 0x55u);
  EXPECT_EQ(g_private_code, IOCTL_MP_MM_REQUEST);
  EXPECT_EQ(g_private_input, sizeof in);
}

// ---- display layer ----
TEST_F(LibraryRequests, ViewStateTakesOneToFourAsOrientationsZeroToThree) {
  struct Case {
    ULONG value;
    VP_STATUS status;
    const char* call;  // "" none
  } cases[] = {{0, MP_BAD_PARAMETER, ""}, {1, NO_ERROR, "orientation 0 0"}, {4, NO_ERROR, "orientation 0 3"},
               {5, MP_BAD_PARAMETER, ""}};
  for (const Case& c : cases) {
    D().dal_calls.clear();
    EXPECT_EQ(Send(IOCTL_MP_SET_VIEW_STATE, &c.value, sizeof c.value, nullptr, 0), c.status) << c.value;
    EXPECT_EQ(D().dal_calls, std::string(c.call).empty() ? std::vector<std::string>{}
                                                          : std::vector<std::string>{c.call})
        << c.value;
  }
  D().dal_orientation_result = FALSE;
  const ULONG one = 1;
  EXPECT_EQ(Send(IOCTL_MP_SET_VIEW_STATE, &one, 3, nullptr, 0), MP_BAD_PARAMETER);
  EXPECT_EQ(Send(IOCTL_MP_SET_VIEW_STATE, &one, 4, nullptr, 0), MP_BAD_PARAMETER);  // the layer refused
}

TEST_F(LibraryRequests, DisplayLimitsNeedExactlyAModeAndTwoDwords) {
  DAL_MODE mode{0, 1024, 768, 32, 75};
  UCHAR in[24] = {};
  std::memcpy(in, &mode, sizeof mode);
  struct Case {
    ULONG in, out;
    VP_STATUS status;
  } cases[] = {{20, 8, NO_ERROR}, {19, 8, MP_BAD_PARAMETER}, {24, 8, MP_BAD_PARAMETER},
               {20, 4, MP_BAD_PARAMETER}, {20, 10, MP_BAD_PARAMETER}};
  for (const Case& c : cases) {
    ULONG out[3] = {7, 7, 7};
    ULONG returned = 99;
    EXPECT_EQ(Send(IOCTL_MP_QUERY_DISPLAY_CONFIG, in, c.in, out, c.out, &returned), c.status) << c.in << "/" << c.out;
    if (c.status == NO_ERROR) {
      EXPECT_EQ(returned, 8u);
      EXPECT_EQ(out[0], 1600u);
      EXPECT_EQ(out[1], 1200u);
      EXPECT_EQ(D().dal_calls.back(), "limits 0 1024x768x32@75");
    } else {
      EXPECT_EQ(out[0], 7u);
    }
  }
}

TEST_F(LibraryRequests, OverlayRequestsWorkOnControllerZero) {
  const ULONG abc[3] = {5, 6, 7};
  EXPECT_EQ(Send(IOCTL_MP_ALLOC_OVERLAY, abc, 11, nullptr, 0), MP_BAD_PARAMETER);
  EXPECT_TRUE(D().dal_calls.empty());
  EXPECT_EQ(Send(IOCTL_MP_ALLOC_OVERLAY, abc, 12, nullptr, 0), NO_ERROR);
  EXPECT_EQ(D().dal_calls.back(), "overlay 0 5 6 7");
  EXPECT_EQ(Send(IOCTL_MP_QUERY_OVERLAY, nullptr, 0, nullptr, 0), NO_ERROR);
  EXPECT_EQ(Send(IOCTL_MP_FREE_OVERLAY, nullptr, 0, nullptr, 0), NO_ERROR);
  EXPECT_EQ(D().dal_calls.back(), "release overlay 0");
  D().dal_overlay_result = 0;
  EXPECT_EQ(Send(IOCTL_MP_ALLOC_OVERLAY, abc, 12, nullptr, 0), MP_BAD_PARAMETER);
  EXPECT_EQ(Send(IOCTL_MP_QUERY_OVERLAY, nullptr, 0, nullptr, 0), MP_BAD_PARAMETER);
}

TEST_F(LibraryRequests, ClockGatingMarksTheViewAndAsksTheChipOnlyWhenItCan) {
  for (ULONG mode : {1u, 0u, 2u}) {
    D().dal_calls.clear();
    EXPECT_EQ(Send(IOCTL_MP_SET_CLOCK_GATING, &mode, sizeof mode, nullptr, 0), NO_ERROR);
    EXPECT_EQ(D().dal_calls, std::vector<std::string>{mode == 1 ? "active 0" : "inactive 0"});
  }
  const ULONG mode = 1;
  EXPECT_EQ(Send(IOCTL_MP_SET_CLOCK_GATING, &mode, 3, nullptr, 0), MP_BAD_PARAMETER);
}

// The capability word from the capability dwords and display kinds; the layer's probes answer nothing.
TEST_F(LibraryRequests, CapabilityStringsJoinTheSetRowsAndAProbeGivesTheSize) {
  ext->aulCaps[0] = 0x1 | MP_CAP0_NO_AGP;  // rows of capability bit 0; no AGP drops "Lamberk"
  ext->aulDisplayKindMasks[0] = 0x1;         // a CRT
  ext->aulDisplayKindMasks[3] = 0x8;         // a DFP
  const std::string all = "Tarvex3D;DisplaysColour;DisplaysManager;DisplaysOptions;DeviceCRT;DeviceDFP;Revivex";
  struct Case {
    ULONG out;
    VP_STATUS status;
    std::string text;  // for outputs above 4 bytes
    ULONG returned;
  } cases[] = {
      {3, MP_BAD_PARAMETER, "", 0},
      {4, NO_ERROR, "", 84},  // the probe: names with terminators
      {9, NO_ERROR, "", 1},   // "Tarvex3D" and its terminator do not fit in less than 10
      {10, NO_ERROR, "Tarvex3D", 9},
      {200, NO_ERROR, all, static_cast<ULONG>(all.size() + 1)},
  };
  for (const Case& c : cases) {
    std::vector<char> out(c.out + 4, 'x');
    ULONG returned = 0;
    EXPECT_EQ(Send(IOCTL_MP_QUERY_CAPABILITY_STRINGS, nullptr, 0, out.data(), c.out, &returned), c.status) << c.out;
    if (c.status != NO_ERROR) continue;
    if (c.out == 4) {
      ULONG size = 0;
      std::memcpy(&size, out.data(), 4);
      EXPECT_EQ(size, c.returned);
      EXPECT_EQ(returned, 4u);
    } else {
      EXPECT_EQ(std::string(out.data()), c.text) << c.out;
      EXPECT_EQ(returned, c.returned) << c.out;
      EXPECT_EQ(out[c.out], 'x') << "written past the output";
    }
  }
  // With AGP the word keeps its "Lamberk" row.
  ext->aulCaps[0] = 0x1;
  std::vector<char> out(200, 'x');
  ASSERT_EQ(Send(IOCTL_MP_QUERY_CAPABILITY_STRINGS, nullptr, 0, out.data(), 200), NO_ERROR);
  EXPECT_NE(std::string(out.data()).find("Lamberk"), std::string::npos) << out.data();
}

// The layer's part of the word: more than three power states reported (the count the layer's reply names,
// after its feature version), an overlay controller, and a clock boost the layer knows of, asked with the
// boost kind where the layer reads it; a mobile board names its boost so. The double answers as the layer
// does, reading and filling its request records.
TEST_F(LibraryRequests, TheLayersAnswersGiveThePowerOverlayAndBoostRows) {
  ext->aulCaps[0] = MP_CAP0_NO_AGP;  // no rows of capability dwords
  struct Case {
    const char* what;
    ULONG states, overlays;
    bool boost, mobile;
    const char* text;
  } cases[] = {
      {"none", 1, 0, false, false, ""},
      {"three states", 3, 0, false, false, ""},
      {"four states", 4, 0, false, false, "Quellar3"},
      {"an overlay", 1, 1, false, false, "VideoOverlay"},
      {"a boost", 1, 0, true, false, "Zentho2Desktop"},
      {"a mobile boost", 1, 0, true, true, "Zentho2Mobile"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ext->aulCaps[1] = c.mobile ? 0x10000000 : 0;
    D().dal_hook = [&](PVOID, const DAL_REQUEST* r, ULONG length, PVOID reply, ULONG replyLength, PULONG) -> ULONG {
      if (r->ulCode == DALREQ_ADAPTER_GET_POWER_STATES) {
        if (replyLength < sizeof(DAL_POWER_STATES_REPLY)) return DAL_RESULT_OUTPUT_TOO_SMALL;
        DAL_POWER_STATES_REPLY out{};
        out.ulSize = sizeof out;
        out.ulVersion = 3;
        out.ulStateCount = c.states;
        std::memcpy(reply, &out, sizeof out);
        return DAL_RESULT_OK;
      }
      if (r->ulCode == DALREQ_ADAPTER_GET_INFO) {
        DAL_ADAPTER_INFO_REPLY out{};
        out.ulSize = sizeof out;
        out.ulOverlayControllers = c.overlays;
        std::memcpy(reply, &out, sizeof out);
        return DAL_RESULT_OK;
      }
      if (r->ulCode == DALREQ_ADAPTER_GET_CLOCK_BOOST) {
        if (length < sizeof(DAL_CLOCK_BOOST_REQUEST) || replyLength < sizeof(DAL_CLOCK_BOOST_REPLY))
          return DAL_RESULT_INPUT_TOO_SMALL;
        DAL_CLOCK_BOOST_REQUEST in;
        std::memcpy(&in, r, sizeof in);
        if (in.ulKind != DAL_CLOCK_BOOST_KIND || !c.boost) return DAL_RESULT_NOT_SUPPORTED;
        const DAL_CLOCK_BOOST_REPLY out{sizeof out, DAL_CLOCK_BOOST_KIND, 0, 0, {}};
        std::memcpy(reply, &out, sizeof out);
        return DAL_RESULT_OK;
      }
      return DAL_RESULT_NOT_SUPPORTED;
    };
    std::vector<char> out(200, 'x');
    ASSERT_EQ(Send(IOCTL_MP_QUERY_CAPABILITY_STRINGS, nullptr, 0, out.data(), 200), NO_ERROR);
    EXPECT_EQ(std::string(out.data()), c.text);
  }
  D().dal_hook = nullptr;
}

// ---- ASIC-init library requests: their checks come before the library ----
TEST_F(LibraryRequests, LibraryRequestsCheckTheirRecordsFirst) {
  // The record and one data byte more than it holds, so a length past its data area is in the input.
  struct {
    MP_I2C_TRANSFER t;
    UCHAR extra;
  } i2c{};
  UCHAR reply[192];
  i2c.t.ulLine = 1;
  i2c.t.ulOperation = 1;
  struct Case {
    const char* what;
    ULONG length, in;
    ULONG out;
    VP_STATUS status;
  } cases[] = {
      {"output below 192", 4, 40, 191, MP_BUFFER_TOO_SMALL},
      {"length above 64", 65, 36 + 65, 192, MP_BAD_PARAMETER},
      {"data beyond the input", 4, 39, 192, MP_BAD_PARAMETER},
      {"header only", 0, 35, 192, MP_BAD_PARAMETER},
  };
  for (const Case& c : cases) {
    i2c.t.ulLength = c.length;
    std::memset(reply, 0xEE, sizeof reply);
    EXPECT_EQ(Send(IOCTL_MP_CAIL_I2C_TRANSFER, &i2c, c.in, reply, c.out), c.status) << c.what;
    EXPECT_EQ(reply[0], 0xEE) << c.what;
  }
  // A line or operation the library does not know ends the request with nothing written.
  i2c.t.ulLength = 1;
  for (auto [line, op] : {std::pair{3u, 1u}, std::pair{1u, 3u}}) {
    i2c.t.ulLine = line;
    i2c.t.ulOperation = op;
    ULONG returned = 5;
    EXPECT_EQ(Send(IOCTL_MP_CAIL_I2C_TRANSFER, &i2c, 40, reply, 192, &returned), NO_ERROR);
    EXPECT_EQ(returned, 0u);
    EXPECT_EQ(reply[0], 0xEE);
  }
  // The special request: exactly four bytes with a nonzero low half.
  for (auto [bytes, word, status] : {std::tuple{4u, 0x10000u, MP_BAD_PARAMETER}, std::tuple{3u, 1u, MP_BAD_PARAMETER},
                                     std::tuple{5u, 1u, MP_BAD_PARAMETER}, std::tuple{4u, 1u, MP_OK}}) {
    UCHAR in[8] = {};
    std::memcpy(in, &word, 4);
    EXPECT_EQ(Send(IOCTL_MP_CAIL_REQUEST, in, bytes, nullptr, 0), status) << bytes << " " << word;
  }
}

// ---- registers ----
struct IndexPorts : sim::nt::PortHandler {
  ULONG index = 0;
  ULONG vendor = MP_CHIP_VENDOR_ID;
  std::map<ULONG, ULONG> regs;
  std::uint32_t port_read(std::uint16_t port, unsigned) override {
    if (port % 8 == 0) return index;
    return index == 0xF00 ? vendor : regs[index];
  }
  void port_write(std::uint16_t port, unsigned, std::uint32_t value) override {
    if (port % 8 == 0) index = value;
    else regs[index] = value;
  }
};

TEST_F(LibraryRequests, RegisterAccessUsesTheApertureOrTheIndexedPorts) {
  std::vector<ULONG> regs(64, 0);
  regs[3] = 0xF0F0;
  ext->pvRegisters = regs.data();
  ext->aulLength[MP_LENGTH_REGISTERS] = 64 * 4;
  ext->ulPowerState = VideoPowerOn;
  IndexPorts ports;
  ports.regs[6] = 0x1234;
  ports.regs[12] = 0x5555;
  k.machine().claim_ports(0xE000, 8, &ports);
  ext->pvIoRange = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(0xE000));
  ext->aulLength[MP_LENGTH_IO] = 0x100;
  struct Case {
    const char* what;
    MP_REGISTER_ACCESS in;
    ULONG result;
    ULONG aperture3;  // register 3 afterwards
    ULONG port12;     // indexed register 12 afterwards
  } cases[] = {
      {"read", {1, 12, 0, 0}, 0xF0F0, 0xF0F0, 0x5555},
      {"read-modify-write then read", {5, 12, 0x3, 0xFF}, 0xF003, 0xF003, 0x5555},
      {"write", {2, 12, 0x77, 0}, 0x77, 0x77, 0x5555},
      {"offset 6 goes through the ports", {1, 6, 0, 0}, 0x1234, 0x77, 0x5555},
      {"beyond the aperture", {5, 256, 0x1, 0xF}, 0x5551, 0x77, 0x5555},
  };
  ports.regs[256] = 0x5555;
  for (const Case& c : cases) {
    ULONG out = 0;
    ULONG returned = 0;
    ASSERT_EQ(Send(IOCTL_MP_ACCESS_REGISTERS, &c.in, sizeof c.in, &out, 4, &returned), NO_ERROR) << c.what;
    EXPECT_EQ(out, c.result) << c.what;
    EXPECT_EQ(returned, 4u);
    EXPECT_EQ(regs[3], c.aperture3) << c.what;
    EXPECT_EQ(ports.regs[12], c.port12) << c.what;
  }
  // A powered-down chip is reached through the ports too; a port answering another vendor reads 0.
  ext->ulPowerState = VideoPowerOff;
  MP_REGISTER_ACCESS read{1, 12, 0, 0};
  ULONG out = 0;
  ASSERT_EQ(Send(IOCTL_MP_ACCESS_REGISTERS, &read, sizeof read, &out, 4), NO_ERROR);
  EXPECT_EQ(out, 0x5555u);
  ports.vendor = 0x1111;
  ASSERT_EQ(Send(IOCTL_MP_ACCESS_REGISTERS, &read, sizeof read, &out, 4), NO_ERROR);
  EXPECT_EQ(out, 0u);
  for (auto [in, outLen] : {std::pair{15u, 4u}, std::pair{17u, 4u}, std::pair{16u, 3u}, std::pair{16u, 5u}}) {
    UCHAR buffer[32] = {};
    EXPECT_EQ(Send(IOCTL_MP_ACCESS_REGISTERS, buffer, in, buffer, outLen), MP_BAD_PARAMETER) << in << "/" << outLen;
  }
  k.machine().release_ports(&ports);
  ext->pvRegisters = nullptr;
  ext->pvIoRange = nullptr;
}

// ---- recovery log ----
TEST_F(LibraryRequests, RecoveryLogAppendsUpToItsCapacity) {
  auto log = [&](ULONG op, ULONG argument, PVOID buffer = nullptr, MP_RECOVERY_LOG_REPLY* reply = nullptr) {
    MP_RECOVERY_LOG_REQUEST in{MP_RECOVERY_LOG_REVIVEX, op, argument, buffer};
    MP_RECOVERY_LOG_REPLY out{};
    const VP_STATUS s = Send(IOCTL_MP_RECOVERY_LOG, &in, sizeof in, &out, sizeof out);
    if (reply) *reply = out;
    return s;
  };
  // An append while the value does not exist adds nothing and fails.
  EXPECT_NE(log(MP_RECOVERY_LOG_APPEND, 7), NO_ERROR);
  EXPECT_TRUE(Stored(u"RevivexLog").empty());
  ASSERT_EQ(log(MP_RECOVERY_LOG_CLEAR, 0), NO_ERROR);
  EXPECT_EQ(Stored(u"RevivexLog"), std::vector<UCHAR>{0});
  for (ULONG i = 0; i < 1023; ++i) ASSERT_EQ(log(MP_RECOVERY_LOG_APPEND, 0x100 + i), NO_ERROR) << i;
  std::vector<UCHAR> full = Stored(u"RevivexLog");
  ASSERT_EQ(full.size(), 1024u);
  EXPECT_EQ(full[1], 0x00);  // the argument's low byte
  EXPECT_EQ(full[1023], static_cast<UCHAR>(0x100 + 1022));
  EXPECT_EQ(log(MP_RECOVERY_LOG_APPEND, 1), NO_ERROR);
  EXPECT_EQ(Stored(u"RevivexLog"), full);
  MP_RECOVERY_LOG_REPLY reply{};
  ASSERT_EQ(log(MP_RECOVERY_LOG_LENGTH, 0, nullptr, &reply), NO_ERROR);
  EXPECT_EQ(reply.ulLength, 1024u);
  std::vector<UCHAR> small(16), big(2048);
  EXPECT_NE(log(MP_RECOVERY_LOG_READ, 16, small.data(), &reply), NO_ERROR);
  EXPECT_EQ(reply.ulLength, 0u);
  EXPECT_EQ(reply.pvBuffer, nullptr);
  ASSERT_EQ(log(MP_RECOVERY_LOG_READ, 2048, big.data(), &reply), NO_ERROR);
  EXPECT_EQ(reply.ulLength, 1024u);
  EXPECT_EQ(reply.pvBuffer, big.data());
  EXPECT_EQ(std::vector(big.begin(), big.begin() + 1024), full);
  // A buffer that is not resident memory (a block freed since, a null pointer) is not written.
  auto* freed = static_cast<UCHAR*>(FreedPoolBlock());
  ASSERT_NE(freed, nullptr);
  reply = MP_RECOVERY_LOG_REPLY{7, big.data()};
  EXPECT_EQ(log(MP_RECOVERY_LOG_READ, 2048, freed, &reply), MP_BAD_PARAMETER);
  EXPECT_EQ(reply.ulLength, 0u);
  EXPECT_EQ(reply.pvBuffer, nullptr);
  EXPECT_EQ(log(MP_RECOVERY_LOG_READ, 2048, nullptr, &reply), MP_BAD_PARAMETER);
  // Another log id names no value: its registry calls fail.
  MP_RECOVERY_LOG_REQUEST other{2, MP_RECOVERY_LOG_CLEAR, 0, nullptr};
  MP_RECOVERY_LOG_REPLY out{};
  EXPECT_NE(Send(IOCTL_MP_RECOVERY_LOG, &other, sizeof other, &out, sizeof out), NO_ERROR);
  // Short records and missing buffers.
  MP_RECOVERY_LOG_REQUEST in{MP_RECOVERY_LOG_REVIVEX, MP_RECOVERY_LOG_CLEAR, 0, nullptr};
  EXPECT_EQ(Send(IOCTL_MP_RECOVERY_LOG, &in, sizeof in - 1, &out, sizeof out), MP_BUFFER_TOO_SMALL);
  EXPECT_EQ(Send(IOCTL_MP_RECOVERY_LOG, &in, sizeof in, &out, sizeof out - 1), MP_BUFFER_TOO_SMALL);
  // A null record (the port always hands a buffer, so the handler is asked directly).
  STATUS_BLOCK status{};
  VIDEO_REQUEST_PACKET vrp{};
  vrp.IoControlCode = IOCTL_MP_RECOVERY_LOG;
  vrp.StatusBlock = &status;
  vrp.InputBufferLength = sizeof in;
  vrp.OutputBuffer = &out;
  vrp.OutputBufferLength = sizeof out;
  EXPECT_EQ(ulMPIoctlRecoveryLog(ext, &vrp), MP_BAD_PARAMETER);
  EXPECT_EQ(Stored(u"RevivexLog"), full);
}

// ---- video BIOS ----
ULONG g_bios_in[6];
ULONG Int10(PHW_DEVICE_EXTENSION, PVIDEO_X86_BIOS_ARGUMENTS a) {
  const ULONG in[6] = {a->Eax, a->Ebx, a->Ecx, a->Edx, a->Esi, a->Edi};
  std::memcpy(g_bios_in, in, sizeof in);
  a->Eax = 0x1234004F;  // the high half is not the caller's
  a->Ebx = 0xA0;
  return NO_ERROR;
}

TEST_F(LibraryRequests, VideoBiosCallWidensAndNarrowsTheSixRegisters) {
  ext->ulOwnsVga = 1;
  ext->Hooks.pfnInt10 = Int10;
  MP_VIDEO_BIOS_CALL in{0, 0x4F02, 0x4118, 3, 4, 5, 6, 0};
  MP_VIDEO_BIOS_CALL out{};
  ULONG returned = 0;
  ASSERT_EQ(Send(IOCTL_MP_CALL_VIDEO_BIOS, &in, sizeof in, &out, sizeof out, &returned), NO_ERROR);
  EXPECT_EQ(std::vector<ULONG>(g_bios_in, g_bios_in + 6), (std::vector<ULONG>{0x4F02, 0x4118, 3, 4, 5, 6}));
  EXPECT_EQ(returned, 20u);
  EXPECT_EQ(out.ulSize, 20u);
  EXPECT_EQ(out.usAx, 0x004F);
  EXPECT_EQ(out.usBx, 0xA0);
  EXPECT_EQ(out.usDi, 6);
  EXPECT_EQ(Send(IOCTL_MP_CALL_VIDEO_BIOS, &in, 19, &out, sizeof out), MP_BUFFER_TOO_SMALL);
  EXPECT_EQ(Send(IOCTL_MP_CALL_VIDEO_BIOS, &in, sizeof in, &out, 19), MP_BUFFER_TOO_SMALL);
  // Without the BIOS the call is not reported as done.
  ext->ulOwnsVga = 0;
  EXPECT_EQ(Send(IOCTL_MP_CALL_VIDEO_BIOS, &in, sizeof in, &out, sizeof out), MP_BAD_PARAMETER);
}

// ---- recovery ----
std::vector<ULONG> g_notices;
ULONG Notice(PVOID, ULONG code) {
  g_notices.push_back(code);
  return 0;
}

TEST_F(LibraryRequests, RecoveryRunsEveryStepAndPostsItsMessages) {
  ext->ulViewState |= MP_VIEW_ENABLED;
  ext->LastMode = {0, 800, 600, 32, 60};
  ext->ulStatusFlags |= MP_STATUS_MM_PRESENT | MP_STATUS_MM_INTERRUPTS;
  ext->apfnMmEntries[MM_ENTRY_NOTIFY] = reinterpret_cast<PVOID>(Notice);
  g_notices.clear();
  UCHAR client[MP_CLIENT_RECORD_BYTES] = {};
  // No chip library here: the recovery fails, yet every other step runs.
  EXPECT_EQ(Send(IOCTL_MP_ENGINE_RECOVERY, client, sizeof client, nullptr, 0), MP_BAD_PARAMETER);
  EXPECT_EQ(g_notices, (std::vector<ULONG>{MMNOTIFY_BEFORE_POWER_DOWN, MMNOTIFY_AFTER_POWER_UP}));
  ASSERT_GE(D().dal_calls.size(), 2u);
  EXPECT_EQ(D().dal_calls[0], "release 0");
  EXPECT_EQ(D().dal_modes_set.back().ulWidth, 800u);
  EXPECT_NE(ext->LastMode.ulFlags & 0x100000, 0u);
  EXPECT_EQ(Send(IOCTL_MP_POST_RECOVERY_DONE, nullptr, 0, nullptr, 0), NO_ERROR);
  EXPECT_EQ(Messages(), (std::vector<ULONG>{MP_RECOVERY_DONE_MESSAGE, MP_POST_RECOVERY_MESSAGE}));
  EXPECT_EQ(Send(IOCTL_MP_SOFT_RESET, nullptr, 0, nullptr, 0), MP_BAD_PARAMETER);
}

}  // namespace
}  // namespace mp_test
