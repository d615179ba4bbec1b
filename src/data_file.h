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
// regular file, so a loaded file costs little more than its nodes.
#ifndef SVMKIT_DATA_FILE_H
#define SVMKIT_DATA_FILE_H

#include <cstdio>
#include <string>
#include <vector>

#include "svm.h"

namespace svmkit {

enum class IndexBase { features, precomputed };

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
    std::vector<svm_node> nodes_;     // all rows, each ended by index -1
    std::vector<double> targets_;
    std::vector<svm_node *> rows_;
    svm_problem problem_{0, nullptr, nullptr};
    int max_index_ = 0;
};

// Reads a data file. On failure returns false and sets error to one line,
// "FILE:LINE:COLUMN: what was wrong" for a malformed line.
bool read_data_file(const std::string &path, IndexBase base, DataSet &data, std::string &error);

// Reads from an open stream; name stands for the file in messages.
bool read_data(FILE *in, const std::string &name, IndexBase base, DataSet &data,
               std::string &error);

// Parses a number the way strtod does in the "C" locale, fast for plain
// decimals. Returns the end of the number, or s when there is none.
const char *parse_number(const char *s, double &value);

}  // namespace svmkit

#endif
