// Output files that appear only when complete.
//
// A regular destination (new or existing) is written to a temporary file
// beside it, ".NAME.XXXXXX" (NAME shortened when the directory's name limit
// requires), which commit() renames over it: a failed or interrupted write
// leaves the old file as it was. The replacement keeps the old file's
// permission bits, and its owner and group where the process may set them
// (set-user-ID and set-group-ID bits are dropped when it may not). A file
// that the process may not write is not replaced: open() fails, as opening
// it for writing would.
//
// Some destinations cannot be replaced that way, and are written in place
// instead; such a write is not atomic, and a failure in the middle leaves
// the destination truncated or partly written:
//   - a destination that exists and is not a regular file (a character or
//     block device, a FIFO): written straight to it, never replaced;
//   - a regular file that is the standard output or standard error of the
//     process (as through /dev/stdout): written through that descriptor;
//   - a regular file with more than one hard link, so that every name
//     keeps seeing the same file;
//   - an open file named through /proc/PID/fd (or /dev/fd) that no name
//     reaches any more (deleted since it was opened, a memfd), whose link
//     reads as "NAME (deleted)";
//   - an existing writable file whose directory does not accept the
//     temporary file (a read-only directory), or whose temporary name is
//     still too long for the file system;
//   - another user's writable file in a directory with the sticky bit (as
//     /tmp), where only its owner may rename a file over it.
// A symbolic link is followed to its final target, and the target is
// written or replaced by these rules; the link stays a link.
//
// The temporary file is removed by the destructor unless committed, and by
// remove_replacing_temporaries() (for signal handlers). A process killed by
// a signal it cannot catch (SIGKILL) leaves the hidden temporary file.
//
// Every failure is reported as one line of text, "cannot write PATH:
// REASON", without a final period; nothing is printed.
#ifndef SVMKIT_REPLACE_FILE_H
#define SVMKIT_REPLACE_FILE_H

#include <cstdio>
#include <string>

namespace svmkit {

class ReplacingFile {
public:
    ReplacingFile() = default;
    ~ReplacingFile();  // removes the temporary file unless committed
    ReplacingFile(const ReplacingFile &) = delete;
    ReplacingFile &operator=(const ReplacingFile &) = delete;

    // Prepares to write path: creates the temporary file, or checks that a
    // destination written in place accepts writing (a FIFO is opened only
    // by stream(), which waits for a reader). False with error set when the
    // destination cannot be written (a directory, a missing directory, no
    // permission).
    bool open(const std::string &path, std::string &error);

    // The stream to write. A destination written in place is opened (and a
    // regular one truncated) at the first call; null when that fails, and
    // commit() then says why.
    FILE *stream();

    // For writers that open the file by name themselves: closes the stream
    // (if opened) and returns the name to write before commit(): the
    // temporary file, or the destination itself when it is written in
    // place.
    std::string write_path();

    // True when the destination is written in place (see above).
    bool in_place() const { return mode_ != Mode::temporary; }

    // The errno value of the last failure that open() or commit() reported.
    int error_number() const { return error_number_; }

    // Puts the finished file in place; false with error set when anything
    // written did not reach the file (the temporary file is then removed
    // and the destination left as it was).
    bool commit(std::string &error);

private:
    enum class Mode { temporary, in_place_file, device, descriptor };

    std::string path_;         // as given, for messages
    std::string destination_;  // the final target of symbolic links
    std::string temporary_;
    Mode mode_ = Mode::temporary;
    int descriptor_ = -1;      // Mode::descriptor: the standard stream
    FILE *stream_ = nullptr;
    int open_error_ = 0;       // errno of a failed lazy open
    mutable int error_number_ = 0;  // errno of the failure last reported
    int slot_ = -1;            // entry in the table of pending temporaries
    bool opened_ = false, committed_ = false;
    bool named_ = false;       // write_path() was used

    bool fail(int error_number, std::string &error) const;
    void discard();
};

// Unlinks the temporary file of every ReplacingFile of this process that is
// not yet committed. Async-signal-safe: for signal handlers, which then end
// the process.
void remove_replacing_temporaries();

}  // namespace svmkit

#endif
