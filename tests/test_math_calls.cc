// The kernels' exp: the C library's exp to the bit, through its core entry
// where the C library has one.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "math_calls.h"

namespace {

uint64_t bits_of(double x) {
    uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

// Arguments over exp's whole domain: the kernels' range (RBF arguments are
// at most 0), the edges of overflow and underflow, and any bit pattern,
// NaNs with payloads among them.
std::vector<double> arguments() {
    std::vector<double> x = {0.0, -0.0, 1.0, -1.0, 0.5, -708.39641853226408, -708.4, -744.44007192138122,
                             -745.13321910194110, -745.2, 709.78271289338397, 709.79,
                             std::numeric_limits<double>::denorm_min(), -std::numeric_limits<double>::max(),
                             std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                             std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::quiet_NaN()};
    std::mt19937_64 random(7);
    std::uniform_real_distribution<double> kernel_range(-800.0, 0.0), near_one(-1e-6, 1e-6);
    for (int k = 0; k < 200000; k++) x.push_back(kernel_range(random));
    for (int k = 0; k < 20000; k++) x.push_back(near_one(random));
    for (int k = 0; k < 200000; k++) {
        uint64_t b = random();
        double v;
        std::memcpy(&v, &b, sizeof v);
        x.push_back(v);
    }
    return x;
}

TEST(KernelExp, GivesTheBitsOfExp) {
    const std::vector<double> x = arguments();
    for (svmkit::ExpFunction f : {svmkit::kernel_exp(), svmkit::choose_exp(true), svmkit::choose_exp(false)}) {
        size_t differ = 0;
        double first = 0;
        for (double v : x) {
            if (bits_of(f(v)) != bits_of(std::exp(v))) {
                if (differ++ == 0) first = v;
            }
        }
        EXPECT_EQ(differ, 0u) << "first at " << first << (svmkit::is_exp_core(f) ? " (core)" : " (exp)");
    }
}

TEST(KernelExp, TheChoiceIsMadeOnce) {
    EXPECT_EQ(svmkit::kernel_exp(), svmkit::kernel_exp());
    EXPECT_EQ(svmkit::kernel_exp(), svmkit::choose_exp(true));
    EXPECT_FALSE(svmkit::is_exp_core(svmkit::choose_exp(false)));
}

#if defined(__GLIBC__) && defined(__x86_64__)
// glibc on x86-64 has the core entry: the kernels must not fall back to the
// wrapper there (a reference value folded at compile time, which can
// differ from the C library's in the last place, would make them).
TEST(KernelExp, UsesTheCoreEntryOfGlibc) { EXPECT_TRUE(svmkit::is_exp_core(svmkit::kernel_exp())); }
#endif

}  // namespace
