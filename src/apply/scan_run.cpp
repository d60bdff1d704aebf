// The pattern's longest literal run, found by a two-way search that skips
// ahead by what a mismatch rules out. A build with the small search leaves
// this file out.

#include <algorithm>
#include <functional>

#include "apply/scan_parts.hpp"

static_assert(!kSmallSearch, "the small search has no literal run");

namespace scan {

namespace {

// The two-way search's split of the run: where its greatest suffix starts
// by the byte order `less`, and that suffix's period.
template <typename Less>
std::pair<std::size_t, std::size_t> GreatestSuffix(std::span<const unsigned char> run,
                                                   Less less) {
  // Unsigned on purpose: `best` starts just before the run and is only
  // ever read as best + k with k >= 1.
  std::size_t best = static_cast<std::size_t>(-1);
  std::size_t j = 0;
  std::size_t k = 1;
  std::size_t period = 1;
  while (j + k < run.size()) {
    const unsigned char a = run[j + k];
    const unsigned char b = run[best + k];
    if (less(a, b)) {  // the suffix at best stays greatest; its period grows
      j += k;
      k = 1;
      period = j - best;
    } else if (a == b) {  // the period repeats
      if (k == period) {
        j += period;
        k = 1;
      } else {
        ++k;
      }
    } else {  // a greater suffix starts here
      best = j++;
      k = 1;
      period = 1;
    }
  }
  return {best + 1, period};
}

}  // namespace

// The longest literal stretch of the pattern, and its two-way search: the
// later of the greatest suffixes by either byte order splits it where no
// mismatch in the right half can hide a match closer than the period.
void PlanRun(SearchPlan& plan) {
  const auto pattern = plan.pattern;
  LiteralRun& run = plan.run;
  run = {};
  for (std::size_t i = 0; i < pattern.size();) {
    std::size_t end = i;
    while (end < pattern.size() && IsLiteral(pattern, end)) ++end;
    if (end - i > run.length) {
      run.start = i;
      run.length = end - i;
    }
    i = end + 1;
  }
  const auto bytes = pattern.subspan(run.start, run.length);
  const auto forward = GreatestSuffix(bytes, std::less<>());
  const auto backward = GreatestSuffix(bytes, std::greater<>());
  const auto [split, period] = forward.first >= backward.first ? forward : backward;
  run.split = split;
  run.periodic = std::equal(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(split),
                            bytes.begin() + static_cast<std::ptrdiff_t>(period));
  // Without a period that repeats, a mismatch moves the run past the longer
  // half.
  run.period = run.periodic ? period : std::max(split, run.length - split) + 1;
  run.shifts.fill(static_cast<std::uint16_t>(run.length));
  for (std::size_t i = 0; i < run.length; ++i) {
    run.shifts[bytes[i]] = static_cast<std::uint16_t>(run.length - 1 - i);
  }
}

std::optional<std::size_t> FindThroughRun(const SearchPlan& plan,
                                          std::span<const unsigned char> window,
                                          std::size_t from, std::size_t budget) {
  const LiteralRun& run = plan.run;
  const std::size_t length = plan.pattern.size();
  if (window.size() < length) return std::nullopt;
  const std::size_t end = window.size() - length + 1;
  const std::size_t last = run.length - 1;
  const unsigned char* const needle = plan.pattern.data() + run.start;
  // Place j holds the run of a match that starts at j.
  const unsigned char* const data = window.data() + run.start;
  // What one step costs, counted in bytes compared.
  constexpr std::size_t kStepCost = 16;
  Meter meter{from, budget, 0};
  std::size_t known = 0;  // bytes at the start of the run known to match at j
  for (std::size_t j = from; j < end;) {
    if (meter.Spent(j)) return plan.linearScan(plan, window, j);
    meter.work += kStepCost;
    // The byte under the run's last place moves it to that byte's last
    // place in the run, if there is one.
    if (std::size_t shift = run.shifts[data[j + last]]; shift > 0) {
      // Unless the run moves past the byte that broke its repetition, it
      // would only meet that byte again.
      if (known != 0 && shift < run.period) shift = run.length - run.period;
      known = 0;
      j += shift;
      continue;
    }
    std::size_t i = std::max(run.split, known);
    if (i < last && needle[i] == data[j + i]) {
      i = plan.firstMismatch(data + j, needle, i + 1, last, false);
    }
    if (i < last) {  // nothing closer than the mismatch can match
      j += i - run.split + 1;
      known = 0;
      continue;
    }
    std::size_t k = run.split;
    while (k > known && needle[k - 1] == data[j + k - 1]) --k;
    if (k <= known && CandidateMatches(plan, window.data() + j, meter.work)) return j;
    // The run's next place is a period on, where a repeating run matches
    // all but its last period already.
    j += run.period;
    known = run.periodic ? run.length - run.period : 0;
  }
  return std::nullopt;
}

}  // namespace scan
