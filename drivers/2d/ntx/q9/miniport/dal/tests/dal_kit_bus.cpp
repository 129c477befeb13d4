// The kit's DDC wires (a sim/hw I2C bus with a monitor's EDID EEPROM or an adapter box) and the I2C
// engine object that runs packets on them.
#include <cstring>

#include "dal_kit.h"

namespace dal_kit {

namespace {

constexpr std::uint64_t kHalfBitNs = 5000;  // 100 kHz on the engine's wires

// A master on a bus: the engine drives the wires itself, a start, a stop and a byte at a time.
class Master {
 public:
  // Time on the wires runs in t_, starting from the kit's clock, and the destructor hands it back.
  // The kit's clock moves on only when the Master goes out of scope, and it is never set
  // backwards.
  explicit Master(DdcLine& line) : line_(line), t_(K().now_ns) {}
  ~Master() { K().now_ns = t_ > K().now_ns ? t_ : K().now_ns; }
  // Returns with both wires pulled low, so that Write can set its first bit while the clock is
  // low. In Set, true pulls a wire low and false releases it.
  bool Start() {
    // A device still sending (its last byte was acknowledged without a stop) is clocked out first.
    Set(true, false);
    Tick();
    // Nine pulses cover the eight bits of a byte and its acknowledge slot. The loop ends early
    // once the data wire reads high, because a start needs a high data wire that it can pull down.
    for (int pulse = 0; pulse < 9 && !line_.bus.sda(t_); ++pulse) {
      Set(false, false);
      if (!ClockUp()) return false;
      Set(true, false);
      Tick();
    }
    Set(false, false);
    if (!ClockUp()) return false;
    // Data falling while the clock is high is what devices take as a start; in Write, data changes
    // only while the clock is low.
    Set(false, true);
    Tick();
    Set(true, true);
    Tick();
    return true;
  }
  // Data is pulled low under a low clock first, so that releasing it under a high clock gives the
  // rising edge that means stop.
  void Stop() {
    Set(true, true);
    Tick();
    Set(false, true);
    ClockUp();
    Set(false, false);
    Tick();
  }
  // Sends the highest bit first and pulls the wire low for a 0: for 0xA0 the wire is released,
  // pulled, released, then pulled five times. False means either no acknowledge or a clock that
  // stayed low.
  bool Write(UCHAR byte) {
    for (int bit = 7; bit >= 0; --bit) {
      const bool low = !((byte >> bit) & 1);
      Set(true, low);
      Tick();
      Set(false, low);
      if (!ClockUp()) return false;
      Set(true, low);
      Tick();
    }
    // The data wire is released for the ninth clock so that the device can pull it low to
    // acknowledge.
    Set(true, false);
    Tick();
    Set(false, false);
    if (!ClockUp()) return false;
    const bool ack = !line_.bus.sda(t_);
    Set(true, false);
    Tick();
    return ack;
  }
  // The ack argument decides whether the master pulls data low on the ninth clock, asking for
  // another byte. The result tells only whether the clock rose; on false, *byte is left unwritten.
  bool Read(UCHAR* byte, bool ack) {
    UCHAR v = 0;
    Set(true, false);
    for (int bit = 0; bit < 8; ++bit) {
      Set(false, false);
      if (!ClockUp()) return false;
      v = static_cast<UCHAR>(v << 1 | (line_.bus.sda(t_) ? 1 : 0));
      Set(true, false);
      Tick();
    }
    Set(true, ack);
    Tick();
    Set(false, ack);
    if (!ClockUp()) return false;
    Set(true, ack);
    Tick();
    Set(true, false);
    *byte = v;
    return true;
  }

