// Processes: the table, the current process of each thread, attaching, and the process queries.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <stdexcept>

#include "nt/bugcheck.h"
#include "nt/clock.h"
#include "nt/cpu.h"
#include "nt/dispatcher.h"
#include "nt/host_threads.h"
#include "nt/kernel.h"
#include "nt/object.h"

namespace sim::nt {

namespace {
std::atomic<std::uint64_t> g_boots{0};
// Can outlive a machine when the host thread does. Reach it through me(), which compares the boot
// number taken from g_boots.
thread_local ThreadState t_state;
const ThreadReset kResetThreadState([] { t_state = ThreadState{}; });

constexpr std::size_t kMaxImageName = 255;
constexpr ULONG_PTR kAttachMagic = 0x41545441434845ull;  // marks a KAPC_STATE filled by a stack attach

bool IsCsrss(const Process& p) {
  static constexpr char kName[] = "CSRSS.EXE";
  if (p.image.size() != sizeof kName - 1) return false;
  for (std::size_t i = 0; i < p.image.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(p.image[i])) != kName[i]) return false;
  return true;
}

// The system process is counted by the kernel handle table instead of its own. Call with the table
// lock held.
ProcessInfo InfoOf(const Processes::Impl& t, const Process& p) {
  return {p.pid, p.parent, p.session, p.image, &p == t.system ? t.kernel_handles.size() : p.handles.size()};
}

std::u16string Widen(const std::string& s) { return {s.begin(), s.end()}; }
}  // namespace

Processes::Impl& Table() { return Kernel::current().processes().impl(); }

// The system process must come first: until system is set, create_process_locked() gives out the
// fixed kSystemPid. The kernel's clock and dispatcher must already exist, since both creations use
// them.
Processes::Impl::Impl(Kernel& kernel) : k(kernel), boot(++g_boots) {
  std::lock_guard lk(mu);
  system = create_process_locked("System", 0, 0);
  create_process_locked("CSRSS.EXE", 0, kSystemPid);
}

Processes::Impl::~Impl() {
  // The machine is going away: whatever is still referenced goes with it.
  for (auto& [body, o] : objects) delete o;
}

// Processes and threads share this counter, and the id of an ended process is not handed out
// again. It steps by 4 and calls Fatal before 32 bits could overflow. Call with mu held.
std::uint32_t Processes::Impl::new_client_id_locked() {
  if (next_client_id > 0x7FFFFFF0u) Fatal("process and thread ids are exhausted");
  std::uint32_t id = next_client_id;
  next_client_id += 4;
  return id;
}

// Enters the process in the object table, the pid map and order, which must stay in step. The
// reference it starts with belongs to the table and is given up in end(). Drivers are not told
// here; create() and start_session() do that after unlocking.
Process* Processes::Impl::create_process_locked(const std::string& image, std::uint32_t session,
                                                std::uint32_t parent) {
  auto* p = new Process;
  p->pid = system ? new_client_id_locked() : kSystemPid;
  p->parent = parent;
  p->session = session;
  p->image = image;
  p->create_time = k.clock().system_time();
  k.dispatcher().init_header(&p->body_.Header, ProcessObject, 0);
  add_locked(p);
  processes.emplace(p->pid, p);
  order.push_back(p->pid);
  return p;
}

// A thread that still carries state from another boot gets a blank one, because its home, attached
// and thread pointers belong to a different machine.
ThreadState& Processes::Impl::me() const {
  if (t_state.boot != boot) t_state = ThreadState{.boot = boot};
  return t_state;
}

// An attachment wins over the home process, and a thread with neither runs in the system process.
// Takes no reference.
Process* Processes::Impl::current_process() const {
  ThreadState& s = me();
  if (s.attached) return s.attached;
  return s.home ? s.home : system;
}

