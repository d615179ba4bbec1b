// The thread pool: every item of a job runs exactly once, whoever runs it,
// however the items are cut into runs, with jobs posted from many threads
// at once (more than the pool has slots) and from inside other jobs; a
// body's exception reaches the caller.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../src/threads.h"
#include "svm.h"

using namespace svmkit;

namespace {

class Threads : public ::testing::Test {
protected:
    void TearDown() override { svm_set_num_threads(0); }
};

// Items run under parallel_for with `threads`: every one exactly once.
void expect_each_item_once(int n, int threads) {
    std::vector<std::atomic<int>> runs(n > 0 ? n : 1);
    parallel_for(n, threads, [&](int k) { runs[k].fetch_add(1); });
    for (int k = 0; k < n; k++) ASSERT_EQ(runs[k].load(), 1) << "item " << k << " of " << n;
}

// The pieces of parallel_ranges over [begin, end): non-empty, in bounds,
// and covering every position exactly once.
void expect_range_covered(int begin, int end, long long work) {
    int length = end - begin;
    std::vector<std::atomic<int>> hits(length > 0 ? length : 1);
    std::atomic<int> bad{0};
    parallel_ranges(begin, end, work, [&](int lo, int hi) {
        if (lo < begin || hi > end || (lo >= hi && length > 0)) bad.fetch_add(1);
        for (int t = lo; t < hi; t++) hits[t - begin].fetch_add(1);
    });
    EXPECT_EQ(bad.load(), 0);
    for (int t = 0; t < length; t++)
        ASSERT_EQ(hits[t].load(), 1) << "position " << begin + t << " of [" << begin << ", " << end << ")";
}

}  // namespace

TEST_F(Threads, ParallelForRunsEachItemOnce) {
    struct Case {
        int n, threads;
    };
    const Case cases[] = {{0, 4}, {1, 4}, {2, 2}, {7, 3}, {100, 16}, {1000, 15}, {5, 64}};
    for (const Case &c : cases) {
        SCOPED_TRACE("n " + std::to_string(c.n) + ", threads " + std::to_string(c.threads));
        expect_each_item_once(c.n, c.threads);
    }
}

// The pool's workers take no signals (a host's handler runs on its own
// threads, and a signal cannot reach a file's writer between the file's
// creation and its cleanup's registration through a worker); the caller's
// mask stays as it was.
TEST_F(Threads, WorkersBlockEverySignal) {
    sigset_t caller_before, caller_after;
    pthread_sigmask(SIG_BLOCK, nullptr, &caller_before);
    ASSERT_FALSE(sigismember(&caller_before, SIGTERM));
    std::mutex mutex;
    std::map<std::thread::id, sigset_t> masks;
    const std::thread::id caller = std::this_thread::get_id();
    parallel_for(64, 8, [&](int) {
        sigset_t mine;
        pthread_sigmask(SIG_BLOCK, nullptr, &mine);
        std::lock_guard<std::mutex> lock(mutex);
        masks[std::this_thread::get_id()] = mine;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    pthread_sigmask(SIG_BLOCK, nullptr, &caller_after);
    int workers = 0;
    for (const auto &entry : masks) {
        if (entry.first == caller) continue;
        ++workers;
        for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGUSR1, SIGALRM, SIGCHLD})
            EXPECT_TRUE(sigismember(&entry.second, sig)) << "signal " << sig;
    }
    EXPECT_GT(workers, 0);
    for (int sig = 1; sig < 32; sig++)
        EXPECT_EQ(sigismember(&caller_after, sig), sigismember(&caller_before, sig)) << "signal " << sig;
}