 private:
  void Set(bool scl, bool sda) { line_.bus.drive(sim::hw::I2cBus::Engine184, scl, sda, t_); }
  void Tick() { t_ += kHalfBitNs; }
  // Waits out a device that stretches the clock; false when the clock stays low.
  bool ClockUp() {
    Tick();
    if (line_.bus.scl(t_)) return true;
    // Jumps straight to the time the bus gives for the release instead of polling. When the bus
    // gives no time, the clock counts as stuck and the byte or start under way fails.
    if (auto until = line_.bus.clock_held_until(t_)) {
      t_ = *until;
      return line_.bus.scl(t_);
    }
    return false;
  }
  DdcLine& line_;
  std::uint64_t t_;
};

FakeEngine& E() { return K().engine; }

ULONG EnumEngine(PVOID, ULONG i, PULONG four) {
  if (i >= E().engines.size()) return 1;
  const auto& e = E().engines[i];
  four[0] = e.kind;
  four[1] = e.flags;
  four[2] = e.line_mask;
  four[3] = e.largest;
  return 0;
}
ULONG EnumLine(PVOID, ULONG j, PULONG three) {
  if (j >= E().lines.size()) return 1;
  three[0] = E().lines[j].id;
  three[1] = 0;
  three[2] = E().lines[j].flags;
  return 0;
}
// Only counts the call; start and stop conditions on the wires come from the start and stop
// arguments of Transfer.
ULONG StartTransaction(PVOID, ULONG, ULONG) {
  E().starts++;
  return 0;
}
ULONG StopTransaction(PVOID, ULONG, ULONG) {
  E().stops++;
  return 0;
}
void SetSpeed(PVOID, ULONG engine, ULONG line, ULONG khz, ULONG extra, ULONG reference) {
  E().speeds.push_back({engine, line, khz, extra, reference});
}
ULONG ResetEngine(PVOID, ULONG, ULONG) {
  E().resets++;
  // Each reset uses up one count: with held at 2, two calls return 3 and the third returns 0.
  if (E().held) {
    E().held--;
    return 3;
  }
  return 0;
}
ULONG GetStatus(PVOID, ULONG, ULONG) {
  E().status_polls++;
  // Transfer has already finished on the wires by now; the busy answers only delay its result.
  // With busy_polls at 2, two polls say busy and the third returns pending.
  if (E().busy_left) {
    E().busy_left--;
    return I2C_ENGINE_STATUS_BUSY;
  }
  return E().pending;
}
ULONG Transfer(PVOID, ULONG engine, ULONG line, ULONG phase, ULONG address, PUCHAR data, ULONG count, ULONG start,
               ULONG stop, ULONG flags) {
  FakeEngine& e = E();
  FakeEngine::Packet packet{engine, line, phase, address, count, start, stop, flags, {}};
  bool acked = true;
  e.received.clear();
  if (line < e.lines.size() && e.lines[line].ddc) {
    Master m(*e.lines[line].ddc);
    // Bit 0 of the address byte is the direction: 0xA0 goes out as 0xA1 in phase 2 and as 0xA0
    // otherwise. A packet without start sends no address and carries on from the one before.
    if (start) acked = m.Start() && m.Write(static_cast<UCHAR>(phase == 2 ? address | 1 : address & 0xFE));
    for (ULONG i = 0; i < count && acked; ++i) {
      if (phase == 1) {
        acked = m.Write(data[i]);
        packet.data.push_back(data[i]);
      } else {
        UCHAR b = 0;
        // The last byte of a packet that stops is not acknowledged, which tells the device to let
        // go of the data wire. Three bytes with stop get ack, ack, no ack; without stop all three
        // are acknowledged, and the device stays ready to send, which Start has to clear.
        acked = m.Read(&b, i + 1 < count || !stop);
        e.received.push_back(b);
        packet.data.push_back(b);
      }
    }
    // A failed packet is stopped even if the caller asked for no stop, so the next one does not
    // begin in the middle of a transfer.
    if (stop || !acked) m.Stop();
  } else {
    acked = false;
  }
  e.pending = acked ? I2C_ENGINE_STATUS_DONE : I2C_ENGINE_STATUS_FAILED;
  // Each transfer takes one scripted status from the queue. 0xFFFFFFFF keeps the result from the
  // wires, so a test can let the first packets run normally and force the status of a later one.
  if (!e.statuses.empty()) {
    if (e.statuses.front() != 0xFFFFFFFFu) e.pending = e.statuses.front();
    e.statuses.pop_front();
  }
  e.busy_left = e.busy_polls;
  e.packets.push_back(std::move(packet));
  return e.transfer_result;
}
ULONG ReadData(PVOID, ULONG, ULONG, ULONG, PUCHAR buffer, ULONG count) {
  const auto& r = E().received;
  // Copies no more than the last Transfer received: asked for 8 bytes after 3 arrived, it writes 3
  // and leaves the rest of the buffer alone.
  std::memcpy(buffer, r.data(), count < r.size() ? count : r.size());
  return E().read_data_result;
}
// Time moves only when it is read here; GetElapsedTime does not advance it. With a step of 10 from
// zero, two reads give 10 and 20, and the elapsed time since the first is then 10.
ULONG GetTime(PVOID) { return E().time += E().time_step; }
ULONG GetElapsedTime(PVOID, ULONG since) { return E().time - since; }

}  // namespace

// Drives as a source separate from the engine, so the engine releasing its wires does not undo the
// fault.
void DdcLine::Stick(bool clock, bool data) { bus.drive(sim::hw::I2cBus::Fault, clock, data, K().now_ns); }

void DdcLine::AddMonitor(const std::vector<UCHAR>& edid, UCHAR address) {
  sim::hw::MonitorDesc desc;
  desc.ddc_address = address;
  more_monitors.push_back(std::make_unique<sim::hw::Monitor>(desc, edid));
  // The EEPROM's callback keeps this raw pointer. It stays good when the vector grows, since only
  // the unique_ptr moves and not the monitor.
  sim::hw::Monitor* monitor = more_monitors.back().get();
  more_eeproms.push_back(std::make_unique<sim::hw::EdidEeprom>([monitor] { return monitor; }));
  bus.attach(more_eeproms.back().get());
}

std::shared_ptr<DdcLine> MakeDdcLine(const std::vector<UCHAR>& edid, UCHAR address, ULONG stretch_us) {
  auto line = std::make_shared<DdcLine>();
  line->bus.attach(&line->addresses);
  sim::hw::MonitorDesc desc;
  // An empty EDID makes a monitor without DDC; MakeBoxLine relies on this to leave the box as the
  // device of interest.
  desc.ddc = !edid.empty();
  desc.ddc_address = address;
  desc.ddc_stretch_us = stretch_us;
  line->monitor = std::make_unique<sim::hw::Monitor>(desc, edid);
  sim::hw::Monitor* monitor = line->monitor.get();
  line->eeprom = std::make_unique<sim::hw::EdidEeprom>([monitor] { return monitor; });
  line->bus.attach(line->eeprom.get());
  return line;
}

std::shared_ptr<DdcLine> MakeBoxLine(UCHAR address, UCHAR byte) {
  auto line = MakeDdcLine({});
  line->box = std::make_unique<CvBox>(address, byte);
  line->bus.attach(line->box.get());
  return line;
}

void AttachDdc(FakeDisplay& d, std::shared_ptr<DdcLine> line) { d.ddc = std::move(line); }

std::shared_ptr<DdcLine> AddBoxDisplay(UCHAR lowest, UCHAR highest, UCHAR address, UCHAR byte) {
  FakeDisplay cv = MakeDisplay("KITCV", DAL_DISPLAY_CV);
  cv.caps_b = GDO_B_DEVICE_DATA;
  cv.dongle[0] = lowest;
  cv.dongle[1] = highest;
  auto line = MakeBoxLine(address, byte);
  AttachDdc(cv, line);
  // The list receives a copy of the display, but the copy shares the line, so the returned pointer
  // reaches the same wires.
  K().displays.push_back(cv);
  return line;
}

std::vector<UCHAR> StandardEdid(ULONG w, ULONG h, ULONG refresh, bool digital) {
  sim::hw::EdidBuilder b;
  b.manufacturer("KIT").product(0x1234).digital(digital).size_cm(40, 30).preferred_timing(true);
  b.detailed(sim::hw::TimingFor(w, h, refresh)).name("Kit Monitor").range_limits(50, 85, 30, 110, 230);
  return b.build();
}

// Both ids are stored low byte first, in bytes 8 to 11. The EDID must hold at least 128 bytes.
std::vector<UCHAR> WithIds(std::vector<UCHAR> edid, USHORT manufacturer, USHORT product) {
  edid[8] = static_cast<UCHAR>(manufacturer);
  edid[9] = static_cast<UCHAR>(manufacturer >> 8);
  edid[10] = static_cast<UCHAR>(product);
  edid[11] = static_cast<UCHAR>(product >> 8);
  unsigned sum = 0;
  for (int i = 0; i < 127; ++i) sum += edid[i];
  // Brings the 128 bytes to a sum of 0 modulo 256: a sum of 0x1234 gives 0x100 - 0x34 = 0xCC. If
  // the low byte is already 0, the cast turns 0x100 into 0.
  edid[127] = static_cast<UCHAR>(0x100 - (sum & 0xFF));
  return edid;
}

void GiveEdid(DAL_INSTANCE* inst, ULONG display, const std::vector<UCHAR>& bytes) {
  DAL_DISPLAY& d = inst->aDisplays[display];
  d.Edid = DAL_EDID{};
  std::memcpy(d.Edid.aucData, bytes.data(), bytes.size() < 256 ? bytes.size() : 256);
  d.Edid.ulLength = ulDALEdidBlockLength(d.Edid.aucData);
  // A 128-byte block carries its version and revision in bytes 18 and 19, so 1 and 3 give 0x103;
  // other lengths are recorded as 0x200.
  d.Edid.ulVersion = d.Edid.ulLength == 128 ? (d.Edid.aucData[18] << 8 | d.Edid.aucData[19]) : 0x200;
  DAL_MONITOR_INFO info{};
  if (bDALParseMonitorInfo(inst, &d.Edid, &info)) {
    d.MonitorInfo = info;
    d.ulFlags |= DAL_DISPLAY_F_EDID_VALID;
  }
}

BOOL KitEnableI2cEngine(PVOID, PVOID, const MP_ADAPTER_INFO*, I2C_ENGINE_INTERFACE* rec, PVOID) {
  // Logged before the checks, so refused calls can be counted too; a null record is logged with
  // size 0.
  K().calls.push_back(Call{"i2c", "Enable", {rec ? rec->ulSize : 0}});
  if (!rec || rec->ulSize < I2C_ENGINE_MIN_PRIVATE_SIZE || !E().enable) return FALSE;
  rec->ulSize = I2C_ENGINE_INTERFACE_SIZE;
  rec->Enable = KitEnableI2cEngine;
  rec->EnumEngine = EnumEngine;
  rec->EnumLine = EnumLine;
  rec->StartTransaction = StartTransaction;
  rec->SetSpeed = SetSpeed;
  rec->ResetEngine = ResetEngine;
  rec->StopTransaction = StopTransaction;
  rec->GetStatus = GetStatus;
  rec->Transfer = Transfer;
  rec->ReadData = ReadData;
  // Without a clock the two time entries and the flags keep whatever the caller's record held.
  if (E().clock) {
    rec->GetTime = GetTime;
    rec->GetElapsedTime = GetElapsedTime;
    rec->ulFlags = I2C_ENGINE_FLAG_CLOCK;
  }
  return TRUE;
}

}  // namespace dal_kit
