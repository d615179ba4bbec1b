/*
 * Supplies command-line tools with file checks, data and model loading, terminal output, Ctrl-C
 * handling and result texts. Input limits live in one process-wide object: option parsing writes
 * it, and load_data and load_model consult it, so options have to be applied before anything is
 * loaded. Problems with files leave as exceptions whose text names the path. Console sends
 * messages and a redrawn progress line through one mutex, so that text from several threads does
 * not mix. InterruptScope turns SIGINT into a flag that running code polls.
 */
#include "cli.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace svmkit_cli {
namespace {

// What --max-line-mb and --max-file-mb set; every input is held to them.
svmkit::InputLimits &limits_in_force() {
    static svmkit::InputLimits limits = [] {
        svmkit::InputLimits defaults;
        defaults.line_hint = " (--max-line-mb raises the limit)";
        defaults.file_hint = " (--max-file-mb raises the limit)";
        return defaults;
    }();
    return limits;
}

// The instance counts from 0 and the printed line from 1: instance 0 of a.txt gives "a.txt:1: ".
std::string line_prefix(const std::string &path, int instance) {
    return path + ":" + std::to_string(instance + 1) + ": ";
}

// Counts the nodes before the terminator of index -1; a row without one would be read past its
// end.
int row_length(const svm_node *row) {
    int n = 0;
    while (row[n].index != -1) ++n;
    return n;
}

// What makes two names the same file: a regular file's device and inode,
// or, for an output not made yet, its directory's canonical name and its
// own ("-" for standard output that is not a regular file). Other kinds
// (devices, FIFOs, missing inputs) have no identity: they share with
// nothing.
struct FileIdentity {
    bool known = false;
    dev_t device = 0;
    ino_t inode = 0;
    std::string future_name;  // set for an output that does not exist

    // An unknown identity equals nothing, not even itself. An existing file has an empty
    // future_name, so it never matches an output still to be made, whose device and inode are just
    // zeros.
    bool same_as(const FileIdentity &other) const {
        if (!known || !other.known) return false;
        if (!future_name.empty() || !other.future_name.empty()) return future_name == other.future_name;
        return device == other.device && inode == other.inode;
    }
};

FileIdentity identity_of_status(const struct stat &st) {
    FileIdentity id;
    if (!S_ISREG(st.st_mode)) return id;
    id.known = true;
    id.device = st.st_dev;
    id.inode = st.st_ino;
    return id;
}

FileIdentity identity_of(const std::string &path, bool output) {
    struct stat st;
    if (output && path == "-") {
        // With standard output redirected to a regular file, the descriptor's inode is used, so
        // "-" is also recognised as a file named by path among the inputs.
        if (fstat(STDOUT_FILENO, &st) == 0 && S_ISREG(st.st_mode)) return identity_of_status(st);
        FileIdentity stream;  // a pipe or terminal: the same only as another "-"
        stream.known = true;
        stream.future_name = "-";
        return stream;
    }
    if (stat(path.c_str(), &st) == 0) return identity_of_status(st);
    FileIdentity id;
    struct stat link;
    // errno still belongs to the failed stat here, so it must be tested before lstat runs. When
    // lstat succeeds, the name is a symbolic link whose target is missing, and it stays without
    // identity.
    if (!output || errno != ENOENT || lstat(path.c_str(), &link) == 0) return id;
    size_t slash = path.rfind('/');
    // "model" gives ".", "/model" gives "/" and "out/model" gives "out". Only the directory goes
    // to realpath, because the file itself does not exist yet.
    std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    char *canonical = realpath(directory.c_str(), nullptr);
    if (canonical == nullptr) return id;
    id.known = true;
    // Without a slash, npos + 1 wraps to 0 and the whole path is taken as the name.
    id.future_name = std::string(canonical) + "/" + path.substr(slash + 1);
    free(canonical);
    return id;
}

}  // namespace

