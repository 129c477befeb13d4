// The multimedia library's interrupt layer: the table of 59 interrupt clients (one per logical source),
// its lists, DPCs and dispatch order, the conversion of a logical source id to its client, registration
// through interrupt requests, the enable masks, the auxiliary sources and the interrupt service.
#include <cstring>

#include "inc/mmlib.h"
#include "mmlib/mm_internal.h"
#include "win/ke.h"
#include "win/mm.h"
#include "win/ob.h"
#include "win/video.h"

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

static_assert(kSources[MM_INTERRUPT_SOURCE_SLOTS - 1].group == 0 && kSources[MM_INTERRUPT_SOURCE_SLOTS - 1].bit == 0x40000,
              "a row for every client, the last one that of 0x40000001");

// The status bit that a stale interrupt may have left set before the table existed.
constexpr ULONG kStaleStatusBit = 0x10;
// Register 788's trigger of the auxiliary source.
constexpr ULONG kAuxTriggerBit = 0x100000;

constexpr ULONG LogicalId(ULONG index) {
  return (index / kBitsPerGroup) << kBitsPerGroup | 1u << (index % kBitsPerGroup);
}

MM_CONTEXT* InterruptContextOf(PVOID p) { return static_cast<MM_CONTEXT*>(p); }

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
  std::memset(list->calling, 0, sizeof list->calling);
  std::memset(list->callingThread, 0, sizeof list->callingThread);
  KeInitializeSpinLock(&list->lock);
}

bool ServedBy(ULONG index, ULONG group, ULONG pending) {
  const SourceRow& row = kSources[index];
  return row.group == group && (row.bit & pending) != 0;
}

// One call a list walk owes a client: its callback, its context and the record it gets.
struct NodeCall {
  PFN_MM_INTERRUPT_CALLBACK callback;
  PVOID context;
  MM_CALLBACK_RECORD record;
};

// Takes the calls of the used nodes of one interrupt-time list, from its head up to the first free node:
// each node's call count moves on and a call-once node is marked done.
ULONG CollectList(const MM_INTERRUPT_CLIENT* client, MM_INTERRUPT_LIST* list, NodeCall (&calls)[MM_LIST_NODES]) {
  ULONG count = 0;
  MM_INTERRUPT_NODE* node = list->head;
  for (ULONG n = 0; n < MM_LIST_NODES && node && node != list->firstFree; ++n, node = node->next) {
    if (!node->callback || node->done) continue;
    calls[count++] = NodeCall{node->callback, node->context, {client->sourceId, node->callCount, node->handle}};
    node->callCount++;
    if (node->mode != MM_NODE_MODE_EVERY_TIME) node->done = 1;
  }
  return count;
}

void MakeCalls(NodeCall (&calls)[MM_LIST_NODES], ULONG count) {
  for (ULONG i = 0; i < count; ++i) calls[i].callback(calls[i].context, &calls[i].record);
}

// The interrupt-time lists of a client, called inside the interrupt service (the list changes run
// synchronized with it, so it never sees a half-changed list).
void WalkInterruptLists(MM_INTERRUPT_CLIENT* client) {
  for (ULONG l = 0; l < MM_FIRST_DPC_LIST; ++l) {
    NodeCall calls[MM_LIST_NODES];
    MakeCalls(calls, CollectList(client, &client->lists[l], calls));
  }
}

// DeferredContext: the register group; arguments: the library context and the pending bits.
void vMMSlotDpc(PKDPC, PVOID group, PVOID context, PVOID pending) {
  MM_CONTEXT* mm = InterruptContextOf(context);
  if (!mm) return;
  mmlib::vMMRunSlotCallbacks(mm, static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(group)),
                             static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(pending)));
}

// One walk of a DPC-time list: the nodes in use when it began, each called in turn unless it left
// meanwhile. Each step runs under the list's lock (bMMSyncClientCallback in its direct form); the calls
// are made with the lock let go, so that a client may register or unregister from its callback, and
// each call is marked in progress so that an unregistration on another thread waits for it to end.
struct ListWalk {
  MM_INTERRUPT_CLIENT* client;
  MM_INTERRUPT_LIST* list;
  PVOID thread;
  MM_INTERRUPT_NODE* nodes[MM_LIST_NODES];
  ULONG handles[MM_LIST_NODES];
  ULONG count;
  ULONG next;
  ULONG walker;  // the list's in-progress entry this walk holds (MM_LIST_WALKERS: none)
  NodeCall call;
};

bool InUse(const MM_INTERRUPT_LIST& list, const MM_INTERRUPT_NODE* node) {
  const MM_INTERRUPT_NODE* n = list.head;
  for (ULONG i = 0; i < MM_LIST_NODES && n && n != list.firstFree; ++i, n = n->next)
    if (n == node) return true;
  return false;
}

