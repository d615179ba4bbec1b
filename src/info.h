// Diagnostic output of the library.
//
// info() formats like printf and writes to standard output, or to the
// callback set with svm_set_info_callback. It never flushes; info_flush()
// flushes standard output after a progress mark. Safe to call from any
// thread; the text of concurrent calls interleaves as the destination allows.
#ifndef SVMKIT_INFO_H
#define SVMKIT_INFO_H

namespace svmkit {

void info(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void info_flush();

}  // namespace svmkit

#endif
