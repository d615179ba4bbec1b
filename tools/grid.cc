// svmkit grid: cross-validated search over log2-spaced cost and gamma of a
// C-SVC with the RBF kernel.
//
// Points run on threads of this process, each cross-validated on a context
// of its own that starts its random stream from --seed: a point's result
// then depends on nothing but the point, whatever --jobs is, and equals
// svmkit train --folds with the same seed.
#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "cli.h"
#include "heatmap.h"
#include "output_file.h"
#include "training_options.h"

namespace svmkit_cli {
namespace {

// Built once, on the first call, which the initializer of grid_command makes before main starts.
// The function-local static exists by the time its address is taken there, and the address stays
// valid for the whole run.
const std::vector<OptionSpec> &specs() {
    static const std::vector<OptionSpec> all = [] {
        std::vector<OptionSpec> own = {
            {"log2-cost", 0, "B,E,S", "log2 of the cost, from B to E in steps of S\n(default -5,15,2)"},
            {"log2-gamma", 0, "B,E,S", "log2 of gamma, from B to E in steps of S\n(default 3,-15,-2)"},
            {"folds", 0, "K", "folds of each cross-validation (default 5)"},
            {"jobs", 0, "N", "points cross-validated at once (default: the number\nof processors)"},
            {"plot", 0, "FILE", "write the accuracy surface as an SVG heat map to FILE\n(default none)"},
            {"quiet", 'q', nullptr, "no progress lines on standard error (default off)"},
        };
        // Names of the options shared with training. What read_options does not recognize goes to
        // apply_training_option, so a name added here must be handled by one of the two. No fixed
        // cost or gamma is offered, because the two axes supply them.
        for (const OptionSpec &option_spec :
             training_specs({"seed", "cache-mb", "tolerance", "shrinking", "weight", "max-iter",
                             "instance-weights", "max-line-mb", "max-file-mb"}))
            own.push_back(option_spec);
        return own;
    }();
    return all;
}

// BEGIN, BEGIN+STEP, ... up to END.
std::vector<double> axis_values(const std::string &flag, double begin, double end, double step) {
    // The number of steps, possibly fractional: 3,-15,-2 gives -18 / -2 = 9. A negative result
    // means the step points away from the end. A step of 0 makes the quotient infinite or NaN, so
    // it is tested by itself, even when begin equals end.
    double steps = (end - begin) / step;
    if (step == 0 || steps < 0)
        throw usage_error(flag + ": the step " + shortest(step) + " does not lead from " +
                          shortest(begin) + " to " + shortest(end) + ".");
    // This also keeps the conversion to int below in range, since a huge or infinite quotient
    // stops here.
    if (steps >= 1000) throw usage_error(flag + ": more than 1000 values.");
    // An end between two steps is left out: 0,5,2 is 2.5 steps and gives 0, 2, 4. For 0,0.3,0.1
    // the quotient comes out just below 3, and without the tolerance the value 0.3 would be lost.
    std::vector<double> values;
    // The tolerance keeps an end that is reached up to rounding.
    int count = static_cast<int>(std::floor(steps + 1e-9)) + 1;
    // Each value is computed from begin rather than from the one before, so rounding errors do not
    // add up along the axis.
    for (int i = 0; i < count; i++) values.push_back(begin + i * step);
    return values;
}

// The values of an option "BEGIN,END,STEP".
std::vector<double> axis_values(const ParsedOption &option) {
    std::vector<double> parts;
    // The added comma ends the last part like the others, so the loop needs no special case after
    // it: "1,2,3" is read as "1,2,3,". Too many or too few parts are caught by the count after the
    // loop.
    std::string text = option.value + ",";
    for (size_t start = 0, comma; (comma = text.find(',', start)) != std::string::npos; start = comma + 1) {
        double v;
        if (!to_double(text.substr(start, comma - start), v) || !std::isfinite(v))
            throw usage_error(option.flag() + ": \"" + option.value + "\" is not BEGIN,END,STEP.");
        parts.push_back(v);
    }
    if (parts.size() != 3) throw usage_error(option.flag() + ": \"" + option.value + "\" is not BEGIN,END,STEP.");
    // Finite exponents are not enough for the check that follows: in a double, 2^1024 overflows to
    // infinity and 2^-1100 underflows to 0, and both are refused here rather than in the middle of
    // a search.
    std::vector<double> values = axis_values(option.flag(), parts[0], parts[1], parts[2]);
    // The parameter is 2 to each value: it must be a number above 0.
    for (double v : values)
        if (!(std::isfinite(std::exp2(v)) && std::exp2(v) > 0))
            throw usage_error(option.flag() + ": 2^" + shortest(v) + " is not a finite number above 0.");
    return values;
}

struct Point {
    double log2_cost, log2_gamma;
    // A count of instances, not a percentage; -1 until the point has finished. Runner::run returns
    // normally only when every point has its count, so the table and the plot never see -1.
    int correct = -1;
};

struct Search {
    TrainingSettings settings;
    std::vector<double> costs, gammas;
    int folds = 5;
    // Tells a --folds on the command line from the default of 5: run calls check_folds only for
    // the former.
    bool folds_given = false;
    int jobs = 0;
    bool quiet = false;
    std::string plot_path;
};

// Defaults are set first and options then applied in command-line order, so the last of a repeated
// option wins. The default axes go through the same axis_values as given ones and must satisfy its
// rules.
Search read_options(const CommandLine &line) {
    Search search;
    search.costs = axis_values("--log2-cost", -5, 15, 2);
    search.gammas = axis_values("--log2-gamma", 3, -15, -2);
    // The temporary context lives until the end of this statement, long enough for the call that
    // reads its thread count.
    search.jobs = svm_context_get_threads(new_context(0).get());
    for (const ParsedOption &option : line.options) {
        if (option.is("log2-cost"))
            search.costs = axis_values(option);
        else if (option.is("log2-gamma"))
            search.gammas = axis_values(option);
        else if (option.is("folds")) {
            search.folds = int_value(option, 2, INT_MAX);
            search.folds_given = true;
        }
        else if (option.is("jobs"))
            search.jobs = int_value(option, 1, 1024);
        else if (option.is("plot"))
            search.plot_path = file_value(option);
        else if (option.is("quiet"))
            search.quiet = true;
        else
            apply_training_option(option, search.settings);
    }
    return search;
}

// The search in progress, shared by the threads that run points.
class Runner {
public:
    // Only references to the arguments are kept, so they must outlive the Runner; the results are
    // written into the caller's points. The elapsed time shown counts from this construction.
    Runner(const svmkit::DataSet &data, const svm_parameter &param,
           const std::vector<double> &weights, const Search &search, std::vector<Point> &points,
           Console &console)
        : data_(data), param_(param), weights_(weights), search_(search), points_(points),
          console_(console), parts_(points.size()), start_(Clock::now()) {
        int processors = svm_context_get_threads(new_context(0).get());
        // Points at once times threads per point stays within the processors.
        size_t at_once = std::min(static_cast<size_t>(search.jobs), points.size());
        // With 16 processors, 8 jobs and 3 points, 3 points run at once with 16 / 3 = 5 threads
        // each. The maximum keeps one thread when there are more jobs than processors. The divisor
        // is not 0, since --jobs is at least 1 and each axis holds at least one value.
        threads_per_point_ = std::max(1, processors / static_cast<int>(at_once));
    }