// Makes the thread object on first use, so reading a tid can change the tables. The object belongs
// to the system process and holds a reference on it, whatever process the caller is in. Call with
// mu held.
Thread* Processes::Impl::current_thread_locked() {
  ThreadState& s = me();
  if (!s.thread) {
    auto* t = new Thread;
    t->tid = new_client_id_locked();
    t->process = system;
    system->refs++;
    k.dispatcher().init_header(&t->body_.Header, ThreadObject, 0);
    add_locked(t);  // the table keeps it for the rest of the boot
    s.thread = t;
  }
  return s.thread;
}

// ---- the C++ interface ----

Processes::Processes(Kernel& k) : impl_(std::make_unique<Impl>(k)) {}

Processes::~Processes() { shutdown(); }

std::uint32_t Processes::current_pid() const { return impl_->current_process()->pid; }

std::uint32_t Processes::current_tid() const {
  std::lock_guard lk(impl_->mu);
  return impl_->current_thread_locked()->tid;
}

// Hooks added with first set run ahead of the others in end(). An empty function is refused here
// rather than failing later in the middle of an exit.
std::uint64_t Processes::add_exit_hook(std::function<void(std::uint32_t)> hook, bool first) {
  if (!hook) throw std::invalid_argument("add_exit_hook: empty hook");
  std::lock_guard lk(impl_->mu);
  std::uint64_t token = impl_->next_hook++;
  (first ? impl_->first_exit_hooks : impl_->exit_hooks).emplace(token, std::move(hook));
  return token;
}

// Tokens come from one counter, so at most one map holds it; an unknown token does nothing. An
// end() that has already copied its hooks can still call this one afterwards.
void Processes::remove_exit_hook(std::uint64_t token) {
  std::lock_guard lk(impl_->mu);
  impl_->exit_hooks.erase(token);
  impl_->first_exit_hooks.erase(token);
}

std::uint32_t Processes::create(const std::string& image_name, std::uint32_t session, std::uint32_t parent) {
  if (image_name.empty() || image_name.size() > kMaxImageName || image_name.find('\0') != std::string::npos)
    throw std::invalid_argument("a process image name is 1.." + std::to_string(kMaxImageName) + " characters");
  std::uint32_t from = parent ? parent : current_pid();
  std::uint32_t pid;
  {
    std::lock_guard lk(impl_->mu);
    pid = impl_->create_process_locked(image_name, session, from)->pid;
  }
  // Outside the lock, because notify() takes it again and drivers may call back in.
  impl_->notify(from, pid, true);
  return pid;
}

// A second call for a session whose CSRSS is running returns that pid and notifies nobody. Search
// and creation share one lock, so two threads cannot both create the process.
std::uint32_t Processes::start_session(std::uint32_t session) {
  std::uint32_t pid;
  {
    std::lock_guard lk(impl_->mu);
    for (auto& [id, p] : impl_->processes)
      if (p->session == session && IsCsrss(*p)) return id;
    pid = impl_->create_process_locked("CSRSS.EXE", session, kSystemPid)->pid;
  }
  impl_->notify(kSystemPid, pid, true);
  return pid;
}

// Calls a copy of the list without the lock, so a routine may itself query processes or
// unregister. One removed meanwhile can still get this call.
void Processes::Impl::notify(std::uint32_t parent, std::uint32_t pid, bool create) {
  std::vector<PCREATE_PROCESS_NOTIFY_ROUTINE> routines;
  {
    std::lock_guard lk(mu);
    routines = notify_routines;
  }
  auto id = [](std::uint32_t v) { return reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(v)); };
  for (auto routine : routines) routine(id(parent), id(pid), create ? TRUE : FALSE);
}

std::optional<ProcessInfo> Processes::find(std::uint32_t pid) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->processes.find(pid);
  if (it == impl_->processes.end()) return std::nullopt;
  return InfoOf(*impl_, *it->second);
}

std::vector<ProcessInfo> Processes::list() const {
  std::lock_guard lk(impl_->mu);
  std::vector<ProcessInfo> all;
  for (std::uint32_t pid : impl_->order) all.push_back(InfoOf(*impl_, *impl_->processes.at(pid)));
  return all;
}

