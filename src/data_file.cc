#include "data_file.h"

#include <locale.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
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

// A token (up to the next blank) quoted for a message, shortened when long,
// its control characters shown as escapes.
std::string quoted(const char *p) {
    size_t n = 0;
    while (!is_token_end(p[n])) ++n;
    const size_t limit = 40;
    if (n > limit) return "\"" + visible_text(p, limit) + "...\"";
    return "\"" + visible_text(p, n) + "\"";
}

std::string number_text(double v) {
    char buffer[32];
    snprintf(buffer, sizeof buffer, "%.17g", v);
    return buffer;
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

std::string visible_text(const char *p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(n);
    for (size_t i = 0; i < n; i++) {
        unsigned char c = static_cast<unsigned char>(p[i]);
        if (c >= 0x20 && c != 0x7f) {
            text += static_cast<char>(c);
        } else if (c == '\n') {
            text += "\\n";
        } else if (c == '\r') {
            text += "\\r";
        } else if (c == '\t') {
            text += "\\t";
        } else {
            text += "\\x";
            text += digits[c >> 4];
            text += digits[c & 15];
        }
    }
    return text;
}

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

// Data files use the decimal point whatever the process's locale is.
const char *parse_number(const char *s, double &value) {
    const char *end = parse_plain_decimal(s, value);
    if (end != nullptr && is_token_end(*end)) return end;
    char *strtod_end;
    value = strtod_l(s, &strtod_end, c_locale());
    return strtod_end;
}

// Parses lines into a DataSet, one instance a line: at once (add_line), or
// kept (keep_line) and parsed on several threads (add_kept), which gives the
// same set and, for the first faulty line, the same fault.
class DataReader {
public:
    DataReader(DataSet &data, IndexBase base) : data(data), base(base) {}

    void reserve(size_t nodes, size_t lines) {
        data.nodes_.reserve(nodes);
        data.targets_.reserve(lines);
    }

    // Appends the instance of a non-blank line of the given length; on a
    // fault, leaves the set unchanged and describes the fault.
    bool add_line(const char *line, size_t length, LineError &error) {
        size_t first_node = data.nodes_.size();
        // An element each of the line's colons at most, and the end.
        size_t room = count_byte(line, length, ':') + 1;
        data.nodes_.resize(first_node + room);
        Nodes nodes{data.nodes_.data() + first_node, room};
        double target;
        int last;
        bool ok = parse_line(line, target, last, error, nodes);
        if (ok && !nodes.fit()) {
            // More elements than colons, which cannot be: read it again
            // with room for them.
            data.nodes_.resize(first_node + nodes.count + 1);
            nodes = Nodes{data.nodes_.data() + first_node, nodes.count + 1};
            ok = parse_line(line, target, last, error, nodes);
        }
        if (ok) {
            nodes.out[nodes.count] = {-1, 0.0};
            data.nodes_.resize(first_node + nodes.count + 1);
            data.targets_.push_back(target);
            data.max_index_ = std::max(data.max_index_, last);
            row_start.push_back(first_node);
            ++instances;
            return true;
        }
        data.nodes_.resize(first_node);
        return false;
    }

    // Keeps a copy of a non-blank line of the given number for add_kept.
    void keep_line(const char *line, size_t length, long number) {
        kept.start.push_back(kept.text.size());
        kept.number.push_back(number);
        kept.node_at.push_back(kept.nodes);
        // A line read whole has an element each of its colons and an end.
        kept.nodes += count_byte(line, length, ':') + 1;
        kept.text.append(line, length);
        kept.text.push_back('\0');
    }

    size_t kept_bytes() const { return kept.text.size(); }

    // Parses the kept lines, on the threads when they are enough text, and
    // appends their instances in line order, as add_line would one after
    // the other; on a fault, sets the first faulty line's number, column
    // and what and leaves the set's instances as they were. The kept lines
    // go.
    bool add_kept(const ParseThreads &threads, long &fault_line, long &fault_column, std::string &what);

    // Instances added, and lines kept.
    size_t count() const { return instances + kept.start.size(); }

    // Builds the problem view once every line is in.
    void finish() {
        // Geometric growth can leave much unused room; counted input cannot.
        if (data.nodes_.capacity() - data.nodes_.size() > data.nodes_.size() / 16)
            data.nodes_.shrink_to_fit();
        data.rows_.clear();
        data.rows_.reserve(instances);
        for (size_t start : row_start) data.rows_.push_back(data.nodes_.data() + start);
        std::vector<size_t>().swap(row_start);
        data.problem_.l = static_cast<int>(instances);
        data.problem_.y = data.targets_.data();
        data.problem_.x = data.rows_.data();
    }

private:
    DataSet &data;
    IndexBase base;
    size_t instances = 0;
    std::vector<size_t> row_start;  // where each instance's nodes start
    struct Kept {
        std::string text;            // the lines, each ended by a NUL
        std::vector<size_t> start;    // where each line starts in text
        std::vector<long> number;     // its line number
        std::vector<size_t> node_at;  // where its nodes go, from the first line's
        size_t nodes = 0;             // the lines' nodes and ends
    } kept;

    // Where a line's nodes go: count of them to out, while room holds them
    // and the line's end.
    struct Nodes {
        svm_node *out;
        size_t room;
        size_t count = 0;
        void put(const svm_node &node) {
            if (count + 1 < room) out[count] = node;
            ++count;
        }
        // Every node and the end were put in the room.
        bool fit() const { return count + 1 <= room; }
    };

    // Reads a non-blank line's target and its nodes, in order; last is the
    // line's last index (-1 without nodes).
    bool parse_line(const char *line, double &target, int &last, LineError &error, Nodes &nodes) const {
        const char *p = skip_blanks(line);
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
        int previous = -1;
        for (p = skip_blanks(end); *p != '\0'; p = skip_blanks(p)) {
            svm_node node;
            const char *element = p;
            if (!parse_element(p, node, error)) return false;
            if (!check_index(element, node, previous, error)) return false;
            previous = node.index;
            nodes.put(node);
        }
        if (base == IndexBase::precomputed && previous == -1) return missing_serial(p, error);
        last = previous;
        return true;
    }

    // Reads "<index>:<value>" at p and moves p past it.
    bool parse_element(const char *&p, svm_node &node, LineError &error) const {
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

    bool check_index(const char *at, const svm_node &node, int previous, LineError &error) const {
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

// Lines are kept for a parse on several threads up to KEPT_BYTES of text
// (about 16 ms of parsing on one thread), shared out from KEPT_SHARED_BYTES
// (4 ms, against the tens of microseconds threads take to start) in pieces
// of about KEPT_PIECE_BYTES.
const size_t KEPT_BYTES = size_t{1} << 22;
const size_t KEPT_SHARED_BYTES = size_t{1} << 20;
const size_t KEPT_PIECE_BYTES = size_t{1} << 16;

// The kept lines' nodes go straight to their places in the set's array:
// each line that reads whole holds as many elements as colons (every
// element holds one, the target none), so its place follows from the
// colons before it. A piece of lines stops at its first fault, and the
// first piece with one holds the first faulty line. Should a line's
// elements not fill its place, the lines are read again one at a time.
bool DataReader::add_kept(const ParseThreads &threads, long &fault_line, long &fault_column,
                          std::string &what) {
    struct Piece {
        int max_index = 0;
        bool failed = false;
        bool uneven = false;
        long line = 0, column = 0;
        std::string what;
    };
    size_t lines = kept.start.size();
    if (lines == 0) return true;
    size_t node_base = data.nodes_.size(), target_base = data.targets_.size();
    data.nodes_.resize(node_base + kept.nodes);
    data.targets_.resize(target_base + lines);
    bool shared = threads.threads > 1 && threads.run && kept.text.size() >= KEPT_SHARED_BYTES;
    size_t count = shared ? std::min(lines, kept.text.size() / KEPT_PIECE_BYTES) : 1;
    std::vector<Piece> pieces(count);
    // Pieces after one that stopped are not needed.
    std::atomic<size_t> first_stop{count};
    auto parse_piece = [&](size_t k) {
        Piece &piece = pieces[k];
        size_t lo = lines * k / count, hi = lines * (k + 1) / count;
        auto stop = [&] {
            size_t seen = first_stop.load();
            while (k < seen && !first_stop.compare_exchange_weak(seen, k)) {
            }
        };
        for (size_t i = lo; i < hi; i++) {
            const char *line = kept.text.data() + kept.start[i];
            size_t room = (i + 1 < lines ? kept.node_at[i + 1] : kept.nodes) - kept.node_at[i];
            Nodes nodes{data.nodes_.data() + node_base + kept.node_at[i], room};
            double target;
            int last;
            LineError error;
            bool ok = parse_line(line, target, last, error, nodes);
            if (!ok) {
                piece.failed = true;
                piece.line = kept.number[i];
                piece.column = error.at - line + 1;
                piece.what = std::move(error.what);
                stop();
                return;
            }
            if (nodes.count + 1 != room) {
                piece.uneven = true;
                stop();
                return;
            }
            nodes.out[nodes.count] = {-1, 0.0};
            data.targets_[target_base + i] = target;
            piece.max_index = std::max(piece.max_index, last);
        }
    };
    if (shared) {
        // Each thread takes the next piece nobody has taken.
        std::atomic<size_t> next{0};
        threads.run(threads.threads, [&](int) {
            for (size_t k; (k = next.fetch_add(1)) < count;)
                if (k < first_stop.load(std::memory_order_relaxed)) parse_piece(k);
        });
    } else {
        parse_piece(0);
    }
    int max_index = data.max_index_;
    bool uneven = false;
    for (Piece &piece : pieces) {
        if (piece.failed || piece.uneven) {
            data.nodes_.resize(node_base);
            data.targets_.resize(target_base);
            uneven = piece.uneven;
            if (uneven) break;
            kept = Kept();
            fault_line = piece.line;
            fault_column = piece.column;
            what = std::move(piece.what);
            return false;
        }
        max_index = std::max(max_index, piece.max_index);
    }
    if (!uneven) {
        data.max_index_ = max_index;
        for (size_t i = 0; i < lines; i++) row_start.push_back(node_base + kept.node_at[i]);
        instances += lines;
        kept = Kept();
        return true;
    }
    Kept again = std::move(kept);
    kept = Kept();
    for (size_t i = 0; i < lines; i++) {
        LineError error;
        const char *line = again.text.data() + again.start[i];
        size_t end = i + 1 < lines ? again.start[i + 1] - 1 : again.text.size() - 1;
        if (!add_line(line, end - again.start[i], error)) {
            fault_line = again.number[i];
            fault_column = error.at - line + 1;
            what = std::move(error.what);
            return false;
        }
    }
    return true;
}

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
        colons += count_byte(buffer.data(), n, ':');
        newlines += count_byte(buffer.data(), n, '\n');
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
               std::string &error, const InputLimits &limits, const ParseThreads &threads) {
    data = DataSet();
    DataReader reader(data, base);
    LineSource source(in, limits);
    if (source.oversized()) {
        error = too_large_message(name, limits);
        return false;
    }
    size_t colons, newlines;
    if (count_ahead(in, colons, newlines)) reader.reserve(colons + newlines + 1, newlines + 1);

    // With threads the lines are kept and parsed a batch at a time; the
    // kept lines come before any line found at fault here, so that a fault
    // among them is the first.
    bool keep = threads.threads > 1 && threads.run;
    auto add_kept = [&] {
        long fault_line, fault_column;
        std::string what;
        if (reader.add_kept(threads, fault_line, fault_column, what)) return true;
        error = located(name, fault_line, fault_column, what);
        return false;
    };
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
        } else if (keep) {
            reader.keep_line(line, length, line_number);
            if (reader.kept_bytes() >= KEPT_BYTES) ok = add_kept();
        } else {
            LineError fault;
            if (!reader.add_line(line, length, fault)) {
                error = located(name, line_number, fault.at - line + 1, fault.what);
                ok = false;
            }
        }
    }
    // A fault among the kept lines comes before the one found here.
    if (keep && !add_kept()) ok = false;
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
                    const InputLimits &limits, const ParseThreads &threads) {
    FILE *in = fopen(path.c_str(), "r");
    if (in == nullptr) {
        error = "cannot open " + path + ": " + strerror(errno);
        return false;
    }
    setvbuf(in, nullptr, _IONBF, 0);  // the line source reads in chunks of its own
    bool ok;
    try {
        ok = read_data(in, path, base, data, error, limits, threads);
    } catch (...) {
        // A lack of memory goes on to the caller, without the stream.
        fclose(in);
        throw;
    }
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
