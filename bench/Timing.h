// Wall-clock timing for the benchmark, and the median of a set of rounds.
#pragma once
#include <windows.h>

#include <algorithm>
#include <vector>

namespace bench {

inline double TimerFrequency() {
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  return static_cast<double>(frequency.QuadPart);
}

class Stopwatch {
 public:
  Stopwatch() : m_start(Now()) {}
  double Seconds() const { return static_cast<double>(Now() - m_start) / Frequency(); }

 private:
  static LONGLONG Now() {
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return t.QuadPart;
  }
  static double Frequency() {
    // Asked for once, on first use: the frequency is fixed while the system runs.
    static const double frequency = TimerFrequency();
    return frequency;
  }
  LONGLONG m_start;
};

// Works on a copy, so the caller's order survives the sort. 3, 1, 2 gives 2; 1, 2, 3, 10 gives (2
// + 3) / 2 = 2.5. values must hold at least one element.
inline double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace bench
