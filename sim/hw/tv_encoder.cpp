/*
 * Emulates a television encoder's indirect register files in two independent halves. The on-chip
 * half is a handler that install() puts on register 530, moving 28-bit entries between a table and
 * registers 528 and 529. The external half keeps its registers in a sparse map, reached through
 * vip_read and vip_write, which turn a bus address into a register id. Its relation registers also
 * set a controller's pixel clock, so writing them can make the chip retime.
 */
#include "hw/tv_encoder.h"

#include "hw/chip.h"
#include "hw/monitor.h"
#include "hw/tv_set.h"

namespace sim::hw {

namespace {
constexpr std::uint32_t kCoefRead = 528, kCoefWrite = 529, kCoefControl = 530;
constexpr std::uint32_t kWriteStrobe = 0x4000, kWriteDone = 0x8000, kReadStrobe = 0x1000, kReadDone = 0x2000;
constexpr std::uint32_t kExtSense = 144, kExtDac = 160, kExtDacStrobe = 0x10, kExtDacLoad = 0x20,
                        kExtDacPowerDown = 0x40, kSenseComposite = 0x900C, kSenseSvideo = 0x0099;
}  // namespace

TvEncoder::TvEncoder(Chip& chip, bool vip, unsigned vip_device) : chip_(chip), vip_(vip), vip_device_(vip_device & 3) {
  vip_regs_[0] = kIdentification;
}

// Looks up without inserting, so an unwritten register reads 0 and the map holds only written ids.
std::uint32_t TvEncoder::vip_register(std::uint32_t id) const {
  auto it = vip_regs_.find(id);
  return it == vip_regs_.end() ? 0 : it->second;
}

// Register 160 as the port reads it: with the sense strobe 0x10 set and the DAC powered (0x40 clear), bit
// 0x20 reads a television's load on the connector register 144 selects (0x900C in its low half: composite,
// 0x0099: S-video).
std::uint32_t TvEncoder::external_read(std::uint32_t id) const {
  std::uint32_t v = vip_register(id);
  if (id != kExtDac) return v;
  // Drops the stored load bit first, so a value written there never reads back as a sensed
  // television.
  v &= ~kExtDacLoad;
  const Monitor* tv = chip_.monitor(Output::Tv);
  if (!(v & kExtDacStrobe) || (v & kExtDacPowerDown) || !tv || !tv->connected()) return v;
  const std::uint32_t select = vip_register(kExtSense) & 0xFFFF;
  if ((select == kSenseComposite && !tv->desc().svideo) || (select == kSenseSvideo && tv->desc().svideo))
    v |= kExtDacLoad;
  return v;
}

void TvEncoder::external_write(std::uint32_t id, std::uint32_t value) {
  if (id == 0) return;  // the identification is read only
  constexpr std::uint32_t kExtRead = 96, kExtWrite = 97, kExtControl = 98;
  constexpr std::uint32_t kExtRelation = 49, kExtPost = 52, kExtRatio = 18;
  // A change of the relation retimes the controllers running on it (counted at the old clock).
  if (id == kExtRelation || id == kExtPost || id == kExtRatio) {
    const std::uint64_t before = controller_clock_hz();
    const std::uint32_t old = vip_register(id);
    vip_regs_[id] = value;
    if (controller_clock_hz() != before) {
      // Puts the old word back while retime runs, because controller_clock_hz() computes from the
      // stored registers; the new word lands only afterwards.
      vip_regs_[id] = old;
      for (unsigned c = 0; c < chip_.controller_count() && c < 2; ++c)
        if ((chip_.pll_[c ? 45 : 8] & 3) == 2) chip_.retime(c);
      vip_regs_[id] = value;
    }
    return;
  }
  if (id != kExtControl) {
    vip_regs_[id] = value;
    return;
  }
  std::uint32_t c = value;
  const unsigned index = c & 0x1FF;
  if (c & kWriteStrobe) {
    // The index reaches 511 but this table ends at 423: writes beyond are dropped and reads give
    // 0, yet the done bit is still set.
    if (index < external_table_.size()) external_table_[index] = vip_register(kExtWrite) & 0x0FFFFFFF;
    c |= kWriteDone;
  }
  // Runs after the write, so a control word with both strobes reads back the entry just stored.
  if (c & kReadStrobe) {
    vip_regs_[kExtRead] = index < external_table_.size() ? external_table_[index] : 0;
    c |= kReadDone;
  }
  vip_regs_[id] = c;
}

bool TvEncoder::vip_read(std::uint32_t address, std::uint32_t& value) {
  value = external_read((address >> 2) & 0x7FF);
  return true;
}

bool TvEncoder::vip_write(std::uint32_t address, std::uint32_t value, std::uint32_t mask) {
  const std::uint32_t id = (address >> 2) & 0x7FF;
  // Merges with the stored word, not external_read, so the sensed load bit is never written back.
  external_write(id, (vip_register(id) & ~mask) | (value & mask));
  return true;
}

std::uint64_t TvEncoder::controller_clock_hz() const {
  if (!vip_) return 0;
  const std::uint32_t w = vip_register(49);
  // Both fields are split: with w = 0x6404, ref is 4 and fb 100, so post 1 and ratio 2 give 12.5
  // times the crystal, or 6.25 with bit 25 set.
  const std::uint64_t ref = (w & 0xFF) | ((w >> 18) & 7) << 8, fb = ((w >> 8) & 0x1FF) | ((w >> 21) & 3) << 9;
  const std::uint64_t post = ((vip_register(52) >> 2) & 3) + 1, halved = (w & (1u << 25)) ? 2 : 1;
  const std::uint64_t ratio = 2 + (vip_register(18) & 1);
  if (!ref || !fb) return 0;
  return TvCrystalHz(chip_) * fb / (ref * post * halved * ratio);
}

void TvEncoder::install(std::unordered_map<std::uint32_t, RegisterBehaviour>& b) {
  b[kCoefControl] = {nullptr, [this](std::uint32_t reg, std::uint32_t v, std::uint32_t m) {
                       chip_.store(reg, v, m);
                       std::uint32_t c = chip_.regs_[reg];
                       // Nine bits cover exactly the 512 entries, so no range check is needed.
                       const unsigned index = c & 0x1FF;
                       if (c & kWriteStrobe) {
                         table_[index] = chip_.regs_[kCoefWrite] & 0x0FFFFFFF;
                         c |= kWriteDone;
                       }
                       if (c & kReadStrobe) {
                         chip_.regs_[kCoefRead] = table_[index];
                         c |= kReadDone;
                       }
                       chip_.regs_[reg] = c;
                     }};
}

}  // namespace sim::hw
