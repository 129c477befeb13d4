// Objects and handles: per-process handle tables, kernel handles, type and access checks, reference
// counts, events.
#include <gtest/gtest.h>

#include "nt/bugcheck.h"
#include "nt/kernel.h"
#include "win/zw.h"
#include "nt/process.h"
#include "win/ob.h"

namespace {

using sim::nt::Kernel;
using sim::nt::kSystemPid;
using sim::nt::ProcessScope;

// Fixture with a kernel of its own and two processes, both created with 0 as the second argument.
// gtest builds a new fixture for each test, so handles, names and a stopped machine do not carry
// over into the next one.
class Objects : public ::testing::Test {
 protected:
  // Must stay the first member: ps refers into it, and app and other are created through ps, in
  // order of declaration.
  Kernel k;
  sim::nt::Processes& ps = k.processes();
  std::uint32_t app = ps.create("APP.EXE", 0);
  std::uint32_t other = ps.create("OTHER.EXE", 0);
};

// Makes one handle in app's table and tries the same value from other, from System and from app;
// it resolves in app alone.
TEST_F(Objects, AHandleBelongsToItsProcess) {
  HANDLE h;
  ASSERT_EQ(ps.create_event(app, SynchronizationEvent, false, u"", &h), STATUS_SUCCESS);
  auto v = reinterpret_cast<ULONG_PTR>(h);
  // A user handle is a multiple of 4 and small, so it has no bit in common with the 0x80000000
  // that marks kernel handles in the next test.
  EXPECT_EQ(v % 4, 0u);
  EXPECT_LT(v, 0x01000000u);

  PVOID obj = nullptr;
  {
    // Makes other the current process until the brace closes; the handle lookup and ZwClose below
    // then search its table.
    ProcessScope in_other(other);
    EXPECT_EQ(ObReferenceObjectByHandle(h, 0, nullptr, KernelMode, &obj, nullptr), STATUS_INVALID_HANDLE);
    EXPECT_EQ(ZwClose(h), STATUS_INVALID_HANDLE);
  }
  EXPECT_EQ(ObReferenceObjectByHandle(h, 0, nullptr, KernelMode, &obj, nullptr), STATUS_INVALID_HANDLE);  // system
  {
    ProcessScope in_app(app);
    OBJECT_HANDLE_INFORMATION info{};
    // Asks for one right only, yet info reports all the rights the handle was granted, not those
    // requested here.
    ASSERT_EQ(ObReferenceObjectByHandle(h, EVENT_MODIFY_STATE, *ExEventObjectType, UserMode, &obj, &info),
              STATUS_SUCCESS);
    EXPECT_EQ(info.GrantedAccess, EVENT_ALL_ACCESS);
    EXPECT_EQ(info.HandleAttributes, 0u);
  }
  // The object is a kernel event.
  KeSetEvent(static_cast<PKEVENT>(obj), 0, FALSE);
  // A zero timeout makes the wait a poll: success means the event was signalled by KeSetEvent,
  // without any blocking.
  LARGE_INTEGER zero{};
  EXPECT_EQ(KeWaitForSingleObject(obj, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
  // Drops the reference taken by the lookup in app; the handle still holds its own until
  // close_handle.
  ObDereferenceObject(obj);
  EXPECT_TRUE(ps.close_handle(app, h));
  EXPECT_FALSE(ps.close_handle(app, h));
}

// Runs a table of lookups against one user and one kernel handle. The user handle is granted
// EVENT_MODIFY_STATE alone, so that the cases can tell a granted right from a refused one.
TEST_F(Objects, ReferenceByHandleChecks) {
  HANDLE user_event, kernel_event;
  OBJECT_ATTRIBUTES kernel_attrs;
  InitializeObjectAttributes(&kernel_attrs, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
  ProcessScope in_app(app);
  ASSERT_EQ(ZwCreateEvent(&user_event, EVENT_MODIFY_STATE, nullptr, NotificationEvent, FALSE), STATUS_SUCCESS);
  ASSERT_EQ(ZwCreateEvent(&kernel_event, EVENT_ALL_ACCESS, &kernel_attrs, NotificationEvent, FALSE), STATUS_SUCCESS);
  EXPECT_TRUE(reinterpret_cast<ULONG_PTR>(kernel_event) & 0x80000000u);

  // One lookup and its expected status. The status also decides what the loop expects of the
  // returned pointer: an object on success, null on failure.
  struct Case {
    const char* what;
    HANDLE handle;
    ACCESS_MASK access;
    POBJECT_TYPE type;
    KPROCESSOR_MODE mode;
    NTSTATUS expect;
  } cases[] = {
      {"user handle, any type", user_event, 0, nullptr, UserMode, STATUS_SUCCESS},
      {"user handle, granted access", user_event, EVENT_MODIFY_STATE, *ExEventObjectType, UserMode, STATUS_SUCCESS},
      {"user handle, access not granted", user_event, EVENT_QUERY_STATE, nullptr, UserMode, STATUS_ACCESS_DENIED},
      {"kernel mode skips the access check", user_event, EVENT_ALL_ACCESS, nullptr, KernelMode, STATUS_SUCCESS},
      {"wrong type", user_event, 0, *PsThreadType, KernelMode, STATUS_OBJECT_TYPE_MISMATCH},
      {"kernel handle from kernel mode", kernel_event, 0, *ExEventObjectType, KernelMode, STATUS_SUCCESS},
      {"kernel handle from user mode", kernel_event, 0, nullptr, UserMode, STATUS_INVALID_HANDLE},
      {"current process", NtCurrentProcess(), 0, *PsProcessType, UserMode, STATUS_SUCCESS},
      {"current thread", NtCurrentThread(), 0, *PsThreadType, KernelMode, STATUS_SUCCESS},
      {"null handle", nullptr, 0, nullptr, KernelMode, STATUS_INVALID_HANDLE},
      {"misaligned", reinterpret_cast<HANDLE>(reinterpret_cast<ULONG_PTR>(user_event) + 1), 0, nullptr, KernelMode,
       STATUS_INVALID_HANDLE},
      {"a pointer is not a handle", reinterpret_cast<HANDLE>(0x7F0012345670ull), 0, nullptr, KernelMode,
       STATUS_INVALID_HANDLE},
  };
  for (const auto& c : cases) {
    // Starts as null in each round, so a pointer left from an earlier case cannot pass for a
    // result.
    PVOID obj = nullptr;
    EXPECT_EQ(ObReferenceObjectByHandle(c.handle, c.access, c.type, c.mode, &obj, nullptr), c.expect) << c.what;
    if (NT_SUCCESS(c.expect)) {
      ASSERT_NE(obj, nullptr) << c.what;
      // Gives back the reference that the successful lookup added, so the cases do not pile up
      // counts on the shared objects.
      ObDereferenceObject(obj);
    } else {
      EXPECT_EQ(obj, nullptr) << c.what;
    }
  }
  EXPECT_EQ(ObReferenceObjectByHandle(user_event, 0, nullptr, KernelMode, nullptr, nullptr), STATUS_INVALID_PARAMETER);

  // A 32-bit copy of a kernel handle (zero-extended) still names it.
  auto low = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(kernel_event));
  PVOID obj;
  // The cast to ULONG cut the upper half, so a value such as 0xFFFFFFFF80000004 would arrive here
  // as 0x80000004.
  ASSERT_EQ(ObReferenceObjectByHandle(reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(low)), 0, nullptr, KernelMode,
                                      &obj, nullptr),
            STATUS_SUCCESS);
  ObDereferenceObject(obj);
  EXPECT_EQ(ZwClose(user_event), STATUS_SUCCESS);
  EXPECT_EQ(ZwClose(kernel_event), STATUS_SUCCESS);
  EXPECT_EQ(ZwClose(kernel_event), STATUS_INVALID_HANDLE);
}

// The handle is made outside any ProcessScope and without OBJ_KERNEL_HANDLE, yet it can be used
// and closed from other.
TEST_F(Objects, KernelHandlesAreSharedAcrossProcesses) {
  HANDLE h;
  ASSERT_EQ(ZwCreateEvent(&h, EVENT_ALL_ACCESS, nullptr, NotificationEvent, FALSE), STATUS_SUCCESS);  // in System
  ProcessScope in_other(other);
  EXPECT_EQ(ZwSetEvent(h, nullptr), STATUS_SUCCESS);
  // Starts at -1 so that the expected 1 must have been written by the call. It is 1 because the
  // previous ZwSetEvent left the notification event signalled.
  LONG prev = -1;
  EXPECT_EQ(ZwSetEvent(h, &prev), STATUS_SUCCESS);
  EXPECT_EQ(prev, 1);
  EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
}

// Follows the count through 2, 3, 4, 3, 2, 1 and 0; the trailing numbers give the count after each
// line. One more dereference must raise a bug check.
TEST_F(Objects, ReferenceCountsAndOverDereferenceStopsTheMachine) {
  HANDLE h;
  ASSERT_EQ(ZwCreateEvent(&h, EVENT_ALL_ACCESS, nullptr, NotificationEvent, FALSE), STATUS_SUCCESS);
  PVOID obj;
  ASSERT_EQ(ObReferenceObjectByHandle(h, 0, nullptr, KernelMode, &obj, nullptr), STATUS_SUCCESS);  // 2
  EXPECT_EQ(ObfReferenceObject(obj), 3);
  ObReferenceObject(obj);                  // 4
  EXPECT_EQ(ObfDereferenceObject(obj), 3);
  ObDereferenceObject(obj);                // 2
  EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);   // 1: still a live event
  // Returns the previous state, 0, since the event was created unsignalled.
  EXPECT_EQ(KeSetEvent(static_cast<PKEVENT>(obj), 0, FALSE), 0);
  EXPECT_EQ(ObfDereferenceObject(obj), 0);  // gone
  EXPECT_FALSE(k.bugchecks().stopped());
  // A bug check reaches the test as a C++ exception; FAIL is reached only if the dereference
  // returns.
  try {
    ObDereferenceObject(obj);
    FAIL() << "a dereference below zero must stop the machine";
  } catch (const sim::nt::BugCheckError& e) {
    EXPECT_EQ(e.record.code, 0x18u);  // REFERENCE_BY_POINTER
    EXPECT_EQ(e.record.params[1], reinterpret_cast<ULONG_PTR>(obj));
  }
  ASSERT_TRUE(k.bugchecks().stopped());
}

// Here the count would go from 1 to 0 while a handle still owns that last reference, so the bug
// check comes earlier than in the test above.
TEST_F(Objects, DereferenceOfAReferenceAHandleHoldsStopsTheMachine) {
  HANDLE h;
  ASSERT_EQ(ZwCreateEvent(&h, EVENT_ALL_ACCESS, nullptr, NotificationEvent, FALSE), STATUS_SUCCESS);
  PVOID obj;
  ASSERT_EQ(ObReferenceObjectByHandle(h, 0, nullptr, KernelMode, &obj, nullptr), STATUS_SUCCESS);  // 2
  ObDereferenceObject(obj);  // 1: the handle's
  try {
    ObDereferenceObject(obj);
    FAIL() << "dropping the handle's reference must stop the machine";
  } catch (const sim::nt::BugCheckError& e) {
    EXPECT_EQ(e.record.code, 0x18u);  // REFERENCE_BY_POINTER
    EXPECT_EQ(e.record.params[1], reinterpret_cast<ULONG_PTR>(obj));
  }
  // The object outlived the bad call: the handle still names a live event.
  EXPECT_EQ(KeReadStateEvent(static_cast<PKEVENT>(obj)), 0);
  // Closing still works, which shows that the refused dereference did not take the handle's
  // reference away.
  EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
}

// Opens a handle to app's process object inside other. The lookup adds a reference of its own,
// which is dropped once the handle exists.
TEST_F(Objects, OpenByPointer) {
  PEPROCESS obj;
  ASSERT_EQ(PsLookupProcessByProcessId(reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(app)), &obj), STATUS_SUCCESS);
  HANDLE h;
  {
    ProcessScope in_other(other);
    ASSERT_EQ(ObOpenObjectByPointer(obj, 0, nullptr, PROCESS_ALL_ACCESS, *PsProcessType, KernelMode, &h),
              STATUS_SUCCESS);
    EXPECT_EQ(ps.find(other)->handles, 1u);
    EXPECT_EQ(ObOpenObjectByPointer(obj, 0, nullptr, 0, *PsThreadType, KernelMode, &h), STATUS_OBJECT_TYPE_MISMATCH);
    EXPECT_EQ(ObOpenObjectByPointer(obj, OBJ_KERNEL_HANDLE, nullptr, 0, nullptr, UserMode, &h),
              STATUS_INVALID_PARAMETER);
    // The address of a plain local is not that of an object, and the call must refuse it.
    int not_an_object = 0;
    EXPECT_EQ(ObOpenObjectByPointer(&not_an_object, 0, nullptr, 0, nullptr, KernelMode, &h), STATUS_INVALID_PARAMETER);
  }
  ObDereferenceObject(obj);
  // The handle keeps the process object; ending the holder closes it.
  EXPECT_TRUE(ps.end(other));
  EXPECT_TRUE(ps.end(app));
}

