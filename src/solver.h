// Decomposition solver of the SMO kind.
//
// Solver minimises f(a) = 1/2 a'Qa + p'a subject to y'a fixed and
// 0 <= a_t <= C_t (C_t = Cp for y_t = +1, Cn for y_t = -1), two variables
// per iteration chosen by second-order working-set selection, with optional
// shrinking of the active set. Solver_NU solves the nu formulations: it only
// pairs variables of the same label, so each label group keeps its sum, and
// it also reports r. Solve requires labels +1/-1, start values inside the
// box and eps > 0; it prints "." every min(l, 1000) iterations, "*" when the
// active set is optimal, and a closing line with the iteration count. Within
// a call (context.h) it stops early when the call is cancelled, and at the
// context's iteration limit with a warning; it adds its iterations to the
// call's count and reports progress. A solver object serves one Solve at a
// time on one thread. A large problem whose kernel entries are cheap, which
// spends its time in the loops over the active set, runs those loops on a
// team of the library's threads (threads.h), with the same results.
#ifndef SVMKIT_SOLVER_H
#define SVMKIT_SOLVER_H

#include "kernel.h"
#include "solver_loops.h"

namespace svmkit {

class Call;

// A team for the solver's loops takes at most TEAM_MEMBERS threads, and
// only for a problem of at least TEAM_MIN_POSITIONS positions; where the
// kernel entries are cheap, one for every TEAM_MEMBER_POSITIONS positions
// (two loop pieces) where that is more, up to TEAM_MOST_MEMBERS.
const int TEAM_MEMBERS = 4;
const int TEAM_MIN_POSITIONS = 4096;
const int TEAM_MEMBER_POSITIONS = 2 * LOOP_PIECE;
const int TEAM_MOST_MEMBERS = 16;

class Solver {
public:
    Solver() {}
    virtual ~Solver() {}

    struct SolutionInfo {
        double obj;
        double rho;
        double upper_bound_p;
        double upper_bound_n;
        double r;  // Solver_NU only
    };

    // C: the upper bound of each variable, or null for Cp and Cn by label.
    void Solve(int l, const QMatrix &Q, const double *p_, const signed char *y_,
               double *alpha_, double Cp, double Cn, const double *C, double eps,
               SolutionInfo *si, int shrinking);

protected:
    int active_size;
    signed char *y;
    double *G;
    char *alpha_status;
    double *alpha;
    const QMatrix *Q;
    const float *QD;
    double eps;
    double Cp, Cn;
    double *C;  // upper bound of each position
    double *p;
    int *active_set;
    double *G_bar;
    int l;
    bool unshrink;
    Team *team = nullptr;  // the loops' threads while Solve runs on a team
    // The first scan of the next selection, done with the last gradient
    // update (see update_gradient_and_scan) while scanned is true.
    bool scanned = false;
    Extremum scanned_plus, scanned_minus;

    double get_C(int i) const { return C[i]; }
    void update_alpha_status(int i) {
        if (alpha[i] >= get_C(i))
            alpha_status[i] = UPPER_BOUND;
        else if (alpha[i] <= 0)
            alpha_status[i] = LOWER_BOUND;
        else
            alpha_status[i] = FREE;
    }
    bool is_upper_bound(int i) const { return alpha_status[i] == UPPER_BOUND; }
    bool is_lower_bound(int i) const { return alpha_status[i] == LOWER_BOUND; }
    bool is_free(int i) const { return alpha_status[i] == FREE; }

    void swap_index(int i, int j);
    void reconstruct_gradient();
    // scan_violators over the active set, or the scan the last update did.
    void scan_first(bool vectorised, Extremum &plus, Extremum &minus);
    virtual int select_working_set(int &i, int &j);
    virtual double calculate_rho();
    virtual void do_shrinking();

private:
    bool be_shrunk(int i, double Gmax1, double Gmax2);
    void initialise_gradient(Call *call);
    void update_pair(int i, int j, const float *Q_i, const float *Q_j, const LaterColumn &later_j);
    void update_G_bar(int i, bool was_upper_bound);
    // The threads the iterations are to run on: 1 for a serial run.
    int team_threads() const;
};

class Solver_NU : public Solver {
public:
    Solver_NU() {}
    void Solve(int l, const QMatrix &Q, const double *p, const signed char *y,
               double *alpha, double Cp, double Cn, const double *C, double eps,
               SolutionInfo *si, int shrinking) {
        this->si = si;
        Solver::Solve(l, Q, p, y, alpha, Cp, Cn, C, eps, si, shrinking);
    }

private:
    SolutionInfo *si;
    int select_working_set(int &i, int &j) override;
    double calculate_rho() override;
    bool be_shrunk(int i, double Gmax1, double Gmax2, double Gmax3, double Gmax4);
    void do_shrinking() override;
};

}  // namespace svmkit

#endif
