// The writers' number texts against printf in the "C" locale, which they
// stand for: "%.*g" of doubles of every kind and "%d" of ints.
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "number_text.h"

namespace {

std::string printed(const char *format, double v, int precision) {
    char text[64];
    snprintf(text, sizeof text, format, precision, v);
    return text;
}

std::string general(double v, int precision) {
    std::string out = "x";  // appended to what is there
    svmkit::append_general(out, v, precision);
    return out.substr(1);
}

double from_bits(unsigned long long bits) {
    double v;
    memcpy(&v, &bits, sizeof v);
    return v;
}

// Values at the edges of "%g": where it turns from fixed to exponent form,
// where rounding carries into a new digit, halfway cases, the extremes of
// the doubles and the values that are not numbers.
std::vector<double> chosen_values() {
    std::vector<double> values = {0.0, -0.0, 1, -1, 0.1, 0.5, 2.5, 1e-5, 1e-4, 0.000099999999,
                                  0.00009999999999999999, 1e7, 1e8, 99999999.5, 99999999.49,
                                  9.99999995e15, 1e16, 1e17, 123456789012345678.0, 1.0 / 3,
                                  2.0 / 3, 0.125, 1.00000005, 1.000000050000001, DBL_MAX,
                                  DBL_MIN, std::numeric_limits<double>::denorm_min(),
                                  DBL_MIN / 3, HUGE_VAL, -HUGE_VAL, std::nan(""),
                                  -std::nan(""), 5e-324, 4.9406564584124654e-324,
                                  2.2250738585072009e-308, 1.7976931348623157e308};
    // Pixel values as the images' files hold them.
    for (int k = 0; k <= 255; k++) values.push_back(k / 255.0);
    return values;
}

TEST(NumberText, GeneralIsPrintfsPercentG) {
    std::vector<double> values = chosen_values();
    std::mt19937_64 random(20261224);
    // Any bit pattern: every exponent, subnormals, infinities and NaNs of
    // either sign and any payload.
    for (int k = 0; k < 100000; k++) values.push_back(from_bits(random()));
    // Doubles of the sizes coefficients and features take.
    std::uniform_real_distribution<double> unit(-1, 1);
    for (int k = 0; k < 100000; k++) values.push_back(unit(random) * std::pow(10.0, static_cast<int>(random() % 13) - 6));
    for (double v : values) {
        for (int precision : {8, 16, 17}) {
            ASSERT_EQ(general(v, precision), printed("%.*g", v, precision))
                << "precision " << precision << ", bits of " << v;
        }
    }
    for (double v : chosen_values())
        for (int precision = 1; precision <= 17; precision++)
            ASSERT_EQ(general(v, precision), printed("%.*g", v, precision)) << "precision " << precision;
}

TEST(NumberText, IntsArePrintfsPercentD) {
    std::vector<int> values = {0, 1, -1, 9, 10, -10, 99, 100, INT_MAX, INT_MIN, INT_MAX - 1, INT_MIN + 1};
    std::mt19937 random(7);
    for (int k = 0; k < 10000; k++) values.push_back(static_cast<int>(random()));
    for (int v : values) {
        std::string out;
        svmkit::append_int(out, v);
        ASSERT_EQ(out, std::to_string(v));
    }
}

}  // namespace
