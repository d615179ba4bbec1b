// Independent pieces of training (the class pairs of a model, the folds of
// a cross-validation) run in parallel without changing a byte of output.
//
// run_tasks calls task(k, param_k) for k = 0 .. n-1. With more than one
// thread and task, tasks run concurrently, the most costly first; they then
// share the kernel cache budget (each gets cache_size divided by the number
// running at once, which changes no result: a cached kernel value equals a
// recomputed one), and each task's output is held back and printed in task
// order, as a serial run prints it. Calls from inside a task, or with a
// single thread, run the tasks serially with param itself. Tasks must not
// draw random numbers.
#ifndef SVMKIT_TASKS_H
#define SVMKIT_TASKS_H

#include <cstddef>
#include <functional>
#include <vector>

#include "svm.h"

namespace svmkit {

void run_tasks(size_t n, const svm_parameter *param, const std::vector<double> &cost,
               const std::function<void(size_t, const svm_parameter *)> &task);

}  // namespace svmkit

#endif
