// The model file calls on contexts: errors as values, and a save that
// replaces the destination only when complete (save_model_file).
#include <string>

#include "context.h"
#include "model_file.h"
#include "svm.h"

using svmkit::Call;

extern "C" {

SVMKIT_API svm_model *svm_context_load_model(svm_context *ctx, const char *path) {
    if (ctx == nullptr) return nullptr;
    svm_model *model = nullptr;
    svmkit::run_call(*ctx, &ctx->error, [&](Call &, std::string &message) {
        if (!svmkit::given(path, "path", message)) return false;
        model = svmkit::read_model_file(path, message);
        return model != nullptr;
    });
    return model;
}

SVMKIT_API int svm_context_save_model(svm_context *ctx, const char *path, const svm_model *model) {
    if (ctx == nullptr) return -1;
    bool ok = svmkit::run_call(*ctx, &ctx->error, [&](Call &, std::string &message) {
        if (!svmkit::given(path, "path", message) || !svmkit::given(model, "model", message))
            return false;
        return svmkit::save_model_file(path, model, message) == 0;
    });
    return ok ? 0 : -1;
}

}  // extern "C"
