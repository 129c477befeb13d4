// The video port driver stand-in: loads a miniport, runs its driver entry, creates one adapter (device)
// per display function of the machine, calls find-adapter and initialize in the order its user asks, and
// serves the VideoPort* services, requests, interrupts, DPCs, timers, children and the AGP interface.
//
// One port per process at a time, like the kernel; driver-facing services find it through current() and
// the adapter through the device extension they are handed.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "nt/actor.h"
#include "nt/videoport/machine_view.h"
#include "win/video.h"

namespace sim::nt::vp {

class Adapter;

struct AgpOptions {
  bool available = true;        // the host bridge offers the AGP services
  USHORT max_version = 2;       // 1: only the version-1 interface is offered
  ULONGLONG allocation_limit = 256ull << 20;
  std::optional<ULONGLONG> physical_base;  // base of the next physical reservation; default: the aperture's
  int fail_reserve_physical = 0;  // the next N physical reservations fail
  int fail_commit_physical = 0;   // the next N physical commits fail
  int fail_reserve_virtual = 0;
  int fail_commit_virtual = 0;
  // Views for a process are placed top-down below this address (a test moves it to place them high).
  ULONGLONG process_view_below = 0x70000000;
  // AgpSetRate's answer instead of the bus's (nothing programmed); unset: the rate is set on the bus, in the
  // AGP commands of the host bridge and of the function that asked for the services.
  std::function<BOOLEAN(ULONG rate)> set_rate;
};

struct PortOptions {
  bool reject_xp_init_data = false;         // refuse the XP initialization layout (the Windows 2000 fallback runs)
  std::set<std::string> removed_services;   // optional services VideoPortGetProcAddress does not know
  USHORT service_pack_major = 0;            // reported by VideoPortGetVersion
  USHORT service_pack_minor = 0;
  std::vector<ULONG> acpi_ids;              // ACPI-described children offered at child index 0
  ULONG config_length = 0;                  // Length the configuration record announces; 0: the full record
  // VideoPortGetDeviceBase refuses a mapping for which this answers true (physical address, length, I/O).
  std::function<bool(ULONGLONG physical, ULONG length, bool io)> refuse_mapping;
  AgpOptions agp;
};

struct ErrorLogEntry {
  std::string driver;
  ULONG adapter_number;
  VP_STATUS error_code;
  ULONG unique_id;
};

struct ChildRecord {
  ULONG index = 0;
  ULONG acpi_id = 0;
  VP_STATUS result = 0;
  VIDEO_CHILD_TYPE type = Other;
  ULONG uid = 0;
  std::vector<UCHAR> descriptor;
};

// The device object the port creates for a child an enumeration reported: what the child's own driver
// (a capture driver on a multimedia child) holds and hands back to the adapter's interfaces.
struct ChildDevice {
  Adapter* adapter = nullptr;
  ULONG uid = 0;
};

struct DeviceMapping {
  PVOID address = nullptr;
  ULONGLONG physical = 0;
  ULONG length = 0;
  bool io = false;
};

// A request the miniport answered with more bytes than the caller's output holds: only the output's
// bytes reach the caller, and the fault is on record.
struct RequestFault {
  ULONG adapter = 0;  // the port's device number
  ULONG code = 0;
  ULONG_PTR answered = 0;
  ULONG output_length = 0;
};

// One device of the port: a display function, or the secondary display a miniport created for one.
class Adapter {
 public:
  ULONG number() const { return number_; }
  const PciFunction& function() const { return function_; }
  PVOID extension() const { return extension_; }
  bool secondary() const { return parent_ != nullptr; }
  Adapter* parent() const { return parent_; }
  const std::u16string& registry_path() const { return registry_path_; }
  // Last results of find-adapter and initialize (nullopt: not called yet).
  std::optional<VP_STATUS> find_status() const { return find_status_; }
  std::optional<BOOLEAN> initialize_result() const { return initialize_result_; }
  bool started() const { return find_status_ == NO_ERROR && initialize_result_.value_or(FALSE); }
  bool interrupt_enabled() const { return interrupt_enabled_; }
  bool timer_running() const { return timer_running_; }
  ULONG secondary_flags() const { return secondary_flags_; }
  // Children reported by the last enumeration, and how many enumerations ran.
  const std::vector<ChildRecord>& children() const { return children_; }
  unsigned enumerations() const { return enumerations_; }
  // The device object of the child with that UId (one address for the adapter's life, made when an
  // enumeration first reported it); null when no enumeration reported it.
  PVOID child_device(ULONG uid) const;
  bool owns_child_device(const void* device) const;
  const std::vector<DeviceMapping>& mappings() const { return mappings_; }
  // Kernel (and I/O) mappings VideoPortMapMemory made and VideoPortUnmapMemory has not released.
  const std::vector<DeviceMapping>& memory_mappings() const { return memory_mappings_; }