    // Runs every point on up to --jobs threads, this one included; threads
    // that cannot be started leave their share to the others.
    void run() {
        std::vector<std::thread> helpers;
        for (int j = 1; j < search_.jobs && static_cast<size_t>(j) < points_.size(); j++) {
            try {
                helpers.emplace_back([this] { work(); });
            } catch (const std::system_error &) {
                // Points are claimed from a shared counter rather than dealt out in advance, so
                // fewer helpers only make the search slower.
                break;
            }
        }
        work();
        // After the joins no other thread touches the flags, so they are read below without the
        // mutex. A helper must also be joined before its std::thread is destroyed, or the process
        // would terminate.
        for (std::thread &helper : helpers) helper.join();
        console_.erase_progress();
        // A Ctrl-C after the last point's last report still cancels.
        if (cancelled_ || InterruptScope::requested()) throw Failure("cancelled.", EXIT_CANCELLED);
        // Cancellation is tested first, so a failure recorded before a Ctrl-C is not the one
        // reported.
        if (!failure_.empty()) throw Failure(failure_);
    }

private:
    using Clock = std::chrono::steady_clock;

    struct Parts {
        long long done = 0, total = 0;
        // Until this is set, total is still 0 and draw uses parts_per_point_ in its place.
        bool started = false;
    };

