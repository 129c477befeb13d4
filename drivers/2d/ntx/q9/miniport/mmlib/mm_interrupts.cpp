// The multimedia library's interrupt layer: the table of 59 interrupt clients (one per logical source),
// its lists, DPCs and dispatch order, and the conversion of a logical source id to its client.
// Registration (interrupt requests and internal requests) and the interrupt service are not part of
// the library yet; until they are, no source is ever enabled, so no DPC of this table is queued.
#include <cstring>

#include "inc/mmlib.h"
#include "win/ke.h"
#include "win/mm.h"

namespace {

constexpr ULONG kBitsPerGroup = 29;
constexpr ULONG kNotPresent = 0xFF;

// Where a logical source lives on this hardware: register group and status bit, or not present.
struct SourceRow {
  ULONG group;
  ULONG bit;
};

// Row n is client n, whose logical id is bit (n % 29) of group number n / 29.
constexpr SourceRow kSources[MM_INTERRUPT_SOURCE_SLOTS] = {
    // clients 0..28: logical ids 0x1 .. 0x10000000
    {0, 0x1}, {0, 0x2}, {0, 0x8}, {0, 0x80000000}, {0, 0x20000}, {kNotPresent, 0}, {0, 0x80000},
    {0, 0x1000000}, {1, 0x1}, {1, 0x2}, {1, 0x4}, {1, 0x8}, {1, 0x10}, {1, 0x20}, {1, 0x40}, {1, 0x80},
    {1, 0x100}, {kNotPresent, 0}, {kNotPresent, 0}, {kNotPresent, 0}, {kNotPresent, 0}, {kNotPresent, 0},
    {kNotPresent, 0}, {kNotPresent, 0}, {kNotPresent, 0}, {kNotPresent, 0}, {kNotPresent, 0}, {0, 0x4},
    {0, 0x10},
    // clients 29..57: logical ids 0x20000001 .. 0x30000000
    {0, 0x1000}, {0, 0x2000}, {0, 0x4000}, {0, 0x8000}, {1, 0x200}, {1, 0x400}, {1, 0x800}, {1, 0x1000},
    {0, 0x100}, {0, 0x40000000}, {0, 0x2000000}, {0, 0x20}, {0, 0x40}, {0, 0x80}, {0, 0x200}, {0, 0x400},
    {0, 0x800}, {0, 0x8000000}, {0, 0x10000000}, {0, 0x20000000}, {0, 0x10000}, {kNotPresent, 0},
    {kNotPresent, 0}, {kNotPresent, 0}, {0, 0x1000000}, {kNotPresent, 0}, {kNotPresent, 0}, {kNotPresent, 0},
    {0, 0x100000},
    // client 58: logical id 0x40000001
    {0, 0x40000},
};

// The status bit that a stale interrupt may have left set before the table existed.
constexpr ULONG kStaleStatusBit = 0x10;

constexpr ULONG LogicalId(ULONG index) {
  return (index / kBitsPerGroup) << kBitsPerGroup | 1u << (index % kBitsPerGroup);
}

MM_CONTEXT* Ctx(PVOID p) { return static_cast<MM_CONTEXT*>(p); }

// Three nodes chained in order; all free, so head and first free are the first node.
void BuildList(MM_INTERRUPT_LIST* list) {
  std::memset(list->nodes, 0, sizeof list->nodes);
  for (ULONG n = 0; n < MM_LIST_NODES; ++n) {
    MM_INTERRUPT_NODE& node = list->nodes[n];
    node.mode = MM_NODE_MODE_UNUSED;
    node.previous = n > 0 ? &list->nodes[n - 1] : nullptr;
    node.next = n + 1 < MM_LIST_NODES ? &list->nodes[n + 1] : nullptr;
  }
  list->head = list->firstFree = &list->nodes[0];
  list->last = &list->nodes[MM_LIST_NODES - 1];
  KeInitializeSpinLock(&list->lock);
}

bool ServedBy(ULONG index, ULONG group, ULONG pending) {
  const SourceRow& row = kSources[index];
  return row.group == group && (row.bit & pending) != 0;
}

// Calls the used nodes of one list from its head up to the first free node.
void WalkList(MM_INTERRUPT_CLIENT* client, MM_INTERRUPT_LIST* list) {
  MM_INTERRUPT_NODE* node = list->head;
  for (ULONG n = 0; n < MM_LIST_NODES && node && node != list->firstFree; ++n, node = node->next) {
    if (!node->callback || node->done) continue;
    MM_CALLBACK_RECORD record{client->sourceId, node->callCount, node->handle};
    node->callCount++;
    node->callback(node->context, &record);
    if (node->mode != MM_NODE_MODE_EVERY_TIME) node->done = 1;
  }
}

// DeferredContext: the register group; arguments: the library context and the pending bits.
void vMMSlotDpc(PKDPC, PVOID group, PVOID context, PVOID pending) {
  MM_CONTEXT* mm = Ctx(context);
  if (!mm) return;
  const auto g = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(group));
  const auto bits = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(pending));
  for (ULONG i = 0; i < MM_INTERRUPT_SOURCE_SLOTS; ++i) {
    if (!ServedBy(i, g, bits)) continue;
    MM_INTERRUPT_CLIENT& client = mm->clients[i];
    for (MM_INTERRUPT_SLOT& slot : client.slots) {
      if (!slot.callback) continue;
      slot.callCount++;
      MM_CALLBACK_RECORD record{client.sourceId, slot.callCount, slot.handle};
      slot.callback(slot.context, &record);
    }
  }
}

