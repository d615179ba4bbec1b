// Training: one decision function, and whole models and cross-validations
// as plans of independent parts.
//
// A plan makes every random draw of a training or cross-validation up front,
// on the calling thread, in the order a serial run makes them; its parts
// (class pairs, the single function of one-class and regression models,
// folds) then solve in any order, anywhere, and assemble into the serial
// run's model, messages and targets. The entry points of svm.h (classic and
// context ones) are all written on plans.
#ifndef SVMKIT_TRAIN_H
#define SVMKIT_TRAIN_H

#include <memory>
#include <vector>

#include "info.h"
#include "svm.h"

namespace svmkit {

// Instances of a training with their weights (w null: all 1). A view: the
// arrays belong to someone else.
struct Instances {
    int l = 0;
    svm_node *const *x = nullptr;
    const double *y = nullptr;
    const double *w = nullptr;
};

// What the entries of a training's kernel cost, for sizing its work: the
// mean nodes of a row (from a sample), the work of an entry in visited
// nodes (fewer where the rows' postings find the products) and, there,
// the bytes of an instance's row copies (else -1: a compact copy).
struct EntryCost {
    long long row_nodes = 0;
    long long entry_nodes = 0;
    long long copy_bytes = -1;
};
EntryCost entry_cost(const Instances &data, const svm_parameter &param);

// The instances of a caller's problem, with its weights.
inline Instances instances_of(const svm_problem *prob, const double *weights = nullptr) {
    Instances data;
    data.l = prob->l;
    data.x = prob->x;
    data.y = prob->y;
    data.w = weights;
    return data;
}

// Owned instances: a subset of another set.
struct InstanceSet {
    std::vector<svm_node *> x;
    std::vector<double> y;
    std::vector<double> w;  // empty when unweighted
    Instances view() const;
};

struct DecisionFunction {
    std::vector<double> alpha;  // signed coefficient of every instance
    double rho = 0;
};

class ClassBlocks;
struct ClassShare;
class SharedRows;

// Solves one formulation on data and prints the solver's progress and
// summary lines; Cp and Cn are the class bounds of C_SVC. With a share
// (a class pair of C_SVC or NU_SVC), the kernel entries within each class
// come from and go to its blocks.
DecisionFunction train_one(const Instances &data, const svm_parameter &param, double Cp,
                           double Cn, const ClassShare *share = nullptr);

// Instances grouped by integer label in order of first appearance, stable
// within a class: class c holds perm[start[c] .. start[c] + count[c]).
struct ClassGroups {
    int nr_class = 0;
    std::vector<int> label, start, count, perm;
};
ClassGroups group_classes(const Instances &data);

// The training set of one fold: the instances at perm[0 .. begin) and then
// perm[end .. l).
InstanceSet fold_training_set(const Instances &data, const int *perm, int begin, int end);

// The result of one part.
struct PartResult {
    std::vector<double> alpha;    // training part: coefficients of its instances
    double rho = 0;
    double probA = 0, probB = 0;  // fitted when the parameters ask for probability
    std::vector<double> targets;  // fold part: predictions of the fold's instances
    std::vector<Message> messages;
};

class CrossValidationPlan;

class TrainPlan {
public:
    // Validated parameters; draws the random numbers of probability fitting
    // through the current call. Warnings found while planning (an unknown
    // class-weight label) are kept in messages().
    TrainPlan(const Instances &data, const svm_parameter &param);
    ~TrainPlan();

    int parts() const { return static_cast<int>(pair_.size()); }
    int part_size(int k) const { return pair_[static_cast<size_t>(k)].size; }
    // Solver runs the whole training makes, and part k makes (for progress).
    int runs() const { return runs_; }
    int part_runs(int k) const;
    const std::vector<Message> &messages() const { return messages_; }

    // Solves part k with param_k (the plan's parameters but for the cache
    // share); prints through info() unless recording.
    PartResult solve(int k, const svm_parameter &param_k) const;

    // The model of the parts' results, which must be those of this plan;
    // prints the summary line. The model points at the instances' vectors.
    svm_model *assemble(const std::vector<const PartResult *> &results) const;

