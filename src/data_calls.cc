// The C interface's data file calls: svm_read_problem, svm_write_problem
// and svm_free_problem, written on the reader and writer of data_file.h.
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <type_traits>

#include "common.h"
#include "data_file.h"
#include "replace_file.h"
#include "threads.h"

namespace {

void copy_error(const std::string &message, char *error, size_t error_size) {
    if (error == nullptr || error_size == 0) return;
    size_t n = message.size() < error_size - 1 ? message.size() : error_size - 1;
    memcpy(error, message.data(), n);
    error[n] = '\0';
}

// What svm_read_problem hands out: the problem record first, so that its
// address is the holder's, and the set whose arrays it points into.
struct OwnedProblem {
    svm_problem problem;
    svmkit::DataSet data;
};
static_assert(std::is_standard_layout<OwnedProblem>::value,
              "svm_free_problem converts the record's address back to its holder");

}  // namespace

extern "C" SVMKIT_API svm_problem *svm_read_problem(const char *path, int precomputed, char *error,
                                                    size_t error_size) {
    copy_error("", error, error_size);
    if (path == nullptr) {
        copy_error("svm_read_problem: the path is null", error, error_size);
        return nullptr;
    }
    try {
        std::unique_ptr<OwnedProblem> owned(new OwnedProblem());
        std::string message;
        svmkit::IndexBase base =
            precomputed ? svmkit::IndexBase::precomputed : svmkit::IndexBase::features;
        // The lines are parsed on the library's threads.
        svmkit::ParseThreads threads;
        threads.threads = svmkit::thread_count();
        threads.run = [](int n, const std::function<void(int)> &body) { svmkit::parallel_for(n, n, body); };
        if (!svmkit::read_data_file(path, base, owned->data, message, svmkit::library_limits(), threads)) {
            copy_error(message, error, error_size);
            return nullptr;
        }
        owned->problem = owned->data.problem();
        return &owned.release()->problem;
    } catch (const std::bad_alloc &) {
        copy_error("out of memory", error, error_size);
        return nullptr;
    }
}

extern "C" SVMKIT_API int svm_write_problem(const char *path, const svm_problem *prob, char *error,
                                            size_t error_size) {
    copy_error("", error, error_size);
    if (path == nullptr || prob == nullptr) {
        copy_error("svm_write_problem: the path or the problem is null", error, error_size);
        return -1;
    }
    try {
        std::string message;
        // Checked before the file is opened, so that a refused problem
        // leaves an existing file as it was.
        std::string fault = svmkit::problem_fault(*prob);
        if (!fault.empty()) {
            copy_error(std::string("cannot write ") + path + ": " + fault, error, error_size);
            return -1;
        }
        svmkit::ReplacingFile file;
        bool ok = file.open(path, message);
        FILE *out = ok ? file.stream() : nullptr;
        // A stream that failed to open leaves its reason to commit().
        if (out != nullptr) ok = svmkit::write_data(out, path, *prob, message);
        if (ok) ok = file.commit(message);
        if (!ok) copy_error(message, error, error_size);
        return ok ? 0 : -1;
    } catch (const std::bad_alloc &) {
        copy_error("out of memory", error, error_size);
        return -1;
    }
}

extern "C" SVMKIT_API void svm_free_problem(svm_problem *prob) {
    delete reinterpret_cast<OwnedProblem *>(prob);
}