BOOLEAN BeginWalk(PVOID p) {
  auto* w = static_cast<ListWalk*>(p);
  w->count = w->next = 0;
  MM_INTERRUPT_NODE* node = w->list->head;
  for (ULONG n = 0; n < MM_LIST_NODES && node && node != w->list->firstFree; ++n, node = node->next) {
    w->nodes[w->count] = node;
    w->handles[w->count++] = node->handle;
  }
  return w->count != 0;
}

// Takes the call of the walk's next node that is still registered and due, and marks it in progress.
BOOLEAN TakeCall(PVOID p) {
  auto* w = static_cast<ListWalk*>(p);
  MM_INTERRUPT_LIST& list = *w->list;
  while (w->next < w->count) {
    const ULONG i = w->next++;
    MM_INTERRUPT_NODE* node = w->nodes[i];
    if (!InUse(list, node) || node->handle != w->handles[i] || !node->callback || node->done) continue;
    w->call = NodeCall{node->callback, node->context, {w->client->sourceId, node->callCount, node->handle}};
    node->callCount++;
    if (node->mode != MM_NODE_MODE_EVERY_TIME) node->done = 1;
    // One entry per list DPC of the group: a walk always finds its own.
    w->walker = MM_LIST_WALKERS;
    for (ULONG k = 0; k < MM_LIST_WALKERS && w->walker == MM_LIST_WALKERS; ++k)
      if (!list.calling[k]) w->walker = k;
    if (w->walker < MM_LIST_WALKERS) {
      list.calling[w->walker] = node;
      list.callingThread[w->walker] = w->thread;
    }
    return TRUE;
  }
  return FALSE;
}

BOOLEAN EndCall(PVOID p) {
  auto* w = static_cast<ListWalk*>(p);
  if (w->walker < MM_LIST_WALKERS) {
    w->list->calling[w->walker] = nullptr;
    w->list->callingThread[w->walker] = nullptr;
  }
  return TRUE;
}

// Walks the DPC-time lists of every pending client, highest priority first.
void vMMListDpc(PKDPC, PVOID group, PVOID context, PVOID pending) {
  MM_CONTEXT* mm = InterruptContextOf(context);
  if (!mm) return;
  const auto g = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(group));
  const auto bits = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(pending));
  for (ULONG i = 0; i < MM_INTERRUPT_SOURCE_SLOTS; ++i) {
    if (!ServedBy(i, g, bits)) continue;
    MM_INTERRUPT_CLIENT& client = mm->clients[i];
    for (ULONG l = MM_FIRST_DPC_LIST; l < MM_CLIENT_LISTS; ++l) {
      ListWalk walk{};
      walk.client = &client;
      walk.list = &client.lists[l];
      walk.thread = PsGetCurrentThread();
      MM_SYNC_RECORD r{mm, &walk, BeginWalk, 0, MMINT_KIND_DPC, MM_CLIENT_LISTS - l, i, TRUE};
      if (!bMMSyncClientCallback(&r)) continue;
      for (r.routine = TakeCall; bMMSyncClientCallback(&r); r.routine = TakeCall) {
        walk.call.callback(walk.call.context, &walk.call.record);
        r.routine = EndCall;
        bMMSyncClientCallback(&r);
      }
    }
  }
}

void vMMSpareDpc(PKDPC, PVOID, PVOID, PVOID) {}

// ---- registers ----

bool HasHardware(const MM_CONTEXT* mm) { return mm->attached && mm->registers; }

ULONG ReadReg(MM_CONTEXT* mm, ULONG index) {
  return READ_REGISTER_ULONG(static_cast<volatile ULONG*>(mm->registers) + index);
}
void WriteReg(MM_CONTEXT* mm, ULONG index, ULONG value) {
  WRITE_REGISTER_ULONG(static_cast<volatile ULONG*>(mm->registers) + index, value);
}
void UpdateReg(MM_CONTEXT* mm, ULONG index, ULONG clear, ULONG set) {
  WriteReg(mm, index, (ReadReg(mm, index) & ~clear) | set);
}

// A new enable value: the bits that change and are pending are acknowledged first, so that a source
// switched on does not fire for something stale and one switched off leaves nothing behind.
void WriteEnable(MM_CONTEXT* mm, ULONG group, ULONG value) {
  const ULONG old = ReadReg(mm, MM_IRQ_ENABLE_REGISTER[group]);
  const ULONG stale = (old ^ value) & ReadReg(mm, MM_IRQ_STATUS_REGISTER[group]);
  if (stale) WriteReg(mm, MM_IRQ_STATUS_REGISTER[group], stale);
  WriteReg(mm, MM_IRQ_ENABLE_REGISTER[group], value);
}

