#include "math_calls.h"

#include <dlfcn.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace svmkit {

namespace {

double plain_exp(double x) { return std::exp(x); }

// Arguments across exp's cases: exact, ordinary, subnormal and zero
// results, overflow, infinities and NaN. Read through volatile, so that
// the compiler computes none of the reference values itself.
volatile double probes[] = {0.0,
                            -0.0,
                            1.0,
                            -0.5,
                            -1e-300,
                            3.5e-17,
                            -37.25,
                            -700.0,
                            -708.5,
                            -740.0,
                            -745.1,
                            -746.0,
                            -1e6,
                            709.7,
                            710.0,
                            std::numeric_limits<double>::infinity(),
                            -std::numeric_limits<double>::infinity(),
                            std::numeric_limits<double>::quiet_NaN()};

bool agrees_with_exp(ExpFunction f) {
    for (const volatile double &probe : probes) {
        double x = probe;
        double a = f(x), b = std::exp(x);
        if (std::memcmp(&a, &b, sizeof a) != 0) return false;
    }
    return true;
}

ExpFunction exp_core() {
#if defined(__GLIBC__)
    // libm is loaded already (the library depends on it): NOLOAD only
    // takes a handle to it.
    void *libm = dlopen("libm.so.6", RTLD_NOW | RTLD_NOLOAD);
    if (libm == nullptr) return nullptr;
    void *core = dlvsym(libm, "__exp_finite", "GLIBC_2.15");
    dlclose(libm);
    return reinterpret_cast<ExpFunction>(core);
#else
    return nullptr;
#endif
}

}  // namespace

ExpFunction choose_exp(bool core_allowed) {
    if (core_allowed) {
        ExpFunction core = exp_core();
        if (core != nullptr && agrees_with_exp(core)) return core;
    }
    return plain_exp;
}

ExpFunction kernel_exp() {
    static const ExpFunction chosen = choose_exp(true);
    return chosen;
}

bool is_exp_core(ExpFunction f) { return f != plain_exp; }

}  // namespace svmkit
