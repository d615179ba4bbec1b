// svmkit grid: cross-validated search over log2-spaced cost and gamma of a
// C-SVC with the RBF kernel.
//
// The library draws its fold split from the process-wide rand(), so points
// run in separate processes, each seeding the generator itself: a point's
// result then depends on nothing but the point, whatever --jobs is.
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>

#include "common.h"
#include "heatmap.h"
#include "output_file.h"
#include "training_options.h"

namespace svmkit_cli {
namespace {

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
        for (const OptionSpec &option_spec : training_specs({"seed", "cache-mb", "tolerance", "shrinking", "weight"}))
            own.push_back(option_spec);
        return own;
    }();
    return all;
}

// BEGIN, BEGIN+STEP, ... up to END.
std::vector<double> axis_values(const std::string &flag, double begin, double end, double step) {
    double steps = (end - begin) / step;
    if (step == 0 || steps < 0)
        throw usage_error(flag + ": the step " + shortest(step) + " does not lead from " +
                          shortest(begin) + " to " + shortest(end) + ".");
    if (steps >= 1000) throw usage_error(flag + ": more than 1000 values.");
    std::vector<double> values;
    // The tolerance keeps an end that is reached up to rounding.
    int count = static_cast<int>(std::floor(steps + 1e-9)) + 1;
    for (int i = 0; i < count; i++) values.push_back(begin + i * step);
    return values;
}

// The values of an option "BEGIN,END,STEP".
std::vector<double> axis_values(const ParsedOption &option) {
    std::vector<double> parts;
    std::string text = option.value + ",";
    for (size_t start = 0, comma; (comma = text.find(',', start)) != std::string::npos; start = comma + 1) {
        double v;
        if (!to_double(text.substr(start, comma - start), v) || !std::isfinite(v))
            throw usage_error(option.flag() + ": \"" + option.value + "\" is not BEGIN,END,STEP.");
        parts.push_back(v);
    }
    if (parts.size() != 3) throw usage_error(option.flag() + ": \"" + option.value + "\" is not BEGIN,END,STEP.");
    return axis_values(option.flag(), parts[0], parts[1], parts[2]);
}

int available_processors() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<int>(n) : 1;
}

struct Child {
    pid_t pid;
    int fd;
    size_t point;
};

Child spawn(size_t point, const std::function<int(size_t)> &work) {
    int fds[2];
    if (pipe(fds) != 0) throw Failure(std::string("cannot create a pipe: ") + strerror(errno) + ".");
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        throw Failure(std::string("cannot start a process: ") + strerror(errno) + ".");
    }
    if (pid == 0) {
        close(fds[0]);
        int result = -1;
        try {
            result = work(point);
        } catch (...) {
            _exit(1);
        }
        bool written = write(fds[1], &result, sizeof result) == static_cast<ssize_t>(sizeof result);
        _exit(written ? 0 : 1);
    }
    close(fds[1]);
    return {pid, fds[0], point};
}

std::string how_it_ended(int status) {
    if (WIFSIGNALED(status)) return "was killed by signal " + std::to_string(WTERMSIG(status));
    return "exited with status " + std::to_string(WEXITSTATUS(status));
}

// Runs work(0) ... work(count-1), each in a child process, at most jobs at
// a time, and passes every result to done as it arrives.
void run_in_children(size_t count, int jobs, const std::function<int(size_t)> &work,
                     const std::function<void(size_t, int)> &done,
                     const std::function<std::string(size_t)> &describe) {
    std::vector<Child> running;
    size_t next = 0;
    try {
        while (next < count || !running.empty()) {
            while (next < count && running.size() < static_cast<size_t>(jobs))
                running.push_back(spawn(next++, work));
            int status;
            pid_t pid = waitpid(-1, &status, 0);
            if (pid < 0 && errno == EINTR) continue;
            if (pid < 0) throw Failure(std::string("cannot wait for a process: ") + strerror(errno) + ".");
            auto child = std::find_if(running.begin(), running.end(), [&](const Child &c) { return c.pid == pid; });
            if (child == running.end()) continue;
            int result;
            bool complete = read(child->fd, &result, sizeof result) == static_cast<ssize_t>(sizeof result);
            close(child->fd);
            size_t point = child->point;
            running.erase(child);
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !complete)
                throw Failure("the cross-validation of " + describe(point) + " failed: its process " +
                              how_it_ended(status) + ".");
            done(point, result);
        }
    } catch (...) {
        for (const Child &c : running) {
            kill(c.pid, SIGTERM);
            waitpid(c.pid, nullptr, 0);
            close(c.fd);
        }
        throw;
    }
}

