#include "replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <vector>

#include "signals_held.h"

namespace svmkit {
namespace {

// The temporary files not yet committed, for remove_replacing_temporaries().
// A slot is free (0), being filled (1) or holds a name (2); the owner is the
// process that created the file, so that a child of fork() removes nothing
// of its parent's.
const int pending_slots = 16;
struct Pending {
    std::atomic<int> state{0};
    pid_t owner = 0;
    char name[PATH_MAX];
};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler reads the slots");
Pending pending[pending_slots];

// -1 when the table is full or the name too long: the file is then only
// removed by its owner's destructor.
int watch(const std::string &name) {
    if (name.size() >= sizeof pending[0].name) return -1;
    for (int i = 0; i < pending_slots; i++) {
        int expected = 0;
        if (pending[i].state.compare_exchange_strong(expected, 1)) {
            memcpy(pending[i].name, name.c_str(), name.size() + 1);
            pending[i].owner = getpid();
            pending[i].state.store(2);
            return i;
        }
    }
    return -1;
}

void unwatch(int &slot) {
    if (slot >= 0) pending[slot].state.store(0);
    slot = -1;
}

// The directory part of path with its final slash ("" for a bare name) and
// the final component.
void split(const std::string &path, std::string &directory, std::string &name) {
    size_t slash = path.rfind('/');
    directory = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    name = slash == std::string::npos ? path : path.substr(slash + 1);
}

// Follows symbolic links in the final component of path; the result names
// no link (it may not exist). False with errno set on a loop or an
// unreadable link.
bool resolve(const std::string &path, std::string &target, struct stat &status, bool &exists) {
    target = path;
    for (int hops = 0;; hops++) {
        if (lstat(target.c_str(), &status) != 0) {
            if (errno != ENOENT) return false;
            exists = false;
            return true;
        }
        if (!S_ISLNK(status.st_mode)) {
            exists = true;
            return true;
        }
        if (hops == 40) {
            errno = ELOOP;
            return false;
        }
        std::vector<char> buffer(static_cast<size_t>(status.st_size > 0 ? status.st_size : PATH_MAX) + 1);
        ssize_t n = readlink(target.c_str(), buffer.data(), buffer.size());
        if (n < 0) return false;
        if (static_cast<size_t>(n) == buffer.size()) {  // grew meanwhile
            errno = ENAMETOOLONG;
            return false;
        }
        std::string link(buffer.data(), static_cast<size_t>(n));
        std::string directory, name;
        split(target, directory, name);
        target = !link.empty() && link[0] == '/' ? link : directory + link;
    }
}

// Creates a new file ".NAME.XXXXXX" beside destination with the permissions
// of a new file; NAME is shortened to keep within the directory's limit.
int create_temporary(const std::string &destination, std::string &temporary) {
    std::string directory, name;
    split(destination, directory, name);
    long name_max = pathconf(directory.empty() ? "." : directory.c_str(), _PC_NAME_MAX);
    if (name_max < 0) name_max = NAME_MAX;
    const size_t decoration = 8;  // the leading dot, the dot and six letters
    if (name_max > static_cast<long>(decoration) && name.size() > name_max - decoration)
        name.resize(static_cast<size_t>(name_max) - decoration);
    static std::atomic<unsigned> counter{0};
    const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    for (int attempt = 0; attempt < 100; attempt++) {
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        unsigned long long mix = static_cast<unsigned long long>(now.tv_nsec) ^
                                 (static_cast<unsigned long long>(getpid()) << 32) ^
                                 (static_cast<unsigned long long>(counter++) * 0x9E3779B97F4A7C15ull);
        std::string suffix;
        for (int i = 0; i < 6; i++) {
            mix = mix * 6364136223846793005ull + 1442695040888963407ull;
            suffix += letters[(mix >> 33) % (sizeof letters - 1)];
        }
        temporary = directory + "." + name + "." + suffix;
        int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

// Gives the temporary file the old file's owner, group and permissions, as
// far as the process may.
bool take_over(int fd, const struct stat &old) {
    if (fchown(fd, old.st_uid, old.st_gid) != 0) (void)!fchown(fd, static_cast<uid_t>(-1), old.st_gid);
    struct stat now;
    if (fstat(fd, &now) != 0) return false;
    mode_t mode = old.st_mode & 07777;
    if (now.st_uid != old.st_uid || now.st_gid != old.st_gid) mode &= ~static_cast<mode_t>(06000);
    return fchmod(fd, mode) == 0;
}

// Whether the directory of destination, whose file has status, lets the
// process rename no other file over it: a directory with the sticky bit
// (as /tmp) lets only the file's owner, the directory's and root do so.
bool rename_refused(const std::string &destination, const struct stat &status) {
    std::string directory, name;
    split(destination, directory, name);
    struct stat parent;
    if (stat(directory.empty() ? "." : directory.c_str(), &parent) != 0) return false;
    uid_t self = geteuid();
    return (parent.st_mode & S_ISVTX) != 0 && self != 0 && status.st_uid != self && parent.st_uid != self;
}

// The standard stream (1 or 2) that is the file of status, or -1.
int standard_stream_of(const struct stat &status) {
    for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
        struct stat stream;
        if (fstat(fd, &stream) == 0 && stream.st_dev == status.st_dev && stream.st_ino == status.st_ino)
            return fd;
    }
    return -1;
}

}  // namespace

ReplacingFile::~ReplacingFile() {
    if (opened_ && !committed_) discard();
}

bool ReplacingFile::fail(int error_number, std::string &error) const {
    error_number_ = error_number;
    error = "cannot write " + path_ + ": " + strerror(error_number);
    return false;
}

void ReplacingFile::discard() {
    if (stream_ != nullptr) fclose(stream_);
    stream_ = nullptr;
    if (mode_ == Mode::temporary && !temporary_.empty()) unlink(temporary_.c_str());
    unwatch(slot_);
}

bool ReplacingFile::open(const std::string &path, std::string &error) {
    if (opened_) return fail(EBUSY, error);
    path_ = path;
    destination_ = path;
    if (path.empty()) return fail(ENOENT, error);
    // stat() follows every link, also those of /proc that name pipes.
    struct stat status;
    bool exists = stat(path.c_str(), &status) == 0;
    if (!exists && errno != ENOENT) return fail(errno, error);
    if (exists && S_ISDIR(status.st_mode)) return fail(EISDIR, error);
    bool regular = exists && S_ISREG(status.st_mode);
    if (exists && !regular) {
        mode_ = Mode::device;
    } else if (regular && (descriptor_ = standard_stream_of(status)) >= 0) {
        mode_ = Mode::descriptor;
    } else if (regular && status.st_nlink > 1) {
        mode_ = Mode::in_place_file;
    } else {
        // The rename needs the name of the final target (a dangling link's
        // target is created).
        struct stat target_status;
        bool target_exists = false;
        if (!resolve(path, destination_, target_status, target_exists)) return fail(errno, error);
        // A link of /proc/PID/fd to an open file without a name (a file
        // deleted since it was opened, a memfd) reads as a name that is not
        // the file's, " (deleted)" appended: such a file is written through
        // the link, in place, rather than a new file made under that name.
        if (regular && !(target_exists && target_status.st_dev == status.st_dev &&
                         target_status.st_ino == status.st_ino)) {
            destination_ = path;
            mode_ = Mode::in_place_file;
        }
        // A file the process may not write is not replaced either, though
        // its directory would take a new file in its place.
        if (regular && mode_ == Mode::temporary && access(destination_.c_str(), W_OK) != 0)
            return fail(errno, error);
        // Another user's writable file in a sticky directory cannot be
        // renamed over: it is written in place.
        if (regular && mode_ == Mode::temporary && rename_refused(destination_, status))
            mode_ = Mode::in_place_file;
    }
    if (mode_ == Mode::temporary) {
        // A signal that came between the file's creation and its watch
        // would leave the file behind: the calling thread holds signals
        // back until the name is watched (the library's own threads block
        // them all, see threads.cc).
        int fd;
        {
            SignalsHeld held;
            fd = create_temporary(destination_, temporary_);
            if (fd >= 0) slot_ = watch(temporary_);
        }
        if (fd < 0) {
            int reason = errno;
            bool replaceable = reason == EACCES || reason == EPERM || reason == EROFS ||
                               reason == ENAMETOOLONG;
            if (!regular || !replaceable) return fail(reason, error);
            mode_ = Mode::in_place_file;  // a writable file in a directory we may not add to
        } else {
            if (regular && !take_over(fd, status)) {
                int reason = errno;
                close(fd);
                unlink(temporary_.c_str());
                unwatch(slot_);
                return fail(reason, error);
            }
            stream_ = fdopen(fd, "w");
            if (stream_ == nullptr) {
                int reason = errno;
                close(fd);
                unlink(temporary_.c_str());
                unwatch(slot_);
                return fail(reason, error);
            }
        }
    }
    if (mode_ != Mode::temporary) {
        temporary_.clear();
        if (mode_ != Mode::descriptor && access(destination_.c_str(), W_OK) != 0) return fail(errno, error);
    }
    opened_ = true;
    return true;
}

FILE *ReplacingFile::stream() {
    if (stream_ != nullptr || !opened_ || committed_ || open_error_ != 0 || mode_ == Mode::temporary)
        return stream_;
    int fd;
    if (mode_ == Mode::descriptor) {
        fflush(descriptor_ == STDOUT_FILENO ? stdout : stderr);  // keep the order of the stream
        fd = fcntl(descriptor_, F_DUPFD_CLOEXEC, 3);
    } else {
        int flags = O_WRONLY | O_CLOEXEC | O_NOCTTY | (mode_ == Mode::in_place_file ? O_TRUNC : 0);
        fd = ::open(destination_.c_str(), flags);
    }
    if (fd >= 0) {
        stream_ = fdopen(fd, "w");
        if (stream_ == nullptr) close(fd);
    }
    if (stream_ == nullptr) open_error_ = errno != 0 ? errno : EIO;
    return stream_;
}

std::string ReplacingFile::write_path() {
    if (stream_ != nullptr) {
        if (fclose(stream_) != 0 && open_error_ == 0) open_error_ = errno;
        stream_ = nullptr;
    }
    named_ = true;
    return mode_ == Mode::temporary ? temporary_ : destination_;
}

bool ReplacingFile::commit(std::string &error) {
    if (!opened_) return fail(EBADF, error);
    if (committed_) return true;
    // A destination written in place that nobody wrote still becomes empty.
    if (mode_ != Mode::temporary && !named_) stream();
    if (stream_ != nullptr) {
        int reason = 0;
        if (fflush(stream_) != 0 || ferror(stream_)) reason = errno != 0 ? errno : EIO;
        if (fclose(stream_) != 0 && reason == 0) reason = errno;
        stream_ = nullptr;
        if (reason != 0 && open_error_ == 0) open_error_ = reason;
    }
    if (open_error_ != 0) {
        discard();
        return fail(open_error_, error);
    }
    if (mode_ == Mode::temporary && rename(temporary_.c_str(), destination_.c_str()) != 0) {
        int reason = errno;
        discard();
        return fail(reason, error);
    }
    unwatch(slot_);
    committed_ = true;
    return true;
}

void remove_replacing_temporaries() {
    pid_t self = getpid();
    for (Pending &p : pending)
        if (p.state.load() == 2 && p.owner == self) unlink(p.name);
}

}  // namespace svmkit