// Runs in steps: the pid leaves the tables, its handles are released, drivers and then hooks are
// told, and the object is signalled. The table's reference goes last, which keeps p valid until
// then. Returns false for an unknown or already ended pid and for the system process.
bool Processes::end(std::uint32_t pid, NTSTATUS exit_status) {
  Impl& t = *impl_;
  Process* p;
  std::vector<HandleEntry> handles;
  std::vector<std::function<void(std::uint32_t)>> hooks;
  {
    std::lock_guard lk(t.mu);
    auto it = t.processes.find(pid);
    if (it == t.processes.end() || it->second == t.system) return false;
    p = it->second;
    p->ended = true;
    p->exit_status = exit_status;
    handles = p->handles.take_all();
    t.processes.erase(it);
    t.order.erase(std::find(t.order.begin(), t.order.end(), pid));
    // Copied so that hooks run without the lock and may add or remove hooks themselves; this group
    // is copied ahead to keep its place.
    for (auto& [token, hook] : t.first_exit_hooks) hooks.push_back(hook);
    for (auto& [token, hook] : t.exit_hooks) hooks.push_back(hook);
  }
  std::vector<Object*> dead;
  {
    std::lock_guard lk(t.mu);
    for (auto& e : handles) t.release_locked(e.object, dead);
  }
  t.destroy(dead);
  t.notify(p->parent, pid, false);  // drivers first: the kernel's own hooks take the address space
  for (auto& hook : hooks) hook(pid);
  // Signalled after the hooks, so a waiter that wakes up finds their work done.
  t.k.dispatcher().set(&p->body_.Header, 1);
  t.release(p);  // the table's own reference
  return true;
}

// Opens the named event if it exists, otherwise creates one; an empty name makes an unnamed event.
// When opening, type and signalled have no effect on the event, and existed tells the caller which
// case it was.
NTSTATUS Processes::create_event(std::uint32_t pid, EVENT_TYPE type, bool signalled, std::u16string_view name,
                                 HANDLE* handle, bool* existed) {
  if (!handle || (type != NotificationEvent && type != SynchronizationEvent)) return STATUS_INVALID_PARAMETER;
  Impl& t = *impl_;
  std::lock_guard lk(t.mu);
  auto it = t.processes.find(pid);
  if (it == t.processes.end()) return STATUS_INVALID_PARAMETER;
  Process* owner = it->second;

  std::u16string full;
  if (!name.empty()) {
    std::u16string_view local = name;
    bool global = owner->session == 0;
    for (auto [prefix, is_global] : {std::pair{std::u16string_view(u"Global\\"), true},
                                     std::pair{std::u16string_view(u"Local\\"), false}}) {
      // In session 2, Local\Ready and plain Ready become \Sessions\2\BaseNamedObjects\Ready, while
      // Global\Ready becomes \BaseNamedObjects\Ready. In session 0 all three give the global path.
      // The prefix match is case-sensitive.
      if (local.substr(0, prefix.size()) == prefix) {
        local.remove_prefix(prefix.size());
        global = is_global || owner->session == 0;
        break;
      }
    }
    // Checked after the prefix is gone, so the limit of 255 counts the bare name and a further
    // backslash is refused.
    if (local.empty() || local.size() > 255 || local.find(u'\\') != std::u16string_view::npos)
      return STATUS_OBJECT_NAME_INVALID;
    full = global ? u"\\BaseNamedObjects\\"
                  : u"\\Sessions\\" + Widen(std::to_string(owner->session)) + u"\\BaseNamedObjects\\";
    full += local;
    if (auto named = t.names.find(full); named != t.names.end()) {
      Object* o = named->second;
      if (o->kind() != ObjectKind::Event) return STATUS_OBJECT_TYPE_MISMATCH;
      NTSTATUS s = t.insert_handle_locked(owner, false, o, EVENT_ALL_ACCESS, handle);
      if (!NT_SUCCESS(s)) return s;
      // Counted after the handle exists, so a failed insert leaves the object unchanged.
      o->refs++;
      if (existed) *existed = true;
      return STATUS_SUCCESS;
    }
  }
  auto* e = new Event;
  t.k.dispatcher().init_event(&e->body_, type, signalled);
  // Inserted before the object enters the tables, so on failure a plain delete undoes it. Its
  // first reference serves the handle, hence no refs++ as in the open path.
  NTSTATUS s = t.insert_handle_locked(owner, false, e, EVENT_ALL_ACCESS, handle);
  if (!NT_SUCCESS(s)) {
    delete e;
    return s;
  }
  e->name = std::move(full);
  t.add_locked(e);
  if (!e->name.empty()) t.names.emplace(e->name, e);
  if (existed) *existed = false;
  return STATUS_SUCCESS;
}

