// What the data file fuzzer checks for one input, shared with the test
// that replays the corpus and the regression files. In both index bases
// the bytes are read from a regular file (sized by a counting pass first)
// and from a stream that cannot be counted ahead: both must give the same
// outcome, and every set that loads must hold well-formed sparse rows.
#ifndef SVMKIT_FUZZ_DATA_FILE_CHECK_H
#define SVMKIT_FUZZ_DATA_FILE_CHECK_H

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "data_file.h"
#include "memory_file.h"
#include "svm.h"

namespace svmkit_fuzz {

inline bool same_bits(double a, double b) { return memcmp(&a, &b, sizeof a) == 0; }

inline bool same_data(const svmkit::DataSet &a, const svmkit::DataSet &b) {
    if (a.size() != b.size() || a.max_index() != b.max_index()) return false;
    for (int i = 0; i < a.size(); i++) {
        if (!same_bits(a.target(i), b.target(i))) return false;
        const svm_node *p = a.row(i);
        const svm_node *q = b.row(i);
        for (; p->index != -1; ++p, ++q)
            if (p->index != q->index || !same_bits(p->value, q->value)) return false;
        if (q->index != -1) return false;
    }
    return true;
}

// Empty when every row ascends from the base's first index up to
// max_index, else what is wrong.
inline std::string check_rows(const svmkit::DataSet &set, svmkit::IndexBase base) {
    int first_index = base == svmkit::IndexBase::precomputed ? 0 : 1;
    for (int i = 0; i < set.size(); i++) {
        int previous = first_index - 1;
        for (const svm_node *node = set.row(i); node->index != -1; ++node) {
            if (node->index <= previous) return "indices do not ascend";
            if (node->index > set.max_index()) return "index beyond max_index";
            previous = node->index;
        }
    }
    return "";
}

inline std::string read_both_ways(const uint8_t *data, size_t size, const MemoryFile &file,
                                  svmkit::IndexBase base) {
    svmkit::DataSet counted, streamed;
    std::string counted_error, streamed_error;
    FILE *regular = fopen(file.path().c_str(), "r");
    if (regular == nullptr) return "cannot open the memory file";
    bool counted_ok = svmkit::read_data(regular, file.path(), base, counted, counted_error);
    fclose(regular);
    static uint8_t no_byte;
    FILE *stream = fmemopen(size > 0 ? const_cast<uint8_t *>(data) : &no_byte, size, "r");
    if (stream == nullptr) return "fmemopen failed";
    bool streamed_ok = svmkit::read_data(stream, file.path(), base, streamed, streamed_error);
    fclose(stream);

    if (counted_ok != streamed_ok) return "the two ways of reading disagree on success";
    if (!counted_ok) {
        if (counted_error.empty()) return "failure without a message";
        if (counted_error != streamed_error) return "the two ways of reading disagree on the error";
        return "";
    }
    if (!same_data(counted, streamed)) return "the two ways of reading disagree on the data";
    if (base == svmkit::IndexBase::precomputed) {
        // Runs the precomputed row check over whatever rows the reader accepts.
        svm_parameter param{};
        param.svm_type = C_SVC;
        param.kernel_type = PRECOMPUTED;
        param.cache_size = 1;
        param.eps = 1e-3;
        param.C = 1;
        svm_check_parameter(&counted.problem(), &param);
    }
    return check_rows(counted, base);
}

// Empty when the input passes in both index bases, else what went wrong.
inline std::string check_data_file(const uint8_t *data, size_t size) {
    MemoryFile file(data, size);
    std::string problem = read_both_ways(data, size, file, svmkit::IndexBase::features);
    if (problem.empty()) problem = read_both_ways(data, size, file, svmkit::IndexBase::precomputed);
    return problem;
}

}  // namespace svmkit_fuzz

#endif
