// Throughput of the data file reader, on one thread and on all, on the
// 60000 Fashion-MNIST training images written in the sparse text format
// (the file is made once, at the path given as first argument, default
// /tmp/fashion-mnist-train.txt).
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "data_file.h"
#include "fashion_mnist.h"
#include "threads.h"

int main(int argc, char **argv) {
    std::string path = argc > 1 ? argv[1] : "/tmp/fashion-mnist-train.txt";
    struct stat info;
    if (stat(path.c_str(), &info) != 0) {
        bench::write_sparse_text(bench::load_fashion_mnist("train", 0, 60000), path);
        stat(path.c_str(), &info);
    }
    double megabytes = info.st_size / 1e6;
    // The reader on one thread, then on all the processors' (the library's
    // pool, as svm_read_problem takes it): the best of 3 reads each.
    int all = svmkit::thread_count();
    double best[2] = {1e300, 1e300};
    size_t nodes = 0;
    for (int which = 0; which < 2; which++) {
        svmkit::ParseThreads threads;
        threads.threads = which == 0 ? 1 : all;
        threads.run = [](int n, const std::function<void(int)> &body) { svmkit::parallel_for(n, n, body); };
        for (int run = 0; run < 3; run++) {
            svmkit::DataSet data;
            std::string error;
            auto start = std::chrono::steady_clock::now();
            if (!svmkit::read_data_file(path, svmkit::IndexBase::features, data, error, svmkit::InputLimits(),
                                        threads)) {
                fprintf(stderr, "%s\n", error.c_str());
                return 1;
            }
            double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            if (seconds < best[which]) best[which] = seconds;
            nodes = data.node_count();
        }
    }
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    printf("load %s: %.1f MB; 1 thread %.3f s = %.0f MB/s; %d threads %.3f s = %.0f MB/s (%.2fx); "
           "%zu nodes (%.1f MB), peak memory %.1f MB\n",
           path.c_str(), megabytes, best[0], megabytes / best[0], all, best[1], megabytes / best[1],
           best[0] / best[1], nodes, nodes * sizeof(svm_node) / 1e6, usage.ru_maxrss / 1024.0);
    return 0;
}