// The caller owns the reference taken here and must release it. Null means an unknown pid, a bad
// handle or an object that is no event.
PKEVENT Processes::reference_event(std::uint32_t pid, HANDLE handle) {
  Impl& t = *impl_;
  std::lock_guard lk(t.mu);
  auto it = t.processes.find(pid);
  if (it == t.processes.end()) return nullptr;
  HandleEntry e;
  if (!NT_SUCCESS(t.resolve_locked(it->second, handle, KernelMode, &e, nullptr))) return nullptr;
  if (e.object->kind() != ObjectKind::Event) return nullptr;
  e.object->refs++;
  return &static_cast<Event*>(e.object)->body_;
}

bool Processes::close_handle(std::uint32_t pid, HANDLE handle) {
  Impl& t = *impl_;
  std::vector<Object*> dead;
  {
    std::lock_guard lk(t.mu);
    auto it = t.processes.find(pid);
    if (it == t.processes.end()) return false;
    HandleEntry e;
    if (!t.close_locked(it->second, handle, &e)) return false;
    t.release_locked(e.object, dead);
  }
  t.destroy(dead);
  return true;
}

// ---- scopes ----

ProcessScope::ProcessScope(std::uint32_t pid) {
  auto& t = Table();
  std::lock_guard lk(t.mu);
  auto it = t.processes.find(pid);
  if (it == t.processes.end()) throw std::invalid_argument("no running process " + std::to_string(pid));
  // Keeps the process object alive for the scope even if end() runs meanwhile.
  it->second->refs++;
  ThreadState& me = t.me();
  // The saved pointers keep the references they already hold, which lets scopes nest. Inside, the
  // thread starts with no attachment and depth 0.
  saved_home_ = me.home;
  saved_attached_ = me.attached;
  saved_depth_ = me.stack_depth;
  me.home = it->second;
  me.attached = nullptr;
  me.stack_depth = 0;
}

// Must run on the thread that made the scope, since the state restored is per thread. An
// attachment left open inside is released first, then the home reference.
ProcessScope::~ProcessScope() {
  auto& t = Table();
  std::vector<Object*> dead;
  {
    std::lock_guard lk(t.mu);
    ThreadState& me = t.me();
    if (me.attached) t.release_locked(me.attached, dead);
    t.release_locked(me.home, dead);
    me.home = static_cast<Process*>(saved_home_);
    me.attached = static_cast<Process*>(saved_attached_);
    me.stack_depth = saved_depth_;
  }
  t.destroy(dead);
}

}  // namespace sim::nt

using sim::nt::Object;
using sim::nt::Process;
using sim::nt::Table;

namespace {
HANDLE IdHandle(std::uint32_t id) { return reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(id)); }

