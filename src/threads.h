// The process-wide thread setting of the library.
//
// thread_count() is the number of threads a parallel region may use: the
// value set with svm_set_num_threads, or, when that is 0, OMP_NUM_THREADS if
// it holds a positive number, else the number of processors. Always >= 1.
#ifndef SVMKIT_THREADS_H
#define SVMKIT_THREADS_H

namespace svmkit {

int thread_count();

}  // namespace svmkit

#endif
