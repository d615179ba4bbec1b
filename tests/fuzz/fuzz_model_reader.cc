// libFuzzer target for the model file reader; see model_file_check.h.
#include <cstdio>
#include <cstdlib>

#include "model_file_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string problem = svmkit_fuzz::check_model_file(data, size);
    if (!problem.empty()) {
        fprintf(stderr, "%s\n", problem.c_str());
        abort();
    }
    return 0;
}