// Compares each output with all inputs and with the outputs before it; inputs may repeat among
// themselves. Call it before opening outputs for writing, since truncating one that is also an
// input would already have destroyed the data.
void refuse_shared_files(const std::vector<RunFile> &inputs, const std::vector<RunFile> &outputs) {
    std::vector<std::pair<const RunFile *, FileIdentity>> seen;
    for (const RunFile &input : inputs) seen.emplace_back(&input, identity_of(input.path, false));
    for (const RunFile &output : outputs) {
        FileIdentity id = identity_of(output.path, true);
        for (const auto &other : seen)
            if (id.same_as(other.second))
                throw usage_error(output.role + " " + output.path + " and " + other.first->role + " " +
                                  other.first->path + " are the same file; name another file for " +
                                  output.role + ".");
        seen.emplace_back(&output, id);
    }
}

const std::vector<OptionSpec> &input_limit_specs() {
    // The help strings are static so that the pointers taken from them for the table stay valid as
    // long as the table does.
    static const std::string line_help = "refuse an input line longer than N MB; 0: no limit\n(default " +
                                         std::to_string(svmkit::DEFAULT_MAX_LINE_MB) + ")";
    static const std::string file_help = "refuse an input file larger than N MB; 0: no limit\n(default " +
                                         std::to_string(svmkit::DEFAULT_MAX_FILE_MB) + ")";
    static const std::vector<OptionSpec> specs = {
        {"max-line-mb", 0, "N", line_help.c_str()},
        {"max-file-mb", 0, "N", file_help.c_str()},
    };
    return specs;
}

const svmkit::InputLimits &input_limits() { return limits_in_force(); }

// Returns false for an option that is not a limit, leaving it to the caller. Megabytes become
// bytes by a shift of 20, so 2 gives 2097152; widening to 64 bits first keeps even INT_MAX from
// overflowing. 0 stays 0, which means no limit.
bool apply_input_limit_option(const ParsedOption &option) {
    if (option.is("max-line-mb"))
        limits_in_force().max_line_bytes = static_cast<uint64_t>(int_value(option, 0, INT_MAX)) << 20;
    else if (option.is("max-file-mb"))
        limits_in_force().max_file_bytes = static_cast<uint64_t>(int_value(option, 0, INT_MAX)) << 20;
    else
        return false;
    return true;
}

// Cuts 0..n into contiguous ranges and returns once all have run: n = 10 with 3 parts gives [0,3),
// [3,6) and [6,10). parts must be at least 1; with more parts than items some ranges are empty.
// The body runs on several threads at once, so its calls must not share unguarded state.
void run_split(size_t n, size_t parts, const std::function<void(size_t, size_t)> &body) {
    auto start = [&](size_t k) { return n * k / parts; };
    // Each part writes only its own slot, so no lock is needed. An exception that left a thread's
    // function would end the process, hence the catch in run.
    std::vector<std::exception_ptr> failed(parts);
    auto run = [&](size_t k) {
        try {
            body(start(k), start(k + 1));
        } catch (...) {
            failed[k] = std::current_exception();
        }
    };
    std::vector<std::thread> helpers;
    // The calling thread takes part 0 and also those parts for which no thread could be started,
    // so a shortage of threads costs time but loses no work.
    std::vector<size_t> here{0};
    for (size_t k = 1; k < parts; k++) {
        try {
            helpers.emplace_back(run, k);
        } catch (const std::system_error &) {
            here.push_back(k);
        }
    }
    for (size_t k : here) run(k);
    for (std::thread &helper : helpers) helper.join();
    // Rethrown only after every join, because destroying a joinable thread terminates the program.
    // Of several failures the one of the lowest part wins, whichever happened first.
    for (const std::exception_ptr &e : failed)
        if (e) std::rethrow_exception(e);
}

svmkit::DataSet load_data(const std::string &path, svmkit::IndexBase base, int threads) {
    svmkit::DataSet data;
    std::string error;
    // The lines are parsed on threads of the tool's own, as many as a
    // context of that thread count takes.
    svmkit::ParseThreads parse;
    parse.threads = svm_context_get_threads(new_context(threads).get());
    parse.run = [](int n, const std::function<void(int)> &body) {
        // With as many parts as items each range holds exactly one index, so every k gets a part
        // of its own.
        run_split(static_cast<size_t>(n), static_cast<size_t>(n), [&](size_t first, size_t last) {
            for (size_t k = first; k < last; k++) body(static_cast<int>(k));
        });
    };
    if (!svmkit::read_data_file(path, base, data, error, input_limits(), parse)) throw Failure(error + ".");
    if (data.size() == 0) throw Failure(path + " holds no instances.");
    return data;
}

