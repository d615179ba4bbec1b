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
#include "signals_held.h"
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

// A thread's place in the pool: 0 for threads of the caller's, 1, 2, ...
// for the workers in the order they started. It picks a thread's share of
// a job split into runs (see Job::runs).
thread_local int thread_place = 0;

// The thread is a team's helper: it joins no other team, so that a team's
// threads never nest a second team's helpers.
thread_local bool team_helper = false;

// A moment's wait in a loop that watches memory another core writes.
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

struct Job {
    const std::function<void(int)> *body;
    Call *call;  // the call the job works for, current on every thread running it
    int n;
    int helpers_wanted;
    bool team = false;  // the items are a team's helpers (see with_team)
    std::atomic<int> next{0};
    // Workers that joined the job; it never drops, as a worker leaves only
    // once every item has been handed out.
    std::atomic<int> helpers{0};
    // The workers the pool is to have for the job, at least its helpers.
    int workers_wanted = 0;

    // With run_count > 0 the items are cut into that many consecutive runs,
    // each handed out in increasing order; a thread begins with the run of
    // its place, the same one from job to job, so that the data of its
    // items stay in its core's caches, and then helps with the others.
    static constexpr int MAX_RUNS = 64;
    struct alignas(64) Run {
        std::atomic<int> next{0};
        int end = 0;
    };
    int run_count = 0;
    Run runs[MAX_RUNS];

    void split_into_runs(int count) {
        run_count = std::min(count, MAX_RUNS);
        for (int r = 0; r < run_count; r++) {
            runs[r].next.store(static_cast<int>(static_cast<long long>(n) * r / run_count));
            runs[r].end = static_cast<int>(static_cast<long long>(n) * (r + 1) / run_count);
        }
    }

    bool items_left() const {
        if (run_count == 0) return next.load(std::memory_order_relaxed) < n;
        for (int r = 0; r < run_count; r++)
            if (runs[r].next.load(std::memory_order_relaxed) < runs[r].end) return true;
        return false;
    }

    bool wants_help() const {
        return helpers.load(std::memory_order_relaxed) < helpers_wanted && items_left();
    }
    bool join() {
        int h = helpers.load();
        while (h < helpers_wanted)
            if (helpers.compare_exchange_weak(h, h + 1)) return true;
        return false;
    }

    // The first exception a body throws, rethrown on the posting thread
    // once every thread has left the job; items not yet started are skipped.
    std::exception_ptr error;
    std::atomic<bool> failed{false};

    void run_item(int k) {
        try {
            (*body)(k);
        } catch (...) {
            if (!failed.exchange(true)) error = std::current_exception();
            next.store(n);
            for (int r = 0; r < run_count; r++) runs[r].next.store(runs[r].end);
        }
    }

    void run_items() {
        bool outer = inside_body;
        inside_body = true;
        CallScope scope(call);
        if (run_count == 0) {
            for (int k; (k = next.fetch_add(1)) < n;) run_item(k);
        } else {
            int first = thread_place % run_count;
            for (int c = 0; c < run_count; c++) {
                Run &run = runs[(first + c) % run_count];
                for (int k; (k = run.next.fetch_add(1)) < run.end;) run_item(k);
            }
        }
        inside_body = outer;
    }
};

// The pool's rare critical sections (starting workers, going to sleep) are
// short, but a posted job can make many threads want the mutex at once;
// yielding until it is free hands it on far sooner than sleeping in the
// kernel would.
void acquire(std::unique_lock<std::mutex> &lock) {
    while (!lock.try_lock()) std::this_thread::yield();
}

// Calls done() between yields of the processor until it is true or `limit`
// has passed; whether it became true. Yielding, not spinning in place,
// leaves the core to any other thread that wants it.
template <typename Done>
bool spin_until(Done done, std::chrono::microseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        for (int k = 0; k < 4; k++) {
            if (done()) return true;
            std::this_thread::yield();
        }
        if (std::chrono::steady_clock::now() >= until) return done();
    }
}

