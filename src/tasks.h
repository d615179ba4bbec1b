// Independent pieces of training (the class pairs of a model, the folds of
// a cross-validation) run in parallel without changing a byte of output.
//
// run_tasks calls task(k, param_k) for k = 0 .. n-1; task k trains on
// size[k] instances. With more than one thread and task, tasks run
// concurrently, the largest first, and share the kernel cache budget: each
// gets cache_size divided by the number running at once, which changes no
// result (a cached kernel value equals a recomputed one). As many run at
// once as the budget holds the full kernel matrix of the largest (at least
// one); threads beyond them help the running tasks fill their kernel
// columns, so a task is not slowed down by a cache share too small for its
// matrix. Where the budget holds fewer full matrices than there are
// threads and tasks and entries are cheap (row_nodes + ENTRY_OVERHEAD at
// most CHEAP_ENTRY_WORK), computing entries again costs less than idle
// threads: the tasks run side by side, as many as there are threads and
// tasks while each share holds 8 full columns of the largest beside its
// column heads and row copies; but a task that would run alone keeps its
// solver's team where that takes every thread. Each task's output is held
// back and printed in task order, as a serial run prints it. Calls from
// inside a task, or with a single thread, run the tasks serially with
// param itself. Tasks must not draw random numbers. row_nodes, the work of
// an entry in visited nodes (the mean nodes of the tasks' rows, or fewer
// where the rows' postings find their products), sizes their work and
// copy_bytes their row copies (see tasks_side_by_side): tasks too small to pay for
// starting the library's threads run serially until then (see
// pool_pays_for in threads.h); negative: unknown, taken to pay.
#ifndef SVMKIT_TASKS_H
#define SVMKIT_TASKS_H

#include <cstddef>
#include <functional>
#include <vector>

#include "svm.h"

namespace svmkit {

// How many of n tasks, the largest on `largest` instances, run_tasks runs at
// once by the cache budget of cache_size megabytes and the thread count
// alone: it runs one instead while starting threads does not pay yet.
size_t tasks_by_budget(size_t n, double cache_size, int largest);

// How many of n tasks run_tasks runs side by side where that is more than
// tasks_by_budget gives: only tasks of cheap entries (row_nodes known)
// whose full matrices the budget does not hold for every thread (see
// above); 1 where the rule does not apply.
// copy_bytes, when not negative, is what the row copies of an instance
// take (else a compact copy of row_nodes nodes).
size_t tasks_side_by_side(size_t n, double cache_size, int largest, long long row_nodes,
                          long long copy_bytes = -1);

// at_once, when not 0, replaces tasks_by_budget's count: a caller whose
// tasks need less cache than their full matrices sets how many run at once
// (still one from inside a task, or while starting threads does not pay).
void run_tasks(size_t n, const svm_parameter *param, const std::vector<int> &size,
               const std::function<void(size_t, const svm_parameter *)> &task,
               long long row_nodes = -1, size_t at_once = 0, long long copy_bytes = -1);

}  // namespace svmkit

#endif
