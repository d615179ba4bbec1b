#include "data_file.h"

#include <locale.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "c_locale.h"
#include "common.h"
#include "number_text.h"
#include "replace_file.h"

namespace svmkit {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool is_token_end(char c) { return c == '\0' || is_blank(c); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

const char *skip_blanks(const char *p) {
    while (is_blank(*p)) ++p;
    return p;
}

// Exact powers of ten: every one up to 1e22 is representable.
const double powers_of_ten[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Plain decimals such as -0.71494607 or 25e-3. When the significant digits
// fit in 53 bits and the power of ten is exact, a single multiplication or
// division rounds correctly, so the result equals strtod's. Returns null for
// anything else, which strtod then reads.
const char *parse_plain_decimal(const char *s, double &value) {
    const char *p = s;
    bool negative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    uint64_t mantissa = 0;
    int digits = 0;
    int exponent = 0;
    bool any_digit = false;
    bool in_fraction = false;
    for (;; ++p) {
        if (*p == '.' && !in_fraction) {
            in_fraction = true;
            continue;
        }
        if (!is_digit(*p)) break;
        any_digit = true;
        if (in_fraction) --exponent;
        if (mantissa == 0 && *p == '0') continue;
        if (++digits > 19) return nullptr;
        mantissa = mantissa * 10 + static_cast<uint64_t>(*p - '0');
    }
    if (!any_digit) return nullptr;
    if (*p == 'e' || *p == 'E') {
        ++p;
        bool negative_exponent = *p == '-';
        if (*p == '-' || *p == '+') ++p;
        if (!is_digit(*p)) return nullptr;
        int e = 0;
        for (; is_digit(*p); ++p)
            if (e < 100000) e = e * 10 + (*p - '0');
        exponent += negative_exponent ? -e : e;
    }
    if (mantissa > (uint64_t{1} << 53)) return nullptr;
    double magnitude = static_cast<double>(mantissa);
    if (mantissa != 0) {
        if (exponent > 22 || exponent < -22) return nullptr;
        magnitude = exponent >= 0 ? magnitude * powers_of_ten[exponent]
                                  : magnitude / powers_of_ten[-exponent];
    }
    value = negative ? -magnitude : magnitude;
    return p;
}

// A token (up to the next blank) quoted for a message, shortened when long.
std::string quoted(const char *p) {
    size_t n = 0;
    while (!is_token_end(p[n])) ++n;
    const size_t limit = 40;
    if (n > limit) return "\"" + std::string(p, limit) + "...\"";
    return "\"" + std::string(p, n) + "\"";
}

std::string number_text(double v) {
    char buffer[32];
    snprintf(buffer, sizeof buffer, "%.17g", v);
    return buffer;
}

// Reads an optionally signed decimal index; false when it is not one or
// does not fit an int.
const char *parse_index(const char *s, int &index) {
    const char *p = s;
    bool negative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    if (!is_digit(*p)) return nullptr;
    long long v = 0;
    for (; is_digit(*p); ++p) {
        v = v * 10 + (*p - '0');
        if (v > INT_MAX) return nullptr;
    }
    index = static_cast<int>(negative ? -v : v);
    return p;
}

// The first colon of the token at p, or the token's end when it has none.
const char *colon_of(const char *p) {
    while (!is_token_end(*p) && *p != ':') ++p;
    return p;
}

struct LineError {
    const char *at;  // where in the line the fault is
    std::string what;
};

}  // namespace

// Data files use the decimal point whatever the process's locale is.
const char *parse_number(const char *s, double &value) {
    const char *end = parse_plain_decimal(s, value);
    if (end != nullptr && is_token_end(*end)) return end;
    char *strtod_end;
    value = strtod_l(s, &strtod_end, c_locale());
    return strtod_end;
}

// Parses lines into a DataSet. One instance per call of add_line.
class DataReader {
public:
    DataReader(DataSet &data, IndexBase base) : data(data), base(base) {}

    void reserve(size_t nodes, size_t lines) {
        data.nodes_.reserve(nodes);
        data.targets_.reserve(lines);
    }

