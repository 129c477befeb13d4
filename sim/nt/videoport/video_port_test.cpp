// The video port stand-in as a miniport meets it: registration with either initialization layout,
// find and initialize in the order asked, buffered requests, registry, resources, interrupts and
// synchronize-execution, DPCs, timers, children, secondary displays, optional services and AGP.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "nt/actor.h"
#include "nt/bugcheck.h"
#include "nt/clock.h"
#include "nt/cpu.h"
#include "nt/event_log.h"
#include "nt/kernel.h"
#include "nt/physmem.h"
#include "nt/pool.h"
#include "nt/registry.h"
#include "nt/videoport/testing/fake_machine.h"
#include "nt/videoport/video_port.h"

namespace {

using sim::nt::Kernel;
using sim::nt::PhysicalMemory;
using sim::nt::vp::Adapter;
using sim::nt::vp::VideoPort;
using sim::nt::vp::testing::FakeMachine;

// The vendor id given to all three functions of ThreeFunctions. The access range test passes it as
// the matching vendor, and the id that must be refused there has to differ from it.
constexpr USHORT kVendor = 0x1D1A;

// The miniport's device extension. The port learns only its size, through HwDeviceExtensionSize,
// so no constructor of Ext runs on that memory. The counters therefore start at zero because the
// memory does, and a nonzero default written here would not take effect.
struct Ext {
  ULONG finds = 0;
  ULONG initializes = 0;
  VIDEO_PORT_CONFIG_INFO config{};
  ULONG interrupts = 0;
  ULONG timers = 0;
  // How many callers are inside the interrupt callback or a synchronized routine right now. It is
  // atomic because the two run on different threads in the exclusion test, and a previous value
  // other than 0 means they met.
  std::atomic<int> inside{0};
  // Stays set once an overlap was seen. A test that looks at several cases has to clear it before
  // each one.
  bool overlap = false;
};

// What the test miniport's callbacks do, set per test.
struct Script {
  VP_STATUS find_result = NO_ERROR;
  BOOLEAN initialize_result = TRUE;
  // Answers each request. When it is empty, StartIo leaves the status block as the port prepared
  // it.
  std::function<void(PVOID, PVIDEO_REQUEST_PACKET)> start_io;
  // Gets the child callback's arguments without the extension and without the last ULONG pointer.
  // When it is empty, the enumeration ends at the first index.
  std::function<VP_STATUS(PVIDEO_CHILD_ENUM_INFO, PVIDEO_CHILD_TYPE, PUCHAR, PULONG)> child;
  bool xp_layout_first = true;
  // Each HwInitDataSize that Entry offered, in order. Refused offers are listed too, because Entry
  // appends the size before it calls the port.
  std::vector<ULONG> sizes_offered;
  PDRIVER_INITIALIZE entry = nullptr;
  // Runs inside find, initialize, the power callbacks and the child callback, when set.
  std::function<void()> inside;
};
// The callbacks are plain functions that receive only an extension, so they reach the test's
// settings through this pointer. They use it unchecked: it has to point to a live Script before
// the test miniport's entry runs and for as long as its callbacks can be called.
Script* g_script = nullptr;

void Inside() {
  if (g_script->inside) g_script->inside();
}

// Counts the call and saves the configuration before the hook runs and before the scripted status
// is returned, so a failed find also leaves its traces in the extension. Clearing *again tells the
// port that there is no further adapter to look for.
VP_STATUS Find(PVOID ext, PVOID, PWSTR, PVIDEO_PORT_CONFIG_INFO config, PUCHAR again) {
  auto* e = static_cast<Ext*>(ext);
  e->finds++;
  // The copy lets tests read the record after the callback has returned, including the
  // VideoPortGetProcAddress pointer that the optional services test calls. It is shallow:
  // DriverRegistryPath still points at the port's string.
  e->config = *config;
  Inside();
  *again = FALSE;
  return g_script->find_result;
}
BOOLEAN Initialize(PVOID ext) {
  static_cast<Ext*>(ext)->initializes++;
  Inside();
  return g_script->initialize_result;
}
// The BOOLEAN result carries no outcome. Success or failure of a request travels in
// vrp->StatusBlock, which the script fills in.
BOOLEAN StartIo(PVOID ext, PVIDEO_REQUEST_PACKET vrp) {
  if (g_script->start_io) g_script->start_io(ext, vrp);
  return TRUE;
}
BOOLEAN Interrupt(PVOID ext) {
  auto* e = static_cast<Ext*>(ext);
  // fetch_add returns the count before the increment: 0 means this call is alone, 1 means a
  // synchronized routine or another interrupt is still inside.
  if (e->inside.fetch_add(1) != 0) e->overlap = true;
  e->interrupts++;
  e->inside.fetch_sub(1);
  return TRUE;
}
void Timer(PVOID ext) { static_cast<Ext*>(ext)->timers++; }
// The hook runs even when no child script is set. The port lock test relies on that: its
// enumeration finds no child but still passes through the callback once.
VP_STATUS Child(PVOID, PVIDEO_CHILD_ENUM_INFO info, PVIDEO_CHILD_TYPE type, PUCHAR desc, PULONG uid, PULONG) {
  Inside();
  return g_script->child ? g_script->child(info, type, desc, uid) : VIDEO_ENUM_NO_MORE_DEVICES;
}

// Serves as both the set and the get callback. It leaves the power management record untouched, so
// only the status means something to a caller.
VP_STATUS Power(PVOID, ULONG, PVIDEO_POWER_MANAGEMENT) {
  Inside();
  return NO_ERROR;
}

// Fills one initialization record and offers it at most twice. If the first layout is refused with
// any status, only the size field changes to the Windows 2000 layout and the same record is
// offered again; the second status is then the entry's result.
NTSTATUS Entry(PVOID driver, PUNICODE_STRING path) {
  VIDEO_HW_INITIALIZATION_DATA d{};
  d.HwInitDataSize = g_script->xp_layout_first ? VIDEO_HW_INIT_DATA_SIZE_XP : VIDEO_HW_INIT_DATA_SIZE_W2K;
  d.AdapterInterfaceType = PCIBus;
  d.HwFindAdapter = Find;
  d.HwInitialize = Initialize;
  d.HwStartIO = StartIo;
  d.HwInterrupt = Interrupt;
  d.HwTimer = Timer;
  d.HwGetVideoChildDescriptor = Child;
  d.HwSetPowerState = Power;
  d.HwGetPowerState = Power;
  d.HwDeviceExtensionSize = sizeof(Ext);
  g_script->sizes_offered.push_back(d.HwInitDataSize);
  NTSTATUS s = static_cast<NTSTATUS>(VideoPortInitialize(driver, path, &d, nullptr));
  if (s == STATUS_SUCCESS) return s;
  d.HwInitDataSize = VIDEO_HW_INIT_DATA_SIZE_W2K;
  g_script->sizes_offered.push_back(d.HwInitDataSize);
  return static_cast<NTSTATUS>(VideoPortInitialize(driver, path, &d, nullptr));
}

// The order of the calls is the order of the indexes that find_adapter takes: index 0 is bus 1
// device 0 function 0, index 1 is function 1 of the same device, and index 2 is bus 2 device 3
// function 0. Tests name these places directly through PciLocation and PciSlot, so a change here
// must be followed there.
FakeMachine ThreeFunctions() {
  FakeMachine m;
  m.add_function(1, 0, 0, kVendor, 0x5A01);
  m.add_function(1, 0, 1, kVendor, 0x5A09, 0, 0x80);
  m.add_function(2, 3, 0, kVendor, 0x5B00);
  return m;
}

sim::nt::Config TwoProcessors() {
  sim::nt::Config c;
  c.processors = 2;
  return c;
}

// Base of the tests that run Entry's miniport on the three functions. The constructor only
// publishes the script; the driver is not started until Found or the test itself does so, which
// leaves room to change the script or the options first.
class Port : public ::testing::Test {
 protected:
  Port() { g_script = &script; }
  ~Port() override { g_script = nullptr; }

  // Starts the test miniport and finds the function of that index.
  Adapter* Found(std::size_t index = 0) {
    // The driver is started once per test, and later calls only find another function. The check
    // is an EXPECT because an ASSERT returns without a value and cannot stand in a function that
    // returns a pointer.
    if (!port.driver_registered()) {
      EXPECT_EQ(port.start_driver(Entry, "TestVid"), STATUS_SUCCESS);
    }
    return port.find_adapter(index);
  }
  // Needs an adapter that has an extension. One whose extension could not be allocated holds null
  // there and must not be passed.
  static Ext& E(Adapter* a) { return *static_cast<Ext*>(a->extension()); }