// ---- the auxiliary sources (registers 182, 100, 102, 788) ----

void ArmAux(MM_CONTEXT* mm, ULONG source) {
  if (source != MM_SOURCE_AUX || !HasHardware(mm)) return;
  UpdateReg(mm, MM_REG_AUX_MASK, MM_AUX_STATUS_BIT, 0);
  UpdateReg(mm, MM_REG_AUX_CONTROL, 1, 0);
  mmlib::ModifyHostStatus(mm, 0, kAuxTriggerBit);
  const ULONG enable = ReadReg(mm, MM_IRQ_ENABLE_REGISTER[0]);
  if (!(enable & MM_AUX_STATUS_BIT)) WriteEnable(mm, 0, enable | MM_AUX_STATUS_BIT);
}

void AckAux(MM_CONTEXT* mm) {
  if (HasHardware(mm)) mmlib::ModifyHostStatus(mm, kAuxTriggerBit, 0);
}

void DisarmAux(MM_CONTEXT* mm, ULONG source) {
  if (source == MM_SOURCE_AUX) AckAux(mm);
}

void ArmAux2(MM_CONTEXT* mm, ULONG source) {
  if (source != MM_SOURCE_AUX2 || !HasHardware(mm)) return;
  UpdateReg(mm, MM_REG_AUX2_GATE, 0x20000, 0);
  UpdateReg(mm, MM_REG_AUX_CONTROL, 0, 2);
}

void DisarmAux2(MM_CONTEXT* mm, ULONG source) {
  if (source != MM_SOURCE_AUX2 || !HasHardware(mm)) return;
  UpdateReg(mm, MM_REG_AUX_CONTROL, 2, 0);
  UpdateReg(mm, MM_REG_AUX2_GATE, 0, 0x20000);
}

// ---- enable masks ----

struct EnableChange {
  MM_CONTEXT* mm;
  ULONG index;
  bool enable;
  bool requestPath;  // else an internal registration
};

bool PathInUse(const MM_INTERRUPT_CLIENT& client, bool requestPath) {
  if (!requestPath) {
    for (const MM_INTERRUPT_SLOT& slot : client.slots)
      if (slot.callback) return true;
    return false;
  }
  for (const MM_INTERRUPT_LIST& list : client.lists)
    if (list.head != list.firstFree) return true;
  return false;
}

BOOLEAN ChangeEnable(PVOID raw) {
  auto* c = static_cast<EnableChange*>(raw);
  MM_CONTEXT* mm = c->mm;
  MM_INTERRUPT_CLIENT& client = mm->clients[c->index];
  const SourceRow& row = kSources[c->index];
  ULONG* dpcMask = c->requestPath ? mm->dpcListMask : mm->dpcSlotMask;
  const bool auxHeld = row.bit == MM_AUX_STATUS_BIT && mm->auxCount > 0;
  // Both paths share the enable count of the source, but each keeps its own DPC bit: a slot added to a
  // source that a request already enabled must still get its DPC, and the bit of a path goes only
  // when that path has no registration left on the source.
  if (c->enable) {
    client.enableCount++;
    dpcMask[row.group] |= row.bit;
  } else {
    if (client.enableCount > 0) --client.enableCount;
    if (!PathInUse(client, c->requestPath) && !(c->requestPath && auxHeld)) dpcMask[row.group] &= ~row.bit;
  }
  if (!HasHardware(mm)) return TRUE;
  if (c->enable) {
    mm->activeMask[row.group] |= row.bit;
    const ULONG enable = ReadReg(mm, MM_IRQ_ENABLE_REGISTER[row.group]);
    if ((enable & row.bit) != row.bit) WriteEnable(mm, row.group, enable | row.bit);
  } else if (client.enableCount == 0 && !auxHeld) {
    mm->activeMask[row.group] &= ~row.bit;
    WriteEnable(mm, row.group, ReadReg(mm, MM_IRQ_ENABLE_REGISTER[row.group]) & ~row.bit);
  }
  return TRUE;
}

// Runs a change of the table or the enable masks synchronized with the interrupt service of the adapter.
void RunSynchronized(MM_CONTEXT* mm, PMINIPORT_SYNCHRONIZE_ROUTINE routine, PVOID context) {
  mmlib::Synchronized(mm, routine, context, VpHighPriority);
}

void SetEnabled(MM_CONTEXT* mm, ULONG index, bool enable, bool requestPath = true) {
  EnableChange change{mm, index, enable, requestPath};
  RunSynchronized(mm, ChangeEnable, &change);
}

