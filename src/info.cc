#include "info.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "svm.h"

namespace svmkit {
namespace {

std::atomic<void (*)(const char *)> info_callback{nullptr};
thread_local InfoRecording *recording_here = nullptr;

void emit(const char *text) {
    void (*callback)(const char *) = info_callback.load();
    if (callback != nullptr)
        callback(text);
    else
        fputs(text, stdout);
}

std::string format(const char *fmt, va_list ap) {
    char small[256];
    va_list copy;
    va_copy(copy, ap);
    int n = vsnprintf(small, sizeof small, fmt, copy);
    va_end(copy);
    if (n < 0) return std::string();
    if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
    std::string large(static_cast<size_t>(n) + 1, '\0');
    vsnprintf(&large[0], large.size(), fmt, ap);
    large.resize(static_cast<size_t>(n));
    return large;
}

}  // namespace

InfoRecording::InfoRecording() : outer(recording_here), recording(true) { recording_here = this; }

InfoRecording::~InfoRecording() { stop(); }

void InfoRecording::stop() {
    if (recording) {
        recording_here = outer;
        recording = false;
    }
}

std::vector<std::string> InfoRecording::take() {
    stop();
    return std::move(pieces);
}

void info_replay(const std::vector<std::string> &pieces) {
    for (const std::string &piece : pieces) info("%s", piece.c_str());
    info_flush();
}

void info(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string text = format(fmt, ap);
    va_end(ap);
    if (recording_here != nullptr)
        recording_here->pieces.push_back(std::move(text));
    else
        emit(text.c_str());
}

void info_flush() {
    if (recording_here == nullptr && info_callback.load() == nullptr) fflush(stdout);
}

}  // namespace svmkit

extern "C" SVM_API void svm_set_info_callback(void (*callback)(const char *)) {
    svmkit::info_callback.store(callback);
}
