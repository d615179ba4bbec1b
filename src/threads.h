// The library's threads.
//
// thread_count() is the number of threads parallel work may use: the value
// set with svm_set_num_threads, or, when that is 0, OMP_NUM_THREADS if it
// holds a positive number, else the number of processors. Always >= 1.
//
// parallel_for(n, threads, body) runs body(0) .. body(n-1) on up to
// `threads` threads, the caller among them, and returns when all are done.
// Items are handed out in increasing order. Idle threads sleep (they do not
// spin), so a busy machine loses nothing to waiting. A call made from
// inside a body runs its items serially on the calling thread; in_parallel()
// tells whether the caller is inside a body. Bodies must not throw.
// After fork() the child starts with no worker threads.
#ifndef SVMKIT_THREADS_H
#define SVMKIT_THREADS_H

#include <functional>

namespace svmkit {

int thread_count();
bool in_parallel();
void parallel_for(int n, int threads, const std::function<void(int)> &body);

}  // namespace svmkit

#endif
