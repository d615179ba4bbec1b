// The text model file: a header of keyword lines, then "SV" and one line
// per support vector (its coefficients, then its elements).
//
// read_model_file checks everything the model relies on (keyword order and
// repetition, the kernel's parameters, counts against nr_class, number
// syntax, the support-vector lines against total_sv and nr_sv, indices
// ascending from 1 or, in a precomputed-kernel model, the 0:serial node)
// and reports the first fault as one line, "FILE:LINE: what was wrong.".
// It never prints. A line end is LF, CRLF or a lone CR.
//
// write_model and save_model_file refuse, before writing anything or
// touching the destination, a model that the reader would not read back:
// one without a class, with an svm or kernel type that has no name, or
// with support vectors whose indices do not ascend from 1.
//
// The classic svm_load_model and svm_save_model are written on these.
#ifndef SVMKIT_MODEL_FILE_H
#define SVMKIT_MODEL_FILE_H

#include <cstdio>
#include <string>

#include "svm.h"

namespace svmkit {

// The model in the file at path, or null with the reason in error. Inputs
// that are not regular files are bounded as the data reader's library
// limits bound them.
svm_model *read_model_file(const char *path, std::string &error);

// Writes the model's text to fp, in the "C" locale; false with the reason
// in error when the model cannot be written or a write fails.
bool write_model(FILE *fp, const svm_model *model, std::string &error);

// Saves the model's text, in the "C" locale, to path through a
// ReplacingFile (replace_file.h): beside the destination and renamed over
// it when complete, so that a failed save leaves an existing file as it
// was. 0 on success; else the errno value of the failure (EINVAL for a
// model that cannot be written) and error "cannot write PATH: REASON".
// Throws std::bad_alloc when memory runs out.
int save_model_file(const char *path, const svm_model *model, std::string &error);

// Empty when write_model and save_model_file would accept the model, else
// the reason.
std::string unwritable_model(const svm_model *model);

}  // namespace svmkit

#endif
