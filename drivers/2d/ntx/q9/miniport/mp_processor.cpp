// The processor probe: vendor and feature bits from the identification instruction and the control
// registers, reported to the display drivers in the device-information handshake.
#include <cstring>

#include "mp_core.h"
#include "win/machine.h"

namespace {

// Fills g_MPDriver.aulProcessorInfo with one feature word followed by four control registers, and
// returns the same word. The shared results are cleared first, so an early exit leaves element 0
// as the only one set. That happens when the identification flag cannot be toggled, when the
// vendor string is not one of three known ones, or when leaf 1 is missing. After that,
// vendor-specific bits are added before those tested for all three vendors.
constexpr ULONG kNoIdentification = 0x80000000;
constexpr ULONG kVendorOther = 1, kVendorGenuineIntel = 2, kVendorAuthenticAmd = 4, kVendorCyrixInstead = 8;

// The string lies in EBX, EDX, ECX order and has no terminator, so exactly 12 bytes are compared.
ULONG VendorOf(const CPUID_REGS& leaf0) {
  char vendor[12];
  std::memcpy(vendor, &leaf0.Ebx, 4);
  std::memcpy(vendor + 4, &leaf0.Edx, 4);
  std::memcpy(vendor + 8, &leaf0.Ecx, 4);
  if (std::memcmp(vendor, "GenuineIntel", 12) == 0) return kVendorGenuineIntel;
  if (std::memcmp(vendor, "AuthenticAMD", 12) == 0) return kVendorAuthenticAmd;
  if (std::memcmp(vendor, "CyrixInstead", 12) == 0) return kVendorCyrixInstead;
  return kVendorOther;
}

constexpr bool Bit(ULONG v, unsigned n) { return (v >> n) & 1; }

}  // namespace

extern "C" {

ULONG ulMPGetProcessorFeatures() {
  ULONG* info = g_MPDriver.aulProcessorInfo;
  std::memset(info, 0, sizeof g_MPDriver.aulProcessorInfo);
  g_MPDriver.ulCacheLineSize = 0;
  if (!MachineIdFlagToggles()) return info[0] = kNoIdentification;

  CPUID_REGS leaf0{};
  MachineCpuid(0, &leaf0);
  const ULONG vendor = VendorOf(leaf0);
  if (vendor == kVendorOther || leaf0.Eax < 1) return info[0] = vendor;

  CPUID_REGS leaf1{}, extended{}, top{};
  MachineCpuid(1, &leaf1);
  MachineCpuid(0x80000000, &top);
  // Below this limit extended stays zeroed, and every later test on ext fails.
  if (top.Eax >= 0x80000001) MachineCpuid(0x80000001, &extended);
  const ULONG ext = extended.Edx, edx = leaf1.Edx, ecx = leaf1.Ecx, ebx = leaf1.Ebx, sig = leaf1.Eax;
  const ULONG cr0 = MachineReadCr(0), cr2 = MachineReadCr(2), cr3 = MachineReadCr(3), cr4 = MachineReadCr(4);

  ULONG word = vendor;
  if (vendor == kVendorGenuineIntel) {
    if (Bit(ext, 29)) word |= 0x20;
    if (Bit(edx, 28) && ((ebx >> 16) & 0xFF) > 1) word |= 0x100000;  // more than one logical processor
  }
  if (vendor == kVendorAuthenticAmd) {
    const ULONG family = (sig >> 8) & 0xF, extendedFamily = (sig >> 20) & 0xFF;
    if (Bit(ext, 29) || (family == 0xF && extendedFamily == 0)) {
      word |= 0x80;
      ULONG model = (sig >> 4) & 0xF;
      // The extended model supplies the high digit for family 0xF only: base 4 with extension 1
      // gives 0x14, which matches neither test below.
      if (family == 0xF) model |= ((sig >> 16) & 0xF) << 4;
      if (model == 4) word |= 0x100;
      if (model == 5) word |= 0x200;
      if (Bit(ext, 31)) word |= 0x10000;
      if (Bit(ext, 30)) word |= 0x20000;
      if (Bit(ext, 22)) word |= 0x40000;
    }
  }
  if (Bit(edx, 23)) word |= 0x1000;
  if (Bit(edx, 25)) {
    word |= 0x10;
    if (Bit(edx, 24)) {
      word |= 0x200000;
      // SSE instructions fault while CR0.EM is set or CR4.OSFXSR is clear, so 0x10 tells that the
      // processor has them and 0x2000 that they can be used.
      if (!Bit(cr0, 2) && Bit(cr4, 9)) {  // the OS saves the extended state
        word |= 0x2000;
        if (Bit(edx, 26)) word |= 0x4000;
        if (vendor == kVendorGenuineIntel && Bit(ecx, 0)) word |= 0x8000;
      }
    }
  }
  // CR4.TSD limits RDTSC to ring 0, and exactly one of the two bits is set accordingly.
  if (Bit(edx, 4)) word |= Bit(cr4, 2) ? 0x800000 : 0x400000;
  if (Bit(edx, 15)) word |= 0x2000000;
  if (Bit(edx, 19)) {
    word |= 0x1000000;
    // EBX bits 8 to 15 count units of 8 bytes; shifting by 5 instead of 8 multiplies by 8, so a
    // field of 8 gives 64.
    g_MPDriver.ulCacheLineSize = (ebx >> 5) & 0x7F8;
  }
  info[0] = word;
  info[1] = cr0;
  info[2] = cr2;
  info[3] = cr3;
  info[4] = cr4;
  return word;
}

}  // extern "C"