    // What a point's context calls back with.
    struct Listener {
        Runner *runner = nullptr;
        size_t point = 0;
        std::mutex mutex;      // the library's threads may warn at once
        std::string warnings;  // shown with the point's line
    };

    const svmkit::DataSet &data_;
    const svm_parameter &param_;
    const std::vector<double> &weights_;
    const Search &search_;
    std::vector<Point> &points_;
    Console &console_;
    int threads_per_point_ = 1;

    std::mutex mutex_;  // guards everything below
    size_t next_ = 0;
    size_t finished_ = 0;
    // Once set, no thread claims another point, and running ones are told to stop at their next
    // progress report.
    bool stopping_ = false;
    bool cancelled_ = false;
    std::string failure_;
    std::vector<Parts> parts_;
    long long parts_per_point_ = 0;  // as the first point to report says
    Clock::time_point start_, last_drawn_;

    static void collect(int level, const char *text, void *listener) {
        // Grid keeps the library's information to itself, as --quiet would.
        if (level != SVM_MESSAGE_WARNING) return;
        Listener &self = *static_cast<Listener *>(listener);
        std::lock_guard<std::mutex> lock(self.mutex);
        self.warnings += text;
    }

    // Adapts the library's plain callback to the Runner: a nonzero return asks the training to
    // stop.
    static int report(const svm_progress *p, void *user) {
        Listener &listener = *static_cast<Listener *>(user);
        return listener.runner->advance(listener.point, *p) ? 0 : 1;
    }

    // Records a point's progress and redraws the line at most every 0.1 s;
    // false once the search stops.
    bool advance(size_t point, const svm_progress &p) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (InterruptScope::requested()) {
            cancelled_ = true;
            stopping_ = true;
        }
        // This also ends the other points after one has failed, not just after a Ctrl-C.
        if (stopping_) return false;
        Parts &parts = parts_[point];
        // The report carries the point's running counts, so they replace the earlier ones instead
        // of being added.
        parts.done = p.parts_done;
        parts.total = p.parts_total;
        parts.started = true;
        if (parts_per_point_ == 0) parts_per_point_ = p.parts_total;
        Clock::time_point now = Clock::now();
        if (console_.shows_progress() && now - last_drawn_ >= std::chrono::milliseconds(100)) {
            last_drawn_ = now;
            draw(now);
        }
        return true;
    }

    // Sub-problems of the points that have not begun are estimated from
    // those that have.
    void draw(Clock::time_point now) {
        // The caller holds mutex_. With three points, two at 20 and 5 of 50 sub-problems and one
        // not begun, this gives 25 of 150; after 10 seconds the remaining 125 are put at 50
        // seconds.
        long long done = 0, total = 0;
        for (const Parts &parts : parts_) {
            done += parts.done;
            total += parts.started ? parts.total : parts_per_point_;
        }
        double seconds = std::chrono::duration<double>(now - start_).count();
        console_.progress(std::to_string(finished_) + " of " + std::to_string(points_.size()) +
                          " points, " + progress_text(done, total, seconds));
    }

