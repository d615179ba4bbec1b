// The library's threads.
//
// thread_count() is the number of threads parallel work may use: the
// current call's setting (see context.h), or outside a call the process-wide
// one, thread_count_setting(): the value set with svm_set_num_threads, or,
// when that is 0, OMP_NUM_THREADS if it holds a positive number, else the
// processors of the affinity mask. Always >= 1.
//
// parallel_for(n, threads, body) runs body(0) .. body(n-1) on up to
// `threads` threads, the caller among them, and returns when all are done.
// Items are handed out in increasing order. Every thread running a body
// works for the caller's call (current_call()). Idle threads yield the
// processor for up to 100 us while watching for the next job, then sleep.
// When threads cannot be started the work runs on those that could, or on
// the caller alone, with the same results. A call made from inside a body
// is helped only by workers that are idle, so the threads in use never
// exceed the pool; as the outer job's items keep some workers busy, the
// pool then grows to the call's thread count (less the caller's thread).
// in_parallel() tells whether the caller is inside a body.
// When a body throws, the items not yet begun are skipped and the first
// exception is rethrown on the caller once all threads are done. After
// fork() the child starts with no worker threads.
//
// parallel_ranges(begin, end, work, body) covers [begin, end) with calls
// body(lo, hi) on consecutive pieces, in parallel when `work` (an estimate in
// visited nodes, about a nanosecond each) pays for the threads. Each thread
// begins with the pieces of its own share of the range, the same share in
// every call with the same bounds and thread count, so that repeated passes
// over the same data find it in the thread's caches; then it helps with the
// rest. With a team (below), work that needs no more threads than the team
// has runs on the team, a piece for each member; more work is a job of the
// pool, which the team's helpers join.
//
// with_team(threads, driver) runs driver(team) on the calling thread while
// up to `threads` - 1 of the pool's workers join the team as helpers, for
// loops too short to be jobs (posting a job and waiting for its threads to
// leave costs microseconds a thread). team.run(pieces, body) runs body(0)
// .. body(pieces - 1) on the caller and the helpers that have joined, each
// piece once, and returns when all are done; with no helper yet, or more
// than TEAM_MAX_PIECES pieces, it runs them on the caller. members()
// counts the caller and the helpers joined. Between rounds the helpers
// watch for the next one and help with the pool's jobs (the driver's own
// parallel work among them), so they stay busy until the driver returns: a
// team is for a run of rounds that follow each other within microseconds.
// A body that throws has its first exception rethrown by run once every
// piece of the round has run.
//
// pool_pays_for(work) tells whether a job of about `work` (visited nodes,
// as above) that could be shared is to be shared now. Until a job has
// asked the pool for help, starting its workers costs the caller tens of
// microseconds and fresh workers run their first items slowly (every page
// they touch is new): jobs are then shared only once the work of the jobs
// asked about adds up to POOL_START_WORK, so that a process which trains
// one small problem starts no thread, and one that trains many starts them
// after its first few. Afterwards every job may be shared. pool_in_use()
// tells whether a job has asked the pool for help in this process.
#ifndef SVMKIT_THREADS_H
#define SVMKIT_THREADS_H

#include <functional>

namespace svmkit {

int thread_count();
int thread_count_setting();
bool in_parallel();
// The threads a task of run_tasks (tasks.h) may count on for its own
// parallel work: the call's thread count shared among the tasks running
// at once (at least one), on the task's thread while a TaskThreads of it
// lasts; thread_count() elsewhere.
int task_threads();
class TaskThreads {
public:
    explicit TaskThreads(int threads);
    ~TaskThreads();
    TaskThreads(const TaskThreads &) = delete;
    TaskThreads &operator=(const TaskThreads &) = delete;

private:
    int saved_;
};
void parallel_for(int n, int threads, const std::function<void(int)> &body);
// The most pieces a team's round shares out.
const int TEAM_MAX_PIECES = 64;
class Team {
public:
    virtual void run(int pieces, const std::function<void(int)> &body) = 0;
    // The caller and the helpers that have joined so far.
    virtual int members() const = 0;

protected:
    ~Team() = default;
};
void parallel_ranges(int begin, int end, long long work,
                     const std::function<void(int, int)> &body, Team *team = nullptr);
void with_team(int threads, const std::function<void(Team &)> &driver);
// Rounds run so far in this process that helpers shared (not counting
// those the caller ran alone), counted as each team ends; read by tests
// and benchmarks.
long long team_rounds_shared();
// The most members that one of those rounds counted on, of the teams
// ended since the last call; starts counting again.
int take_team_most_members();
// The pieces a loop over n items is cut into on a team: at most one a
// member and at most TEAM_MAX_PIECES, each of at least min_piece items; 1
// without a team.
int team_pieces(const Team *team, int n, int min_piece);
// Cuts [0, n) into team_pieces(team, n, min_piece) consecutive ranges and,
// when that is more than one, runs body(k, lo, hi) for each range k =
// [lo, hi) on the team; returns the number of ranges, or 0 when nothing
// ran (no team, or too short a loop), for the caller's serial path.
template <class Body>
int run_ranges(Team *team, int n, int min_piece, Body &&body) {
    int pieces = team_pieces(team, n, min_piece);
    if (pieces <= 1) return 0;
    // One pointer for the round's function to hold, which it keeps in
    // place instead of on the heap.
    struct Cut {
        Body &body;
        int n, pieces;
        int start(int k) const { return static_cast<int>(static_cast<long long>(n) * k / pieces); }
    } cut{body, n, pieces};
    team->run(pieces, [c = &cut](int k) { c->body(k, c->start(k), c->start(k + 1)); });
    return pieces;
}
const long long POOL_START_WORK = 2000000;  // visited nodes: about 2 ms
bool pool_pays_for(long long work);
bool pool_in_use();

}  // namespace svmkit

#endif
