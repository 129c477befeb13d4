// The device on a booted chip through the chip-backed miniport double: the layout lands in the rig's
// frame buffer and PCI-GART pages, and a stuck engine is recovered through the miniport.
#include <gtest/gtest.h>

#include <memory>

#include "cmm_device.h"
#include "cmm_services.h"
#include "gdi/engine.h"
#include "hw/chip.h"
#include "machine/testing/chip_rig.h"
#include "qs_start.h"
#include "qs_wait.h"
#include "tests/cmm_doubles.h"

namespace {

using halvicor_test::DriverDouble;
using halvicor_test::Handlers;
using halvicor_test::MiniportDouble;
using sim::machine::testing::ChipRig;

class ChipDevice : public ::testing::Test {
 protected:
  ChipDevice() {
    CMM_ResetModuleValues();
    Handlers().reset();
    miniport.back_with_chip(rig);
    handles = miniport.handles();
  }
  ~ChipDevice() override {
    while (slot && slot->pClients && slot->pClients->pFirst) CMM_Close(slot, slot->pClients->pFirst);
    Handlers().reset();
    CMM_ResetModuleValues();
  }
  CMM_CLIENT* Open() {
    CMM_OPEN_REQUEST r = halvicor_test::OpenRequest(&handles, &slot, &second);
    return CMM_Open(&r) ? r.pClient : nullptr;
  }
  BOOL Start() {
    QS_START s{};
    s.pDevice = slot;
    s.ulChipFamily = 26;
    QS_START_RESULT r{};
    return QS_StartDevice(&s, &r);
  }
  BOOL SetMode(CMM_CLIENT* c, ULONG head) {
    CMM_MODE m{};
    m.pClient = c;
    m.ulSize = CMM_MODE_SIZE;
    m.ulDisplaySize = 0x20000;
    m.aBuffers[3] = {0x10000, 0, 4096, 8};  // PCI-GART pages
    m.ulHead = head;
    m.ulRevision = CMM_REVISION_510;
    m.flAdapter = CMM_ENABLE_AGP | CMM_ENABLE_PCI_GART;
    result = CMM_MODE_RESULT{};
    result.ulSize = CMM_MODE_RESULT_SIZE;
    return CMM_SetDisplayMode(slot, &m, &result);
  }

  ChipRig rig{{.chip = "zel-v2", .memory_mb = 32}};
  sim::gdi::Engine engine;
  MiniportDouble miniport{engine};
  DriverDouble driver;
  CMM_HANDLES handles{};
  CMM_DEVICE* slot = nullptr;
  PVOID second = nullptr;
  CMM_MODE_RESULT result{};
};

TEST_F(ChipDevice, TheLayoutLandsInTheChipsMemory) {
  CMM_CLIENT* a = Open();
  CMM_CLIENT* b = Open();
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(Start());
  EXPECT_EQ(slot->pQueue->RegisterBlock, rig.registers());
  ASSERT_TRUE(SetMode(a, 1));
  // The display surface is the frame buffer's start, as the chip sees it and the CPU writes it.
  EXPECT_EQ(result.DisplaySurface.pvKernelAddress, rig.frame_buffer().cpu);
  EXPECT_EQ(result.DisplaySurface.ulCardOffset, rig.frame_buffer().card);
  // The buffer in PCI-GART pages: the CPU's store reaches the card address the chip reads.
  const CMM_BUFFER_DESC& g = result.aBuffers[3];
  ASSERT_EQ(g.ulKind, CMM_POOL_PCI_GART);
  static_cast<volatile ULONG*>(g.pvKernelAddress)[5] = 0xC0FFEE;
  EXPECT_EQ(rig.pci_gart().part(g.ulCardOffset - rig.pci_gart().card, 64).dword(5), 0xC0FFEEu);
  ASSERT_TRUE(SetMode(b, 2));
  EXPECT_EQ(CMM_Close(slot, a), 0u);
  EXPECT_EQ(CMM_Close(slot, b), 1u);
  EXPECT_EQ(slot, nullptr);
  EXPECT_EQ(miniport.live_blocks(), 0u);
  EXPECT_EQ(miniport.live_video_blocks(), 0u);
}

TEST_F(ChipDevice, AStuckEngineIsResetThroughTheMiniport) {
  miniport.set_dword(u"DisableSmartSave", 0);
  miniport.set_dword(u"SmartSaveTimeout", 1);
  miniport.set_dword(u"AsicResponseTimeOutLimit", 1);
  CMM_CLIENT* a = Open();
  ASSERT_TRUE(Start());
  rig.chip().set_engine_hung(true);
  EXPECT_EQ(QS_WaitBitsClear(a, QS_ENGINE_BUSY, rig.registers() + 912), 0u);
  EXPECT_TRUE(QS_EngineStopped(slot->pQueue));
  EXPECT_EQ(miniport.requests(IOCTL_MP_ENGINE_RECOVERY).size(), 1u);
  EXPECT_EQ(rig.read(912) & QS_ENGINE_BUSY, 0u);  // the miniport brought the engine back
  // The AGP window registers were written again from the pool.
  EXPECT_EQ(rig.read(92), rig.agp().card);
}

}  // namespace
