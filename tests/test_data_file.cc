// The data file reader: a table of good inputs with the instances they give,
// a table of bad lines with the exact message each must produce, the
// contiguous node layout, number parsing against strtod, the limits on
// lines and inputs, and the writer's exact round trip.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "data_file.h"
#include "test_util.h"
#include "threads.h"

using svmkit::DataSet;
using svmkit::IndexBase;

namespace {

// The comparable form of one line of data. The nodes leave out the terminator of index -1, so a
// line that holds only a target has an empty list.
struct Instance {
    double target;
    std::vector<std::pair<int, double>> nodes;
};

// Reads text through an in-memory stream (not a regular file, so the reader
// grows its arrays) or through a temporary file (counted ahead).
bool read_text(const std::string &text, IndexBase base, bool regular_file, DataSet &data,
               std::string &error, const svmkit::InputLimits &limits = svmkit::InputLimits()) {
    // An empty text goes through a temporary file even when a stream is asked for, because
    // fmemopen may refuse a size of zero. The empty case therefore takes the same path for both
    // values of regular_file.
    FILE *in;
    if (regular_file || text.empty()) {
        in = tmpfile();
        fwrite(text.data(), 1, text.size(), in);
        // The stream was just written, so it must be repositioned before it is read. Without this
        // the reader would start at the end and see no lines.
        rewind(in);
    } else {
        in = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
    }
    if (in == nullptr) throw std::runtime_error("cannot open a stream on the test text");
    // The name "t" is what the reader puts before the line and column in its messages, which is
    // why the expected messages in the tables start with "t:".
    bool ok = svmkit::read_data(in, "t", base, data, error, limits);
    fclose(in);
    return ok;
}

// Copies a loaded set out into vectors, so that sizes can be compared before the elements. Each
// row is walked up to its terminator of index -1. There is no stored length to check against, so a
// lost terminator would send this loop into the next row.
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

// One input and the whole result expected of it. max_index is the largest index on any of its
// lines, and 0 when there are no nodes at all, as for "target only" and "empty file".
struct GoodCase {
    const char *what;
    std::string text;
    IndexBase base;
    std::vector<Instance> expected;
    int max_index;
};

// Positive infinity, the value strtod gives for the text "inf".
const double inf = HUGE_VAL;

// The cases run in one loop for both kinds of stream. Hexadecimal forms are worked out by hand:
// "0x10" is 16 and "0x1p-2" is 1 times 2 to the power -2, which is 0.25. Blank lines at the end
// add no instance, while in the middle of a text they are an error listed in bad_cases.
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

// The parameter is passed on as regular_file, so the suite runs once on a stream whose size is
// unknown and once on a file.
class GoodInput : public ::testing::TestWithParam<bool> {};

TEST_P(GoodInput, GivesTheInstancesOfEachLine) {
    for (const GoodCase &c : good_cases) {
        SCOPED_TRACE(c.what);
        DataSet data;
        std::string error;
        // A fatal check, because the data of a failed read has nothing to compare. The reader's
        // message is printed with the failure.
        ASSERT_TRUE(read_text(c.text, c.base, GetParam(), data, error)) << error;
        std::vector<Instance> got = instances_of(data);
        // The sizes are asserted before the elements are looked at, here and for the nodes below,
        // since the loops index the expected vectors with the bounds of the result.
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
        // problem() is the view handed to the solver's interface, so its count must agree with the
        // set's own. This also covers the empty set, where l is 0.
        EXPECT_EQ(data.problem().l, static_cast<int>(c.expected.size()));
    }
}

INSTANTIATE_TEST_SUITE_P(StreamAndFile, GoodInput, ::testing::Bool());

struct BadCase {
    std::string text;
    IndexBase base;
    // The column is that of the faulty part, not of its token. In "1 1:2x" the token starts at
    // column 3, but the garbage "x" stands at column 6, and that is what the message names.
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
    // Control characters show as escapes: a message stays one line that a
    // terminal prints as it is (a CR would return to the line's start).
    {"1 1:0.5 3:1\r-1 2:0.25\r", IndexBase::features,
     "t:1:12: trailing garbage \"\\r-1\" after the value"},
    {"1 1:2\r\r\n", IndexBase::features, "t:1:6: trailing garbage \"\\r\" after the value"},
    {"1 1:\x1b[2J\n", IndexBase::features, "t:1:5: bad value \"\\x1b[2J\""},
    {"\x7f" "1 1:2\n", IndexBase::features, "t:1:1: bad target \"\\x7f1\""},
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
        // Both ways of reading must agree on the message, since a regular file is counted ahead
        // and a stream is not.
        for (bool regular_file : {false, true}) {
            SCOPED_TRACE(c.text + (regular_file ? " (file)" : " (stream)"));
            DataSet data;
            std::string error;
            EXPECT_FALSE(read_text(c.text, c.base, regular_file, data, error));
            EXPECT_EQ(error, c.message);
            // A failed read leaves the set empty, even when good lines came before the bad one, as
            // in "1 1:1\n2 1:x\n". Callers can rely on never seeing a part of the input.
            EXPECT_EQ(data.size(), 0);
        }
    }
}

// Reads text with its lines parsed on four of the library's threads.
bool read_text_on_threads(const std::string &text, IndexBase base, bool regular_file, DataSet &data,
                          std::string &error) {
    // The reader does not start threads itself here. It is told how many to plan for and given a
    // function that runs a body for n indices. parallel_for gets n both as the number of threads
    // and as the number of items.
    svmkit::ParseThreads threads;
    threads.threads = 4;
    threads.run = [](int n, const std::function<void(int)> &body) { svmkit::parallel_for(n, n, body); };
    // Unlike read_text, this has no detour for an empty text, so callers must pass at least one
    // byte. The tests below pass more than a megabyte.
    FILE *in = regular_file ? tmpfile() : fmemopen(const_cast<char *>(text.data()), text.size(), "r");
    if (in == nullptr) throw std::runtime_error("cannot open a stream on the test text");
    if (regular_file) {
        fwrite(text.data(), 1, text.size(), in);
        rewind(in);
    }
    bool ok = svmkit::read_data(in, "t", base, data, error, svmkit::InputLimits(), threads);
    fclose(in);
    return ok;
}

