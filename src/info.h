// Messages of the library.
//
// info() formats like printf and sends the text to the current call's
// context (see context.h): for the classic functions, standard output or
// the callback set with svm_set_info_callback; for a context, its sink.
// warning() does the same at the warning level (standard error by
// default). Neither flushes; info_flush() flushes standard output after a
// progress mark. Safe to call from any thread.
#ifndef SVMKIT_INFO_H
#define SVMKIT_INFO_H

#include <string>
#include <vector>

namespace svmkit {

struct Message {
    int level;  // SVM_MESSAGE_INFO or SVM_MESSAGE_WARNING
    std::string text;
};

void info(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void warning(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void info_flush();

// Output of work that runs in parallel is held back and printed afterwards
// in the order a serial run prints it. While an InfoRecording is alive on a
// thread, messages on that thread are kept instead of printed.
class InfoRecording {
public:
    InfoRecording();
    ~InfoRecording();
    InfoRecording(const InfoRecording &) = delete;
    InfoRecording &operator=(const InfoRecording &) = delete;

    // Stops recording and hands over the messages in the order they came.
    std::vector<Message> take();

private:
    std::vector<Message> pieces;
    InfoRecording *outer;
    bool recording;
    void stop();
    friend void emit_message(int level, std::string text);
};

// Sends a message as info() or warning() would.
void emit_message(int level, std::string text);

// Sends recorded messages, one call per message, and flushes.
void info_replay(const std::vector<Message> &pieces);

}  // namespace svmkit

#endif