    void work() {
        for (;;) {
            size_t i;
            {
                // The lock covers only the claim. Holding it during the cross-validation would
                // block advance, which takes the same mutex from the progress callback, and would
                // let just one point run at a time. Each index goes to one thread, so that thread
                // can read points_[i] unlocked.
                std::lock_guard<std::mutex> lock(mutex_);
                if (InterruptScope::requested()) cancelled_ = stopping_ = true;
                if (stopping_ || next_ == points_.size()) return;
                i = next_++;
            }
            std::string failure;
            // The context in count_correct keeps a plain pointer to this object. It is declared
            // out here so that it outlives the context and its warnings can still be read
            // afterwards.
            Listener listener;
            listener.runner = this;
            listener.point = i;
            int correct = -1;
            try {
                correct = count_correct(points_[i], listener, failure);
            } catch (const std::bad_alloc &) {
                // An exception that left a helper thread would terminate the process, so running
                // out of memory becomes an ordinary failure of this point.
                failure = "out of memory";
            }
            std::lock_guard<std::mutex> lock(mutex_);
            if (correct < 0) {
                // A training that was told to stop also arrives here as -1. The interrupt test and
                // the stopping_ test below keep that from being reported as a failure of its own,
                // so failure_ holds the first real one.
                if (InterruptScope::requested()) cancelled_ = true;
                if (!stopping_ && !cancelled_)
                    failure_ = "the cross-validation of " + describe(points_[i]) + " failed: " +
                               failure + ".";
                stopping_ = true;
                return;
            }
            points_[i].correct = correct;
            // Counts the point as complete in the progress line even if its last report came
            // before its last sub-problem ended.
            parts_[i].done = parts_[i].total;
            ++finished_;
            // Warnings are shown even with --quiet, which drops just the accuracy line.
            std::string text = listener.warnings;
            if (!search_.quiet) {
                char line[160];
                snprintf(line, sizeof line, "[%zu/%zu] log2 C %g, log2 gamma %g: accuracy %g%%\n",
                         finished_, points_.size(), points_[i].log2_cost, points_[i].log2_gamma,
                         100.0 * correct / data_.size());
                text += line;
            }
            // Written while mutex_ is held, so the [n/total] numbers appear in increasing order.
            // The console erases the progress line before this text, so the line is drawn again at
            // once, without the 0.1 s wait of advance.
            if (!text.empty()) console_.error_text(text);
            if (console_.shows_progress()) draw(Clock::now());
        }
    }

    // Instances predicted right, or -1 with the library's message in failure.
    int count_correct(const Point &point, Listener &listener, std::string &failure) {
        // A copy for this point, since other threads read param_ at the same time.
        svm_parameter param = param_;
        param.C = std::exp2(point.log2_cost);
        param.gamma = std::exp2(point.log2_gamma);
        ContextPtr ctx = training_context(search_.settings, threads_per_point_);
        svm_context_set_messages(ctx.get(), collect, &listener);
        svm_context_set_progress(ctx.get(), report, &listener);
        std::vector<double> predicted(static_cast<size_t>(data_.size()));
        if (svm_context_cross_validation(ctx.get(), &data_.problem(), &param, search_.folds,
                                         weights_.empty() ? nullptr : weights_.data(),
                                         predicted.data()) != 0) {
            // Copied into a string now, because the context that supplies the text is destroyed on
            // return.
            failure = svm_context_error(ctx.get());
            return -1;
        }
        // Exact comparison of doubles works here: class labels are whole numbers within int range,
        // which a double holds exactly.
        int correct = 0;
        for (int i = 0; i < data_.size(); i++)
            correct += predicted[static_cast<size_t>(i)] == data_.target(i);
        return correct;
    }