// Good lines enough to fill `bytes`, in the base's form: random features
// (values of every form the reader takes), or precomputed rows.
std::string good_lines(size_t bytes, IndexBase base, unsigned seed, size_t &lines) {
    std::mt19937 random(seed);
    std::string text;
    lines = 0;
    // Seventeen digits, short decimals, exponents and hexadecimal floats are mixed, so that
    // neighbouring values differ in length and in how they must be parsed.
    const char *forms[] = {"%.17g", "%g", "%.3e", "%a"};
    while (text.size() < bytes) {
        char field[64];
        // A whole target from -3 to 3: the remainder is 0 to 6 before 3 is taken off.
        snprintf(field, sizeof field, "%d", static_cast<int>(random() % 7) - 3);
        text += field;
        int index = 0;
        int nodes = static_cast<int>(random() % 30);
        if (base == IndexBase::precomputed) {
            // A precomputed row must start with its serial number as node 0. It is the number of
            // lines so far plus one, so the first row has 1.
            snprintf(field, sizeof field, " 0:%zu", lines + 1);
            text += field;
        }
        for (int k = 0; k < nodes; k++) {
            // Indices must rise within a row. Precomputed rows may not skip one, so they step by
            // exactly 1. Feature rows step by 1 to 9, so with at most 29 nodes the index stays at
            // or below 29 * 9 = 261, which fits the small field buffer.
            index += base == IndexBase::precomputed ? 1 : 1 + static_cast<int>(random() % 9);
            // A 32-bit random number is centred on zero and then divided by a power of two up to 2
            // to the power 39, which gives both signs and a wide spread of sizes, many with
            // fractions.
            double v = std::ldexp(static_cast<double>(random()) - 2147483648.0, -static_cast<int>(random() % 40));
            char value[48];
            snprintf(value, sizeof value, forms[random() % 4], v);
            snprintf(field, sizeof field, " %d:%s", index, value);
            text += field;
        }
        // About one line in five ends in CRLF, so a line end of either kind can fall next to the
        // place where the work is divided.
        text += random() % 5 == 0 ? "\r\n" : "\n";
        ++lines;
    }
    return text;
}

// The same text read on one thread and on four gives the same instances,
// bit for bit, in one contiguous array: in the first batch alone and
// across several (the reader keeps up to 4 MB of lines a batch).
TEST(ParallelParse, GivesTheInstancesOfOneThread) {
    // The sizes are 1.5 MB and 9 MB. Against batches of up to 4 MB the first fits in one, and the
    // second needs at least three, so rows must also join up from one batch to the next.
    for (size_t bytes : {size_t{3} << 19, size_t{9} << 20}) {
        for (IndexBase base : {IndexBase::features, IndexBase::precomputed}) {
            size_t lines;
            // The added blank lines must give no instances, which is why the size is later
            // compared with `lines` as it stands.
            std::string text = good_lines(bytes, base, static_cast<unsigned>(bytes), lines) + "\n \n";
            for (bool regular_file : {false, true}) {
                SCOPED_TRACE(std::to_string(bytes) + (regular_file ? " bytes (file)" : " bytes (stream)"));
                DataSet one, four;
                std::string error;
                ASSERT_TRUE(read_text(text, base, regular_file, one, error)) << error;
                ASSERT_TRUE(read_text_on_threads(text, base, regular_file, four, error)) << error;
                // Compared with the count from the generator too, since one thread and four could
                // agree with each other and both lose a line.
                ASSERT_EQ(four.size(), static_cast<int>(lines));
                ASSERT_EQ(four.size(), one.size());
                EXPECT_EQ(four.max_index(), one.max_index());
                // The count takes in the terminators, and the loop further down uses it as the
                // length of the whole array.
                ASSERT_EQ(four.node_count(), one.node_count());
                // One array: each row follows the last's terminator.
                for (int i = 1; i < four.size(); i++) {
                    // The length of the row before is found from its terminator. The next row must
                    // start one node further on, so a gap left between the parts of two threads
                    // would show here.
                    const svm_node *end = four.row(i - 1);
                    while (end->index != -1) ++end;
                    ASSERT_EQ(four.row(i), end + 1) << "row " << i;
                }
                // Field by field: the nodes' padding holds anything.
                const svm_node *a = one.row(0), *b = four.row(0);
                // Walks across rows as one flat array, which the check above has just shown to be
                // right for the set of four threads. Terminators are compared like other nodes, so
                // their values must match as well as their index -1.
                for (size_t k = 0; k < one.node_count(); k++) {
                    ASSERT_EQ(a[k].index, b[k].index) << "node " << k;
                    ASSERT_EQ(memcmp(&a[k].value, &b[k].value, sizeof(double)), 0) << "node " << k;
                }
                for (int i = 0; i < one.size(); i++) {
                    double x = one.target(i), y = four.target(i);
                    ASSERT_EQ(memcmp(&x, &y, sizeof x), 0) << "target " << i;
                }
            }
        }
    }
}

