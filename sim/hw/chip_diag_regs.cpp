/*
 * Serves the debug and file registers from arrays held outside the chip's register storage, and
 * counts reads that fall in a set chosen by family and engine status. The callbacks set by
 * install() capture this object, so it must live as long as the chip can call them. The setters
 * and getters reach the same state through change_model, while on_read and power_on rely on the
 * lock their caller holds.
 */
#include "hw/chip_diag_regs.h"

#include <initializer_list>

#include "hw/chip.h"
#include "hw/registers.h"

namespace sim::hw {

namespace {

constexpr std::uint32_t kBitA = 1u << 17, kBitB = 1u << 20;

bool In(std::uint32_t f, std::initializer_list<std::uint32_t> set) {
  for (std::uint32_t x : set)
    if (x == f) return true;
  return false;
}
bool Between(std::uint32_t i, std::uint32_t first, std::uint32_t last) { return i >= first && i <= last; }

}  // namespace

// Ranges include both ends. The first two tests ignore the status; the others need bit 17 or bit
// 20. For family 8 with only bit 20 set, 0x76C matches but 0xD00 does not.
bool UnsafeToRead(std::uint32_t f, std::uint32_t status, std::uint32_t i) {
  const bool a = status & kBitA, b = status & kBitB;
  if (Between(i, 0x378, 0x37F) || Between(i, 0x13FE, 0x13FF)) return true;
  if (In(f, {45, 46, 54}) && Between(i, 0x13D2, 0x13FF)) return true;
  if (a && (Between(i, 0x500, 0x577) || Between(i, 0x580, 0x765))) return true;
  if (a && In(f, {44, 45, 46, 47, 48, 49, 51, 52, 53, 54, 56}) && Between(i, 0xD00, 0xFFF)) return true;
  if (b && (Between(i, 0x766, 0x76B) || Between(i, 0x800, 0xCFF))) return true;
  if (b && In(f, {8, 45, 46, 47, 48, 49, 51, 54}) && Between(i, 0x76C, 0xCFF)) return true;
  if (b && In(f, {45, 46, 54, 56}) && Between(i, 0xD80, 0x13FF)) return true;
  return false;
}

void ChipDiagnostics::install() {
  // Behaviours run with the chip's lock held; peek and poke take it again (it is recursive).
  auto store = [this](std::uint32_t i, std::uint32_t v, std::uint32_t m) {
    chip_.poke(i, (chip_.peek(i) & ~m) | (v & m));
  };
  chip_.on_register(reg::kDebugSelect, {[this](std::uint32_t i) {
                                          // The mask leaves five bits, so n is 0 to 31 and stays
                                          // inside debug_. With 0x30000 stored, the read gives
                                          // 0x30000 with debug_[3] in the low half; low bits
                                          // written by software stay hidden.
                                          const unsigned n = (chip_.peek(i) & reg::kDebugSelectMask) >>
                                                             reg::kDebugSelectShift;
                                          return (chip_.peek(i) & ~0xFFFFu) | debug_[n];
                                        },
                                        store});
  // The address register counts in bytes: 8 picks entry 2, and 4096 wraps round to entry 0.
  chip_.on_register(reg::kFileData, {[this](std::uint32_t) { return file_[(chip_.peek(reg::kFileAddress) / 4) % kFileEntries]; },
                                     [this](std::uint32_t, std::uint32_t v, std::uint32_t m) {
                                       auto& e = file_[(chip_.peek(reg::kFileAddress) / 4) % kFileEntries];
                                       e = (e & ~m) | (v & m);
                                     }});
}

void ChipDiagnostics::set_debug_value(unsigned n, std::uint16_t v) {
  chip_.change_model([&] { debug_[n % kDebugValues] = v; });
}
void ChipDiagnostics::set_file_entry(unsigned i, std::uint32_t v) {
  chip_.change_model([&] { file_[i % kFileEntries] = v; });
}
std::uint32_t ChipDiagnostics::file_entry(unsigned i) const {
  std::uint32_t v = 0;
  const_cast<Chip&>(chip_).change_model([&] { v = file_[i % kFileEntries]; });
  return v;
}
std::uint64_t ChipDiagnostics::unsafe_reads() const {
  std::uint64_t n = 0;
  const_cast<Chip&>(chip_).change_model([&] { n = unsafe_reads_; });
  return n;
}

void ChipDiagnostics::on_read(std::uint32_t index) {
  // The status is taken at the moment of the read, so the same index may count once and not the
  // next time.
  if (UnsafeToRead(chip_.preset().family, chip_.peek(reg::kEngineStatus), index)) ++unsafe_reads_;
}

void ChipDiagnostics::power_on() {
  debug_.fill(0);
  file_.fill(0);
  unsafe_reads_ = 0;
}

}  // namespace sim::hw
