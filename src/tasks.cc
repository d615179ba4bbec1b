#include "tasks.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <string>

#include "cache.h"
#include "info.h"
#include "kernel.h"
#include "solver.h"
#include "threads.h"

namespace svmkit {

namespace {

// Full columns of the largest task that each share holds, beside the
// cache's column heads and the row copies, where tasks of cheap entries
// run side by side. Below the copies the dot products lose their fast
// layout: 7 classes of 10 features, 50000 instances, at 15 threads took
// 2.3 s with 15 pairs at once in 10 MB, against 1.05 s with 5.
const long long SIDE_BY_SIDE_COLUMNS = 8;

// The work of tasks on size[k] instances of row_nodes nodes, in visited
// nodes: about half of each kernel matrix, an entry its row's nodes and
// ENTRY_OVERHEAD; negative when row_nodes is.
long long tasks_work(const std::vector<int> &size, long long row_nodes) {
    if (row_nodes < 0) return -1;
    double entries = 0;
    for (int s : size) entries += 0.5 * s * s;
    double work = entries * static_cast<double>(row_nodes + ENTRY_OVERHEAD);
    return work < 9e18 ? static_cast<long long>(work) : static_cast<long long>(9e18);
}

// Tasks that may run at once: at_once, or else tasks_by_budget or, where
// that is more, tasks_side_by_side; one while the pool does not pay for
// its start yet.
size_t concurrent_tasks(size_t n, const svm_parameter *param, int largest, long long row_nodes,
                        long long work, size_t at_once, long long copy_bytes) {
    size_t threads = static_cast<size_t>(thread_count());
    size_t limit = at_once > 0 && !in_parallel() ? std::min({at_once, n, threads})
                                                 : tasks_by_budget(n, param->cache_size, largest);
    if (at_once == 0)
        limit = std::max(limit, tasks_side_by_side(n, param->cache_size, largest, row_nodes, copy_bytes));
    if (limit < 2 || (work >= 0 && !pool_pays_for(work))) return 1;
    return limit;
}

}  // namespace

// As many as there are threads, tasks, and full kernel matrices of the
// largest task within the cache budget; at least one.
size_t tasks_by_budget(size_t n, double cache_size, int largest) {
    if (in_parallel()) return 1;
    double matrix_bytes = static_cast<double>(largest) * largest * sizeof(float);
    double budget = static_cast<double>(cache_budget_bytes(cache_size));
    double fits = matrix_bytes > 0 ? std::floor(budget / matrix_bytes) : static_cast<double>(n);
    double limit = std::min<double>({fits, static_cast<double>(thread_count()), static_cast<double>(n)});
    return limit < 2 ? 1 : static_cast<size_t>(limit);
}

// Where the budget holds fewer full matrices of the largest task than
// there are threads and tasks, the tasks it runs leave threads idle, and
// where entries are cheap those threads would do more computing entries
// again: a task's fills are short (helpers have little to share) and its
// loops run on a team only from TEAM_MIN_POSITIONS positions. The tasks
// then run side by side, as many as there are threads and tasks, while
// each share holds SIDE_BY_SIDE_COLUMNS full columns of the largest, its
// column heads and row copies of row_nodes nodes (at most a compact copy's
// 10 bytes a node: the copy takes the smallest layout that fits); but a
// task the budget would run alone keeps its team where a team of
// TEAM_MEMBERS takes every thread (7 classes of 10 features, 50,000
// instances, at 4 threads took 2.17 to 2.39 s side by side against 2.05
// to 2.23 s on the team, 4 rounds). The larger teams of larger problems
// (solver.h) do about as well as side by side, which is kept: 3 classes of
// 50 features, 20,000 instances, at 15 threads took 0.77 to 0.84 s side by
// side against 0.74 to 0.79 s one at a time on teams of 15 (3 rounds).
// 1 otherwise.
size_t tasks_side_by_side(size_t n, double cache_size, int largest, long long row_nodes,
                          long long copy_bytes) {
    if (in_parallel() || !cheap_entries(row_nodes) || largest <= 0) return 1;
    size_t threads = static_cast<size_t>(thread_count());
    size_t want = std::min(threads, n);
    size_t by_budget = tasks_by_budget(n, cache_size, largest);
    if (by_budget >= want) return 1;
    int team = largest >= TEAM_MIN_POSITIONS ? TEAM_MEMBERS : 1;
    // Not so with postings (copy_bytes given): one thread finds a column's
    // products through them, and a team would wait on it (documents of 4
    // classes at 4 threads: 4.2 to 4.3 s on the team, 2.1 s side by side).
    if (by_budget == 1 && threads <= static_cast<size_t>(team) && copy_bytes < 0) return 1;
    double budget = static_cast<double>(cache_budget_bytes(cache_size));
    double copies = copy_bytes >= 0 ? static_cast<double>(copy_bytes)
                                    : static_cast<double>(row_nodes) * (sizeof(uint16_t) + sizeof(double));
    double per_instance = static_cast<double>(SIDE_BY_SIDE_COLUMNS * sizeof(float) + sizeof(Cache::head_t)) + copies;
    // Copies of their own size (postings), which a store takes only within
    // three quarters of its share.
    if (copy_bytes >= 0) per_instance = std::max(per_instance, copies * 4 / 3);
    double shares = std::floor(budget / (static_cast<double>(largest) * per_instance));
    double limit = std::min(shares, static_cast<double>(want));
    return limit <= static_cast<double>(by_budget) ? 1 : static_cast<size_t>(limit);
}

void run_tasks(size_t n, const svm_parameter *param, const std::vector<int> &size,
               const std::function<void(size_t, const svm_parameter *)> &task, long long row_nodes,
               size_t at_once, long long copy_bytes) {
    int largest = n > 0 ? *std::max_element(size.begin(), size.end()) : 0;
    size_t concurrency =
        concurrent_tasks(n, param, largest, row_nodes, tasks_work(size, row_nodes), at_once, copy_bytes);
    if (concurrency <= 1) {
        CacheMemoryReuse reuse;
        for (size_t k = 0; k < n; k++) task(k, param);
        return;
    }
    svm_parameter shared = *param;
    shared.cache_size = param->cache_size / static_cast<double>(concurrency);
    std::vector<size_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return size[a] > size[b]; });
    std::vector<std::vector<Message>> output(n);
    const int share = std::max(1, thread_count() / static_cast<int>(concurrency));
    parallel_for(static_cast<int>(n), static_cast<int>(concurrency), [&](int q) {
        size_t k = order[q];
        TaskThreads threads(share);
        InfoRecording recording;
        task(k, &shared);
        output[k] = recording.take();
    });
    for (const std::vector<Message> &pieces : output) info_replay(pieces);
}

}  // namespace svmkit