// Delivery is on while some source is active.
void UpdateDelivery(MM_CONTEXT* mm) {
  const ULONG want = (mm->activeMask[0] | mm->activeMask[1]) ? 1 : 0;
  if (mm->deliveryOn != want) bMPToggleValue(mm->extension, 1, &mm->deliveryOn);
}

// ---- lists ----

ULONG ListIndex(ULONG kind, ULONG priority) {
  return (kind == MMINT_KIND_INTERRUPT ? 0 : MM_FIRST_DPC_LIST) + (3 - priority);
}

MM_INTERRUPT_NODE* FindCallback(MM_INTERRUPT_LIST& list, PFN_MM_INTERRUPT_CALLBACK callback) {
  MM_INTERRUPT_NODE* node = list.head;
  for (ULONG n = 0; n < MM_LIST_NODES && node && node != list.firstFree; ++n, node = node->next)
    if (node->callback == callback) return node;
  return nullptr;
}

void ClearNode(MM_INTERRUPT_NODE* node) {
  node->kind = 0;
  node->callback = nullptr;
  node->handle = 0;
  node->context = nullptr;
  node->callCount = 0;
  node->mode = MM_NODE_MODE_UNUSED;
  node->done = 0;
}

// Takes a used node out of its place and puts it, cleared, behind the last node (the free part).
void FreeNode(MM_INTERRUPT_LIST& list, MM_INTERRUPT_NODE* node) {
  if (node->next) {
    if (list.firstFree == node) list.firstFree = node->next;
    if (node->previous) node->previous->next = node->next; else list.head = node->next;
    node->next->previous = node->previous;
    node->previous = list.last;
    node->next = nullptr;
    list.last->next = node;
    list.last = node;
  }
  if (!list.firstFree) list.firstFree = node;
  ClearNode(node);
}

// A handle for a new registration, taken only where one is made: a registration that joins another one or
// is refused leaves the counter where it was. Called inside the adapter's interrupt synchronization,
// which serializes every change of the table.
ULONG NextHandle(MM_CONTEXT* mm) {
  mm->handleCounter = mm->handleCounter == 0xFFFFFFFF ? MM_FIRST_HANDLE_SEED + 1 : mm->handleCounter + 1;
  return mm->handleCounter;
}

struct ListChange {
  MM_CONTEXT* mm;
  MM_INTERRUPT_CLIENT* client;
  const MM_INTERRUPT_REQUEST* request;
  ULONG handle;   // register: out, the registration's handle; unregister: the handle to remove
  ULONG result;
  bool joined;    // register: the nodes joined a registration already there (its handle), enabling nothing
  ULONG removed;  // unregister: nodes removed
  MM_INTERRUPT_NODE* removedNodes[MM_CLIENT_LISTS * MM_LIST_NODES];
};

// Adds the request's nodes (interrupt-time then DPC-time for kind 3). A callback already in its list is
// reused with its handle; nodes of one registration share one handle. A node added beside a reused one
// takes the reused node's handle: it joins that registration, which enabled the source once and leaves
// with all of its nodes at one unregistration, so the source's enable count stays balanced.
BOOLEAN AddNodes(PVOID raw) {
  auto* c = static_cast<ListChange*>(raw);
  const MM_INTERRUPT_REQUEST* r = c->request;
  const ULONG kinds[2] = {MMINT_KIND_INTERRUPT, MMINT_KIND_DPC};
  MM_INTERRUPT_LIST* lists[2] = {};
  MM_INTERRUPT_NODE* existing[2] = {};
  PFN_MM_INTERRUPT_CALLBACK callbacks[2] = {r->interruptCallback, r->dpcCallback};
  ULONG handle = 0;
  for (ULONG k = 0; k < 2; ++k) {
    if (!(r->kind & kinds[k])) continue;
    lists[k] = &c->client->lists[ListIndex(kinds[k], r->priority)];
    existing[k] = FindCallback(*lists[k], callbacks[k]);
    if (existing[k] && !handle) handle = existing[k]->handle;
    if (!existing[k] && !lists[k]->firstFree) {
      c->result = MMINT_RESULT_REFUSED;  // nothing is added when one of the lists is full
      return TRUE;
    }
  }
  c->joined = handle != 0;
  if (!handle) handle = NextHandle(c->mm);
  for (ULONG k = 0; k < 2; ++k) {
    if (!lists[k] || existing[k]) continue;
    MM_INTERRUPT_NODE* node = lists[k]->firstFree;
    node->kind = kinds[k];
    node->callback = callbacks[k];
    node->handle = handle;
    node->context = r->context;
    node->callCount = 1;
    node->mode = r->mode;
    node->done = 0;
    lists[k]->firstFree = node->next;
  }
  c->handle = handle;
  c->result = MMINT_RESULT_DONE;
  return TRUE;
}

