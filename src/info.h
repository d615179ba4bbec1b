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

// Output of work that runs in parallel is held back and replayed in the
// order a serial run prints it. While an InfoRecording is alive on a thread,
// info() on that thread appends to it instead of printing; replay() then
// prints the pieces, in order, as info() would have.
class InfoRecording {
public:
    InfoRecording();
    ~InfoRecording();
    InfoRecording(const InfoRecording &) = delete;
    InfoRecording &operator=(const InfoRecording &) = delete;

    // Stops recording (when still recording) and prints what was kept.
    void replay();

    std::vector<std::string> pieces;

private:
    InfoRecording *outer;
    bool recording;
    void stop();
};

}  // namespace svmkit

#endif
