// Contexts and the state of one call.
//
// An svm_context holds settings (threads, message sink, random stream,
// iteration limit, progress callback) and the last error. The classic
// functions run on a shared default context whose settings are the
// process-wide ones (svm_set_num_threads, svm_set_info_callback) and whose
// random numbers come from the C library's rand().
//
// A Call is the state of one running call: its context, its cancellation
// flag, the counts that progress reports, and its start time. The entry
// points open a CallScope; the library's threads run their share of a call
// under the same Call (the thread pool hands it on), so thread_count(),
// info() and the solver's checks read their settings from the current call
// instead of from process-wide state.
#ifndef SVMKIT_CONTEXT_H
#define SVMKIT_CONTEXT_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <new>
#include <string>
#include <thread>

#include "random.h"
#include "svm.h"

struct svm_context {
    bool classic = false;  // settings and random numbers are the process-wide ones
    int threads = 0;       // 0: the affinity mask or OMP_NUM_THREADS
    bool default_sink = true;
    void (*sink)(int level, const char *text, void *user) = nullptr;
    void *sink_user = nullptr;
    svmkit::Random random;
    long long max_iter = 0;
    int (*progress)(const svm_progress *p, void *user) = nullptr;
    void *progress_user = nullptr;
    std::string error;
};

namespace svmkit {

class Call {
public:
    explicit Call(svm_context &ctx);

    svm_context &context() const { return ctx_; }

    // The next number of the call's random stream: rand() for the default
    // context, the context's own generator otherwise. Drawn on the calling
    // thread only.
    int random();

    // The thread count in force, fixed when the call began.
    int threads() const { return threads_; }

    // Sub-problems (solver runs) of the whole call; planned before solving.
    void add_parts(int n) { parts_total_ += n; }
    void part_started() { parts_running_.fetch_add(1, std::memory_order_relaxed); }
    void part_finished() {
        parts_running_.fetch_sub(1, std::memory_order_relaxed);
        parts_done_.fetch_add(1, std::memory_order_relaxed);
    }
    void part_skipped() { parts_done_.fetch_add(1, std::memory_order_relaxed); }
    void add_iterations(long long n) { iterations_.fetch_add(n, std::memory_order_relaxed); }

    bool cancelled() const { return cancelled_.load(std::memory_order_relaxed); }
    void cancel() { cancelled_.store(true, std::memory_order_relaxed); }

    // On the calling thread, reports progress when a sub-problem ended since
    // the last report or 0.1 s passed; a non-zero answer cancels the call.
    // Elsewhere it does nothing. Cheap enough to call every few iterations.
    void poll() {
        if (ctx_.progress != nullptr) report();
    }
    // The last report of a call that solved sub-problems, so that the end of
    // the last one is seen too (with every part done); it may still cancel.
    // Once only: a call that writes its outputs only when it succeeds
    // finishes itself before writing them, and run_call's finish is then
    // no second chance to cancel.
    void finish() {
        if (finished_) return;
        finished_ = true;
        if (parts_total_ > 0) poll();
    }

private:
    void report();
    svm_context &ctx_;
    std::thread::id caller_;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point last_report_;
    int parts_total_ = 0;
    int reported_done_ = -1;
    std::atomic<int> parts_done_{0};
    std::atomic<int> parts_running_{0};
    std::atomic<long long> iterations_{0};
    std::atomic<bool> cancelled_{false};
    bool in_callback_ = false;
    bool finished_ = false;
    int threads_;
};

// The call this thread works for, or null outside any call.
Call *current_call();

// Makes `call` the current call of this thread for the scope's lifetime.
class CallScope {
public:
    explicit CallScope(Call *call);
    ~CallScope();
    CallScope(const CallScope &) = delete;
    CallScope &operator=(const CallScope &) = delete;

private:
    Call *outer_;
};

// The context of the classic functions.
svm_context &default_context();

// For the bodies of run_call: false, with the argument's name in message
// ("NAME is null"), when p is null.
inline bool given(const void *p, const char *name, std::string &message) {
    if (p != nullptr) return true;
    message = std::string(name) + " is null";
    return false;
}

// The same for an array of n rows and each of its rows ("NAME[i] is null").
template <class Row>
bool rows_given(const Row *const *rows, int n, const char *name, std::string &message) {
    if (!given(rows, name, message)) return false;
    for (int i = 0; i < n; i++)
        if (rows[i] == nullptr) {
            message = std::string(name) + "[" + std::to_string(i) + "] is null";
            return false;
        }
    return true;
}

// Runs body(call, message) as one call on ctx. Failures (body returning
// false with its reason in message, cancellation, exceptions: a lack of
// memory is "out of memory") come back as false with the reason in *error
// when error is not null; success clears *error. Nothing is printed and no
// exception leaves.
template <class Body>
bool run_call(svm_context &ctx, std::string *error, Body body) {
    std::string message;
    try {
        Call call(ctx);
        CallScope scope(&call);
        bool done = body(call, message);
        if (done) call.finish();
        if (done && !call.cancelled()) {
            if (error != nullptr) error->clear();
            return true;
        }
        if (call.cancelled()) message = "cancelled";
    } catch (const std::bad_alloc &) {
        message = "out of memory";
    } catch (const std::exception &e) {
        message = e.what();
    } catch (...) {
        message = "internal error";
    }
    if (error != nullptr) *error = message;
    return false;
}

// The thread count a context's setting stands for (always >= 1).
int resolve_threads(int requested);

}  // namespace svmkit

#endif