BOOLEAN RemoveNodes(PVOID raw) {
  auto* c = static_cast<ListChange*>(raw);
  for (MM_INTERRUPT_LIST& list : c->client->lists) {
    for (ULONG pass = 0; pass < MM_LIST_NODES; ++pass) {
      MM_INTERRUPT_NODE* node = list.head;
      MM_INTERRUPT_NODE* hit = nullptr;
      for (ULONG n = 0; n < MM_LIST_NODES && node && node != list.firstFree; ++n, node = node->next)
        if (node->handle == c->handle) {
          hit = node;
          break;
        }
      if (!hit) break;
      FreeNode(list, hit);
      c->removedNodes[c->removed++] = hit;
    }
  }
  return TRUE;
}

// A list change runs under the locks of the client's DPC-time lists (taken in list order), which the
// list DPC walks under, and synchronized with the interrupt service, which walks the interrupt-time
// lists: neither ever sees a half-changed list.
void ChangeLists(MM_CONTEXT* mm, PMINIPORT_SYNCHRONIZE_ROUTINE routine, ListChange* change) {
  MM_INTERRUPT_LIST* lists = change->client->lists;
  KIRQL old[MM_CLIENT_LISTS] = {};
  for (ULONG l = MM_FIRST_DPC_LIST; l < MM_CLIENT_LISTS; ++l) KeAcquireSpinLock(&lists[l].lock, &old[l]);
  RunSynchronized(mm, routine, change);
  for (ULONG l = MM_CLIENT_LISTS; l-- > MM_FIRST_DPC_LIST;) KeReleaseSpinLock(&lists[l].lock, old[l]);
}

// After an unregistration: a call of one of its nodes that another thread is making (a list DPC on
// another processor) is waited for, so that the client is never called once it has left. A call the
// unregistering thread is making itself (a client leaving from its own callback) is not.
void WaitForCallsOf(MM_INTERRUPT_CLIENT* client, const ListChange& change) {
  const PVOID me = PsGetCurrentThread();
  for (ULONG l = MM_FIRST_DPC_LIST; l < MM_CLIENT_LISTS; ++l) {
    MM_INTERRUPT_LIST& list = client->lists[l];
    for (;;) {
      bool busy = false;
      KIRQL old;
      KeAcquireSpinLock(&list.lock, &old);
      for (ULONG k = 0; k < MM_LIST_WALKERS; ++k) {
        if (!list.calling[k] || list.callingThread[k] == me) continue;
        for (ULONG n = 0; n < change.removed; ++n) busy |= list.calling[k] == change.removedNodes[n];
      }
      KeReleaseSpinLock(&list.lock, old);
      if (!busy) break;
      KeYieldProcessor();
    }
  }
}

bool OneBit(ULONG v) { return v && !(v & (v - 1)); }

ULONG Register(MM_CONTEXT* mm, MM_INTERRUPT_REQUEST* r, ULONG source, bool aux) {
  const ULONG index = ulMMSourceToClientIndex(source);
  if (index == MM_NO_CLIENT_INDEX) return MMINT_RESULT_BAD_SOURCE;
  if (r->size != MM_INTERRUPT_REQUEST_SIZE) return MMINT_RESULT_INVALID;
  if (!OneBit(r->flags & 0xFF)) return MMINT_RESULT_BAD_FLAGS;
  if (kSources[index].group == kNotPresent) return MMINT_RESULT_NOT_PRESENT;
  if (r->kind < MMINT_KIND_INTERRUPT || r->kind > MMINT_KIND_BOTH) return MMINT_RESULT_BAD_FLAGS;
  if (((r->kind & MMINT_KIND_INTERRUPT) && !r->interruptCallback) || ((r->kind & MMINT_KIND_DPC) && !r->dpcCallback))
    return MMINT_RESULT_NO_CALLBACK;
  if (r->mode < 1 || r->mode > 3 || r->priority < 1 || r->priority > 3) return MMINT_RESULT_BAD_FLAGS;

  ListChange change{mm, &mm->clients[index], r, 0, MMINT_RESULT_INVALID, false, 0, {}};
  ChangeLists(mm, AddNodes, &change);
  if (change.result != MMINT_RESULT_DONE) return change.result;
  r->handle = change.handle;
  if (aux && source == MM_SOURCE_AUX) {
    // Counted once per registration: its one unregistration takes the count back.
    if (!change.joined) mm->auxCount++;
    ArmAux(mm, source);
  } else {
    ArmAux2(mm, source);
  }
  if (!change.joined) {
    const SourceRow& row = kSources[index];
    if ((r->flags & MMINT_FLAG_ACK_STALE) && HasHardware(mm) &&
        (ReadReg(mm, MM_IRQ_ENABLE_REGISTER[row.group]) & row.bit) == row.bit)
      WriteReg(mm, MM_IRQ_STATUS_REGISTER[row.group], row.bit);
    SetEnabled(mm, index, true);
    UpdateDelivery(mm);
  }
  return MMINT_RESULT_DONE;
}

