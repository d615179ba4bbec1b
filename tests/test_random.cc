// The random stream of contexts against the C library's own srandom() and
// random() (the reference: this test suite runs on glibc, where the stream
// is defined as theirs), and the stream's state as the C interface hands
// it out and takes it back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "random.h"
#include "test_util.h"

using namespace svmkit_test;

namespace {

// The first n numbers of the C library's stream after srandom(seed).
std::vector<int> reference_stream(unsigned int seed, int n) {
    srandom(seed);
    std::vector<int> numbers;
    for (int i = 0; i < n; i++) numbers.push_back(static_cast<int>(random()));
    return numbers;
}

std::vector<int> stream_of(svmkit::Random &r, int n) {
    std::vector<int> numbers;
    for (int i = 0; i < n; i++) numbers.push_back(r.next());
    return numbers;
}

// Seeds at the edges of the seeding arithmetic (0 read as 1, the largest
// positive 32-bit signed word, the words that wrap negative, the largest
// unsigned) and a spread of others drawn from a fixed linear congruence.
std::vector<unsigned int> seeds() {
    std::vector<unsigned int> s = {0u,          1u,          2u,          3u,          42u,
                                   127773u,     2147483646u, 2147483647u, 2147483648u,
                                   2147483649u, 4294967294u, 4294967295u};
    unsigned int x = 12345;
    for (int i = 0; i < 200; i++) {
        x = x * 1664525u + 1013904223u;
        s.push_back(x);
    }
    return s;
}

// 1000 numbers run the 31-word state round many times over.
TEST(RandomStream, EqualsTheCLibraryForManySeeds) {
    for (unsigned int seed : seeds()) {
        svmkit::Random r;
        r.seed(seed);
        ASSERT_EQ(stream_of(r, 1000), reference_stream(seed, 1000)) << "seed " << seed;
    }
}

TEST(RandomStream, NewGeneratorIsSeedOne) {
    svmkit::Random r;
    EXPECT_EQ(stream_of(r, 100), reference_stream(1, 100));
}

// On glibc rand() is random(): srand(s) then rand() is the same stream, the
// one the classic calls use.
TEST(RandomStream, EqualsRandAfterSrand) {
    for (unsigned int seed : {0u, 1u, 7u, 2147483648u, 4294967295u}) {
        srand(seed);
        std::vector<int> classic;
        for (int i = 0; i < 200; i++) classic.push_back(rand());
        svmkit::Random r;
        r.seed(seed);
        EXPECT_EQ(stream_of(r, 200), classic) << "seed " << seed;
    }
}

// Seeding again restarts the stream, whatever was drawn before.
TEST(RandomStream, SeedRestarts) {
    svmkit::Random r;
    r.seed(99);
    std::vector<int> first = stream_of(r, 50);
    stream_of(r, 1234);
    r.seed(99);
    EXPECT_EQ(stream_of(r, 50), first);
}

// A state taken after some draws continues the stream exactly, also when
// the front position has wrapped around the state.
TEST(RandomState, RoundTripContinuesTheStream) {
    for (int drawn : {0, 1, 27, 28, 30, 31, 100, 1001}) {
        svmkit::Random a;
        a.seed(2024);
        stream_of(a, drawn);
        unsigned int state[svmkit::Random::kStateSize];
        a.get_state(state);
        svmkit::Random b;
        b.seed(5);
        ASSERT_TRUE(b.set_state(state)) << drawn;
        EXPECT_EQ(stream_of(b, 500), stream_of(a, 500)) << "after " << drawn << " draws";
    }
}

// The same through the C interface, against the C library: a context's
// state moved into another context continues the stream of the first.
TEST(RandomState, ContextStateMovesBetweenContexts) {
    svm_context *a = svm_context_new();
    svm_context *b = svm_context_new();
    svm_context_set_seed(a, 31337);
    svm_context_set_seed(b, 1);
    unsigned int state[SVM_RANDOM_STATE_WORDS];
    svm_context_get_random_state(a, state);
    ASSERT_EQ(svm_context_set_random_state(b, state), 0) << svm_context_error(b);
    EXPECT_STREQ(svm_context_error(b), "");
    unsigned int moved[SVM_RANDOM_STATE_WORDS];
    svm_context_get_random_state(b, moved);
    EXPECT_EQ(std::vector<unsigned>(moved, moved + SVM_RANDOM_STATE_WORDS),
              std::vector<unsigned>(state, state + SVM_RANDOM_STATE_WORDS));

    // The state is the one srandom(31337) leaves: a generator set to it
    // draws the C library's numbers from there on.
    svmkit::Random r;
    ASSERT_TRUE(r.set_state(state));
    EXPECT_EQ(stream_of(r, 300), reference_stream(31337, 300));
    svm_context_free(a);
    svm_context_free(b);
}

// Positions that no stream reaches (out of range, or the front not three
// ahead of the rear) and the state of zeros alone (each step of the
// generator is invertible and maps zeros to zeros, and seeding never starts
// there) are rejected, and the stream stays as it was.
TEST(RandomState, ImpossibleStatesAreRejected) {
    svm_context *ctx = svm_context_new();
    svm_context_set_seed(ctx, 77);
    unsigned int good[SVM_RANDOM_STATE_WORDS];
    svm_context_get_random_state(ctx, good);
    const int W = svmkit::Random::kWords;

    struct Case {
        const char *what;
        unsigned int front, rear;
        bool zero_words;
    };
    const Case cases[] = {
        {"front beyond the state", 31, 28, false},
        {"rear beyond the state", 2, 31, false},
        {"huge positions", 0xffffffffu, 0xfffffffcu, false},
        {"front equal to rear", 5, 5, false},
        {"front four ahead", 7, 3, false},
        {"front behind the rear", 0, 3, false},
        {"front two ahead across the wrap", 1, 30, false},
        {"only zeros", 3, 0, true},
    };
    for (const Case &c : cases) {
        unsigned int bad[SVM_RANDOM_STATE_WORDS];
        for (int i = 0; i < SVM_RANDOM_STATE_WORDS; i++) bad[i] = good[i];
        if (c.zero_words)
            for (int i = 0; i < W; i++) bad[i] = 0;
        bad[W] = c.front;
        bad[W + 1] = c.rear;
        EXPECT_EQ(svm_context_set_random_state(ctx, bad), -1) << c.what;
        EXPECT_STRNE(svm_context_error(ctx), "") << c.what;
        unsigned int after[SVM_RANDOM_STATE_WORDS];
        svm_context_get_random_state(ctx, after);
        EXPECT_EQ(std::vector<unsigned>(after, after + SVM_RANDOM_STATE_WORDS),
                  std::vector<unsigned>(good, good + SVM_RANDOM_STATE_WORDS))
            << c.what << ": the stream changed";
    }

    // Valid positions across the wrap are accepted.
    unsigned int wrapped[SVM_RANDOM_STATE_WORDS];
    for (int i = 0; i < SVM_RANDOM_STATE_WORDS; i++) wrapped[i] = good[i];
    wrapped[W] = 1;
    wrapped[W + 1] = 29;
    EXPECT_EQ(svm_context_set_random_state(ctx, wrapped), 0) << svm_context_error(ctx);
    svm_context_free(ctx);
}

}  // namespace
