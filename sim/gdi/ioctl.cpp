// Requests to a miniport. As the video port does for buffered requests, the engine builds one system
// buffer of max(input, output) bytes, copies the input in, lets the miniport answer in place, and copies
// the answered bytes (never more than the output holds) back out, on success and on ERROR_MORE_DATA.
#include <cstring>
#include <vector>

#include "gdi/state.h"

using namespace sim::gdi;

extern "C" {

DWORD EngDeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                         LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned) {
  const char* service = "EngDeviceIoControl";
  if (!lpBytesReturned) ContractBreak(service, "no place for the returned size");
  *lpBytesReturned = 0;
  if ((nInBufferSize && !lpInBuffer) || (nOutBufferSize && !lpOutBuffer)) {
    Refuse(service, "a buffer size without a buffer");
    return static_cast<DWORD>(ERROR_INVALID_PARAMETER);
  }
  IoctlTarget target;
  {
    auto& s = S();
    std::lock_guard lk(s.mu);
    auto it = s.ioctl_targets.find(hDevice);
    if (it == s.ioctl_targets.end()) {
      RefuseLocked(s, service, HandleText(hDevice) + " is not a miniport device");
      return static_cast<DWORD>(ERROR_INVALID_HANDLE);
    }
    target = it->second;
  }
  std::vector<BYTE> system(std::max(nInBufferSize, nOutBufferSize));
  if (nInBufferSize) std::memcpy(system.data(), lpInBuffer, nInBufferSize);
  IoctlResult r = target(dwIoControlCode, system.empty() ? nullptr : system.data(), nInBufferSize, nOutBufferSize);
  if (r.status != NO_ERROR && r.status != static_cast<DWORD>(ERROR_MORE_DATA)) return r.status;
  ULONG n = std::min<ULONG>(r.information, nOutBufferSize);
  if (n) std::memcpy(lpOutBuffer, system.data(), n);
  *lpBytesReturned = n;
  return r.status;
}

}  // extern "C"
