/*
 * Gives each library call its own state, started from a context's settings. Constructing a Call
 * fixes its thread count and start time, and a CallScope publishes it through a thread-local
 * pointer for code deeper down. Threads working under the Call update atomic counters; the thread
 * that constructed it turns them into progress callbacks, where a non-zero answer sets the
 * cancellation flag. The C functions at the end edit a context, whose new thread count takes
 * effect from the next Call.
 */
#include "context.h"

#include <sched.h>

#include <cstdlib>
#include <new>

#include "threads.h"

namespace svmkit {
namespace {

// Starts null in each thread, so a scope opened on one thread is not seen by another.
thread_local Call *call_here = nullptr;

// Processors of the caller's affinity mask; OMP_NUM_THREADS when it holds a
// positive number.
int available_threads() {
    const char *env = getenv("OMP_NUM_THREADS");
    if (env != nullptr) {
        char *end;
        // strtol stops at the first character that is no digit, so "4,2" gives 4. Text without a
        // number leaves end at env and, like 0 or 4096, falls through to the affinity mask.
        long n = strtol(env, &end, 10);
        if (end != env && n > 0 && n < 4096) return static_cast<int>(n);
    }
    cpu_set_t mask;
    if (sched_getaffinity(0, sizeof mask, &mask) == 0) {
        int n = CPU_COUNT(&mask);
        if (n > 0) return n;
    }
    unsigned hardware = std::thread::hardware_concurrency();
    return hardware > 0 ? static_cast<int>(hardware) : 1;
}

}  // namespace

int resolve_threads(int requested) { return requested > 0 ? requested : available_threads(); }

Call::Call(svm_context &ctx)
    : ctx_(ctx),
      caller_(std::this_thread::get_id()),
      start_(std::chrono::steady_clock::now()),
      last_report_(start_),
      // Read once: the affinity mask and the environment cost a system
      // call, and columns and predictions ask for the count many times.
      threads_(ctx.classic ? thread_count_setting() : resolve_threads(ctx.threads)) {}

int Call::random() { return ctx_.classic ? rand() : ctx_.random.next(); }


void Call::report() {
    // The calling thread alone reads and writes in_callback_ and the report
    // fields, so its identity is checked first. Once cancelled, the callback
    // has had its answer: it is not asked again.
    if (std::this_thread::get_id() != caller_ || in_callback_ || cancelled()) return;
    auto now = std::chrono::steady_clock::now();
    int done = parts_done_.load(std::memory_order_relaxed);
    // reported_done_ starts at -1, so the first poll reports even with nothing done. After a
    // report at 3 parts, a poll 50 ms later stays silent at 3 but reports at 4.
    if (done == reported_done_ && now - last_report_ < std::chrono::milliseconds(100)) return;
    svm_progress p;
    p.parts_done = done;
    p.parts_running = parts_running_.load(std::memory_order_relaxed);
    p.parts_total = parts_total_;
    p.iterations = iterations_.load(std::memory_order_relaxed);
    p.seconds = std::chrono::duration<double>(now - start_).count();
    reported_done_ = done;
    last_report_ = now;
    // Blocks a nested report should the callback lead back to poll() on this call.
    in_callback_ = true;
    int answer = ctx_.progress(&p, ctx_.progress_user);
    in_callback_ = false;
    if (answer != 0) cancel();
}

Call *current_call() { return call_here; }

// Scopes nest: a call begun inside a callback hides the outer one until the inner scope ends.
CallScope::CallScope(Call *call) : outer_(call_here) { call_here = call; }

CallScope::~CallScope() { call_here = outer_; }

svm_context &default_context() {
    // Never destroyed: classic calls may run while the process exits.
    static svm_context *classic = [] {
        svm_context *ctx = new svm_context;
        ctx->classic = true;
        return ctx;
    }();
    return *classic;
}

}  // namespace svmkit

using svmkit::Random;

extern "C" {

SVMKIT_API svm_context *svm_context_new(void) {
    try {
        return new svm_context;
    } catch (...) {
        return nullptr;
    }
}

SVMKIT_API void svm_context_free(svm_context *ctx) { delete ctx; }

// Zero stands for automatic choice, so after setting -3 the getter returns the detected count.
SVMKIT_API void svm_context_set_threads(svm_context *ctx, int n) { ctx->threads = n > 0 ? n : 0; }

SVMKIT_API int svm_context_get_threads(const svm_context *ctx) {
    return svmkit::resolve_threads(ctx->threads);
}

SVMKIT_API void svm_context_set_messages(svm_context *ctx,
                                         void (*sink)(int level, const char *text, void *user),
                                         void *user) {
    // Cleared even for a null sink, which keeps choosing null distinct from never having chosen.
    ctx->default_sink = false;
    ctx->sink = sink;
    ctx->sink_user = user;
}

SVMKIT_API void svm_context_set_seed(svm_context *ctx, unsigned int seed) { ctx->random.seed(seed); }

SVMKIT_API void svm_context_get_random_state(const svm_context *ctx,
                                             unsigned int state[SVM_RANDOM_STATE_WORDS]) {
    static_assert(SVM_RANDOM_STATE_WORDS == Random::kStateSize, "state size");
    ctx->random.get_state(state);
}

SVMKIT_API int svm_context_set_random_state(svm_context *ctx,
                                            const unsigned int state[SVM_RANDOM_STATE_WORDS]) {
    if (ctx->random.set_state(state)) {
        ctx->error.clear();
        return 0;
    }
    ctx->error = "not a state of the random stream";
    return -1;
}

SVMKIT_API void svm_context_set_max_iter(svm_context *ctx, long long max_iter) {
    ctx->max_iter = max_iter > 0 ? max_iter : 0;
}

SVMKIT_API void svm_context_set_progress(svm_context *ctx,
                                         int (*progress)(const struct svm_progress *p, void *user),
                                         void *user) {
    ctx->progress = progress;
    ctx->progress_user = user;
}

// The text belongs to the context and is valid until the error next changes or the context is
// freed.
SVMKIT_API const char *svm_context_error(const svm_context *ctx) { return ctx->error.c_str(); }

}  // extern "C"