// Each bad case of the table after good lines (so that the fault lies in
// a batch shared out, alone or after a full batch) and before a later
// fault gives the table's message on four threads, its line moved by the
// good lines, and the message of one thread.
TEST(ParallelParse, GivesTheFirstFaultOfOneThread) {
    // The sizes are 1.5 MB and 4.5 MB. With batches of up to 4 MB, the fault lies in the first
    // batch for one and after a full batch for the other.
    for (size_t bytes : {size_t{3} << 19, size_t{9} << 19}) {
        size_t feature_lines, kernel_lines;
        std::string features = good_lines(bytes, IndexBase::features, 7, feature_lines);
        std::string kernel = good_lines(bytes, IndexBase::precomputed, 8, kernel_lines);
        size_t after_lines;
        // Half a megabyte of lines follows the fault, so other threads have work of their own at
        // the time one of them meets it. These lines are in feature form even after a precomputed
        // case, where they are themselves faulty and must not be reported in place of the earlier
        // fault.
        std::string after = good_lines(size_t{1} << 19, IndexBase::features, 9, after_lines);
        for (const BadCase &c : bad_cases) {
            bool precomputed = c.base == IndexBase::precomputed;
            size_t before = precomputed ? kernel_lines : feature_lines;
            std::string text = (precomputed ? kernel : features) + c.text + after + "1 x\n" + after;
            // "t:LINE:COLUMN: ..." with LINE moved past the good lines.
            size_t colon = c.message.find(':', 2);
            std::string expected = "t:" + std::to_string(std::stol(c.message.substr(2, colon - 2)) + before) +
                                   c.message.substr(colon);
            for (bool regular_file : {false, true}) {
                if (bytes > (size_t{1} << 20) && !regular_file) continue;
                SCOPED_TRACE(c.message + (regular_file ? " (file)" : " (stream)"));
                DataSet data;
                std::string one, four;
                EXPECT_FALSE(read_text(text, c.base, regular_file, data, one));
                EXPECT_FALSE(read_text_on_threads(text, c.base, regular_file, data, four));
                // Against the table first and then against one thread. Equality alone would not
                // show a line number that both got wrong in the same way.
                EXPECT_EQ(four, expected);
                EXPECT_EQ(four, one);
                EXPECT_EQ(data.size(), 0);
            }
        }
    }
}

// A token of 60 characters is cut to its first 40 and marked with dots, so one long token cannot
// flood a message. The column still points at the start of the token, here 3.
TEST(BadInput, LongTokensAreShortenedInMessages) {
    std::string token(60, 'z');
    DataSet data;
    std::string error;
    EXPECT_FALSE(read_text("1 " + token + "\n", IndexBase::features, false, data, error));
    EXPECT_EQ(error, "t:1:3: missing colon in \"" + std::string(40, 'z') + "...\"");
}

// No line has been read yet, so the message has no line or column. It is the system's reason after
// the path as the caller gave it.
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
        // An exact count: spare capacity must not show in node_count, whether the array was grown
        // or sized ahead.
        EXPECT_EQ(data.node_count(), expected_nodes);
        for (int i = 0; i + 1 < data.size(); i++)
            EXPECT_EQ(data.row(i + 1), data.row(i) + (i % 7) + 1) << "row " << i;
        // The view points into the set's own array and is not a second copy, so the addresses are
        // equal and not just the contents.
        EXPECT_EQ(data.problem().x[0], data.row(0));
        EXPECT_EQ(data.problem().y[199], 199 % 3);
    }
}

// The problem view holds pointers into the set's storage. After a move they must lead to the
// storage now owned by the new set, so the test reads through them, down to a node of the second
// row.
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
    // The locale may not be installed on the machine, and then setlocale returns null and changes
    // nothing.
    if (setlocale(LC_ALL, "de_DE.UTF-8") == nullptr) GTEST_SKIP() << "no de_DE.UTF-8 locale";
    DataSet data;
    std::string error;
    // The result is kept and asserted only after the locale is set back, because a fatal assertion
    // returns at once and would leave the comma locale on for later tests. Both values need more
    // than plain short decimals: 0x1.8p0 is 1.5, and the long one lies so close to 1 that it
    // rounds to it.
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
    // Both calls take c_str() of the same unchanged string, so the two end pointers point into one
    // buffer and can be compared directly.
    const char *end = svmkit::parse_number(text.c_str(), fast);
    char *strtod_end;
    double reference = strtod(text.c_str(), &strtod_end);
    EXPECT_EQ(end, strtod_end) << text;
    // A NaN only has to be a NaN. Its sign and payload are not compared, while for other values
    // the bits are, so -0 and 0 differ.
    if (std::isnan(reference))
        EXPECT_TRUE(std::isnan(fast)) << text;
    else
        EXPECT_EQ(memcmp(&fast, &reference, sizeof fast), 0) << text << ": " << fast << " vs " << reference;
}

// Chosen around the edges of double. 9007199254740993 is 2 to the power 53 plus 1 and has no
// double of its own, so it must round to the even neighbour ending in 992. 1e22 is the largest
// power of ten that a double holds exactly, and 1e23 is the first that needs rounding. "1e" and
// "1e+" must stop before the "e".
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
    // A coin of 0 to 3 that is compared with 0 comes up one time in four, for the minus sign and
    // again for the exponent.
    std::uniform_int_distribution<int> digit(0, 9), length(1, 22), exponent(-40, 40), coin(0, 3);
    for (int n = 0; n < 200000; n++) {
        std::string text = coin(random) == 0 ? "-" : "";
        int digits = length(random);
        // The point may stand before each digit or nowhere. With 5 digits, 0 gives ".ddddd", 3
        // gives "ddd.dd", and 5 is never reached by the loop and leaves a whole number.
        int point = std::uniform_int_distribution<int>(0, digits)(random);
        for (int i = 0; i < digits; i++) {
            if (i == point) text += '.';
            text += static_cast<char>('0' + digit(random));
        }
        if (coin(random) == 0) text += "e" + std::to_string(exponent(random));
        expect_like_strtod(text);
        // Stops at the first difference, since one fault in the parser could otherwise print many
        // thousands of failures.
        if (HasFailure()) return;
    }
}

// ---------------------------------------------------------------- limits