ULONG Unregister(MM_CONTEXT* mm, MM_INTERRUPT_REQUEST* r, ULONG source, bool aux, ULONG* status) {
  const ULONG index = ulMMSourceToClientIndex(source);
  if (index == MM_NO_CLIENT_INDEX) return MMINT_RESULT_BAD_SOURCE;
  ListChange change{mm, &mm->clients[index], r, r->handle, MMINT_RESULT_DONE, false, 0, {}};
  if (r->handle) ChangeLists(mm, RemoveNodes, &change);
  if (!change.removed) {
    *status = MM_STATUS_NOT_FOUND;
    return MMINT_RESULT_INVALID;
  }
  WaitForCallsOf(change.client, change);
  if (aux && source == MM_SOURCE_AUX) {
    if (mm->auxCount) mm->auxCount--;
    DisarmAux(mm, source);
  } else {
    DisarmAux2(mm, source);
  }
  SetEnabled(mm, index, false);
  UpdateDelivery(mm);
  r->handle = 0;
  return MMINT_RESULT_DONE;
}

// ---- internal registrations (slots) ----

struct SlotChange {
  MM_CONTEXT* mm;
  MM_INTERRUPT_CLIENT* client;
  const MM_INTERRUPT_SLOT_REQUEST* request;
  ULONG handle;  // register: out, the slot's handle; unregister: the one to drop
  ULONG result;
  bool reused;
};

// Reuses a slot holding the same callback, else fills the first empty one.
BOOLEAN AddSlot(PVOID raw) {
  auto* c = static_cast<SlotChange*>(raw);
  MM_INTERRUPT_SLOT* empty = nullptr;
  for (MM_INTERRUPT_SLOT& slot : c->client->slots) {
    if (slot.callback == c->request->callback) {
      c->handle = slot.handle;
      c->reused = true;
      c->result = MMINT_RESULT_DONE;
      return TRUE;
    }
    if (!slot.callback && !empty) empty = &slot;
  }
  if (!empty) {
    c->result = MMINT_RESULT_REFUSED;
    return TRUE;
  }
  empty->kind = c->request->kind;
  empty->callback = c->request->callback;
  c->handle = NextHandle(c->mm);
  empty->handle = c->handle;
  empty->context = c->request->context;
  empty->callCount = 0;
  c->result = MMINT_RESULT_DONE;
  return TRUE;
}

BOOLEAN RemoveSlot(PVOID raw) {
  auto* c = static_cast<SlotChange*>(raw);
  c->result = MMINT_RESULT_INVALID;
  for (MM_INTERRUPT_SLOT& slot : c->client->slots)
    if (slot.callback && slot.handle == c->handle) {
      std::memset(&slot, 0, sizeof slot);
      c->result = MMINT_RESULT_DONE;
      return TRUE;
    }
  return TRUE;
}

ULONG RegisterSlot(MM_CONTEXT* mm, MM_INTERRUPT_SLOT_REQUEST* r) {
  const ULONG index = ulMMSourceToClientIndex(r->sourceId);
  if (index == MM_NO_CLIENT_INDEX) return MMINT_RESULT_BAD_SOURCE;
  if (kSources[index].group == kNotPresent) return MMINT_RESULT_NOT_PRESENT;
  if (!r->callback || !(r->kind & 3)) return MMINT_RESULT_NO_CALLBACK;
  SlotChange change{mm, &mm->clients[index], r, 0, MMINT_RESULT_INVALID, false};
  RunSynchronized(mm, AddSlot, &change);
  if (change.result != MMINT_RESULT_DONE) return change.result;
  r->handle = change.handle;
  if (!change.reused) {
    if (r->sourceId == MM_SOURCE_AUX) mm->auxCount++;
    SetEnabled(mm, index, true, false);
    UpdateDelivery(mm);
    ArmAux(mm, r->sourceId);
  }
  return MMINT_RESULT_DONE;
}

