#include "tasks.h"

#include <algorithm>
#include <numeric>
#include <string>

#include "info.h"
#include "threads.h"

namespace svmkit {

void run_tasks(size_t n, const svm_parameter *param, const std::vector<double> &cost,
               const std::function<void(size_t, const svm_parameter *)> &task) {
    size_t concurrency = in_parallel() ? 1 : std::min<size_t>(thread_count(), n);
    if (concurrency <= 1) {
        for (size_t k = 0; k < n; k++) task(k, param);
        return;
    }
    svm_parameter shared = *param;
    shared.cache_size = param->cache_size / static_cast<double>(concurrency);
    std::vector<size_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return cost[a] > cost[b]; });
    std::vector<std::vector<std::string>> output(n);
    parallel_for(static_cast<int>(n), static_cast<int>(concurrency), [&](int q) {
        size_t k = order[q];
        InfoRecording recording;
        task(k, &shared);
        output[k] = recording.take();
    });
    for (const std::vector<std::string> &pieces : output) info_replay(pieces);
}

}  // namespace svmkit
