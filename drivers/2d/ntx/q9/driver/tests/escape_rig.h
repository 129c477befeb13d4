// The escape tests' rig: one head's PDEV as the enable steps leave it (the second head of a board, view
// 1, driving the second controller), whose miniport is a double that answers the requests as the real
// one does and carries what the real one gives the driver: the board's shared record (view masks, role
// bytes, flag word, cursor cache, adapter-information block), the capability dwords, the register block
// and the queue server's shared head.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cmmqs_services.h"
#include "drv_requests.h"
#include "gdi/engine.h"
#include "nt/clock.h"
#include "nt/kernel.h"
#include "nt/process.h"
#include "tq_drawcalls.h"
#include "tq_escape.h"
#include "tq_events.h"
#include "tq_mm.h"
#include "tq_shadow.h"

namespace escape_rig {

constexpr ULONG kNone = 0xFFFFFFFF;
constexpr ULONG kFailingDal = 0x110099;  // the display layer refuses this one with result 0x77
constexpr ULONG kView = 1;               // the head's view: the second of its board
constexpr ULONG kViewControllers = 2;    // the view drives the second controller

// The miniport of the board: its answers, knobs for failures, what it was sent, and the records it hands
// the driver.
struct MiniportDouble {
  MiniportDouble();

  // The board as the miniport gives it.
  MP_SHARED_ADAPTER adapter{};
  ULONG caps[8] = {};
  std::vector<ULONG> registers = std::vector<ULONG>(DRVREQ_REGISTER_BLOCK_DWORDS, 0);
  QS_STATE_HEAD queue{};

  std::vector<std::pair<ULONG, std::vector<ULONG>>> sent;  // code, input dwords
  ULONG rotation_answer = 0;
  bool rotation_query_fails = false;  // IOCTL_MP_QUERY_ROTATION_MODES refused
  ULONG track_rotation = 1;
  bool track_rotation_client = true;
  bool set_rotation_fails = false;
  std::string registry_name;
  PVOID registry_data = nullptr;
  MP_VIDEO_BIOS_CALL bios_answer{};  // what the video BIOS answers, whatever it is asked
  std::vector<MP_VIDEO_BIOS_CALL> bios_asked;
  ULONG block_code = 0;  // a pass-through request answered with 0x5A bytes (or refused)
  bool block_fails = false;
  ULONG block_in = 0;
  std::vector<BYTE> registry_written;  // the data of the last registry write
  MP_THEATER_MODE theater{32, 0, 0, 0, 17, 0, {0, 0}};
  bool theater_read_fails = false, theater_set_fails = false;
  std::vector<BYTE> mode_list;  // the display layer's reply to 0x110031 (as far as the output holds it)
  // The display layer's replies to {code, index} (as far as the output holds them; the rest answer done
  // with nothing written), and the requests it refuses outright.
  std::map<std::pair<ULONG, ULONG>, std::vector<BYTE>> dal_replies;
  std::set<ULONG> dal_refused;
  ULONG reconfigured_mask = 0;  // the controller mask the layer reports after 0x120003
  bool reconfigure_fails = false;
  bool clock_gating_fails = false;
  std::vector<std::string>* log = nullptr;

  sim::gdi::IoctlResult operator()(DWORD code, void* buf, ULONG in, ULONG out);
};

// A display-event client that notes the events it hears.
extern std::vector<ULONG> g_escSignalHeard;
void EscSignalClient(DRV_EVENT_RECORD* e);
void Callback(DRV_EVENT_RECORD*);

class EscapeTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  PDEV* p() { return pdev_.get(); }
  // An escape from a user process (TRUE) or a kernel module (FALSE).
  ULONG Esc(ULONG iEsc, std::vector<ULONG>* in, std::vector<BYTE>* out, BOOL user = TRUE, ULONG cjIn = kNone);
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
  bool Served(std::vector<ULONG>* in, std::vector<BYTE>* out, ULONG result, BOOL user = TRUE);
  // A required client registered by a kernel module for the events of `mask`, answered by `callback`
  // with its records in `buffer`; the escape's result.
  ULONG RegisterClient(decltype(DRV_CLIENT_REGISTRATION::pfnCallback) callback, ULONG mask, PVOID buffer = nullptr);

  sim::nt::Kernel kernel_{};
  sim::gdi::Engine engine_{};
  MiniportDouble mp_;
  HANDLE hdriver_ = nullptr;
  std::unique_ptr<PDEV> pdev_;
  SURFOBJ so_{};
  SURF primary_{};
  // The board's capability words and register block (the miniport double's), and a video-memory record
  // the tests point the PDEV's surfaces at.
  ULONG* const caps_ = mp_.caps;
  ULONG* const regs_ = mp_.registers.data();
  ALLOC_RECORD upright_{};
};

}  // namespace escape_rig
