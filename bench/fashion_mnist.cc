/*
 * Unpacks gzip'd image and label files into memory, turns the kept images into sparse rows and can
 * write such rows as text. The rows share one growing node array, so loading records offsets, and
 * finish() turns them into pointers once the array is complete.
 */
#include "fashion_mnist.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace bench {
namespace {

std::vector<unsigned char> read_gzip(const std::string &path) {
    gzFile file = gzopen(path.c_str(), "rb");
    if (file == nullptr) throw std::runtime_error("cannot open " + path);
    std::vector<unsigned char> data;
    unsigned char buffer[1 << 16];
    int n;
    while ((n = gzread(file, buffer, sizeof buffer)) > 0) data.insert(data.end(), buffer, buffer + n);
    gzclose(file);
    // gzread gives 0 at the end and a negative count on an error, so n still tells them apart
    // after closing.
    if (n < 0) throw std::runtime_error("cannot read " + path);
    return data;
}

unsigned read_be32(const std::vector<unsigned char> &d, size_t at) {
    // Unsigned casts keep a top byte of 128 or more from overflowing a signed int. Bytes 0, 0, 1,
    // 2 give 258.
    return (unsigned(d[at]) << 24) | (unsigned(d[at + 1]) << 16) | (unsigned(d[at + 2]) << 8) |
           unsigned(d[at + 3]);
}

}  // namespace

// Call again after changing y, nodes or start: growth can move the arrays that x and prob point
// into.
void SparseSet::finish() {
    x.clear();
    for (size_t s : start) x.push_back(&nodes[s]);
    prob.l = static_cast<int>(y.size());
    prob.y = y.data();
    prob.x = x.data();
}

SparseSet load_fashion_mnist(const std::string &split, int first, int count,
                             const std::vector<int> &keep) {
    std::string dir = FASHION_MNIST_DIR;
    std::vector<unsigned char> images = read_gzip(dir + "/" + split + "-images-idx3-ubyte.gz");
    std::vector<unsigned char> labels = read_gzip(dir + "/" + split + "-labels-idx1-ubyte.gz");
    if (images.size() < 16 || read_be32(images, 0) != 2051 || read_be32(labels, 0) != 2049)
        throw std::runtime_error("unexpected IDX header in " + split);
    int n = static_cast<int>(read_be32(images, 4));
    int pixels = static_cast<int>(read_be32(images, 8) * read_be32(images, 12));
    int last = std::min(n, first + count);

    SparseSet set;
    for (int i = first; i < last; i++) {
        int label = labels[8 + i];
        if (!keep.empty() && std::find(keep.begin(), keep.end(), label) == keep.end()) continue;
        set.y.push_back(label);
        set.start.push_back(set.nodes.size());
        const unsigned char *image = &images[16 + static_cast<size_t>(i) * pixels];
        // Indices start at 1: a first pixel of 51 becomes {1, 0.2}. A blank image keeps just its
        // -1 terminator.
        for (int p = 0; p < pixels; p++)
            if (image[p] != 0) set.nodes.push_back({p + 1, image[p] / 255.0});
        set.nodes.push_back({-1, 0});
    }
    set.finish();
    return set;
}

void write_sparse_text(const SparseSet &set, const std::string &path) {
    FILE *fp = fopen(path.c_str(), "w");
    if (fp == nullptr) throw std::runtime_error("cannot write " + path);
    for (int i = 0; i < set.prob.l; i++) {
        fprintf(fp, "%g", set.y[i]);
        for (const svm_node *p = set.prob.x[i]; p->index != -1; p++)
            fprintf(fp, " %d:%.8g", p->index, p->value);
        fprintf(fp, "\n");
    }
    // Buffered text may reach the disk only here, so a late write error shows up in this result.
    if (fclose(fp) != 0) throw std::runtime_error("cannot write " + path);
}

}  // namespace bench
