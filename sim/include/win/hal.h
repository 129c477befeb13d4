// HAL bus data: configuration space of any PCI bus and slot, and the PCI records the drivers read.
// Our own layout of the standard PCI header.
#pragma once

#include "win/types.h"

extern "C" {

enum BUS_DATA_TYPE {
  ConfigurationSpaceUndefined = -1,
  Cmos = 0,
  EisaConfiguration = 1,
  Pos = 2,
  CbusConfiguration = 3,
  PCIConfiguration = 4,
};

// Device number in bits 0-4, function number in bits 5-7.
union PCI_SLOT_NUMBER {
  struct {
    ULONG DeviceNumber : 5;
    ULONG FunctionNumber : 3;
    ULONG Reserved : 24;
  } bits;
  ULONG AsULONG;
};
static_assert(sizeof(PCI_SLOT_NUMBER) == 4);

constexpr USHORT PCI_INVALID_VENDORID = 0xFFFF;
constexpr ULONG PCI_COMMON_HDR_LENGTH = 64;

struct PCI_COMMON_CONFIG {
  USHORT VendorID;
  USHORT DeviceID;
  USHORT Command;
  USHORT Status;
  UCHAR RevisionID;
  UCHAR ProgIf;
  UCHAR SubClass;
  UCHAR BaseClass;
  UCHAR CacheLineSize;
  UCHAR LatencyTimer;
  UCHAR HeaderType;
  UCHAR BIST;
  ULONG BaseAddresses[6];
  ULONG CIS;
  USHORT SubVendorID;
  USHORT SubSystemID;
  ULONG ROMBaseAddress;
  UCHAR CapabilitiesPtr;
  UCHAR Reserved1[3];
  ULONG Reserved2;
  UCHAR InterruptLine;
  UCHAR InterruptPin;
  UCHAR MinimumGrant;
  UCHAR MaximumLatency;
  UCHAR DeviceSpecific[192];
};
static_assert(sizeof(PCI_COMMON_CONFIG) == 256);
static_assert(offsetof(PCI_COMMON_CONFIG, BaseAddresses) == 0x10);
static_assert(offsetof(PCI_COMMON_CONFIG, SubVendorID) == 0x2C);
static_assert(offsetof(PCI_COMMON_CONFIG, ROMBaseAddress) == 0x30);
static_assert(offsetof(PCI_COMMON_CONFIG, CapabilitiesPtr) == 0x34);
static_assert(offsetof(PCI_COMMON_CONFIG, DeviceSpecific) == 0x40);

// Bytes moved. PCI: 0 when the bus does not exist; an empty slot answers 2 (the invalid vendor id).
ULONG HalGetBusDataByOffset(BUS_DATA_TYPE BusDataType, ULONG BusNumber, ULONG SlotNumber, PVOID Buffer,
                            ULONG Offset, ULONG Length);
ULONG HalSetBusDataByOffset(BUS_DATA_TYPE BusDataType, ULONG BusNumber, ULONG SlotNumber, PVOID Buffer,
                            ULONG Offset, ULONG Length);
ULONG HalGetBusData(BUS_DATA_TYPE BusDataType, ULONG BusNumber, ULONG SlotNumber, PVOID Buffer, ULONG Length);
ULONG HalSetBusData(BUS_DATA_TYPE BusDataType, ULONG BusNumber, ULONG SlotNumber, PVOID Buffer, ULONG Length);

}  // extern "C"
