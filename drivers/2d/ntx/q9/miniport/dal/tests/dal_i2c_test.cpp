// The I2C transaction layer on the kit's engine object: packets and segmented reads, retries, bounded
// waits, the open rules for lines, engines and slots, settings from the registry and options, and the
// caller-described transaction request.
#include <gtest/gtest.h>

#include <cstring>

#include "dal/dal_set_mode.h"
#include "dal_kit.h"
#include "dal_request_kit.h"

using namespace dal_kit;

namespace {

class DalI2c : public ::testing::Test {
 protected:
  void SetUp() override {
    Reset();
    UseCrtLcdTv();
    K().controller.i2c_engine = true;
    edid = StandardEdid(1280, 1024, 60);
    monitor = MakeDdcLine(edid);
    K().engine.lines = {{2, 1, monitor}};
  }
  DAL_INSTANCE* Init() {
    EXPECT_TRUE(layer.Initialize());
    K().engine.packets.clear();
    return layer.inst();
  }
  PVOID Block() { return layer.inst()->pvI2cBlock; }
  ULONG Open(DAL_I2C_OPTIONS* options = nullptr, ULONG line = 2, UCHAR address = 0xA0, ULONG kinds = 0) {
    DAL_I2C_REQUEST r{line, static_cast<UCHAR>(address + 1), address, kinds, options};
    ULONG slot = 99;
    EXPECT_EQ(ulDALI2cOpenTransaction(Block(), &r, &slot), DAL_I2C_OK);
    return slot;
  }
  std::vector<ULONG> Counts(ULONG phase) {
    std::vector<ULONG> counts;
    for (const auto& p : K().engine.packets)
      if (p.phase == phase) counts.push_back(p.count);
    return counts;
  }
  std::vector<UCHAR> edid;
  std::shared_ptr<DdcLine> monitor;
  Layer layer;
};

TEST_F(DalI2c, ThreeWrittenAndTwentyFiveReadRunAsPackets) {
  Init();
  const ULONG slot = Open();
  UCHAR write[3] = {8, 0x11, 0x22};  // offset 8, then two bytes the EEPROM drops
  UCHAR read[25] = {};
  ULONG done = 0;
  ASSERT_EQ(ulDALI2cTransfer(Block(), slot, 1, write, 3, read, 25, &done), DAL_I2C_OK);
  EXPECT_EQ(done, 25u);
  EXPECT_EQ(Counts(1), (std::vector<ULONG>{3}));
  EXPECT_EQ(Counts(2), (std::vector<ULONG>{10, 10, 5}));
  for (const auto& p : K().engine.packets) {
    EXPECT_EQ(p.start, 1u);  // each packet a complete transaction by default
    EXPECT_EQ(p.stop, 1u);
  }
  EXPECT_EQ(std::vector<UCHAR>(read, read + 25), std::vector<UCHAR>(edid.begin() + 8, edid.begin() + 33));
  ulDALI2cCloseTransaction(Block(), slot);

  // Segmented reads send the raised offset again before each further read packet.
  K().engine.packets.clear();
  DAL_I2C_OPTIONS options{};
  options.ulFlags = DAL_I2C_OPT_TRANSFER_FLAGS;
  options.ulTransferFlags = DAL_I2C_XFER_SEGMENTED;
  const ULONG segmented = Open(&options);
  UCHAR again[3] = {8, 0x11, 0x22};
  std::memset(read, 0, sizeof read);
  ASSERT_EQ(ulDALI2cTransfer(Block(), segmented, 1, again, 3, read, 25, &done), DAL_I2C_OK);
  EXPECT_EQ(Counts(1), (std::vector<ULONG>{3, 1, 1}));
  std::vector<UCHAR> offsets;
  for (const auto& p : K().engine.packets)
    if (p.phase == 1) offsets.push_back(p.data[0]);
  EXPECT_EQ(offsets, (std::vector<UCHAR>{8, 18, 28}));
  EXPECT_EQ(std::vector<UCHAR>(read, read + 25), std::vector<UCHAR>(edid.begin() + 8, edid.begin() + 33));

  // Per-phase start and stop: the phase's first packet starts, its last stops.
  ulDALI2cCloseTransaction(Block(), segmented);
  K().engine.packets.clear();
  options.ulTransferFlags = DAL_I2C_XFER_PER_PHASE;
  const ULONG phased = Open(&options);
  UCHAR offset = 0;
  ASSERT_EQ(ulDALI2cTransfer(Block(), phased, 1, &offset, 1, read, 25, &done), DAL_I2C_OK);
  std::vector<std::pair<ULONG, ULONG>> flags;
  for (const auto& p : K().engine.packets)
    if (p.phase == 2) flags.push_back({p.start, p.stop});
  EXPECT_EQ(flags, (std::vector<std::pair<ULONG, ULONG>>{{1, 0}, {0, 0}, {0, 1}}));
}

TEST_F(DalI2c, AFailedPacketEndsTheTransferOrIsSentAgainWithRetries) {
  Init();
  UCHAR offset = 0, read[4] = {};
  ULONG done = 0;
  K().engine.statuses = {I2C_ENGINE_STATUS_FAILED};
  const ULONG slot = Open();
  EXPECT_EQ(ulDALI2cTransfer(Block(), slot, 1, &offset, 1, read, 4, &done), DAL_I2C_RETRIES_OUT);
  EXPECT_EQ(K().engine.packets.size(), 1u);
  EXPECT_GE(K().engine.starts, 1u);  // the abort
  ulDALI2cCloseTransaction(Block(), slot);

  K().engine.packets.clear();
  K().engine.statuses = {I2C_ENGINE_STATUS_FAILED};
  DAL_I2C_OPTIONS options{};
  options.ulFlags = DAL_I2C_OPT_RETRIES;
  options.ulRetries = 3;
  const ULONG retried = Open(&options);
  ASSERT_EQ(ulDALI2cTransfer(Block(), retried, 1, &offset, 1, read, 4, &done), DAL_I2C_OK);
  ASSERT_EQ(K().engine.packets.size(), 3u);  // the offset twice, then the read
  EXPECT_EQ(K().engine.packets[0].data, K().engine.packets[1].data);
  EXPECT_EQ(std::vector<UCHAR>(read, read + 4), std::vector<UCHAR>(edid.begin(), edid.begin() + 4));
  ulDALI2cCloseTransaction(Block(), retried);

  // A transfer the engine refuses to start counts as a failed packet.
  K().engine.transfer_result = 1;
  const ULONG refused = Open();
  EXPECT_EQ(ulDALI2cTransfer(Block(), refused, 1, &offset, 1, read, 4, &done), DAL_I2C_RETRIES_OUT);
  ulDALI2cCloseTransaction(Block(), refused);
  K().engine.transfer_result = 0;

  // The data read cannot be handed over: 9.
  K().engine.read_data_result = 1;
  const ULONG lost = Open();
  EXPECT_EQ(ulDALI2cTransfer(Block(), lost, 1, &offset, 1, read, 4, &done), DAL_I2C_READ_FAILED);
  ulDALI2cCloseTransaction(Block(), lost);
}

TEST_F(DalI2c, BusyAndHeldEnginesAreWaitedForButNotForEver) {
  Init();
  UCHAR offset = 0, read[2] = {};
  ULONG done = 0;
  struct Case {
    ULONG busy, held, result, polls;
  };
  for (const Case& c : {Case{3, 0, DAL_I2C_OK, 0}, Case{500, 0, DAL_I2C_RETRIES_OUT, DAL_I2C_MAX_POLLS},
                        Case{0, 5, DAL_I2C_OK, 0}, Case{0, 5000, DAL_I2C_RETRIES_OUT, 0}}) {
    K().engine.busy_polls = c.busy;
    K().engine.held = c.held;
    K().engine.status_polls = 0;
    K().engine.resets = 0;
    const ULONG slot = Open();
    EXPECT_EQ(ulDALI2cTransfer(Block(), slot, 1, &offset, 1, read, 2, &done), c.result) << c.busy << " " << c.held;
    if (c.polls) {
      EXPECT_EQ(K().engine.status_polls, c.polls);
    }
    if (c.held > 100) {
      EXPECT_EQ(K().engine.resets, DAL_I2C_MAX_POLLS);
    }
    ulDALI2cCloseTransaction(Block(), slot);
    K().engine.held = 0;
  }
}

TEST_F(DalI2c, OpeningFollowsTheLineEngineAndSlotLimits) {
  K().engine.engines = {{1, 0, 0x3, 256}, {2, 0, 0x1, 15}, {3, 0, 0x2, 15}};
  K().engine.lines = {{2, 1, monitor}, {5, 1, monitor}};
  Init();
  DAL_I2C_REQUEST r{2, 0xA1, 0xA0, 0, nullptr};
  ULONG slots[8] = {};
  ASSERT_EQ(ulDALI2cOpenTransaction(Block(), &r, &slots[0]), DAL_I2C_OK);
  // The same device on the same line is open already.
  EXPECT_EQ(ulDALI2cOpenTransaction(Block(), &r, &slots[1]), DAL_I2C_ADDRESS_OPEN);
  DAL_I2C_REQUEST sameRead{2, 0xA1, 0xB0, 0, nullptr};
  EXPECT_EQ(ulDALI2cOpenTransaction(Block(), &sameRead, &slots[1]), DAL_I2C_ADDRESS_OPEN);
  // Line ids match by value: 3 is neither 2 nor 5 (though it holds the bits of 2 and 1).
  DAL_I2C_REQUEST other{3, 0xA1, 0xA0, 0, nullptr};
  EXPECT_EQ(ulDALI2cOpenTransaction(Block(), &other, &slots[1]), DAL_I2C_NO_RESOURCE);
  // Three transactions fill engine 0; the fourth on line 2 goes to engine 1.
  const auto* state = static_cast<const DAL_I2C_LAYER*>(Block());
  for (ULONG k = 1; k < 4; ++k) {
    DAL_I2C_REQUEST next{2, static_cast<UCHAR>(0x51 + 2 * k), static_cast<UCHAR>(0x50 + 2 * k), 0, nullptr};
    ASSERT_EQ(ulDALI2cOpenTransaction(Block(), &next, &slots[k]), DAL_I2C_OK) << k;
  }
  EXPECT_EQ(state->aSlots[slots[2]].ulEngine, 0u);
  EXPECT_EQ(state->aSlots[slots[3]].ulEngine, 1u);
  // A fifth on the line is refused: the line has four.
  DAL_I2C_REQUEST fifth{2, 0x61, 0x60, 0, nullptr};
  EXPECT_EQ(ulDALI2cOpenTransaction(Block(), &fifth, &slots[4]), DAL_I2C_LINE_FULL);
  // On line 5 engine 0 is full and engine 2 takes it; kind bits above 3 are refused.
  DAL_I2C_REQUEST onFive{5, 0x71, 0x70, 0, nullptr};
  ASSERT_EQ(ulDALI2cOpenTransaction(Block(), &onFive, &slots[4]), DAL_I2C_OK);
  EXPECT_EQ(state->aSlots[slots[4]].ulEngine, 2u);
  DAL_I2C_REQUEST badKind{5, 0x73, 0x72, 4, nullptr};
  EXPECT_EQ(ulDALI2cOpenTransaction(Block(), &badKind, &slots[5]), DAL_I2C_NO_RESOURCE);
  // A kind contains the kind bits asked for: engine 2 (kind 3) serves a request for kind 1.
  DAL_I2C_REQUEST bitBanged{5, 0x75, 0x74, 1, nullptr};
  ASSERT_EQ(ulDALI2cOpenTransaction(Block(), &bitBanged, &slots[5]), DAL_I2C_OK);
  EXPECT_EQ(state->aSlots[slots[5]].ulEngine, 2u);
  // Six slots are taken: a seventh transaction finds none.
  DAL_I2C_REQUEST seventh{5, 0x77, 0x76, 0, nullptr};
  ULONG none = 0;
  EXPECT_EQ(ulDALI2cOpenTransaction(Block(), &seventh, &none), DAL_I2C_NO_RESOURCE);
  ulDALI2cCloseTransaction(Block(), slots[5]);
  // Closing frees the slot and the counts: the device opens again.
  EXPECT_EQ(ulDALI2cCloseTransaction(Block(), slots[0]), DAL_I2C_OK);
  EXPECT_EQ(ulDALI2cOpenTransaction(Block(), &r, &slots[0]), DAL_I2C_OK);
  EXPECT_EQ(ulDALI2cCloseTransaction(Block(), 6), DAL_I2C_MISSING);
  EXPECT_EQ(ulDALI2cCloseTransaction(nullptr, 0), DAL_I2C_MISSING);
}

TEST_F(DalI2c, SettingsFromTheRegistryAndTheOptions) {
  SetDword("I2c_SW_Speed", 0);  // would divide by zero: the default
  SetDword("I2c_SW_PacketSize", 4);
  SetDword("I2c_SW_Protocol", 0x2);    // no stop per packet
  SetBytes("I2c_HW_Speed", {100, 0});  // not 4 bytes: the default
  SetDword("I2c_HW_SlaveExtraTime", 7);
  K().engine.engines = {{1, 0, 0x1, 256}, {2, DAL_I2C_ENGINE_NEEDS_IDLE | DAL_I2C_ENGINE_FIRST_PACKET, 0x1, 6}};
  Init();
  const auto* state = static_cast<const DAL_I2C_LAYER*>(Block());
  EXPECT_EQ(state->aSettings[0].ulSpeed, 50u);
  EXPECT_EQ(state->aSettings[0].ulPacketSize, 4u);
  EXPECT_EQ(state->aSettings[0].ulStart, 1u);
  EXPECT_EQ(state->aSettings[0].ulStop, 0u);
  EXPECT_EQ(state->aSettings[1].ulSpeed, 50u);
  EXPECT_EQ(state->aSettings[1].ulSlaveExtraTime, 7u);
  EXPECT_EQ(state->aSettings[1].ulPacketSize, 10u);
  const ULONG slot = Open();
  EXPECT_EQ(state->aSlots[slot].ulTimeLimit, 4u * 2000 / 50);
  UCHAR offset = 0, read[9] = {};
  ULONG done = 0;
  ASSERT_EQ(ulDALI2cTransfer(Block(), slot, 1, &offset, 1, read, 9, &done), DAL_I2C_OK);
  EXPECT_EQ(Counts(2), (std::vector<ULONG>{4, 4, 1}));
  ulDALI2cCloseTransaction(Block(), slot);

  // On the hardware engine: a time limit gives the packet size, bounded by its six bytes; the engine
  // is made idle first and the first write packet carries the transfer flags.
  K().engine.packets.clear();
  DAL_I2C_OPTIONS options{};
  options.ulFlags = DAL_I2C_OPT_TIME_LIMIT | DAL_I2C_OPT_TRANSFER_FLAGS;
  options.ulTimeLimit = 100000;
  options.ulTransferFlags = DAL_I2C_XFER_FIRST_PACKET | DAL_I2C_XFER_8;
  const ULONG hw = Open(&options, 2, 0xA0, 2);
  EXPECT_EQ(state->aSlots[hw].ulEngine, 1u);
  EXPECT_EQ(state->aSlots[hw].Settings.ulPacketSize, 6u);
  ASSERT_EQ(ulDALI2cTransfer(Block(), hw, 1, &offset, 1, read, 9, &done), DAL_I2C_OK);
  EXPECT_EQ(K().engine_idle_waits, 1u);
  EXPECT_EQ(K().engine.packets[0].flags, DAL_I2C_XFER_FIRST_PACKET | DAL_I2C_XFER_8);
  EXPECT_EQ(K().engine.packets[1].flags, 0u);
  EXPECT_EQ(Counts(2), (std::vector<ULONG>{6, 3}));
  ulDALI2cCloseTransaction(Block(), hw);
  // Missing buffers and slots.
  const ULONG another = Open();
  EXPECT_EQ(ulDALI2cTransfer(Block(), another, 1, nullptr, 1, read, 9, &done), DAL_I2C_NO_BUFFER);
  EXPECT_EQ(ulDALI2cTransfer(Block(), another, 1, &offset, 1, read, 9, nullptr), DAL_I2C_NO_BUFFER);
  EXPECT_EQ(ulDALI2cTransfer(Block(), 5, 1, &offset, 1, read, 9, &done), DAL_I2C_MISSING);
  EXPECT_EQ(ulDALI2cApplyOptions(Block(), 5, nullptr), DAL_I2C_MISSING);
}

// A command-table board whose engine object names no bit-banged line engine first: engine 0 is a
// hardware engine and runs on the hardware values, the bit-banged engine behind it on the software ones.
TEST_F(DalI2c, EachEngineRunsOnTheSettingsOfItsKind) {
  SetDword("I2c_SW_PacketSize", 4);
  SetDword("I2c_HW_PacketSize", 6);
  K().engine.engines = {{2, 0, 0x1, 256}, {1, 0, 0x1, 256}, {3, 0, 0x1, 256}};
  Init();
  const auto* state = static_cast<const DAL_I2C_LAYER*>(Block());
  struct Case {
    ULONG kinds, engine;
    std::vector<ULONG> packets;
  } cases[] = {{0, 0, {6, 3}}, {1, 1, {4, 4, 1}}, {3, 2, {6, 3}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kinds);
    K().engine.packets.clear();
    const ULONG slot = Open(nullptr, 2, 0xA0, c.kinds);
    EXPECT_EQ(state->aSlots[slot].ulEngine, c.engine);
    UCHAR offset = 0, read[9] = {};
    ULONG done = 0;
    ASSERT_EQ(ulDALI2cTransfer(Block(), slot, 1, &offset, 1, read, 9, &done), DAL_I2C_OK);
    EXPECT_EQ(Counts(2), c.packets);
    ulDALI2cCloseTransaction(Block(), slot);
  }
}

TEST_F(DalI2c, AnEngineClockBoundsTheTransfer) {
  K().engine.clock = true;
  K().engine.time_step = 10;
  Init();
  const ULONG slot = Open();
  UCHAR offset = 0, read[30] = {};
  ULONG done = 0;
  // A budget of 1 tick is spent before the first pass ends.
  EXPECT_EQ(ulDALI2cTransfer(Block(), slot, 1, &offset, 1, read, 30, &done), DAL_I2C_RETRIES_OUT);
  K().engine.time_step = 0;
  EXPECT_EQ(ulDALI2cTransfer(Block(), slot, 1000, &offset, 1, read, 30, &done), DAL_I2C_OK);
}

// ---- the transaction request ----

DAL_I2C_TRANSACTION_REQUEST Request(ULONG selector, ULONG write, ULONG read) {
  DAL_I2C_TRANSACTION_REQUEST r{};
  r.ulSize = sizeof r;
  r.ulSelector = selector;
  r.ulAddress = 0xA1;  // bit 0 ignored
  r.ucOffset = 8;
  r.ulWriteCount = write;
  r.ulReadCount = read;
  return r;
}

TEST_F(DalI2c, TheRequestRunsOneSegmentedTransaction) {
  K().displays[0].i2c_line = 2;  // the CRT's DDC is line 2
  DAL_INSTANCE* inst = Init();
  DAL_I2C_TRANSACTION_REQUEST r = Request(DAL_I2C_SELECT_CRT, 2, 25);
  r.aucWrite[0] = 0x11;
  r.aucWrite[1] = 0x22;
  DAL_I2C_TRANSACTION_REPLY reply{};
  ASSERT_TRUE(ulDALI2cRequestTransaction(inst, &r, &reply));
  EXPECT_EQ(reply.ulStatus, DAL_I2C_STATUS_DONE);
  EXPECT_EQ(reply.ulReadCount, 25u);
  EXPECT_EQ(std::vector<UCHAR>(reply.aucRead, reply.aucRead + 25),
            std::vector<UCHAR>(edid.begin() + 8, edid.begin() + 33));
  // The offset byte and the data went first, then the offset again before each further read packet.
  ASSERT_FALSE(K().engine.packets.empty());
  EXPECT_EQ(K().engine.packets[0].data, (std::vector<UCHAR>{8, 0x11, 0x22}));
  EXPECT_EQ(Counts(2), (std::vector<ULONG>{10, 10, 5}));

  // The device address as the first data byte; one packet of up to 256 bytes.
  K().engine.packets.clear();
  r = Request(DAL_I2C_SELECT_CRT, 2, 20);
  r.ulFlags = DAL_I2C_TR_ADDRESS_IN_DATA | DAL_I2C_TR_ONE_PACKET | DAL_I2C_TR_WAIT_IDLE;
  r.aucWrite[0] = 0xA1;
  r.aucWrite[1] = 0x10;
  ASSERT_TRUE(ulDALI2cRequestTransaction(inst, &r, &reply));
  ASSERT_EQ(K().engine.packets.size(), 2u);
  EXPECT_EQ(K().engine.packets[0].address, 0xA0u);
  EXPECT_EQ(K().engine.packets[0].data, std::vector<UCHAR>{0x10});
  EXPECT_EQ(K().engine.packets[1].address, 0xA1u);
  EXPECT_EQ(K().engine.packets[1].count, 20u);
  EXPECT_EQ(K().engine_idle_waits, 1u);
  // The controller object's line (selector 1: property type 2, word 1 valid, word 2 the line).
  K().engine.packets.clear();
  inst->aControllers[0].pInterface->ulCapsH |= GCO_H_CONTROLLER_PROPERTY;
  K().controller.property_values[2] = 1;
  K().controller.property_values2[2] = 2;
  r = Request(DAL_I2C_SELECT_CONTROLLER, 1, 4);
  ASSERT_TRUE(ulDALI2cRequestTransaction(inst, &r, &reply));
  EXPECT_EQ(reply.ulStatus, DAL_I2C_STATUS_DONE);
  // Selector 2 with no line: status 4, though the request "ran".
  r = Request(DAL_I2C_SELECT_CONTROLLER_5, 1, 4);
  EXPECT_TRUE(ulDALI2cRequestTransaction(inst, &r, &reply));
  EXPECT_EQ(reply.ulStatus, DAL_I2C_STATUS_NO_LINE);
}

TEST_F(DalI2c, BadRequestsAreRefusedWithTheBusUntouched) {
  K().displays[0].i2c_line = 2;
  DAL_INSTANCE* inst = Init();
  // Start-up read the display's identification over its line: only what the requests do counts below.
  K().engine.packets.clear();
  K().engine.resets = 0;
  struct Case {
    const char* what;
    DAL_I2C_TRANSACTION_REQUEST request;
    ULONG status;
  };
  auto small = Request(DAL_I2C_SELECT_CRT, 1, 1);
  small.ulSize = 319;
  auto noAddress = Request(DAL_I2C_SELECT_CRT, 1, 1);
  noAddress.ulAddress = 1;
  auto noDataAddress = Request(DAL_I2C_SELECT_CRT, 0, 1);
  noDataAddress.ulFlags = DAL_I2C_TR_ADDRESS_IN_DATA;
  const Case cases[] = {
      {"record below 320 bytes", small, DAL_I2C_STATUS_REFUSED},
      {"selector 0", Request(0, 1, 1), DAL_I2C_STATUS_REFUSED},
      {"write count 257", Request(DAL_I2C_SELECT_CRT, 257, 1), DAL_I2C_STATUS_REFUSED},
      {"read count 257", Request(DAL_I2C_SELECT_CRT, 1, 257), DAL_I2C_STATUS_REFUSED},
      {"both counts 0", Request(DAL_I2C_SELECT_CRT, 0, 0), DAL_I2C_STATUS_REFUSED},
      {"address 0", noAddress, DAL_I2C_STATUS_REFUSED},
      {"address in data, no data", noDataAddress, DAL_I2C_STATUS_REFUSED},
      {"an LCD without a line", Request(DAL_I2C_SELECT_LCD, 1, 1), DAL_I2C_STATUS_REFUSED},
      {"no DFP registered", Request(0x102, 1, 1), DAL_I2C_STATUS_REFUSED},
      {"unknown selector", Request(0x106, 1, 1), DAL_I2C_STATUS_REFUSED},
      {"controller without the property slot", Request(DAL_I2C_SELECT_CONTROLLER, 1, 1), DAL_I2C_STATUS_NO_LINE},
  };
  for (const Case& c : cases) {
    DAL_I2C_TRANSACTION_REPLY reply{};
    reply.ulReadCount = 77;
    EXPECT_FALSE(ulDALI2cRequestTransaction(inst, &c.request, &reply)) << c.what;
    EXPECT_EQ(reply.ulStatus, c.status) << c.what;
    EXPECT_EQ(reply.ulReadCount, 0u) << c.what;
  }
  EXPECT_TRUE(K().engine.packets.empty());
  EXPECT_EQ(K().engine.resets, 0u);
  // A line the engine does not drive: the transaction fails (7).
  inst->aDisplays[0].pInterface->ulDdcLine = 9;
  DAL_I2C_TRANSACTION_REPLY reply{};
  auto r = Request(DAL_I2C_SELECT_CRT, 1, 1);
  EXPECT_FALSE(ulDALI2cRequestTransaction(inst, &r, &reply));
  EXPECT_EQ(reply.ulStatus, DAL_I2C_STATUS_FAILED);
}

TEST_F(DalI2c, TheRequestHandlerChecksItsBuffers) {
  K().displays[0].i2c_line = 2;
  DAL_INSTANCE* inst = Init();
  struct Wire {
    DAL_REQUEST header;
    DAL_I2C_TRANSACTION_REQUEST record;
  } wire{};
  static_assert(sizeof(Wire) == DAL_I2C_REQUEST_MIN_INPUT);
  wire.header = DAL_REQUEST{sizeof wire, DALREQ_ADAPTER_I2C_TRANSACTION, 0, 0};
  wire.record = Request(DAL_I2C_SELECT_CRT, 0, 8);
  DAL_I2C_TRANSACTION_REPLY reply{};
  ULONG written = 0;
  EXPECT_EQ(ulDALHandleI2cTransactionRequest(inst, &wire.header, sizeof wire - 1, &reply, sizeof reply, &written),
            DAL_RESULT_INPUT_TOO_SMALL);
  EXPECT_EQ(ulDALHandleI2cTransactionRequest(inst, &wire.header, sizeof wire, &reply, sizeof reply - 1, &written),
            DAL_RESULT_OUTPUT_TOO_SMALL);
  EXPECT_EQ(written, 0u);
  ASSERT_EQ(ulDALHandleI2cTransactionRequest(inst, &wire.header, sizeof wire, &reply, sizeof reply, &written),
            DAL_RESULT_OK);
  EXPECT_EQ(written, 320u);
  EXPECT_EQ(std::vector<UCHAR>(reply.aucRead, reply.aucRead + 8),
            std::vector<UCHAR>(edid.begin() + 8, edid.begin() + 16));
  wire.record.ulReadCount = 257;
  EXPECT_EQ(ulDALHandleI2cTransactionRequest(inst, &wire.header, sizeof wire, &reply, sizeof reply, &written),
            DAL_RESULT_BAD_PARAMETER);
  inst->ulStateFlags &= ~DAL_STATE_REQUESTS_READY;
  EXPECT_EQ(ulDALHandleI2cTransactionRequest(inst, &wire.header, sizeof wire, &reply, sizeof reply, &written),
            DAL_RESULT_NOT_READY);
}

// Both transaction requests stay served once a view has set a mode (the mode set clears the state bit
// of its start-up; the layer's readiness is another matter), sent as the driver sends them.
TEST_F(DalI2c, BothTransactionRequestsAreServedAfterAModeSet) {
  K().displays[0].i2c_line = 2;
  K().connected = 0x1;
  DAL_INSTANCE* inst = Init();
  inst->ulModeCount = 0;
  DAL_MODE mode = Mode(1024, 768, 32, 60);
  ASSERT_TRUE(AddModeForEveryDisplay(inst, mode));
  ASSERT_EQ(ulDALEnableView(inst, 0), DAL_ENABLE_OK);
  auto transactions = [&](const char* when) {
    SCOPED_TRACE(when);
    RequestExchange i2c;
    const DAL_I2C_TRANSACTION_REQUEST record = Request(DAL_I2C_SELECT_CRT, 0, 8);
    std::vector<ULONG> payload(sizeof record / 4);
    std::memcpy(payload.data(), &record, sizeof record);
    ASSERT_EQ(i2c.SendRequest(layer.raw(), DAL_REQUEST{DAL_I2C_REQUEST_MIN_INPUT, DALREQ_ADAPTER_I2C_TRANSACTION, 0, 0},
                              sizeof(DAL_I2C_TRANSACTION_REPLY), payload, 0),
              DAL_RESULT_OK);
    DAL_I2C_TRANSACTION_REPLY reply;
    std::memcpy(&reply, i2c.reply.data(), sizeof reply);
    EXPECT_EQ(reply.ulStatus, DAL_I2C_STATUS_DONE);
    EXPECT_EQ(reply.ulReadCount, 8u);
    EXPECT_EQ(std::vector<UCHAR>(reply.aucRead, reply.aucRead + 8), std::vector<UCHAR>(edid.begin() + 8, edid.begin() + 16));
    // A type-5 DDC transaction on the CRT: the offset, then four bytes from it.
    RequestExchange ddc;
    DAL_DDC_TRANSACTION t{};
    t.ulType = DAL_DDC_TYPE_BYTES;
    t.ulWriteCount = 2;
    t.aucWrite[0] = 0xA0;
    t.aucWrite[1] = 0x10;
    t.ulReadCount = 4;
    std::vector<ULONG> words((sizeof t - sizeof(DAL_REQUEST)) / 4);
    std::memcpy(words.data(), reinterpret_cast<const UCHAR*>(&t) + sizeof(DAL_REQUEST), 4 * words.size());
    ASSERT_EQ(ddc.SendRequest(layer.raw(), DAL_REQUEST{sizeof t, DALREQ_DISPLAY_DDC_TRANSACTION, 0, 0},
                              sizeof(DAL_DDC_TRANSACTION_REPLY), words, 0),
              DAL_RESULT_OK);
    EXPECT_EQ(ddc.ReplyWord(260), 4u);
    EXPECT_EQ(std::vector<UCHAR>(ddc.reply.begin() + 4, ddc.reply.begin() + 8),
              std::vector<UCHAR>(edid.begin() + 16, edid.begin() + 20));
  };
  transactions("before the first mode set");
  DAL_MODE request = mode;
  ASSERT_EQ(bDALSetViewMode(inst, 0, &request, 0, 1024, 1), 0x1u);
  transactions("after a mode set");
}

}  // namespace
