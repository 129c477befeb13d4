#include "nt/physmem_frames.h"

#include <algorithm>
#include <bit>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <utility>

namespace sim::nt {

namespace {
constexpr auto kHole = FrameUse::Count;
// Requests of this many pages or more get their fresh frames in physically contiguous runs (the runs
// scattered as single frames are), so a large buffer is a few host mappings, not one per page. A run is
// about an eighth of the request, between kMinRun and kMaxRun pages: every large buffer still spans
// several distant runs, and a screen-sized one costs a dozen host mappings rather than hundreds.
constexpr std::size_t kRunsFrom = 64;
constexpr std::uint64_t kMinRun = 16;
constexpr std::uint64_t kMaxRun = 256;
std::uint64_t RunFor(std::size_t n) { return std::clamp<std::uint64_t>(std::bit_floor(std::uint64_t{n} / 8), kMinRun, kMaxRun); }
std::size_t Idx(FrameUse u) { return static_cast<std::size_t>(u); }

// The frame indexes 0..pages-1 shuffled by `key`. A process boots machine after machine of the same RAM
// and seed: the shuffle, a pass over every frame, is made once and shared (it is never changed). The few
// most recently used are kept.
std::shared_ptr<const std::vector<std::uint32_t>> ShuffledOrder(std::uint64_t pages, std::uint64_t key) {
  struct Made {
    std::uint64_t pages, key;
    std::shared_ptr<const std::vector<std::uint32_t>> order;
  };
  constexpr std::size_t kKept = 8;
  static std::mutex mu;
  static auto* made = new std::deque<Made>;  // most recently used last; never destroyed (static teardown)
  std::lock_guard lk(mu);
  for (auto it = made->begin(); it != made->end(); ++it) {
    if (it->pages != pages || it->key != key) continue;
    Made m = std::move(*it);
    made->erase(it);
    made->push_back(m);
    return m.order;
  }
  auto order = std::make_shared<std::vector<std::uint32_t>>(pages);
  for (std::uint64_t i = 0; i < pages; ++i) (*order)[i] = static_cast<std::uint32_t>(i);
  std::mt19937_64 rng(key);
  for (std::uint64_t i = pages; i > 1; --i) std::swap((*order)[i - 1], (*order)[rng() % i]);
  made->push_back({pages, key, order});
  if (made->size() > kKept) made->pop_front();
  return order;
}
}  // namespace

void Frames::add_bank(std::uint64_t base, std::uint64_t pages, std::uint64_t fd_offset, std::uint32_t seed) {
  Bank b;
  b.base = base;
  b.pages = pages;
  b.fd_offset = fd_offset;
  b.use.assign(pages, FrameUse::Free);
  b.in_given.assign(pages, false);
  b.order = ShuffledOrder(pages, seed * 0x9E3779B97F4A7C15ull + banks_.size());
  b.page.resize(pages);
  for (std::uint64_t i = 0; i < pages; ++i) b.page[i] = static_cast<std::uint32_t>((fd_offset >> kPageShift) + i);
  b.pinned = std::make_unique<std::atomic<std::uint64_t>[]>((pages + 63) / 64);
  counts_[Idx(FrameUse::Free)] += pages;
  banks_.push_back(std::move(b));
}

Frames::Bank* Frames::bank_of(std::uint64_t pa, std::uint64_t* index) {
  return const_cast<Bank*>(std::as_const(*this).bank_of(pa, index));
}

const Frames::Bank* Frames::bank_of(std::uint64_t pa, std::uint64_t* index) const {
  for (auto& b : banks_) {
    if (pa >= b.base && (pa - b.base) >> kPageShift < b.pages) {
      *index = (pa - b.base) >> kPageShift;
      return &b;
    }
  }
  return nullptr;
}

void Frames::set(Bank& b, std::uint64_t i, FrameUse u) {
  counts_[Idx(b.use[i])]--;
  counts_[Idx(u)]++;
  b.use[i] = u;
}

void Frames::preset(std::uint64_t pa, std::uint64_t pages, FrameUse use) {
  for (std::uint64_t p = 0; p < pages; ++p) {
    std::uint64_t i;
    Bank* b = bank_of(pa + p * kPageSize, &i);
    if (!b) continue;
    if (use == kHole && (i == 0 || b->use[i - 1] != kHole)) b->hole_starts.push_back(i);
    set(*b, i, use);
  }
}

bool Frames::is_ram(std::uint64_t pa) const {
  std::uint64_t i;
  auto* b = bank_of(pa, &i);
  return b && b->use[i] != kHole;
}

std::optional<std::uint64_t> Frames::fd_offset(std::uint64_t pa) const {
  std::uint64_t i;
  auto* b = bank_of(pa, &i);
  if (!b || b->use[i] == kHole) return std::nullopt;
  return (std::uint64_t{b->page[i]} << kPageShift) + (pa & (kPageSize - 1));
}

std::uint64_t Frames::ram_run(std::uint64_t pa, std::uint64_t want) const {
  std::uint64_t i;
  auto* b = bank_of(pa, &i);
  if (!b || b->use[i] == kHole) return 0;
  std::uint64_t end = b->pages;
  for (std::uint64_t h : b->hole_starts)
    if (h > i && h < end) end = h;
  // Frames as far as asked, while their pages follow one another in the file.
  const std::uint64_t within = pa & (kPageSize - 1);
  const std::uint64_t asked = std::max<std::uint64_t>(1, (within + want + kPageSize - 1) >> kPageShift);
  std::uint64_t j = i + 1;
  while (j < end && j - i < asked && b->page[j] == b->page[i] + (j - i)) ++j;
  return ((j - i) << kPageShift) - within;
}

void Frames::add_spare(std::uint64_t first, std::uint64_t pages) {
  if (pages) spare_[first] = pages;  // beyond every bank's pages: meets no other run
}

void Frames::give_spare(std::uint64_t page) {
  auto next = spare_.lower_bound(page);
  if (next != spare_.begin()) {
    auto prev = std::prev(next);
    if (prev->first + prev->second == page) {
      ++prev->second;
      if (next != spare_.end() && next->first == page + 1) {
        prev->second += next->second;
        spare_.erase(next);
      }
      return;
    }
  }
  if (next != spare_.end() && next->first == page + 1) {
    const std::uint64_t pages = next->second + 1;
    spare_.erase(next);
    spare_[page] = pages;
    return;
  }
  spare_[page] = 1;
}

void Frames::pin_if_free(std::uint64_t pa) const {
  std::uint64_t i;
  auto* b = bank_of(pa, &i);
  if (b && b->use[i] == FrameUse::Free) b->pinned[i / 64].fetch_or(std::uint64_t{1} << (i % 64), std::memory_order_relaxed);
}

void Frames::place_together(const std::uint64_t* pas, std::size_t n) {
  if (n < 2) return;
  std::vector<std::pair<Bank*, std::uint64_t>> at(n);
  bool together = true;
  for (std::size_t k = 0; k < n; ++k) {
    Bank* b = bank_of(pas[k], &at[k].second);
    if (!b) return;
    at[k].first = b;
    const std::uint64_t i = at[k].second;
    if (b->pinned[i / 64].load(std::memory_order_relaxed) >> (i % 64) & 1) return;
    together = together && b->page[i] == at[0].first->page[at[0].second] + k;
  }
  if (together) return;
  // The lowest spare run long enough: a machine that asks as the one before gets the same pages.
  auto run = std::find_if(spare_.begin(), spare_.end(), [&](const auto& r) { return r.second >= n; });
  if (run == spare_.end()) return;
  const std::uint64_t first = run->first;
  if (run->second > n) spare_[first + n] = run->second - n;
  spare_.erase(run);
  // The frames' own pages read zero (a free frame's page was cleared when it was freed, or never
  // written): they serve any frame later.
  for (std::size_t k = 0; k < n; ++k) {
    auto& [b, i] = at[k];
    give_spare(b->page[i]);
    b->page[i] = static_cast<std::uint32_t>(first + k);
  }
}

FrameUse Frames::use_of(std::uint64_t pa) const {
  std::uint64_t i;
  auto* b = bank_of(pa, &i);
  return b ? b->use[i] : kHole;
}

std::vector<std::uint64_t> Frames::take_scattered(std::size_t n, FrameUse use, std::uint64_t low, std::uint64_t high,
                                                  bool partial, bool prefer_above_4g) {
  std::vector<std::uint64_t> got;
  if (n == 0 || high < low || (n > free_count() && !partial)) return got;
  got.reserve(n);
  std::vector<Bank*> order;
  for (auto& b : banks_) order.push_back(&b);
  if (prefer_above_4g) std::reverse(order.begin(), order.end());
  for (Bank* b : order) {
    std::uint64_t first = b->base, last = b->base + (b->pages << kPageShift) - 1;
    if (last < low || first > high) continue;
    // Frames given back first, when the whole bank is inside the limits (a narrower request takes fresh
    // frames in shuffled order, which also reaches the given ones).
    if (low <= first && last <= high) {
      while (!b->given.empty() && got.size() < n) {
        const std::uint32_t i = b->given.back();
        b->given.pop_back();
        b->in_given[i] = false;
        if (b->use[i] != FrameUse::Free) continue;  // taken since in shuffled order
        set(*b, i, use);
        got.push_back(b->base + (std::uint64_t{i} << kPageShift));
      }
    }
    auto take = [&](std::uint64_t i) {
      const std::uint64_t pa = b->base + (i << kPageShift);
      if (b->use[i] != FrameUse::Free || pa < low || pa + kPageSize - 1 > high) return;
      set(*b, i, use);
      got.push_back(pa);
    };
    const std::uint64_t run_pages = RunFor(n);
    for (std::uint64_t step = 0; step < b->pages && got.size() < n; ++step) {
      const std::uint64_t i = (*b->order)[b->cursor];
      b->cursor = (b->cursor + 1) % b->pages;
      if (n < kRunsFrom) {
        take(i);
        continue;
      }
      // A large request takes the free frames of the whole aligned run the shuffled frame lies in.
      const std::uint64_t run = i & ~(run_pages - 1);
      for (std::uint64_t j = run; j < run + run_pages && j < b->pages && got.size() < n; ++j) take(j);
    }
    if (got.size() == n) break;
  }
  if (got.size() < n && !partial) {
    give(got.data(), got.size());
    got.clear();
  }
  place_together(got.data(), got.size());
  return got;
}

std::optional<std::uint64_t> Frames::take_contiguous(std::size_t n, FrameUse use, std::uint64_t low,
                                                     std::uint64_t high, std::uint64_t boundary) {
  if (n == 0 || high < low) return std::nullopt;
  if (boundary && (boundary & (kPageSize - 1))) return std::nullopt;
  std::uint64_t bytes = std::uint64_t{n} << kPageShift;
  if (boundary && bytes > boundary) return std::nullopt;
  // Highest run first, as a real allocator does, so low memory stays for callers that need it.
  for (auto it = banks_.rbegin(); it != banks_.rend(); ++it) {
    Bank& b = *it;
    if (b.pages < n) continue;
    std::uint64_t lo_i = low <= b.base ? 0 : ((low - b.base + kPageSize - 1) >> kPageShift);
    std::uint64_t bank_last = b.base + (b.pages << kPageShift) - 1;
    if (high < b.base) continue;
    std::uint64_t hi_last = high >= bank_last ? b.pages : ((high - b.base + 1) >> kPageShift);  // exclusive
    if (hi_last < lo_i + n) continue;
    std::uint64_t end = hi_last;  // candidate run is [end - n, end)
    while (end >= lo_i + n) {
      std::uint64_t start = end - n;
      std::uint64_t pa = b.base + (start << kPageShift);
      if (boundary && (pa / boundary) != ((pa + bytes - 1) / boundary)) {
        // Slide down to end at the boundary below.
        std::uint64_t bnd = ((pa + bytes - 1) / boundary) * boundary;
        std::uint64_t new_end = (bnd - b.base) >> kPageShift;
        if (new_end >= end) break;
        end = new_end;
        continue;
      }
      std::uint64_t busy = n;
      for (std::uint64_t k = n; k-- > 0;) {
        if (b.use[start + k] != FrameUse::Free) {
          busy = k;
          break;
        }
      }
      if (busy == n) {
        std::vector<std::uint64_t> pas(n);
        for (std::uint64_t k = 0; k < n; ++k) {
          set(b, start + k, use);
          pas[k] = pa + (k << kPageShift);
        }
        place_together(pas.data(), n);
        return pa;
      }
      end = start + busy;  // the run must end below the busy frame
    }
  }
  return std::nullopt;
}

bool Frames::allocated(const std::uint64_t* pas, std::size_t n) const {
  for (std::size_t k = 0; k < n; ++k) {
    std::uint64_t i;
    auto* b = bank_of(pas[k], &i);
    if (!b || (pas[k] & (kPageSize - 1))) return false;
    FrameUse u = b->use[i];
    if (u == FrameUse::Free || u == FrameUse::Firmware || u == kHole) return false;
  }
  return true;
}

bool Frames::relabel(const std::uint64_t* pas, std::size_t n, FrameUse use) {
  if (use == FrameUse::Free || use == FrameUse::Firmware || use >= kHole || !allocated(pas, n)) return false;
  for (std::size_t k = 0; k < n; ++k) {
    std::uint64_t i;
    Bank* b = bank_of(pas[k], &i);
    set(*b, i, use);
  }
  return true;
}

bool Frames::give(const std::uint64_t* pas, std::size_t n) {
  if (!allocated(pas, n)) return false;
  std::vector<std::uint64_t> sorted(pas, pas + n);
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) return false;  // a page listed twice
  // Pushed last to first, so that they are handed out again in the order given (runs stay runs).
  for (std::size_t k = n; k-- > 0;) {
    std::uint64_t i;
    Bank* b = bank_of(pas[k], &i);
    set(*b, i, FrameUse::Free);
    if (!b->in_given[i]) {
      b->in_given[i] = true;
      b->given.push_back(static_cast<std::uint32_t>(i));
    }
  }
  return true;
}

}  // namespace sim::nt
