// The miniport's side of the update worker, for miniport doubles, as the miniport keeps it: one wake event
// per vertical-blank source, an unregistration refused unless it names a registered source with its own
// event, the worker's thread a system thread that runs the routine, and the wait that releases it; with
// knobs for the refusals the driver must survive.
#pragma once

#include <cstring>
#include <map>
#include <optional>

#include "gdi/engine.h"
#include "mp_ioctl.h"
#include "tq_shadow.h"
#include "win/ke.h"
#include "win/ob.h"
#include "win/zw.h"

namespace tq_test {

struct WorkerIoctls {
  std::map<ULONG, PVOID> registered;  // vertical-blank source: its wake event
  bool refuse_registration = false;    // IOCTL_MP_REGISTER_INTERRUPT_CLIENT refused
  bool refuse_unregistration = false;  // IOCTL_MP_UNREGISTER_INTERRUPT_CLIENT refused
  bool refuse_thread = false;          // IOCTL_MP_CREATE_WORKER_THREAD refused
  bool refuse_release = false;         // IOCTL_MP_WAIT_WORKER_THREAD refused (the thread is not waited for)
  int threads = 0;                     // threads made and not yet released
  MP_WORKER_THREAD_REQUEST thread_request{};

  static void Entry(PVOID start) {
    const auto* req = static_cast<const MP_WORKER_THREAD_REQUEST*>(start);
    req->pfnRoutine(req->pvContext);
    PsTerminateSystemThread(STATUS_SUCCESS);
  }

  // The answer to a worker request; nothing for other codes.
  std::optional<sim::gdi::IoctlResult> operator()(DWORD code, void* buf, ULONG in, ULONG out) {
    const sim::gdi::IoctlResult refused{static_cast<DWORD>(ERROR_INVALID_PARAMETER), 0};
    switch (code) {
      case IOCTL_MP_REGISTER_INTERRUPT_CLIENT:
      case IOCTL_MP_UNREGISTER_INTERRUPT_CLIENT: {
        if (in < sizeof(MP_INTERRUPT_CLIENT_REQUEST)) return refused;
        MP_INTERRUPT_CLIENT_REQUEST r;
        std::memcpy(&r, buf, sizeof r);
        if (r.ulSourceId != WORKER_IRQ_CONTROLLER_1 && r.ulSourceId != WORKER_IRQ_CONTROLLER_2) return refused;
        const auto at = registered.find(r.ulSourceId);
        if (code == IOCTL_MP_REGISTER_INTERRUPT_CLIENT) {
          if (refuse_registration || at != registered.end()) return refused;
          registered[r.ulSourceId] = r.pvEngineEvent;
          return sim::gdi::IoctlResult{};
        }
        if (refuse_unregistration || at == registered.end() || at->second != r.pvEngineEvent) return refused;
        registered.erase(at);
        return sim::gdi::IoctlResult{};
      }
      case IOCTL_MP_CREATE_WORKER_THREAD: {
        if (refuse_thread || in < sizeof thread_request || out < sizeof(MP_WORKER_THREAD)) return refused;
        std::memcpy(&thread_request, buf, sizeof thread_request);
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
        HANDLE handle = nullptr;
        if (!NT_SUCCESS(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, &attributes, nullptr, nullptr, &Entry,
                                             &thread_request)))
          return refused;
        PVOID thread = nullptr;
        ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, nullptr, KernelMode, &thread, nullptr);
        ZwClose(handle);
        ++threads;
        const MP_WORKER_THREAD reply{thread};
        std::memcpy(buf, &reply, sizeof reply);
        return sim::gdi::IoctlResult{NO_ERROR, sizeof reply};
      }
      case IOCTL_MP_WAIT_WORKER_THREAD: {
        if (refuse_release || in < sizeof(MP_WORKER_THREAD)) return refused;
        MP_WORKER_THREAD t;
        std::memcpy(&t, buf, sizeof t);
        KeWaitForSingleObject(t.pvThread, Executive, KernelMode, FALSE, nullptr);
        ObfDereferenceObject(t.pvThread);
        --threads;
        return sim::gdi::IoctlResult{};
      }
      default:
        return std::nullopt;
    }
  }
};

}  // namespace tq_test