    // Appends the instance of a non-blank line; on a fault, leaves the set
    // unchanged and describes the fault.
    bool add_line(const char *line, LineError &error) {
        size_t first_node = data.nodes_.size();
        if (parse_line(line, error)) {
            data.nodes_.push_back({-1, 0.0});
            return true;
        }
        data.nodes_.resize(first_node);
        data.targets_.resize(instances);
        return false;
    }

    // Builds the problem view once every line is in.
    void finish() {
        // Geometric growth can leave much unused room; counted input cannot.
        if (data.nodes_.capacity() - data.nodes_.size() > data.nodes_.size() / 16)
            data.nodes_.shrink_to_fit();
        data.rows_.clear();
        data.rows_.reserve(instances);
        svm_node *node = data.nodes_.data();
        for (size_t i = 0; i < instances; i++) {
            data.rows_.push_back(node);
            while (node->index != -1) ++node;
            ++node;
        }
        data.problem_.l = static_cast<int>(instances);
        data.problem_.y = data.targets_.data();
        data.problem_.x = data.rows_.data();
    }

    size_t count() const { return instances; }

private:
    DataSet &data;
    IndexBase base;
    size_t instances = 0;

    bool parse_line(const char *line, LineError &error) {
        const char *p = skip_blanks(line);
        double target;
        errno = 0;
        const char *end = parse_number(p, target);
        if (end == p || *end == ':') {
            if (*colon_of(p) == ':') return fail(error, p, "missing target before " + quoted(p));
            return fail(error, p, "bad target " + quoted(p));
        }
        if (errno == ERANGE && std::isinf(target))
            return fail(error, p, "target " + quoted(p) + " is out of range");
        if (!is_token_end(*end))
            return fail(error, end, "trailing garbage " + quoted(end) + " after the target");
        data.targets_.push_back(target);
        int previous = -1;
        for (p = skip_blanks(end); *p != '\0'; p = skip_blanks(p)) {
            svm_node node;
            const char *element = p;
            if (!parse_element(p, node, error)) return false;
            if (!check_index(element, node, previous, error)) return false;
            previous = node.index;
            data.nodes_.push_back(node);
        }
        if (base == IndexBase::precomputed && previous == -1) return missing_serial(p, error);
        if (previous > data.max_index_) data.max_index_ = previous;
        ++instances;
        return true;
    }

    // Reads "<index>:<value>" at p and moves p past it.
    bool parse_element(const char *&p, svm_node &node, LineError &error) {
        const char *colon = colon_of(p);
        if (*colon != ':') return fail(error, p, "missing colon in " + quoted(p));
        const char *end = parse_index(p, node.index);
        if (end != colon) return fail(error, p, "bad index " + quoted(p));
        const char *value = colon + 1;
        if (is_token_end(*value))
            return fail(error, value, "missing value after " + quoted(p));
        errno = 0;
        end = parse_number(value, node.value);
        if (end == value) return fail(error, value, "bad value " + quoted(value));
        if (errno == ERANGE && std::isinf(node.value))
            return fail(error, value, "value " + quoted(value) + " is out of range");
        if (!is_token_end(*end))
            return fail(error, end, "trailing garbage " + quoted(end) + " after the value");
        p = end;
        return true;
    }

    bool check_index(const char *at, const svm_node &node, int previous, LineError &error) {
        if (base == IndexBase::precomputed && previous == -1) return check_serial(at, node, error);
        int index = node.index;
        if (base == IndexBase::features && index < 1)
            return fail(error, at, "index " + std::to_string(index) + " is below the minimum 1");
        if (index <= previous)
            return fail(error, at, "index " + std::to_string(index) +
                                       " is not above the previous index " + std::to_string(previous));
        if (base == IndexBase::precomputed && index != previous + 1)
            return fail(error, at, "index " + std::to_string(index) + " skips " +
                                       std::to_string(previous + 1) +
                                       ": a precomputed kernel row holds every index");
        return true;
    }

    static bool check_serial(const char *at, const svm_node &node, LineError &error) {
        if (node.index != 0) return missing_serial(at, error);
        double serial = node.value;
        if (!is_serial_number(serial))
            return fail(error, at, "serial number " + number_text(serial) + " is not a whole number from 1");
        return true;
    }

    static bool missing_serial(const char *at, LineError &error) {
        return fail(error, at, "missing serial number: a precomputed kernel row starts with 0:<serial number>");
    }