    // The whole training in this process: the parts on the library's
    // threads, their output in serial order, then the model. run_param is
    // the plan's parameters but for the cache budget.
    svm_model *train(const svm_parameter &run_param) const;

    // How the pairs of one training share kernel entries: the blocks of
    // their classes (null: nothing is shared); whether each pair keeps
    // the entries between its classes too (see ClassShare); and how many
    // pairs run at once (0: as many as the cache budget holds full
    // matrices of).
    // Beside: the instances' rows coded once for every pair (null: each
    // pair codes its own).
    struct Sharing {
        std::unique_ptr<ClassBlocks> blocks;
        bool cross = false;
        size_t at_once = 0;
        std::unique_ptr<SharedRows> rows;
        Sharing();
        Sharing(Sharing &&) noexcept;
        ~Sharing();
    };

    // The sharing of a training with run_param; with blocks, pairs_param
    // gets the cache the pairs have left.
    Sharing sharing(const svm_parameter &run_param, svm_parameter &pairs_param) const;

    const svm_parameter &parameters() const { return param_; }
    const EntryCost &cost() const { return cost_; }

private:
    struct Pair {
        int i, j;  // classes, +1 and -1; both 0 for a single function
        int size;  // instances
    };
    svm_parameter param_;
    Instances data_;      // the instances that take part (weight > 0)
    InstanceSet kept_;    // their storage when some were left out
    bool single_;
    ClassGroups groups_;
    std::vector<svm_node *> x_;   // grouped by class
    std::vector<double> w_;       // their weights; empty when unweighted
    std::vector<double> class_C_;
    std::vector<Pair> pair_;
    std::vector<std::vector<int>> fold_perm_;              // probability fitting of each pair
    std::unique_ptr<CrossValidationPlan> noise_;           // regression with probability
    std::vector<Message> messages_;
    int runs_ = 0;
    EntryCost cost_;

    PartResult solve(int k, const svm_parameter &param_k, const Sharing *sharing) const;
    PartResult solve_pair(int k, const svm_parameter &param_k, const Sharing *sharing) const;
    PartResult solve_single(const svm_parameter &param_k) const;
    // The grouped instances' rows, for pairs that would each code theirs.
    std::unique_ptr<SharedRows> shared_rows(const svm_parameter &run_param) const;
};

// The folds of a cross-validation; a fold that would predict nothing (more
// folds than instances, or a stratified fold that gets no instance) is no
// part: its training would go unused.
class CrossValidationPlan {
public:
    CrossValidationPlan(const Instances &data, const svm_parameter &param, int nr_fold);
    ~CrossValidationPlan();

    int parts() const { return static_cast<int>(fold_plan_.size()); }
    int part_size(int k) const { return static_cast<int>(fold_set_[static_cast<size_t>(k)].x.size()); }
    int runs() const { return runs_; }
    int part_runs(int k) const { return fold_plan_[static_cast<size_t>(k)]->runs(); }
    int size() const { return data_.l; }
    // Instances fold k predicts.
    int fold_size(int k) const { return fold_end_[k] - fold_begin_[k]; }
    const svm_parameter &parameters() const { return param_; }
    const EntryCost &cost() const { return cost_; }

    // Trains fold k's model and predicts the fold's instances.
    PartResult solve(int k, const svm_parameter &param_k) const;
    // Writes each instance's prediction into target (data.l values).
    void assemble(const std::vector<const PartResult *> &results, double *target) const;
    // The whole cross-validation in this process.
    void run(const svm_parameter &run_param, double *target) const;

private:
    Instances data_;
    svm_parameter param_;
    std::vector<int> perm_;
    std::vector<int> fold_begin_, fold_end_;  // positions in perm_ of each non-empty fold
    std::vector<InstanceSet> fold_set_;
    std::vector<std::unique_ptr<TrainPlan>> fold_plan_;
    int runs_ = 0;
    EntryCost cost_;
};

}  // namespace svmkit

#endif
