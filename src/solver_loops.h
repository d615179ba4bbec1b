// The solver's per-iteration loops over the active set: the two scans of
// the working-set selection and the gradient update.
//
// Each has a serial form and a vector form (AVX2, used when the library's
// instruction level, simd.h, is AVX2 or above; SVMKIT_SIMD=sse2 keeps the
// serial form). The vector scans run one serial scan per lane and then
// combine the lanes, keeping the serial loop's comparisons exactly: a value
// replaces the running extreme when it compares >= (<= for the minimum),
// so among equal values the last position wins and NaN never does; the
// combination takes the extreme value and, among equal values, the later
// position. Every element of the gradient update is computed on its own
// with the same operations in the same order. So both forms give the same
// bits, and the solver the same iterations.
//
// With a team (threads.h) and a range of at least two LOOP_PIECEs, each
// loop runs in consecutive pieces on the team's threads; the scans' pieces
// are combined in position order by the same rules (a later piece's extreme
// replaces an earlier one's when it compares >=, <= for the minimum), which
// is what one scan over the whole range keeps. So the iterations are the
// same (the vector scan's largest values may differ in the sign of a zero,
// as they already do between its lanes; only a sum's comparison reads
// them).
//
// The active set's arrays stay separate (labels and states as bytes, the
// gradient and the Q row as arrays of their own), which the scans stream.
#ifndef SVMKIT_SOLVER_LOOPS_H
#define SVMKIT_SOLVER_LOOPS_H

namespace svmkit {

class Team;
struct LaterColumn;

// Positions of a piece of these loops on a team, at least: at about a
// nanosecond a position a piece takes a microsecond, against a few hundred
// nanoseconds of the threads' for a round. SVR_Q's column copy, which the
// solver asks for every iteration, is cut the same way.
const int LOOP_PIECE = 1024;

// The state of a position, as the solver keeps it for each variable.
enum : char { LOWER_BOUND, UPPER_BOUND, FREE };

// Whether the vector forms are in use on this processor.
bool solver_loops_vectorised();

// The largest value of a scan and its position (-INF and -1 when there is
// none).
struct Extremum {
    double value;
    int index;
};

// The first scan, over t in [0, n), in two groups: `plus` takes -G[t] of
// the positions with y[t] == +1 not at the upper bound, `minus` G[t] of
// the others not at the lower bound. status holds 0 (lower bound), 1
// (upper bound) or 2 (free).
void scan_violators(const signed char *y, const char *status, const double *G, int n,
                    bool vectorised, Extremum &plus, Extremum &minus, Team *team = nullptr);

// The second scan, over j in [0, n): for y[j] == +1 not at the lower bound
// (the plus group), v = G[j], grad_diff = gmax_plus + v and
// quad = (self_plus + QD[j]) + k_plus * row_plus[j]; for the others not at
// the upper bound v = -G[j], grad_diff = gmax_minus + v and quad with the
// minus terms. It finds max2_plus and max2_minus, the largest v of each
// group, and among positions with grad_diff > 0 the least
// -(grad_diff^2) / (quad > 0 ? quad : tau), with its position. A row may
// be null when its group's gmax is -INF (then no grad_diff of the group is
// positive). Rows still to be written (kernel.h's LaterColumn) are passed as
// write_a and write_b: each piece writes its range of them first.
struct SecondScan {
    double gmax_plus, gmax_minus;
    const float *row_plus, *row_minus;
    double self_plus, self_minus;  // the Q diagonal entries of the first variables
    double k_plus, k_minus;        // +-2 as the formulation has it
    double tau;
    // results
    double max2_plus, max2_minus;
    double obj_min;
    int index;
};
void scan_second(const signed char *y, const char *status, const double *G, const float *QD,
                 int n, bool vectorised, SecondScan &scan, Team *team = nullptr,
                 const LaterColumn *write_a = nullptr, const LaterColumn *write_b = nullptr);

// G[k] += Q_i[k] * delta_i + Q_j[k] * delta_j for k in [0, n).
void update_gradient(double *G, const float *Q_i, const float *Q_j, double delta_i,
                     double delta_j, int n, bool vectorised, Team *team = nullptr);

// update_gradient followed by scan_violators over the same positions, in
// one round of the team: each piece updates its gradients and then scans
// them while they are in its thread's cache; the pieces combine as
// scan_violators' do, so plus and minus are what scan_violators would find
// after update_gradient. Without a team, or for a loop too short for one,
// it only updates the gradient and returns false (plus and minus are left
// alone); true when it scanned. write_j, when not null, is Q_j still to be
// written, which each piece writes its range of first.
bool update_gradient_and_scan(double *G, const float *Q_i, const float *Q_j, double delta_i,
                              double delta_j, const signed char *y, const char *status, int n,
                              bool vectorised, Extremum &plus, Extremum &minus, Team *team,
                              const LaterColumn *write_j = nullptr);

// G_bar[k] += C_i * Q_i[k] for k in [0, n); -= with subtract.
void update_G_bar_column(double *G_bar, const float *Q_i, double C_i, bool subtract, int n,
                         Team *team = nullptr);

}  // namespace svmkit

#endif
