// The host memory files behind the simulated memories (RAM, device memory), kept across the machines of
// one process. A machine that goes away hands its files back; the next one that asks for a file of the
// same size gets one of them, cleared, instead of fresh host memory: each fresh page costs the host a
// fault and a zeroing, and a freed file's pages go back to the host, so a process that boots machine
// after machine (a test program, a benchmark) would pay for all its memory again on every boot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace sim::nt {

struct HostFile {
  int fd = -1;                    // a memory file of `size` bytes
  std::uint8_t* view = nullptr;   // a shared read-write mapping of the whole file
  std::uint64_t size = 0;
  // What the file's last user left with it for the next one (released when the file is dropped).
  std::shared_ptr<void> left;
  // The pages the last user may have written, a bit per page (bit i%64 of word i/64); the rest read
  // zero. Null: not known, the file is asked where its data lies.
  std::shared_ptr<const std::vector<std::uint64_t>> written;
};

// A file of `size` bytes (a page multiple) that reads as zero, mapped whole; fd -1 when the host
// refuses. `name` labels a new file (a kept one keeps the name it was made with). A kept file that has
// something left with it is preferred when `with_left` says so, one without otherwise.
HostFile TakeHostFile(const std::string& name, std::uint64_t size, bool with_left = false);
// Hands a file back (nothing may map it any more but its view). The oldest files beyond the keeper's
// bounds are unmapped and closed.
void KeepHostFile(HostFile f);
// Writes zeros over pages [first, first + n) of a memory file in place (mappings of it keep their page
// tables), through its view where this process made the file. A long stretch is first asked of the file
// where it holds data: the holes read zero already and stay holes. False when the host refuses a write.
bool ZeroFilePages(int fd, std::uint64_t first, std::uint64_t n);
// The stretches [begin, end) of bytes [from, to) of a memory file that may hold data, in order, widened
// to whole pages; the rest reads zero. All of it when the host cannot tell.
std::vector<std::pair<std::uint64_t, std::uint64_t>> FileDataStretches(int fd, std::uint64_t from, std::uint64_t to);
// Asks the host for the whole pages inside [p, p + n) in one call, for memory about to be written whole
// (a fault per page costs far more). Best effort: where the host cannot, the pages fault when touched.
void PopulateForWrite(void* p, std::size_t n);
// Files the keeper holds now.
std::size_t KeptHostFiles();

}  // namespace sim::nt