// Opens one name from three processes and compares the objects behind the handles, since the
// handle values alone say nothing about identity.
TEST_F(Objects, NamedUserEvents) {
  std::uint32_t remote = ps.create("REMOTE.EXE", 1);
  HANDLE a, b, c, d;
  // Starts true, so the first false must come from create_event.
  bool existed = true;
  ASSERT_EQ(ps.create_event(app, NotificationEvent, false, u"Ready", &a, &existed), STATUS_SUCCESS);
  EXPECT_FALSE(existed);
  ASSERT_EQ(ps.create_event(other, NotificationEvent, false, u"Ready", &b, &existed), STATUS_SUCCESS);
  EXPECT_TRUE(existed);
  ASSERT_EQ(ps.create_event(remote, NotificationEvent, false, u"Ready", &c, &existed), STATUS_SUCCESS);
  EXPECT_FALSE(existed);  // another session, another namespace
  ASSERT_EQ(ps.create_event(remote, NotificationEvent, false, u"Global\\Ready", &d, &existed), STATUS_SUCCESS);
  EXPECT_TRUE(existed);

  // Turns each handle into its object pointer, adding a reference that the loop below drops;
  // otherwise these would keep the named event alive past its handles.
  PKEVENT ea = ps.reference_event(app, a), eb = ps.reference_event(other, b), ec = ps.reference_event(remote, c),
          ed = ps.reference_event(remote, d);
  EXPECT_EQ(ea, eb);
  EXPECT_EQ(ea, ed);
  EXPECT_NE(ea, ec);
  for (PKEVENT e : {ea, eb, ec, ed}) ObDereferenceObject(e);

  // Refused are a backslash in a plain name, a prefix with nothing after it, and a second
  // backslash after a prefix.
  for (auto bad : {u"Bad\\Name", u"Global\\", u"Local\\A\\B"}) {
    HANDLE h;
    EXPECT_EQ(ps.create_event(app, NotificationEvent, false, bad, &h), STATUS_OBJECT_NAME_INVALID);
  }
  HANDLE h;
  EXPECT_EQ(ps.create_event(9999, NotificationEvent, false, u"", &h), STATUS_INVALID_PARAMETER);

  // The name goes with the last handle.
  EXPECT_TRUE(ps.close_handle(app, a));
  EXPECT_TRUE(ps.close_handle(other, b));
  EXPECT_TRUE(ps.close_handle(remote, d));
  // The handles a, b and d were all of the shared event; c names a different object and stays open
  // without keeping this name alive.
  ASSERT_EQ(ps.create_event(app, NotificationEvent, false, u"Ready", &a, &existed), STATUS_SUCCESS);
  EXPECT_FALSE(existed);
}

// Each call spoils one argument: the attribute length, the output pointer, or the event type.
TEST_F(Objects, CreateEventRefusesBadArguments) {
  HANDLE h;
  OBJECT_ATTRIBUTES attrs;
  InitializeObjectAttributes(&attrs, nullptr, 0, nullptr, nullptr);
  attrs.Length = 3;
  EXPECT_EQ(ZwCreateEvent(&h, EVENT_ALL_ACCESS, &attrs, NotificationEvent, FALSE), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(ZwCreateEvent(nullptr, EVENT_ALL_ACCESS, nullptr, NotificationEvent, FALSE), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(ZwCreateEvent(&h, EVENT_ALL_ACCESS, nullptr, static_cast<EVENT_TYPE>(5), FALSE), STATUS_INVALID_PARAMETER);
  // The calls ran in System, so a count of zero shows that no refused call left a handle behind.
  EXPECT_EQ(ps.find(kSystemPid)->handles, 0u);
}

}  // namespace
