#include "solver.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "context.h"
#include "info.h"

namespace svmkit {
namespace {

const double TAU = 1e-12;
const double INF = HUGE_VAL;

}  // namespace

void Solver::swap_index(int i, int j) {
    Q->swap_index(i, j);
    std::swap(y[i], y[j]);
    std::swap(G[i], G[j]);
    std::swap(alpha_status[i], alpha_status[j]);
    std::swap(alpha[i], alpha[j]);
    std::swap(p[i], p[j]);
    std::swap(C[i], C[j]);
    std::swap(active_set[i], active_set[j]);
    std::swap(G_bar[i], G_bar[j]);
}

void Solver::reconstruct_gradient() {
    if (active_size == l) return;
    for (int j = active_size; j < l; j++) G[j] = G_bar[j] + p[j];
    int nr_free = 0;
    for (int j = 0; j < active_size; j++)
        if (is_free(j)) nr_free++;
    if (2 * nr_free < active_size) info("\nWarning: using -h 0 may be faster\n");
    if (static_cast<int64_t>(nr_free) * l >
        2 * static_cast<int64_t>(active_size) * (l - active_size)) {
        for (int i = active_size; i < l; i++) {
            const float *Q_i = Q->get_Q(i, active_size);
            for (int j = 0; j < active_size; j++)
                if (is_free(j)) G[i] += alpha[j] * Q_i[j];
        }
    } else {
        for (int i = 0; i < active_size; i++)
            if (is_free(i)) {
                const float *Q_i = Q->get_Q(i, l);
                double alpha_i = alpha[i];
                for (int j = active_size; j < l; j++) G[j] += alpha_i * Q_i[j];
            }
    }
}

void Solver::initialise_gradient(Call *call) {
    for (int i = 0; i < l; i++) {
        G[i] = p[i];
        G_bar[i] = 0;
    }
    for (int i = 0; i < l; i++)
        if (!is_lower_bound(i)) {
            if (call != nullptr) {
                // a column each: long for large problems with many
                // non-zero starting values
                call->poll();
                if (call->cancelled()) return;
            }
            const float *Q_i = Q->get_Q(i, l);
            double alpha_i = alpha[i];
            for (int j = 0; j < l; j++) G[j] += alpha_i * Q_i[j];
            if (is_upper_bound(i)) {
                double C_i = get_C(i);
                for (int j = 0; j < l; j++) G_bar[j] += C_i * Q_i[j];
            }
        }
}

// Solves the two-variable sub-problem of i and j in closed form and clips
// the result to the box, keeping y_i a_i + y_j a_j unchanged.
void Solver::update_pair(int i, int j, const float *Q_i, const float *Q_j) {
    double C_i = get_C(i);
    double C_j = get_C(j);
    double old_alpha_i = alpha[i];
    double old_alpha_j = alpha[j];
    double Q_ii = Q_i[i], Q_jj = Q_j[j], Q_ij = Q_i[j];

    if (y[i] != y[j]) {
        double quad_coef = Q_ii + Q_jj + 2 * Q_ij;
        if (!(quad_coef > 0)) quad_coef = TAU;
        double delta = (-G[i] - G[j]) / quad_coef;
        double diff = old_alpha_i - old_alpha_j;
        alpha[i] = old_alpha_i + delta;
        alpha[j] = old_alpha_j + delta;
        if (diff > 0) {
            if (alpha[j] < 0) {
                alpha[j] = 0;
                alpha[i] = diff;
            }
        } else {
            if (alpha[i] < 0) {
                alpha[i] = 0;
                alpha[j] = -diff;
            }
        }
        if (diff > C_i - C_j) {
            if (alpha[i] > C_i) {
                alpha[i] = C_i;
                alpha[j] = C_i - diff;
            }
        } else {
            if (alpha[j] > C_j) {
                alpha[j] = C_j;
                alpha[i] = C_j + diff;
            }
        }
    } else {
        double quad_coef = Q_ii + Q_jj - 2 * Q_ij;
        if (!(quad_coef > 0)) quad_coef = TAU;
        double delta = (G[i] - G[j]) / quad_coef;
        double sum = old_alpha_i + old_alpha_j;
        alpha[i] = old_alpha_i - delta;
        alpha[j] = old_alpha_j + delta;
        if (sum > C_i) {
            if (alpha[i] > C_i) {
                alpha[i] = C_i;
                alpha[j] = sum - C_i;
            }
        } else {
            if (alpha[j] < 0) {
                alpha[j] = 0;
                alpha[i] = sum;
            }
        }
        if (sum > C_j) {
            if (alpha[j] > C_j) {
                alpha[j] = C_j;
                alpha[i] = sum - C_j;
            }
        } else {
            if (alpha[i] < 0) {
                alpha[i] = 0;
                alpha[j] = sum;
            }
        }
    }

    double delta_alpha_i = alpha[i] - old_alpha_i;
    double delta_alpha_j = alpha[j] - old_alpha_j;
    for (int k = 0; k < active_size; k++) G[k] += Q_i[k] * delta_alpha_i + Q_j[k] * delta_alpha_j;
}

// Keeps G_bar current after position i entered or left UPPER_BOUND.
void Solver::update_G_bar(int i, bool was_upper_bound) {
    if (was_upper_bound == is_upper_bound(i)) return;
    const float *Q_i = Q->get_Q(i, l);
    double C_i = get_C(i);
    if (was_upper_bound) {
        for (int k = 0; k < l; k++) G_bar[k] -= C_i * Q_i[k];
    } else {
        for (int k = 0; k < l; k++) G_bar[k] += C_i * Q_i[k];
    }
}

void Solver::Solve(int l_, const QMatrix &Q_, const double *p_, const signed char *y_,
                   double *alpha_, double Cp_, double Cn_, const double *C_, double eps_,
                   SolutionInfo *si, int shrinking) {
    l = l_;
    Q = &Q_;
    QD = Q->get_QD();
    // The working arrays live for this run; the members point into them.
    size_t n = static_cast<size_t>(l > 0 ? l : 1);
    std::vector<double> p_store(p_, p_ + l), alpha_store(alpha_, alpha_ + l), C_store(n);
    std::vector<double> G_store(n), G_bar_store(n);
    std::vector<signed char> y_store(y_, y_ + l);
    std::vector<char> status_store(n);
    std::vector<int> active_store(n);
    p = p_store.data();
    y = y_store.data();
    alpha = alpha_store.data();
    C = C_store.data();
    G = G_store.data();
    G_bar = G_bar_store.data();
    alpha_status = status_store.data();
    active_set = active_store.data();
    unshrink = false;
    Cp = Cp_;
    Cn = Cn_;
    for (int i = 0; i < l; i++) C[i] = C_ != nullptr ? C_[i] : y[i] > 0 ? Cp : Cn;
    eps = eps_;

    Call *call = current_call();
    long long max_iter = call != nullptr ? call->context().max_iter : 0;

    for (int i = 0; i < l; i++) update_alpha_status(i);
    for (int i = 0; i < l; i++) active_set[i] = i;
    active_size = l;
    initialise_gradient(call);

    long long iter = 0;
    long long counted = 0;  // iterations already added to the call's count
    int counter = std::min(l, 1000) + 1;
    bool limit_reached = false;
    for (;;) {
        if (call != nullptr) {
            // A column of a large problem can take milliseconds: look at
            // the clock every iteration (poll is cheap off the calling
            // thread and between reports), share the count now and then.
            if ((iter & 63) == 0) {
                call->add_iterations(iter - counted);
                counted = iter;
            }
            call->poll();
            if (call->cancelled()) break;
        }
        if (max_iter > 0 && iter >= max_iter) {
            limit_reached = true;
            break;
        }
        if (--counter == 0) {
            counter = std::min(l, 1000);
            if (shrinking) do_shrinking();
            info(".");
            info_flush();
        }

        int i, j;
        if (select_working_set(i, j) != 0) {
            reconstruct_gradient();
            active_size = l;
            info("*");
            info_flush();
            if (select_working_set(i, j) != 0) break;
            counter = 1;
        }

        const float *Q_i = Q->get_Q(i, active_size);
        const float *Q_j = Q->get_Q(j, active_size);
        bool i_was_upper = is_upper_bound(i);
        bool j_was_upper = is_upper_bound(j);
        update_pair(i, j, Q_i, Q_j);
        update_alpha_status(i);
        update_alpha_status(j);
        update_G_bar(i, i_was_upper);
        update_G_bar(j, j_was_upper);
        ++iter;
    }
    if (call != nullptr) call->add_iterations(iter - counted);
    if (limit_reached) {
        // The shrunk positions' gradients are needed for the bias.
        reconstruct_gradient();
        active_size = l;
        warning("\nwarning: the solver stopped at the iteration limit (%lld iterations)\n",
                max_iter);
    }

    si->rho = calculate_rho();
    double v = 0;
    for (int i = 0; i < l; i++) v += alpha[i] * (G[i] + p[i]);
    si->obj = v / 2;
    for (int i = 0; i < l; i++) alpha_[active_set[i]] = alpha[i];
    si->upper_bound_p = Cp;
    si->upper_bound_n = Cn;

    info("\noptimization finished, #iter = %lld\n", iter);
}

int Solver::select_working_set(int &out_i, int &out_j) {
    double Gmax = -INF;
    double Gmax2 = -INF;
    int Gmax_idx = -1;
    int Gmin_idx = -1;
    double obj_diff_min = INF;

    for (int t = 0; t < active_size; t++) {
        if (y[t] == +1) {
            if (!is_upper_bound(t) && -G[t] >= Gmax) {
                Gmax = -G[t];
                Gmax_idx = t;
            }
        } else {
            if (!is_lower_bound(t) && G[t] >= Gmax) {
                Gmax = G[t];
                Gmax_idx = t;
            }
        }
    }

    int i = Gmax_idx;
    const float *Q_i = nullptr;
    if (i != -1) Q_i = Q->get_Q(i, active_size);

    for (int j = 0; j < active_size; j++) {
        double grad_diff;
        double quad_coef = 0;
        if (y[j] == +1) {
            if (is_lower_bound(j)) continue;
            grad_diff = Gmax + G[j];
            if (G[j] >= Gmax2) Gmax2 = G[j];
            if (grad_diff > 0) quad_coef = (double)Q_i[i] + (double)QD[j] - 2.0 * y[i] * Q_i[j];
        } else {
            if (is_upper_bound(j)) continue;
            grad_diff = Gmax - G[j];
            if (-G[j] >= Gmax2) Gmax2 = -G[j];
            if (grad_diff > 0) quad_coef = (double)Q_i[i] + (double)QD[j] + 2.0 * y[i] * Q_i[j];
        }
        if (grad_diff > 0) {
            double obj_diff = quad_coef > 0 ? -(grad_diff * grad_diff) / quad_coef
                                            : -(grad_diff * grad_diff) / TAU;
            if (obj_diff <= obj_diff_min) {
                Gmin_idx = j;
                obj_diff_min = obj_diff;
            }
        }
    }

    // Without a usable second variable (only possible when the matrix or the
    // gradient holds non-finite values) no step can make progress. Written
    // as !(>=) so that a NaN eps or gap stops instead of looping forever.
    if (!(Gmax + Gmax2 >= eps) || Gmin_idx == -1) return 1;
    out_i = Gmax_idx;
    out_j = Gmin_idx;
    return 0;
}

bool Solver::be_shrunk(int i, double Gmax1, double Gmax2) {
    if (is_upper_bound(i)) {
        if (y[i] == +1) return -G[i] > Gmax1;
        return -G[i] > Gmax2;
    }
    if (is_lower_bound(i)) {
        if (y[i] == +1) return G[i] > Gmax2;
        return G[i] > Gmax1;
    }
    return false;
}

void Solver::do_shrinking() {
    double Gmax1 = -INF;  // max -y_t G_t over I_up
    double Gmax2 = -INF;  // max  y_t G_t over I_low
    for (int t = 0; t < active_size; t++) {
        if (y[t] == +1) {
            if (!is_upper_bound(t) && -G[t] >= Gmax1) Gmax1 = -G[t];
            if (!is_lower_bound(t) && G[t] >= Gmax2) Gmax2 = G[t];
        } else {
            if (!is_upper_bound(t) && -G[t] >= Gmax2) Gmax2 = -G[t];
            if (!is_lower_bound(t) && G[t] >= Gmax1) Gmax1 = G[t];
        }
    }

    if (!unshrink && Gmax1 + Gmax2 <= eps * 10) {
        unshrink = true;
        reconstruct_gradient();
        active_size = l;
        info("*");
        info_flush();
    }

    for (int i = 0; i < active_size; i++)
        if (be_shrunk(i, Gmax1, Gmax2)) {
            active_size--;
            while (active_size > i) {
                if (!be_shrunk(active_size, Gmax1, Gmax2)) {
                    swap_index(i, active_size);
                    break;
                }
                active_size--;
            }
        }
}

double Solver::calculate_rho() {
    int nr_free = 0;
    double ub = INF, lb = -INF, sum_free = 0;
    for (int t = 0; t < active_size; t++) {
        double yG = y[t] * G[t];
        if (is_upper_bound(t)) {
            if (y[t] == -1)
                ub = std::min(ub, yG);
            else
                lb = std::max(lb, yG);
        } else if (is_lower_bound(t)) {
            if (y[t] == +1)
                ub = std::min(ub, yG);
            else
                lb = std::max(lb, yG);
        } else {
            ++nr_free;
            sum_free += yG;
        }
    }
    if (nr_free > 0) return sum_free / nr_free;
    return (ub + lb) / 2;
}

int Solver_NU::select_working_set(int &out_i, int &out_j) {
    double Gmaxp = -INF, Gmaxp2 = -INF;
    int Gmaxp_idx = -1;
    double Gmaxn = -INF, Gmaxn2 = -INF;
    int Gmaxn_idx = -1;
    int Gmin_idx = -1;
    double obj_diff_min = INF;

    for (int t = 0; t < active_size; t++) {
        if (y[t] == +1) {
            if (!is_upper_bound(t) && -G[t] >= Gmaxp) {
                Gmaxp = -G[t];
                Gmaxp_idx = t;
            }
        } else {
            if (!is_lower_bound(t) && G[t] >= Gmaxn) {
                Gmaxn = G[t];
                Gmaxn_idx = t;
            }
        }
    }

    int ip = Gmaxp_idx;
    int in = Gmaxn_idx;
    const float *Q_ip = nullptr;
    const float *Q_in = nullptr;
    if (ip != -1) Q_ip = Q->get_Q(ip, active_size);
    if (in != -1) Q_in = Q->get_Q(in, active_size);

    for (int j = 0; j < active_size; j++) {
        double grad_diff;
        double quad_coef = 0;
        if (y[j] == +1) {
            if (is_lower_bound(j)) continue;
            grad_diff = Gmaxp + G[j];
            if (G[j] >= Gmaxp2) Gmaxp2 = G[j];
            if (grad_diff > 0) quad_coef = (double)Q_ip[ip] + (double)QD[j] - 2.0 * Q_ip[j];
        } else {
            if (is_upper_bound(j)) continue;
            grad_diff = Gmaxn - G[j];
            if (-G[j] >= Gmaxn2) Gmaxn2 = -G[j];
            if (grad_diff > 0) quad_coef = (double)Q_in[in] + (double)QD[j] - 2.0 * Q_in[j];
        }
        if (grad_diff > 0) {
            double obj_diff = quad_coef > 0 ? -(grad_diff * grad_diff) / quad_coef
                                            : -(grad_diff * grad_diff) / TAU;
            if (obj_diff <= obj_diff_min) {
                Gmin_idx = j;
                obj_diff_min = obj_diff;
            }
        }
    }

    if (!(std::max(Gmaxp + Gmaxp2, Gmaxn + Gmaxn2) >= eps) || Gmin_idx == -1) return 1;
    out_i = y[Gmin_idx] == +1 ? Gmaxp_idx : Gmaxn_idx;
    out_j = Gmin_idx;
    return 0;
}

bool Solver_NU::be_shrunk(int i, double Gmax1, double Gmax2, double Gmax3, double Gmax4) {
    if (is_upper_bound(i)) {
        if (y[i] == +1) return -G[i] > Gmax1;
        return -G[i] > Gmax4;
    }
    if (is_lower_bound(i)) {
        if (y[i] == +1) return G[i] > Gmax2;
        return G[i] > Gmax3;
    }
    return false;
}

void Solver_NU::do_shrinking() {
    double Gmax1 = -INF;  // max -y_t G_t, y_t = +1, not at the upper bound
    double Gmax2 = -INF;  // max  y_t G_t, y_t = +1, not at the lower bound
    double Gmax3 = -INF;  // max -y_t G_t, y_t = -1, not at the lower bound
    double Gmax4 = -INF;  // max  y_t G_t, y_t = -1, not at the upper bound
    for (int t = 0; t < active_size; t++) {
        if (!is_upper_bound(t)) {
            if (y[t] == +1) {
                if (-G[t] > Gmax1) Gmax1 = -G[t];
            } else if (-G[t] > Gmax4) {
                Gmax4 = -G[t];
            }
        }
        if (!is_lower_bound(t)) {
            if (y[t] == +1) {
                if (G[t] > Gmax2) Gmax2 = G[t];
            } else if (G[t] > Gmax3) {
                Gmax3 = G[t];
            }
        }
    }

    if (!unshrink && std::max(Gmax1 + Gmax2, Gmax3 + Gmax4) <= eps * 10) {
        unshrink = true;
        reconstruct_gradient();
        active_size = l;
    }

    for (int i = 0; i < active_size; i++)
        if (be_shrunk(i, Gmax1, Gmax2, Gmax3, Gmax4)) {
            active_size--;
            while (active_size > i) {
                if (!be_shrunk(active_size, Gmax1, Gmax2, Gmax3, Gmax4)) {
                    swap_index(i, active_size);
                    break;
                }
                active_size--;
            }
        }
}

double Solver_NU::calculate_rho() {
    int nr_free1 = 0, nr_free2 = 0;
    double ub1 = INF, ub2 = INF;
    double lb1 = -INF, lb2 = -INF;
    double sum_free1 = 0, sum_free2 = 0;
    for (int t = 0; t < active_size; t++) {
        if (y[t] == +1) {
            if (is_upper_bound(t))
                lb1 = std::max(lb1, G[t]);
            else if (is_lower_bound(t))
                ub1 = std::min(ub1, G[t]);
            else {
                ++nr_free1;
                sum_free1 += G[t];
            }
        } else {
            if (is_upper_bound(t))
                lb2 = std::max(lb2, G[t]);
            else if (is_lower_bound(t))
                ub2 = std::min(ub2, G[t]);
            else {
                ++nr_free2;
                sum_free2 += G[t];
            }
        }
    }
    double r1 = nr_free1 > 0 ? sum_free1 / nr_free1 : (ub1 + lb1) / 2;
    double r2 = nr_free2 > 0 ? sum_free2 / nr_free2 : (ub2 + lb2) / 2;
    si->r = (r1 + r2) / 2;
    return (r1 - r2) / 2;
}

}  // namespace svmkit
