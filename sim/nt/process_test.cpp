// Processes: the table and sessions, ending a process, the current process under scopes and attaches,
// and the process queries drivers make.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "nt/bugcheck.h"
#include "nt/dispatcher.h"
#include "nt/kernel.h"
#include "nt/process.h"
#include "win/ob.h"

namespace {

using sim::nt::Kernel;
using sim::nt::kSystemPid;
using sim::nt::ProcessScope;

// Tests the process table of a simulated kernel from two sides: the simulator's own interface and
// the Ps, Ke, Ob and Zw calls a driver makes, expecting both to agree on pids, lifetimes and the
// current process. The fixture gives each test a new kernel, so process counts start from the two
// made at boot. Pids and handles are converted by small helpers, since the driver calls carry a
// pid as a HANDLE. The notify record is global and outlives a kernel, so its test must clear it
// first.
std::uint32_t Pid(HANDLE h) { return static_cast<std::uint32_t>(reinterpret_cast<ULONG_PTR>(h)); }
// Widening to ULONG_PTR first zero-extends the pid to pointer size before it becomes a HANDLE.
HANDLE PidHandle(std::uint32_t pid) { return reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(pid)); }

// Inside the tests this name hides the class under test, which is why the member below spells out
// sim::nt::Processes.
class Processes : public ::testing::Test {
 protected:
  Kernel k;
  // Must stay declared after k: members are initialised in declaration order, and this one calls
  // into the kernel.
  sim::nt::Processes& ps = k.processes();
};

TEST_F(Processes, BootHasSystemAndSessionZeroCsrss) {
  auto all = ps.list();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].pid, kSystemPid);
  EXPECT_EQ(all[0].image_name, "System");
  EXPECT_EQ(all[0].session, 0u);
  EXPECT_EQ(all[1].image_name, "CSRSS.EXE");
  EXPECT_EQ(all[1].session, 0u);
  EXPECT_EQ(all[1].parent, kSystemPid);
  EXPECT_EQ(ps.current_pid(), kSystemPid);
  EXPECT_EQ(Pid(PsGetCurrentProcessId()), kSystemPid);
}

TEST_F(Processes, CreateFindAndSessions) {
  std::uint32_t app = ps.create("APP.EXE", 1);
  EXPECT_EQ(app % 4, 0u);
  auto info = ps.find(app);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->session, 1u);
  EXPECT_EQ(info->parent, kSystemPid);  // created from a thread of the system process

  std::uint32_t csrss1 = ps.start_session(1);
  EXPECT_NE(csrss1, app);
  EXPECT_EQ(ps.start_session(1), csrss1);  // once per session
  EXPECT_EQ(ps.find(csrss1)->image_name, "CSRSS.EXE");
  // System, the CSRSS.EXE of session 0, APP.EXE and the CSRSS.EXE of session 1; the repeated
  // start_session added nothing.
  EXPECT_EQ(ps.list().size(), 4u);

  EXPECT_THROW(ps.create("", 0), std::invalid_argument);
  EXPECT_THROW(ps.create(std::string(256, 'A'), 0), std::invalid_argument);
  EXPECT_FALSE(ps.find(12345));
}

// The hook that pushes 3 is added before the others but without the flag, so it must still run
// last, while 1 and 2 keep the order in which they were added. The removed hook sits between those
// two, so taking it out must not disturb its neighbours.
TEST_F(Processes, HooksAddedFirstRunBeforeTheOthersInTheirOwnOrder) {
  std::uint32_t app = ps.create("APP.EXE", 0);
  std::vector<int> order;
  std::uint64_t later = ps.add_exit_hook([&](std::uint32_t) { order.push_back(3); });
  ps.add_exit_hook([&](std::uint32_t) { order.push_back(1); }, true);
  std::uint64_t removed = ps.add_exit_hook([&](std::uint32_t) { ADD_FAILURE() << "removed hook ran"; }, true);
  ps.add_exit_hook([&](std::uint32_t) { order.push_back(2); }, true);
  ps.remove_exit_hook(removed);
  EXPECT_TRUE(ps.end(app));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  ps.remove_exit_hook(later);
}