    static bool fail(LineError &error, const char *at, std::string what) {
        error.at = at;
        error.what = std::move(what);
        return false;
    }
};

namespace {

// Counts the nodes and lines of a regular file ahead of parsing, then
// returns to where the stream was. Every element holds one colon and every
// instance one newline, so the counts bound what the parse stores.
bool count_ahead(FILE *in, size_t &colons, size_t &newlines) {
    struct stat st;
    int fd = fileno(in);
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    long start = ftell(in);
    if (start < 0) return false;
    colons = newlines = 0;
    std::vector<char> buffer(1 << 16);
    size_t n;
    while ((n = fread(buffer.data(), 1, buffer.size(), in)) > 0) {
        for (size_t i = 0; i < n; i++) {
            colons += buffer[i] == ':';
            newlines += buffer[i] == '\n';
        }
    }
    clearerr(in);
    return fseek(in, start, SEEK_SET) == 0;
}

bool is_blank_line(const char *line) { return *skip_blanks(line) == '\0'; }

std::string located(const std::string &name, long line, long column, const std::string &what) {
    return name + ":" + std::to_string(line) + ":" + std::to_string(column) + ": " + what;
}

std::string megabytes(uint64_t bytes) { return std::to_string(bytes >> 20) + " MB"; }

// The lines of a stream, each handed out in the reader's own buffer with a
// NUL byte in place of its newline. The buffer holds the unread rest of the
// current chunk; it grows only for a line longer than a chunk, up to the
// line limit.
class LineSource {
public:
    enum Status { line, end, failure };

    LineSource(FILE *in, const InputLimits &limits) : in(in), limits(limits) {
        struct stat st;
        int fd = fileno(in);
        bool regular = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
        bounded = !regular || limits.bound_regular_files;
        if (bounded && regular && limits.max_file_bytes != 0 &&
            static_cast<uint64_t>(st.st_size) > limits.max_file_bytes)
            oversized_ = true;
    }
    ~LineSource() { free(buffer); }
    // A regular file larger than the limit, refused before any reading.
    bool oversized() const { return oversized_; }
    LineSource(const LineSource &) = delete;
    LineSource &operator=(const LineSource &) = delete;

    // The next line and its length (without the newline), or the end, or
    // a failure with its reason in why.
    Status next(char *&text, size_t &length, std::string &why, bool &located_failure) {
        located_failure = true;
        for (;;) {
            char *newline = filled > scan ? static_cast<char *>(memchr(buffer + scan, '\n', filled - scan))
                                          : nullptr;
            if (newline != nullptr) {
                *newline = '\0';
                return hand_out(text, length, static_cast<size_t>(newline - buffer), 1, why);
            }
            scan = filled;
            if (line_too_long(filled - begin)) return too_long(why);
            if (at_eof) {
                if (begin == filled) return end;
                buffer[filled] = '\0';  // the room kept for it
                return hand_out(text, length, filled, 0, why);
            }
            if (!read_more(why, located_failure)) return failure;
        }
    }

private:
    // Reads start small, for the many small inputs, and double up to a
    // chunk of 1 MB as the input goes on.
    static const size_t first_chunk = size_t{1} << 16;
    static const size_t chunk = size_t{1} << 20;

    FILE *in;
    const InputLimits &limits;
    bool bounded = true;
    bool oversized_ = false;
    char *buffer = nullptr;  // capacity + 1 bytes: room for a last NUL
    size_t capacity = 0;
    size_t begin = 0;   // start of the current line
    size_t scan = 0;    // where the search for its newline goes on
    size_t filled = 0;  // bytes in the buffer
    bool at_eof = false;
    uint64_t total = 0;  // bytes read from the stream

    bool line_too_long(size_t length) const {
        return bounded && limits.max_line_bytes != 0 && length > limits.max_line_bytes;
    }

    Status hand_out(char *&text, size_t &length, size_t line_end, size_t newline, std::string &why) {
        text = buffer + begin;
        length = line_end - begin;
        begin = scan = line_end + newline;
        if (line_too_long(length)) return too_long(why);
        return line;
    }

    Status too_long(std::string &why) {
        why = "the line is longer than " + megabytes(limits.max_line_bytes) + limits.line_hint;
        return failure;
    }

