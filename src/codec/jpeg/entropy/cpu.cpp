#include "codec/jpeg/entropy/cpu.h"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace pixtrim::jpeg {

bool Bmi2PathIsFast(const CpuIdentity& cpu) {
  if (!cpu.popcnt || !cpu.bmi1 || !cpu.bmi2) return false;
  if (cpu.vendor == "GenuineIntel") return true;
  // pdep and pext are microcoded on AMD before Zen 3 (family 19h), and on
  // Hygon's Zen 1 cores ("HygonGenuine"): there the portable path is faster.
  if (cpu.vendor == "AuthenticAMD") return cpu.family >= 0x19;
  return false;  // other vendors: pdep's speed unknown
}

bool CpuTakesBmi2Path() {
#if defined(__x86_64__)
  static const bool fast = [] {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(0, &a, &b, &c, &d) || a < 7) return false;
    CpuIdentity cpu;
    char vendor[12];
    std::memcpy(vendor, &b, 4);
    std::memcpy(vendor + 4, &d, 4);
    std::memcpy(vendor + 8, &c, 4);
    cpu.vendor.assign(vendor, 12);
    __get_cpuid(1, &a, &b, &c, &d);
    cpu.popcnt = c & (1u << 23);
    cpu.family = (a >> 8) & 0xF;
    if (cpu.family == 0xF) cpu.family += (a >> 20) & 0xFF;
    __cpuid_count(7, 0, a, b, c, d);
    cpu.bmi1 = b & (1u << 3);
    cpu.bmi2 = b & (1u << 8);
    return Bmi2PathIsFast(cpu);
  }();
  return fast;
#else
  return false;
#endif
}

EntropyPath ChosenEntropyPath() { return CpuTakesBmi2Path() ? EntropyPath::kBmi2 : EntropyPath::kPortable; }

}  // namespace pixtrim::jpeg