TEST_F(Processes, EndClosesHandlesRunsHooksOnceAndSignals) {
  std::uint32_t app = ps.create("APP.EXE", 0);
  HANDLE ev;
  ASSERT_EQ(ps.create_event(app, NotificationEvent, false, u"", &ev), STATUS_SUCCESS);
  // The reference taken here keeps the event alive once end() closes its only handle, and has to
  // be given back at the end of the test.
  PKEVENT event = ps.reference_event(app, ev);  // outlives the handle
  ASSERT_NE(event, nullptr);
  PEPROCESS object;
  ASSERT_EQ(PsLookupProcessByProcessId(PidHandle(app), &object), STATUS_SUCCESS);

  std::vector<std::uint32_t> seen;
  ps.add_exit_hook([&](std::uint32_t pid) { seen.push_back(pid); });
  std::uint64_t removed = ps.add_exit_hook([&](std::uint32_t) { ADD_FAILURE() << "removed hook ran"; });
  ps.remove_exit_hook(removed);
  ps.add_exit_hook([&](std::uint32_t pid) {
    // Handles are already closed: the handle no longer resolves for that process.
    EXPECT_EQ(ps.reference_event(pid, ev), nullptr);
  });

  EXPECT_TRUE(ps.end(app, 7));
  // The second call must fail without running the hooks again, which the single entry in seen
  // confirms.
  EXPECT_FALSE(ps.end(app));  // once
  EXPECT_EQ(seen, std::vector<std::uint32_t>{app});
  EXPECT_FALSE(ps.find(app));
  EXPECT_EQ(ps.list().size(), 2u);

  LARGE_INTEGER zero{};
  // A zero timeout polls instead of blocking: an unsignalled process object would give
  // STATUS_TIMEOUT here rather than hang the test.
  EXPECT_EQ(KeWaitForSingleObject(object, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
  EXPECT_EQ(Pid(PsGetProcessId(object)), app);  // the object lives while referenced
  PEPROCESS again;
  // Lookup by pid fails although the object still exists through the reference held above: being
  // referenced does not keep an ended process findable.
  EXPECT_EQ(PsLookupProcessByProcessId(PidHandle(app), &again), STATUS_INVALID_PARAMETER);
  ObDereferenceObject(object);
  ObDereferenceObject(event);

  EXPECT_FALSE(ps.end(kSystemPid));
  EXPECT_FALSE(ps.end(999));
}

struct Notified {
  std::uint32_t parent, pid;
  bool create;
  bool operator==(const Notified&) const = default;
};
// Global because a notify routine is a plain function pointer with no context argument, so it
// cannot reach a test's locals.
std::vector<Notified> g_notified;
void RecordNotify(HANDLE parent, HANDLE pid, BOOLEAN create) { g_notified.push_back({Pid(parent), Pid(pid), create != 0}); }
// Never registered, so that asking to remove it must fail.
void OtherNotify(HANDLE, HANDLE, BOOLEAN) {}

// Drivers hear of every process created and ended; the end comes before the exit hooks.
TEST_F(Processes, NotifyRoutinesHearOfCreationAndEnd) {
  g_notified.clear();
  ASSERT_EQ(PsSetCreateProcessNotifyRoutine(RecordNotify, FALSE), STATUS_SUCCESS);
  EXPECT_EQ(PsSetCreateProcessNotifyRoutine(RecordNotify, FALSE), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(PsSetCreateProcessNotifyRoutine(OtherNotify, TRUE), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(PsSetCreateProcessNotifyRoutine(nullptr, FALSE), STATUS_INVALID_PARAMETER);
  std::size_t heard_at_hook = 0;
  ps.add_exit_hook([&](std::uint32_t) { heard_at_hook = g_notified.size(); });
  const std::uint32_t app = ps.create("APP.EXE", 0, kSystemPid);
  EXPECT_TRUE(ps.end(app));
  EXPECT_EQ(g_notified, (std::vector<Notified>{{kSystemPid, app, true}, {kSystemPid, app, false}}));
  // Creation and end make two records, both present when the hook runs, so the end was announced
  // first.
  EXPECT_EQ(heard_at_hook, 2u);
  ASSERT_EQ(PsSetCreateProcessNotifyRoutine(RecordNotify, TRUE), STATUS_SUCCESS);
  EXPECT_EQ(PsSetCreateProcessNotifyRoutine(RecordNotify, TRUE), STATUS_INVALID_PARAMETER);
  ps.create("LATER.EXE", 0);
  // Still two: the creation after removal went unheard.
  EXPECT_EQ(g_notified.size(), 2u);
}

TEST_F(Processes, ScopeRunsTheThreadInAProcess) {
  std::uint32_t app = ps.create("APP.EXE", 0);
  std::uint32_t other = ps.create("OTHER.EXE", 0);
  {
    ProcessScope in_app(app);
    EXPECT_EQ(ps.current_pid(), app);
    EXPECT_EQ(Pid(PsGetProcessId(IoGetCurrentProcess())), app);
    {
      ProcessScope in_other(other);
      EXPECT_EQ(ps.current_pid(), other);
    }
    EXPECT_EQ(ps.current_pid(), app);
  }
  EXPECT_EQ(ps.current_pid(), kSystemPid);
  EXPECT_THROW(ProcessScope{4242}, std::invalid_argument);
}

TEST_F(Processes, AttachChangesTheCurrentProcessAndDetachRestores) {
  std::uint32_t app = ps.create("APP.EXE", 0);
  std::uint32_t other = ps.create("OTHER.EXE", 0);
  PEPROCESS app_obj, other_obj;
  ASSERT_EQ(PsLookupProcessByProcessId(PidHandle(app), &app_obj), STATUS_SUCCESS);
  ASSERT_EQ(PsLookupProcessByProcessId(PidHandle(other), &other_obj), STATUS_SUCCESS);

  KeAttachProcess(app_obj);
  EXPECT_EQ(PsGetCurrentProcess(), app_obj);
  EXPECT_EQ(Pid(PsGetCurrentProcessId()), app);
  // The refused attach must leave the first one in place, because the single detach that follows
  // has to lead straight back to the system process.
  EXPECT_THROW(KeAttachProcess(other_obj), sim::nt::BugCheckError);  // already attached
  KeDetachProcess();
  EXPECT_EQ(ps.current_pid(), kSystemPid);

  // Stack attaches nest and unwind in order.
  KAPC_STATE outer, inner;
  KeStackAttachProcess(app_obj, &outer);
  KeStackAttachProcess(other_obj, &inner);
  EXPECT_EQ(ps.current_pid(), other);
  // The outer state cannot be restored while the inner attachment is current. The refusal must
  // leave the nesting intact, since both detaches are then repeated in the right order.
  EXPECT_THROW(KeUnstackDetachProcess(&outer), sim::nt::BugCheckError);  // out of order
  KeUnstackDetachProcess(&inner);
  EXPECT_EQ(ps.current_pid(), app);
  KeUnstackDetachProcess(&outer);
  EXPECT_EQ(ps.current_pid(), kSystemPid);

  // A pointer that is not a process changes nothing; the caller sees it did not attach.
  int not_a_process = 0;
  KeAttachProcess(reinterpret_cast<PRKPROCESS>(&not_a_process));
  EXPECT_EQ(ps.current_pid(), kSystemPid);
  KeDetachProcess();  // not attached: nothing to do

  ObDereferenceObject(app_obj);
  ObDereferenceObject(other_obj);
}

TEST_F(Processes, QueryInformationProcessGivesThePid) {
  std::uint32_t app = ps.create("APP.EXE", 0);
  PROCESS_BASIC_INFORMATION info{};
  ULONG len = 0;
  {
    ProcessScope in_app(app);
    // The current-process pseudo handle is resolved against the calling thread's process, so
    // outside the scope this would describe the system process instead of app.
    ASSERT_EQ(ZwQueryInformationProcess(NtCurrentProcess(), ProcessBasicInformation, &info, sizeof info, &len),
              STATUS_SUCCESS);
  }
  EXPECT_EQ(info.UniqueProcessId, app);
  EXPECT_EQ(info.InheritedFromUniqueProcessId, kSystemPid);
  EXPECT_EQ(len, sizeof info);

  PEPROCESS obj;
  ASSERT_EQ(PsLookupProcessByProcessId(PidHandle(app), &obj), STATUS_SUCCESS);
  HANDLE h;
  ASSERT_EQ(ObOpenObjectByPointer(obj, 0, nullptr, 0, *PsProcessType, KernelMode, &h), STATUS_SUCCESS);
  // Cleared so that the pid checked next can only come from the query through the real handle.
  info = {};
  EXPECT_EQ(ZwQueryInformationProcess(h, ProcessBasicInformation, &info, sizeof info, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(info.UniqueProcessId, app);
  // One byte short is refused outright rather than filled in part.
  EXPECT_EQ(ZwQueryInformationProcess(h, ProcessBasicInformation, &info, sizeof info - 1, nullptr),
            STATUS_INFO_LENGTH_MISMATCH);
  EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
  EXPECT_EQ(ZwQueryInformationProcess(h, ProcessBasicInformation, &info, sizeof info, nullptr),
            STATUS_INVALID_HANDLE);
  ObDereferenceObject(obj);
}

// Walks a process list the way a driver does.
struct Listed {
  std::uint32_t pid, session;
  std::u16string name;
};
// Records are chained by byte offsets, each counted from the start of its own record, and an
// offset of 0 marks the last one. Name lengths are in bytes, hence the halving to get UTF-16
// units; a null name buffer becomes an empty string. Names are copied, so the result does not
// depend on the buffer afterwards.
std::vector<Listed> Walk(const void* buffer) {
  std::vector<Listed> out;
  auto* p = static_cast<const std::uint8_t*>(buffer);
  for (;;) {
    auto* rec = reinterpret_cast<const SYSTEM_PROCESS_INFORMATION*>(p);
    out.push_back({Pid(rec->UniqueProcessId), rec->SessionId,
                   rec->ImageName.Buffer ? std::u16string(rec->ImageName.Buffer, rec->ImageName.Length / 2) : u""});
    if (!rec->NextEntryOffset) return out;
    p += rec->NextEntryOffset;
  }
}

TEST_F(Processes, SystemProcessListTooSmallBufferIsReportedAndDoubled) {
  for (int i = 0; i < 40; ++i) ps.create("WORKER" + std::to_string(i) + ".EXE", 1);
  // Started after the workers so that it is the newest process and must come last in the list.
  std::uint32_t csrss1 = ps.start_session(1);

  // The caller's protocol: start small, double while the buffer is too small.
  std::vector<std::uint64_t> buffer;
  ULONG size = 256, needed = 0;
  int tries = 0;
  NTSTATUS s;
  for (;;) {
    // Elements of 8 bytes keep the records aligned, and the division is exact because size starts
    // at 256 and only doubles.
    buffer.assign(size / 8, 0);
    s = ZwQuerySystemInformation(SystemProcessInformation, buffer.data(), size, &needed);
    if (s != STATUS_INFO_LENGTH_MISMATCH) break;
    EXPECT_GT(needed, size);
    size *= 2;
    // Bounds the loop at nine doublings, 256 up to 131072 bytes, so a query that keeps reporting a
    // mismatch fails instead of looping forever.
    ASSERT_LT(++tries, 10);
  }
  ASSERT_EQ(s, STATUS_SUCCESS);
  EXPECT_GT(tries, 0);

  auto listed = Walk(buffer.data());
  // The idle entry, the two boot processes, 40 workers and the CSRSS.EXE of session 1 make 44; the
  // idle entry appears here but not in list().
  ASSERT_EQ(listed.size(), 1u + 2 + 40 + 1);
  EXPECT_EQ(listed[0].pid, 0u);  // the idle process, nameless
  EXPECT_TRUE(listed[0].name.empty());
  EXPECT_EQ(listed[1].name, u"System");
  EXPECT_EQ(listed.back().pid, csrss1);
  EXPECT_EQ(listed.back().name, u"CSRSS.EXE");
  EXPECT_EQ(listed.back().session, 1u);

  // Exactly the needed length is enough; a null buffer only learns the length.
  std::vector<std::uint64_t> exact((needed + 7) / 8);
  // The storage is rounded up to whole 8-byte elements, but the length passed is exactly needed,
  // so that is what the query is held to.
  EXPECT_EQ(ZwQuerySystemInformation(SystemProcessInformation, exact.data(), needed, nullptr), STATUS_SUCCESS);
  ULONG again = 0;
  EXPECT_EQ(ZwQuerySystemInformation(SystemProcessInformation, nullptr, 0, &again), STATUS_INFO_LENGTH_MISMATCH);
  EXPECT_EQ(again, needed);
  EXPECT_EQ(ZwQuerySystemInformation(static_cast<SYSTEM_INFORMATION_CLASS>(0), exact.data(), needed, nullptr),
            STATUS_NOT_IMPLEMENTED);
}

}  // namespace
