#include "threads.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "svm.h"

namespace svmkit {
namespace {

std::atomic<int> requested_threads{0};
thread_local bool inside_body = false;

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

struct Job {
    const std::function<void(int)> *body;
    int n;
    int helpers_wanted;
    std::atomic<int> next{0};
    // Workers on the job; changed under the pool's mutex, read without it by
    // the posting thread, which waits for it to reach 0.
    std::atomic<int> helpers{0};

    bool wants_help() const { return helpers < helpers_wanted && next.load() < n; }

    void run_items() {
        bool outer = inside_body;
        inside_body = true;
        for (int k; (k = next.fetch_add(1)) < n;) (*body)(k);
        inside_body = outer;
    }
};

// The pool's critical sections are a few instructions long, but a posted or
// finished job makes many threads want the mutex at once; yielding until it
// is free hands it on far sooner than sleeping in the kernel would.
void acquire(std::unique_lock<std::mutex> &lock) {
    while (!lock.try_lock()) std::this_thread::yield();
}

// Workers wait on a condition variable for jobs; each job is also worked on
// by the thread that posted it, which returns once no worker holds it.
class Pool {
public:
    void run(Job &job) {
        bool notify;
        {
            std::lock_guard<std::mutex> lock(mutex);
            while (static_cast<int>(workers.size()) < job.helpers_wanted)
                workers.emplace_back([this] { work(); });
            jobs.push_back(&job);
            posted.fetch_add(1);
            notify = sleeping > 0;
        }
        if (notify) wake.notify_all();
        job.run_items();
        std::unique_lock<std::mutex> lock(mutex, std::defer_lock);
        acquire(lock);
        jobs.erase(std::find(jobs.begin(), jobs.end(), &job));
        if (job.helpers.load() == 0) return;
        // The last helpers usually finish within microseconds: watch for
        // them before sleeping, so that short jobs do not pay a wake-up.
        lock.unlock();
        auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
        while (job.helpers.load() != 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
        if (job.helpers.load() == 0) return;
        lock.lock();
        released.wait(lock, [&] { return job.helpers.load() == 0; });
    }

private:
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable released;  // a job's last helper left it
    std::deque<Job *> jobs;
    std::deque<std::thread> workers;
    int sleeping = 0;                   // workers waiting on `wake`
    std::atomic<unsigned long> posted{0};  // jobs posted so far

    Job *job_wanting_help() {
        for (Job *job : jobs)
            if (job->wants_help()) return job;
        return nullptr;
    }

    // Jobs tend to come in quick succession (one per kernel column or per
    // prediction): a worker that just finished watches for the next one
    // for a moment, yielding the processor, before it goes to sleep.
    void wait_briefly(std::unique_lock<std::mutex> &lock) {
        unsigned long seen = posted.load();
        lock.unlock();
        auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(100);
        while (posted.load() == seen && std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
        acquire(lock);
    }

    Job *next_job(std::unique_lock<std::mutex> &lock) {
        Job *job = job_wanting_help();
        if (job != nullptr) return job;
        wait_briefly(lock);
        ++sleeping;
        wake.wait(lock, [&] { return (job = job_wanting_help()) != nullptr; });
        --sleeping;
        return job;
    }

    void work() {
        inside_body = true;
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            Job *job = next_job(lock);
            ++job->helpers;
            lock.unlock();
            job->run_items();
            acquire(lock);
            // The job may be gone as soon as its count reaches 0.
            if (--job->helpers == 0) released.notify_all();
        }
    }
};

// Never destroyed: workers may still wait when the process exits.
std::atomic<Pool *> pool{nullptr};
std::once_flag fork_handler_once;

// A forked child has none of the parent's workers, and the pool's mutex may
// have been held by one of them: the child starts a pool of its own.
void forget_pool_in_child() { pool.store(nullptr); }

Pool &the_pool() {
    std::call_once(fork_handler_once, [] { pthread_atfork(nullptr, nullptr, forget_pool_in_child); });
    Pool *current = pool.load();
    if (current != nullptr) return *current;
    Pool *fresh = new Pool;
    if (pool.compare_exchange_strong(current, fresh)) return *fresh;
    delete fresh;
    return *current;
}

}  // namespace

int thread_count() {
    int n = requested_threads.load();
    return n > 0 ? n : available_threads();
}

bool in_parallel() { return inside_body; }

void parallel_for(int n, int threads, const std::function<void(int)> &body) {
    threads = std::min(threads, n);
    if (threads <= 1) {
        for (int k = 0; k < n; k++) body(k);
        return;
    }
    Job job;
    job.body = &body;
    job.n = n;
    job.helpers_wanted = threads - 1;
    the_pool().run(job);
}

void parallel_ranges(int begin, int end, long long work,
                     const std::function<void(int, int)> &body) {
    // Below this much work per thread, waking a thread costs more than it
    // saves; pieces a quarter of that size let late threads share the tail.
    const long long min_work_per_thread = 1 << 16;
    long long length = end - begin;
    int threads = static_cast<int>(std::clamp<long long>(work / min_work_per_thread, 1, thread_count()));
    if (threads <= 1 || length < 2) {
        body(begin, end);
        return;
    }
    int parts = static_cast<int>(std::clamp<long long>(4 * work / min_work_per_thread, threads,
                                                       std::min<long long>(4LL * threads, length)));
    parallel_for(parts, threads, [&](int part) {
        body(begin + static_cast<int>(length * part / parts),
             begin + static_cast<int>(length * (part + 1) / parts));
    });
}

}  // namespace svmkit

extern "C" SVM_API void svm_set_num_threads(int n) {
    svmkit::requested_threads.store(n > 0 ? n : 0);
}

extern "C" SVM_API int svm_get_num_threads(void) { return svmkit::thread_count(); }

extern "C" SVM_API int svm_version(void) { return SVMKIT_VERSION; }