const uint64_t MB = uint64_t{1} << 20;

// A limit of 0 means no limit. With bound_regular_files false the limits apply only to inputs that
// are not regular files.
svmkit::InputLimits limits_of(uint64_t line, uint64_t file, bool bound_regular_files = true) {
    svmkit::InputLimits limits;
    limits.max_line_bytes = line;
    limits.max_file_bytes = file;
    limits.bound_regular_files = bound_regular_files;
    return limits;
}

// A line "1 1:7" padded with blanks to exactly n bytes before its newline.
std::string line_of(size_t n) { return "1 1:7" + std::string(n - 5, ' ') + "\n"; }

TEST(InputLimits, LinesAndInputsPastTheLimitsFailWithTheirPlace) {
    struct Case {
        const char *what;
        std::string text;
        svmkit::InputLimits limits;
        bool regular_file;
        std::string message;  // empty: the text loads
    };
    // A short first line, so that the line past the limit is the second and the number in the
    // message is seen to be counted.
    const std::string two = "2 1:1\n";
    // The hints are the caller's own words, such as the option that raises the limit. The reader
    // adds them to the end of the message for the limit they belong to.
    svmkit::InputLimits hinted = limits_of(MB, 0);
    hinted.line_hint = " (--max-line-mb raises it)";
    svmkit::InputLimits hinted_file = limits_of(0, MB);
    hinted_file.file_hint = " (--max-file-mb raises it)";
    // The line limit does not count the newline, but the input limit does. So line_of(MB) passes a
    // line limit of 1 MB and fails an input limit of 1 MB, being one byte over, while line_of(MB -
    // 1) is exactly 1 MB with its newline and passes.
    const Case cases[] = {
        {"a line of the limit loads", two + line_of(MB), limits_of(MB, 0), false, ""},
        {"a line one byte longer", two + line_of(MB + 1), limits_of(MB, 0), false,
         "t:2: the line is longer than 1 MB"},
        {"the same from a regular file", two + line_of(MB + 1), limits_of(MB, 0), true,
         "t:2: the line is longer than 1 MB"},
        {"a last line without newline", two + line_of(MB + 1).substr(0, MB + 1), limits_of(MB, 0),
         false, "t:2: the line is longer than 1 MB"},
        {"with the hint", line_of(MB + 1), hinted, false,
         "t:1: the line is longer than 1 MB (--max-line-mb raises it)"},
        {"a long line in a regular file read unbounded", two + line_of(MB + 1),
         limits_of(MB, MB, false), true, ""},
        {"an input of the limit loads", line_of(MB - 1), limits_of(0, MB), false, ""},
        {"an input one byte larger", line_of(MB), limits_of(0, MB), false,
         "t: the input is larger than 1 MB"},
        {"a regular file one byte larger", line_of(MB), limits_of(0, MB), true,
         "t: the input is larger than 1 MB"},
        {"with its hint", line_of(MB), hinted_file, true,
         "t: the input is larger than 1 MB (--max-file-mb raises it)"},
        {"no limits", two + line_of(3 * MB), limits_of(0, 0), false, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        DataSet data;
        std::string error;
        bool ok = read_text(c.text, IndexBase::features, c.regular_file, data, error, c.limits);
        EXPECT_EQ(ok, c.message.empty());
        EXPECT_EQ(error, c.message);
        if (ok) {
            // One instance for each newline, and one more when the last line lacks one. No text
            // here has blank lines, which would upset this count.
            EXPECT_EQ(data.size(), static_cast<int>(std::count(c.text.begin(), c.text.end(), '\n') +
                                                    (c.text.back() != '\n')));
        }
    }
}

// Lines that cross the reader's chunks of 1 MB come through whole.
TEST(InputLimits, LinesAcrossChunksReadWhole) {
    std::string text;
    std::vector<int> lengths;
    for (int i = 0; text.size() < 5 * MB; i++) {
        // The index runs from 1 to 300000. The product fits an int only while i is at most 271181,
        // so a text much larger than 5 MB would need a wider type here.
        int n = 1 + (i * 7919) % 300000;
        std::string line = std::to_string(i) + " " + std::to_string(n) + ":" + std::to_string(i);
        text += line + std::string(static_cast<size_t>(n % 3), ' ') + "\n";
        lengths.push_back(n);
    }
    for (bool regular_file : {false, true}) {
        DataSet data;
        std::string error;
        ASSERT_TRUE(read_text(text, IndexBase::features, regular_file, data, error)) << error;
        ASSERT_EQ(data.size(), static_cast<int>(lengths.size()));
        for (int i = 0; i < data.size(); i++) {
            // The target is the line's own number, so a line that was lost, split or read twice
            // shifts the ones after it and fails here. The index and the value check the rest of
            // the same line.
            ASSERT_EQ(data.target(i), i);
            ASSERT_EQ(data.row(i)[0].index, lengths[i]);
            ASSERT_EQ(data.row(i)[0].value, i);
        }
    }
}

// An endless stream: `prefix` once, then `repeat` for ever.
struct Endless {
    std::string prefix, repeat;
    size_t at = 0;
};

// The stream keeps a pointer to `source` and does not own it, so the source must outlive the FILE.
// Only reading is provided: the other callbacks stay null, which leaves the stream without seeking
// and with nothing to do on close.
FILE *endless_stream(Endless &source) {
    cookie_io_functions_t functions{};
    functions.read = [](void *cookie, char *buffer, size_t size) -> ssize_t {
        Endless &s = *static_cast<Endless *>(cookie);
        size_t i = 0;
        // Copies what is left of the prefix. If the buffer fills first, i equals size and the code
        // below adds nothing in this call.
        for (; i < size && s.at < s.prefix.size(); i++, s.at++) buffer[i] = s.prefix[s.at];
        if (s.repeat.size() == 1) {  // the common case, quickly
            memset(buffer + i, s.repeat[0], size - i);
            s.at += size - i;
            return static_cast<ssize_t>(size);
        }
        // Reached with room left only once the prefix is used up, so the subtraction cannot wrap.
        // With an empty prefix and the six bytes "1 1:1\n" to repeat, byte 7 is number 7 % 6 = 1
        // of them, the blank.
        for (; i < size; i++, s.at++) buffer[i] = s.repeat[(s.at - s.prefix.size()) % s.repeat.size()];
        // The buffer is always filled. A return of 0 would mean the end of the input, which this
        // stream must never report.
        return static_cast<ssize_t>(size);
    };
    return fopencookie(&source, "r", functions);
}

// No end of input can save the reader here, so these reads return only because a limit stops them.
// The second case has short good lines without end, which no line limit would catch, so the limit
// on the whole input has to.
TEST(InputLimits, EndlessInputsFailAtTheDefaultLimits) {
    struct Case {
        Endless source;
        svmkit::InputLimits limits;
        std::string message;
    };
    Case cases[] = {
        // no newline ever, as /dev/zero gives
        {{"1 1:1\n2 1:2\n", std::string(1, '\0')}, svmkit::InputLimits(),
         "t:3: the line is longer than 64 MB"},
        {{"", "1 1:1\n"}, limits_of(0, 16 * MB), "t: the input is larger than 16 MB"},
        // the library bounds what is not a regular file
        {{"", "x"}, svmkit::library_limits(), "t:1: the line is longer than 64 MB"},
    };
    // Taken by non-const reference, because reading moves the source's position.
    for (Case &c : cases) {
        FILE *in = endless_stream(c.source);
        ASSERT_NE(in, nullptr);
        DataSet data;
        std::string error;
        EXPECT_FALSE(svmkit::read_data(in, "t", IndexBase::features, data, error, c.limits));
        fclose(in);
        EXPECT_EQ(error, c.message);
        EXPECT_EQ(data.size(), 0);
    }
}

// The default limits must pass a precomputed kernel row of 100,000 entries
// written at full precision (about 2.5 MB), from a stream, which they bound.
TEST(InputLimits, DefaultsPassAPrecomputedRowOf100000Entries) {
    std::string row = "1 0:1";
    std::mt19937_64 random(3);
    std::uniform_real_distribution<double> value(-1, 1);
    char text[40];
    for (int j = 1; j <= 100000; j++) {
        // Seventeen digits are the longest plain form that a value needs to be read back exactly,
        // which makes this about the largest row that a writer at full precision produces for this
        // many entries.
        snprintf(text, sizeof text, " %d:%.17g", j, value(random));
        row += text;
    }
    row += "\n";
    // Guards the test itself: if the generated row shrank, passing the default limits would prove
    // little.
    ASSERT_GT(row.size(), 2 * MB);
    DataSet data;
    std::string error;
    ASSERT_TRUE(read_text(row, IndexBase::precomputed, false, data, error)) << error;
    EXPECT_EQ(data.max_index(), 100000);
}

// Zero bytes never end a line, so the line limit must stop the read. A device is not a regular
// file, and so the library's limits bound it as the default ones do. Here the message starts with
// the path, not with a name given by the caller.
TEST(InputLimits, DevZeroIsRefused) {
    if (!std::filesystem::exists("/dev/zero")) GTEST_SKIP() << "no /dev/zero";
    for (const svmkit::InputLimits &limits : {svmkit::InputLimits(), svmkit::library_limits()}) {
        DataSet data;
        std::string error;
        EXPECT_FALSE(svmkit::read_data_file("/dev/zero", IndexBase::features, data, error, limits));
        EXPECT_EQ(error, "/dev/zero:1: the line is longer than 64 MB");
    }
}

#ifndef SVMKIT_TEST_SANITIZED
// In a child: caps the address space at what the process maps now plus
// `extra` bytes; exits 3 when it cannot.
void cap_address_space_above_use(size_t extra) {
    // Leaves by _exit so that the child runs no exit handlers or destructors copied from the test
    // process. The status 3 keeps a failure to set the cap apart from a failed check, which is 1.
    if (!svmkit_test::cap_address_space_above_use(extra)) _exit(3);
}

// Runs in the child: caps the address space at what the process maps now
// plus 256 MB and reads three lines and an endless fourth.
void read_endless_line_under_a_memory_cap() {
        cap_address_space_above_use(256 * MB);
        Endless source{"1 1:1\n2 1:2\n3 1:3\n", "7"};
        FILE *in = endless_stream(source);
        DataSet data;
        std::string error;
        // Both limits are off, so only the lack of memory can end the fourth line.
        bool ok = svmkit::read_data(in, "t", IndexBase::features, data, error, limits_of(0, 0));
        // The message goes to stderr because the parent matches its pattern against what the child
        // writes there.
        fprintf(stderr, "%s\n", error.c_str());
        _exit(!ok && error == "t:4: cannot read the line: out of memory" ? 0 : 1);
    }
#endif

#ifndef SVMKIT_TEST_SANITIZED
// Open descriptors of this process.
int open_descriptors() {
    // The directory being listed has a descriptor of its own and is counted too. That adds the
    // same one to each count, so two counts can be compared although neither is the exact number.
    int n = 0;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++n;
    }
    return n;
}

