// Interfaces by GUID, the multimedia child devices, the client interfaces and the GPIO pins.
#include "inc/mm_interfaces.h"
#include "mmlib/mm_internal.h"
#include "mmlib/tests/mm_fixture.h"

#include <functional>

#include "win/status.h"

namespace {

using mmtest::Fake;

// Gives each test a ROM image of 256 zero bytes. Initialize is left to the tests, so that they can
// put their registry values in place first.
class MmInterfaces : public mmtest::MmFixture {
 protected:
  void SetUp() override {
    MmFixture::SetUp();
    Fake().rom.assign(0x100, 0);
  }
  // A board whose hardware table puts the capture bus on the pins of nibble 8 (GPIO write enabled).
  void BoardWithPins() {
    // Call this before Initialize, as the tests here do: the tables it plants are expected to be
    // in effect once Initialize returns.
    Fake().SetDword("ZEL WDM Configurations\\EnableVirtualTables", 1);
    Fake().SetDword("ZEL WDM Configurations\\Hardware Info\\Virtual Hardware Table Revision", 2);
    // The first byte, 0x88, has 8 in its low four bits, which is one of the two values gpioAccess
    // needs before it drives pin 3. The four bytes are also the size that the hardware table
    // routine reports below.
    Fake().SetBytes("ZEL WDM Configurations\\Hardware Info\\Virtual Hardware Table Data", {0x88, 0x35, 1, 2});
    Fake().SetDword("ZEL WDM Configurations\\Multimedia Table\\Virtual Multimedia Table Revision", 1);
    Fake().SetBytes("ZEL WDM Configurations\\Multimedia Table\\Virtual Multimedia Table Data",
                    {0x11, 0x19, 0x06, 0x80, 0x33, 0x66, 0x02, 0x05, 0x06, 0x00, 0x00, 0x07});
  }
};

TEST_F(MmInterfaces, PublishedInterfacesNeedTheirSizeAndVersion) {
  ASSERT_EQ(Initialize(), 0u);
  I2CINTERFACE i2c{};
  QUERY_INTERFACE q{&GUID_I2C_INTERFACE, I2CINTERFACE_SIZE, 1, reinterpret_cast<PINTERFACE>(&i2c), nullptr};
  EXPECT_EQ(ulMMQueryInterface(mm.get(), &q), 0u);
  EXPECT_EQ(i2c.i2cOpen, i2cOpen);
  EXPECT_EQ(i2c.i2cAccess, i2cAccess);
  // Each row spoils one condition of an otherwise acceptable query, so a failure points to the
  // check that was lost.
  struct Case {
    const char* what;
    const GUID* guid;
    USHORT size, version;
    bool record;
  } refused[] = {
      {"I2C, short record", &GUID_I2C_INTERFACE, static_cast<USHORT>(I2CINTERFACE_SIZE - 4), 1, true},
      {"GPIO, version 2", &GUID_GPIO_INTERFACE, GPIOINTERFACE_SIZE, 2, true},
      {"GPIO, no record", &GUID_GPIO_INTERFACE, GPIOINTERFACE_SIZE, 1, false},
      {"unknown GUID", &MM_TABLE_INTERFACE, 24, 1, true},
  };
  for (const Case& c : refused) {
    // A fresh zeroed record for each case: a gpioOpen that is no longer null would show that a
    // refused query had written to it.
    GPIOINTERFACE record{};
    QUERY_INTERFACE r{c.guid, c.size, c.version, c.record ? reinterpret_cast<PINTERFACE>(&record) : nullptr, nullptr};
    EXPECT_EQ(ulMMQueryInterface(mm.get(), &r), static_cast<ULONG>(ERROR_INVALID_PARAMETER)) << c.what;
    EXPECT_EQ(record.gpioOpen, nullptr) << c.what;
  }
  EXPECT_EQ(ulMMQueryInterface(nullptr, &q), static_cast<ULONG>(ERROR_INVALID_PARAMETER));
}

TEST_F(MmInterfaces, PrivateInterfacesFillTheirRecordOrAnswerNull) {
  BoardWithPins();
  ASSERT_EQ(Initialize(), 0u);
  // Only the size is filled in, as a client would do; the query reads it from the first field.
  MM_PRIVATE_INTERFACE_24 table{MM_PRIVATE_INTERFACE_24_SIZE, 0, nullptr, {}, {}};
  PVOID record = &table;
  vMMQueryPrivateInterface(mm.get(), &MM_TABLE_INTERFACE, &record);
  // An unchanged pointer is the sign of success, because a refusal sets it to null.
  ASSERT_EQ(record, &table);
  EXPECT_EQ(table.Context, mm.get());
  // Routine[1] is the hardware table routine. Called without a buffer it succeeds and reports the
  // size, 4 bytes for the planted table.
  auto getHardware = reinterpret_cast<ULONG (*)(PVOID, PVOID, PULONG)>(table.Routine[1]);
  ULONG size = 0;
  EXPECT_EQ(getHardware(table.Context, nullptr, &size), 0u);
  EXPECT_EQ(size, 4u);
  record = &table;  // a service-table query swaps the record for the library's static table
  vMMQueryPrivateInterface(mm.get(), &MM_GUID_SERVICE_TABLE, &record);
  ASSERT_NE(record, nullptr);
  EXPECT_NE(record, &table);

  MM_PRIVATE_INTERFACE_8 asic{MM_PRIVATE_INTERFACE_8_SIZE, 0, nullptr};
  record = &asic;
  // Goes in through the child's device object, so this also covers the lookup of the adapter
  // context.
  vMMQueryPrivateInterfaceByDevice(&child, &MM_GUID_ASIC_INFO, &record);
  ASSERT_EQ(record, &asic);
  ULONG info[4] = {};
  EXPECT_EQ(reinterpret_cast<ULONG (*)(PVOID, PULONG)>(asic.Routine)(&child, info), 0u);
  EXPECT_EQ(info[0], 0x7E55u);
  EXPECT_EQ(info[1], 44u);
  EXPECT_EQ(info[2], 0x5A11u);

  struct Case {
    const char* what;
    const GUID* guid;
    USHORT size;
    ULONG flags;
  } nulls[] = {
      {"wrong size", &MM_GUID_ASIC_INFO, MM_PRIVATE_INTERFACE_12_SIZE, 0},
      {"VIP service not there", &MM_VIP_INTERFACE, MM_PRIVATE_INTERFACE_24_SIZE, 0},
      {"capture stream without a multimedia table", &MM_GUID_CAPTURE_STREAM, MM_PRIVATE_INTERFACE_12_SIZE,
       MMF_NO_MM_TABLE},
      {"private query off", &MM_GUID_ASIC_INFO, MM_PRIVATE_INTERFACE_8_SIZE, MMF_PRIVATE_QUERY},
      {"everything off", &MM_GUID_ASIC_INFO, MM_PRIVATE_INTERFACE_8_SIZE, MMF_ALL},
  };
  for (const Case& c : nulls) {
    // The largest record is used for every case and only the size field varies. If a query were
    // wrongly accepted, its stores would still land inside this variable.
    MM_PRIVATE_INTERFACE_24 r{c.size, 0, nullptr, {}, {}};
    record = &r;
    const ULONG flags = mm->flags;
    // The feature bits are raised for this one query and restored at once, so each case starts
    // from the same flags.
    mm->flags |= c.flags;
    vMMQueryPrivateInterface(mm.get(), c.guid, &record);
    mm->flags = flags;
    EXPECT_EQ(record, nullptr) << c.what;
  }
}

TEST_F(MmInterfaces, ClientInterfaces) {
  ASSERT_EQ(Initialize(), 0u);
  // The device is good and the parameter number is not, so the code names the second argument; the
  // next call has it the other way round and names the first.
  EXPECT_EQ(ulMMSetClientParameter(&child, 2, 5), 0xC00000F0u);
  EXPECT_EQ(ulMMSetClientParameter(nullptr, 1, 5), 0xC00000EFu);
  EXPECT_EQ(ulMMSetClientParameter(&child, 1, 5), 0u);
  EXPECT_EQ(mm->lib.requestValues[2], 5u);
  ULONG v = 0;
  EXPECT_EQ(ulMMGetClientValue(&child, &v), 0u);
  EXPECT_EQ(v, 1u);  // the field-offset value's default
  EXPECT_EQ(ulMMGetClientFlag(&child, nullptr), MM_STATUS_INVALID_REQUEST);
  EXPECT_EQ(ulMMInvokeClientCallback(&child, nullptr), MM_STATUS_INVALID_PARAMETER);  // nothing registered
  // Static, because the lambda below must not capture anything: only then does the unary plus turn
  // it into a plain function pointer that can be registered.
  static int calls = 0;
  auto callback = +[](PVOID context, PVOID argument) -> ULONG {
    calls += *static_cast<int*>(context) + *static_cast<int*>(argument);
    return 0;
  };
  int context = 10, argument = 5;
  // The error code is the expected answer. That the registration worked shows in the sum below,
  // which is 10 from the context plus 5 from the argument.
  EXPECT_EQ(ulMMRegisterClientCallback(&child, &context, reinterpret_cast<PVOID>(callback)), 0xC0000001u);
  EXPECT_EQ(ulMMInvokeClientCallback(&child, &argument), 0xC0000001u);
  EXPECT_EQ(calls, 15);
}

// The client routines, as a capture driver takes them by GUID through its child device, answer a device
// object that belongs to no adapter with "no adapter context"; the parameter codes are for a missing one.
TEST_F(MmInterfaces, ClientRoutinesTellAStrangerDeviceFromAMissingOne) {
  ASSERT_EQ(Initialize(), 0u);
  // Writes the size into the first field and expects the same pointer back, which means that the
  // query was accepted and the record filled.
  auto query = [&](const GUID& guid, USHORT size, PVOID record) {
    *static_cast<USHORT*>(record) = size;
    PVOID r = record;
    vMMQueryPrivateInterfaceByDevice(&child, &guid, &r);
    EXPECT_EQ(r, record);
  };
  MM_PRIVATE_INTERFACE_24 flag{};
  MM_PRIVATE_INTERFACE_12 value{}, callback{};
  MM_PRIVATE_INTERFACE_8 parameter{}, asic{};
  query(MM_GUID_CLIENT_FLAG, MM_PRIVATE_INTERFACE_24_SIZE, &flag);
  query(MM_GUID_CLIENT_VALUE, MM_PRIVATE_INTERFACE_12_SIZE, &value);
  query(MM_GUID_CLIENT_CALLBACK, MM_PRIVATE_INTERFACE_12_SIZE, &callback);
  query(MM_GUID_CLIENT_PARAMETER, MM_PRIVATE_INTERFACE_8_SIZE, &parameter);
  query(MM_GUID_ASIC_INFO, MM_PRIVATE_INTERFACE_8_SIZE, &asic);
  using Set = ULONG (*)(PVOID, ULONG);
  using Get = ULONG (*)(PVOID, PULONG);
  using SetParameter = ULONG (*)(PVOID, ULONG, ULONG);
  using Register = ULONG (*)(PVOID, PVOID, PVOID);
  using Invoke = ULONG (*)(PVOID, PVOID);
  // Four entries, because the ASIC routine writes four; the routines that return one value use the
  // first.
  static ULONG out[4];
  static int context;
  struct Case {
    const char* what;
    std::function<ULONG(PVOID)> call;
    // The code expected for a null device. It differs between routines, whereas the one for a
    // stranger is the same for all of them.
    ULONG missing;
  } cases[] = {
      {"set flag", [&](PVOID d) { return reinterpret_cast<Set>(flag.Routine[0])(d, 1); }, 0xC000000D},
      {"get flag", [&](PVOID d) { return reinterpret_cast<Get>(flag.Routine[1])(d, out); }, 0xC000000D},
      {"set value", [&](PVOID d) { return reinterpret_cast<Set>(value.Word[0])(d, 1); }, 0xC000000D},
      {"get value", [&](PVOID d) { return reinterpret_cast<Get>(value.Word[1])(d, out); }, 0xC000000D},
      {"parameter", [&](PVOID d) { return reinterpret_cast<SetParameter>(parameter.Routine)(d, 1, 5); }, 0xC00000EF},
      {"ASIC info", [&](PVOID d) { return reinterpret_cast<Get>(asic.Routine)(d, out); }, 0xC000000D},
      {"register callback", [&](PVOID d) { return reinterpret_cast<Register>(callback.Word[1])(d, &context, out); },
       0xC00000EF},
      {"invoke callback", [&](PVOID d) { return reinterpret_cast<Invoke>(callback.Word[0])(d, out); }, 0xC00000EF},
  };
  // Its address is not null but is known to no adapter, which is the case the lookup has to tell
  // apart.
  int stranger = 0;  // a device object of no adapter
  const ULONG clientValue = mm->lib.clientValue;
  for (const Case& c : cases) {
    EXPECT_EQ(c.call(nullptr), c.missing) << c.what;
    EXPECT_EQ(c.call(&stranger), MM_STATUS_INVALID_PARAMETER) << c.what;
  }
  EXPECT_EQ(mm->lib.clientValue, clientValue) << "nothing stored";
  // The registration was tried with a null device and with a stranger, and neither may leave a
  // callback behind.
  EXPECT_EQ(mm->lib.clientCallback, nullptr);
  // The cross-check: the same routine pointer works with the real child, so the refusals above
  // were due to the device object.
  EXPECT_EQ(reinterpret_cast<Get>(asic.Routine)(&child, out), 0u) << "the child's own device object";
  EXPECT_EQ(out[1], 44u);
}

TEST_F(MmInterfaces, ChildrenFollowTheDetectedHardware) {
  BoardWithPins();  // template table: present word 0x3E2, decoder type 6
  ASSERT_EQ(Initialize(), 0u);
  // 0x3E2 is 0x200 + 0x100 + 0x80 + 0x40 + 0x20 + 0x2. Six of the seven rows find a bit in it, the
  // second one through 0x20 alone; only the last row, 0x400, finds none.
  ASSERT_EQ(mm->lib.hardwarePresent, 0x3E2u);
  struct Case {
    // Indices start at 7, so the child number is the index minus 7. Index 14 gives 7, which is
    // past the last row and ends the list.
    ULONG index;
    ULONG result;
    std::u16string id;
    ULONG uid;
  } cases[] = {
      {7, ERROR_MORE_DATA, u"NTzelvtuxx", 0x80000003},  // the first call learns the first index
      {8, ERROR_MORE_DATA, u"NTzelvrvxx", 0x80000008},  // decoder type 6
      {9, ERROR_MORE_DATA, u"NTzelvraxx", 0x80000009}, {10, ERROR_MORE_DATA, u"NTzelvxsxx", 0x80000005},
      {11, ERROR_MORE_DATA, u"NTzelvmdxx", 0x80000007}, {12, ERROR_MORE_DATA, u"NTzelvpdxx", 0x8000000C},
      {13, ERROR_INVALID_NAME, u"", 0},  // 0x400 absent
      {14, ERROR_NO_MORE_DEVICES, u"", 0},
  };
  for (const Case& c : cases) {
    VIDEO_CHILD_ENUM_INFO info{sizeof info, 256, c.index, 0, nullptr};
    WCHAR descriptor[128] = {};
    ULONG type = 0, uid = 0;
    EXPECT_EQ(ulMMGetChildDescriptor(mm.get(), &info, &type, descriptor, &uid, nullptr), c.result) << c.index;
    // The outputs are compared only for a described child, since the other answers leave them
    // unset.
    if (c.result != ERROR_MORE_DATA) continue;
    EXPECT_EQ(std::u16string(descriptor), c.id) << c.index;
    EXPECT_EQ(type, static_cast<ULONG>(Other)) << c.index;
    EXPECT_EQ(uid, c.uid) << c.index;
  }
  // "PnP ID Version": two characters.
  Fake().SetString("ZEL WDM Configurations\\PnP ID Version", "07");
  // Index 7 is still the first child, because the base was kept from the loop above. The version
  // is read from the registry on each call, so the new value shows without another Initialize.
  VIDEO_CHILD_ENUM_INFO info{sizeof info, 256, 7, 0, nullptr};
  WCHAR descriptor[64] = {};
  ULONG type = 0, uid = 0;
  ASSERT_EQ(ulMMGetChildDescriptor(mm.get(), &info, &type, descriptor, &uid, nullptr), static_cast<ULONG>(ERROR_MORE_DATA));
  EXPECT_EQ(std::u16string(descriptor), u"NTzelvtu07");
  // Decoder types 2/3, 7 and others for child 1; a short descriptor.
  struct Decoder {
    USHORT type;
    ULONG result;
    std::u16string id;
  } decoders[] = {{2, ERROR_MORE_DATA, u"NTzelvbt07"}, {7, ERROR_MORE_DATA, u"phildecN"}, {5, ERROR_INVALID_NAME, u""}};
  for (const Decoder& d : decoders) {
    // Two bytes with the low one first, as the descriptor routine puts them together.
    Fake().SetBytes("ZEL WDM Configurations\\Decoder Type", {static_cast<UCHAR>(d.type), 0});
    // Index 8 is child 1, the only one that looks at the decoder type.
    info.ChildIndex = 8;
    // Cleared for each case, so that for the refused type 5 the empty string shows that nothing
    // was written.
    std::memset(descriptor, 0, sizeof descriptor);
    EXPECT_EQ(ulMMGetChildDescriptor(mm.get(), &info, &type, descriptor, &uid, nullptr), d.result) << d.type;
    EXPECT_EQ(std::u16string(descriptor), d.id) << d.type;
  }
  // Two bytes short of the 22 that an id needs.
  info.ChildDescriptorSize = 20;
  info.ChildIndex = 7;
  EXPECT_EQ(ulMMGetChildDescriptor(mm.get(), &info, &type, descriptor, &uid, nullptr), static_cast<ULONG>(ERROR_INVALID_NAME));
  EXPECT_EQ(ulMMGetChildDescriptor(mm.get(), nullptr, &type, descriptor, &uid, nullptr),
            static_cast<ULONG>(ERROR_INVALID_PARAMETER));
}

// Asks for the pins in one byte of width 1. The control block is reset first, so the status and
// cookie found in it afterwards come from this call.
ULONG OpenPins(PVOID device, GPIO_CONTROL* c, UCHAR* pins) {
  *c = GPIO_CONTROL{};
  c->Command = GPIO_COMMAND_OPEN_PINS;
  c->Flags = 1;
  c->nBufferSize = 1;
  c->Pins = pins;
  return gpioOpen(device, 1, c);
}

TEST_F(MmInterfaces, GpioOpensOnlyPinThreeAndItsWriteDrivesTheTunerStandbyLine) {
  BoardWithPins();
  ASSERT_EQ(Initialize(), 0u);
  GPIO_CONTROL c{};
  UCHAR pin1 = 0x01, pin3 = 0x08;
  // Pin 1 is not in the mask of available pins, and the answer is the same "busy" as for a pin
  // that is already taken.
  EXPECT_EQ(OpenPins(&child, &c, &pin1), 0xC0000136u);
  EXPECT_EQ(c.Status, GPIO_STATUS_BUSY);
  ASSERT_EQ(OpenPins(&child, &c, &pin3), 0u);
  const ULONG cookie = c.dwCookie;
  // The counter is set to 64 and incremented before use.
  EXPECT_EQ(cookie, 65u);
  GPIO_CONTROL second{};
  EXPECT_EQ(OpenPins(&child, &second, &pin3), 0xC0000136u);  // busy until closed

  UCHAR buffer[4] = {0xAA, 0xAA, 0xAA, 0xAA};
  GPIO_CONTROL io{};
  io.Command = GPIO_COMMAND_READ_BUFFER;
  io.Flags = 1;
  io.dwCookie = cookie;
  io.nBytes = 1;
  // Two entries of width 1, so the read clears two bytes and the third keeps its 0xAA.
  io.nBufferSize = 2;
  io.Pins = &pin3;
  io.Buffer = buffer;
  EXPECT_EQ(gpioAccess(&child, &io), 0u);
  EXPECT_EQ(buffer[0] | buffer[1], 0);
  EXPECT_EQ(buffer[2], 0xAA);  // only size x width bytes
  R(103) = 0x20000 | 0x400;    // standby released, the bus clock line high
  io.Command = GPIO_COMMAND_WRITE_BUFFER;
  buffer[0] = 0;
  EXPECT_EQ(gpioAccess(&child, &io), 0u);
  // 0x20400 without bit 0x20000 is 0x400: the write changed pin 3 and left the other level bit
  // alone.
  EXPECT_EQ(R(103), 0x400u);  // pin 3 low: the tuner is in standby; the bus pins keep their level
  EXPECT_EQ(R(104) & 0x20000, 0x20000u);
  buffer[0] = 0x08;
  EXPECT_EQ(gpioAccess(&child, &io), 0u);
  EXPECT_EQ(R(103), 0x20400u);
  // A cookie that was never handed out fails as "not found", before the size and command are
  // looked at.
  io.dwCookie = cookie + 1;
  EXPECT_EQ(gpioAccess(&child, &io), 0xC0000008u);
  io.dwCookie = cookie;
  io.nBytes = 2;
  EXPECT_EQ(gpioAccess(&child, &io), MM_STATUS_INVALID_REQUEST);
  // Byte 4 of the PCI configuration space is the command register, whose bit 1 enables memory
  // space. 0x5 has that bit clear and 0x7 has it set.
  Fake().config[4] = 0x5;  // memory space off
  io.nBytes = 1;
  EXPECT_EQ(gpioAccess(&child, &io), MM_STATUS_INVALID_PARAMETER);
  Fake().config[4] = 0x7;

  GPIO_CONTROL close{};
  close.Command = GPIO_COMMAND_CLOSE_PINS;
  close.dwCookie = cookie;
  close.Pins = &pin3;
  EXPECT_EQ(gpioOpen(&child, 1, &close), 0u);
  // The first close cleared the slot, so the same cookie no longer matches anything.
  EXPECT_EQ(gpioOpen(&child, 1, &close), 0xC0000008u);
  EXPECT_EQ(OpenPins(&child, &second, &pin3), 0u);
  // The pin is free again, but the cookie is a new one: the counter goes on, so the old cookie
  // can't reach the new opening.
  EXPECT_EQ(second.dwCookie, 66u);

  GPIO_CONTROL query{};
  query.Command = GPIO_COMMAND_QUERY;
  // Not zero on purpose, to show that the query overwrites the field.
  query.nBufferSize = 9;
  EXPECT_EQ(gpioOpen(&child, 1, &query), 0u);
  EXPECT_EQ(query.nBufferSize, 0u);
  EXPECT_EQ(query.PrivateInterface, vMMQueryPrivateInterfaceByDevice);
  int nobody = 0;
  EXPECT_EQ(gpioOpen(&nobody, 1, &query), MM_STATUS_INVALID_PARAMETER);
}

}  // namespace
