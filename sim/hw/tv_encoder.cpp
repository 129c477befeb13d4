#include "hw/tv_encoder.h"

#include "hw/chip.h"

namespace sim::hw {

namespace {
constexpr std::uint32_t kCoefRead = 528, kCoefWrite = 529, kCoefControl = 530;
constexpr std::uint32_t kWriteStrobe = 0x4000, kWriteDone = 0x8000, kReadStrobe = 0x1000, kReadDone = 0x2000;
constexpr std::uint32_t kVipAddress = 32, kVipData = 33, kVipControl = 784, kVipStatus = 788;
}  // namespace

TvEncoder::TvEncoder(Chip& chip, bool vip, unsigned vip_device) : chip_(chip), vip_(vip), vip_device_(vip_device & 3) {
  vip_regs_[0] = kIdentification;
}

std::uint32_t TvEncoder::vip_register(std::uint32_t id) const {
  auto it = vip_regs_.find(id);
  return it == vip_regs_.end() ? 0 : it->second;
}

void TvEncoder::install(std::unordered_map<std::uint32_t, RegisterBehaviour>& b) {
  b[kCoefControl] = {nullptr, [this](std::uint32_t reg, std::uint32_t v, std::uint32_t m) {
                       chip_.store(reg, v, m);
                       std::uint32_t c = chip_.regs_[reg];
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
  if (!vip_) return;
  b[kVipControl] = {[this](std::uint32_t reg) -> std::uint32_t { return chip_.regs_[reg] & ~0x2000u; }, nullptr};
  auto complete = [this] { chip_.regs_[kVipStatus] |= 0x10; };
  b[kVipAddress] = {nullptr, [this, complete](std::uint32_t reg, std::uint32_t v, std::uint32_t m) {
                      chip_.store(reg, v, m);
                      complete();
                    }};
  b[kVipData] = {[this, complete](std::uint32_t) -> std::uint32_t {
                   const std::uint32_t a = chip_.regs_[kVipAddress];
                   const std::uint32_t answer = vip_latch_;
                   const bool ours = ((a >> 14) & 3) == vip_device_;
                   vip_latch_ = ours ? vip_register((a >> 2) & 0x7FF) : 0xFFFFFFFFu;
                   complete();
                   return answer;
                 },
                 [this, complete](std::uint32_t, std::uint32_t v, std::uint32_t) {
                   const std::uint32_t a = chip_.regs_[kVipAddress];
                   if (((a >> 14) & 3) == vip_device_ && !(a & 0x2000)) {
                     const std::uint32_t id = (a >> 2) & 0x7FF;
                     if (id != 0) vip_regs_[id] = v;
                   }
                   complete();
                 }};
}

}  // namespace sim::hw