// Runs in the child: a file of a million nodes, whose array does not fit
// under an address space capped at what the process maps now plus 8 MB,
// read through svm_read_problem; exits 0 when the read failed for lack of
// memory and left no descriptor open.
void read_beyond_a_memory_cap(const std::string &path) {
    std::string line = "1";
    for (int k = 1; k <= 100; k++) line += " " + std::to_string(k) + ":1";
    {
        // The inner block closes the file, which flushes it and releases its descriptor before the
        // first count is taken.
        std::ofstream out(path, std::ios::binary);
        // 10,000 rows of 100 nodes and a terminator make 1,010,000 nodes. At 16 bytes each, an int
        // and a double with padding, that is about 16 MB, twice the room that the cap leaves.
        for (int i = 0; i < 10000; i++) out << line << "\n";
    }
    int before = open_descriptors();
    // The cap comes after the file is written and the descriptors are counted, so that only the
    // read runs short.
    cap_address_space_above_use(8 * MB);
    char error[128];
    svm_problem *prob = svm_read_problem(path.c_str(), 0, error, sizeof error);
    int after = open_descriptors();
    fprintf(stderr, "%s, %d descriptors before, %d after\n", error, before, after);
    // All three must hold: no problem returned, the exact reason in the buffer, and as many
    // descriptors as before.
    _exit(prob == nullptr && strcmp(error, "out of memory") == 0 && after == before ? 0 : 1);
}
#endif

