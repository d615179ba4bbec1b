/*
 * Sends each formatted message either to the recording active on the calling thread or to the
 * sink, callback or standard stream that the current context selects. Formatting happens first,
 * then emit_message checks the thread's recording before it falls back to deliver. Recordings form
 * a stack through a thread-local pointer, so they must end in reverse order of their creation, on
 * the thread that made them.
 */
#include "info.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "context.h"
#include "svm.h"

namespace svmkit {
namespace {

std::atomic<void (*)(const char *)> info_callback{nullptr};
thread_local InfoRecording *recording_here = nullptr;

const svm_context &context_here() {
    Call *call = current_call();
    return call != nullptr ? call->context() : default_context();
}

void deliver(int level, const char *text) {
    const svm_context &ctx = context_here();
    if (ctx.classic) {
        if (level == SVM_MESSAGE_WARNING) {
            fputs(text, stderr);
            return;
        }
        void (*callback)(const char *) = info_callback.load();
        if (callback != nullptr)
            callback(text);
        else
            fputs(text, stdout);
    } else if (ctx.default_sink) {
        fputs(text, level == SVM_MESSAGE_WARNING ? stderr : stdout);
    } else if (ctx.sink != nullptr) {
        ctx.sink(level, text, ctx.sink_user);
    }
}

std::string format(const char *fmt, va_list ap) {
    char small[256];
    va_list copy;
    // vsnprintf uses up the list it is given, so the first attempt runs on a copy and leaves ap
    // fresh for the second.
    va_copy(copy, ap);
    int n = vsnprintf(small, sizeof small, fmt, copy);
    va_end(copy);
    if (n < 0) return std::string();
    // n leaves out the terminator: 255 characters fit the small buffer, 256 need the second pass
    // with 257 bytes.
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
    // The destructor calls this again after take(); without the flag, that second call could drop
    // a recording begun in between.
    if (recording) {
        recording_here = outer;
        recording = false;
    }
}

std::vector<Message> InfoRecording::take() {
    stop();
    return std::move(pieces);
}

void emit_message(int level, std::string text) {
    if (recording_here != nullptr)
        recording_here->pieces.push_back({level, std::move(text)});
    else
        deliver(level, text.c_str());
}

void info_replay(const std::vector<Message> &pieces) {
    // Inside an enclosing recording the pieces are appended to that one instead of being printed,
    // and the flush does nothing.
    for (const Message &piece : pieces) emit_message(piece.level, piece.text);
    info_flush();
}

void info(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string text = format(fmt, ap);
    va_end(ap);
    emit_message(SVM_MESSAGE_INFO, std::move(text));
}

void warning(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string text = format(fmt, ap);
    va_end(ap);
    emit_message(SVM_MESSAGE_WARNING, std::move(text));
}

void info_flush() {
    if (recording_here != nullptr) return;
    const svm_context &ctx = context_here();
    if ((ctx.classic && info_callback.load() == nullptr) || (!ctx.classic && ctx.default_sink))
        fflush(stdout);
}

}  // namespace svmkit

extern "C" SVMKIT_API void svm_set_info_callback(void (*callback)(const char *)) {
    svmkit::info_callback.store(callback);
}
