// The data file reader: a table of good inputs with the instances they give,
// a table of bad lines with the exact message each must produce, the
// contiguous node layout, and number parsing against strtod.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "data_file.h"

using svmkit::DataSet;
using svmkit::IndexBase;

namespace {

struct Instance {
    double target;
    std::vector<std::pair<int, double>> nodes;
};

// Reads text through an in-memory stream (not a regular file, so the reader
// grows its arrays) or through a temporary file (counted ahead).
bool read_text(const std::string &text, IndexBase base, bool regular_file, DataSet &data,
               std::string &error) {
    FILE *in;
    if (regular_file || text.empty()) {
        in = tmpfile();
        fwrite(text.data(), 1, text.size(), in);
        rewind(in);
    } else {
        in = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
    }
    if (in == nullptr) throw std::runtime_error("cannot open a stream on the test text");
    bool ok = svmkit::read_data(in, "t", base, data, error);
    fclose(in);
    return ok;
}

std::vector<Instance> instances_of(const DataSet &data) {
    std::vector<Instance> result;
    for (int i = 0; i < data.size(); i++) {
        Instance instance{data.target(i), {}};
        for (const svm_node *x = data.row(i); x->index != -1; ++x)
            instance.nodes.emplace_back(x->index, x->value);
        result.push_back(instance);
    }
    return result;
}

struct GoodCase {
    const char *what;
    std::string text;
    IndexBase base;
    std::vector<Instance> expected;
    int max_index;
};

const double inf = HUGE_VAL;

const std::vector<GoodCase> good_cases = {
    {"one line", "1 1:0.5 3:-2\n", IndexBase::features, {{1, {{1, 0.5}, {3, -2}}}}, 3},
    {"target only", "-1\n", IndexBase::features, {{-1, {}}}, 0},
    {"blanks and tabs anywhere", "  +2.5e1\t2:1e-3  5:.5 \t\n", IndexBase::features,
     {{25, {{2, 0.001}, {5, 0.5}}}}, 5},
    {"CRLF line ends", "1 1:2\r\n0 2:3\r\n", IndexBase::features,
     {{1, {{1, 2}}}, {0, {{2, 3}}}}, 2},
    {"blank trailing lines", "1 1:2\n\n  \n\t\r\n", IndexBase::features, {{1, {{1, 2}}}}, 1},
    {"no final newline", "1 1:2\n2 4:1", IndexBase::features, {{1, {{1, 2}}}, {2, {{4, 1}}}}, 4},
    {"forms strtod reads", "0x10 1:0x1p-2 2:inf 3:-0 4:1E+2", IndexBase::features,
     {{16, {{1, 0.25}, {2, inf}, {3, -0.0}, {4, 100}}}}, 4},
    {"precomputed kernel row", "1 0:2 1:0.5 2:0.25\n", IndexBase::precomputed,
     {{1, {{0, 2}, {1, 0.5}, {2, 0.25}}}}, 2},
    {"empty file", "", IndexBase::features, {}, 0},
    {"only blank lines", "\n\n", IndexBase::features, {}, 0},
};

class GoodInput : public ::testing::TestWithParam<bool> {};

TEST_P(GoodInput, GivesTheInstancesOfEachLine) {
    for (const GoodCase &c : good_cases) {
        SCOPED_TRACE(c.what);
        DataSet data;
        std::string error;
        ASSERT_TRUE(read_text(c.text, c.base, GetParam(), data, error)) << error;
        std::vector<Instance> got = instances_of(data);
        ASSERT_EQ(got.size(), c.expected.size());
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_EQ(got[i].target, c.expected[i].target) << "instance " << i;
            ASSERT_EQ(got[i].nodes.size(), c.expected[i].nodes.size()) << "instance " << i;
            for (size_t j = 0; j < got[i].nodes.size(); j++) {
                EXPECT_EQ(got[i].nodes[j].first, c.expected[i].nodes[j].first);
                // bitwise, so that -0 and 0 differ
                double a = got[i].nodes[j].second, b = c.expected[i].nodes[j].second;
                EXPECT_EQ(memcmp(&a, &b, sizeof a), 0) << a << " vs " << b;
            }
        }
        EXPECT_EQ(data.max_index(), c.max_index);
        EXPECT_EQ(data.problem().l, static_cast<int>(c.expected.size()));
    }
}

INSTANTIATE_TEST_SUITE_P(StreamAndFile, GoodInput, ::testing::Bool());

struct BadCase {
    std::string text;
    IndexBase base;
    std::string message;
};

