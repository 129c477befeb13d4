// The device of a chip and its clients.
#include "cmm_device.h"

CMM_CLIENT* CMM_DiagnosticClient(const CMM_DEVICE* pDevice) {
  if (!pDevice || !pDevice->pClients) return nullptr;
  const CMM_CLIENT_LIST* l = pDevice->pClients;
  if (l->apCurrent[0]) return l->apCurrent[0];
  if (l->apCurrent[1]) return l->apCurrent[1];
  return l->apPrevious[0];
}