TEST_F(Threads, RangesCoverEveryPositionOnce) {
    // Work from one thread's worth to far more than the threads; lengths
    // below, at and above the pieces a job is cut into (16 per thread, in
    // one run per thread).
    struct Case {
        int threads, begin, end;
        long long work;
    };
    const Case cases[] = {{1, 0, 1000, 1LL << 30},    {4, 0, 1, 1LL << 30},      {4, 3, 5, 1LL << 30},
                          {4, 10, 1010, 1LL << 17},    {8, 0, 17, 1LL << 30},     {15, 5, 12005, 1LL << 30},
                          {15, 0, 59, 1LL << 30},      {15, 0, 61, 1LL << 30},    {15, 0, 239, 1LL << 30},
                          {15, 0, 241, 1LL << 30},     {16, 0, 100000, 1LL << 20}, {3, -50, 50, 1LL << 30},
                          {15, 0, 1000, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE("threads " + std::to_string(c.threads) + ", [" + std::to_string(c.begin) + ", " +
                     std::to_string(c.end) + "), work " + std::to_string(c.work));
        svm_set_num_threads(c.threads);
        expect_range_covered(c.begin, c.end, c.work);
    }
}

TEST_F(Threads, JobsFromManyThreadsAtOnce) {
    // More posting threads than the pool holds jobs at once: the jobs that
    // find no room run on their posting thread, with the same items.
    svm_set_num_threads(8);
    const int posters = 80, rounds = 20;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int p = 0; p < posters; p++)
        threads.emplace_back([&, p] {
            for (int r = 0; r < rounds; r++) {
                int n = 50 + (p * 7 + r) % 100;
                std::vector<std::atomic<int>> hits(n);
                if (r % 2 == 0)
                    parallel_for(n, 8, [&](int k) { hits[k].fetch_add(1); });
                else
                    parallel_ranges(0, n, 1LL << 30, [&](int lo, int hi) {
                        for (int t = lo; t < hi; t++) hits[t].fetch_add(1);
                    });
                for (int k = 0; k < n; k++)
                    if (hits[k].load() != 1) wrong.fetch_add(1);
            }
        });
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(Threads, NestedJobsRunEachItemOnce) {
    svm_set_num_threads(6);
    const int outer = 12, inner = 300;
    std::vector<std::atomic<int>> hits(outer * inner);
    std::atomic<int> outside{0};
    parallel_for(outer, 6, [&](int o) {
        if (!in_parallel()) outside.fetch_add(1);
        parallel_ranges(0, inner, 1LL << 30, [&](int lo, int hi) {
            for (int t = lo; t < hi; t++) hits[o * inner + t].fetch_add(1);
        });
    });
    EXPECT_EQ(outside.load(), 0);
    EXPECT_FALSE(in_parallel());
    for (int k = 0; k < outer * inner; k++) ASSERT_EQ(hits[k].load(), 1) << "item " << k;
}

// Three outer items keep the caller and two workers busy; their nested
// jobs want two helpers each, which only a pool grown beyond the two
// workers the largest job asks for can give. Each nested item lasts 2 ms,
// so the extra workers have tens of milliseconds to start and join.
TEST_F(Threads, NestedJobsAreHelpedBeyondTheOuterJobsThreads) {
    svm_set_num_threads(9);
    std::mutex mutex;
    std::set<std::thread::id> outer_threads, inner_threads;
    parallel_for(3, 3, [&](int) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            outer_threads.insert(std::this_thread::get_id());
        }
        parallel_for(40, 3, [&](int) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                inner_threads.insert(std::this_thread::get_id());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        });
    });
    EXPECT_LE(outer_threads.size(), 3u);
    EXPECT_GT(inner_threads.size(), outer_threads.size());
    EXPECT_LE(inner_threads.size(), 9u);
}

TEST_F(Threads, FirstExceptionReachesTheCaller) {
    // One body throws: the caller gets that exception once every thread has
    // left, and no item runs twice. Both ways of handing out items.
    svm_set_num_threads(8);
    for (bool ranges : {false, true}) {
        SCOPED_TRACE(ranges ? "ranges" : "items");
        const int n = 4000;
        std::vector<std::atomic<int>> hits(n);
        auto piece = [&](int lo, int hi) {
            for (int t = lo; t < hi; t++) {
                hits[t].fetch_add(1);
                if (t == 1234) throw std::runtime_error("item 1234");
            }
        };
        try {
            if (ranges)
                parallel_ranges(0, n, 1LL << 30, piece);
            else
                parallel_for(n, 8, [&](int k) { piece(k, k + 1); });
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error &e) {
            EXPECT_STREQ(e.what(), "item 1234");
        }
        EXPECT_EQ(hits[1234].load(), 1);
        for (int k = 0; k < n; k++) ASSERT_LE(hits[k].load(), 1) << "item " << k;
        // The pool still works afterwards.
        expect_each_item_once(1000, 8);
    }
}

