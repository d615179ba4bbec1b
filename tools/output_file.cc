#include "output_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "options.h"

namespace svmkit_cli {
namespace {

void remove_and_end(int signal_number) {
    svmkit::remove_replacing_temporaries();
    signal(signal_number, SIG_DFL);
    raise(signal_number);  // delivered on return, with the default action
}

// The write that passed the limit then fails with EFBIG and is reported.
void refuse_growth(int) {}

void install(int signal_number, void (*handler)(int)) {
    struct sigaction old;
    if (sigaction(signal_number, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) return;
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(signal_number, &action, nullptr);
}

}  // namespace

void install_signal_handlers() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    for (int signal_number : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM,
                              SIGVTALRM, SIGPROF, SIGXCPU})
        install(signal_number, remove_and_end);
    install(SIGXFSZ, refuse_growth);
}

void check_standard_streams() {
    if (fcntl(STDIN_FILENO, F_GETFD) < 0 && errno == EBADF) {
        int fd = open("/dev/null", O_RDONLY);
        if (fd > STDIN_FILENO) close(fd);
    }
    if (fcntl(STDOUT_FILENO, F_GETFD) < 0 && errno == EBADF) throw Failure("standard output is closed.");
    if (fcntl(STDERR_FILENO, F_GETFD) < 0 && errno == EBADF) throw Failure("standard error is closed.");
}

OutputFile::OutputFile(const std::string &path) : path_(path) {
    if (path == "-") return;
    install_signal_handlers();
    std::string error;
    if (!file_.open(path, error)) throw Failure(error + ".");
}

FILE *OutputFile::stream() {
    if (path_ == "-") return stdout;
    FILE *stream = file_.stream();
    streamed_ = stream != nullptr;
    if (stream == nullptr) {
        std::string error;
        file_.commit(error);
        throw Failure(error + ".");
    }
    return stream;
}

std::string OutputFile::temporary_name() {
    streamed_ = false;
    return file_.write_path();
}

void flush_standard_output() {
    errno = 0;
    if (fflush(stdout) == 0 && !ferror(stdout)) return;
    throw Failure(std::string("cannot write to standard output") +
                  (errno != 0 ? std::string(": ") + strerror(errno) : std::string()) + ".");
}

void OutputFile::flush() {
    if (path_ == "-" || !streamed_) return;  // commit() checks standard output
    FILE *out = file_.stream();
    if (fflush(out) == 0 && !ferror(out)) return;
    // The stream keeps its error: the commit fails, says why and drops the file.
    std::string error;
    if (!file_.commit(error)) throw Failure(error + ".");
    throw Failure("cannot write " + path_ + ".");
}

void OutputFile::commit() {
    // A write that failed at once (a large one, past a file size limit)
    // left nothing buffered: only its errno, which flushing standard output
    // would clear, says why.
    flush();
    flush_standard_output();
    if (path_ == "-") return;
    std::string error;
    if (!file_.commit(error)) throw Failure(error + ".");
}

}  // namespace svmkit_cli
