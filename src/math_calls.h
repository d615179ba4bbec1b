// The C library's exp, called without its errno wrapper where the C library
// exports its core.
//
// glibc's public exp calls an internal entry (the code it chose for the
// processor at load time) and then, when the result overflowed or
// underflowed, sets errno: on this project's machines about 2 of a call's
// 6 ns. glibc also exports that internal entry, as __exp_finite of version
// GLIBC_2.15 (kept for programs built with finite-math options). The
// kernels' exp is that entry when the C library has it and it returns
// exp's bits for a set of probes (normal, tiny, huge, infinite and NaN
// arguments); otherwise exp itself. So every value is the C library's own
// exp, bit for bit; only errno is left alone. Chosen once a process.
#ifndef SVMKIT_MATH_CALLS_H
#define SVMKIT_MATH_CALLS_H

namespace svmkit {

using ExpFunction = double (*)(double);

// The exp of the kernels.
ExpFunction kernel_exp();

// The choice kernel_exp makes; with core_allowed false, exp itself.
ExpFunction choose_exp(bool core_allowed);

// Whether f is not exp itself but the C library's core entry.
bool is_exp_core(ExpFunction f);

}  // namespace svmkit

#endif
