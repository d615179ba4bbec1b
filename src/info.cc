#include "info.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <vector>

#include "svm.h"

namespace svmkit {
namespace {

std::atomic<void (*)(const char *)> info_callback{nullptr};

}  // namespace

void info(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    void (*callback)(const char *) = info_callback.load();
    if (callback == nullptr) {
        vprintf(fmt, ap);
        va_end(ap);
        return;
    }
    char small[256];
    va_list copy;
    va_copy(copy, ap);
    int n = vsnprintf(small, sizeof small, fmt, copy);
    va_end(copy);
    if (n < 0) {
        va_end(ap);
        return;
    }
    if (static_cast<size_t>(n) < sizeof small) {
        callback(small);
    } else {
        std::vector<char> large(static_cast<size_t>(n) + 1);
        vsnprintf(large.data(), large.size(), fmt, ap);
        callback(large.data());
    }
    va_end(ap);
}

void info_flush() {
    if (info_callback.load() == nullptr) fflush(stdout);
}

}  // namespace svmkit

extern "C" SVM_API void svm_set_info_callback(void (*callback)(const char *)) {
    svmkit::info_callback.store(callback);
}
