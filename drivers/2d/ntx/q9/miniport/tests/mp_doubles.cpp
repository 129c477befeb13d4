#include "mp_doubles.h"

#include <algorithm>
#include <cstring>

namespace mp_test {

Doubles& D() {
  static Doubles d;
  return d;
}

void ResetDoubles() { D() = Doubles{}; }

}  // namespace mp_test

using mp_test::D;

extern "C" {

ULONG ulCAILEarlyInitialize(PVOID, CAIL_ASIC_INFO* info, MP_CAIL_CALLBACKS* callbacks) {
  D().cail_calls++;
  if (callbacks) D().cail_callbacks = *callbacks;
  if (D().cail_result == 0 && info) {
    const ULONG size = info->ulSize;
    *info = D().cail_info;
    info->ulSize = size;
  }
  return D().cail_result;
}
ULONG ulCAILPrepareForReset(PVOID, ULONG) { return 0; }

ULONG ulDALRequest(PVOID instance, const DAL_REQUEST* request, ULONG input_length, PVOID reply, ULONG length,
                   PULONG written) {
  if (D().dal_hook) return D().dal_hook(instance, request, input_length, reply, length, written);
  D().dal_requests++;
  if (D().dal_result != DAL_RESULT_OK) return D().dal_result;
  if (request->ulCode == DALREQ_ADAPTER_GET_VIEW_CONTROLLERS && length >= sizeof(DAL_VIEW_CONTROLLERS_REPLY)) {
    DAL_VIEW_CONTROLLERS_REPLY r{sizeof r, D().view_controllers[request->ulView], 0};
    std::memcpy(reply, &r, sizeof r);
    if (written) *written = sizeof r;
    return DAL_RESULT_OK;
  }
  return DAL_RESULT_NOT_SUPPORTED;
}
ULONG ulDALGetViewDisplays(PVOID, ULONG view) { return D().view_displays[view]; }

ULONG ulMMNegotiateMemory(PVOID, PVOID, MM_MEMORY_REQUEST* request) {
  if (!request || request->ulSize != MM_MEMORY_REQUEST_SIZE) return ERROR_INVALID_PARAMETER;
  auto& entries = D().mm_entries;
  if (request->ulFunction == MMMEM_LIST_REQUESTS) {
    if (D().mm_list_result) return D().mm_list_result;
    for (std::size_t i = 0; i < entries.size(); ++i)
      entries[i].pNext = i + 1 < entries.size() ? &entries[i + 1] : nullptr;
    request->ulCount = static_cast<ULONG>(entries.size());
    request->pFirst = entries.empty() ? nullptr : entries.data();
    return 0;
  }
  if (request->ulFunction == MMMEM_ACCEPT) {
    D().mm_accepts++;
    return D().mm_accept_result;
  }
  return ERROR_INVALID_PARAMETER;
}
void vMMSetupAfterAllocation(PVOID, PVOID) { D().mm_setups++; }

BOOL bGCOEnable(PVOID, PVOID, const MP_ADAPTER_INFO*, GCO_INTERFACE*) { return FALSE; }
BOOL bCRTEnable(PVOID, PVOID, const MP_ADAPTER_INFO*, GDO_INTERFACE*) { return FALSE; }
BOOL bLCDEnable(PVOID, PVOID, const MP_ADAPTER_INFO*, GDO_INTERFACE*) { return FALSE; }
BOOL bTVEnable(PVOID, PVOID, const MP_ADAPTER_INFO*, GDO_INTERFACE*) { return FALSE; }
BOOL bDFPEnable(PVOID, PVOID, const MP_ADAPTER_INFO*, GDO_INTERFACE*) { return FALSE; }

ULONG ulMPSignalClientEvent(PHW_DEVICE_EXTENSION, ULONG id, ULONG operation) {
  D().client_events.push_back({id, operation});
  return 0;
}
void vMPArmTimerInterrupt(PHW_DEVICE_EXTENSION) { D().timer_arms++; }
void vMPSyncBusCaps(PHW_DEVICE_EXTENSION) {}

ULONG ulMPHookInt10(PHW_DEVICE_EXTENSION, PVIDEO_X86_BIOS_ARGUMENTS) { return ERROR_INVALID_FUNCTION; }
void vMPHookInitHotplugSense(PHW_DEVICE_EXTENSION) {}
BOOL bMPHookIsMemoryHalved(PHW_DEVICE_EXTENSION) { return FALSE; }
void vMPHookSelectRomPage(PHW_DEVICE_EXTENSION, ULONG) {}
void vMPHookEnableHotplugInterrupt(PHW_DEVICE_EXTENSION) {}
void vMPHookAckSource20000400(PHW_DEVICE_EXTENSION) {}
void vMPHookToggleHotplug2Polarity(PHW_DEVICE_EXTENSION) {}
void vMPHookToggleHotplugPolarity(PHW_DEVICE_EXTENSION) {}
void vMPHookPowerDownMask(PHW_DEVICE_EXTENSION) {}
BOOL bMPHookAckInterrupt(PHW_DEVICE_EXTENSION) { return FALSE; }
BOOL bMPHookEnableInterrupt(PHW_DEVICE_EXTENSION, ULONG) { return FALSE; }
BOOL bMPHookDisableInterrupt(PHW_DEVICE_EXTENSION, ULONG) { return FALSE; }
BOOL bMPHookTestAndClearStatus(PHW_DEVICE_EXTENSION) { return FALSE; }


}  // extern "C"
