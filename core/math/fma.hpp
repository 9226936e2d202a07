// Whether the processor has the fused multiply-add instruction. fma is exactly
// rounded whether the processor or the C library computes it, so code built for
// the instruction gives the same bits as std::fma; this only picks the faster.
#pragma once

namespace orvik {

#if defined(__x86_64__) || defined(__i386__)
inline bool processor_has_fma() {
    static const bool available = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("fma") != 0;
    }();
    return available;
}
#else
constexpr bool processor_has_fma() { return false; }
#endif

}  // namespace orvik