// A read that runs out of memory closes its file.
TEST(InputLimits, ReadOutOfMemoryClosesTheFile) {
#ifdef SVMKIT_TEST_SANITIZED
    GTEST_SKIP() << "sanitizers reserve more address space than the cap leaves";
#else
    svmkit_test::ScratchDir dir;
    // EXPECT_EXIT runs the statement in a child process, so neither the cap nor the _exit touches
    // the test program. The scratch directory is made outside it and belongs to the parent.
    EXPECT_EXIT(read_beyond_a_memory_cap(dir.path("million.txt")), ::testing::ExitedWithCode(0),
                "out of memory, [0-9]+ descriptors before");
#endif
}

// A line that cannot be allocated is a read error at its line, not the end
// of the input: in a child whose address space is capped, the lines before
// an endless one load and the endless one fails.
TEST(InputLimits, LineBeyondTheMemoryIsAReadErrorAtItsLine) {
#ifdef SVMKIT_TEST_SANITIZED
    GTEST_SKIP() << "sanitizers reserve more address space than the cap leaves";
#else
    EXPECT_EXIT(read_endless_line_under_a_memory_cap(), ::testing::ExitedWithCode(0),
                "t:4: cannot read the line: out of memory");
#endif
}

// Unlike the data reader, read_lines keeps blank lines in place, takes off a CR before the
// newline, and still gives a last line that has no newline.
TEST(ReadLines, GivesEachLineWithoutItsEndWithinTheLimits) {
    svmkit_test::ScratchDir dir;
    std::string path = dir.path("lines.txt");
    { std::ofstream(path, std::ios::binary) << "first\r\n\nthird line\nlast"; }
    std::vector<std::string> lines;
    std::string error;
    ASSERT_TRUE(svmkit::read_lines(path, svmkit::InputLimits(), lines, error)) << error;
    EXPECT_EQ(lines, (std::vector<std::string>{"first", "", "third line", "last"}));

    { std::ofstream(path, std::ios::binary) << "ok\n" << line_of(MB + 1); }
    // `lines` still holds the four lines of the read before, so finding it empty afterwards shows
    // that a failed read clears it. The limit on the input is then tried on the same file, which
    // is over 1 MB as well.
    EXPECT_FALSE(svmkit::read_lines(path, limits_of(MB, 0), lines, error));
    EXPECT_EQ(error, path + ":2: the line is longer than 1 MB");
    EXPECT_TRUE(lines.empty());
    EXPECT_FALSE(svmkit::read_lines(path, limits_of(0, MB), lines, error));
    EXPECT_EQ(error, path + ": the input is larger than 1 MB");
    EXPECT_FALSE(svmkit::read_lines(dir.path("absent"), svmkit::InputLimits(), lines, error));
    EXPECT_EQ(error, "cannot open " + dir.path("absent") + ": No such file or directory");
    EXPECT_FALSE(svmkit::read_lines(dir.dir.string(), svmkit::InputLimits(), lines, error));
    EXPECT_EQ(error, dir.dir.string() + ":1: read error: Is a directory");
}

// ---------------------------------------------------------------- writing

// Doubles of every kind: random bit patterns (subnormals, huge and tiny
// exponents), signed zeros and infinities, and short decimals.
std::vector<double> awkward_doubles(size_t n, unsigned seed) {
    std::mt19937_64 random(seed);
    std::vector<double> values = {0.0, -0.0, HUGE_VAL, -HUGE_VAL, 5e-324, -5e-324,
                                  2.2250738585072009e-308, 1.7976931348623157e308, 0.1, 1e23,
                                  -1, 123456789, 0.30000000000000004};
    while (values.size() < n) {
        uint64_t bits = random();
        double v;
        memcpy(&v, &bits, sizeof v);
        // A NaN is left out because text does not keep its payload, so it could not come back bit
        // for bit.
        if (std::isnan(v)) continue;
        // The shift leaves 24 bits, so the result is below 2 to the power 24 - 1070 = -1046, well
        // under the smallest normal double at -1022. The unit of 2 to the power -1070 is still
        // above the smallest subnormal, -1074, so no bits are lost.
        if (values.size() % 3 == 0) v = std::ldexp(static_cast<double>(bits >> 40), -1070);  // subnormal
        values.push_back(v);
    }
    return values;
}

// Tells -0 from 0, which == does not, and finds a NaN equal to itself.
bool same_bits(double a, double b) { return memcmp(&a, &b, sizeof a) == 0; }

