// Which of the entropy decoder's two builds this machine runs.
#pragma once

#include <string>

namespace pixtrim::jpeg {

// The BMI2 path resolves zero runs of refinement scans with pdep; it is
// taken on Intel CPUs with BMI2 and on AMD from Zen 3 on (earlier AMD
// microcodes pdep, slower than the portable loop).
enum class EntropyPath { kBmi2, kPortable };

// Whether this build has a BMI2 path at all (x86-64 only).
#if defined(__x86_64__)
constexpr bool kBuiltWithBmi2Path = true;
#else
constexpr bool kBuiltWithBmi2Path = false;
#endif

// The path this CPU takes (fast_paths.h lets the tests force the portable
// one).
EntropyPath ChosenEntropyPath();
// Whether this CPU runs the BMI2 path (and runs it fast).
bool CpuTakesBmi2Path();

// The rule CpuTakesBmi2Path applies to what CPUID says (here for tests).
struct CpuIdentity {
  std::string vendor;   // "GenuineIntel", "AuthenticAMD", ...
  unsigned family = 0;  // with the extended family added
  bool bmi1 = false, bmi2 = false, popcnt = false;
};
bool Bmi2PathIsFast(const CpuIdentity& cpu);

}  // namespace pixtrim::jpeg