// Columns counted by hand from 1 at the first character of the line.
const std::vector<BadCase> bad_cases = {
    {"1:0.5 2:1\n", IndexBase::features, "t:1:1: missing target before \"1:0.5\""},
    {"  2:1\n", IndexBase::features, "t:1:3: missing target before \"2:1\""},
    {"1 1:2\n\n2 1:3\n", IndexBase::features, "t:2:1: missing target: the line is blank"},
    {"1 1:2\n \r\n2 1:3\n", IndexBase::features, "t:2:1: missing target: the line is blank"},
    {"abc 1:2\n", IndexBase::features, "t:1:1: bad target \"abc\""},
    {"1x 1:2\n", IndexBase::features, "t:1:2: trailing garbage \"x\" after the target"},
    {"1e999 1:2\n", IndexBase::features, "t:1:1: target \"1e999\" is out of range"},
    {"1 1:2 3\n", IndexBase::features, "t:1:7: missing colon in \"3\""},
    {"1\t1:2\tx\n", IndexBase::features, "t:1:7: missing colon in \"x\""},
    {"1 a:2\n", IndexBase::features, "t:1:3: bad index \"a:2\""},
    {"1 2.5:1\n", IndexBase::features, "t:1:3: bad index \"2.5:1\""},
    {"1 99999999999:1\n", IndexBase::features, "t:1:3: bad index \"99999999999:1\""},
    {"1 1:\n", IndexBase::features, "t:1:5: missing value after \"1:\""},
    {"1 1: 2\n", IndexBase::features, "t:1:5: missing value after \"1:\""},
    {"1 1:abc\n", IndexBase::features, "t:1:5: bad value \"abc\""},
    {"1 1:2x\n", IndexBase::features, "t:1:6: trailing garbage \"x\" after the value"},
    {"1 1:2:3\n", IndexBase::features, "t:1:6: trailing garbage \":3\" after the value"},
    {"1 1:1e999\n", IndexBase::features, "t:1:5: value \"1e999\" is out of range"},
    {"1 3:1 2:1\n", IndexBase::features, "t:1:7: index 2 is not above the previous index 3"},
    {"1 2:1 2:1\n", IndexBase::features, "t:1:7: index 2 is not above the previous index 2"},
    {"1 0:1\n", IndexBase::features, "t:1:3: index 0 is below the minimum 1"},
    {"1 -1:1\n", IndexBase::features, "t:1:3: index -1 is below the minimum 1"},
    {"1 1:1\n2 1:x\n", IndexBase::features, "t:2:5: bad value \"x\""},
    {"1 1:1\r\n2 x\r\n", IndexBase::features, "t:2:3: missing colon in \"x\""},
    {std::string("1 1:2\0 3\n", 9), IndexBase::features, "t:1:6: null character in the line"},
    {"1 1:0.5\n", IndexBase::precomputed,
     "t:1:3: missing serial number: a precomputed kernel row starts with 0:<serial number>"},
    {"1\n", IndexBase::precomputed,
     "t:1:2: missing serial number: a precomputed kernel row starts with 0:<serial number>"},
    {"1 0:1.5 1:2\n", IndexBase::precomputed,
     "t:1:3: serial number 1.5 is not a whole number from 1"},
    {"1 0:0 1:2\n", IndexBase::precomputed, "t:1:3: serial number 0 is not a whole number from 1"},
    {"1 0:1 2:3\n", IndexBase::precomputed,
     "t:1:7: index 2 skips 1: a precomputed kernel row holds every index"},
    {"1 0:1 1:3 1:4\n", IndexBase::precomputed,
     "t:1:11: index 1 is not above the previous index 1"},
};

TEST(BadInput, IsRejectedWithFileLineColumnAndReason) {
    for (const BadCase &c : bad_cases) {
        for (bool regular_file : {false, true}) {
            SCOPED_TRACE(c.text + (regular_file ? " (file)" : " (stream)"));
            DataSet data;
            std::string error;
            EXPECT_FALSE(read_text(c.text, c.base, regular_file, data, error));
            EXPECT_EQ(error, c.message);
            EXPECT_EQ(data.size(), 0);
        }
    }
}

TEST(BadInput, LongTokensAreShortenedInMessages) {
    std::string token(60, 'z');
    DataSet data;
    std::string error;
    EXPECT_FALSE(read_text("1 " + token + "\n", IndexBase::features, false, data, error));
    EXPECT_EQ(error, "t:1:3: missing colon in \"" + std::string(40, 'z') + "...\"");
}

TEST(DataFile, MissingFileNamesThePathAndTheReason) {
    DataSet data;
    std::string error;
    EXPECT_FALSE(svmkit::read_data_file("/nonexistent/dir/x.txt", IndexBase::features, data, error));
    EXPECT_EQ(error, "cannot open /nonexistent/dir/x.txt: No such file or directory");
}