void check_class_labels(const svmkit::DataSet &data, const std::string &path) {
    for (int i = 0; i < data.size(); i++) {
        double y = data.target(i);
        // Written as a negated condition so that NaN, which fails every comparison, is refused
        // too. Infinity equals its own floor but fails the INT_MAX bound.
        if (!(y == std::floor(y) && std::fabs(y) <= INT_MAX))
            throw Failure(line_prefix(path, i) + "the target " + shortest(y) +
                          " is not a whole number, but classification needs class labels.");
    }
}

// Takes the serial number from the value of each row's first node, dropping any fraction. The
// result is at least 0, and check_kernel_rows uses such a maximum as the index every row has to
// reach.
int max_serial(const svmkit::DataSet &data) {
    int serial = 0;
    for (int i = 0; i < data.size(); i++)
        serial = std::max(serial, static_cast<int>(data.row(i)[0].value));
    return serial;
}

void check_kernel_rows(const svmkit::DataSet &data, const std::string &path, int max_serial) {
    for (int i = 0; i < data.size(); i++) {
        // The first node holds the serial number, so a row with nodes 0, 1 and 2 has length 3 and
        // ends at index 2. Longer rows than needed pass.
        int last = row_length(data.row(i)) - 1;
        if (last < max_serial)
            throw Failure(line_prefix(path, i) + "the kernel row ends at index " +
                          std::to_string(last) + ", but the serial numbers reach " +
                          std::to_string(max_serial) + ".");
    }
}

namespace {

// Refuses a model file that the library would load silently (one it cannot
// read, a directory) or that exceeds the file limit. Only a regular file is
// opened and read here: a pipe or FIFO would lose what the probe reads, and
// a FIFO its writer, before the library opens it.
void probe_model_file(const std::string &path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) throw Failure("cannot open " + path + ": " + strerror(errno) + ".");
    if (S_ISDIR(st.st_mode)) throw Failure("cannot read " + path + ": " + strerror(EISDIR) + ".");
    if (!S_ISREG(st.st_mode)) return;
    FILE *probe = fopen(path.c_str(), "rb");
    if (probe == nullptr) throw Failure("cannot open " + path + ": " + strerror(errno) + ".");
    // fgetc returns EOF both for an empty file and for a read error; ferror tells them apart, so
    // an empty file goes on to the library. errno is saved at once because fstat and fclose may
    // overwrite it.
    bool readable = fgetc(probe) != EOF || !ferror(probe);
    int read_errno = errno;
    bool too_large = fstat(fileno(probe), &st) == 0 && input_limits().max_file_bytes != 0 &&
                     static_cast<uint64_t>(st.st_size) > input_limits().max_file_bytes;
    fclose(probe);
    if (!readable) throw Failure("cannot read " + path + ": " + strerror(read_errno) + ".");
    if (too_large) throw Failure(svmkit::too_large_message(path, input_limits()) + ".");
}

}  // namespace

ModelPtr load_model(const std::string &path) {
    probe_model_file(path);
    ContextPtr ctx = new_context(1);
    ModelPtr model(svm_context_load_model(ctx.get(), path.c_str()));
    if (model == nullptr) {
        std::string complaint = svm_context_error(ctx.get());
        if (complaint.empty()) throw Failure("cannot load the model " + path + ".");
        // A complaint that already starts with the path and a colon is passed on as it is, so that
        // the message does not name the file twice.
        if (complaint.compare(0, path.size() + 1, path + ":") == 0)
            throw Failure("cannot load the model: " + complaint);
        throw Failure("cannot load the model " + path + ": " + complaint);
    }
    return model;
}

ContextPtr new_context(int threads) {
    ContextPtr ctx(svm_context_new());
    if (ctx == nullptr) throw std::bad_alloc();
    svm_context_set_threads(ctx.get(), threads);
    return ctx;
}