// Rounds of changing sizes one after another, as the solver's loops make
// them: every piece of every round runs once, and only in its round.
TEST_F(Threads, TeamRunsEachPieceOnceRoundAfterRound) {
    svm_set_num_threads(6);
    const int rounds = 100000;
    std::atomic<int> wrong{0}, off_driver{0};
    int members = 0;
    with_team(6, [&](Team &team) {
        std::thread::id driver = std::this_thread::get_id();
        std::atomic<int> hits[64];
        for (int r = 0; r < rounds; r++) {
            // Counts that rise and fall, so that a round follows a smaller
            // one and a larger one.
            int count = 2 + (r * 7 + (r & 1) * 31) % 63;
            for (int k = 0; k < count; k++) hits[k].store(0, std::memory_order_relaxed);
            team.run(count, [&](int k) {
                if (k < 0 || k >= count) {
                    wrong.fetch_add(1);
                    return;
                }
                hits[k].fetch_add(1, std::memory_order_relaxed);
                if (std::this_thread::get_id() != driver) off_driver.fetch_add(1, std::memory_order_relaxed);
            });
            for (int k = 0; k < count; k++)
                if (hits[k].load(std::memory_order_relaxed) != 1) wrong.fetch_add(1);
        }
        members = team.members();
    });
    EXPECT_EQ(wrong.load(), 0);
    // The rounds were shared: helpers joined and ran pieces.
    EXPECT_GT(members, 1);
    EXPECT_GT(off_driver.load(), 0);
}

TEST_F(Threads, TeamHelpersHelpTheDriversJobs) {
    // The driver's own parallel work between rounds covers every position
    // once while the helpers wait for rounds; so does work inside a piece.
    svm_set_num_threads(8);
    const int n = 5000;
    std::vector<std::atomic<int>> hits(n);
    with_team(8, [&](Team &team) {
        for (int r = 0; r < 50; r++) {
            parallel_ranges(0, n, 1LL << 30, [&](int lo, int hi) {
                for (int t = lo; t < hi; t++) hits[t].fetch_add(1);
            });
            team.run(4, [&](int k) {
                parallel_ranges(k * n / 4, (k + 1) * n / 4, 1LL << 30, [&](int lo, int hi) {
                    for (int t = lo; t < hi; t++) hits[t].fetch_add(1);
                });
            });
            // Given the team: work for a few threads runs on it, more work
            // as a job; both cover every position once.
            for (long long work : {3LL << 16, 1LL << 30})
                parallel_ranges(
                    0, n, work,
                    [&](int lo, int hi) {
                        for (int t = lo; t < hi; t++) hits[t].fetch_add(1);
                    },
                    &team);
        }
    });
    for (int t = 0; t < n; t++) ASSERT_EQ(hits[t].load(), 200) << "position " << t;
    expect_each_item_once(1000, 8);
}

TEST_F(Threads, TeamExceptionsReachTheirCallers) {
    svm_set_num_threads(4);
    // A piece's exception comes out of its round, after every piece of the
    // round ran once; later rounds work.
    with_team(4, [&](Team &team) {
        for (int r = 0; r < 200; r++) {
            std::atomic<int> hits[16];
            for (std::atomic<int> &h : hits) h.store(0);
            try {
                team.run(16, [&](int k) {
                    hits[k].fetch_add(1);
                    if (k == 5 && r % 2 == 0) throw std::runtime_error("piece 5");
                });
                if (r % 2 == 0) ADD_FAILURE() << "no exception in round " << r;
            } catch (const std::runtime_error &e) {
                EXPECT_STREQ(e.what(), "piece 5");
                EXPECT_EQ(r % 2, 0);
            }
            for (int k = 0; k < 16; k++) ASSERT_EQ(hits[k].load(), 1) << "round " << r << " piece " << k;
        }
    });
    // The driver's exception comes out of with_team; the pool still works.
    try {
        with_team(4, [&](Team &team) {
            team.run(8, [](int) {});
            throw std::runtime_error("driver");
        });
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "driver");
    }
    expect_each_item_once(1000, 4);
    // One thread: the driver alone, every piece in order.
    std::vector<int> order;
    with_team(1, [&](Team &team) {
        EXPECT_EQ(team.members(), 1);
        team.run(5, [&](int k) { order.push_back(k); });
    });
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}
