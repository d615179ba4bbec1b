#include "output_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "options.h"

namespace svmkit_cli {
namespace {

// Temporary files to remove when a signal ends the process.
const int max_pending = 4;
char pending[max_pending][4096];
volatile sig_atomic_t pending_used[max_pending];

void remove_pending(int signal_number) {
    for (int i = 0; i < max_pending; i++)
        if (pending_used[i]) unlink(pending[i]);
    signal(signal_number, SIG_DFL);
    raise(signal_number);
}

void watch(const std::string &temporary) {
    static bool installed = false;
    if (!installed) {
        for (int signal_number : {SIGHUP, SIGINT, SIGTERM}) signal(signal_number, remove_pending);
        installed = true;
    }
    for (int i = 0; i < max_pending; i++)
        if (!pending_used[i] && temporary.size() < sizeof pending[i]) {
            memcpy(pending[i], temporary.c_str(), temporary.size() + 1);
            pending_used[i] = 1;
            return;
        }
}

void unwatch(const std::string &temporary) {
    for (int i = 0; i < max_pending; i++)
        if (pending_used[i] && temporary == pending[i]) pending_used[i] = 0;
}

std::string directory_of(const std::string &path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

OutputFile::OutputFile(const std::string &path) : path_(path) {
    if (path == "-") {
        stream_ = stdout;
        return;
    }
    std::string name = directory_of(path) + "/." + path.substr(path.rfind('/') + 1) + ".XXXXXX";
    std::vector<char> pattern(name.begin(), name.end());
    pattern.push_back('\0');
    int fd = mkstemp(pattern.data());
    if (fd < 0) fail(errno);
    temporary_ = pattern.data();
    watch(temporary_);
    // mkstemp makes the file private; give it the permissions of a new file.
    mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    stream_ = fdopen(fd, "w");
    if (stream_ == nullptr) {
        int error_number = errno;
        close(fd);
        unlink(temporary_.c_str());
        unwatch(temporary_);
        fail(error_number);
    }
}

OutputFile::~OutputFile() {
    if (committed_ || path_ == "-") return;
    if (stream_ != nullptr) fclose(stream_);
    if (!temporary_.empty()) {
        unlink(temporary_.c_str());
        unwatch(temporary_);
    }
}

std::string OutputFile::temporary_name() {
    if (stream_ != nullptr && stream_ != stdout) {
        fclose(stream_);
        stream_ = nullptr;
    }
    return temporary_;
}

void OutputFile::commit() {
    if (path_ == "-") {
        if (fflush(stdout) != 0 || ferror(stdout)) throw Failure("cannot write to standard output.");
        committed_ = true;
        return;
    }
    if (stream_ != nullptr) {
        bool failed = ferror(stream_) != 0;
        int error_number = errno;
        int closed = fclose(stream_);
        stream_ = nullptr;
        if (failed || closed != 0) fail(failed ? error_number : errno);
    }
    if (rename(temporary_.c_str(), path_.c_str()) != 0) fail(errno);
    unwatch(temporary_);
    committed_ = true;
}

void OutputFile::fail(int error_number) {
    throw Failure("cannot write " + path_ + ": " + strerror(error_number) + ".");
}

}  // namespace svmkit_cli