  // The member order matters: members are built from top to bottom and destroyed in reverse, so
  // the kernel, the script and the machine exist before the port and outlive it.
  Kernel k{TwoProcessors()};
  Script script;
  FakeMachine machine = ThreeFunctions();
  VideoPort port{machine};
};

// Each case builds its own kernel, script, machine and port, so a registration accepted in one
// case cannot affect the next. With the XP layout refused, Entry records the XP size, gets an
// error, records the Windows 2000 size and is accepted with that one.
TEST(PortLayouts, XpLayoutFirstThenTheWindows2000Fallback) {
  struct Case {
    bool reject_xp;
    std::vector<ULONG> offered;
    ULONG accepted;
  } cases[] = {
      {false, {VIDEO_HW_INIT_DATA_SIZE_XP}, VIDEO_HW_INIT_DATA_SIZE_XP},
      {true, {VIDEO_HW_INIT_DATA_SIZE_XP, VIDEO_HW_INIT_DATA_SIZE_W2K}, VIDEO_HW_INIT_DATA_SIZE_W2K},
  };
  for (const Case& c : cases) {
    Kernel k;
    Script script;
    g_script = &script;
    FakeMachine m = ThreeFunctions();
    VideoPort port{m};
    // Has to be set before start_driver, because the entry registers during that call.
    port.options().reject_xp_init_data = c.reject_xp;
    EXPECT_EQ(port.start_driver(Entry, "TestVid"), STATUS_SUCCESS);
    EXPECT_EQ(script.sizes_offered, c.offered);
    EXPECT_EQ(port.accepted_init_data_size(), c.accepted);
    // The script is local to the loop body, so the pointer is cleared before the object goes away.
    g_script = nullptr;
  }
}

TEST(PortImages, LoadsAMiniportImageByFileName) {
  Kernel k;
  FakeMachine m = ThreeFunctions();
  VideoPort port{m};
  // A failed load leaves the port unregistered, and the same port can then load another image.
  EXPECT_EQ(port.load("NoSuchMiniport.sys", "None"), STATUS_NO_SUCH_FILE);
  EXPECT_FALSE(port.driver_registered());
  ASSERT_EQ(port.load("VpProbe.sys", "VpProbe"), STATUS_SUCCESS);
  EXPECT_EQ(port.accepted_init_data_size(), VIDEO_HW_INIT_DATA_SIZE_XP);
  port.start_all();
  EXPECT_EQ(port.adapters().size(), 3u);
  ULONG returned = 0;
  // Null buffers are accepted here because both lengths are zero. A null input with a length of 4
  // gets ERROR_INVALID_PARAMETER instead, as the buffered request test shows.
  EXPECT_EQ(port.device_io_control(port.adapters()[0], 0x232000, nullptr, 0, nullptr, 0, &returned),
            ERROR_INVALID_FUNCTION);
}

TEST_F(Port, RefusesForeignDriverObjectsAndOddSizes) {
  ASSERT_EQ(port.start_driver(Entry, "TestVid"), STATUS_SUCCESS);
  VIDEO_HW_INITIALIZATION_DATA d{};
  d.HwInitDataSize = VIDEO_HW_INIT_DATA_SIZE_XP;
  d.HwFindAdapter = Find;
  d.HwInitialize = Initialize;
  d.HwStartIO = StartIo;
  int other = 0;
  // The address of a local integer is not the driver object the port gave to Entry. The call must
  // fail and must also leave the record accepted earlier in place, which the size check after it
  // confirms.
  EXPECT_EQ(static_cast<NTSTATUS>(VideoPortInitialize(&other, nullptr, &d, nullptr)), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(port.accepted_init_data_size(), VIDEO_HW_INIT_DATA_SIZE_XP);
}

TEST_F(Port, FindAndInitializeInTheOrderAsked) {
  // Index 1 is found first on purpose of the numbering check: the device number comes from the
  // order of the finds, so function 1 becomes Device0 and function 0 becomes Device1.
  Adapter* second = Found(1);
  Adapter* first = port.find_adapter(0);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(E(second).finds, 1u);
  EXPECT_EQ(second->number(), 0u);  // device keys follow the order of the finds
  EXPECT_EQ(first->number(), 1u);
  const auto& c = E(first).config;
  EXPECT_EQ(c.Length, VIDEO_PORT_CONFIG_INFO_SIZE);
  EXPECT_EQ(c.SystemIoBusNumber, 1u);
  EXPECT_EQ(c.AdapterInterfaceType, PCIBus);
  EXPECT_EQ(c.SystemMemorySize, machine.memory);
  EXPECT_EQ(std::u16string(c.DriverRegistryPath),
            u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\TestVid\\Device1");
  EXPECT_TRUE(port.initialize(first));
  EXPECT_EQ(E(first).initializes, 1u);
  EXPECT_EQ(E(second).initializes, 0u);

  // The failure hits the very next pool allocation, so the extension must be the first thing
  // find_adapter takes from the pool. The adapter object is still returned, with the error as its
  // find status and a null extension.
  k.pool().fail_next(1);  // no memory for the extension: find-adapter is not called
  Adapter* starved = port.find_adapter(2);
  EXPECT_EQ(starved->find_status(), ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(starved->extension(), nullptr);

  script.find_result = ERROR_DEV_NOT_EXIST;
  // Function 2 is found a second time, now with memory. A find that the miniport itself refuses
  // keeps its extension, so the counter can show that initialize returned FALSE without reaching
  // the callback.
  Adapter* failed = port.find_adapter(2);
  EXPECT_EQ(failed->find_status(), ERROR_DEV_NOT_EXIST);
  EXPECT_FALSE(port.initialize(failed));
  EXPECT_EQ(E(failed).initializes, 0u);
}

TEST_F(Port, RequestsShareOneBufferedSystemBuffer) {
  Adapter* a = Found();
  script.start_io = [](PVOID, PVIDEO_REQUEST_PACKET vrp) {
    EXPECT_EQ(vrp->InputBuffer, vrp->OutputBuffer);
    ULONG in;
    // Input and output are the same bytes, so the input has to be read before the answer is
    // written over it.
    std::memcpy(&in, vrp->InputBuffer, 4);
    ULONG out[2] = {in + 1, vrp->IoControlCode};
    std::memcpy(vrp->OutputBuffer, out, sizeof out);
    // An input of 41 claims 64 answered bytes although the caller's output holds 8. The caller
    // then gets 8 bytes, 42 and the control code, and the fault records 64 against 8. Any other
    // input claims the true 8.
    vrp->StatusBlock->Information = in == 41 ? 64 : sizeof out;  // 64: more than the output holds
    vrp->StatusBlock->Status = NO_ERROR;
  };
  ULONG in = 41, out[2] = {};
  ULONG returned = 0;
  EXPECT_EQ(port.device_io_control(a, 0x232000, &in, 4, out, sizeof out, &returned), NO_ERROR);
  EXPECT_EQ(returned, sizeof out) << "only what the output holds reaches the caller";
  EXPECT_EQ(out[0], 42u);
  EXPECT_EQ(out[1], 0x232000u);
  // The miniport's fault is on record, not silently cut down.
  auto faults = port.request_faults();
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_EQ(faults[0].adapter, a->number());
  EXPECT_EQ(faults[0].code, 0x232000u);
  EXPECT_EQ(faults[0].answered, 64u);
  EXPECT_EQ(faults[0].output_length, sizeof out);
  in = 7;
  EXPECT_EQ(port.device_io_control(a, 0x232000, &in, 4, out, sizeof out, &returned), NO_ERROR);
  EXPECT_EQ(port.request_faults().size(), 1u) << "an answer that fits is no fault";
  // A null input with a nonzero length is refused by the port with a status of its own.
  EXPECT_EQ(port.device_io_control(a, 0x232000, nullptr, 4, out, sizeof out, &returned), ERROR_INVALID_PARAMETER);
}

// A device whose find or initialize failed was never started: no request reaches its extension.
TEST_F(Port, RequestsReachOnlyADeviceThatStarted) {
  int calls = 0;
  script.start_io = [&](PVOID, PVIDEO_REQUEST_PACKET vrp) {
    ++calls;
    vrp->StatusBlock->Status = NO_ERROR;
  };
  // The 7 is a marker: a refused request must set the returned count to 0, not leave it as it was.
  ULONG in = 1, returned = 7;
  script.find_result = ERROR_DEV_NOT_EXIST;
  Adapter* failed = Found(0);
  // The extension exists, so the refusal that follows comes from the failed find and not from
  // missing memory.
  ASSERT_NE(failed->extension(), nullptr);
  EXPECT_EQ(port.device_io_control(failed, 0x232000, &in, 4, &in, 4, &returned), ERROR_DEV_NOT_EXIST);
  EXPECT_EQ(returned, 0u);
  EXPECT_EQ(calls, 0);

  script.find_result = NO_ERROR;
  script.initialize_result = FALSE;
  Adapter* refused = Found(1);
  EXPECT_FALSE(port.initialize(refused));
  EXPECT_EQ(port.device_io_control(refused, 0x232000, &in, 4, &in, 4, &returned), ERROR_DEV_NOT_EXIST);
  EXPECT_EQ(calls, 0);

  // An initialize that was never called is different from one that returned FALSE.
  // Adapter::started() is false in both cases, so it cannot be the condition that lets requests
  // through; here the request reaches the miniport even though the script would still refuse an
  // initialize.
  Adapter* found = Found(2);  // found, not initialized yet: requests reach it
  EXPECT_EQ(port.device_io_control(found, 0x232000, &in, 4, &in, 4, &returned), NO_ERROR);
  EXPECT_EQ(calls, 1);
}

// Registry callback that replaces the vector behind context with the value's bytes. Old contents
// that survive a call to the service therefore prove that the callback did not run.
VP_STATUS Capture(PVOID, PVOID context, PWSTR, PVOID data, ULONG length) {
  auto* v = static_cast<std::vector<UCHAR>*>(context);
  auto* p = static_cast<UCHAR*>(data);
  v->assign(p, p + length);
  return NO_ERROR;
}

TEST_F(Port, RegistryParametersUnderTheDeviceKey) {
  Adapter* a = Found();
  PVOID ext = a->extension();
  std::vector<UCHAR> got{9};
  EXPECT_EQ(VideoPortGetRegistryParameters(ext, const_cast<PWSTR>(u"Missing"), FALSE, Capture, &got),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(got, std::vector<UCHAR>{9});  // no callback for an absent value
  UCHAR data[3] = {1, 2, 3};
  EXPECT_EQ(VideoPortSetRegistryParameters(ext, const_cast<PWSTR>(u"ArrayMap"), data, 3), NO_ERROR);
  // The value was stored as ArrayMap and is asked for in lower case: value names match without
  // regard to case.
  EXPECT_EQ(VideoPortGetRegistryParameters(ext, const_cast<PWSTR>(u"arraymap"), FALSE, Capture, &got), NO_ERROR);
  EXPECT_EQ(got, (std::vector<UCHAR>{1, 2, 3}));
  auto stored = k.registry().get_binary(a->registry_path(), u"ArrayMap");
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_TRUE(port.registry_set_dword(a, u"TestEnv", 1));
  // A DWORD written from outside the miniport arrives through the same callback as its 4 raw
  // bytes.
  EXPECT_EQ(VideoPortGetRegistryParameters(ext, const_cast<PWSTR>(u"TestEnv"), FALSE, Capture, &got), NO_ERROR);
  EXPECT_EQ(got.size(), 4u);
}

// The registry is paged: a miniport that reads or writes it at dispatch level (from a DPC, under a spin lock)
// stops the machine, as the real service would when the value's page is out.
TEST_F(Port, RegistryParametersAboveApcLevelStopTheMachine) {
  Adapter* a = Found();
  PVOID ext = a->extension();
  std::vector<UCHAR> got;
  UCHAR data[1] = {1};
  KIRQL old;
  // Both services have to fail at this level before they touch the registry. The raised level
  // stays in force after each caught exception, so the test lowers it itself before it looks at
  // the registry.
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  EXPECT_THROW(VideoPortSetRegistryParameters(ext, const_cast<PWSTR>(u"ArrayMap"), data, 1), sim::nt::BugCheckError);
  EXPECT_THROW(VideoPortGetRegistryParameters(ext, const_cast<PWSTR>(u"ArrayMap"), FALSE, Capture, &got),
               sim::nt::BugCheckError);
  KeLowerIrql(old);
  // The write was stopped before anything was stored, not after.
  EXPECT_FALSE(k.registry().get_binary(a->registry_path(), u"ArrayMap"));
}

TEST_F(Port, ABackslashInAValueNameSelectsASubkeyOfTheDeviceKey) {
  Adapter* a = Found();
  PVOID ext = a->extension();
  const ULONG four = 4;
  // Everything up to the last backslash is the subkey path and the rest is the value name. The
  // service creates the subkeys that are absent, and no value with the whole string as its name
  // may appear under the device key.
  EXPECT_EQ(VideoPortSetRegistryParameters(ext, const_cast<PWSTR>(u"ZEL WDM Configurations\\Hardware Info\\Hardware Table Length"),
                                           const_cast<ULONG*>(&four), 4),
            NO_ERROR);
  EXPECT_TRUE(k.registry().key_exists(a->registry_path() + u"\\ZEL WDM Configurations\\Hardware Info"));
  EXPECT_TRUE(k.registry().get_binary(a->registry_path() + u"\\ZEL WDM Configurations\\Hardware Info",
                                      u"Hardware Table Length"));
  EXPECT_FALSE(k.registry().get_binary(a->registry_path(), u"ZEL WDM Configurations\\Hardware Info\\Hardware Table Length"));
  std::vector<UCHAR> got;
  // Subkey names are matched without regard to case, like value names.
  EXPECT_EQ(VideoPortGetRegistryParameters(ext, const_cast<PWSTR>(u"zel wdm configurations\\hardware info\\Hardware Table Length"),
                                           FALSE, Capture, &got),
            NO_ERROR);
  EXPECT_EQ(got.size(), 4u);
  // An empty subkey is the device key itself.
  EXPECT_EQ(VideoPortSetRegistryParameters(ext, const_cast<PWSTR>(u"\\eRecordEnable"), const_cast<ULONG*>(&four), 4),
            NO_ERROR);
  EXPECT_TRUE(k.registry().get_binary(a->registry_path(), u"eRecordEnable"));
  // A name that ends in a backslash names no value.
  EXPECT_EQ(VideoPortSetRegistryParameters(ext, const_cast<PWSTR>(u"ZELeRecord\\"), const_cast<ULONG*>(&four), 4),
            ERROR_INVALID_PARAMETER);
}

TEST_F(Port, AccessRangesAskForMoreAndVerifyClaims) {
  Adapter* a = Found();
  VIDEO_ACCESS_RANGE r[5]{};
  USHORT vendor = kVendor, device = 0;
  // The 99 is a marker that the successful call has to replace with the function's real slot.
  ULONG slot = 99;
  // Three entries are too few, while with five the last one stays at length 0. The function thus
  // reports four ranges, and the array needs room for at least that many.
  EXPECT_EQ(VideoPortGetAccessRanges(a->extension(), 0, nullptr, 3, r, &vendor, &device, &slot), ERROR_MORE_DATA);
  EXPECT_EQ(VideoPortGetAccessRanges(a->extension(), 0, nullptr, 5, r, &vendor, &device, &slot), NO_ERROR);
  EXPECT_EQ(slot, PciSlot(0, 0));
  EXPECT_EQ(r[1].RangeInIoSpace, 1);
  EXPECT_EQ(r[4].RangeLength, 0u);
  USHORT other = 0x1234;
  EXPECT_EQ(VideoPortGetAccessRanges(a->extension(), 0, nullptr, 5, r, &other, &device, &slot), ERROR_DEV_NOT_EXIST);

  VIDEO_ACCESS_RANGE vga{};
  // The legacy VGA window, 0xA0000 up to but not including 0xC0000. It is accepted although it is
  // not one of the ranges the function reported.
  vga.RangeStart.QuadPart = 0xA0000;
  vga.RangeLength = 0x20000;
  VIDEO_ACCESS_RANGE foreign = r[0];
  // Moving the start down by 0x1000 puts the beginning of the range outside the one the function
  // reported, which is enough to have it refused.
  foreign.RangeStart.QuadPart -= 0x1000;
  struct Case {
    VIDEO_ACCESS_RANGE range;
    VP_STATUS status;
  } cases[] = {{r[0], NO_ERROR}, {r[2], NO_ERROR}, {vga, NO_ERROR}, {foreign, ERROR_INVALID_PARAMETER}};
  for (const Case& c : cases) EXPECT_EQ(VideoPortVerifyAccessRanges(a->extension(), 1, const_cast<VIDEO_ACCESS_RANGE*>(&c.range)), c.status);

  // A range another adapter claimed without sharing is refused.
  Adapter* b = port.find_adapter(2);
  VIDEO_ACCESS_RANGE exclusive = vga;
  exclusive.RangeShareable = 0;
  // The claim stays with the first adapter until that adapter claims again. The call with a count
  // of 0 gives up its ranges, and only then can the second adapter take the same window.
  EXPECT_EQ(VideoPortVerifyAccessRanges(a->extension(), 1, &exclusive), NO_ERROR);
  EXPECT_EQ(VideoPortVerifyAccessRanges(b->extension(), 1, &exclusive), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(VideoPortVerifyAccessRanges(a->extension(), 0, nullptr), NO_ERROR);  // released
  EXPECT_EQ(VideoPortVerifyAccessRanges(b->extension(), 1, &exclusive), NO_ERROR);
}

TEST_F(Port, BusDataAndShortReads) {
  Adapter* a = Found();
  UCHAR header[64];
  // The slot selects the function on the adapter's bus, so an adapter can read its sibling's
  // configuration space and not just its own.
  EXPECT_EQ(VideoPortGetBusData(a->extension(), PCIConfiguration, PciSlot(0, 1), header, 0, 64), 64u);
  EXPECT_EQ(header[0x0A], 0x80);  // the second function's sub-class
  // The fake machine ends reads of this slot after 60 bytes. The service has to pass on the true
  // count, because the miniport can tell a short read only by that.
  machine.short_reads[{1, PciSlot(0, 0)}] = 60;
  EXPECT_EQ(VideoPortGetBusData(a->extension(), PCIConfiguration, PciSlot(0, 0), header, 0, 64), 60u);
  // A bus data type that the port does not serve yields 0 bytes, not an error status.
  EXPECT_EQ(VideoPortGetBusData(a->extension(), Cmos, 0, header, 0, 64), 0u);
}

TEST_F(Port, InterruptsRunOnlyWhenEnabled) {
  Adapter* a = Found();
  Ext& e = E(a);
  const sim::nt::vp::PciLocation at{1, 0, 0};
  // Interrupts are already enabled after a successful find, with no call to enable them and no
  // initialize.
  EXPECT_TRUE(port.interrupt(at));
  EXPECT_EQ(e.interrupts, 1u);
  EXPECT_EQ(VideoPortDisableInterrupt(a->extension()), NO_ERROR);
  // FALSE means that nobody claimed the interrupt. A disabled adapter's callback is not run, so
  // its counter stays at 1.
  EXPECT_FALSE(port.interrupt(at));
  EXPECT_EQ(VideoPortEnableInterrupt(a->extension()), NO_ERROR);
  EXPECT_TRUE(port.interrupt(at));
  EXPECT_EQ(e.interrupts, 2u);
}

// At every priority a synchronized routine excludes the adapter's interrupt callback; a low priority
// raises only to dispatch level, medium and high to the interrupt's level.
TEST_F(Port, SynchronizedRoutinesExcludeTheInterruptAtTheirPrioritysLevel) {
  Adapter* a = Found();
  Ext& e = E(a);
  const sim::nt::vp::PciLocation at{1, 0, 0};
  struct Case {
    VIDEO_SYNCHRONIZE_PRIORITY priority;
    KIRQL level;
  } cases[] = {{VpLowPriority, DISPATCH_LEVEL}, {VpMediumPriority, DEVICE_LEVEL}, {VpHighPriority, DEVICE_LEVEL}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.priority);
    e.overlap = false;
    // Read before the interrupt thread starts, while nothing else writes the plain counter.
    const ULONG before = e.interrupts;
    std::atomic<bool> stop{false};
    sim::nt::ActorThread irq([&] {
      while (!stop) port.interrupt(at);
    });
    // These are static because the routine must convert to a plain function pointer and so cannot
    // capture locals. The count is copied to served inside the routine, where the interrupt
    // callback is excluded; reading e.interrupts in the loop condition would race with the
    // interrupt thread.
    static KIRQL seen;
    static ULONG served;
    auto routine = [](PVOID ctx) -> BOOLEAN {
      auto* e = static_cast<Ext*>(ctx);
      if (e->inside.fetch_add(1) != 0) e->overlap = true;
      // Widens the time in which a wrongly admitted interrupt callback would find the count above
      // 0.
      KeStallExecutionProcessor(1);
      e->inside.fetch_sub(1);
      seen = KeGetCurrentIrql();
      served = e->interrupts;
      return TRUE;
    };
    // Until the interrupts have had their chance many times over.
    for (int i = 0; i < 1000 || served < before + 100; ++i) {
      ASSERT_TRUE(VideoPortSynchronizeExecution(a->extension(), c.priority, routine, &e));
      ASSERT_EQ(seen, c.level);
    }
    stop = true;
    irq.join();
    EXPECT_FALSE(e.overlap);
    // The service has to put the caller's level back after every routine.
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  }
}

// An interrupt that comes while a low-priority routine runs (raised by the routine itself, or by the
// device on another processor) is served once the routine returns, not beside it and not lost.
TEST_F(Port, AnInterruptDuringALowPriorityRoutineIsServedAfterItReturns) {
  Adapter* a = Found();
  Ext& e = E(a);
  struct Ctx {
    VideoPort* port;
    Ext* e;
    bool from_other_thread;
    // A marker that no counter reaches here, so a routine that never ran cannot look like one that
    // saw the right value.
    ULONG seen_inside = 99;
    BOOLEAN claimed = FALSE;
  };
  for (bool other : {false, true}) {
    SCOPED_TRACE(other ? "raised on another processor" : "raised by the routine");
    Ctx ctx{&port, &e, other};
    const ULONG before = e.interrupts;
    auto routine = [](PVOID p) -> BOOLEAN {
      auto* c = static_cast<Ctx*>(p);
      const sim::nt::vp::PciLocation at{1, 0, 0};
      if (c->from_other_thread) {
        sim::nt::ActorThread device([c, at] { c->claimed = c->port->interrupt(at); });
        // The join ends only because interrupt() marks the interrupt as pending and returns. If it
        // waited for the routine, the routine would wait for the thread and the thread for the
        // routine.
        device.join();  // it returns at once: the interrupt waits for the routine
      } else {
        c->claimed = c->port->interrupt(at);
      }
      c->seen_inside = c->e->interrupts;
      return TRUE;
    };
    ASSERT_TRUE(VideoPortSynchronizeExecution(a->extension(), VpLowPriority, routine, &ctx));
    // A pending interrupt is reported as claimed at once, before the miniport's callback has run
    // for it.
    EXPECT_TRUE(ctx.claimed);
    EXPECT_EQ(ctx.seen_inside, before) << "not served beside the routine";
    // Exactly one more: the port serves the pending interrupt itself when the section ends, so
    // nobody has to raise it again.
    EXPECT_EQ(e.interrupts, before + 1) << "served once it returned";
  }
}

TEST_F(Port, UnmapMemoryReleasesTheKernelMappingsOfMapMemory) {
  Adapter* a = Found();
  PVOID ext = a->extension();
  auto& phys = k.phys();
  const std::uint64_t fb = phys.allocate_device_window(0x100000);
  // Puts memory behind the physical window, so that mapping it gives an address with something
  // behind it.
  ASSERT_TRUE(phys.add_device_memory(fb, 0x100000, 0x100000, "fb").host);
  const std::size_t before = phys.kernel_mappings();
  PHYSICAL_ADDRESS pa;
  pa.QuadPart = static_cast<LONGLONG>(fb);
  // A space of 0 asks for memory. The later call with VIDEO_MEMORY_SPACE_IO asks for port space,
  // which needs no kernel mapping.
  ULONG length = 0x10000, space = 0;
  PVOID kva = nullptr;
  ASSERT_EQ(VideoPortMapMemory(ext, pa, &length, &space, &kva), NO_ERROR);
  ASSERT_NE(kva, nullptr);
  EXPECT_EQ(phys.kernel_mappings(), before + 1);
  EXPECT_EQ(a->memory_mappings().size(), 1u);
  EXPECT_EQ(VideoPortUnmapMemory(ext, kva, nullptr), NO_ERROR);
  EXPECT_EQ(phys.kernel_mappings(), before);
  EXPECT_TRUE(a->memory_mappings().empty());
  EXPECT_EQ(VideoPortUnmapMemory(ext, kva, nullptr), ERROR_INVALID_PARAMETER) << "released once only";

  // A device base is not MapMemory's to release; an I/O range is released without a mapping.
  PVOID base = VideoPortGetDeviceBase(ext, pa, 0x1000, 0);
  ASSERT_NE(base, nullptr);
  // Device bases and MapMemory mappings are kept in separate lists of the adapter, and each is
  // released only by its own service. The refused call leaves the base intact for
  // VideoPortFreeDeviceBase.
  EXPECT_EQ(VideoPortUnmapMemory(ext, base, nullptr), ERROR_INVALID_PARAMETER);
  VideoPortFreeDeviceBase(ext, base);
  PHYSICAL_ADDRESS io;
  io.QuadPart = 0x3C0;
  ULONG io_length = 0x20, io_space = VIDEO_MEMORY_SPACE_IO;
  PVOID port_number = nullptr;
  ASSERT_EQ(VideoPortMapMemory(ext, io, &io_length, &io_space, &port_number), NO_ERROR);
  EXPECT_EQ(VideoPortUnmapMemory(ext, port_number, nullptr), NO_ERROR);
  // The count is back at its starting value, so the device base was released too and the I/O range
  // never added a mapping.
  EXPECT_EQ(phys.kernel_mappings(), before);
}

TEST_F(Port, SynchronizingFromInsideTheInterruptStopsTheMachine) {
  Adapter* a = Found();
  struct Ctx {
    PVOID ext;
  } ctx{a->extension()};
  // The routine runs while its thread holds the adapter's section. That section is guarded by a
  // mutex that is not recursive, so a second request from the same thread could never be granted;
  // the port raises a bug check in place of waiting forever. The lower priority of the inner call
  // makes no difference.
  auto nested = [](PVOID c) -> BOOLEAN {
    auto inner = [](PVOID) -> BOOLEAN { return TRUE; };
    return VideoPortSynchronizeExecution(static_cast<Ctx*>(c)->ext, VpLowPriority, inner, nullptr);
  };
  EXPECT_THROW(VideoPortSynchronizeExecution(a->extension(), VpHighPriority, nested, &ctx), sim::nt::BugCheckError);
}

TEST_F(Port, DpcsAndTheOnceASecondTimer) {
  Adapter* a = Found();
  // Static because the DPC routine is a plain function pointer. It is reset below, since a static
  // keeps its value when the test is repeated in one process.
  static std::atomic<int> runs{0};
  runs = 0;
  auto dpc = [](PVOID ext, PVOID ctx) {
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    EXPECT_NE(ext, nullptr);
    runs += *static_cast<int*>(ctx);
  };
  int weight = 5;
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);  // hold this processor's queue so the second insert finds the first
  EXPECT_TRUE(VideoPortQueueDpc(a->extension(), dpc, &weight));
  // An adapter has one DPC object, so a second insert before the first has run is refused and not
  // queued as well. The sum is therefore 5, one run with the weight of 5, and not 10.
  EXPECT_FALSE(VideoPortQueueDpc(a->extension(), dpc, &weight));
  KeLowerIrql(old);
  k.cpu().wait_idle();
  EXPECT_EQ(runs, 5);

  // Moves the simulated clock on by one second at a time. The timer reaches the miniport through a
  // DPC, so the processors are drained after every step before the counter is read.
  auto seconds = [&](int n) {
    for (int i = 0; i < n; ++i) {
      k.clock().advance(1'000'000'000ull);
      k.cpu().wait_idle();
    }
  };
  VideoPortStartTimer(a->extension());
  EXPECT_TRUE(a->timer_running());
  seconds(3);
  EXPECT_EQ(E(a).timers, 3u);
  VideoPortStopTimer(a->extension());
  seconds(3);
  // Three more seconds pass after the stop and the count stays at 3, so no tick is left over.
  EXPECT_EQ(E(a).timers, 3u);
}

TEST_F(Port, ChildEnumerationReportsSkipsAndEnds) {
  Adapter* a = Found();
  port.options().acpi_ids = {0x100};
  script.child = [](PVIDEO_CHILD_ENUM_INFO info, PVIDEO_CHILD_TYPE type, PUCHAR desc, PULONG uid) -> VP_STATUS {
    // The ACPI child takes index 0, and its id must arrive in ACPIHwId. If it did not, the script
    // would answer with an error status in place of a skip.
    if (info->ChildIndex == 0) return info->ACPIHwId == 0x100 ? VIDEO_ENUM_INVALID_DEVICE : ERROR_INVALID_PARAMETER;
    // Index 0 and index 2 are skipped, 1 and 3 are reported as 0x1001 and 0x1003, and index 4 ends
    // the walk. A skipped index must not stop the enumeration, or the second child would be lost.
    if (info->ChildIndex > 3) return VIDEO_ENUM_NO_MORE_DEVICES;
    if (info->ChildIndex == 2) return VIDEO_ENUM_INVALID_DEVICE;
    *type = Monitor;
    *uid = 0x1000 + info->ChildIndex;
    desc[0] = 0xAB;
    return VIDEO_ENUM_MORE_DEVICES;
  };
  EXPECT_EQ(VideoPortEnumerateChildren(a->extension(), nullptr), NO_ERROR);
  ASSERT_EQ(a->children().size(), 2u);
  EXPECT_EQ(a->children()[0].uid, 0x1001u);
  EXPECT_EQ(a->children()[1].uid, 0x1003u);
  EXPECT_EQ(a->children()[1].descriptor[0], 0xAB);
  EXPECT_EQ(a->enumerations(), 1u);
}

TEST_F(Port, EachReportedChildGetsADeviceObjectThatLeadsToItsAdapter) {
  Adapter* a = Found();
  // Captured by reference, so that the same script reports children 1 and 3 in the first
  // enumeration and only child 1 in the second.
  bool third = true;
  script.child = [&](PVIDEO_CHILD_ENUM_INFO info, PVIDEO_CHILD_TYPE type, PUCHAR, PULONG uid) -> VP_STATUS {
    if (info->ChildIndex > 3 || (info->ChildIndex == 3 && !third)) return VIDEO_ENUM_NO_MORE_DEVICES;
    if (info->ChildIndex == 2) return VIDEO_ENUM_INVALID_DEVICE;
    *type = Other;
    *uid = 0x80000000 + info->ChildIndex;
    return VIDEO_ENUM_MORE_DEVICES;
  };
  ASSERT_EQ(port.enumerate_children(a), NO_ERROR);
  PVOID one = a->child_device(0x80000001), three = a->child_device(0x80000003);
  ASSERT_NE(one, nullptr);
  ASSERT_NE(three, nullptr);
  EXPECT_NE(one, three);
  EXPECT_EQ(a->child_device(0x80000002), nullptr) << "an index the miniport skipped has no device";
  EXPECT_EQ(VideoPortGetAssociatedDeviceExtension(one), a->extension());
  EXPECT_EQ(VideoPortGetAssociatedDeviceExtension(three), a->extension());
  third = false;
  ASSERT_EQ(port.enumerate_children(a), NO_ERROR);
  // A child driver keeps this pointer, so the address has to stay the same for as long as the
  // child is reported.
  EXPECT_EQ(a->child_device(0x80000001), one) << "the same object at the next enumeration";
  EXPECT_EQ(a->child_device(0x80000003), nullptr) << "a child no longer reported";
  int stranger = 0;
  QUERY_INTERFACE q{};
  // An address that belongs to no adapter's child is answered with a status here and with null by
  // the extension service below.
  EXPECT_EQ(port.query_child_interface(&stranger, &q), VIDEO_INTERFACE_NOT_IMPLEMENTED);
  EXPECT_EQ(VideoPortGetAssociatedDeviceExtension(&stranger), nullptr);
}

TEST_F(Port, MiniportCallbacksRunWithoutThePortLock) {
  // Inside a callback the miniport waits for a lock of its own (`layer`) that another thread holds
  // while it calls a port service; that service takes the port's lock. The port must not hold its
  // lock around the callback, or the two threads wait for each other.
  Adapter* a = Found(0);
  struct Case {
    const char* what;
    std::function<void()> run;
  } cases[] = {
      {"child enumeration", [&] { EXPECT_EQ(port.enumerate_children(a), NO_ERROR); }},
      {"set power", [&] { EXPECT_EQ(port.set_power(a, 0, VideoPowerOn), NO_ERROR); }},
      {"get power",
       [&] {
         ULONG state = 0;
         EXPECT_EQ(port.get_power(a, 0, &state), NO_ERROR);
       }},
      {"initialize", [&] { EXPECT_TRUE(port.initialize(a)); }},
      {"find", [&] { EXPECT_EQ(port.find_adapter(2)->find_status(), NO_ERROR); }},
  };
  // Bounds both waits. If the port did hold its lock around a callback, the registry call below
  // would block until the callback gave up and returned; the test then fails on got_layer and does
  // not hang.
  constexpr long kPatience = 1'000'000;  // yields before the callback gives up on its lock
  for (const Case& c : cases) {
    std::mutex layer;
    // once limits the wait to the first callback of a case. The atomics carry the findings between
    // the callback's thread and this one.
    std::atomic<bool> inside{false}, got_layer{false}, once{false};
    script.inside = [&] {
      if (once.exchange(true)) return;
      inside = true;
      bool got = false;
      for (long i = 0; i < kPatience && !(got = layer.try_lock()); ++i) std::this_thread::yield();
      if (got) layer.unlock();
      got_layer = got;
    };
    // Taken before the thread starts, so the callback cannot find the lock free before this thread
    // has made its service call.
    layer.lock();
    std::thread callback(c.run);
    // Waits until the callback is really running. A service call made earlier would not meet the
    // port in the state that matters.
    for (long i = 0; i < kPatience && !inside.load(); ++i) std::this_thread::yield();
    EXPECT_TRUE(inside.load()) << c.what;
    ULONG value = 1;
    EXPECT_EQ(VideoPortSetRegistryParameters(a->extension(), const_cast<PWSTR>(u"Probe"), &value, sizeof value),
              NO_ERROR)
        << c.what;
    // Only after the service has returned does the callback get its lock. This is the order that a
    // port holding its own lock would make impossible.
    layer.unlock();
    // The thread is joined before the hook is removed and the result is read, because the hook
    // refers to locals of this loop body.
    callback.join();
    script.inside = nullptr;
    EXPECT_TRUE(got_layer.load()) << c.what << ": the port held its lock around the callback";
  }
  EXPECT_EQ(a->enumerations(), 1u);
  EXPECT_EQ(E(a).initializes, 1u);
}

TEST_F(Port, SecondaryDisplayGetsItsOwnExtensionAndKey) {
  Adapter* a = Found();
  PVOID second = nullptr;
  EXPECT_EQ(VideoPortCreateSecondaryDisplay(a->extension(), &second, VIDEO_DUALVIEW_REMOVABLE), NO_ERROR);
  // The service hands back an extension, and the port finds the new adapter again by that address.
  Adapter* s = port.adapter_of(second);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->secondary());
  EXPECT_EQ(s->parent(), a);
  EXPECT_EQ(s->secondary_flags(), VIDEO_DUALVIEW_REMOVABLE);
  EXPECT_NE(s->registry_path(), a->registry_path());
  // For a secondary display the associated extension is its parent's, as it is for a child's
  // device object.
  EXPECT_EQ(VideoPortGetAssociatedDeviceExtension(second), a->extension());
  PVOID third = nullptr;
  // A parent has room for one secondary display; the second request is refused and creates nothing
  // the miniport could use.
  EXPECT_EQ(VideoPortCreateSecondaryDisplay(a->extension(), &third, 0), ERROR_DEV_NOT_EXIST);
  // The secondary is ready to be initialized as soon as it was created, with no call to
  // find_adapter for it.
  EXPECT_TRUE(port.initialize(s));
  EXPECT_EQ(E(s).initializes, 1u);
}

// Closing a device resets it; a secondary display's view is switched off (dual view 0) just before.
TEST_F(Port, ClosingADeviceResetsItAndSwitchesASecondaryViewOffFirst) {
  std::vector<std::pair<PVOID, ULONG>> seen;  // (extension, code)
  std::vector<ULONG> switched;
  script.start_io = [&](PVOID ext, PVIDEO_REQUEST_PACKET vrp) {
    seen.emplace_back(ext, vrp->IoControlCode);
    // The code of the dual view switch, whose input is one ULONG. The length is checked before the
    // four bytes are read, because the reset request comes through the same script without any
    // buffers.
    if (vrp->IoControlCode == 0x23048C && vrp->InputBufferLength >= 4) {
      ULONG on = 0;
      std::memcpy(&on, vrp->InputBuffer, 4);
      switched.push_back(on);
    }
    vrp->StatusBlock->Status = NO_ERROR;
  };
  Adapter* a = Found();
  PVOID second = nullptr;
  ASSERT_EQ(VideoPortCreateSecondaryDisplay(a->extension(), &second, VIDEO_DUALVIEW_REMOVABLE), NO_ERROR);
  Adapter* s = port.adapter_of(second);
  ASSERT_TRUE(s && port.initialize(s));
  EXPECT_EQ(port.close_device(a), NO_ERROR);
  // A primary display gets the reset alone. Its view is not switched, because the switch is meant
  // for secondary displays.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], std::make_pair(a->extension(), ULONG{0x230410}));
  seen.clear();
  EXPECT_EQ(port.close_device(s), NO_ERROR);
  ASSERT_EQ(seen.size(), 2u);
  // Both requests go to the secondary's own extension, not to the parent's, and the switch comes
  // before the reset.
  EXPECT_EQ(seen[0], std::make_pair(second, ULONG{0x23048C}));
  EXPECT_EQ(seen[1], std::make_pair(second, ULONG{0x230410}));
  EXPECT_EQ(switched, std::vector<ULONG>{0});
}

// A miniport that makes a secondary display for the first function moves the key numbers of every later
// function: the installed values land under the key the port gives each function, never the secondary's.
TEST_F(Port, InstalledValuesSeedTheKeyEachFunctionGets) {
  // Installed values are attached to a bus and slot, not to a device number, so they follow the
  // function whatever key it ends up with.
  machine.installed[{1, PciSlot(0, 0)}] = {{u"RotationSupportLevel", 2}, {u"GSettingControl", 1}};
  machine.installed[{2, PciSlot(3, 0)}] = {{u"RotationSupportLevel", 1}};
  Adapter* first = Found(0);
  ASSERT_TRUE(first);
  PVOID view = nullptr;
  ASSERT_EQ(VideoPortCreateSecondaryDisplay(first->extension(), &view, 0), NO_ERROR);
  Adapter* second = port.adapter_of(view);
  Adapter* plain = Found(1);
  Adapter* last = Found(2);
  ASSERT_TRUE(second && plain && last);
  // The numbers run 0 for the first function, 1 for its secondary display, 2 for function 1 and 3
  // for function 2. Seeding by function index would have put the last values under Device2, which
  // belongs to another function.
  EXPECT_EQ(last->number(), 3u);
  struct Want {
    Adapter* a;
    // An empty optional means that the value must be absent from the key, which is not the same as
    // a value of 0.
    std::optional<ULONG> level, gamma;
  } wants[] = {{first, 2, 1}, {second, {}, {}}, {plain, {}, {}}, {last, 1, {}}};
  for (const Want& w : wants) {
    SCOPED_TRACE(w.a->number());
    EXPECT_EQ(k.registry().get_dword(w.a->registry_path(), u"RotationSupportLevel"), w.level);
    EXPECT_EQ(k.registry().get_dword(w.a->registry_path(), u"GSettingControl"), w.gamma);
  }
  // The miniport reads them through the port's registry service.
  ULONG got = 0;
  auto capture = [](PVOID, PVOID context, PWSTR, PVOID data, ULONG length) -> VP_STATUS {
    // The context is a single ULONG, so a value of another size is ignored and not copied past its
    // end.
    if (length == 4) std::memcpy(context, data, 4);
    return NO_ERROR;
  };
  EXPECT_EQ(VideoPortGetRegistryParameters(last->extension(), const_cast<PWSTR>(u"RotationSupportLevel"), FALSE,
                                           capture, &got),
            NO_ERROR);
  EXPECT_EQ(got, 1u);
}

TEST_F(Port, FoundDevicesAndSecondaryViewsAreNamedInTheDeviceMap) {
  const std::u16string map = u"\\Registry\\Machine\\HARDWARE\\DEVICEMAP\\VIDEO";
  const std::string services = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\TestVid\\";
  Adapter* a = Found();
  ASSERT_TRUE(a);
  script.find_result = ERROR_DEV_NOT_EXIST;
  Adapter* failed = port.find_adapter(1);  // a device that does not start is not in the map
  ASSERT_TRUE(failed);
  PVOID second = nullptr;
  ASSERT_EQ(VideoPortCreateSecondaryDisplay(a->extension(), &second, 0), NO_ERROR);
  Adapter* s = port.adapter_of(second);
  ASSERT_TRUE(s);
  const std::string name_a = "\\Device\\Video" + std::to_string(a->number());
  const std::string name_s = "\\Device\\Video" + std::to_string(s->number());
  EXPECT_EQ(k.registry().get_string(map, name_a), services + "Device" + std::to_string(a->number()));
  EXPECT_EQ(k.registry().get_string(map, name_s), services + "Device" + std::to_string(s->number()));
  // The failed function still uses up number 1, so the map holds Video0 and Video2 with a gap
  // between them. Readers cannot assume that the names are consecutive.
  EXPECT_FALSE(k.registry().get_string(map, "\\Device\\Video" + std::to_string(failed->number())).has_value());
  // The highest number in the map, here 2, and not the count of its entries.
  EXPECT_EQ(k.registry().get_dword(map, u"MaxObjectNumber"), std::max(a->number(), s->number()));
}

TEST_F(Port, OptionalServicesByNameCanBeRemoved) {
  Adapter* a = Found();
  // Taken from the configuration that Find saved, which is how a miniport learns of this function.
  auto lookup = E(a).config.VideoPortGetProcAddress;
  auto name = [](const char* n) { return reinterpret_cast<PUCHAR>(const_cast<char*>(n)); };
  EXPECT_EQ(lookup(a->extension(), name("VideoPortAllocatePool")), reinterpret_cast<PVOID>(VideoPortAllocatePool));
  EXPECT_EQ(lookup(a->extension(), name("VideoPortNoSuchService")), nullptr);
  // The set is consulted at every lookup, so a removal takes effect even after the adapter was
  // found.
  port.options().removed_services.insert("VideoPortFlushRegistry");
  EXPECT_EQ(lookup(a->extension(), name("VideoPortFlushRegistry")), nullptr);
}

TEST_F(Port, AgpInterfaceVersionsAndControls) {
  Adapter* a = Found();
  VIDEO_PORT_AGP_INTERFACE agp{};
  // Size and version have to describe the same interface. The caller sets both before the query,
  // and the port fills in the rest.
  agp.Size = VIDEO_PORT_AGP_INTERFACE_SIZE_2;
  agp.Version = VIDEO_PORT_AGP_INTERFACE_VERSION_2;
  ASSERT_EQ(VideoPortQueryServices(a->extension(), VideoPortServicesAGP, reinterpret_cast<PINTERFACE>(&agp)), NO_ERROR);
  ASSERT_NE(agp.AgpSetRate, nullptr);
  EXPECT_EQ(agp.AgpAllocationLimit, port.options().agp.allocation_limit);

  PVOID phys = nullptr, virt = nullptr;
  PHYSICAL_ADDRESS base = agp.AgpReservePhysical(agp.Context, 16, VpWriteCombined, &phys);
  EXPECT_EQ(static_cast<ULONGLONG>(base.QuadPart), machine.aperture.base);
  // The counter makes exactly one commit fail. The identical call after it succeeds, so the failed
  // one left no pages behind.
  port.options().agp.fail_commit_physical = 1;
  EXPECT_FALSE(agp.AgpCommitPhysical(agp.Context, phys, 4, 0));
  EXPECT_TRUE(agp.AgpCommitPhysical(agp.Context, phys, 4, 0));
  // The offset counts pages from the start of the reservation: 14 + 4 = 18, which is more than the
  // 16 reserved.
  EXPECT_FALSE(agp.AgpCommitPhysical(agp.Context, phys, 4, 14));  // past the reservation
  PVOID view = agp.AgpReserveVirtual(agp.Context, nullptr, phys, &virt);
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(agp.AgpCommitVirtual(agp.Context, virt, 4, 0), view);
  EXPECT_EQ(agp.AgpCommitVirtual(agp.Context, virt, 1, 4), nullptr);  // not committed, nothing behind the aperture
  // Taken down in the reverse order of its making: first the view's pages, then the view, then the
  // physical pages and at last the reservation that the view was built on.
  agp.AgpFreeVirtual(agp.Context, virt, 4, 0);
  agp.AgpReleaseVirtual(agp.Context, virt);
  agp.AgpFreePhysical(agp.Context, phys, 4, 0);
  agp.AgpReleasePhysical(agp.Context, phys);
  EXPECT_EQ(port.agp_reservations(), 0u);

  port.options().agp.physical_base = 0xE0200000;
  base = agp.AgpReservePhysical(agp.Context, 1, VpCached, &phys);
  EXPECT_EQ(base.QuadPart, 0xE0200000);
  port.options().agp.set_rate = [](ULONG rate) -> BOOLEAN { return rate == 2; };
  EXPECT_FALSE(agp.AgpSetRate(agp.Context, 4));
  EXPECT_TRUE(agp.AgpSetRate(agp.Context, 2));
  // Rates are recorded when they are asked for, so the refused 4 is listed before the accepted 2.
  EXPECT_EQ(port.agp_rates(), (std::vector<ULONG>{4, 2}));

  port.options().agp.max_version = 1;
  // Clears the function pointers from the earlier query, so that the null AgpSetRate at the end
  // shows that a version 1 query does not fill it in.
  agp = {};
  agp.Size = VIDEO_PORT_AGP_INTERFACE_SIZE_2;
  agp.Version = VIDEO_PORT_AGP_INTERFACE_VERSION_2;
  EXPECT_NE(VideoPortQueryServices(a->extension(), VideoPortServicesAGP, reinterpret_cast<PINTERFACE>(&agp)), NO_ERROR);
  agp.Size = VIDEO_PORT_AGP_INTERFACE_SIZE_1;
  agp.Version = VIDEO_PORT_AGP_INTERFACE_VERSION_1;
  EXPECT_EQ(VideoPortQueryServices(a->extension(), VideoPortServicesAGP, reinterpret_cast<PINTERFACE>(&agp)), NO_ERROR);
  EXPECT_EQ(agp.AgpSetRate, nullptr);
}

// A reservation is aperture address space only (the whole aperture takes no RAM); a commit gives its pages
// frames. A view maps the aperture as the processor reaches it: a page committed in the aperture shows its
// frame, one not committed the bridge's unbacked memory at its bus address, and a later commit or free in
// the aperture changes what every view shows there. Commits past the reservation and frees of pages never
// committed are refused and counted, changing nothing; a release gives back what is still committed.
TEST_F(Port, AgpViewsShowTheApertureAsItIsCommitted) {
  Adapter* a = Found();
  VIDEO_PORT_AGP_INTERFACE agp{};
  agp.Size = VIDEO_PORT_AGP_INTERFACE_SIZE_2;
  agp.Version = VIDEO_PORT_AGP_INTERFACE_VERSION_2;
  ASSERT_EQ(VideoPortQueryServices(a->extension(), VideoPortServicesAGP, reinterpret_cast<PINTERFACE>(&agp)), NO_ERROR);
  PhysicalMemory& phys = k.phys();
  // The bridge's memory behind its aperture, as the PC places it.
  ASSERT_NE(phys.add_device_memory(machine.aperture.base, machine.aperture.size, machine.aperture.size, "AGP aperture").host,
            nullptr);
  // Counted after the aperture's memory was added, so that the later differences come from commits
  // and frees alone.
  const std::size_t free_before = phys.free_pages_count();
  const ULONG pages = static_cast<ULONG>(machine.aperture.size / 4096);
  auto bus = [&](ULONG page) { return machine.aperture.base + std::uint64_t{page} * 4096; };

  PVOID physical = nullptr, virt = nullptr;
  const PHYSICAL_ADDRESS base = agp.AgpReservePhysical(agp.Context, pages, VpWriteCombined, &physical);
  ASSERT_EQ(static_cast<ULONGLONG>(base.QuadPart), machine.aperture.base);
  EXPECT_EQ(phys.free_pages_count(), free_before) << "the whole aperture reserved, no frame taken";
  EXPECT_EQ(port.agp_ledger().reserved_pages, pages);
  auto* view = static_cast<UCHAR*>(agp.AgpReserveVirtual(agp.Context, nullptr, physical, &virt));
  ASSERT_NE(view, nullptr);
  EXPECT_FALSE(phys.kernel_mapped(view + 100 * 4096)) << "a view shows nothing before a commit";

  ASSERT_TRUE(agp.AgpCommitPhysical(agp.Context, physical, 8, 100));
  EXPECT_EQ(phys.free_pages_count(), free_before - 8);
  EXPECT_TRUE(agp.AgpCommitPhysical(agp.Context, physical, 10, 100)) << "committed pages stay, two more come";
  EXPECT_EQ(phys.free_pages_count(), free_before - 10);
  // Pages 100-109 are committed, 110-111 are not.
  EXPECT_EQ(agp.AgpCommitVirtual(agp.Context, virt, 12, 100), view + 100 * 4096);
  EXPECT_EQ(phys.free_pages_count(), free_before - 10) << "viewing uncommitted pages takes no frame";
  std::memset(view + 100 * 4096, 0x5A, 10 * 4096);
  // Page 109 is one of the two that only the second, overlapping commit added, so it also shows
  // that the overlap gave real frames to the new pages.
  const std::optional<std::uint64_t> frame = phys.physical_of(view + 109 * 4096);
  ASSERT_TRUE(frame.has_value());
  EXPECT_TRUE(phys.is_ram(*frame));
  UCHAR byte = 0;
  ASSERT_TRUE(phys.read(*frame, &byte, 1));
  EXPECT_EQ(byte, 0x5A) << "the view shows the committed frame";
  EXPECT_EQ(phys.physical_of(view + 110 * 4096), bus(110)) << "an uncommitted page shows the aperture";
  EXPECT_EQ(view[111 * 4096 + 7], 0) << "unbacked memory reads as zero";
  EXPECT_FALSE(phys.kernel_mapped(view + 112 * 4096)) << "outside the committed view";
  VideoPort::AgpLedger l = port.agp_ledger();
  EXPECT_EQ(l.committed_pages, 10u);
  EXPECT_EQ(l.viewed_pages, 12u);
  EXPECT_EQ(l.refused, 0u);

  // A page committed later appears in the view that already spans it.
  ASSERT_TRUE(agp.AgpCommitPhysical(agp.Context, physical, 1, 110));
  const std::optional<std::uint64_t> later = phys.physical_of(view + 110 * 4096);
  ASSERT_TRUE(later.has_value());
  EXPECT_TRUE(phys.is_ram(*later)) << "the view still shows the aperture's unbacked page";
  view[110 * 4096] = 0x3C;
  ASSERT_TRUE(phys.read(*later, &byte, 1));
  EXPECT_EQ(byte, 0x3C);
  EXPECT_EQ(phys.physical_of(view + 111 * 4096), bus(111));

  // With the aperture's page count as the reservation's size, the first entry ends 4 pages past it
  // and the last one starts exactly at its end. Each is tried as a physical and as a virtual
  // commit, giving six refusals.
  struct Bad {
    const char* what;
    ULONG pages, offset;
  } commits[] = {{"past the end", 8, pages - 4}, {"no pages", 0, 0}, {"offset beyond", 1, pages}};
  for (const Bad& b : commits) {
    EXPECT_FALSE(agp.AgpCommitPhysical(agp.Context, physical, b.pages, b.offset)) << b.what;
    EXPECT_EQ(agp.AgpCommitVirtual(agp.Context, virt, b.pages, b.offset), nullptr) << b.what;
  }
  // A free is taken whole or not at all. The second entry covers pages 109 to 112, of which 109
  // and 110 are committed, and still nothing may be freed.
  Bad frees[] = {{"never committed", 4, 0}, {"partly committed", 4, 109}, {"past the end", 2, pages - 1}};
  for (const Bad& b : frees) agp.AgpFreePhysical(agp.Context, physical, b.pages, b.offset);
  l = port.agp_ledger();
  // The 10 pages of the first two commits and page 110, which was added later.
  EXPECT_EQ(l.committed_pages, 11u) << "the refused frees freed nothing";
  EXPECT_EQ(l.refused, 3u + 3u + 3u);
  EXPECT_EQ(phys.free_pages_count(), free_before - 11);

  // A freed page goes back to the aperture's unbacked memory in the view.
  agp.AgpFreePhysical(agp.Context, physical, 4, 100);
  // Pages 100 to 103 return their frames: 11 committed less 4 leaves 7 in use.
  EXPECT_EQ(phys.free_pages_count(), free_before - 7);
  EXPECT_EQ(phys.physical_of(view + 100 * 4096), bus(100));
  const std::optional<std::uint64_t> kept = phys.physical_of(view + 104 * 4096);
  ASSERT_TRUE(kept.has_value());
  EXPECT_TRUE(phys.is_ram(*kept)) << "a page still committed keeps its frame";
  // The view still spans its 12 pages. Freeing frames in the aperture changes what the pages show,
  // not how many of them are viewed.
  EXPECT_EQ(port.agp_ledger().viewed_pages, 12u);
  agp.AgpFreeVirtual(agp.Context, virt, 12, 100);
  EXPECT_FALSE(phys.kernel_mapped(view + 100 * 4096)) << "the view's pages are given back";
  EXPECT_EQ(port.agp_ledger().viewed_pages, 0u);
  agp.AgpReleaseVirtual(agp.Context, virt);
  // Seven pages are still committed at this point, with no free before the release.
  agp.AgpReleasePhysical(agp.Context, physical);
  l = port.agp_ledger();
  // The OR of the three counts is zero only if each of them is zero.
  EXPECT_EQ(l.reserved_pages | l.committed_pages | l.viewed_pages, 0u);
  EXPECT_EQ(phys.free_pages_count(), free_before) << "the release gave the committed frames back";
  EXPECT_EQ(port.agp_reservations(), 0u);
}

// The rate service sets the bus as an AGP bus driver does, at both ends: the host bridge (bus 0, device 0)
// and the function that asked for the services, whose capability lies behind another on its list. A rate
// either end lacks, a rate the signalling mode has not, or ends signalling in different modes: refused
// with both commands as they were. Taken: rate code at both, sideband where both offer it, the bridge's
// request depth in the master's command, its other bits (fast write) kept, AGP on at both.
TEST_F(Port, AgpRateIsSetAtBothEndsOrRefused) {
  // Where each function's AGP capability is placed in configuration space. The status register
  // lies 4 bytes after the start of the capability and the command register 8 bytes after it.
  constexpr ULONG kBridgeCap = 0xA0, kChipCap = 0x58;
  constexpr ULONG kBridgeBefore = 0x00000101, kChipBefore = 0x10000111;  // 1x, on; the chip's fast write
  struct Case {
    const char* what;
    bool bridgeHasAgp;
    ULONG bridgeStatus, chipStatus, rate;
    BOOLEAN taken;
    ULONG bridgeAfter, chipAfter;
  };
  // First case: both status values end in 7 (1x, 2x, 4x) and have the sideband bit 0x200. The
  // bridge gets 4 | 0x100 (AGP on) | 0x200 = 0x304. The chip gets the same, keeps its fast write
  // bit 0x10 and takes the bridge's depth 0x20 in the top byte in place of its own 0x10:
  // 0x20000314. Without the chip's sideband bit, 0x200 is missing at both ends. Status bit 0x8
  // marks AGP 3.0 signalling, where code 1 is 4x and code 2 is 8x.
  const Case cases[] = {
      {"AGP 2.0, both offer 4x", true, 0x20000217, 0x10000217, 4, TRUE, 0x304, 0x20000314},
      {"AGP 2.0, the chip has no sideband", true, 0x20000217, 0x10000017, 2, TRUE, 0x102, 0x20000112},
      {"AGP 3.0, 8x is code 2", true, 0x2000021B, 0x1000021B, 8, TRUE, 0x302, 0x20000312},
      {"AGP 3.0, 4x is code 1", true, 0x2000021B, 0x1000021B, 4, TRUE, 0x301, 0x20000311},
      {"the bridge lacks 4x", true, 0x20000213, 0x10000217, 4, FALSE, kBridgeBefore, kChipBefore},
      {"the chip lacks 2x", true, 0x20000217, 0x10000215, 2, FALSE, kBridgeBefore, kChipBefore},
      {"AGP 2.0 has no 8x", true, 0x20000217, 0x10000217, 8, FALSE, kBridgeBefore, kChipBefore},
      {"AGP 3.0 has no 2x", true, 0x2000021B, 0x1000021B, 2, FALSE, kBridgeBefore, kChipBefore},
      {"3 is no rate", true, 0x20000217, 0x10000217, 3, FALSE, kBridgeBefore, kChipBefore},
      {"the ends signal in different modes", true, 0x2000021B, 0x10000217, 4, FALSE, kBridgeBefore, kChipBefore},
      {"no AGP capability at the bridge", false, 0x20000217, 0x10000217, 4, FALSE, kBridgeBefore, kChipBefore},
  };
  Adapter* a = Found();
  VIDEO_PORT_AGP_INTERFACE agp{};
  agp.Size = VIDEO_PORT_AGP_INTERFACE_SIZE_2;
  agp.Version = VIDEO_PORT_AGP_INTERFACE_VERSION_2;
  ASSERT_EQ(VideoPortQueryServices(a->extension(), VideoPortServicesAGP, reinterpret_cast<PINTERFACE>(&agp)), NO_ERROR);
  // References into the fake machine's configuration space, so that what the rate service writes
  // can be read back here. The chip is the function of the adapter that queried the interface.
  auto& bridge = machine.config[{0, 0}];
  auto& chip = machine.config[{1, PciSlot(0, 0)}];
  auto poke = [](auto& space, ULONG at, ULONG v) { std::memcpy(&space[at], &v, 4); };
  auto peek = [](const auto& space, ULONG at) {
    ULONG v;
    std::memcpy(&v, &space[at], 4);
    return v;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bridge.fill(0);
    // The upper half of this dword is the status register, whose bit 4 says that a capability list
    // exists. In the last case it is clear, so the list must not be followed even though a
    // capability is still written at the place the pointer names.
    poke(bridge, 0x04, c.bridgeHasAgp ? 0x00100006u : 0x00000006u);  // status: capability list
    bridge[0x34] = static_cast<UCHAR>(kBridgeCap);
    poke(bridge, kBridgeCap, 0x00200002);  // AGP, last on the list
    poke(bridge, kBridgeCap + 4, c.bridgeStatus);
    poke(bridge, kBridgeCap + 8, kBridgeBefore);
    poke(chip, 0x04, 0x00100007);
    chip[0x34] = 0x50;
    // Read from the low byte: id 1, next entry at 0x58. The service has to follow that link,
    // because the AGP capability is not the first one on the chip's list.
    poke(chip, 0x50, 0x00025801);  // power management, then AGP
    poke(chip, kChipCap, 0x00300002);
    poke(chip, kChipCap + 4, c.chipStatus);
    // Both commands are written afresh in every case, so a rate accepted earlier cannot pass for
    // the unchanged command of a refused one.
    poke(chip, kChipCap + 8, kChipBefore);
    EXPECT_EQ(agp.AgpSetRate(agp.Context, c.rate), c.taken);
    EXPECT_EQ(peek(bridge, kBridgeCap + 8), c.bridgeAfter) << std::hex << peek(bridge, kBridgeCap + 8);
    EXPECT_EQ(peek(chip, kChipCap + 8), c.chipAfter) << std::hex << peek(chip, kChipCap + 8);
  }
}

TEST_F(Port, ErrorLogReachesTheSystemEventLog) {
  Adapter* a = Found();
  // No request packet is involved, hence the null. The unique id 13 serves below to find the entry
  // and is also its only dump word.
  VideoPortLogError(a->extension(), nullptr, static_cast<VP_STATUS>(0xC1010003), 13);
  auto entry = k.event_log().find(13);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->source, "TestVid");
  EXPECT_EQ(entry->error_code, 0xC1010003u);
  EXPECT_EQ(entry->dump_data, std::vector<ULONG>{13});
  // The port keeps its own record as well as passing the entry on to the system's log.
  ASSERT_EQ(port.error_log().size(), 1u);
}

TEST_F(Port, EventsVersionRomAndBios) {
  Adapter* a = Found();
  PVIDEO_PORT_EVENT e = nullptr;
  ASSERT_EQ(VideoPortCreateEvent(a->extension(), 0, nullptr, &e), NO_ERROR);
  VideoPortSetEvent(a->extension(), e);
  // A timeout of zero only polls: the wait returns at once whether or not the event is set.
  LARGE_INTEGER zero;
  zero.QuadPart = 0;
  // The first wait succeeds and resets the event, which is why the same wait fails on the next
  // line.
  EXPECT_EQ(VideoPortWaitForSingleObject(a->extension(), e, &zero), NO_ERROR);
  EXPECT_NE(VideoPortWaitForSingleObject(a->extension(), e, &zero), NO_ERROR);  // synchronization event
  EXPECT_EQ(VideoPortDeleteEvent(a->extension(), e), NO_ERROR);

  port.options().service_pack_major = 2;
  VPOSVERSIONINFO v{};
  // The caller states the size of its structure before the call, as with the other versioned
  // records.
  v.Size = sizeof v;
  ASSERT_EQ(VideoPortGetVersion(a->extension(), &v), NO_ERROR);
  EXPECT_EQ(v.MajorVersion, 5u);
  EXPECT_EQ(v.MinorVersion, 1u);
  EXPECT_EQ(v.ServicePackMajor, 2);

  EXPECT_EQ(VideoPortGetRomImage(a->extension(), nullptr, 0, 0x10000), nullptr);  // no ROM
  // The image is 3 bytes long while the request asks for 0x10000, so a length beyond the end of
  // the ROM does not make the call fail.
  machine.roms[{1, PciSlot(0, 0)}] = {0x55, 0xAA, 0x40};
  auto* rom = static_cast<PUCHAR>(VideoPortGetRomImage(a->extension(), nullptr, 0, 0x10000));
  ASSERT_NE(rom, nullptr);
  EXPECT_EQ(rom[1], 0xAA);

  machine.bios = [](const sim::nt::vp::PciLocation&, VIDEO_X86_BIOS_ARGUMENTS& args) {
    // The fake BIOS answers through the argument record, so the service has to copy the registers
    // back to the caller's structure.
    args.Ebx = 0x0100;
    return NO_ERROR;
  };
  VIDEO_X86_BIOS_ARGUMENTS args{0xA084, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(VideoPortInt10(a->extension(), &args), NO_ERROR);
  EXPECT_EQ(args.Ebx, 0x0100u);
}

TEST_F(Port, BugcheckCallbackRunsForItsCodeOnly) {
  Adapter* a = Found();
  // Static because the callback is a plain function pointer without captures. It is reset below so
  // that a repeated run cannot pass on an old value.
  static ULONG seen = 0;
  seen = 0;
  auto cb = [](PVOID, ULONG code, PUCHAR buffer, ULONG size) {
    seen = code;
    std::memset(buffer, 0x5A, size);
  };
  ASSERT_EQ(VideoPortRegisterBugcheckCallback(a->extension(), 0xEA, cb, 2728), NO_ERROR);
  // The simulated bug check surfaces as an exception. The callback has already run by the time it
  // is caught, so seen can be checked afterwards.
  EXPECT_THROW(KeBugCheckEx(0xEA, 0, 0, 0, 0), sim::nt::BugCheckError);
  EXPECT_EQ(seen, 0xEAu);
}

}  // namespace