// Where a posted job waits for workers. A worker takes a reference on the
// slot before it looks at the job there and drops it when it is done; the
// posting thread empties the slot and waits for the references to go, so
// that no worker touches a job that has returned. Slots live as long as
// the pool, so a late worker only ever touches a slot.
struct alignas(64) Slot {
    std::atomic<Job *> job{nullptr};
    // The job's own flag, readable before a reference is taken: a job
    // read without one may already have returned.
    std::atomic<bool> team{false};
    std::atomic<int> refs{0};
    std::atomic<bool> owned{false};
    std::atomic<bool> waiting{false};  // the owner sleeps until refs is 0
};

// Workers watch the slots for jobs without a lock, spin for a moment when
// there is none and then sleep on a condition variable; each job is also
// worked on by the thread that posted it, which returns once no worker
// holds it. More jobs at once than slots run on their posting threads.
class Pool {
public:
    // With a driver, the posting thread runs the driver instead of
    // starting on the items, then takes any items no worker took.
    void run(Job &job, const std::function<void()> *driver = nullptr) {
        Slot *slot = claim_slot();
        if (slot == nullptr) {
            if (driver != nullptr) (*driver)();
            job.run_items();
            return;
        }
        int wanted = std::max(job.helpers_wanted, job.workers_wanted);
        if (worker_count.load() < wanted && !start_failed.load()) {
            bool start;
            {
                std::unique_lock<std::mutex> lock(mutex, std::defer_lock);
                acquire(lock);
                start = want_workers(wanted);
            }
            if (start) start_worker();
        }
        slot->team.store(job.team);
        slot->job.store(&job);
        posted.fetch_add(1);
        if (sleeping.load() > 0) {
            std::unique_lock<std::mutex> lock(mutex, std::defer_lock);
            acquire(lock);
            lock.unlock();
            wake.notify_all();
        }
        if (driver != nullptr) (*driver)();
        job.run_items();
        slot->job.store(nullptr);
        release(*slot, job.call);
        slot->owned.store(false);
    }

private:
    static constexpr int SLOT_COUNT = 64;
    Slot slots[SLOT_COUNT];
    std::atomic<int> slots_used{0};  // slots ever claimed: workers look at these

    std::mutex mutex;
    std::condition_variable wake;      // a job was posted
    std::condition_variable released;  // a slot's last reference went
    std::atomic<int> sleeping{0};      // workers waiting on `wake`
    std::atomic<unsigned long> posted{0};  // jobs posted so far

    Slot *claim_slot() {
        for (int s = 0; s < SLOT_COUNT; s++) {
            bool free = false;
            if (!slots[s].owned.load(std::memory_order_relaxed) &&
                slots[s].owned.compare_exchange_strong(free, true)) {
                int used = slots_used.load();
                while (used < s + 1 && !slots_used.compare_exchange_weak(used, s + 1)) {
                }
                return &slots[s];
            }
        }
        return nullptr;
    }

    // Waits until no worker holds the slot. The last helpers usually finish
    // within microseconds: watch for them before sleeping, so that short
    // jobs do not pay a wake-up. The posting thread may be a call's own: it
    // reports progress while it waits.
    void release(Slot &slot, Call *call) {
        auto gone = [&] { return slot.refs.load() == 0; };
        if (spin_until(gone, std::chrono::microseconds(50))) return;
        std::unique_lock<std::mutex> lock(mutex, std::defer_lock);
        acquire(lock);
        slot.waiting.store(true);
        while (!released.wait_for(lock, std::chrono::milliseconds(20), gone)) {
            if (call == nullptr) continue;
            lock.unlock();
            call->poll();
            acquire(lock);
        }
        slot.waiting.store(false);
    }

