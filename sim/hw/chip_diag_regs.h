// Diagnostic registers of a chip: the debug values behind register 500 (the number in bits 16-20
// selects the value the low 16 bits then read), the indexed register file behind 508/509 (508 holds
// the entry's index times 4, 509 reads and writes the entry), and a count of reads of registers whose
// reads upset the chip (an engine-status-dependent set a diagnostic dump must leave alone).
// Registers 510, 463, 464, 452/453 and 1400-1405 keep what is written to them.
#pragma once

#include <array>
#include <cstdint>

namespace sim::hw {

class Chip;

namespace reg {
constexpr std::uint32_t kDebugSelect = 500, kFileAddress = 508, kFileData = 509, kFileWindow = 510;
constexpr std::uint32_t kDebugSelectShift = 16, kDebugSelectMask = 0x1F0000;
}  // namespace reg

class ChipDiagnostics {
 public:
  static constexpr unsigned kFileEntries = 1024, kDebugValues = 32;

  explicit ChipDiagnostics(Chip& chip) : chip_(chip) {}
  void install();  // the behaviours of 500 and 509

  // ---- model (take the chip's lock) ----
  void set_debug_value(unsigned n, std::uint16_t v);
  void set_file_entry(unsigned i, std::uint32_t v);
  std::uint32_t file_entry(unsigned i) const;
  // Reads, since power-on, of registers this chip does not survive reading (by bits 17 and 20 of
  // register 912 at the time of the read and the chip's family).
  std::uint64_t unsafe_reads() const;

  // ---- called by the chip with its lock held ----
  void on_read(std::uint32_t index);
  void power_on();

 private:
  Chip& chip_;
  std::array<std::uint16_t, kDebugValues> debug_{};
  std::array<std::uint32_t, kFileEntries> file_{};
  std::uint64_t unsafe_reads_ = 0;
};

// Whether reading register `index` upsets a chip of `family` whose register 912 holds `engine_status`.
bool UnsafeToRead(std::uint32_t family, std::uint32_t engine_status, std::uint32_t index);

}  // namespace sim::hw
