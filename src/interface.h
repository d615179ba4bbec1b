// Validation of parameters, shared by the classic and the context calls.
#ifndef SVMKIT_INTERFACE_H
#define SVMKIT_INTERFACE_H

#include <string>

#include "svm.h"

namespace svmkit {

// Null when the parameters (and the instance weights, when not null) are
// acceptable; else the message: a constant, or detail's text for messages
// that name an instance or a class.
const char *check_parameter(const svm_problem *prob, const svm_parameter *param,
                            const double *weights, std::string &detail);

}  // namespace svmkit

#endif
