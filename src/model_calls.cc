// The model file calls on contexts: errors as values, and a save that
// replaces the destination only when complete.
#include <cerrno>
#include <cstring>
#include <string>

#include "context.h"
#include "model_file.h"
#include "replace_file.h"
#include "svm.h"

using svmkit::Call;

extern "C" {

SVMKIT_API svm_model *svm_context_load_model(svm_context *ctx, const char *path) {
    if (ctx == nullptr) return nullptr;
    svm_model *model = nullptr;
    svmkit::run_call(*ctx, &ctx->error, [&](Call &, std::string &message) {
        if (path == nullptr) {
            message = "path is null";
            return false;
        }
        model = svmkit::read_model_file(path, message);
        return model != nullptr;
    });
    return model;
}

SVMKIT_API int svm_context_save_model(svm_context *ctx, const char *path, const svm_model *model) {
    if (ctx == nullptr) return -1;
    bool ok = svmkit::run_call(*ctx, &ctx->error, [&](Call &, std::string &message) {
        if (path == nullptr || model == nullptr) {
            message = path == nullptr ? "path is null" : "model is null";
            return false;
        }
        // Every failure reads "cannot write PATH: REASON", as the file's own.
        std::string prefix = std::string("cannot write ") + path + ": ";
        // refused before the destination is touched
        std::string fault = svmkit::unwritable_model(model);
        if (!fault.empty()) {
            message = prefix + fault;
            return false;
        }
        svmkit::ReplacingFile out;
        if (!out.open(path, message)) return false;
        FILE *fp = out.stream();
        if (fp == nullptr) {
            if (out.commit(message)) message = prefix + strerror(EIO);
            return false;
        }
        if (!svmkit::write_model(fp, model, message)) {
            message = prefix + strerror(errno);
            return false;
        }
        return out.commit(message);
    });
    return ok ? 0 : -1;
}

}  // extern "C"
