// The HAL's bus-data calls, answered by the PC's PCI bus.
#include "win/hal.h"

#include "hw/pc.h"

namespace {
// Shared path of the four exports below. Without a current Pc, or with another bus type, a null
// buffer or a zero length, it returns 0 and leaves the bus alone.
ULONG Transfer(BUS_DATA_TYPE type, ULONG bus, ULONG slot, PVOID buffer, ULONG offset, ULONG length, bool write) {
  sim::hw::Pc* pc = sim::hw::Pc::current();
  // The bus number is narrowed to 8 bits below; without the range check, bus 256 would reach bus
  // 0.
  if (!pc || type != PCIConfiguration || !buffer || bus > 255 || length == 0) return 0;
  return write ? pc->pci().write(std::uint8_t(bus), slot, offset, buffer, length)
               : pc->pci().read(std::uint8_t(bus), slot, offset, buffer, length);
}
}  // namespace

TESSIVO_EXPORT ULONG HalGetBusDataByOffset(BUS_DATA_TYPE t, ULONG bus, ULONG slot, PVOID buf, ULONG off, ULONG len) {
  return Transfer(t, bus, slot, buf, off, len, false);
}
TESSIVO_EXPORT ULONG HalSetBusDataByOffset(BUS_DATA_TYPE t, ULONG bus, ULONG slot, PVOID buf, ULONG off, ULONG len) {
  return Transfer(t, bus, slot, buf, off, len, true);
}
// Same as the ByOffset form with the offset fixed at 0.
TESSIVO_EXPORT ULONG HalGetBusData(BUS_DATA_TYPE t, ULONG bus, ULONG slot, PVOID buf, ULONG len) {
  return Transfer(t, bus, slot, buf, 0, len, false);
}
TESSIVO_EXPORT ULONG HalSetBusData(BUS_DATA_TYPE t, ULONG bus, ULONG slot, PVOID buf, ULONG len) {
  return Transfer(t, bus, slot, buf, 0, len, true);
}