TEST(DataFileWrite, RoundTripIsExactBitForBit) {
    std::vector<double> values = awkward_doubles(20000, 7);
    std::vector<double> targets = awkward_doubles(2000, 11);
    svmkit_test::Dataset set;
    for (size_t i = 0; i < targets.size(); i++) {
        std::vector<std::pair<int, double>> row;
        // Row i has i % 20 nodes spaced i % 5 + 1 apart, so indices rise as the writer requires.
        // Row 7 has seven nodes at 1, 4, 7 and on to 19, with the values from 140 on. The value
        // index wraps round, as 2000 rows of 20 reach past the 20000 values.
        for (int j = 0; j < static_cast<int>(i % 20); j++)
            row.emplace_back(1 + j * static_cast<int>(i % 5 + 1), values[(i * 20 + j) % values.size()]);
        set.add(targets[i], row);
    }
    // The largest index an int can hold, which must pass both the writer and the reader without
    // overflow, together with a signed zero.
    set.add(1, {{INT_MAX, -0.0}});
    // Called after the last row is added and before set.prob is used, an order that the other
    // tests keep too.
    set.finish();
    FILE *out = tmpfile();
    std::string error;
    ASSERT_TRUE(svmkit::write_data(out, "t", set.prob, error)) << error;
    // The same temporary file is read back, so the stream has to return to its start between
    // writing and reading.
    rewind(out);
    DataSet back;
    ASSERT_TRUE(svmkit::read_data(out, "t", IndexBase::features, back, error)) << error;
    fclose(out);
    ASSERT_EQ(back.size(), set.prob.l);
    for (int i = 0; i < back.size(); i++) {
        ASSERT_TRUE(same_bits(back.target(i), set.prob.y[i])) << "instance " << i;
        const svm_node *p = back.row(i), *q = set.prob.x[i];
        // Led by the row that was written. The check after the loop then makes sure that the row
        // read back ends at the same place and has no nodes left over.
        for (; q->index != -1; ++p, ++q) {
            ASSERT_EQ(p->index, q->index) << "instance " << i;
            ASSERT_TRUE(same_bits(p->value, q->value)) << "instance " << i << ": " << q->value;
        }
        ASSERT_EQ(p->index, -1);
    }
}

// Writes a problem to a temporary file and returns its exact bytes. The length is the position
// after writing, so it must be taken before the rewind.
std::string written_text(const svm_problem &prob) {
    FILE *out = tmpfile();
    std::string error;
    EXPECT_TRUE(svmkit::write_data(out, "t", prob, error)) << error;
    std::string text(static_cast<size_t>(ftell(out)), '\0');
    rewind(out);
    EXPECT_EQ(fread(&text[0], 1, text.size(), out), text.size());
    fclose(out);
    return text;
}

// Targets take "%.17g"; values take their shortest exact form.
TEST(DataFileWrite, WritesTargetsAsPercent17gAndValuesShortest) {
    // 0.1 stands both as target and as value to show the two forms side by side:
    // 0.10000000000000001 and 0.1. A row without nodes is written as its target alone, with no
    // blank after it.
    svmkit_test::Dataset set;
    set.add(0.1, {{1, 0.1}, {3, -0.0}, {7, 1e300}, {8, 5e-324}, {9, -HUGE_VAL}});
    set.add(-3, {});
    set.add(NAN, {{2, 2.5}});
    set.finish();
    EXPECT_EQ(written_text(set.prob),
              "0.10000000000000001 1:0.1 3:-0 7:1e+300 8:5e-324 9:-inf\n"
              "-3\n"
              "nan 2:2.5\n");
}

// Rows that no read gives back are refused, with the reader's own words.
TEST(DataFileWrite, RefusesRowsTheReaderWouldReject) {
    struct Case {
        std::vector<std::vector<std::pair<int, double>>> rows;
        std::string message;
    };
    const Case cases[] = {
        {{{{1, 1}}, {{3, 1}, {2, 1}}}, "instance 2: index 2 is not above the previous index 3"},
        {{{{2, 1}, {2, 1}}}, "instance 1: index 2 is not above the previous index 2"},
        {{{{-3, 1}}}, "instance 1: index -3 is below the minimum 1"},
        // a row from 0 makes the whole problem precomputed
        {{{{1, 1}}, {{0, 1}, {1, 2}}},
         "instance 1: missing serial number: a precomputed kernel row starts with 0:<serial number>"},
        {{{{0, 2.5}, {1, 2}}}, "instance 1: serial number 2.5 is not a whole number from 1"},
        {{{{0, 1}, {2, 2}}}, "instance 1: index 2 skips 1: a precomputed kernel row holds every index"},
    };
    for (const Case &c : cases) {
        svmkit_test::Dataset set;
        // The target is 1 in each row, so only the indices and the serial numbers can be at fault.
        for (const auto &row : c.rows) set.add(1, row);
        set.finish();
        FILE *out = tmpfile();
        std::string error;
        EXPECT_FALSE(svmkit::write_data(out, "t", set.prob, error));
        // Nothing may be written before the whole problem has been checked. The first case shows
        // it: its instance 1 is good, yet the fault in instance 2 must leave the output empty.
        EXPECT_EQ(ftell(out), 0) << c.message;
        fclose(out);
        EXPECT_EQ(error, "cannot write t: " + c.message);
    }
}

// ---------------------------------------------------------------- C interface