// Walks the DPC-time lists of every pending client, each under its own list lock.
void vMMListDpc(PKDPC, PVOID group, PVOID context, PVOID pending) {
  MM_CONTEXT* mm = Ctx(context);
  if (!mm) return;
  const auto g = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(group));
  const auto bits = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(pending));
  for (ULONG i = 0; i < MM_INTERRUPT_SOURCE_SLOTS; ++i) {
    if (!ServedBy(i, g, bits)) continue;
    MM_INTERRUPT_CLIENT& client = mm->clients[i];
    for (ULONG l = MM_FIRST_DPC_LIST; l < MM_CLIENT_LISTS; ++l) {
      MM_INTERRUPT_LIST& list = client.lists[l];
      KeAcquireSpinLockAtDpcLevel(&list.lock);
      WalkList(&client, &list);
      KeReleaseSpinLockFromDpcLevel(&list.lock);
    }
  }
}

void vMMSpareDpc(PKDPC, PVOID, PVOID, PVOID) {}

}  // namespace

extern "C" {

ULONG ulMMGetInterruptClientCount() { return MM_INTERRUPT_SOURCE_SLOTS; }

ULONG ulMMSourceToClientIndex(ULONG source) {
  const ULONG bits = source & ((1u << kBitsPerGroup) - 1);
  const ULONG group = source >> kBitsPerGroup;
  if (bits == 0 || (bits & (bits - 1)) != 0) return MM_NO_CLIENT_INDEX;  // exactly one source bit
  ULONG bit = 0;
  while (!(bits & (1u << bit))) ++bit;
  const ULONG index = bit + kBitsPerGroup * group;
  return index < MM_INTERRUPT_SOURCE_SLOTS ? index : MM_NO_CLIENT_INDEX;
}

void vMMInitInterruptClients(PVOID context) {
  MM_CONTEXT* mm = Ctx(context);
  if (!mm) return;
  mm->handleCounter = MM_FIRST_HANDLE_SEED;
  mm->deliveryOn = 0;
  mm->auxCount = 0;
  for (ULONG& mask : mm->availableMask) mask = 0;
  // Every registration is dropped below, so nothing stays enabled or waiting for a DPC either.
  for (ULONG g = 0; g < MM_IRQ_GROUPS; ++g) mm->activeMask[g] = mm->dpcSlotMask[g] = mm->dpcListMask[g] = 0;

  for (ULONG i = 0; i < MM_INTERRUPT_SOURCE_SLOTS; ++i) {
    MM_INTERRUPT_CLIENT& client = mm->clients[i];
    std::memset(client.slots, 0, sizeof client.slots);
    client.enableCount = 0;
    client.sourceId = LogicalId(i);
    if (kSources[i].group != kNotPresent) mm->availableMask[i / kBitsPerGroup] |= client.sourceId;
    for (MM_INTERRUPT_LIST& list : client.lists) BuildList(&list);
  }

  KeInitializeSpinLock(&mm->tableLock);
  KIRQL old;
  KeAcquireSpinLock(&mm->tableLock, &old);
  for (ULONG i = 0; i < MM_INTERRUPT_SOURCE_SLOTS; ++i) mm->dispatchOrder[i] = i;
  KeReleaseSpinLock(&mm->tableLock, old);

  for (ULONG g = 0; g < MM_IRQ_GROUPS; ++g) {
    for (ULONG d = 0; d < MM_DPCS_PER_KIND; ++d) {
      KeInitializeDpc(&mm->dpcSlotSet[g][d], vMMSlotDpc, reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(g)));
      KeInitializeDpc(&mm->dpcListSet[g][d], vMMListDpc, reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(g)));
    }
  }
  KeInitializeDpc(&mm->spareDpc, vMMSpareDpc, nullptr);

  // The register window is only touched once the library found its hardware.
  if (mm->attached && mm->registers)
    WRITE_REGISTER_ULONG(static_cast<volatile ULONG*>(mm->registers) + MM_IRQ_STATUS_REGISTER[0], kStaleStatusBit);
}

}  // extern "C"