    Status too_large(std::string &why, bool &located_failure) {
        why = "the input is larger than " + megabytes(limits.max_file_bytes) + limits.file_hint;
        located_failure = false;
        return failure;
    }

    // Moves the current line to the front, grows the buffer when the line
    // fills it, and reads what fits.
    bool read_more(std::string &why, bool &located_failure) {
        if (begin > 0) {
            memmove(buffer, buffer + begin, filled - begin);
            filled -= begin;
            scan -= begin;
            begin = 0;
        }
        size_t wanted = capacity == 0 ? first_chunk : capacity;
        if (capacity != 0 && capacity < chunk && total >= capacity) wanted = capacity * 2;
        while (wanted - filled < wanted / 2) wanted *= 2;  // room for a long line
        if (wanted != capacity) {
            char *grown = static_cast<char *>(realloc(buffer, wanted + 1));
            if (grown == nullptr) {
                why = "cannot read the line: out of memory";
                return false;
            }
            buffer = grown;
            capacity = wanted;
        }
        size_t n = fread(buffer + filled, 1, capacity - filled, in);
        if (n == 0) {
            if (ferror(in)) {
                why = std::string("read error: ") + strerror(errno);
                return false;
            }
            at_eof = true;
        }
        filled += n;
        total += n;
        if (bounded && limits.max_file_bytes != 0 && total > limits.max_file_bytes) {
            too_large(why, located_failure);
            return false;
        }
        return true;
    }
};

}  // namespace

InputLimits library_limits() {
    InputLimits limits;
    limits.bound_regular_files = false;
    return limits;
}

std::string too_large_message(const std::string &name, const InputLimits &limits) {
    return name + ": the input is larger than " + megabytes(limits.max_file_bytes) + limits.file_hint;
}

namespace {

// A line source's failure: at its line when it has one, else of the input.
std::string source_failure(const std::string &name, long line, const std::string &why,
                           bool at_line) {
    return at_line ? name + ":" + std::to_string(line) + ": " + why : name + ": " + why;
}

}  // namespace

bool read_data(FILE *in, const std::string &name, IndexBase base, DataSet &data,
               std::string &error, const InputLimits &limits) {
    data = DataSet();
    DataReader reader(data, base);
    LineSource source(in, limits);
    if (source.oversized()) {
        error = too_large_message(name, limits);
        return false;
    }
    size_t colons, newlines;
    if (count_ahead(in, colons, newlines)) reader.reserve(colons + newlines + 1, newlines + 1);

    long line_number = 0;
    long first_blank = 0;  // a blank line is only allowed when no data follows
    bool ok = true;
    while (ok) {
        char *line;
        size_t length;
        std::string why;
        bool located_failure;
        LineSource::Status status = source.next(line, length, why, located_failure);
        if (status == LineSource::end) break;
        ++line_number;
        if (status == LineSource::failure) {
            error = source_failure(name, line_number, why, located_failure);
            ok = false;
            break;
        }
        if (length > 0 && line[length - 1] == '\r') line[--length] = '\0';
        const char *nul = static_cast<const char *>(memchr(line, '\0', length));
        if (nul != nullptr) {
            error = located(name, line_number, nul - line + 1, "null character in the line");
            ok = false;
        } else if (is_blank_line(line)) {
            if (first_blank == 0) first_blank = line_number;
        } else if (first_blank != 0) {
            error = located(name, first_blank, 1, "missing target: the line is blank");
            ok = false;
        } else if (reader.count() == static_cast<size_t>(INT_MAX)) {
            error = located(name, line_number, 1, "too many instances for one problem");
            ok = false;
        } else {
            LineError fault;
            if (!reader.add_line(line, fault)) {
                error = located(name, line_number, fault.at - line + 1, fault.what);
                ok = false;
            }
        }
    }
    if (!ok) {
        data = DataSet();
        return false;
    }
    reader.finish();
    return true;
}

bool read_lines(const std::string &path, const InputLimits &limits, std::vector<std::string> &lines,
                std::string &error) {
    lines.clear();
    FILE *in = fopen(path.c_str(), "r");
    if (in == nullptr) {
        error = "cannot open " + path + ": " + strerror(errno);
        return false;
    }
    setvbuf(in, nullptr, _IONBF, 0);
    bool ok = true;
    {
        LineSource source(in, limits);
        if (source.oversized()) {
            error = too_large_message(path, limits);
            ok = false;
        }
        while (ok) {
            char *line;
            size_t length;
            std::string why;
            bool located_failure;
            LineSource::Status status = source.next(line, length, why, located_failure);
            if (status == LineSource::end) break;
            if (status == LineSource::failure) {
                error = source_failure(path, static_cast<long>(lines.size()) + 1, why,
                                       located_failure);
                ok = false;
                break;
            }
            if (length > 0 && line[length - 1] == '\r') --length;
            lines.emplace_back(line, length);
        }
    }
    fclose(in);
    if (!ok) lines.clear();
    return ok;
}

bool read_data_file(const std::string &path, IndexBase base, DataSet &data, std::string &error,
                    const InputLimits &limits) {
    FILE *in = fopen(path.c_str(), "r");
    if (in == nullptr) {
        error = "cannot open " + path + ": " + strerror(errno);
        return false;
    }
    setvbuf(in, nullptr, _IONBF, 0);  // the line source reads in chunks of its own
    bool ok = read_data(in, path, base, data, error, limits);
    fclose(in);
    return ok;
}

namespace {

std::string instance_fault(int i, const std::string &what) {
    return "instance " + std::to_string(i + 1) + ": " + what;
}

// Empty when the reader takes the row back in the given base, else why not;
// the texts are the reader's own for the same faults.
std::string row_fault(const svm_node *row, bool precomputed) {
    if (precomputed) {
        if (row[0].index != 0)
            return "missing serial number: a precomputed kernel row starts with 0:<serial number>";
        double serial = row[0].value;
        if (!is_serial_number(serial))
            return "serial number " + number_text(serial) + " is not a whole number from 1";
    }
    int previous = precomputed ? 0 : -1;
    for (const svm_node *node = precomputed ? row + 1 : row; node->index != -1; ++node) {
        int index = node->index;
        if (!precomputed && index < 1)
            return "index " + std::to_string(index) + " is below the minimum 1";
        if (index <= previous)
            return "index " + std::to_string(index) + " is not above the previous index " +
                   std::to_string(previous);
        if (precomputed && index != previous + 1)
            return "index " + std::to_string(index) + " skips " + std::to_string(previous + 1) +
                   ": a precomputed kernel row holds every index";
        previous = index;
    }
    return "";
}

}  // namespace

// A problem is written in the precomputed base when a row starts at index
// 0, which only that base reads.
std::string problem_fault(const svm_problem &prob) {
    if (prob.l < 0) return "the instance count " + std::to_string(prob.l) + " is negative";
    if (prob.l > 0 && (prob.y == nullptr || prob.x == nullptr)) return "the targets or rows are null";
    bool precomputed = false;
    for (int i = 0; i < prob.l && !precomputed; i++) {
        if (prob.x[i] == nullptr) return instance_fault(i, "the row is null");
        precomputed = prob.x[i][0].index == 0;
    }
    for (int i = 0; i < prob.l; i++) {
        if (prob.x[i] == nullptr) return instance_fault(i, "the row is null");
        std::string fault = row_fault(prob.x[i], precomputed);
        if (!fault.empty()) return instance_fault(i, fault);
    }
    return "";
}

bool write_data(FILE *out, const std::string &name, const svm_problem &prob, std::string &error) {
    std::string fault = problem_fault(prob);
    if (!fault.empty()) {
        error = "cannot write " + name + ": " + fault;
        return false;
    }
    const size_t flush_at = size_t{1} << 20;
    std::string text;
    text.reserve(flush_at + 4096);
    bool ok = true;
    for (int i = 0; i < prob.l && ok; i++) {
        append_general(text, prob.y[i], 17);
        for (const svm_node *node = prob.x[i]; node->index != -1; ++node) {
            text += ' ';
            append_int(text, node->index);
            text += ':';
            append_shortest(text, node->value);
        }
        text += '\n';
        if (text.size() >= flush_at) {
            ok = fwrite(text.data(), 1, text.size(), out) == text.size();
            text.clear();
        }
    }
    if (ok) ok = fwrite(text.data(), 1, text.size(), out) == text.size();
    if (ok) ok = fflush(out) == 0;
    if (!ok) error = "cannot write " + name + ": " + strerror(errno);
    return ok;
}

}  // namespace svmkit
