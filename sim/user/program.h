// Programs: an image exporting WinMain and its resource table (or an entry linked into a test), started in
// a new simulated process. A program loaded from a file runs on its own copy of the image, so two copies
// keep separate globals; its path is on drive C:, and its stack and process heap are in the process's user
// range (a pointer to a local passes a driver's probe of that process's memory).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "win/ke.h"
#include "win/user.h"

namespace sim::nt {
struct Actor;
}

namespace sim::user {

struct Module {
  std::string path;  // "C:\...\Name.exe"
  const PROGRAM_RESOURCES* resources = nullptr;
};

struct ProgramLaunch {
  std::string name = "Program.exe";        // the image's file name on drive C:
  std::string directory = "C:\\Program Files\\Program";
  std::string command_line;
  // Either an image file of the image directory (loaded from a private copy) ...
  std::string image_file;
  // ... or an entry linked into the caller.
  PFN_WinMain entry = nullptr;
  const PROGRAM_RESOURCES* resources = nullptr;
  int show = SW_SHOWNORMAL;
};

struct Program {
  ProgramLaunch launch;
  Module module;
  std::uint32_t pid = 0;
  DWORD tid = 0;
  int exit_code = 0;
  bool done = false;
  bool started = false;
  std::string error;  // why it could not start
  void* image = nullptr;
  std::filesystem::path image_copy;
  PFN_WinMain entry = nullptr;
  void* stack = nullptr;
  std::size_t stack_bytes = 0;
  std::vector<void*> heap;  // the process heap's blocks
  KEVENT ended{};
  sim::nt::Actor* actor = nullptr;
  unsigned long thread = 0;  // the host thread
};

// Starts a program; null (with `why`) when the image or its entry cannot be had.
Program* StartProgram(const ProgramLaunch& launch, std::string* why = nullptr);
// Waits (a kernel wait) for the program's main thread to return; its exit code.
int WaitProgram(Program* p);
// Ends every program still running (their windows get WM_QUIT) and waits for them.
void StopPrograms();
// The program whose thread calls (null for other threads).
Program* CurrentProgram();
std::vector<Program*> Programs();

}  // namespace sim::user