Console::Console(bool quiet)
    : quiet_(quiet),
      progress_enabled_(!quiet && isatty(STDERR_FILENO) == 1),
      stdout_is_terminal_(isatty(STDOUT_FILENO) == 1) {}

Console::~Console() { erase_progress(); }

// A message callback whose user pointer must be a living Console. Warnings appear even when quiet,
// on stderr, after stdout is flushed so that the two streams keep their order on a shared
// terminal.
void Console::sink(int level, const char *text, void *console) {
    Console &self = *static_cast<Console *>(console);
    std::lock_guard<std::mutex> lock(self.mutex_);
    if (level == SVM_MESSAGE_WARNING) {
        self.erase_locked();
        fflush(stdout);
        fputs(text, stderr);
        return;
    }
    // The empty text has to return here, since the last character is read below.
    if (self.quiet_ || *text == '\0') return;
    self.erase_locked();
    fputs(text, stdout);
    self.stdout_at_line_start_ = text[strlen(text) - 1] == '\n';
    // Marks of a running solver appear as they come.
    if (self.stdout_is_terminal_) fflush(stdout);
}

void Console::progress(const std::string &text) {
    std::lock_guard<std::mutex> lock(mutex_);
    // When stdout is a terminal too, a carriage return would overwrite an unfinished line of
    // solver output, so progress waits until that line has ended.
    if (!progress_enabled_ || (stdout_is_terminal_ && !stdout_at_line_start_)) return;
    std::string line = "\r" + text;
    // Blanks cover the rest of a longer predecessor: a text of 35 characters after one of 40 gets
    // 5.
    if (text.size() < progress_width_) line.append(progress_width_ - text.size(), ' ');
    fflush(stdout);
    fputs(line.c_str(), stderr);
    fflush(stderr);
    progress_width_ = std::max<size_t>(text.size(), 1);
}

void Console::erase_progress() {
    std::lock_guard<std::mutex> lock(mutex_);
    erase_locked();
}

void Console::error_text(const std::string &text) {
    std::lock_guard<std::mutex> lock(mutex_);
    erase_locked();
    fflush(stdout);
    fputs(text.c_str(), stderr);
}

// The caller must hold mutex_, which is not recursive, so locking it here again would deadlock. A
// width of 0 means no progress line is showing; progress() therefore stores at least 1.
void Console::erase_locked() {
    if (progress_width_ == 0) return;
    fprintf(stderr, "\r%*s\r", static_cast<int>(progress_width_), "");
    fflush(stderr);
    progress_width_ = 0;
}