    static std::string describe(const Point &point) {
        return "log2 C " + shortest(point.log2_cost) + ", log2 gamma " + shortest(point.log2_gamma);
    }
};

// Highest accuracy; among equals the smaller cost, then the smaller gamma.
size_t best_point(const std::vector<Point> &points) {
    // Needs at least one point. The comparison does not rely on grid order: the default gamma axis
    // runs downward, so with equal counts at (1, -3) and (1, -5) the later point replaces the
    // earlier.
    size_t best = 0;
    for (size_t i = 1; i < points.size(); i++) {
        const Point &p = points[i], &b = points[best];
        if (p.correct != b.correct ? p.correct > b.correct
                                   : p.log2_cost != b.log2_cost ? p.log2_cost < b.log2_cost
                                                                : p.log2_gamma < b.log2_gamma)
            best = i;
    }
    return best;
}

// Divides each count by the l instances: 57 of 60 gives 95%. The last line also prints the raw
// count, as %g rounds to six significant digits.
void print_table(const std::vector<Point> &points, int l) {
    printf("%8s %10s %9s\n", "log2 C", "log2 gamma", "accuracy");
    for (const Point &p : points)
        printf("%8g %10g %8g%%\n", p.log2_cost, p.log2_gamma, 100.0 * p.correct / l);
    const Point &b = points[best_point(points)];
    printf("Best: C = %s (log2 %g), gamma = %s (log2 %g), cross-validation accuracy %g%% (%d/%d)\n",
           shortest(std::exp2(b.log2_cost)).c_str(), b.log2_cost,
           shortest(std::exp2(b.log2_gamma)).c_str(), b.log2_gamma, 100.0 * b.correct / l,
           b.correct, l);
}

void write_plot(const std::vector<Point> &points, const Search &search, int l, OutputFile &out) {
    Surface surface{search.costs, search.gammas, {}, best_point(points)};
    // The accuracies follow the order of points, cost by cost with gamma changing fastest, and the
    // index from best_point refers to that same order. Changing the loops in run that build the
    // points would break the match with the axes.
    for (const Point &p : points) surface.accuracy.push_back(100.0 * p.correct / l);
    fputs(heatmap_svg(surface).c_str(), out.stream());
    out.commit();
}

int run(const CommandLine &line) {
    Search search = read_options(line);
    if (line.operands.size() != 1) throw usage_error("expected the operand DATA.");
    const std::string &data_path = line.operands[0];
    if (!search.plot_path.empty()) {
        // Checked before any file is opened, so a plot path that names an input is refused while
        // that input is still intact.
        std::vector<RunFile> inputs = {{"DATA", data_path}};
        if (!search.settings.instance_weights_path.empty())
            inputs.push_back({"--instance-weights", search.settings.instance_weights_path});
        // The table goes to standard output.
        refuse_shared_files(inputs, {{"standard output", "-"}, {"--plot", search.plot_path}});
    }
    svmkit::DataSet data = load_training_data(data_path, search.settings);
    if (search.folds_given) check_folds(search.folds, data, data_path);
    svm_parameter param = search.settings.parameter(data);
    // The first pair stands for the whole grid in the checks below: points differ only in these
    // two values, and axis_values has already made sure that each is finite and above 0.
    param.C = std::exp2(search.costs[0]);
    param.gamma = std::exp2(search.gammas[0]);
    ContextPtr ctx = training_context(search.settings, 1);
    // Checked first without instance weights, so that a bad parameter is reported before their
    // file is read, then again with them.
    check_parameter(ctx.get(), data, param, {}, "");
    std::vector<double> weights = load_instance_weights(search.settings, data, data_path);
    check_parameter(ctx.get(), data, param, weights, search.settings.instance_weights_path);

    // Opened first, so that an unwritable destination fails before the search.
    std::unique_ptr<OutputFile> plot;
    if (!search.plot_path.empty()) plot.reset(new OutputFile(search.plot_path));

    // The default axes have 11 costs and 10 gammas, so 110 points, beginning (-5, 3), (-5, 1).
    // Threads claim them in this order and the table prints them in it, whatever order they finish
    // in.
    std::vector<Point> points;
    for (double c : search.costs)
        for (double g : search.gammas) points.push_back({c, g});
    Console console(search.quiet);
    {
        // The block limits the changed Ctrl-C handling to the search; while the table and plot are
        // written, SIGINT has its earlier action again. A cancelled or failed search leaves by
        // exception, so neither is reached.
        InterruptScope interrupts;
        Runner(data, param, weights, search, points, console).run();
    }
    int l = data.size();
    print_table(points, l);
    if (plot) write_plot(points, search, l, *plot);
    return 0;
}

}  // namespace

const Command grid_command = {
    "grid",
    "svmkit grid [options] DATA",
    "Cross-validates a C-SVC with the RBF kernel on DATA at every pair of\n"
    "log2 cost and log2 gamma of the grid, prints each point as it finishes on\n"
    "standard error, then the table in grid order and the best pair (the highest\n"
    "accuracy; among equals the smaller cost, then the smaller gamma). Each\n"
    "point seeds the random numbers with --seed, so the table is the same for\n"
    "any --jobs. The defaults suit data scaled to [-1, 1]. When standard error\n"
    "is a terminal, a line there shows the points and sub-problems done and an\n"
    "estimate of the time left, unless --quiet. Ctrl-C cancels the search: no\n"
    "table or plot is written and the exit status is 130.",
    &specs(),
    run,
};

}  // namespace svmkit_cli
