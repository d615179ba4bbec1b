// Diagnostic output of the library.
//
// info() formats like printf and writes to standard output, or to the
// callback set with svm_set_info_callback. It never flushes; info_flush()
// flushes standard output after a progress mark. Safe to call from any
// thread; the text of concurrent calls interleaves as the destination allows.
#ifndef SVMKIT_INFO_H
#define SVMKIT_INFO_H

#include <string>
#include <vector>

namespace svmkit {

void info(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void info_flush();

// Output of work that runs in parallel is held back and printed afterwards
// in the order a serial run prints it. While an InfoRecording is alive on a
// thread, info() on that thread keeps its text instead of printing it.
class InfoRecording {
public:
    InfoRecording();
    ~InfoRecording();
    InfoRecording(const InfoRecording &) = delete;
    InfoRecording &operator=(const InfoRecording &) = delete;

    // Stops recording and hands over the texts in the order they came.
    std::vector<std::string> take();

private:
    std::vector<std::string> pieces;
    InfoRecording *outer;
    bool recording;
    void stop();
    friend void info(const char *fmt, ...);
};

// Prints recorded texts through info(), one call per text, and flushes.
void info_replay(const std::vector<std::string> &pieces);

}  // namespace svmkit

#endif
