/*
 * Places command packets in a ring that the chip reads while it is being filled. A caller reserves
 * a contiguous run, writes it and commits; submit does all three. The free count is a cached
 * figure that commits lower and that is measured again from the chip's read pointer when it falls
 * short or the run would reach the ring's end.
 */
#include "machine/testing/ring_writer.h"

#include <algorithm>

#include "hw/engine/packets.h"

namespace sim::machine::testing {

namespace {
constexpr std::uint32_t kLongestNop = 0x3FFF;  // dwords of the largest no-operation packet
constexpr std::uint32_t NopHeader(std::uint32_t dwords) {
  return hw::packet::Command(hw::packet::op::kNop, dwords - 1);
}
static_assert(NopHeader(kLongestNop) == 0xFFFD1000u);
}  // namespace

RingWriter::RingWriter(Setup setup, std::uint32_t start) : s_(std::move(setup)), wptr_(start) {
  free_ = s_.dwords - 1;
  cursor_ = s_.ring + wptr_;
}

// One dword stays unused, so equal pointers mean an empty ring: of 1024 dwords, w = 1000 and r =
// 16 leave 39.
std::uint32_t RingWriter::free_space(std::uint32_t r) const {
  const std::uint32_t w = wptr_;
  return r <= w ? s_.dwords + r - w - 1 : r - w - 1;
}

bool RingWriter::wait(const std::function<bool()>& done) {
  for (std::uint64_t round = 0; round < s_.max_rounds; ++round) {
    if (done()) return true;
    s_.wait_round();
  }
  // A last look, so progress made in the final round still counts.
  return done();
}

std::uint32_t* RingWriter::reserve(std::uint32_t n) {
  const std::uint32_t mask = kAlignDwords - 1;
  const std::uint32_t need = (reserved_ + n + 2 + mask) & ~mask;
  // Strictly less, so a commit cannot leave the write pointer at the ring's size: in 1024 dwords,
  // wptr_ 1008 with need 16 wraps.
  if (wptr_ + need < s_.dwords && free_ >= std::int64_t(need)) {
    cursor_ = s_.ring + wptr_ + reserved_;
  } else {
    if (!wrap_or_wait(n)) return nullptr;
    reserved_ = 0;
  }
  std::uint32_t* at = cursor_;
  reserved_ += n;
  return at;
}

void RingWriter::FillToEnd(std::uint32_t* at, std::uint32_t rest) {
  while (rest > kLongestNop) {
    *at = NopHeader(kLongestNop);
    at += kLongestNop;
    rest -= kLongestNop;
  }
  // A lone dword takes a filler because a no-operation packet's count field holds its payload less
  // one.
  if (rest > 1)
    *at = NopHeader(rest);
  else if (rest == 1)
    *at = hw::packet::kFiller;
}

bool RingWriter::wrap_or_wait(std::uint32_t n) {
  const std::uint32_t mask = kAlignDwords - 1;
  const std::uint32_t need = (n + 2 + mask) & ~mask;
  cursor_ = s_.ring + wptr_;
  if (wptr_ + need >= s_.dwords) {
    // The chip must be behind the write pointer (in this lap) and past the ring-start skip before the
    // write pointer may go back to the start.
    if (!wait([&] {
          const std::uint32_t r = s_.read_pointer();
          return r <= wptr_ && r > s_.start_skip;
        }))
      return false;
    FillToEnd(cursor_, s_.dwords - wptr_);
    wptr_ = 0;
    cursor_ = s_.ring;
    // Room counted before the wrap no longer applies; the wait below measures it afresh.
    free_ = 0;
    if (const std::uint32_t k = s_.start_skip) {
      s_.ring[0] = k == 1 ? hw::packet::kFiller : NopHeader(k);
      wptr_ = k;
      cursor_ = s_.ring + k;
    }
    ++wraps_;
    s_.write_pointer(wptr_);
  }
  return wait([&] {
    free_ = free_space(s_.read_pointer());
    return free_ >= std::int64_t(need);
  });
}

void RingWriter::commit(std::uint32_t* cursor) {
  while ((cursor - s_.ring) % kAlignDwords) *cursor++ = hw::packet::kFiller;
  const std::uint32_t end = std::uint32_t(cursor - s_.ring);
  free_ -= end - wptr_;
  wptr_ = end;
  cursor_ = cursor;
  reserved_ = 0;
  // Comes last, since the chip may fetch the dwords once it sees the new pointer.
  s_.write_pointer(wptr_);
}

bool RingWriter::submit(std::span<const std::uint32_t> dwords) {
  std::uint32_t* at = reserve(std::uint32_t(dwords.size()));
  if (!at) return false;
  at = std::copy(dwords.begin(), dwords.end(), at);
  commit(at);
  return true;
}

bool RingWriter::wait_idle() {
  return wait([&] { return s_.read_pointer() == wptr_; });
}

}  // namespace sim::machine::testing
