#include "threads.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "context.h"
#include "svm.h"

namespace svmkit {
namespace {

std::atomic<int> requested_threads{0};
thread_local bool inside_body = false;

// A job has asked the pool for help; the work of the jobs asked about
// before that (see pool_pays_for).
std::atomic<bool> pool_asked{false};
std::atomic<long long> work_before_pool{0};

// A test switch: SVMKIT_TEST_THREAD_START=fail makes every thread start
// fail, as it does under a process limit, which root does not feel.
bool thread_start_disabled() {
    const char *env = getenv("SVMKIT_TEST_THREAD_START");
    return env != nullptr && std::string(env) == "fail";
}

struct Job {
    const std::function<void(int)> *body;
    Call *call;  // the call the job works for, current on every thread running it
    int n;
    int helpers_wanted;
    std::atomic<int> next{0};
    // Workers on the job; changed under the pool's mutex, read without it by
    // the posting thread, which waits for it to reach 0.
    std::atomic<int> helpers{0};

    bool wants_help() const { return helpers < helpers_wanted && next.load() < n; }

    // The first exception a body throws, rethrown on the posting thread
    // once every thread has left the job; items not yet started are skipped.
    std::exception_ptr error;
    std::atomic<bool> failed{false};

    void run_items() {
        bool outer = inside_body;
        inside_body = true;
        CallScope scope(call);
        for (int k; (k = next.fetch_add(1)) < n;) {
            try {
                (*body)(k);
            } catch (...) {
                if (!failed.exchange(true)) error = std::current_exception();
                next.store(n);
            }
        }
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
        bool notify, start;
        {
            std::lock_guard<std::mutex> lock(mutex);
            start = want_workers(job.helpers_wanted);
            jobs.push_back(&job);
            posted.fetch_add(1);
            notify = sleeping > 0;
        }
        if (notify) wake.notify_all();
        if (start) start_worker();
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
        // The posting thread may be a call's own: it reports progress while
        // it waits.
        while (!released.wait_for(lock, std::chrono::milliseconds(20),
                                  [&] { return job.helpers.load() == 0; })) {
            if (job.call == nullptr) continue;
            lock.unlock();
            job.call->poll();
            lock.lock();
        }
    }

private:
    std::mutex mutex;
    bool start_failed = false;  // a thread could not be started: make do

    // Under the mutex. When a thread cannot be started the job runs on the
    // workers that exist (the posting thread alone if none): the items are
    // the same, whoever runs them.
    //
    // Workers are started one after another, each new worker starting the
    // next, outside the mutex: the posting thread starts at most one and
    // gets on with the job, so a first call does not wait for a whole pool
    // to be created (a thread takes tens of microseconds to start, longer
    // than many jobs).
    int workers_wanted = 0;  // the most helpers a job has asked for
    bool starting = false;   // a worker is being started

    // Under the mutex: whether the caller is to start a worker now.
    bool want_workers(int wanted) {
        if (wanted > workers_wanted) workers_wanted = wanted;
        return next_start();
    }

    bool next_start() {
        if (start_failed || starting || static_cast<int>(workers.size()) >= workers_wanted) return false;
        starting = true;
        return true;
    }

    // Without the mutex, after want_workers or next_start said so.
    void start_worker() {
        try {
            if (thread_start_disabled()) throw std::system_error(EAGAIN, std::generic_category());
            std::thread worker([this] { work(); });
            std::unique_lock<std::mutex> lock(mutex, std::defer_lock);
            acquire(lock);
            workers.push_back(std::move(worker));
        } catch (const std::exception &) {
            std::unique_lock<std::mutex> lock(mutex, std::defer_lock);
            acquire(lock);
            starting = false;
            start_failed = true;
        }
    }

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
        starting = false;
        if (next_start()) {
            lock.unlock();
            start_worker();
            acquire(lock);
        }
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
void forget_pool_in_child() {
    pool.store(nullptr);
    pool_asked.store(false);
}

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

int thread_count_setting() { return resolve_threads(requested_threads.load()); }

int thread_count() {
    Call *call = current_call();
    return call != nullptr ? call->threads() : thread_count_setting();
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
    job.call = current_call();
    job.n = n;
    job.helpers_wanted = threads - 1;
    pool_asked.store(true, std::memory_order_relaxed);
    the_pool().run(job);
    if (job.error) std::rethrow_exception(job.error);
}

void parallel_ranges(int begin, int end, long long work,
                     const std::function<void(int, int)> &body) {
    // Below this much work per thread, waking a thread costs more than it
    // saves; pieces a quarter of that size let late threads share the tail.
    const long long min_work_per_thread = 1 << 16;
    long long length = end - begin;
    // Work for one thread needs no thread count (reading it outside a call
    // costs a system call).
    int threads = work / min_work_per_thread < 2 || length < 2
                      ? 1
                      : static_cast<int>(std::clamp<long long>(work / min_work_per_thread, 1,
                                                               thread_count()));
    if (threads <= 1) {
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

bool pool_pays_for(long long work) {
    if (pool_asked.load(std::memory_order_relaxed)) return true;
    return work_before_pool.fetch_add(work, std::memory_order_relaxed) + work >= POOL_START_WORK;
}

bool pool_in_use() { return pool_asked.load(std::memory_order_relaxed); }

}  // namespace svmkit

extern "C" SVMKIT_API void svm_set_num_threads(int n) {
    svmkit::requested_threads.store(n > 0 ? n : 0);
}

extern "C" SVMKIT_API int svm_get_num_threads(void) { return svmkit::thread_count_setting(); }
