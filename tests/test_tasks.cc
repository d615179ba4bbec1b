// Tests for running independent training tasks in parallel: how many run
// at once, the cache share each gets, and the order of their output.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "info.h"
#include "svm.h"
#include "tasks.h"
#include "test_util.h"
#include "threads.h"

namespace {

class ThreadSetting {
public:
    explicit ThreadSetting(int n) { svm_set_num_threads(n); }
    ~ThreadSetting() { svm_set_num_threads(0); }
};

std::string captured;
void capture(const char *text) { captured += text; }

struct TasksCase {
    const char *name;
    int threads;
    double cache_mb;
    std::vector<int> sizes;
    size_t at_once;  // tasks running at once, worked out by hand below
    size_t given = 0;  // run_tasks's at_once: 0, by the budget
    long long row_nodes = -1;  // the tasks' mean row nodes: -1, unknown
};

// A task of s instances needs s * s * 4 bytes for its whole kernel matrix:
// 2000 instances need 16,000,000 bytes, and 100 MB (104,857,600 bytes) hold
// 6 of them; 5000 instances need 100,000,000 bytes, 1 fits; 6000 need
// 144,000,000 bytes, none fits, and the tasks run one after another.
std::vector<TasksCase> tasks_cases() {
    return {
        {"small_tasks_use_every_thread", 8, 100, std::vector<int>(20, 100), 8},
        {"fewer_tasks_than_threads", 8, 100, {100, 200, 300}, 3},
        {"six_matrices_fit", 8, 100, std::vector<int>(12, 2000), 6},
        {"one_matrix_fits", 8, 100, {5000, 5000, 10}, 1},
        {"no_matrix_fits", 8, 100, {6000, 100, 100}, 1},
        {"one_thread", 1, 100, std::vector<int>(5, 10), 1},
        {"no_tasks", 8, 100, {}, 0},
        // A caller that sets the count overrides the budget, either way,
        // within the threads and the tasks.
        {"given_fewer_than_fit", 8, 100, std::vector<int>(12, 2000), 4, 4},
        {"given_more_than_fit", 8, 100, {6000, 6000, 6000, 100}, 3, 3},
        {"given_beyond_threads", 3, 100, std::vector<int>(10, 100), 3, 7},
        {"given_beyond_tasks", 8, 100, {100, 100}, 2, 5},
        // Where no full matrix fits, tasks of cheap entries (row nodes +
        // 16 at most 80) run side by side while each share holds, per
        // instance of the largest, 8 floats of columns, a 40-byte column
        // head and 10 bytes a row node: 6000 * (32 + 40 + 100) =
        // 1,032,000 bytes with 10 row nodes. 100 MB hold 101 such shares.
        {"cheap_entries_side_by_side", 8, 100, {6000, 6000, 6000, 6000, 100}, 5, 0, 10},
        {"cheap_entries_beyond_threads", 8, 100, std::vector<int>(20, 6000), 8, 0, 10},
        // 2.5 MB (2,621,440 bytes) hold two shares, 1.5 MB one.
        {"cheap_entries_small_budget", 8, 2.5, std::vector<int>(6, 6000), 2, 0, 10},
        {"cheap_entries_no_second_share", 8, 1.5, std::vector<int>(6, 6000), 1, 0, 10},
        // 64 row nodes are cheap (6000 * (72 + 640) bytes a share), 65 not.
        {"cheapest_costly_entry_is_cheap", 8, 100, std::vector<int>(6, 6000), 6, 0, 64},
        {"costly_entries_run_serially", 8, 100, std::vector<int>(6, 6000), 1, 0, 65},
        // Where fewer full matrices fit than there are threads and tasks,
        // cheap tasks run side by side too: one of 5000 instances fits
        // (5000 * 172 = 860,000 bytes a share), two of 3000 (36,000,000
        // bytes each; 516,000 a share), but not with costly entries.
        // Where every thread has its matrix, the budget's rule stands.
        {"cheap_entries_one_matrix_fits", 8, 100, {5000, 5000, 10}, 3, 0, 10},
        {"cheap_entries_one_matrix_fits_lone_team", 4, 100, {5000, 5000, 10}, 1, 0, 10},
        {"cheap_entries_two_matrices_fit", 8, 100, std::vector<int>(6, 3000), 6, 0, 10},
        // Two of 4500 instances (81,000,000 bytes) fit 200 MB: pairs that
        // run side by side anyway have no team to keep.
        {"cheap_entries_two_fit_at_four_threads", 4, 200, std::vector<int>(6, 4500), 4, 0, 10},
        {"costly_entries_two_matrices_fit", 8, 100, std::vector<int>(6, 3000), 2, 0, 65},
        {"cheap_entries_a_matrix_for_every_thread", 4, 100, std::vector<int>(6, 2000), 4, 0, 10},
        {"cheap_entries_given_count", 8, 100, std::vector<int>(6, 6000), 2, 2, 10},
        // A lone task of 4096 instances or more runs on a team of 4
        // threads, which 4 threads leave it; one of fewer instances has no
        // team. 3000 instances need 36,000,000 bytes for a full matrix and
        // 3000 * 172 = 516,000 for a share; 10 MB hold 20 shares.
        {"cheap_entries_lone_team_takes_every_thread", 4, 100, std::vector<int>(6, 6000), 1, 0, 10},
        {"cheap_entries_beyond_the_team", 5, 100, std::vector<int>(6, 6000), 5, 0, 10},
        {"cheap_entries_too_few_for_a_team", 4, 10, std::vector<int>(6, 3000), 4, 0, 10},
        {"cheap_entries_one_thread", 1, 10, std::vector<int>(6, 3000), 1, 0, 10},
    };
}

class RunTasks : public ::testing::TestWithParam<TasksCase> {};

// Each task records the cache share it was given and how many tasks were
// running while it ran; it waits (up to two seconds) until the expected
// number have met, so that a slow thread start cannot hide concurrency.
TEST_P(RunTasks, LimitsConcurrencyAndSharesTheBudget) {
    const TasksCase &c = GetParam();
    ThreadSetting threads(c.threads);
    svm_parameter param = svmkit_test::default_parameter(C_SVC, RBF);
    param.cache_size = c.cache_mb;
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    std::mutex mutex;
    std::vector<double> share(c.sizes.size(), -1);
    std::vector<bool> own_param(c.sizes.size(), false);
    captured.clear();
    svm_set_info_callback(capture);
    svmkit::run_tasks(c.sizes.size(), &param, c.sizes, [&](size_t k, const svm_parameter *p) {
        int now = ++running;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (static_cast<size_t>(most.load()) < c.at_once && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        svmkit::info("task %zu\n", k);
        {
            std::lock_guard<std::mutex> lock(mutex);
            share[k] = p->cache_size;
            own_param[k] = p == &param;
        }
        --running;
    }, c.row_nodes, c.given);
    svm_set_info_callback(nullptr);

    EXPECT_EQ(static_cast<size_t>(most.load()), c.at_once);
    std::string want;
    for (size_t k = 0; k < c.sizes.size(); k++) {
        want += "task " + std::to_string(k) + "\n";
        if (c.at_once <= 1) {
            EXPECT_TRUE(own_param[k]) << k;
        } else {
            EXPECT_EQ(share[k], c.cache_mb / static_cast<double>(c.at_once)) << k;
        }
    }
    EXPECT_EQ(captured, want);
}

INSTANTIATE_TEST_SUITE_P(Cases, RunTasks, ::testing::ValuesIn(tasks_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// The most tasks of one run_tasks call that ran at once, and whether every
// task got param itself (a serial run); each task waits up to `wait` for
// `want` of them to meet.
struct Meeting {
    int most = 0;
    bool own_param = true;
};

Meeting run_meeting(const svm_parameter &param, const std::vector<int> &sizes, long long row_nodes,
                    int want, std::chrono::milliseconds wait) {
    std::atomic<int> running{0}, most{0};
    std::atomic<bool> own{true};
    svmkit::run_tasks(
        sizes.size(), &param, sizes,
        [&](size_t, const svm_parameter *p) {
            int now = ++running;
            int seen = most.load();
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            auto until = std::chrono::steady_clock::now() + wait;
            while (most.load() < want && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (p != &param) own = false;
            --running;
        },
        row_nodes);
    return {most.load(), own.load()};
}

// Tasks whose work does not pay for starting the library's threads run
// serially until the work asked about adds up to POOL_START_WORK; from the
// first shared job on, every job is shared. The process must not have used
// the pool before: CTest runs the test alone.
TEST(RunTasks, SmallFirstJobsRunSeriallyUntilThreadsPay) {
    if (svmkit::pool_in_use()) GTEST_SKIP() << "the pool was used before in this process";
    ThreadSetting threads(4);
    svm_parameter param = svmkit_test::default_parameter(C_SVC, RBF);
    // 8 tasks of 50 instances with rows of 59 nodes: half of each matrix,
    // 1250 entries of 59 + 16 nodes, is 93750 a task, 750000 the job.
    const std::vector<int> sizes(8, 50);
    const long long row_nodes = 59;
    ASSERT_LT(2 * 750000, svmkit::POOL_START_WORK);
    ASSERT_GE(3 * 750000, svmkit::POOL_START_WORK);
    for (int job = 1; job <= 2; job++) {
        Meeting m = run_meeting(param, sizes, row_nodes, 2, std::chrono::milliseconds(20));
        EXPECT_EQ(m.most, 1) << "job " << job;
        EXPECT_TRUE(m.own_param) << "job " << job;
        EXPECT_FALSE(svmkit::pool_in_use()) << "job " << job;
    }
    Meeting third = run_meeting(param, sizes, row_nodes, 4, std::chrono::seconds(2));
    EXPECT_EQ(third.most, 4);
    EXPECT_FALSE(third.own_param);
    EXPECT_TRUE(svmkit::pool_in_use());
    // Now even a job of two tiny tasks is shared.
    Meeting tiny = run_meeting(param, {2, 2}, 1, 2, std::chrono::seconds(2));
    EXPECT_EQ(tiny.most, 2);
}

// Work given as unknown is taken to pay for the threads at once.
TEST(RunTasks, UnknownWorkIsShared) {
    ThreadSetting threads(4);
    svm_parameter param = svmkit_test::default_parameter(C_SVC, RBF);
    Meeting m = run_meeting(param, {2, 2, 2}, -1, 3, std::chrono::seconds(2));
    EXPECT_EQ(m.most, 3);
    EXPECT_TRUE(svmkit::pool_in_use());
}

// A task counts on the call's threads shared among the tasks at once:
// 15 threads and 4 tasks at once leave 3 each (15 / 4, truncated), 2 at
// once 7; a serial run (1 thread) keeps the call's count, and so does the
// caller outside the tasks.
TEST(RunTasks, TasksCountOnTheirShareOfTheThreads) {
    svm_parameter param = svmkit_test::default_parameter(C_SVC, RBF);
    struct Case {
        int threads;
        size_t at_once;
        int expected;
    } cases[] = {{15, 4, 3}, {15, 2, 7}, {4, 3, 1}, {1, 4, 1}};
    for (const Case &c : cases) {
        ThreadSetting threads(c.threads);
        std::vector<int> sizes(8, 10);
        std::mutex lock;
        std::vector<int> seen;
        svmkit::run_tasks(
            sizes.size(), &param, sizes,
            [&](size_t, const svm_parameter *) {
                std::lock_guard<std::mutex> hold(lock);
                seen.push_back(svmkit::task_threads());
            },
            -1, c.at_once);
        EXPECT_EQ(seen, std::vector<int>(sizes.size(), c.expected)) << c.threads << " threads, " << c.at_once;
        EXPECT_EQ(svmkit::task_threads(), c.threads);
    }
}

// Inside a task, run_tasks runs its own tasks serially.
TEST(RunTasks, NestedCallsRunSerially) {
    ThreadSetting threads(4);
    svm_parameter param = svmkit_test::default_parameter(C_SVC, RBF);
    std::atomic<int> nested_concurrent{0}, nested_most{0};
    std::vector<int> outer(4, 10), inner(4, 10);
    svmkit::run_tasks(outer.size(), &param, outer, [&](size_t, const svm_parameter *p) {
        std::atomic<int> running{0};
        svmkit::run_tasks(inner.size(), p, inner, [&](size_t, const svm_parameter *q) {
            EXPECT_EQ(q, p);
            int now = ++running;
            int seen = nested_most.load();
            while (now > seen && !nested_most.compare_exchange_weak(seen, now)) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            --running;
        });
        ++nested_concurrent;
    });
    EXPECT_EQ(nested_concurrent.load(), 4);
    EXPECT_EQ(nested_most.load(), 1);
}

}  // namespace
