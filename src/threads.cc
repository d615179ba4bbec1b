#include "threads.h"

#include <atomic>
#include <cstdlib>
#include <thread>

#include "svm.h"

namespace svmkit {
namespace {

std::atomic<int> requested_threads{0};

int available_threads() {
    const char *env = getenv("OMP_NUM_THREADS");
    if (env != nullptr) {
        char *end;
        long n = strtol(env, &end, 10);
        if (end != env && n > 0 && n < 4096) return static_cast<int>(n);
    }
    unsigned hardware = std::thread::hardware_concurrency();
    return hardware > 0 ? static_cast<int>(hardware) : 1;
}

}  // namespace

int thread_count() {
    int n = requested_threads.load();
    return n > 0 ? n : available_threads();
}

}  // namespace svmkit

extern "C" SVM_API void svm_set_num_threads(int n) {
    svmkit::requested_threads.store(n > 0 ? n : 0);
}

extern "C" SVM_API int svm_get_num_threads(void) { return svmkit::thread_count(); }

extern "C" SVM_API int svm_version(void) { return SVMKIT_VERSION; }