struct Point {
    double log2_cost, log2_gamma;
    int correct = -1;
};

struct Search {
    TrainingSettings settings;
    std::vector<double> costs, gammas;
    int folds = 5;
    bool folds_given = false;
    int jobs = 0;
    bool quiet = false;
    std::string plot_path;
};

Search read_options(const CommandLine &line) {
    Search search;
    search.costs = axis_values("--log2-cost", -5, 15, 2);
    search.gammas = axis_values("--log2-gamma", 3, -15, -2);
    search.jobs = available_processors();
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
            search.plot_path = option.value;
        else if (option.is("quiet"))
            search.quiet = true;
        else
            apply_training_option(option, search.settings);
    }
    return search;
}

int count_correct(const svmkit::DataSet &data, svm_parameter param, const Point &point,
                  const Search &search) {
    param.C = std::exp2(point.log2_cost);
    param.gamma = std::exp2(point.log2_gamma);
    std::vector<double> predicted(static_cast<size_t>(data.size()));
    srand(search.settings.seed);
    svm_cross_validation(&data.problem(), &param, search.folds, predicted.data());
    int correct = 0;
    for (int i = 0; i < data.size(); i++) correct += predicted[static_cast<size_t>(i)] == data.target(i);
    return correct;
}

// Highest accuracy; among equals the smaller cost, then the smaller gamma.
size_t best_point(const std::vector<Point> &points) {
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
    for (const Point &p : points) surface.accuracy.push_back(100.0 * p.correct / l);
    fputs(heatmap_svg(surface).c_str(), out.stream());
    out.commit();
}

int run(const CommandLine &line) {
    Search search = read_options(line);
    if (line.operands.size() != 1) throw usage_error("expected the operand DATA.");
    const std::string &data_path = line.operands[0];
    svmkit::DataSet data = load_training_data(data_path, search.settings);
    if (search.folds_given) check_folds(search.folds, data, data_path);
    svm_parameter param = search.settings.parameter(data);
    param.C = std::exp2(search.costs[0]);
    param.gamma = std::exp2(search.gammas[0]);
    check_parameter(data, param);

    // Opened first, so that an unwritable destination fails before the search.
    std::unique_ptr<OutputFile> plot;
    if (!search.plot_path.empty()) plot.reset(new OutputFile(search.plot_path));

    std::vector<Point> points;
    for (double c : search.costs)
        for (double g : search.gammas) points.push_back({c, g});
    int l = data.size();
    int threads_per_child = std::max(1, available_processors() / search.jobs);
    size_t finished = 0;
    run_in_children(
        points.size(), search.jobs,
        [&](size_t i) {
            quiet_library();
            svm_set_num_threads(threads_per_child);
            return count_correct(data, param, points[i], search);
        },
        [&](size_t i, int correct) {
            points[i].correct = correct;
            if (!search.quiet)
                fprintf(stderr, "[%zu/%zu] log2 C %g, log2 gamma %g: accuracy %g%%\n", ++finished,
                        points.size(), points[i].log2_cost, points[i].log2_gamma, 100.0 * correct / l);
        },
        [&](size_t i) {
            return "log2 C " + shortest(points[i].log2_cost) + ", log2 gamma " + shortest(points[i].log2_gamma);
        });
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
    "any --jobs. The defaults suit data scaled to [-1, 1].",
    &specs(),
    run,
};

}  // namespace svmkit_cli