 private:
  friend class VideoPort;
  friend struct PortAccess;
  Adapter() = default;

  ULONG number_ = 0;
  PciFunction function_;
  Adapter* parent_ = nullptr;
  PVOID extension_ = nullptr;
  ULONG extension_size_ = 0;
  std::u16string registry_path_;
  VIDEO_PORT_CONFIG_INFO config_{};
  std::optional<VP_STATUS> find_status_;
  std::optional<BOOLEAN> initialize_result_;
  ULONG secondary_flags_ = 0;
  Adapter* secondary_ = nullptr;

  // One request per adapter at a time; a request may wait in the kernel while it holds it.
  Mutex start_io_mu_;
  std::mutex interrupt_mu_;  // the interrupt callback and synchronized routines, one at a time
  bool interrupt_enabled_ = false;
  // The section that holds interrupt_mu_ (guarded by section_mu_). An interrupt that comes while a
  // low-priority routine runs, or from inside a section on its own thread, waits as pending and is
  // served when the section ends.
  std::mutex section_mu_;
  bool section_active_ = false;
  bool section_low_ = false;
  std::uint64_t section_thread_ = 0;  // its ThreadUse()
  bool interrupt_pending_ = false;
  KDPC dpc_{};
  KTIMER timer_{};
  KDPC timer_dpc_{};
  bool timer_running_ = false;

  std::vector<ChildRecord> children_;
  unsigned enumerations_ = 0;
  std::map<ULONG, std::vector<UCHAR>> child_extensions_;  // by UId
  std::map<ULONG, std::unique_ptr<ChildDevice>> child_devices_;  // by UId
  std::vector<DeviceMapping> mappings_;
  std::vector<DeviceMapping> memory_mappings_;
  std::vector<UCHAR> rom_copy_;
  std::vector<VIDEO_ACCESS_RANGE> claimed_;
};

class VideoPort {
 public:
  explicit VideoPort(VideoMachine& machine, PortOptions options = {});
  ~VideoPort();
  VideoPort(const VideoPort&) = delete;
  VideoPort& operator=(const VideoPort&) = delete;

  static VideoPort& current();
  static VideoPort* get();

  PortOptions& options() { return options_; }
  VideoMachine& machine() { return machine_; }

  // ---- the driver ----
  // Loads the image by file name and runs its DriverEntry; the entry's status (STATUS_NO_SUCH_FILE when
  // the image or its entry cannot be found).
  NTSTATUS load(const std::string& file_name, const std::string& service_name);
  // Runs a driver entry that is already in the process (tests) as the service of that name.
  NTSTATUS start_driver(PDRIVER_INITIALIZE entry, const std::string& service_name);
  bool driver_registered() const { return init_data_.has_value(); }
  // Size field of the initialization record the port accepted (XP or Windows 2000 layout).
  ULONG accepted_init_data_size() const { return init_data_ ? init_data_->HwInitDataSize : 0; }
  unsigned initialize_calls() const { return initialize_calls_; }
  const std::string& service_name() const { return service_; }

  // ---- adapters ----
  const std::vector<PciFunction>& functions() const { return functions_; }
  // Creates the adapter of a display function and calls the miniport's find-adapter for it.
  Adapter* find_adapter(std::size_t function_index);
  BOOLEAN initialize(Adapter* adapter);
  // Find for every function in bus order, then initialize every adapter whose find succeeded (a
  // secondary display right after its parent).
  void start_all();
  std::vector<Adapter*> adapters() const;
  Adapter* adapter_of(const void* extension) const;

