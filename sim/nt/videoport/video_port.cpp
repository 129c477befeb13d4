/*
 * Runs one display miniport against a simulated machine. The driver entry hands over its callbacks
 * through register_driver; find_adapter then makes an adapter for a display function and calls the
 * miniport's find callback, and initialize starts it, so the three must happen in that order.
 * Requests, power changes, child walks and interface queries go to the stored callbacks with the
 * adapter's extension as their handle. start_mu_ serialises starting and mu_ guards the adapter
 * list and child records, while interrupt callbacks and synchronized routines meet in
 * PortAccess::synchronize.
 */
#include "nt/videoport/video_port.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>
#include <utility>

#include "nt/bugcheck.h"
#include "nt/cpu.h"
#include "nt/kernel.h"
#include "nt/event_log.h"
#include "nt/host_threads.h"
#include "nt/loader.h"
#include "nt/quiescence.h"
#include "nt/registry.h"
#include "nt/videoport/vp_internal.h"
#include "win/ke.h"
#include "win/ob.h"
#include "win/zw.h"

namespace sim::nt::vp {

namespace {

// Claimed in the constructor and cleared as the destructor's last step, so miniport code that runs
// during teardown still reaches its port through current().
std::atomic<VideoPort*> g_port{nullptr};
thread_local const Adapter* t_in_interrupt_section = nullptr;  // the adapter whose section this thread runs
const ThreadReset kResetSection([] { t_in_interrupt_section = nullptr; });

constexpr ULONG kChildDescriptorSize = 256;
constexpr ULONG kMaxChildIndex = 256;  // an enumeration that never ends stops here
constexpr char16_t kServicesRoot[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\";

// Each char becomes one UTF-16 unit with no decoding, so the input has to be ASCII.
std::u16string Widen(const std::string& s) { return std::u16string(s.begin(), s.end()); }

std::u16string AsciiNumber(ULONG n) {
  std::string s = std::to_string(n);
  return std::u16string(s.begin(), s.end());
}

// The device map a started display device is found by: "\Device\Video<n>" names its device key, and
// "MaxObjectNumber" the highest number given. Volatile: it is rebuilt at every boot.
void PublishDevice(ULONG number, const std::u16string& device_key) {
  Registry& r = Kernel::current().registry();
  constexpr char16_t kMap[] = u"\\Registry\\Machine\\HARDWARE\\DEVICEMAP\\VIDEO";
  r.create_key(kMap, true);
  r.set_string(kMap, u"\\Device\\Video" + AsciiNumber(number), device_key);
  // The maximum matters because numbers can be published out of order: when secondary 1 is created
  // while its parent 0 is still in find-adapter, 1 is published first and the later 0 must not
  // lower it. A missing value counts as 0.
  const ULONG highest = std::max<ULONG>(number, r.get_dword(kMap, u"MaxObjectNumber").value_or(0));
  r.set_dword(kMap, u"MaxObjectNumber", highest);
}

// The DPC's fixed context is the adapter; the routine and its context travel as the two system
// arguments given when it is queued. The miniport's routine expects its device extension first, so
// the adapter is translated here.
void DpcTrampoline(PKDPC, PVOID adapter, PVOID routine, PVOID context) {
  auto* a = static_cast<Adapter*>(adapter);
  reinterpret_cast<PMINIPORT_DPC_ROUTINE>(routine)(a->extension(), context);
}

}  // namespace

VideoPort::VideoPort(VideoMachine& machine, PortOptions options)
    : machine_(machine), options_(std::move(options)), impl_(std::make_unique<Impl>()) {
  Kernel::current();  // the port needs a booted kernel
  VideoPort* expected = nullptr;
  // The compare-exchange succeeds for one port at a time; a second one stops here before it has
  // touched the machine.
  if (!g_port.compare_exchange_strong(expected, this)) Fatal("a video port is already running in this process");
  impl_->driver_object.port = this;
  // The functions are read once. Indexes given to find_adapter refer to this copy, so a function
  // added to the machine later is not seen.
  functions_ = machine_.display_functions();
  impl_->agp.aperture = machine_.agp_aperture();
}

// The order matters: timers and DPCs stop first, then running work is waited for, then the
// registrations and memory that work could use are released. The driver image goes after the
// adapters, because the callbacks point into it.
VideoPort::~VideoPort() {
  for (auto& a : adapters_) {
    if (a->timer_running_) KeCancelTimer(&a->timer_);
    KeRemoveQueueDpc(&a->dpc_);
    KeRemoveQueueDpc(&a->timer_dpc_);
  }
  // Waiting is possible only below DISPATCH_LEVEL. A DPC already taken off its queue can still be
  // running, and it uses the adapter freed further down.
  if (Cpu::irql() < DISPATCH_LEVEL) Kernel::current().cpu().wait_idle();
  // Child walks still running for a DPC's request finish before their adapters go.
  std::vector<PVOID> walks;
  {
    // The list is taken out under the lock and waited on without it, so a walk that is just being
    // recorded is not blocked by the wait.
    std::lock_guard lk(impl_->enumerations_mu);
    walks.swap(impl_->enumeration_threads);
  }
  for (PVOID thread : walks) {
    KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
    // Gives back the reference that enumerate_children_later took on the thread object.
    ObDereferenceObject(thread);
  }
  {
    std::lock_guard lk(impl_->bugcheck_mu);
    for (auto& r : impl_->bugchecks) Kernel::current().bugchecks().deregister_callback(&r->record);
  }
  for (PVIDEO_PORT_EVENT e : impl_->events) {
    delete e->pKEvent;
    delete e;
  }
  ResetAgp(*this);
  ReleaseDmaAdapters(*this);
  for (auto& a : adapters_) release_adapter(a.get());
  adapters_.clear();
  if (image_) Loader::instance().unload(image_);
  g_port.store(nullptr);
}

VideoPort* VideoPort::get() { return g_port.load(std::memory_order_acquire); }

VideoPort& VideoPort::current() {
  VideoPort* p = get();
  if (!p) Fatal("a video port service was called with no video port running");
  return *p;
}

// Returns STATUS_NO_SUCH_FILE both when the file does not load and when it has no DriverEntry; in
// the second case the image is unloaded at once.
NTSTATUS VideoPort::load(const std::string& file_name, const std::string& service_name) {
  void* image = Loader::instance().load(file_name);
  if (!image) return STATUS_NO_SUCH_FILE;
  auto entry = reinterpret_cast<PDRIVER_INITIALIZE>(Loader::instance().find(image, "DriverEntry"));
  if (!entry) {
    Loader::instance().unload(image);
    return STATUS_NO_SUCH_FILE;
  }
  // Kept before the entry runs, so the destructor unloads the image even when the driver entry
  // returns a failure.
  image_ = image;
  return start_driver(entry, service_name);
}

NTSTATUS VideoPort::start_driver(PDRIVER_INITIALIZE entry, const std::string& service_name) {
  if (!entry) return STATUS_INVALID_PARAMETER;
  service_ = service_name;
  driver_path_ = kServicesRoot + Widen(service_name);
  // The buffer points into driver_path_ itself, so that string must not be changed or moved while
  // the driver may read the path. The length is in bytes without a terminator: service "vga" gives
  // 52 + 3 = 55 characters, 110 bytes.
  impl_->driver_path.Buffer = driver_path_.data();
  impl_->driver_path.Length = static_cast<USHORT>(driver_path_.size() * sizeof(char16_t));
  impl_->driver_path.MaximumLength = impl_->driver_path.Length;
  return entry(&impl_->driver_object, &impl_->driver_path);
}

// create_secondary calls this with mu_ already held, so mu_ has to be a mutex its owner can lock
// again. The adapter is listed even when its extension could not be allocated; callers must check
// extension_ before they hand it to the miniport.
Adapter* VideoPort::create_adapter(const PciFunction& function, Adapter* parent) {
  std::lock_guard lk(mu_);
  auto a = std::unique_ptr<Adapter>(new Adapter());
  // Numbers only go up, and a failed adapter keeps its own, so a device key name such as
  // "\Device0" is not given to two adapters of one port.
  a->number_ = next_device_number_++;
  a->function_ = function;
  a->parent_ = parent;
  a->extension_size_ = init_data_->HwDeviceExtensionSize;
  a->extension_ = PortAllocateExtension(a->extension_size_);
  a->registry_path_ = driver_path_ + u"\\Device" + AsciiNumber(a->number_);
  KeInitializeDpc(&a->dpc_, DpcTrampoline, a.get());
  Adapter* raw = a.get();
  // The list holds pointers, so an Adapter keeps its address when the list grows; the DPC context
  // and the pointers given to callers depend on that.
  adapters_.push_back(std::move(a));
  // A secondary shares its parent's function, and the installed values belong to that function's
  // own device key, so they are written for the parent alone. This happens before find-adapter,
  // which may read them.
  if (!parent) {
    for (const auto& [name, value] : machine_.installed_values(function.location)) registry_set_dword(raw, name, value);
    for (const auto& [name, data] : machine_.installed_binary_values(function.location)) registry_set(raw, name, data);
  }
  return raw;
}

void VideoPort::release_adapter(Adapter* a) {
  PortFreeExtension(a->extension_, a->extension_size_);
  a->extension_ = nullptr;
}

// Each call makes a new adapter, so asking twice for one index gives two adapters with different
// numbers. Past the last function the result is null. A failed find still returns its adapter,
// with the reason in find_status_.
Adapter* VideoPort::find_adapter(std::size_t index) {
  std::lock_guard start(start_mu_);
  if (!init_data_) Fatal("find_adapter: the miniport has not registered with VideoPortInitialize");
  if (index >= functions_.size()) return nullptr;
  Adapter* a = create_adapter(functions_[index], nullptr);
  // The configuration is the new adapter's own: nobody else reaches it before find-adapter returns.
  VIDEO_PORT_CONFIG_INFO& c = a->config_;
  c = VIDEO_PORT_CONFIG_INFO{};
  c.Length = options_.config_length ? options_.config_length : VIDEO_PORT_CONFIG_INFO_SIZE;
  c.SystemIoBusNumber = a->function_.location.bus;
  c.AdapterInterfaceType = PCIBus;
  c.BusInterruptLevel = a->function_.interrupt_line;
  c.BusInterruptVector = a->function_.interrupt_line;
  c.InterruptMode = LevelSensitive;
  // The legacy VGA window: 0xA0000 plus 0x20000 bytes covers 0xA0000 to 0xBFFFF.
  c.VdmPhysicalVideoMemoryAddress.QuadPart = 0xA0000;
  c.VdmPhysicalVideoMemoryLength = 0x20000;
  c.InterruptShareable = TRUE;
  c.VideoPortGetProcAddress = PortGetProcAddress;
  // Points into the adapter's own string, so registry_path_ must stay unchanged for as long as the
  // miniport may use the configuration.
  c.DriverRegistryPath = a->registry_path_.data();
  c.SystemMemorySize = machine_.system_memory_size();
  if (!a->extension_) {
    a->find_status_ = ERROR_NOT_ENOUGH_MEMORY;  // no device extension: the device does not start
    return a;
  }
  UCHAR again = FALSE;
  const VP_STATUS status = init_data_->HwFindAdapter(a->extension_, hw_context_, nullptr, &c, &again);
  a->find_status_ = status;
  if (status == NO_ERROR) PublishDevice(a->number_, a->registry_path_);
  // From here on interrupt() delivers to this adapter. It needs both a handler and a line, and an
  // interrupt raised earlier, while find-adapter runs, is not passed on.
  if (status == NO_ERROR && init_data_->HwInterrupt && a->function_.interrupt_line) a->interrupt_enabled_ = true;
  return a;
}

BOOLEAN VideoPort::initialize(Adapter* a) {
  std::lock_guard start(start_mu_);
  if (!a || !init_data_) return FALSE;
  // A secondary never goes through find-adapter and has no status of its own, so it is let
  // through. A primary that was not yet searched for counts as ERROR_DEV_NOT_EXIST.
  if (a->find_status_.value_or(ERROR_DEV_NOT_EXIST) != NO_ERROR && !a->secondary()) return FALSE;
  const BOOLEAN r = init_data_->HwInitialize(a->extension_);
  // start_io reads this: a FALSE closes the adapter to requests.
  a->initialize_result_ = r;
  return r;
}

// All functions are found before the first one is initialized. start_mu_ is locked again by
// find_adapter and initialize on the same thread, so it has to be recursive.
void VideoPort::start_all() {
  std::lock_guard start(start_mu_);
  for (std::size_t i = 0; i < functions_.size(); ++i) find_adapter(i);
  std::vector<Adapter*> order;
  {
    std::lock_guard lk(mu_);
    // The order is fixed under the lock but used after it is released, so the miniport's
    // initialize runs without mu_. A secondary follows its own parent: primaries 0 and 2 with
    // secondary 1 on 0 start as 0, 1, 2. Primaries whose find failed are left out, and their
    // secondaries with them.
    for (auto& a : adapters_) {
      if (a->secondary() || a->find_status_ != NO_ERROR) continue;
      order.push_back(a.get());
      if (a->secondary_) order.push_back(a->secondary_);
    }
  }
  for (Adapter* a : order) initialize(a);
}

// A copy of the list, so callers can call into the miniport without holding mu_. The pointers stay
// good until the port is destroyed.
std::vector<Adapter*> VideoPort::adapters() const {
  std::lock_guard lk(mu_);
  std::vector<Adapter*> r;
  for (auto& a : adapters_) r.push_back(a.get());
  return r;
}

// Matches the start of the extension exactly; a pointer into its middle finds nothing.
Adapter* VideoPort::adapter_of(const void* extension) const {
  if (!extension) return nullptr;
  std::lock_guard lk(mu_);
  for (auto& a : adapters_)
    if (a->extension_ == extension) return a.get();
  return nullptr;
}

VP_STATUS VideoPort::start_io(Adapter* a, ULONG code, void* system, ULONG input_length, ULONG output_length,
                              ULONG* information) {
  if (information) *information = 0;
  if (!a || !init_data_ || !a->extension_) return ERROR_DEV_NOT_EXIST;
  // A device is opened only once found (a secondary display through its parent), and not after its
  // initialize failed: its extension never gets a request otherwise.
  const Adapter* found = a->secondary() ? a->parent_ : a;
  if (!found || found->find_status_.value_or(ERROR_DEV_NOT_EXIST) != NO_ERROR) return ERROR_DEV_NOT_EXIST;
  // An adapter not initialized yet passes; only a recorded FALSE refuses the request.
  if (!a->initialize_result_.value_or(TRUE)) return ERROR_DEV_NOT_EXIST;
  if ((input_length || output_length) && !system) return ERROR_INVALID_PARAMETER;
  STATUS_BLOCK status{};
  // Input and output name the same buffer, so a miniport that writes its answer overwrites the
  // input it has not read yet.
  VIDEO_REQUEST_PACKET vrp{code, &status, system, input_length, system, output_length};
  {
    // Requests to one adapter run one at a time; different adapters have their own lock and can
    // run side by side.
    std::lock_guard lk(a->start_io_mu_);
    init_data_->HwStartIO(a->extension_, &vrp);
  }
  // A miniport that claims more than the buffer holds is recorded, and the count is cut for the
  // caller: 300 bytes claimed for a 256-byte buffer returns 256.
  if (status.Information > output_length) {
    std::lock_guard lk(impl_->log_mu);
    impl_->request_faults.push_back({a->number_, code, status.Information, output_length});
  }
  if (information) *information = static_cast<ULONG>(std::min<ULONG_PTR>(status.Information, output_length));
  return status.Status;
}

VP_STATUS VideoPort::device_io_control(Adapter* a, ULONG code, const void* input, ULONG input_length, void* output,
                                       ULONG output_length, ULONG* returned) {
  if (returned) *returned = 0;
  if ((input_length && !input) || (output_length && !output)) return ERROR_INVALID_PARAMETER;
  // One system buffer carries the input in and the output back, as a buffered request does.
  std::vector<UCHAR> system(std::max<std::size_t>({input_length, output_length, 1}));
  if (input_length) std::memcpy(system.data(), input, input_length);
  ULONG answered = 0;
  const VP_STATUS status = start_io(a, code, system.data(), input_length, output_length, &answered);
  // ERROR_MORE_DATA still carries a partial answer, so it is copied out like a success; with other
  // errors the output buffer stays untouched.
  if (status != NO_ERROR && status != ERROR_MORE_DATA) return status;
  if (answered) std::memcpy(output, system.data(), answered);
  if (returned) *returned = answered;
  return status;
}

// The result is that of the reset; a failed view switch does not stop it.
VP_STATUS VideoPort::close_device(Adapter* a) {
  constexpr ULONG kResetDevice = 0x230410;   // the system's IOCTL_VIDEO_RESET_DEVICE
  constexpr ULONG kSwitchDualView = 0x23048C;  // IOCTL_VIDEO_SWITCH_DUALVIEW {BOOL on}
  ULONG answered = 0;
  // A secondary display's view is switched off first, so that the reset lets the view go.
  if (a && a->secondary()) {
    ULONG off = 0;
    start_io(a, kSwitchDualView, &off, sizeof off, 0, &answered);
  }
  return start_io(a, kResetDevice, nullptr, 0, 0, &answered);
}

// hw_id names the adapter itself or a child by its uid. The machine's power state follows only the
// adapter's id, and going down it changes only after the miniport agreed.
VP_STATUS VideoPort::set_power(Adapter* a, ULONG hw_id, ULONG state) {
  if (!a || !init_data_ || !init_data_->HwSetPowerState) return ERROR_INVALID_FUNCTION;
  const bool adapter = hw_id == DISPLAY_ADAPTER_HW_ID;
  // The function is back at full power before its miniport hears of state 1.
  if (adapter && state == VideoPowerOn) machine_.set_device_power(a->function_.location, 0, false);
  VIDEO_POWER_MANAGEMENT pm{sizeof(VIDEO_POWER_MANAGEMENT), 1, state};
  const VP_STATUS r = init_data_->HwSetPowerState(a->extension_, hw_id, &pm);
  // Standby to hibernate: the function goes to D3; off and hibernate remove the power of its memory.
  if (adapter && r == NO_ERROR && state >= VideoPowerStandBy && state <= VideoPowerHibernate)
    machine_.set_device_power(a->function_.location, 3, state >= VideoPowerOff);
  return r;
}

// A failure does not end the walk: the remaining monitors and adapters still get the new state,
// and the first error is returned.
VP_STATUS VideoPort::system_power(ULONG state) {
  VP_STATUS first = NO_ERROR;
  auto note = [&](VP_STATUS r) {
    if (first == NO_ERROR) first = r;
  };
  const std::vector<Adapter*> all = adapters();
  for (Adapter* a : all) {
    // The uids are copied because set_power calls the miniport without mu_, and a new enumeration
    // may replace children_ meanwhile. The list is that of the last walk, so before the first one
    // just the adapter is told.
    std::vector<ULONG> monitors;
    {
      std::lock_guard lk(mu_);
      for (const ChildRecord& c : a->children_)
        if (c.type == Monitor) monitors.push_back(c.uid);
    }
    // Going down the monitors go first, then the adapter; coming back the adapter goes first.
    if (state == VideoPowerOn) {
      note(set_power(a, DISPLAY_ADAPTER_HW_ID, state));
      for (ULONG m : monitors) note(set_power(a, m, state));
    } else {
      for (ULONG m : monitors) note(set_power(a, m, state));
      note(set_power(a, DISPLAY_ADAPTER_HW_ID, state));
    }
  }
  return first;
}

// state goes both ways: its value is offered to the miniport, and whatever the packet holds
// afterwards is written back, on failure too.
VP_STATUS VideoPort::get_power(Adapter* a, ULONG hw_id, ULONG* state) {
  if (!a || !state || !init_data_ || !init_data_->HwGetPowerState) return ERROR_INVALID_FUNCTION;
  VIDEO_POWER_MANAGEMENT pm{sizeof(VIDEO_POWER_MANAGEMENT), 1, *state};
  VP_STATUS r = init_data_->HwGetPowerState(a->extension_, hw_id, &pm);
  *state = pm.PowerState;
  return r;
}

VP_STATUS VideoPort::query_interface(Adapter* a, QUERY_INTERFACE* query) {
  if (!a || !query || !init_data_ || !init_data_->HwQueryInterface) return VIDEO_INTERFACE_NOT_IMPLEMENTED;
  return init_data_->HwQueryInterface(a->extension_, query);
}

BOOLEAN VideoPort::reset_hw(Adapter* a, ULONG columns, ULONG rows) {
  if (!a || !init_data_ || !init_data_->HwResetHw) return FALSE;
  return init_data_->HwResetHw(a->extension_, columns, rows);
}

// Asks the miniport for its children, first index 0 once for each ACPI id, then indexes from 1
// upwards with no id. The new list replaces the old one as a whole at the end, so readers under
// mu_ see the previous walk's children until then.
VP_STATUS VideoPort::enumerate_children(Adapter* a) {
  if (!a || !init_data_) return ERROR_INVALID_PARAMETER;
  // The miniport's child callback runs without the port's lock: a display change enumerates from
  // inside the miniport's own locks, and the callback may call port services. What the walk needs is
  // taken under the lock first; the children found are published under it at the end.
  auto describe_fn = init_data_->HwGetVideoChildDescriptor;
  const ULONG child_ext_size = init_data_->HwChildDeviceExtensionSize;
  std::vector<ULONG> acpi_ids;
  {
    std::lock_guard lk(mu_);
    a->enumerations_++;
    if (!describe_fn) {
      a->children_.clear();
      return NO_ERROR;
    }
    acpi_ids = options_.acpi_ids;
  }
  // A child's extension stays at one address for the adapter's life: it is sized once, when first used.
  auto child_extension = [&](ULONG index) -> PVOID {
    std::lock_guard lk(mu_);
    std::vector<UCHAR>& child_ext = a->child_extensions_[index];
    if (child_ext.size() != child_ext_size) child_ext.assign(child_ext_size, 0);
    return child_ext.empty() ? nullptr : child_ext.data();
  };
  std::vector<ChildRecord> found;
  auto describe = [&](ULONG index, ULONG acpi) {
    VIDEO_CHILD_ENUM_INFO info{sizeof(VIDEO_CHILD_ENUM_INFO), kChildDescriptorSize, index, acpi,
                               child_extension(index)};
    ChildRecord child;
    child.index = index;
    child.acpi_id = acpi;
    child.descriptor.assign(kChildDescriptorSize, 0);
    ULONG unused = 0;
    child.result = describe_fn(a->extension_, &info, &child.type, child.descriptor.data(), &child.uid, &unused);
    // Both results mean that a child was described. VIDEO_ENUM_INVALID_DEVICE is not kept, though
    // the walk below goes on past it.
    if (child.result == VIDEO_ENUM_MORE_DEVICES || child.result == ERROR_MORE_DATA) found.push_back(child);
    return child.result;
  };
  for (ULONG acpi : acpi_ids) describe(0, acpi);
  // With a child at 1, an invalid device at 2 and no more at 3, the loop asks three times and
  // keeps child 1. Indexes end at 255 at the latest.
  for (ULONG index = 1; index < kMaxChildIndex; ++index) {
    VP_STATUS r = describe(index, 0);
    if (r == VIDEO_ENUM_NO_MORE_DEVICES) break;
    if (r != VIDEO_ENUM_MORE_DEVICES && r != ERROR_MORE_DATA && r != VIDEO_ENUM_INVALID_DEVICE) break;
  }
  std::lock_guard lk(mu_);
  for (const ChildRecord& c : found) {
    // Device objects are keyed by uid and reused, so a pointer handed out after an earlier walk
    // stays valid when the child is found again. A child that vanished keeps its object but no
    // longer appears in children_.
    std::unique_ptr<ChildDevice>& device = a->child_devices_[c.uid];
    if (!device) device = std::make_unique<ChildDevice>(ChildDevice{a, c.uid});
  }
  a->children_ = std::move(found);
  return NO_ERROR;
}

// Runs the walk on a system thread, for callers that cannot run it themselves, such as a DPC.
// NO_ERROR means that the thread was started; the walk's own result is not reported.
VP_STATUS VideoPort::enumerate_children_later(Adapter* a) {
  if (!a || !init_data_) return ERROR_INVALID_PARAMETER;
  struct Walk {
    VideoPort* port;
    Adapter* adapter;
  };
  // Once the thread starts it owns this block and deletes it; if it does not start, it is deleted
  // here.
  auto* walk = new Walk{this, a};
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
  HANDLE handle = nullptr;
  const NTSTATUS started = PsCreateSystemThread(
      &handle, THREAD_ALL_ACCESS, &attributes, nullptr, nullptr,
      [](PVOID context) {
        auto* w = static_cast<Walk*>(context);
        w->port->enumerate_children(w->adapter);
        // Deleted before the terminate call, which does not return.
        delete w;
        PsTerminateSystemThread(STATUS_SUCCESS);
      },
      walk);
  if (!NT_SUCCESS(started)) {
    delete walk;
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  PVOID thread = nullptr;
  // The handle is closed at once; this reference keeps the thread object alive for the destructor
  // to wait on.
  const NTSTATUS referenced = ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &thread, nullptr);
  ZwClose(handle);
  if (NT_SUCCESS(referenced)) {
    std::lock_guard lk(impl_->enumerations_mu);
    impl_->enumeration_threads.push_back(thread);
  }
  return NO_ERROR;
}

// Answers only for a uid in the last enumeration, whereas owns_child_device also knows children
// that have since gone.
PVOID Adapter::child_device(ULONG uid) const {
  for (const ChildRecord& c : children_)
    if (c.uid == uid) {
      auto it = child_devices_.find(uid);
      return it == child_devices_.end() ? nullptr : it->second.get();
    }
  return nullptr;
}

bool Adapter::owns_child_device(const void* device) const {
  for (const auto& [uid, d] : child_devices_)
    if (d.get() == device) return true;
  return false;
}

VP_STATUS VideoPort::query_child_interface(PVOID child_device, QUERY_INTERFACE* query) {
  for (Adapter* a : adapters())
    if (a->owns_child_device(child_device)) return query_interface(a, query);
  return VIDEO_INTERFACE_NOT_IMPLEMENTED;
}

// Returns TRUE when a handler claimed the interrupt or when it was put off for later. Adapters
// whose interrupt is disabled are passed over.
BOOLEAN VideoPort::interrupt(const PciLocation& location) {
  BOOLEAN claimed = FALSE;
  for (Adapter* a : adapters()) {
    // A secondary has its parent's location, so without the first test the handler would run twice
    // for one interrupt.
    if (a->secondary() || !(a->function_.location == location) || !a->interrupt_enabled_) continue;
    {
      // Raised while a low-priority routine runs, or from inside the adapter's own section (a register
      // write there): it waits, as on a processor below or at the interrupt's level, and is served when
      // the section ends. An interrupt beside a higher-priority routine on another processor waits for
      // its lock instead.
      std::lock_guard lk(a->section_mu_);
      if (a->section_active_ && (a->section_low_ || a->section_thread_ == ThreadUse())) {
        // One flag, not a count: two interrupts raised during one section lead to a single handler
        // run when it ends.
        a->interrupt_pending_ = true;
        claimed = TRUE;
        continue;
      }
    }
    if (PortAccess::synchronize(*a, init_data_->HwInterrupt, a->extension_, VpHighPriority)) claimed = TRUE;
  }
  return claimed;
}

std::vector<ULONG> VideoPort::agp_rates() const {
  std::lock_guard lk(impl_->agp.mu);
  return impl_->agp.rates;
}

std::size_t VideoPort::agp_reservations() const {
  std::lock_guard lk(impl_->agp.mu);
  return impl_->agp.physical.size();
}

// Counts pages under the AGP lock. A nonzero frame is a committed page and a nonzero shown entry a
// viewed one, so a reservation of 16 pages with 4 frames set adds 16 reserved and 4 committed.
VideoPort::AgpLedger VideoPort::agp_ledger() const {
  std::lock_guard lk(impl_->agp.mu);
  AgpLedger l;
  for (const auto& p : impl_->agp.physical) {
    l.reserved_pages += p.pages;
    for (std::uint64_t f : p.frames) l.committed_pages += f != 0;
  }
  for (const auto& v : impl_->agp.virtuals)
    for (std::uint64_t shown : v.shown) l.viewed_pages += shown != 0;
  l.refused = impl_->agp.refused;
  return l;
}

std::vector<ErrorLogEntry> VideoPort::error_log() const {
  std::lock_guard lk(impl_->log_mu);
  return impl_->log;
}

std::vector<RequestFault> VideoPort::request_faults() const {
  std::lock_guard lk(impl_->log_mu);
  return impl_->request_faults;
}

namespace {

// A value name with a backslash names a value of a subkey of the device key: the text before the last
// backslash is the subkey path (empty: the device key itself), the rest the value name.
struct KeyAndValue {
  std::u16string key;
  std::u16string value;
};
// "Mode\Depth" gives the subkey "Mode" and the value "Depth"; "\Depth" gives the device key and
// "Depth"; "Mode\" gives an empty value name, which registry_get and registry_set refuse.
KeyAndValue SplitValueName(const std::u16string& device_key, const std::u16string& name) {
  const auto at = name.rfind(u'\\');
  if (at == std::u16string::npos) return {device_key, name};
  std::u16string sub = name.substr(0, at);
  while (!sub.empty() && sub.front() == u'\\') sub.erase(sub.begin());
  while (!sub.empty() && sub.back() == u'\\') sub.pop_back();
  return {sub.empty() ? device_key : device_key + u"\\" + sub, name.substr(at + 1)};
}

}  // namespace

// With a null data this only tests whether the value exists. On failure data is left as it was.
bool VideoPort::registry_get(const Adapter* a, const std::u16string& name, std::vector<UCHAR>* data) const {
  if (!a) return false;
  RegValue value;
  const KeyAndValue kv = SplitValueName(a->registry_path_, name);
  if (kv.value.empty()) return false;
  if (!NT_SUCCESS(Kernel::current().registry().get_value(kv.key, kv.value, &value))) return false;
  if (data) data->assign(value.data.begin(), value.data.end());
  return true;
}

bool VideoPort::registry_set(const Adapter* a, const std::u16string& name, const std::vector<UCHAR>& data) {
  if (!a) return false;
  const KeyAndValue kv = SplitValueName(a->registry_path_, name);
  if (kv.value.empty()) return false;
  return NT_SUCCESS(Kernel::current().registry().set_value(kv.key, kv.value, REG_BINARY, data));
}

// The name is taken whole as a value of the device key, without the subkey split of registry_get
// and registry_set.
bool VideoPort::registry_set_dword(const Adapter* a, const std::u16string& name, ULONG value) {
  if (!a) return false;
  return NT_SUCCESS(Kernel::current().registry().set_dword(a->registry_path_, name, value));
}

void VideoPort::registry_delete(const Adapter* a, const std::u16string& name) {
  if (!a) return;
  const KeyAndValue kv = SplitValueName(a->registry_path_, name);
  Kernel::current().registry().delete_value(kv.key, kv.value);
}

// ---- PortAccess ----

VideoPort& PortAccess::port() { return VideoPort::current(); }

// Turns the extension a miniport passes into its adapter. An unknown pointer stops with the
// service's name in the message, so callers get a reference and need no null test.
Adapter& PortAccess::adapter(const void* extension, const char* service) {
  Adapter* a = VideoPort::current().adapter_of(extension);
  if (!a) Fatal(std::string(service) + ": not a device extension of the video port");
  return *a;
}

// Raises the IRQL, takes interrupt_mu_, marks the section, runs the routine and undoes all three,
// then serves an interrupt put off meanwhile. Entering the same adapter's section again on one
// thread would wait for itself, so that case bugchecks first; a section of another adapter may be
// nested.
bool PortAccess::synchronize(Adapter& a, PMINIPORT_SYNCHRONIZE_ROUTINE routine, PVOID context,
                             VIDEO_SYNCHRONIZE_PRIORITY priority) {
  // The interrupt callback and synchronized routines of an adapter run one at a time.
  if (t_in_interrupt_section == &a)
    KeBugCheckEx(0x0F /*SPIN_LOCK_ALREADY_OWNED*/, reinterpret_cast<ULONG_PTR>(&a.interrupt_mu_), 0, 0, 0);
  const KIRQL level = priority == VpLowPriority ? DISPATCH_LEVEL : DEVICE_LEVEL;
  // A section begins: what the other processors have ready runs first (an interrupt another one raises,
  // a routine it synchronizes), so a processor looping through sections never keeps them out.
  Quiescence::yield();
  // Declared outside the section because the section's destructor fills it in, and it is read
  // after that.
  bool pending = false;
  // Undone on every way out, a stop of the machine included.
  struct Section {
    Adapter& a;
    bool& pending;
    KIRQL old = PASSIVE_LEVEL;
    bool raised = false;
    // Restored at the end, so that after a nested section of another adapter the thread is again
    // marked as inside the first one.
    const Adapter* outer = t_in_interrupt_section;
    std::unique_lock<std::mutex> lock;
    Section(Adapter& a, KIRQL level, bool low, bool& pending) : a(a), pending(pending) {
      old = KeGetCurrentIrql();
      // A caller already at or above the level keeps its IRQL, and it is then not lowered at the
      // end either.
      raised = old < level;
      if (raised) KeRaiseIrql(level, &old);
      // Its holder may pause inside (a routine polling the chip) and let this thread run.
      lock = std::unique_lock(a.interrupt_mu_, std::defer_lock);
      TakeHostLock(lock);
      // interrupt() reads these fields from other threads without holding interrupt_mu_, so they
      // have their own lock.
      std::lock_guard s(a.section_mu_);
      a.section_active_ = true;
      a.section_low_ = low;
      a.section_thread_ = ThreadUse();
      t_in_interrupt_section = &a;
    }
    ~Section() {
      t_in_interrupt_section = outer;
      {
        // Clearing the mark and taking the pending flag are one step under this lock. An interrupt
        // either sees the section active and sets the flag in time, or sees it ended and runs the
        // handler itself; none falls in between.
        std::lock_guard s(a.section_mu_);
        a.section_active_ = false;
        pending = std::exchange(a.interrupt_pending_, false);
      }
      // Unlocked before the IRQL drops, because lowering it can let queued DPCs run, and one of
      // them may want this adapter's section.
      lock.unlock();
      if (raised) KeLowerIrql(old);
    }
  };
  bool result;
  {
    Section section(a, level, priority == VpLowPriority, pending);
    result = routine(context) != FALSE;
  }
  // Interrupts switched off in the meantime are dropped here. The handler runs as a section of its
  // own, so an interrupt it raises itself is put off and served the same way, until none is
  // pending.
  auto isr = port().init_data_ ? port().init_data_->HwInterrupt : nullptr;
  if (pending && a.interrupt_enabled_ && isr && t_in_interrupt_section != &a)
    synchronize(a, isr, a.extension_, VpHighPriority);
  return result;
}

// Accepts the registration only with the driver object that start_driver passed to the entry.
// Refused calls are counted too, and a later valid registration replaces the earlier one.
ULONG PortAccess::register_driver(PVOID argument1, PVOID, PVIDEO_HW_INITIALIZATION_DATA data, PVOID context) {
  VideoPort& p = port();
  std::lock_guard lk(p.mu_);
  p.initialize_calls_++;
  if (argument1 != &p.impl_->driver_object || !data) return static_cast<ULONG>(STATUS_INVALID_PARAMETER);
  const ULONG size = data->HwInitDataSize;
  if (size == VIDEO_HW_INIT_DATA_SIZE_XP && p.options_.reject_xp_init_data)
    return static_cast<ULONG>(STATUS_REVISION_MISMATCH);
  if (size != VIDEO_HW_INIT_DATA_SIZE_XP && size != VIDEO_HW_INIT_DATA_SIZE_W2K)
    return static_cast<ULONG>(STATUS_REVISION_MISMATCH);
  if (!data->HwFindAdapter || !data->HwInitialize || !data->HwStartIO)
    return static_cast<ULONG>(STATUS_INVALID_PARAMETER);
  // The Windows 2000 layout is shorter, so the callbacks it does not have stay null in the zeroed
  // copy and later count as not provided.
  VIDEO_HW_INITIALIZATION_DATA copy{};
  std::memcpy(&copy, data, size);
  p.init_data_ = copy;
  p.hw_context_ = context;
  return static_cast<ULONG>(STATUS_SUCCESS);
}

bool PortAccess::set_interrupt(Adapter& a, bool enabled) {
  VideoPort& p = port();
  if (!p.init_data_->HwInterrupt || !a.function_.interrupt_line || a.secondary()) return false;
  // Held so that the switch waits for a running handler to finish. The mutex is not recursive, so
  // this must not be called from inside the adapter's own section.
  std::unique_lock lk(a.interrupt_mu_, std::defer_lock);
  TakeHostLock(lk);
  a.interrupt_enabled_ = enabled;
  return true;
}

void PortAccess::start_timer(Adapter& a, PKDEFERRED_ROUTINE routine) {
  // A running timer is left alone; initializing it again while it is queued would break the
  // kernel's timer list.
  if (!port().init_data_->HwTimer || a.timer_running_) return;
  KeInitializeTimer(&a.timer_);
  KeInitializeDpc(&a.timer_dpc_, routine, &a);
  LARGE_INTEGER due;
  // Negative means relative, in units of 100 ns: 10,000,000 of them are one second. The period
  // given below is in milliseconds.
  due.QuadPart = -10'000'000;  // once a second
  KeSetTimerEx(&a.timer_, due, 1000, &a.timer_dpc_);
  a.timer_running_ = true;
}

void PortAccess::stop_timer(Adapter& a) {
  if (!a.timer_running_) return;
  // The timer is cancelled before its DPC is removed; the other way round it could expire in
  // between and queue the DPC again.
  KeCancelTimer(&a.timer_);
  KeRemoveQueueDpc(&a.timer_dpc_);
  a.timer_running_ = false;
}

// Records the error twice: in the port's own list, which error_log() returns, and in the kernel's
// event log, after log_mu is released.
void PortAccess::log_error(Adapter& a, VP_STATUS code, ULONG unique_id) {
  VideoPort& p = port();
  {
    std::lock_guard lk(p.impl_->log_mu);
    p.impl_->log.push_back({p.service_, a.number_, code, unique_id});
  }
  Kernel::current().event_log().add(p.service_, static_cast<ULONG>(code), unique_id, {unique_id});
}

Adapter* PortAccess::create_secondary(Adapter& parent, ULONG flags) {
  VideoPort& p = port();
  std::lock_guard lk(p.mu_);
  // A parent has at most one secondary, and a secondary cannot have one itself.
  if (parent.secondary() || parent.secondary_) return nullptr;
  Adapter* s = p.create_adapter(parent.function_, &parent);
  if (!s->extension_) return nullptr;
  s->secondary_flags_ = flags;
  s->config_ = parent.config_;
  // The copied configuration still points at the parent's path; without this line the secondary
  // would be given the parent's device key.
  s->config_.DriverRegistryPath = s->registry_path_.data();
  // Set once the secondary is complete; start_all follows this link to initialize it right after
  // its parent.
  parent.secondary_ = s;
  PublishDevice(s->number_, s->registry_path_);
  return s;
}

}  // namespace sim::nt::vp
