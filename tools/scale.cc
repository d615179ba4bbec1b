// svmkit scale: linear scaling of every feature to a common interval.
//
// A feature absent from a line has the value 0, so a feature missing from
// some lines of the file has 0 in its range, and a line without it still
// receives its scaled 0. Features constant in the learning file carry no
// information and are left out. Features without a range (absent from the
// file the ranges were learned from) are left out too and reported.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <sstream>
#include <unordered_map>

#include "cli.h"
#include "output_file.h"

namespace svmkit_cli {
namespace {

const std::vector<OptionSpec> specs = {
    {"lower", 0, "L", "lower end of the feature interval (default -1)"},
    {"upper", 0, "U", "upper end of the feature interval (default 1)"},
    {"target-lower", 0, "L", "scale the targets too, to an interval from L\n(default: targets unchanged)"},
    {"target-upper", 0, "U", "upper end of the target interval (no default;\ngiven with --target-lower)"},
    {"save", 0, "FILE", "write the ranges learned from DATA to FILE (default none)"},
    {"restore", 0, "FILE", "scale with the ranges and intervals of FILE instead of\nlearning them from DATA (default none)"},
    input_limit_specs()[0],
    input_limit_specs()[1],
};

const char *const magic = "svmkit-ranges";

struct Feature {
    int index;
    double min, max;
};

// The linear maps: each feature's [min, max] onto [lower, upper], and
// optionally the targets' [target_min, target_max] onto their interval.
struct Ranges {
    double lower = -1, upper = 1;
    bool scales_target = false;
    double target_lower = 0, target_upper = 0, target_min = 0, target_max = 0;
    std::vector<Feature> features;  // ascending index
};

// The ends map exactly onto the interval's ends. Where the differences of
// extreme values overflow, they are taken of the halves; a value that
// lies too far outside the range has no image (not finite).
double map_linearly(double v, double min, double max, double lower, double upper) {
    if (v == min) return lower;
    if (v == max) return upper;
    double scaled = lower + (upper - lower) * (v - min) / (max - min);
    if (std::isfinite(scaled)) return scaled;
    return lower + (upper - lower) * ((v / 2 - min / 2) / (max / 2 - min / 2));
}

// A Failure naming path:line and the feature (0: the target) of v.
Failure value_failure(double v, const std::string &path, int line, int index, const std::string &what) {
    return Failure(path + ":" + std::to_string(line) + ": " +
                   (index == 0 ? std::string("the target ") : "feature " + std::to_string(index) + ": the value ") +
                   shortest(v) + " " + what + ".");
}

// An infinite value would stretch its range to infinity, where every
// finite value scales to one end; NaN has no place in a range at all.
void check_finite(double v, const std::string &path, int line, int index) {
    if (!std::isfinite(v)) throw value_failure(v, path, line, index, "is not a finite number");
}

// map_linearly, or a Failure naming path:line and the feature (0: the
// target) when v or its image is not a number.
double scaled_value(double v, double min, double max, double lower, double upper,
                    const std::string &path, int line, int index) {
    check_finite(v, path, line, index);
    double scaled = map_linearly(v, min, max, lower, upper);
    if (!std::isfinite(scaled)) throw value_failure(v, path, line, index, "scales beyond the range of numbers");
    return scaled;
}

// The ranges of data (read from path), whose values must be finite.
Ranges learn(const svmkit::DataSet &data, const std::string &path, Ranges ranges) {
    struct Seen {
        int count = 0;
        double min = 0, max = 0;
    };
    // Keyed by the indices present, so that memory follows the features the
    // file holds, not its largest index.
    std::unordered_map<int, Seen> seen;
    double target_min = data.target(0), target_max = data.target(0);
    for (int i = 0; i < data.size(); i++) {
        if (ranges.scales_target) check_finite(data.target(i), path, i + 1, 0);
        target_min = std::min(target_min, data.target(i));
        target_max = std::max(target_max, data.target(i));
        for (const svm_node *x = data.row(i); x->index != -1; ++x) {
            check_finite(x->value, path, i + 1, x->index);
            Seen &s = seen[x->index];
            s.min = s.count == 0 ? x->value : std::min(s.min, x->value);
            s.max = s.count == 0 ? x->value : std::max(s.max, x->value);
            ++s.count;
        }
    }
    for (const auto &entry : seen) {
        Seen s = entry.second;
        if (s.count < data.size()) {  // absent somewhere, so 0 there
            s.min = std::min(s.min, 0.0);
            s.max = std::max(s.max, 0.0);
        }
        ranges.features.push_back({entry.first, s.min, s.max});
    }
    std::sort(ranges.features.begin(), ranges.features.end(),
              [](const Feature &a, const Feature &b) { return a.index < b.index; });
    ranges.target_min = target_min;
    ranges.target_max = target_max;
    return ranges;
}

void save(const Ranges &ranges, OutputFile &file) {
    FILE *out = file.stream();
    fprintf(out, "%s\nlower %s\nupper %s\n", magic, shortest(ranges.lower).c_str(),
            shortest(ranges.upper).c_str());
    if (ranges.scales_target)
        fprintf(out, "target %s %s %s %s\n", shortest(ranges.target_lower).c_str(),
                shortest(ranges.target_upper).c_str(), shortest(ranges.target_min).c_str(),
                shortest(ranges.target_max).c_str());
    for (const Feature &f : ranges.features)
        fprintf(out, "feature %d %s %s\n", f.index, shortest(f.min).c_str(), shortest(f.max).c_str());
}

// What is wrong with an interval of finite ends, or "": its lower end must
// be below its upper end, and its width a number. whose is "the" or "the
// target's".
std::string interval_problem(const std::string &whose, double lower, double upper) {
    if (!(lower < upper))
        return whose + " lower end " + shortest(lower) + " is not below " +
               (whose == "the" ? "the" : "its") + " upper end " + shortest(upper);
    if (!std::isfinite(upper - lower))
        return whose + " interval from " + shortest(lower) + " to " + shortest(upper) +
               " is wider than the largest number";
    return "";
}

// Text for a message: bytes outside printable ASCII as \xHH.
std::string printable(const std::string &text) {
    std::string out;
    for (unsigned char c : text) {
        if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    return out;
}

// Reads the numbers after a line's keyword; false unless there are exactly n.
bool read_numbers(std::istringstream &fields, std::vector<double> &numbers, size_t n) {
    std::string word;
    while (fields >> word) {
        double v;
        if (!to_double(word, v)) return false;
        numbers.push_back(v);
    }
    return numbers.size() == n;
}

Ranges restore(const std::string &path) {
    std::vector<std::string> lines;
    std::string error;
    if (!svmkit::read_lines(path, input_limits(), lines, error)) throw Failure(error + ".");
    Ranges ranges;
    int line_number = 0;
    bool has_lower = false, has_upper = false;
    auto fail = [&](const std::string &what) {
        return Failure(path + ":" + std::to_string(line_number) + ": " + what);
    };
    for (const std::string &text : lines) {
        ++line_number;
        std::istringstream fields(text);
        std::string keyword;
        fields >> keyword;
        if (line_number == 1) {
            if (keyword != magic) throw fail("not a range file: the first line is not " + std::string(magic) + ".");
            continue;
        }
        std::vector<double> v;
        if (keyword.empty()) continue;
        if (keyword == "lower" || keyword == "upper") {
            if (!read_numbers(fields, v, 1)) throw fail("expected \"" + keyword + " NUMBER\".");
            if (!std::isfinite(v[0])) throw fail(keyword + " " + shortest(v[0]) + " is not a finite number.");
            (keyword == "lower" ? ranges.lower : ranges.upper) = v[0];
            (keyword == "lower" ? has_lower : has_upper) = true;
        } else if (keyword == "target") {
            if (!read_numbers(fields, v, 4))
                throw fail("expected \"target LOWER UPPER MIN MAX\".");
            for (double x : v)
                if (!std::isfinite(x)) throw fail("target " + shortest(x) + " is not a finite number.");
            std::string problem = interval_problem("the target's", v[0], v[1]);
            if (!problem.empty()) throw fail(problem + ".");
            if (!(v[2] <= v[3])) throw fail("the target has a minimum above its maximum.");
            ranges.scales_target = true;
            ranges.target_lower = v[0];
            ranges.target_upper = v[1];
            ranges.target_min = v[2];
            ranges.target_max = v[3];
        } else if (keyword == "feature") {
            if (!read_numbers(fields, v, 3) || !(v[0] >= 1 && v[0] <= INT_MAX) ||
                v[0] != std::floor(v[0]))
                throw fail("expected \"feature INDEX MIN MAX\" with a whole-number index from 1.");
            int index = static_cast<int>(v[0]);
            if (!ranges.features.empty() && index <= ranges.features.back().index)
                throw fail("feature " + std::to_string(index) + " does not ascend.");
            if (!std::isfinite(v[1]) || !std::isfinite(v[2]))
                throw fail("feature " + std::to_string(index) + " has a minimum or maximum that is not a finite number.");
            if (!(v[1] <= v[2])) throw fail("feature " + std::to_string(index) + " has a minimum above its maximum.");
            ranges.features.push_back({index, v[1], v[2]});
        } else {
            throw fail("unknown keyword \"" + printable(keyword) + "\".");
        }
    }
    if (line_number == 0) throw Failure(path + ": not a range file: it is empty.");
    if (!has_lower || !has_upper) throw Failure(path + ": the lower or upper line is missing.");
    std::string problem = interval_problem("the", ranges.lower, ranges.upper);
    if (!problem.empty()) throw Failure(path + ": " + problem + ".");
    return ranges;
}

// Writes one scaled instance; indices without a range go to unknown.
// path and line name the instance in failures.
void write_scaled(FILE *out, const Ranges &ranges, double target, const svm_node *x,
                  std::set<int> &unknown, const std::string &path, int line) {
    if (ranges.scales_target)
        target = scaled_value(target, ranges.target_min, ranges.target_max, ranges.target_lower,
                              ranges.target_upper, path, line, 0);
    fputs(shortest(target).c_str(), out);
    for (const Feature &f : ranges.features) {
        for (; x->index != -1 && x->index < f.index; ++x) unknown.insert(x->index);
        double v = 0;
        if (x->index == f.index) v = (x++)->value;
        if (f.min == f.max) continue;
        double scaled = scaled_value(v, f.min, f.max, ranges.lower, ranges.upper, path, line, f.index);
        if (scaled != 0) fprintf(out, " %d:%.8g", f.index, scaled);
    }
    for (; x->index != -1; ++x) unknown.insert(x->index);
    fputs("\n", out);
}

std::string list_of(const std::set<int> &indices) {
    std::string text;
    int shown = 0;
    for (int index : indices) {
        if (shown == 5) return text + " and " + std::to_string(indices.size() - 5) + " more";
        text += (shown++ == 0 ? "" : ", ") + std::to_string(index);
    }
    return text;
}

struct Request {
    Ranges ranges;
    bool has_target_lower = false, has_target_upper = false, has_interval = false;
    std::string save_path, restore_path;
};

Request read_options(const CommandLine &line) {
    Request r;
    for (const ParsedOption &option : line.options) {
        if (apply_input_limit_option(option)) continue;
        if (option.is("save")) {
            r.save_path = file_value(option);
            continue;
        }
        if (option.is("restore")) {
            r.restore_path = file_value(option);
            continue;
        }
        r.has_interval = true;
        if (option.is("lower")) r.ranges.lower = finite_value(option, "");
        if (option.is("upper")) r.ranges.upper = finite_value(option, "");
        if (option.is("target-lower")) {
            r.ranges.target_lower = finite_value(option, "");
            r.has_target_lower = true;
        }
        if (option.is("target-upper")) {
            r.ranges.target_upper = finite_value(option, "");
            r.has_target_upper = true;
        }
    }
    if (r.has_target_lower != r.has_target_upper)
        throw usage_error("--target-lower and --target-upper go together.");
    r.ranges.scales_target = r.has_target_lower;
    if (!r.restore_path.empty() && r.has_interval)
        throw usage_error("--restore takes the intervals from its file; drop --lower, --upper and the target options.");
    std::string problem = interval_problem("the", r.ranges.lower, r.ranges.upper);
    if (problem.empty() && r.ranges.scales_target)
        problem = interval_problem("the target's", r.ranges.target_lower, r.ranges.target_upper);
    if (!problem.empty()) throw usage_error(problem + ".");
    return r;
}

int run(const CommandLine &line) {
    Request request = read_options(line);
    if (line.operands.empty() || line.operands.size() > 2)
        throw usage_error("expected the operands DATA [OUTPUT].");
    const std::string &data_path = line.operands[0];
    std::string output_path = line.operands.size() == 2 ? line.operands[1] : "-";
    // Scaling DATA in place is allowed: it is read whole before the output
    // replaces it. The ranges may neither replace DATA nor be replaced by
    // the output; --save may rewrite the ranges it restores.
    if (!request.save_path.empty()) {
        refuse_shared_files({{"DATA", data_path}}, {{"--save", request.save_path}});
        refuse_shared_files({}, {{"--save", request.save_path}, {"OUTPUT", output_path}});
    }
    if (!request.restore_path.empty())
        refuse_shared_files({{"--restore", request.restore_path}}, {{"OUTPUT", output_path}});

    Ranges ranges = request.restore_path.empty() ? Ranges() : restore(request.restore_path);
    svmkit::DataSet data = load_data(data_path, svmkit::IndexBase::features, 0);
    if (request.restore_path.empty()) ranges = learn(data, data_path, request.ranges);

    std::unique_ptr<OutputFile> saved;
    if (!request.save_path.empty()) {
        saved.reset(new OutputFile(request.save_path));
        save(ranges, *saved);
    }
    OutputFile out(output_path);
    std::set<int> unknown;
    for (int i = 0; i < data.size(); i++)
        write_scaled(out.stream(), ranges, data.target(i), data.row(i), unknown, data_path, i + 1);
    if (saved) saved->flush();
    out.flush();
    if (saved) saved->commit();
    out.commit();
    if (!unknown.empty())
        fprintf(stderr, "svmkit scale: warning: %s has no range for %s %s of %s; %s left out.\n",
                message_text(request.restore_path).c_str(), unknown.size() == 1 ? "feature" : "features",
                list_of(unknown).c_str(), message_text(data_path).c_str(),
                unknown.size() == 1 ? "it is" : "they are");
    return 0;
}

}  // namespace

const Command scale_command = {
    "scale",
    "svmkit scale [options] DATA [OUTPUT]",
    "Scales each feature of DATA linearly from its range to [--lower, --upper]\n"
    "and writes the result to OUTPUT (standard output when absent or -), with\n"
    "values to 8 significant digits. The ranges are learned from DATA, where an\n"
    "absent feature counts as 0, or taken from a file written by --save, so that\n"
    "test data is scaled like its training data. Constant features are left out,\n"
    "and so are features the ranges do not know, with a warning.",
    &specs,
    run,
};

}  // namespace svmkit_cli
