// The default rig booted with the whole miniport, as the miniport fuzz programs drive it: requests go
// through the video port as a display driver sends them, and each answer is checked the same way.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include "fuzz.h"
#include "mp_core.h"
#include "nt/bugcheck.h"
#include "nt/kernel.h"
#include "nt/pool.h"
#include "tests/mp_booted_rig.h"

namespace fuzz {

struct BootedMiniport {
  BootedMiniport() : booted(new mp_test::BootedRig()) {
    for (sim::nt::vp::Adapter* a : booted->port.adapters())
      if (a->find_status() == NO_ERROR && a->extension()) adapters.push_back(a);
  }
  ~BootedMiniport() { delete booted; }
  sim::nt::Kernel& kernel() { return booted->machine.kernel(); }

  // The pool blocks each adapter family's tag holds.
  std::map<ULONG, std::uint64_t> Ledger() {
    std::map<ULONG, std::uint64_t> tags;
    for (sim::nt::vp::Adapter* a : adapters) {
      ULONG tag;
      std::memcpy(&tag, static_cast<PHW_DEVICE_EXTENSION>(a->extension())->acFamilyTag, 4);
      tags[tag] = kernel().pool().blocks(tag);
    }
    return tags;
  }

  // One request with `out` as the output (its last `slack` bytes not given to the request): the answer
  // stays within the output, nothing is written past it, and the machine runs on. The request's status.
  // `answer`, when given, gets the bytes the request answered.
  VP_STATUS Send(sim::nt::vp::Adapter* adapter, ULONG code, const std::vector<std::uint8_t>& in, ULONG outLength,
                 std::vector<std::uint8_t>* answer = nullptr) {
    std::vector<std::uint8_t> out(outLength + kSlack, 0xA5);
    ULONG returned = 0;
    const VP_STATUS status =
        booted->port.device_io_control(adapter, code, in.empty() ? nullptr : in.data(), static_cast<ULONG>(in.size()),
                                       outLength ? out.data() : nullptr, outLength, &returned);
    EXPECT_TRUE(booted->port.request_faults().empty())
        << "answered " << booted->port.request_faults().front().answered << " bytes into an output of " << outLength;
    for (std::size_t b = outLength; b < out.size(); ++b) EXPECT_EQ(out[b], 0xA5) << "written past the output";
    EXPECT_FALSE(kernel().bugchecks().stopped().has_value()) << "the machine stopped";
    if (answer) answer->assign(out.begin(), out.begin() + std::min<std::size_t>(returned, outLength));
    return status;
  }

  static constexpr std::size_t kSlack = 16;
  mp_test::BootedRig* booted;
  std::vector<sim::nt::vp::Adapter*> adapters;
};

// A trace line of a request, for the report of a failing one.
inline std::string Request(std::uint64_t i, ULONG code, std::size_t in, ULONG out, const std::vector<std::uint8_t>& bytes) {
  char head[96];
  std::snprintf(head, sizeof head, "input %llu: code 0x%lX, in %zu, out %lu: ", static_cast<unsigned long long>(i),
                static_cast<unsigned long>(code), in, static_cast<unsigned long>(out));
  return head + Hex(bytes);
}

}  // namespace fuzz
