// Fashion-MNIST images from the gzip'd IDX files of the dataset-fashion-mnist
// package, as sparse vectors with pixels scaled to [0, 1] (zeros omitted).
#ifndef SVMKIT_BENCH_FASHION_MNIST_H
#define SVMKIT_BENCH_FASHION_MNIST_H

#include <string>
#include <vector>

#include "svm.h"

namespace bench {

struct SparseSet {
    std::vector<double> y;
    std::vector<svm_node> nodes;
    std::vector<size_t> start;
    std::vector<svm_node *> x;
    svm_problem prob{};

    void finish();  // points prob at the nodes
    size_t bytes() const { return nodes.size() * sizeof(svm_node); }
};

const char *const FASHION_MNIST_DIR = "/usr/share/datasets/fashion-mnist";

// Images [first, first + count) of "train" or "t10k", keeping only the
// labels in `keep` (all when empty). Throws std::runtime_error on failure.
SparseSet load_fashion_mnist(const std::string &split, int first, int count,
                             const std::vector<int> &keep = {});

// Writes a set in the sparse text format.
void write_sparse_text(const SparseSet &set, const std::string &path);

}  // namespace bench

#endif
