#include "data_file.h"

#include <locale.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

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
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
    char *strtod_end;
    value = strtod_l(s, &strtod_end, c_locale);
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
        if (!(serial >= 1 && serial <= INT_MAX && serial == std::floor(serial)))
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
    std::vector<char> buffer(1 << 20);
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

}  // namespace

bool read_data(FILE *in, const std::string &name, IndexBase base, DataSet &data,
               std::string &error) {
    data = DataSet();
    DataReader reader(data, base);
    size_t colons, newlines;
    if (count_ahead(in, colons, newlines)) reader.reserve(colons + newlines + 1, newlines + 1);

    char *line = nullptr;
    size_t capacity = 0;
    ssize_t length;
    long line_number = 0;
    long first_blank = 0;  // a blank line is only allowed when no data follows
    bool ok = true;
    while (ok && (length = getline(&line, &capacity, in)) != -1) {
        ++line_number;
        if (length > 0 && line[length - 1] == '\n') line[--length] = '\0';
        if (length > 0 && line[length - 1] == '\r') line[--length] = '\0';
        size_t text_length = strlen(line);
        if (text_length != static_cast<size_t>(length)) {
            error = located(name, line_number, static_cast<long>(text_length) + 1, "null character in the line");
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
    free(line);
    if (ok && ferror(in)) {
        error = name + ": read error: " + strerror(errno);
        ok = false;
    }
    if (!ok) {
        data = DataSet();
        return false;
    }
    reader.finish();
    return true;
}

bool read_data_file(const std::string &path, IndexBase base, DataSet &data, std::string &error) {
    FILE *in = fopen(path.c_str(), "r");
    if (in == nullptr) {
        error = "cannot open " + path + ": " + strerror(errno);
        return false;
    }
    setvbuf(in, nullptr, _IOFBF, 1 << 20);
    bool ok = read_data(in, path, base, data, error);
    fclose(in);
    return ok;
}

}  // namespace svmkit