  // ---- what the engine and the system ask of a device ----
  // Sends a request as the engine's EngDeviceIoControl does: one buffered system buffer for input and
  // output. The request's status; the answered bytes (never more than the output holds: a miniport that
  // answers more is a request fault on record) are copied back on success and with ERROR_MORE_DATA, and
  // *returned says how many.
  VP_STATUS device_io_control(Adapter* adapter, ULONG code, const void* input, ULONG input_length, void* output,
                              ULONG output_length, ULONG* returned);
  // The same on a system buffer the caller made (max(input, output) bytes holding the input): what an
  // EngDeviceIoControl target runs. *information gets the bytes the miniport answered.
  VP_STATUS start_io(Adapter* adapter, ULONG code, void* system_buffer, ULONG input_length, ULONG output_length,
                     ULONG* information);
  // The handle a display driver opened on the device is closed: the port resets the device
  // (IOCTL_VIDEO_RESET_DEVICE, no buffers), a secondary display's after switching its view off
  // (IOCTL_VIDEO_SWITCH_DUALVIEW with 0), so that the miniport lets the view go. The reset's status.
  VP_STATUS close_device(Adapter* adapter);
  // A power request as the system sends it; the port moves the adapter's function to D3 after a
  // successful standby to hibernate and back to D0 before state 1.
  VP_STATUS set_power(Adapter* adapter, ULONG hw_id, ULONG state);
  // A system power transition: for every adapter its monitors and then the adapter going down, the
  // adapter and then its monitors coming back. The first failure.
  VP_STATUS system_power(ULONG state);
  VP_STATUS get_power(Adapter* adapter, ULONG hw_id, ULONG* state);
  VP_STATUS query_interface(Adapter* adapter, QUERY_INTERFACE* query);
  // The same asked through a child's device object (Adapter::child_device), as its driver asks.
  VP_STATUS query_child_interface(PVOID child_device, QUERY_INTERFACE* query);
  BOOLEAN reset_hw(Adapter* adapter, ULONG columns, ULONG rows);
  VP_STATUS enumerate_children(Adapter* adapter);
  // The same asked above passive level (a DPC, a spin lock): the system walks a device's children at
  // passive level, so the walk runs on a system thread of its own and the caller goes on at once.
  VP_STATUS enumerate_children_later(Adapter* adapter);

  // ---- the hardware ----
  // An interrupt of a function: runs the miniport's interrupt callback of every adapter of that
  // function that has interrupts enabled, serialised with synchronize-execution. TRUE when claimed.
  BOOLEAN interrupt(const PciLocation& location);

  // ---- what tests read ----
  std::vector<ErrorLogEntry> error_log() const;
  std::vector<RequestFault> request_faults() const;
  // Values under an adapter's device key in the kernel's registry (set: binary, as the miniport's
  // writes; set_dword: a DWORD value, as an installation writes).
  bool registry_get(const Adapter* adapter, const std::u16string& name, std::vector<UCHAR>* data) const;
  bool registry_set(const Adapter* adapter, const std::u16string& name, const std::vector<UCHAR>& data);
  bool registry_set_dword(const Adapter* adapter, const std::u16string& name, ULONG value);
  void registry_delete(const Adapter* adapter, const std::u16string& name);
  // The AGP services' record: the rates asked for, and the physical reservations alive.
  std::vector<ULONG> agp_rates() const;
  std::size_t agp_reservations() const;
  // The AGP ledger: pages reserved and committed over the live reservations, pages shown in views, and
  // the commits and frees refused (past a reservation, or of pages never committed).
  struct AgpLedger {
    std::size_t reserved_pages = 0, committed_pages = 0, viewed_pages = 0, refused = 0;
  };
  AgpLedger agp_ledger() const;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  friend struct PortAccess;
  Adapter* create_adapter(const PciFunction& function, Adapter* parent);
  void release_adapter(Adapter* adapter);

  VideoMachine& machine_;
  PortOptions options_;
  std::vector<PciFunction> functions_;
  std::string service_;
  std::u16string driver_path_;
  std::optional<VIDEO_HW_INITIALIZATION_DATA> init_data_;
  PVOID hw_context_ = nullptr;
  unsigned initialize_calls_ = 0;
  void* image_ = nullptr;
  // The port's records (the adapter list, claims, mappings). Never held while a miniport callback runs:
  // a callback may call port services from any thread while holding locks of its own.
  mutable std::recursive_mutex mu_;
  // Find and initialize, one at a time. Held across those two callbacks only (which may wait in the
  // kernel); services never take it.
  RecursiveMutex start_mu_;
  std::vector<std::unique_ptr<Adapter>> adapters_;
  ULONG next_device_number_ = 0;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sim::nt::vp
