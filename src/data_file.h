// Reader of sparse data files: one instance per line,
//
//     <target> <index>:<value> <index>:<value> ...
//
// blank-separated, indices ascending from 1. For a precomputed kernel the
// indices start at 0 instead: the first element is 0:<serial number> (a
// whole number from 1) and every index from 0 up to the last is present,
// because the kernel looks values up by position. Values take any form
// strtod reads. Blank lines may end the file; CRLF line ends are accepted.
//
// The reader streams the file line by line and keeps every node in one
// contiguous array, sized by a first counting pass when the input is a
// regular file, so a loaded file costs little more than its nodes. It
// bounds the length of a line and the size of the input (InputLimits), so
// that an input without end, such as a device or a pipe that never closes,
// fails with a message instead of filling the memory.
//
// The writer gives each number in a form that reads back as the same
// double, bit for bit (a NaN comes back as a NaN of the same sign).
//
// The C interface's svm_read_problem, svm_write_problem and
// svm_free_problem are written on these functions.
#ifndef SVMKIT_DATA_FILE_H
#define SVMKIT_DATA_FILE_H

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "common.h"
#include "svm.h"

namespace svmkit {

enum class IndexBase { features, precomputed };

// The limits below are in MB of 2^20 bytes.
const unsigned DEFAULT_MAX_LINE_MB = 64;    // a dense row of 2 million numbers
const unsigned DEFAULT_MAX_FILE_MB = 1024;  // three times Fashion-MNIST's training file

// How much a reader takes in before it gives up. A limit of 0 is none.
struct InputLimits {
    uint64_t max_line_bytes = uint64_t{DEFAULT_MAX_LINE_MB} << 20;
    uint64_t max_file_bytes = uint64_t{DEFAULT_MAX_FILE_MB} << 20;
    // False: a regular file, whose size is known and finite, is read
    // whatever its size; only other inputs (pipes, devices) are bounded.
    bool bound_regular_files = true;
    // Appended to a limit's message, say " (--max-line-mb raises it)".
    std::string line_hint, file_hint;
};

// The limits of the library's own entry points (svm_read_problem,
// svm_load_model): they bound only the inputs whose size is not known.
InputLimits library_limits();

// The message for an input that goes past limits.max_file_bytes, without
// a place: "NAME: the input is larger than N MB".
std::string too_large_message(const std::string &name, const InputLimits &limits);

// The threads a reader may parse on: their number, and run, which runs
// body(0) .. body(threads - 1) at once and returns when all are done (the
// library's pool, or threads of the caller's own). The reader shares out
// only batches of lines long enough to pay for it. Without run, one thread.
struct ParseThreads {
    int threads = 1;
    std::function<void(int threads, const std::function<void(int)> &body)> run;
};

// The instances of one file and a problem view of them. Instance i comes
// from line i + 1 of the file.
class DataSet {
public:
    DataSet() = default;
    DataSet(DataSet &&) = default;
    DataSet &operator=(DataSet &&) = default;
    DataSet(const DataSet &) = delete;
    DataSet &operator=(const DataSet &) = delete;

    int size() const { return problem_.l; }
    int max_index() const { return max_index_; }
    const svm_problem &problem() const { return problem_; }
    double target(int i) const { return problem_.y[i]; }
    const svm_node *row(int i) const { return problem_.x[i]; }
    size_t node_count() const { return nodes_.size(); }

private:
    friend class DataReader;
    UninitializedVector<svm_node> nodes_;  // all rows, each ended by index -1
    std::vector<double> targets_;
    std::vector<svm_node *> rows_;
    svm_problem problem_{0, nullptr, nullptr};
    int max_index_ = 0;
};

// Reads a data file. On failure returns false and sets error to one line,
// "FILE:LINE:COLUMN: what was wrong" for a malformed line, "FILE:LINE: ..."
// for a line that cannot be read (too long, out of memory, a read error).
// With parse threads, batches of lines are parsed on them: the same set,
// and the same message for the same input.
bool read_data_file(const std::string &path, IndexBase base, DataSet &data, std::string &error,
                    const InputLimits &limits = InputLimits(),
                    const ParseThreads &threads = ParseThreads());

// Reads from an open stream; name stands for the file in messages.
bool read_data(FILE *in, const std::string &name, IndexBase base, DataSet &data,
               std::string &error, const InputLimits &limits = InputLimits(),
               const ParseThreads &threads = ParseThreads());

// Writes prob in the format the reader takes: targets as "%.17g" does,
// values in the shortest form that reads back as the same double. Rows
// must be what one of the index bases reads (indices ascending, the
// features' from 1, or a precomputed row's from 0:<serial>), so that the
// file reads back as the same problem; a row that is neither is refused.
// On failure returns false and sets error to one line.
bool write_data(FILE *out, const std::string &name, const svm_problem &prob, std::string &error);

// Why write_data would refuse prob, or empty when it would not.
std::string problem_fault(const svm_problem &prob);

// The lines of the file at path, without their line ends (LF or CRLF),
// within limits: for small text files of other formats, such as the tool's
// range files. On failure returns false with error set to one line:
// "cannot open PATH: REASON", "PATH:LINE: the line is longer than N MB", ...
bool read_lines(const std::string &path, const InputLimits &limits, std::vector<std::string> &lines,
                std::string &error);

// Parses a number the way strtod does in the "C" locale, fast for plain
// decimals. Returns the end of the number, or s when there is none.
const char *parse_number(const char *s, double &value);

// Reads an optionally signed decimal index that fits an int: returns the
// end of its digits, or null when there are none or they do not fit.
const char *parse_index(const char *s, int &index);

// The n bytes at p for a message: control characters and DEL, which a
// terminal would act on or not show (a CR returns to the line's start) and
// which would split a one-line message, as "\n", "\r", "\t" or "\xNN";
// every other byte as it is.
std::string visible_text(const char *p, size_t n);

}  // namespace svmkit

#endif
