// The tool's output files: "-" for standard output, any other name through
// svmkit::ReplacingFile (src/replace_file.h), which says how each kind of
// destination is written. Failures become Failure exceptions, and signals
// that end the process remove the temporary files first.
#ifndef SVMKIT_TOOLS_OUTPUT_FILE_H
#define SVMKIT_TOOLS_OUTPUT_FILE_H

#include <cstdio>
#include <string>

#include "replace_file.h"

namespace svmkit_cli {

// Installs, once, the handlers that remove uncommitted temporary files on
// SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM,
// SIGVTALRM, SIGPROF and SIGXCPU before the signal ends the process as it
// would have, and that turn SIGXFSZ (a file size limit) into a write error.
// A signal whose disposition was "ignore" (nohup, a job started with
// SIGINT ignored) stays ignored. OutputFile calls it.
void install_signal_handlers();

// Fails unless standard output and standard error are open, so that a run
// that could not report replaces nothing, and keeps a closed standard input
// from being taken by an output file.
void check_standard_streams();

// Flushes standard output; throws Failure with the reason when it fails.
void flush_standard_output();

class OutputFile {
public:
    // "-" stands for standard output, which is written directly. Throws
    // Failure when the destination cannot be written.
    explicit OutputFile(const std::string &path);
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;

    FILE *stream();
    const std::string &path() const { return path_; }

    // For writers that open the file by name: closes the stream and returns
    // the name to write before commit().
    std::string temporary_name();

    // Writes out what is buffered to the stream, if stream() opened it;
    // throws Failure, and drops the temporary file, when anything written
    // so far did not reach it. A run that writes several files flushes each
    // before it commits any, so that one failing replaces none.
    void flush();

    // Puts the finished file in place. The file's own stream is flushed
    // first, so that a failure gives the reason of its write, then standard
    // output: when either fails, nothing is replaced. Throws Failure when
    // anything written did not reach its file.
    void commit();

private:
    std::string path_;
    svmkit::ReplacingFile file_;
    bool streamed_ = false;  // stream() gave the stream, which write_path() did not close
};

}  // namespace svmkit_cli

#endif
