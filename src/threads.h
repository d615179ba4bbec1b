// The library's threads.
//
// thread_count() is the number of threads parallel work may use: the value
// set with svm_set_num_threads, or, when that is 0, OMP_NUM_THREADS if it
// holds a positive number, else the number of processors. Always >= 1.
//
// parallel_for(n, threads, body) runs body(0) .. body(n-1) on up to
// `threads` threads, the caller among them, and returns when all are done.
// Items are handed out in increasing order. Idle threads sleep (they do not
// spin), so a busy machine loses nothing to waiting. A call made from inside
// a body is helped only by workers that are idle, so the threads in use
// never exceed the pool; in_parallel() tells whether the caller is inside a
// body. Bodies must not throw. After fork() the child starts with no worker
// threads.
//
// parallel_ranges(begin, end, work, body) covers [begin, end) with calls
// body(lo, hi) on consecutive pieces, in parallel when `work` (an estimate in
// visited nodes, about a nanosecond each) pays for the threads.
#ifndef SVMKIT_THREADS_H
#define SVMKIT_THREADS_H

#include <functional>

namespace svmkit {

int thread_count();
bool in_parallel();
void parallel_for(int n, int threads, const std::function<void(int)> &body);
void parallel_ranges(int begin, int end, long long work,
                     const std::function<void(int, int)> &body);

}  // namespace svmkit

#endif
