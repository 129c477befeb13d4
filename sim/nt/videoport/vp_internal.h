// Inside the video port: the state behind the public API and what the driver-facing services reach.
#pragma once

#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nt/videoport/video_port.h"

namespace sim::nt::vp {

// The AGP services of the host bridge: reservations of aperture pages and their views. A reservation
// takes aperture address space only; a commit gives each of its pages a RAM frame and enters it in the
// host bridge's table (frame | 1); a free clears the entry and gives the frame back. A view maps the
// aperture as the CPU reaches it through the bridge: a page shows its committed frame, and a page not
// committed shows what lies at its own bus address where the table maps nothing (the aperture's unbacked
// memory), until a commit puts a frame there.
struct AgpPhysical {
  ULONGLONG base = 0;
  ULONG pages = 0;
  std::vector<std::uint64_t> frames;  // per page: its frame while committed, else 0
};
struct AgpVirtual {
  AgpPhysical* physical = nullptr;
  UCHAR* memory = nullptr;
  ULONG pages = 0;
  bool user = false;      // a view in a process, else a kernel view
  std::uint32_t pid = 0;  // the process of a user view
  std::vector<std::uint64_t> shown;  // per page: the physical page the view maps there now, 0 when none
};
struct AgpState;
// What a service record's context names: the port's AGP state and the function that asked for the
// record, the AGP master whose rate the rate service sets.
struct AgpMaster {
  AgpState* state = nullptr;
  PciLocation location;
};
struct AgpState {
  std::mutex mu;
  std::list<AgpMaster> masters;  // one per function that asked; kept for the port's life
  AgpAperture aperture;
  ULONGLONG next = 0;  // bump offset into the aperture
  std::list<AgpPhysical> physical;
  std::list<AgpVirtual> virtuals;
  std::vector<ULONG> rates;
  std::size_t refused = 0;  // commits and frees the services refused
};

struct BugcheckRegistration {
  Adapter* adapter = nullptr;
  ULONG code = 0;
  PVIDEO_BUGCHECK_CALLBACK callback = nullptr;
  std::vector<UCHAR> area;
  KBUGCHECK_CALLBACK_RECORD record{};
};

struct VideoPort::Impl {
  struct DriverObject {
    VideoPort* port;
  } driver_object{};
  UNICODE_STRING driver_path{};

  mutable std::mutex log_mu;
  std::vector<ErrorLogEntry> log;
  std::vector<RequestFault> request_faults;

  AgpState agp;

  std::mutex bugcheck_mu;
  std::vector<std::unique_ptr<BugcheckRegistration>> bugchecks;

  std::mutex events_mu;
  std::vector<PVIDEO_PORT_EVENT> events;

  std::mutex dma_mu;
  std::vector<void*> dma_adapters;  // handed out and not put back; released with the port

  // System threads walking an adapter's children for a caller above passive level; the port waits for
  // them before its adapters go.
  std::mutex enumerations_mu;
  std::vector<PVOID> enumeration_threads;  // referenced thread objects
};

// The port's internals as the driver-facing services use them.
struct PortAccess {
  static VideoPort& port();
  // The adapter of an extension; a miniport that passes something else stops the machine.
  static Adapter& adapter(const void* extension, const char* service);
  static const VIDEO_HW_INITIALIZATION_DATA& init_data(VideoPort& port) { return *port.init_data_; }
  // Runs the routine excluding the adapter's interrupt callback: at dispatch level for a low priority
  // (an interrupt meanwhile is served once it returns), at the interrupt's level otherwise.
  static bool synchronize(Adapter& adapter, PMINIPORT_SYNCHRONIZE_ROUTINE routine, PVOID context,
                          VIDEO_SYNCHRONIZE_PRIORITY priority);
  static ULONG register_driver(PVOID argument1, PVOID argument2, PVIDEO_HW_INITIALIZATION_DATA data, PVOID context);
  static std::vector<VIDEO_ACCESS_RANGE>& claims(Adapter& a) { return a.claimed_; }
  static std::vector<UCHAR>& rom_copy(Adapter& a) { return a.rom_copy_; }
  static std::map<ULONG, std::vector<UCHAR>>& child_extensions(Adapter& a) { return a.child_extensions_; }
  static std::vector<DeviceMapping>& mappings(Adapter& a) { return a.mappings_; }
  static std::vector<DeviceMapping>& memory_mappings(Adapter& a) { return a.memory_mappings_; }
  static KDPC& dpc(Adapter& a) { return a.dpc_; }
  static bool set_interrupt(Adapter& a, bool enabled);
  static void start_timer(Adapter& a, PKDEFERRED_ROUTINE routine);
  static void stop_timer(Adapter& a);
  static Adapter* create_secondary(Adapter& parent, ULONG flags);
  static void log_error(Adapter& adapter, VP_STATUS code, ULONG unique_id);
  static VideoPort::Impl& impl(VideoPort& port) { return *port.impl_; }
  static std::recursive_mutex& lock(VideoPort& port) { return port.mu_; }
  static std::vector<std::unique_ptr<Adapter>>& adapters(VideoPort& port) { return port.adapters_; }
};

// Device extensions: zeroed kernel memory.
PVOID PortAllocateExtension(ULONG size);
void PortFreeExtension(PVOID extension, ULONG size);
// VideoPortGetProcAddress as the configuration hands it out.
PVOID PortGetProcAddress(PVOID extension, PUCHAR name);

void FillAgpInterface(VideoPort& port, const PciLocation& master, VIDEO_PORT_AGP_INTERFACE* agp, USHORT version);
void ResetAgp(VideoPort& port);
// Frees the port's records of DMA adapters a miniport still holds (it has no unload path of its own).
void ReleaseDmaAdapters(VideoPort& port);


}  // namespace sim::nt::vp