// Rows follow each other in one array: each starts right after the
// terminator of the one before, and the array holds nothing else.
TEST(DataFile, KeepsAllNodesInOneContiguousArray) {
    std::string text;
    size_t expected_nodes = 0;
    for (int i = 0; i < 200; i++) {
        text += std::to_string(i % 3);
        for (int j = 1; j <= i % 7; j++) text += " " + std::to_string(j * 2) + ":" + std::to_string(i);
        text += "\n";
        expected_nodes += static_cast<size_t>(i % 7) + 1;
    }
    for (bool regular_file : {false, true}) {
        DataSet data;
        std::string error;
        ASSERT_TRUE(read_text(text, IndexBase::features, regular_file, data, error)) << error;
        ASSERT_EQ(data.size(), 200);
        EXPECT_EQ(data.node_count(), expected_nodes);
        for (int i = 0; i + 1 < data.size(); i++)
            EXPECT_EQ(data.row(i + 1), data.row(i) + (i % 7) + 1) << "row " << i;
        EXPECT_EQ(data.problem().x[0], data.row(0));
        EXPECT_EQ(data.problem().y[199], 199 % 3);
    }
}

TEST(DataFile, MovedSetKeepsItsProblemView) {
    DataSet data;
    std::string error;
    ASSERT_TRUE(read_text("1 1:2\n-1 2:3\n", IndexBase::features, false, data, error));
    DataSet moved = std::move(data);
    ASSERT_EQ(moved.problem().l, 2);
    EXPECT_EQ(moved.problem().x[1][0].index, 2);
    EXPECT_EQ(moved.problem().y[1], -1);
}

// Numbers that the fast path leaves to strtod still read with a decimal
// point when the process's locale uses a comma.
TEST(DataFile, ReadsDecimalPointsUnderACommaLocale) {
    if (setlocale(LC_ALL, "de_DE.UTF-8") == nullptr) GTEST_SKIP() << "no de_DE.UTF-8 locale";
    DataSet data;
    std::string error;
    bool ok = read_text("1 1:0x1.8p0 2:1.00000000000000000000001\n", IndexBase::features, false,
                        data, error);
    setlocale(LC_ALL, "C");
    ASSERT_TRUE(ok) << error;
    EXPECT_EQ(data.row(0)[0].value, 1.5);
    EXPECT_EQ(data.row(0)[1].value, 1.0);
}

// parse_number must agree with strtod to the bit, whichever path it takes.
void expect_like_strtod(const std::string &text) {
    double fast;
    const char *end = svmkit::parse_number(text.c_str(), fast);
    char *strtod_end;
    double reference = strtod(text.c_str(), &strtod_end);
    EXPECT_EQ(end, strtod_end) << text;
    if (std::isnan(reference))
        EXPECT_TRUE(std::isnan(fast)) << text;
    else
        EXPECT_EQ(memcmp(&fast, &reference, sizeof fast), 0) << text << ": " << fast << " vs " << reference;
}

TEST(ParseNumber, AgreesWithStrtodOnChosenForms) {
    for (const char *text :
         {"0", "-0", "+0", "1", "-1", "0.5", ".5", "5.", "-.25", "0.1", "0.3", "123456789",
          "9007199254740992", "9007199254740993", "12345678901234567890", "0.000000000000000000001",
          "1e22", "1e23", "1e-22", "1e-23", "4.9e-324", "1.7976931348623157e308", "1e309",
          "2.2250738585072014e-308", "-0.71494607", "0.0057471264", "1e", "1e+", "1.5e-3x",
          "0x1p-2", "inf", "-nan", ".", "-", "+", "1..2", "00000000000000000000000001.5",
          "3.14159265358979323846264338327950288"})
        expect_like_strtod(text);
}

// Random decimals of up to 22 digits with exponents around the exact range.
TEST(ParseNumber, AgreesWithStrtodOnRandomDecimals) {
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> digit(0, 9), length(1, 22), exponent(-40, 40), coin(0, 3);
    for (int n = 0; n < 200000; n++) {
        std::string text = coin(random) == 0 ? "-" : "";
        int digits = length(random);
        int point = std::uniform_int_distribution<int>(0, digits)(random);
        for (int i = 0; i < digits; i++) {
            if (i == point) text += '.';
            text += static_cast<char>('0' + digit(random));
        }
        if (coin(random) == 0) text += "e" + std::to_string(exponent(random));
        expect_like_strtod(text);
        if (HasFailure()) return;
    }
}

}  // namespace
