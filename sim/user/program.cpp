// Starting programs: a process, a private copy of the image, a main thread on a stack in the process's user
// range, known to the kernel as an actor from before it starts.
#include "user/program.h"

#include <dlfcn.h>
#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "nt/dispatcher.h"
#include "nt/kernel.h"
#include "nt/files.h"
#include "nt/host_threads.h"
#include "nt/loader.h"
#include "nt/physmem.h"
#include "nt/process.h"
#include "nt/quiescence.h"
#include "nt/user_space.h"
#include "user/desktop.h"

namespace sim::user {

namespace {

// Runs each simulated program on a host thread of its own. StartProgram prepares a Program, puts
// it in g_programs and starts Main, which calls the entry and then signals the ended event.
// WaitProgram waits for that event and joins the thread; StopPrograms does so for every started
// program before it frees their memory and images. This mutex guards the list and the done flags,
// and Program pointers handed out hold until StopPrograms clears the list.
std::mutex g_programs_mu;
std::vector<std::unique_ptr<Program>> g_programs;
thread_local Program* t_program = nullptr;
const sim::nt::ThreadReset kResetProgram([] { t_program = nullptr; });
// Numbers the image copies, so two launches of Calc.exe load 1-Calc.exe and 2-Calc.exe.
std::uint64_t g_copies = 0;
constexpr std::size_t kStackBytes = 1u << 20;

// The thread takes up the actor enrolled for it before anything else, and leaves it as its last
// act.
void* Main(void* arg) {
  auto* p = static_cast<Program*>(arg);
  sim::nt::Quiescence::adopt(p->actor);
  t_program = p;
  {
    sim::nt::ProcessScope scope(p->pid);
    Desktop& d = Desktop::current();
    d.set_thread_program(p);
    p->tid = d.thread()->tid;
    // WinMain takes a writable command line, so it gets a copy and the launch record stays as it
    // was.
    std::string cmd = p->launch.command_line;
    // The instance handle is the address of the program's module, which ResourcesOf later looks
    // for.
    p->exit_code = p->entry(reinterpret_cast<HINSTANCE>(&p->module), nullptr, cmd.data(), p->launch.show);
    d.thread_ended();
  }
  {
    std::lock_guard lk(g_programs_mu);
    p->done = true;
  }
  t_program = nullptr;
  sim::nt::Kernel& k = sim::nt::Kernel::current();
  // Fetched now because p must not be touched once the event is set.
  sim::nt::Actor* a = p->actor;
  // Set the event last: a waiter may go on to free what this thread used.
  KeSetEvent(&p->ended, 0, FALSE);
  {
    std::lock_guard lk(Desktop::current().mu);
    KeSetEvent(&Desktop::current().idle_changed, 0, FALSE);
  }
  k.quiescence().leave(a);
  return nullptr;
}

}  // namespace

Program* CurrentProgram() { return t_program; }

// A snapshot, so callers can go through it without holding the lock.
std::vector<Program*> Programs() {
  std::lock_guard lk(g_programs_mu);
  std::vector<Program*> out;
  for (auto& p : g_programs) out.push_back(p.get());
  return out;
}

Program* StartProgram(const ProgramLaunch& launch, std::string* why) {
  sim::nt::Kernel& k = sim::nt::Kernel::current();
  Desktop::current();  // the desktop must exist
  auto p = std::make_unique<Program>();
  p->launch = launch;
  p->module.path = launch.directory + "\\" + launch.name;
  p->module.resources = launch.resources;
  p->entry = launch.entry;
  auto fail = [&](const std::string& e) -> Program* {
    if (why) *why = e;
    return nullptr;
  };
  if (!launch.image_file.empty()) {
    // A private copy of the image: the dynamic loader would hand back the same object for the same file.
    const std::filesystem::path src = sim::nt::Loader::instance().image_dir() / launch.image_file;
    std::error_code ec;
    const std::filesystem::path dir = k.files().root() / "images";
    // An error here is not tested on its own: without the directory the copy below fails and
    // reports it.
    std::filesystem::create_directories(dir, ec);
    p->image_copy = dir / (std::to_string(++g_copies) + "-" + launch.image_file);
    std::filesystem::copy_file(src, p->image_copy, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) return fail("cannot copy " + src.string() + ": " + ec.message());
    // RTLD_NOW makes an unresolved symbol fail here and not in mid-run; RTLD_LOCAL keeps one
    // image's symbols from serving another.
    p->image = dlopen(p->image_copy.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!p->image) return fail(std::string("cannot load the image: ") + dlerror());
    p->entry = reinterpret_cast<PFN_WinMain>(dlsym(p->image, PROGRAM_ENTRY_NAME));
    auto res = reinterpret_cast<PFN_GetProgramResources>(dlsym(p->image, PROGRAM_RESOURCES_NAME));
    // An image without a resource export keeps the resources given in the launch.
    if (res) p->module.resources = res();
    if (!p->entry) return fail("the image exports no " PROGRAM_ENTRY_NAME);
  }
  if (!p->entry) return fail("no entry");
  // The file on drive C: (its directory holds what the program keeps beside it).
  std::string marker = "image of " + launch.name + "\r\n";
  k.files().write_file(p->module.path, std::vector<std::uint8_t>(marker.begin(), marker.end()));
  p->pid = k.processes().create(launch.name, 1);
  p->stack_bytes = kStackBytes;
  p->stack = k.phys().user().allocate(p->pid, kStackBytes);
  if (!p->stack) return fail("no room for the stack");
  // Must be ready before the thread exists, as Main sets it. A notification event stays signalled,
  // so later waits return at once.
  k.dispatcher().init_event(&p->ended, NotificationEvent, false);
  p->actor = k.quiescence().enroll(launch.name);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstack(&attr, p->stack, kStackBytes);
  pthread_t t;
  Program* raw = p.get();
  {
    // Listed before the thread starts, so that the program can look up its own instance from its
    // first instruction.
    std::lock_guard lk(g_programs_mu);
    g_programs.push_back(std::move(p));
  }
  if (pthread_create(&t, &attr, Main, raw) != 0) {
    pthread_attr_destroy(&attr);
    // Main will not run to leave the actor, so it is done here. The entry stays listed with
    // started false, and StopPrograms frees it without waiting.
    k.quiescence().leave(raw->actor);
    return fail("cannot start the thread");
  }
  pthread_attr_destroy(&attr);
  raw->thread = static_cast<unsigned long>(t);
  raw->started = true;
  return raw;
}

int WaitProgram(Program* p) {
  sim::nt::Kernel::current().dispatcher().wait(&p->ended.Header, std::nullopt);
  if (p->thread) {
    // The event precedes the thread's real end, so the join is still needed before its stack can
    // be freed. Zeroing the handle keeps a second call from joining twice.
    pthread_join(static_cast<pthread_t>(p->thread), nullptr);
    p->thread = 0;
  }
  return p->exit_code;
}

// Waits without holding g_programs_mu, because Main needs that lock to set done and would
// otherwise never finish.
void StopPrograms() {
  std::vector<Program*> all = Programs();
  for (Program* p : all) {
    if (!p->started) continue;
    bool done;
    {
      std::lock_guard lk(g_programs_mu);
      done = p->done;
    }
    if (!done) PostThreadMessageA(p->tid, WM_QUIT, 0, 0);
    // Finished programs are waited for too, since their threads still have to be joined.
    WaitProgram(p);
  }
  sim::nt::Kernel& k = sim::nt::Kernel::current();
  std::lock_guard lk(g_programs_mu);
  for (auto& p : g_programs) {
    for (void* b : p->heap) k.phys().user().free(p->pid, b);
    if (p->stack) k.phys().user().free(p->pid, p->stack);
    if (p->pid) k.processes().end(p->pid);
    // By now the thread is joined, so no code of the image is running; its file is removed after
    // the unload.
    if (p->image) dlclose(p->image);
    std::error_code ec;
    if (!p->image_copy.empty()) std::filesystem::remove(p->image_copy, ec);
  }
  g_programs.clear();
}

// A null instance means the calling thread's own program. Other handles are only compared, not
// followed, so an unknown one gives null.
const PROGRAM_RESOURCES* ResourcesOf(HINSTANCE inst) {
  if (!inst) {
    Program* p = CurrentProgram();
    return p ? p->module.resources : nullptr;
  }
  std::lock_guard lk(g_programs_mu);
  for (auto& p : g_programs)
    if (reinterpret_cast<HINSTANCE>(&p->module) == inst) return p->module.resources;
  return nullptr;
}

}  // namespace sim::user