// Makes p the thread's attachment (nothing when it is already the current process). Returns false
// for a pointer that is not a process.
bool Attach(PRKPROCESS process, Process** previous, bool* changed) {
  auto& t = Table();
  std::lock_guard lk(t.mu);
  auto* p = t.find_as_locked<Process>(process, sim::nt::ObjectKind::Process);
  if (!p) return false;
  auto& me = t.me();
  *previous = me.attached;
  *changed = p != t.current_process();
  if (*changed) {
    // The new attachment takes its own reference; the previous one keeps its count for the later
    // detach.
    p->refs++;
    me.attached = p;
  }
  return true;
}
}  // namespace

extern "C" {

HANDLE PsGetCurrentProcessId() { return IdHandle(Table().current_process()->pid); }
PEPROCESS PsGetCurrentProcess() { return &Table().current_process()->body_; }
PEPROCESS IoGetCurrentProcess() { return PsGetCurrentProcess(); }

NTSTATUS PsSetCreateProcessNotifyRoutine(PCREATE_PROCESS_NOTIFY_ROUTINE NotifyRoutine, BOOLEAN Remove) {
  if (!NotifyRoutine) return STATUS_INVALID_PARAMETER;
  auto& t = Table();
  std::lock_guard lk(t.mu);
  auto& list = t.notify_routines;
  auto it = std::find(list.begin(), list.end(), NotifyRoutine);
  if (Remove) {
    if (it == list.end()) return STATUS_INVALID_PARAMETER;
    list.erase(it);
    return STATUS_SUCCESS;
  }
  if (it != list.end() || list.size() >= 8) return STATUS_INVALID_PARAMETER;
  list.push_back(NotifyRoutine);
  return STATUS_SUCCESS;
}

HANDLE PsGetProcessId(PEPROCESS Process) {
  auto& t = Table();
  std::lock_guard lk(t.mu);
  auto* p = t.find_as_locked<sim::nt::Process>(Process, sim::nt::ObjectKind::Process);
  return p ? IdHandle(p->pid) : nullptr;
}

NTSTATUS PsLookupProcessByProcessId(HANDLE ProcessId, PEPROCESS* ProcessOut) {
  if (!ProcessOut) return STATUS_INVALID_PARAMETER;
  auto id = reinterpret_cast<ULONG_PTR>(ProcessId);
  auto& t = Table();
  std::lock_guard lk(t.mu);
  // The range is tested before the cast, or 0x100000004 would be cut to 4 and could match another
  // process.
  auto it = id <= 0xFFFFFFFFu ? t.processes.find(static_cast<std::uint32_t>(id)) : t.processes.end();
  if (it == t.processes.end()) return STATUS_INVALID_PARAMETER;
  it->second->refs++;
  *ProcessOut = &it->second->body_;
  return STATUS_SUCCESS;
}

// The plain attach does not nest: with a plain or stacked attach already open it stops the
// machine. A target that is already current changes nothing and takes no reference.
void KeAttachProcess(PRKPROCESS ProcessBody) {
  auto& t = Table();
  auto& me = t.me();
  {
    std::lock_guard lk(t.mu);
    auto* p = t.find_as_locked<Process>(ProcessBody, sim::nt::ObjectKind::Process);
    if (!p || p == t.current_process()) return;  // an unknown pointer changes nothing: the caller sees no attach
    if (!me.attached && !me.stack_depth) {
      p->refs++;
      me.attached = p;
      return;
    }
  }
  KeBugCheckEx(sim::nt::kBugInvalidProcessAttach, reinterpret_cast<ULONG_PTR>(ProcessBody),
               reinterpret_cast<ULONG_PTR>(PsGetCurrentProcess()), me.stack_depth, 0);
}

// Undoes KeAttachProcess; while a stacked attach is open it stops the machine instead. Without an
// attachment it does nothing.
void KeDetachProcess() {
  auto& t = Table();
  auto& me = t.me();
  if (me.stack_depth)
    KeBugCheckEx(sim::nt::kBugInvalidProcessDetach, reinterpret_cast<ULONG_PTR>(PsGetCurrentProcess()), 0,
                 me.stack_depth, 0);
  if (!me.attached) return;
  Process* was = me.attached;
  me.attached = nullptr;
  t.release(was);
}

void KeStackAttachProcess(PRKPROCESS ProcessBody, PRKAPC_STATE ApcState) {
  if (!ApcState)
    KeBugCheckEx(sim::nt::kBugInvalidProcessAttach, reinterpret_cast<ULONG_PTR>(ProcessBody), 0, 0, 0);
  auto& t = Table();
  Process* previous;
  bool changed;
  if (!Attach(ProcessBody, &previous, &changed))
    KeBugCheckEx(sim::nt::kBugInvalidProcessAttach, reinterpret_cast<ULONG_PTR>(ProcessBody), 0, 1, 0);
  auto& me = t.me();
  // Null both when nothing changed and when there was no earlier attachment; Reserved[1] tells the
  // two apart.
  ApcState->SavedProcess = changed ? (previous ? &previous->body_ : nullptr) : nullptr;
  ApcState->Reserved[0] = sim::nt::kAttachMagic;
  ApcState->Reserved[1] = changed ? 1 : 0;
  // Stores the depth before the increment: the first attach records 0, one nested in it 1.
  ApcState->Reserved[2] = me.stack_depth++;
}

// Accepts just the innermost open attach: at depth 2 the state holding 1 passes, and the one
// holding 0 stops the machine.
void KeUnstackDetachProcess(PRKAPC_STATE ApcState) {
  auto& t = Table();
  auto& me = t.me();
  if (!ApcState || ApcState->Reserved[0] != sim::nt::kAttachMagic || me.stack_depth == 0 ||
      ApcState->Reserved[2] != me.stack_depth - 1)
    KeBugCheckEx(sim::nt::kBugInvalidProcessDetach, reinterpret_cast<ULONG_PTR>(ApcState), 0, me.stack_depth, 0);
  // Makes a second detach with the same state fail the check above.
  ApcState->Reserved[0] = 0;
  me.stack_depth--;
  // An attach to the process already current took no reference, so the depth is all there is to
  // undo.
  if (!ApcState->Reserved[1]) return;
  // The saved attachment kept its reference while stacked.
  Process* was = me.attached;
  // Stays null when nothing was attached before, which returns the thread to its home process.
  Process* restore = nullptr;
  if (ApcState->SavedProcess) {
    std::lock_guard lk(t.mu);
    restore = t.find_as_locked<Process>(ApcState->SavedProcess, sim::nt::ObjectKind::Process);
  }
  me.attached = restore;
  if (was) t.release(was);
}

NTSTATUS ZwQueryInformationProcess(HANDLE ProcessHandle, PROCESSINFOCLASS ProcessInformationClass,
                                   PVOID ProcessInformation, ULONG ProcessInformationLength, PULONG ReturnLength) {
  if (ProcessInformationClass != ProcessBasicInformation) return STATUS_NOT_IMPLEMENTED;
  if (ProcessInformationLength != sizeof(PROCESS_BASIC_INFORMATION)) return STATUS_INFO_LENGTH_MISMATCH;
  if (!ProcessInformation) return STATUS_INVALID_PARAMETER;
  auto& t = Table();
  Object* o = nullptr;
  // The reference keeps the process from being destroyed during the query, and the type check
  // makes the cast below valid.
  NTSTATUS s = t.reference_by_handle(ProcessHandle, PROCESS_QUERY_INFORMATION, *PsProcessType, KernelMode, &o, nullptr);
  if (!NT_SUCCESS(s)) return s;
  auto* p = static_cast<Process*>(o);
  KAFFINITY active = 0;
  KeQueryActiveProcessorCount(&active);
  PROCESS_BASIC_INFORMATION info{};
  {
    std::lock_guard lk(t.mu);
    info.ExitStatus = p->exit_status;
    info.AffinityMask = active;
    info.BasePriority = 8;
    info.UniqueProcessId = p->pid;
    info.InheritedFromUniqueProcessId = p->parent;
  }
  std::memcpy(ProcessInformation, &info, sizeof info);
  if (ReturnLength) *ReturnLength = sizeof info;
  t.release(o);
  return STATUS_SUCCESS;
}

// Copies what it needs under the lock, then sizes and writes from that copy, so the computed size
// and the written data agree even if processes come and go.
NTSTATUS ZwQuerySystemInformation(SYSTEM_INFORMATION_CLASS SystemInformationClass, PVOID SystemInformation,
                                  ULONG SystemInformationLength, PULONG ReturnLength) {
  if (SystemInformationClass != SystemProcessInformation) return STATUS_NOT_IMPLEMENTED;
  struct Entry {
    std::uint32_t pid, parent, session;
    std::u16string name;
    std::uint64_t create_time;
    std::size_t handles;
  };
  std::vector<Entry> entries{{0, 0, 0, {}, 0, 0}};  // the idle process: no name
  {
    auto& t = Table();
    std::lock_guard lk(t.mu);
    for (std::uint32_t pid : t.order) {
      const Process& p = *t.processes.at(pid);
      entries.push_back({p.pid, p.parent, p.session, sim::nt::Widen(p.image), p.create_time,
                         &p == t.system ? t.kernel_handles.size() : p.handles.size()});
    }
  }
  constexpr std::size_t kAlign = alignof(SYSTEM_PROCESS_INFORMATION);
  auto size_of = [&](const Entry& e) {
    // A name adds its characters and a null, two bytes each, and the sum is rounded up: CSRSS.EXE
    // needs 20 bytes, which become 24 at 8-byte alignment.
    std::size_t n = sizeof(SYSTEM_PROCESS_INFORMATION) + (e.name.empty() ? 0 : (e.name.size() + 1) * 2);
    return (n + kAlign - 1) / kAlign * kAlign;
  };
  std::uint64_t needed = 0;
  for (const auto& e : entries) needed += size_of(e);
  if (needed > 0xFFFFFFFFu) return STATUS_INSUFFICIENT_RESOURCES;
  // Set before the length check, so a caller can pass length 0, read the size and try again. More
  // processes may exist by then, so the retry can fail too.
  if (ReturnLength) *ReturnLength = static_cast<ULONG>(needed);
  if (SystemInformationLength < needed) return STATUS_INFO_LENGTH_MISMATCH;
  if (!SystemInformation || reinterpret_cast<ULONG_PTR>(SystemInformation) % kAlign) return STATUS_INVALID_PARAMETER;

  auto* out = static_cast<std::uint8_t*>(SystemInformation);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    std::size_t size = size_of(e);
    // Also supplies the name's terminating null, the padding and the fields not set below.
    std::memset(out, 0, size);
    auto* rec = reinterpret_cast<SYSTEM_PROCESS_INFORMATION*>(out);
    rec->NextEntryOffset = i + 1 < entries.size() ? static_cast<ULONG>(size) : 0;
    rec->HandleCount = static_cast<ULONG>(e.handles);
    rec->CreateTime.QuadPart = static_cast<LONGLONG>(e.create_time);
    if (!e.name.empty()) {
      auto* chars = reinterpret_cast<WCHAR*>(out + sizeof(SYSTEM_PROCESS_INFORMATION));
      std::memcpy(chars, e.name.data(), e.name.size() * 2);
      // Length leaves out the null and MaximumLength includes it: 18 and 20 for CSRSS.EXE. The
      // 255-character limit in create() keeps both within USHORT. The pointer leads into the
      // caller's own buffer.
      rec->ImageName = {static_cast<USHORT>(e.name.size() * 2), static_cast<USHORT>((e.name.size() + 1) * 2), chars};
    }
    rec->BasePriority = 8;
    rec->SessionId = e.session;
    rec->UniqueProcessId = IdHandle(e.pid);
    rec->InheritedFromUniqueProcessId = IdHandle(e.parent);
    out += size;
  }
  return STATUS_SUCCESS;
}

}  // extern "C"