namespace {

std::string duration_text(double seconds) {
    // Rounds to whole seconds: 59.6 gives "1:00" and 3661 gives "1:01:01". Negative, NaN and huge
    // values become 0, which keeps the cast defined.
    long long s = seconds > 0 && seconds < 1e9 ? static_cast<long long>(seconds + 0.5) : 0;
    char text[32];
    if (s < 3600)
        snprintf(text, sizeof text, "%lld:%02lld", s / 60, s % 60);
    else
        snprintf(text, sizeof text, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
    return text;
}

}  // namespace

std::string progress_text(long long done, long long total, double seconds) {
    std::string text = std::to_string(done) + " of " + std::to_string(total) +
                       " sub-problems done, " + duration_text(seconds) + " elapsed";
    // Assumes the remaining sub-problems take as long on average as the finished ones: 3 of 12
    // done after 30 seconds leaves about 90, shown as "1:30". Nothing is estimated before the
    // first is done, which would divide by zero.
    if (done > 0 && done < total)
        text += ", about " +
                duration_text(seconds * static_cast<double>(total - done) / static_cast<double>(done)) +
                " left";
    return text;
}

namespace {

std::atomic<bool> interrupt_requested{false};
static_assert(ATOMIC_BOOL_LOCK_FREE == 2, "the SIGINT handler needs a lock-free flag");
// There is room for one saved action only, so scopes must not nest: an inner one would replace it
// with on_interrupt's.
struct sigaction interrupt_before;

void on_interrupt(int) { interrupt_requested.store(true); }

}  // namespace

// Clears a request left from an earlier scope, then installs the handler unless SIGINT is ignored,
// which stays so. sa_handler is meaningful only without SA_SIGINFO, hence the flag test before it.
InterruptScope::InterruptScope() {
    interrupt_requested.store(false);
    struct sigaction old;
    if (sigaction(SIGINT, nullptr, &old) != 0 ||
        (!(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_IGN))
        return;
    interrupt_before = old;
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    installed_ = sigaction(SIGINT, &action, nullptr) == 0;
}

InterruptScope::~InterruptScope() {
    if (installed_) sigaction(SIGINT, &interrupt_before, nullptr);
}

bool InterruptScope::requested() { return interrupt_requested.load(); }



// Gives the shortest %g text, from 15 digits up, that reads back as the same double: 0.1 stays
// "0.1", 1/3 takes 16 digits and 0.1 + 0.2 takes 17. NaN never equals itself and needs its own way
// out of the loop.
std::string shortest(double v) {
    char buffer[32];
    int digits = 15;
    if (std::isfinite(v)) {
        // No text of fewer significant digits than the shortest one that
        // reads back as v does so: start the search there. (Finding it
        // costs a fraction of a printf; the search alone spent about a
        // microsecond on a value of 17 digits.)
        char scientific[32];
        std::to_chars_result r = std::to_chars(scientific, scientific + sizeof scientific, v,
                                               std::chars_format::scientific);
        int significant = 0;
        // Counts the mantissa's digits only, stopping at the exponent. to_chars writes no
        // terminating null, so r.ptr marks the end.
        for (const char *p = scientific; p < r.ptr && *p != 'e'; ++p)
            if (*p >= '0' && *p <= '9') significant++;
        digits = std::max(digits, significant);
    }
    for (; digits <= 17; digits++) {
        snprintf(buffer, sizeof buffer, "%.*g", digits, v);
        if (strtod(buffer, nullptr) == v || std::isnan(v)) break;
    }
    return buffer;
}

std::string file_name_of(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// targets must hold as many values as predicted, which must not be empty because the results
// divide by its size. Three hits in four give "accuracy: 75% (3/4)" after the prefix; without a
// prefix the first letter is capitalised.
std::string evaluation(const std::string &prefix, bool regression,
                       const std::vector<double> &predicted, const double *targets) {
    char text[256];
    size_t n = predicted.size();
    auto lead = [&](const char *word) {
        std::string s = prefix + word;
        if (prefix.empty()) s[0] = static_cast<char>(toupper(s[0]));
        return s;
    };
    if (!regression) {
        size_t correct = 0;
        for (size_t i = 0; i < n; i++) correct += predicted[i] == targets[i];
        snprintf(text, sizeof text, "%s: %g%% (%zu/%zu)\n", lead("accuracy").c_str(),
                 100.0 * static_cast<double>(correct) / static_cast<double>(n), correct, n);
        return text;
    }
    double error = 0, sv = 0, sy = 0, svv = 0, syy = 0, svy = 0;
    for (size_t i = 0; i < n; i++) {
        double v = predicted[i], y = targets[i];
        error += (v - y) * (v - y);
        sv += v;
        sy += y;
        svv += v * v;
        syy += y * y;
        svy += v * y;
    }
    double count = static_cast<double>(n);
    // The product of both variances, each scaled by n squared; the squared covariance below
    // carries the same scale, so it cancels. Predictions 1, 2, 3 against targets 2, 4, 6 give 6 *
    // 24 = 144 here and 12 * 12 = 144 above the line, a coefficient of 1. A constant side makes it
    // 0, and the quotient is then discarded for a message.
    double spread = (count * svv - sv * sv) * (count * syy - sy * sy);
    snprintf(text, sizeof text, "%g", error / count);
    std::string result = lead("mean squared error: ") + text + "\n";
    snprintf(text, sizeof text, "%g", (count * svy - sv * sy) * (count * svy - sv * sy) / spread);
    result += lead("squared correlation coefficient: ") +
              (spread > 0 ? text : "undefined, the predictions or the targets are constant") + "\n";
    return result;
}

}  // namespace svmkit_cli
