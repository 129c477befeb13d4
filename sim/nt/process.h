// Processes, threads and object handles.
//
// At boot there are the "System" process (kSystemPid, session 0) and a "CSRSS.EXE" for session 0. Every
// thread runs in a process: system threads in the one they were created in, every other thread (tests,
// DPC dispatchers, engine threads) in the system process unless it enters another with a ProcessScope.
// Attaching (KeAttachProcess) changes the current process until detached.
//
// Handles are 32-bit values (a 64-bit HANDLE holds them zero- or sign-extended): multiples of 4 below
// 0x01000000 for a process's own handles, 0x80000000 | 4n for kernel handles, -1 and -2 for the current
// process and thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "win/ke.h"
#include "win/ob.h"

namespace sim::nt {

class Kernel;

constexpr std::uint32_t kSystemPid = 4;

struct ProcessInfo {
  std::uint32_t pid = 0;
  std::uint32_t parent = 0;
  std::uint32_t session = 0;
  std::string image_name;
  std::size_t handles = 0;  // open handles in its table
};

class Processes {
 public:
  explicit Processes(Kernel& k);
  ~Processes();
  Processes(const Processes&) = delete;
  Processes& operator=(const Processes&) = delete;

  // Ends every system thread (joins them); called first at shut-down. Threads are expected to have been
  // told to stop by their owners; one that does not end within a bounded real wait stops the program
  // with a message naming it.
  void shutdown();

  // The calling thread's process (the system process for threads the kernel did not create).
  std::uint32_t current_pid() const;
  std::uint32_t current_tid() const;

  // Runs when a process ends, after its handles are closed, before its address space goes. The token
  // removes the hook again (for owners that go away before the kernel).
  // A hook added with `first` runs before every hook added without it (the graphics engine's driver-object
  // clean-ups, which read the ending process's memory before the kernel's own hooks take it).
  std::uint64_t add_exit_hook(std::function<void(std::uint32_t pid)> hook, bool first = false);
  void remove_exit_hook(std::uint64_t token);

  // ---- processes ----
  // A new process; parent 0 means the calling thread's process. Throws std::invalid_argument for an
  // empty or over-long image name.
  std::uint32_t create(const std::string& image_name, std::uint32_t session, std::uint32_t parent = 0);
  // The "CSRSS.EXE" of a session, created when the session has none yet.
  std::uint32_t start_session(std::uint32_t session);
  std::optional<ProcessInfo> find(std::uint32_t pid) const;
  // Live processes in order of creation.
  std::vector<ProcessInfo> list() const;
  // Ends a process: closes its handles, runs the exit hooks, signals its process object. False for an
  // unknown pid, a process already ended, or the system process.
  bool end(std::uint32_t pid, NTSTATUS exit_status = STATUS_SUCCESS);

  // ---- user events (the engine's and user layer's) ----
  // Creates an event with a handle in process pid (the system process gets a kernel handle). A name
  // (Win32 style: "Name", "Global\Name", "Local\Name") opens the existing event of that name, if any,
  // and *existed tells which happened. STATUS_INVALID_PARAMETER for an unknown pid or a null handle
  // pointer, STATUS_OBJECT_NAME_INVALID for a bad name.
  NTSTATUS create_event(std::uint32_t pid, EVENT_TYPE type, bool signalled, std::u16string_view name, HANDLE* handle,
                        bool* existed = nullptr);
  // The event behind a handle of process pid, referenced (ObDereferenceObject when done); null when the
  // handle is not an event handle of that process.
  PKEVENT reference_event(std::uint32_t pid, HANDLE handle);
  // Closes a handle of process pid (or a kernel handle); false when it is not one.
  bool close_handle(std::uint32_t pid, HANDLE handle);

  // ---- system threads ----
  // Threads created by PsCreateSystemThread that have not ended yet.
  std::size_t system_threads() const;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Runs the calling thread in process pid until destroyed (on the same thread): its handles, its
// address space, PsGetCurrentProcessId. Scopes nest; an attachment made inside is undone at the end.
// Throws std::invalid_argument for an unknown or ended process.
class ProcessScope {
 public:
  explicit ProcessScope(std::uint32_t pid);
  ~ProcessScope();
  ProcessScope(const ProcessScope&) = delete;
  ProcessScope& operator=(const ProcessScope&) = delete;

 private:
  void* saved_home_;
  void* saved_attached_;
  std::uint32_t saved_depth_;
};

}  // namespace sim::nt