ULONG UnregisterSlot(MM_CONTEXT* mm, MM_INTERRUPT_SLOT_REQUEST* r, ULONG* status) {
  const ULONG index = ulMMSourceToClientIndex(r->sourceId);
  if (index == MM_NO_CLIENT_INDEX) return MMINT_RESULT_BAD_SOURCE;
  SlotChange change{mm, &mm->clients[index], r, r->handle, MMINT_RESULT_INVALID, false};
  if (r->handle) RunSynchronized(mm, RemoveSlot, &change);
  if (change.result != MMINT_RESULT_DONE) {
    *status = MM_STATUS_NOT_FOUND;
    return MMINT_RESULT_INVALID;
  }
  if (r->sourceId == MM_SOURCE_AUX && mm->auxCount) mm->auxCount--;
  SetEnabled(mm, index, false, false);
  UpdateDelivery(mm);
  DisarmAux(mm, r->sourceId);
  r->handle = 0;
  return MMINT_RESULT_DONE;
}

// The list lock a sync record names; null when the record names no list.
KSPIN_LOCK* SyncLock(MM_CONTEXT* mm, const MM_SYNC_RECORD* r) {
  if (r->lock == MMSYNC_TABLE_LOCK) return &mm->tableLock;
  if (r->client >= MM_INTERRUPT_SOURCE_SLOTS || r->priority < 1 || r->priority > 3) return nullptr;
  if (r->kind != MMINT_KIND_INTERRUPT && r->kind != MMINT_KIND_DPC) return nullptr;
  return &mm->clients[r->client].lists[ListIndex(r->kind, r->priority)].lock;
}

constexpr ULONG kWindows2000 = 0x500;

}  // namespace

namespace mmlib {

bool bMMSourcePhysical(ULONG source, ULONG* group, ULONG* bit) {
  const ULONG index = ulMMSourceToClientIndex(source);
  if (index >= MM_INTERRUPT_SOURCE_SLOTS || kSources[index].group == kNotPresent) return false;
  *group = kSources[index].group;
  *bit = kSources[index].bit;
  return true;
}

void vMMRunSlotCallbacks(MM_CONTEXT* mm, ULONG group, ULONG pending) {
  for (ULONG i = 0; i < MM_INTERRUPT_SOURCE_SLOTS; ++i) {
    if (!ServedBy(i, group, pending)) continue;
    MM_INTERRUPT_CLIENT& client = mm->clients[i];
    for (MM_INTERRUPT_SLOT& slot : client.slots) {
      if (!slot.callback) continue;
      slot.callCount++;
      MM_CALLBACK_RECORD record{client.sourceId, slot.callCount, slot.handle};
      slot.callback(slot.context, &record);
    }
  }
}

}  // namespace mmlib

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
  MM_CONTEXT* mm = InterruptContextOf(context);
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

ULONG ulMMInterruptControl(PVOID context, MM_INTERRUPT_REQUEST* r) {
  MM_CONTEXT* mm = InterruptContextOf(context);
  if (!mm || !r) return MM_STATUS_INVALID_PARAMETER;
  if (mm->flags & (MMF_ALL | MMF_INTERRUPTS)) {
    r->result = MMINT_RESULT_LIBRARY_OFF;
    return 0;
  }
  const ULONG request = r->request;
  const ULONG source = r->sourceId;
  bool aux = false;
  if (request == MMINT_REGISTER || request == MMINT_UNREGISTER || request == MMINT_TRIGGER) {
    aux = (r->flags & MMINT_FLAG_AUX) != 0;
    r->flags &= ~MMINT_FLAG_AUX;
  }
  if (request < MMINT_REGISTER || request > MMINT_TRIGGER) {
    r->result = MMINT_RESULT_INVALID;
    return MM_STATUS_INVALID_REQUEST;
  }
  ULONG status = 0;
  switch (request) {
    case MMINT_REGISTER:
      r->result = Register(mm, r, source, aux);
      r->sourceId = source;
      break;
    case MMINT_UNREGISTER:
      r->result = Unregister(mm, r, source, aux, &status);
      r->sourceId = source;
      break;
    case MMINT_TRIGGER:
      ArmAux(mm, source);
      ArmAux2(mm, source);
      r->result = MMINT_RESULT_DONE;
      break;
    case MMINT_QUERY_SOURCES:
    case MMINT_QUERY_SOURCES + 1:
    case MMINT_QUERY_SOURCES + 2:
      r->sourceId = mm->availableMask[request - MMINT_QUERY_SOURCES];
      r->result = MMINT_RESULT_DONE;
      break;
    default:
      r->sourceId = 0;
      r->result = MMINT_RESULT_DONE;
      break;
  }
  return status;
}