TEST(DataFileInterface, WriteThenReadGivesTheSameProblem) {
    svmkit_test::ScratchDir dir;
    std::string path = dir.path("set.txt");
    for (bool precomputed : {false, true}) {
        svmkit_test::Dataset set;
        if (precomputed) {
            set.add(1, {{0, 1}, {1, 0.5}, {2, -0.25}});
            set.add(-1, {{0, 2}, {1, -0.25}, {2, 1e-310}});
        } else {
            set.add(0.1, {{1, 0.5}, {4, -0.0}});
            set.add(-1, {});
        }
        set.finish();
        // Filled beforehand, so that an empty string after the call shows that success clears the
        // buffer.
        char error[256] = "not cleared";
        ASSERT_EQ(svm_write_problem(path.c_str(), &set.prob, error, sizeof error), 0) << error;
        EXPECT_STREQ(error, "");
        strcpy(error, "not cleared");
        svm_problem *back = svm_read_problem(path.c_str(), precomputed, error, sizeof error);
        ASSERT_NE(back, nullptr) << error;
        EXPECT_STREQ(error, "");
        ASSERT_EQ(back->l, 2);
        // one block: row 1 right after row 0's terminator
        int row0_length = precomputed ? 3 : 2;
        // The distance is the number of nodes in row 0 and its terminator: 3 + 1 for the
        // precomputed set and 2 + 1 for the other.
        EXPECT_EQ(back->x[1], back->x[0] + row0_length + 1);
        for (int i = 0; i < 2; i++) {
            EXPECT_TRUE(same_bits(back->y[i], set.prob.y[i]));
            // Goes on while either row has nodes left. A row that ends early then meets an index
            // of -1 against a real one, and the fatal check stops the loop before it runs past the
            // end.
            for (int j = 0; set.prob.x[i][j].index != -1 || back->x[i][j].index != -1; j++) {
                ASSERT_EQ(back->x[i][j].index, set.prob.x[i][j].index);
                EXPECT_TRUE(same_bits(back->x[i][j].value, set.prob.x[i][j].value));
            }
        }
        svm_free_problem(back);
    }
    // Freeing a null problem must do nothing, so callers can free the result of a failed read.
    svm_free_problem(nullptr);
}

TEST(DataFileInterface, ReadErrorsCarryTheReadersMessageCutToTheBuffer) {
    svmkit_test::ScratchDir dir;
    std::string path = dir.path("bad.txt");
    { std::ofstream(path) << "1 1:1\n2 1:x\n"; }
    std::string expected = path + ":2:5: bad value \"x\"";
    char error[512];
    EXPECT_EQ(svm_read_problem(path.c_str(), 0, error, sizeof error), nullptr);
    EXPECT_EQ(std::string(error), expected);
    // Eight bytes hold the first 7 characters of the message and the terminating null, so a short
    // buffer cuts the text and never overruns.
    char small[8];
    EXPECT_EQ(svm_read_problem(path.c_str(), 0, small, sizeof small), nullptr);
    EXPECT_EQ(std::string(small), expected.substr(0, 7));
    // With a size of 0 not even the terminating null may be written, so the byte keeps its value.
    // A null buffer must be accepted as well, whatever size comes with it.
    char untouched = 'u';
    EXPECT_EQ(svm_read_problem(path.c_str(), 0, &untouched, 0), nullptr);
    EXPECT_EQ(untouched, 'u');
    EXPECT_EQ(svm_read_problem(path.c_str(), 0, nullptr, 100), nullptr);
    // the precomputed base asks for the serial number
    { std::ofstream(path) << "1 1:1\n"; }
    EXPECT_EQ(svm_read_problem(path.c_str(), 1, error, sizeof error), nullptr);
    EXPECT_EQ(std::string(error), path + ":1:3: missing serial number: a precomputed kernel row "
                                         "starts with 0:<serial number>");
    EXPECT_EQ(svm_read_problem(dir.path("absent.txt").c_str(), 0, error, sizeof error), nullptr);
    EXPECT_EQ(std::string(error), "cannot open " + dir.path("absent.txt") + ": No such file or directory");
    // A null path is refused with a message of the function's own, as there is no name to put
    // before a reason.
    EXPECT_EQ(svm_read_problem(nullptr, 0, error, sizeof error), nullptr);
    EXPECT_STREQ(error, "svm_read_problem: the path is null");
}

TEST(DataFileInterface, WriteFailuresSayWhyAndARefusedProblemLeavesTheFile) {
    svmkit_test::ScratchDir dir;
    std::string path = dir.path("kept.txt");
    { std::ofstream(path) << "earlier\n"; }
    svmkit_test::Dataset set;
    set.add(1, {{2, 1}, {1, 1}});
    set.finish();
    char error[256];
    // The refusal has to come before the file is opened for writing, since opening would already
    // empty it. The line read back below shows that the earlier content is still there.
    EXPECT_EQ(svm_write_problem(path.c_str(), &set.prob, error, sizeof error), -1);
    EXPECT_EQ(std::string(error),
              "cannot write " + path + ": instance 1: index 1 is not above the previous index 2");
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "earlier");

    // The problem is good here, so the reason comes from the system, as the directory does not
    // exist.
    std::string missing = dir.path("no/such/dir.txt");
    svmkit_test::Dataset good;
    good.add(1, {{1, 1}});
    good.finish();
    EXPECT_EQ(svm_write_problem(missing.c_str(), &good.prob, error, sizeof error), -1);
    EXPECT_EQ(std::string(error), "cannot write " + missing + ": No such file or directory");
    EXPECT_EQ(svm_write_problem(nullptr, &good.prob, error, sizeof error), -1);
    EXPECT_STREQ(error, "svm_write_problem: the path or the problem is null");
}

// A full disk, from a device node made in the scratch directory (the
// machine's own devices are never written).
TEST(DataFileInterface, FullDiskGivesTheReason) {
    svmkit_test::ScratchDir dir;
    std::string path = dir.path("full");
    // Making a device node takes a privilege that ordinary users lack, so without it the test is
    // skipped and does not fail.
    if (mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 7)) != 0)
        GTEST_SKIP() << "cannot make a device node here: " << strerror(errno);
    svmkit_test::Dataset set;
    // 100,000 rows come to more than a megabyte of text, so the failure has to be noticed in a
    // long run of writes and carried through to the result.
    for (int i = 0; i < 100000; i++) set.add(i, {{1, i * 0.1}});
    set.finish();
    char error[256];
    EXPECT_EQ(svm_write_problem(path.c_str(), &set.prob, error, sizeof error), -1);
    EXPECT_EQ(std::string(error), "cannot write " + path + ": No space left on device");
}

}  // namespace