    // A worker's reference on a slot, dropped once it has nothing to do there.
    void leave(Slot &slot) {
        if (slot.refs.fetch_sub(1) == 1 && slot.waiting.load()) {
            std::unique_lock<std::mutex> lock(mutex, std::defer_lock);
            acquire(lock);
            lock.unlock();
            released.notify_all();
        }
    }

public:
    // Works on one job that wants help; false when there was none.
    bool help() {
        int used = slots_used.load();
        for (int s = 0; s < used; s++) {
            Slot &slot = slots[s];
            Job *job = slot.job.load();
            if (job == nullptr || (team_helper && slot.team.load())) continue;
            slot.refs.fetch_add(1);
            bool joined = slot.job.load() == job && !(team_helper && job->team) && job->wants_help() &&
                          job->join();
            if (joined) job->run_items();
            leave(slot);
            if (joined) return true;
        }
        return false;
    }

private:
    bool start_failed_locked = false;  // under the mutex
    std::atomic<bool> start_failed{false};  // a thread could not be started: make do
    std::atomic<int> worker_count{0};
    std::atomic<int> places{0};  // places given to workers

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
        if (start_failed_locked || starting || static_cast<int>(workers.size()) >= workers_wanted)
            return false;
        starting = true;
        return true;
    }

    // Without the mutex, after want_workers or next_start said so.
    void start_worker() {
        try {
            if (thread_start_disabled()) throw std::system_error(EAGAIN, std::generic_category());
            int place = places.fetch_add(1) + 1;
            // Workers take no signals: those meant for the process go to
            // the host's threads, and a worker inherits the mask of the
            // thread that starts it.
            std::thread worker;
            {
                SignalsHeld held;
                worker = std::thread([this, place] { work(place); });
            }
            std::unique_lock<std::mutex> lock(mutex, std::defer_lock);
            acquire(lock);
            workers.push_back(std::move(worker));
            worker_count.store(static_cast<int>(workers.size()));
        } catch (const std::exception &) {
            std::unique_lock<std::mutex> lock(mutex, std::defer_lock);
            acquire(lock);
            starting = false;
            start_failed_locked = true;
            start_failed.store(true);
        }
    }

    std::deque<std::thread> workers;

    // Jobs tend to come in quick succession (one per kernel column or per
    // prediction): a worker that finds none watches for the next one for a
    // moment before it goes to sleep.
    void wait_for_post(unsigned long seen) {
        auto moved = [&] { return posted.load() != seen; };
        if (spin_until(moved, std::chrono::microseconds(100))) return;
        std::unique_lock<std::mutex> lock(mutex, std::defer_lock);
        acquire(lock);
        sleeping.fetch_add(1);
        wake.wait(lock, moved);
        sleeping.fetch_sub(1);
    }

    void work(int place) {
        thread_place = place;
        inside_body = true;
        {
            std::unique_lock<std::mutex> lock(mutex);
            starting = false;
            if (next_start()) {
                lock.unlock();
                start_worker();
            }
        }
        for (;;) {
            unsigned long seen = posted.load();
            if (!help()) wait_for_post(seen);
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

namespace {
thread_local int threads_of_task = 0;  // 0: not in a task
}  // namespace

int task_threads() { return threads_of_task > 0 ? threads_of_task : thread_count(); }

TaskThreads::TaskThreads(int threads) : saved_(threads_of_task) {
    threads_of_task = threads > 1 ? threads : 1;
}

TaskThreads::~TaskThreads() { threads_of_task = saved_; }

namespace {

// parallel_for's work; with `runs` the items are split as Job::runs says.
void run_job(int n, int threads, bool runs, const std::function<void(int)> &body) {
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
    // A job posted from inside another's body is helped only by idle
    // workers, and the outer job's items keep some busy: the pool grows to
    // the call's threads. A pool sized by the largest job alone kept the
    // helpers of six class pairs' column fills to two or three idle
    // workers for the first 30 to 160 ms of a 15-thread training.
    if (inside_body) job.workers_wanted = thread_count() - 1;
    pool_asked.store(true, std::memory_order_relaxed);
    if (runs) job.split_into_runs(threads);
    the_pool().run(job);
    if (job.error) std::rethrow_exception(job.error);
}

}  // namespace

void parallel_for(int n, int threads, const std::function<void(int)> &body) {
    run_job(n, threads, false, body);
}

void parallel_ranges(int begin, int end, long long work,
                     const std::function<void(int, int)> &body, Team *team) {
    // Below this much work per thread, waking a thread costs more than it
    // saves. A job ends when its last piece does: pieces a sixteenth of
    // that size (about 4 us, against the tens of nanoseconds of handing
    // one out) keep the threads that finish early from waiting long for
    // the others. A 12000-row column of images at 15 threads waited 25 us
    // of its 140 us on the last pieces with a quarter, 9 us with a sixteenth.
    const long long min_work_per_thread = 1 << 16;
    const long long pieces_per_thread = 16;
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
    // The team's threads are waiting anyway: a piece for each.
    if (team != nullptr && threads <= team->members() &&
        run_ranges(team, static_cast<int>(length), 1,
                   [&](int, int lo, int hi) { body(begin + lo, begin + hi); }) > 0)
        return;
    int parts = static_cast<int>(
        std::clamp<long long>(pieces_per_thread * work / min_work_per_thread, threads,
                              std::min<long long>(pieces_per_thread * threads, length)));
    run_job(parts, threads, true, [&](int part) {
        body(begin + static_cast<int>(length * part / parts),
             begin + static_cast<int>(length * (part + 1) / parts));
    });
}

namespace {

std::atomic<long long> shared_rounds{0};
std::atomic<int> most_members{0};

// A round is posted as one word: its number in the upper 32 bits, its
// piece count in the next 16 and the members it counts on in the lowest 16.
// Member m (the driver is 0, helpers 1, 2, ... in the order they joined)
// owns the pieces m, m + members, ...: the same range of the same loop in
// every round, which stays in its core's caches. A piece is run by whoever
// takes it first, its owner or the driver, which takes the pieces nobody
// has taken once it has run its own; taking is a compare-and-swap of the
// piece's last round, so a thread that looks late at a round takes nothing
// of it or of a later one.
class TeamState final : public Team {
public:
    void run(int count, const std::function<void(int)> &body) override {
        if (count <= 0) return;
        int helpers = joined.load(std::memory_order_acquire);
        if (count == 1 || count > TEAM_MAX_PIECES || helpers == 0) {
            // Every piece runs, as on the team, before the first
            // exception goes on.
            std::exception_ptr first;
            for (int k = 0; k < count; k++) {
                try {
                    body(k);
                } catch (...) {
                    if (!first) first = std::current_exception();
                }
            }
            if (first) std::rethrow_exception(first);
            return;
        }
        int members = std::min(helpers + 1, count);
        current.store(&body, std::memory_order_relaxed);
        ++round;
        posted.store(round << 32 | static_cast<unsigned long long>(count) << 16 |
                         static_cast<unsigned long long>(members),
                     std::memory_order_release);
        for (int k = 0; k < count; k += members) run_piece(k, round, body);
        for (int k = 0; k < count; k++) run_piece(k, round, body);
        for (int k = 0; k < count; k++)
            while (pieces[k].finished.load(std::memory_order_acquire) != round) cpu_relax();
        ++rounds_shared;
        most_members_counted = std::max(most_members_counted, members);
        if (failed.load(std::memory_order_relaxed)) {
            std::exception_ptr e = error;
            error = nullptr;
            failed.store(false, std::memory_order_relaxed);
            std::rethrow_exception(e);
        }
    }

    int members() const override { return joined.load(std::memory_order_relaxed) + 1; }

    // A helper's part: its pieces of each round, and the pool's other jobs
    // between rounds, until the driver is done.
    void help(Pool &pool) {
        bool outer = team_helper;
        team_helper = true;
        int member = joined.fetch_add(1, std::memory_order_acq_rel) + 1;
        unsigned long long seen = 0;
        int idle = 0;
        while (!finished.load(std::memory_order_acquire)) {
            unsigned long long word = posted.load(std::memory_order_acquire);
            if (word >> 32 != seen) {
                seen = word >> 32;
                int count = static_cast<int>(word >> 16 & 0xffff);
                int members = static_cast<int>(word & 0xffff);
                const std::function<void(int)> *body = current.load(std::memory_order_relaxed);
                for (int k = member; k < count && member < members; k += members) run_piece(k, seen, *body);
                idle = 0;
            } else if (pool.help()) {
                idle = 0;
            } else if (++idle < IDLE_SPINS) {
                cpu_relax();
            } else {
                std::this_thread::yield();
            }
        }
        team_helper = outer;
    }

    std::atomic<bool> finished{false};

    // Adds the team's counts to the process's (team_rounds_shared,
    // take_team_most_members); by the driver once the team is done.
    void publish() const {
        if (rounds_shared == 0) return;
        shared_rounds.fetch_add(rounds_shared, std::memory_order_relaxed);
        for (int most = most_members.load(std::memory_order_relaxed);
             most_members_counted > most &&
             !most_members.compare_exchange_weak(most, most_members_counted, std::memory_order_relaxed);) {
        }
    }

private:
    // Spins of a helper with nothing to do before it starts to yield the
    // processor between looks: a microsecond or two. Rounds that follow
    // each other come sooner; longer spinning took the cores of other
    // work on a loaded machine.
    static constexpr int IDLE_SPINS = 50;

    struct alignas(64) Piece {
        std::atomic<unsigned long long> taken{0};     // the last round that took it
        std::atomic<unsigned long long> finished{0};  // the last round that finished it
    };
    Piece pieces[TEAM_MAX_PIECES];
    std::atomic<unsigned long long> posted{0};
    std::atomic<const std::function<void(int)> *> current{nullptr};
    std::atomic<int> joined{0};
    unsigned long long round = 0;  // the driver's
    // The driver's counts of the rounds helpers shared, added to the
    // process's once the team is done, not on the rounds' path.
    long long rounds_shared = 0;
    int most_members_counted = 0;
    std::atomic<bool> failed{false};
    std::exception_ptr error;  // written by the first piece that throws

    // Runs piece k of round r unless another thread took it. The round
    // cannot end before a piece taken in it is finished, so the body read
    // with the round's word is still the round's.
    void run_piece(int k, unsigned long long r, const std::function<void(int)> &body) {
        Piece &piece = pieces[k];
        unsigned long long last = piece.taken.load(std::memory_order_relaxed);
        if (last >= r || !piece.taken.compare_exchange_strong(last, r, std::memory_order_acq_rel))
            return;
        try {
            body(k);
        } catch (...) {
            if (!failed.exchange(true)) error = std::current_exception();
        }
        piece.finished.store(r, std::memory_order_release);
    }
};

}  // namespace

void with_team(int threads, const std::function<void(Team &)> &driver) {
    TeamState team;
    if (threads <= 1) {
        driver(team);
        return;
    }
    std::exception_ptr error;
    std::function<void()> drive = [&] {
        try {
            driver(team);
        } catch (...) {
            error = std::current_exception();
        }
        team.finished.store(true, std::memory_order_release);
    };
    std::function<void(int)> helper = [&](int) { team.help(the_pool()); };
    Job job;
    job.body = &helper;
    job.call = current_call();
    job.n = threads - 1;
    job.helpers_wanted = threads - 1;
    job.team = true;
    pool_asked.store(true, std::memory_order_relaxed);
    the_pool().run(job, &drive);
    team.publish();
    if (error) std::rethrow_exception(error);
    if (job.error) std::rethrow_exception(job.error);
}

long long team_rounds_shared() { return shared_rounds.load(std::memory_order_relaxed); }

int take_team_most_members() { return most_members.exchange(0, std::memory_order_relaxed); }

int team_pieces(const Team *team, int n, int min_piece) {
    if (team == nullptr) return 1;
    return std::clamp(std::min(n / min_piece, team->members()), 1, TEAM_MAX_PIECES);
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