BOOLEAN bMMInterruptService(PVOID context) {
  MM_CONTEXT* mm = InterruptContextOf(context);
  if (!mm || !HasHardware(mm)) return FALSE;
  ULONG pending[MM_IRQ_GROUPS] = {};
  bool handled = false;
  for (ULONG g = 0; g < MM_IRQ_GROUPS; ++g) {
    if (!mm->activeMask[g]) continue;
    const ULONG status = ReadReg(mm, MM_IRQ_STATUS_REGISTER[g]);
    // A chip that no longer answers reads all ones everywhere: nothing of it is pending.
    if (status == 0xFFFFFFFF && ReadReg(mm, MM_REG_CHIP_ALIVE) == 0xFFFFFFFF) continue;
    pending[g] = mm->activeMask[g] & ReadReg(mm, MM_IRQ_ENABLE_REGISTER[g]) & status;
    if (!pending[g]) continue;
    // The auxiliary source is acknowledged at its trigger register; the others at the status register.
    ULONG ack = pending[g];
    if (g == 0 && (ack & MM_AUX_STATUS_BIT)) {
      AckAux(mm);
      ack &= ~MM_AUX_STATUS_BIT;
    }
    if (ack) WriteReg(mm, MM_IRQ_STATUS_REGISTER[g], ack);
    handled = true;
  }
  if (!handled) return FALSE;
  for (ULONG g = 0; g < MM_IRQ_GROUPS; ++g) {
    if (!pending[g]) continue;
    for (ULONG i : mm->dispatchOrder) {
      if (i >= MM_INTERRUPT_SOURCE_SLOTS || !ServedBy(i, g, pending[g])) continue;
      WalkInterruptLists(&mm->clients[i]);
    }
    const auto arg = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(pending[g]));
    if (mm->dpcListMask[g] & pending[g])
      for (KDPC& dpc : mm->dpcListSet[g])
        if (KeInsertQueueDpc(&dpc, mm, arg)) break;
    if (mm->dpcSlotMask[g] & pending[g])
      for (KDPC& dpc : mm->dpcSlotSet[g])
        if (KeInsertQueueDpc(&dpc, mm, arg)) break;
  }
  return TRUE;
}

BOOLEAN bMMInterrupt(PVOID context) {
  MM_CONTEXT* mm = InterruptContextOf(context);
  if (!mm || (mm->flags & (MMF_ALL | MMF_INTERRUPTS))) return FALSE;
  return bMMInterruptService(mm);
}

}  // extern "C"

extern "C" {

ULONG ulMMSlotControl(PVOID context, MM_INTERRUPT_SLOT_REQUEST* r) {
  MM_CONTEXT* mm = InterruptContextOf(context);
  if (!mm || !r) return MM_STATUS_INVALID_PARAMETER;
  if (mm->flags & (MMF_ALL | MMF_INTERRUPTS)) {
    r->result = MMINT_RESULT_LIBRARY_OFF;
    return 0;
  }
  ULONG status = 0;
  switch (r->request) {
    case MMINT_REGISTER:
      r->result = RegisterSlot(mm, r);
      break;
    case MMINT_UNREGISTER:
      r->result = UnregisterSlot(mm, r, &status);
      break;
    case MMSLOT_QUERY_GROUP0:
    case MMSLOT_QUERY_GROUP1:
      r->sourceId = mm->availableMask[r->request - MMSLOT_QUERY_GROUP0];
      r->result = MMINT_RESULT_DONE;
      break;
    case MMINT_TRIGGER:
      ArmAux(mm, r->sourceId);
      r->result = MMINT_RESULT_DONE;
      break;
    default:
      r->result = MMINT_RESULT_INVALID;
      status = MM_STATUS_INVALID_REQUEST;
      break;
  }
  return status;
}

BOOLEAN bMMSyncClientCallback(MM_SYNC_RECORD* r) {
  if (!r || !r->context || !r->routine) return FALSE;
  MM_CONTEXT* mm = InterruptContextOf(r->context);
  KSPIN_LOCK* lock = SyncLock(mm, r);
  if (!lock) return FALSE;
  const KIRQL irql = mm->osVersion == kWindows2000 ? KeGetCurrentIrql() : VideoPortGetCurrentIrql();
  if (irql != PASSIVE_LEVEL && irql != DISPATCH_LEVEL) return FALSE;
  KIRQL old = irql;
  if (irql == PASSIVE_LEVEL)
    KeAcquireSpinLock(lock, &old);
  else
    KeAcquireSpinLockAtDpcLevel(lock);
  BOOLEAN result;
  if (r->direct || !mm->extension)
    result = r->routine(r->argument);
  else
    result = VideoPortSynchronizeExecution(mm->extension, VpMediumPriority, r->routine, r->argument);
  if (irql == PASSIVE_LEVEL)
    KeReleaseSpinLock(lock, old);
  else
    KeReleaseSpinLockFromDpcLevel(lock);
  return result;
}

}  // extern "C"
