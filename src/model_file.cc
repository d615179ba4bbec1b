// The text model file; see model_file.h.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include <sys/stat.h>

#include "common.h"
#include "c_locale.h"
#include "data_file.h"
#include "model_file.h"
#include "number_text.h"
#include "replace_file.h"
#include "svm.h"
#include "threads.h"

namespace {

// Largest class count whose pair count k(k-1)/2 fits an int.
const int MAX_NR_CLASS = 65536;

// The pair count of at most MAX_NR_CLASS classes fits an int.
int pair_count(int nr_class) { return static_cast<int>(svmkit::pair_count(nr_class)); }

void write_values(FILE *fp, const char *keyword, const double *values, int n) {
    fprintf(fp, "%s", keyword);
    for (int i = 0; i < n; i++) fprintf(fp, " %g", values[i]);
    fprintf(fp, "\n");
}

void write_values(FILE *fp, const char *keyword, const int *values, int n) {
    fprintf(fp, "%s", keyword);
    for (int i = 0; i < n; i++) fprintf(fp, " %d", values[i]);
    fprintf(fp, "\n");
}

void write_header(FILE *fp, const svm_model *model) {
    const svm_parameter &param = model->param;
    fprintf(fp, "svm_type %s\n", svm_type_table[param.svm_type]);
    fprintf(fp, "kernel_type %s\n", kernel_type_table[param.kernel_type]);
    if (param.kernel_type == POLYNOMIAL) fprintf(fp, "degree %d\n", param.degree);
    if (param.kernel_type == POLYNOMIAL || param.kernel_type == RBF ||
        param.kernel_type == SIGMOID)
        fprintf(fp, "gamma %g\n", param.gamma);
    if (param.kernel_type == POLYNOMIAL || param.kernel_type == SIGMOID)
        fprintf(fp, "coef0 %g\n", param.coef0);

    int nr_class = model->nr_class;
    int nr_pairs = pair_count(nr_class);
    fprintf(fp, "nr_class %d\n", nr_class);
    fprintf(fp, "total_sv %d\n", model->l);
    write_values(fp, "rho", model->rho, nr_pairs);
    if (model->label) write_values(fp, "label", model->label, nr_class);
    if (model->probA) write_values(fp, "probA", model->probA, nr_pairs);
    if (model->probB) write_values(fp, "probB", model->probB, nr_pairs);
    if (model->nSV) write_values(fp, "nr_sv", model->nSV, nr_class);
}

// A precomputed-kernel serial number, truncated toward zero. A loaded model
// may hold one that no int holds; it saturates (NaN to INT_MAX) and so stays
// outside every kernel row, as it was.
int serial_number(double value) {
    if (value >= 2147483647.0 || value != value) return INT_MAX;
    if (value <= -2147483648.0) return INT_MIN;
    return static_cast<int>(value);
}

std::string support_vector_fault(const svm_model *model) {
    if (model->param.kernel_type == PRECOMPUTED) return "";  // only the serial is written
    for (int i = 0; i < model->l; i++) {
        int previous = 0;
        for (const svm_node *p = model->SV[i]; p->index != -1; p++) {
            if (p->index >= 1 && p->index > previous) {
                previous = p->index;
                continue;
            }
            std::string where = "support vector " + std::to_string(i + 1) + ": index " +
                                std::to_string(p->index);
            if (p->index < 1) return where + " is below the minimum 1";
            return where + " is not above the previous index " + std::to_string(previous);
        }
    }
    return "";
}

// The line of support vector i, newline included: what printf's "%.16g "
// of each coefficient and "%d:%.8g " of each node (a precomputed kernel's
// "0:%d " of the serial number, its first node's value) write in the "C"
// locale.
void append_support_vector(std::string &out, const svm_model *model, int i) {
    for (int j = 0; j < model->nr_class - 1; j++) {
        svmkit::append_general(out, model->sv_coef[j][i], 16);
        out += ' ';
    }
    const svm_node *p = model->SV[i];
    if (model->param.kernel_type == PRECOMPUTED) {
        // A vector without nodes stays without: its kernel value is 0,
        // which a serial number would change.
        if (p->index != -1) {
            out += "0:";
            svmkit::append_int(out, serial_number(p->value));
            out += ' ';
        }
    } else {
        for (; p->index != -1; p++) {
            svmkit::append_int(out, p->index);
            out += ':';
            svmkit::append_general(out, p->value, 8);
            out += ' ';
        }
    }
    out += '\n';
}

// The lines are formatted on the library's threads, a piece of consecutive
// support vectors each, and written in order: the bytes are those of one
// thread printing line after line. A round of pieces at a time bounds the
// text held in memory.
void write_support_vectors(FILE *fp, const svm_model *model) {
    fprintf(fp, "SV\n");
    const int per_piece = 64;
    int threads = model->l > per_piece ? svmkit::thread_count() : 1;
    int round = 4 * threads;
    std::vector<std::string> text(static_cast<size_t>(round));
    for (long long first = 0; first < model->l; first += static_cast<long long>(per_piece) * round) {
        long long left = model->l - first;
        int pieces = static_cast<int>(std::min<long long>(round, (left + per_piece - 1) / per_piece));
        svmkit::parallel_for(pieces, threads, [&](int k) {
            // The piece grows in a string of the thread's own: the texts'
            // string objects lie side by side, and a thread appending to
            // one of them would write to a cache line that other threads
            // are writing too, at every character.
            std::string out;
            out.swap(text[static_cast<size_t>(k)]);
            out.clear();
            long long begin = first + static_cast<long long>(k) * per_piece;
            long long end = std::min<long long>(model->l, begin + per_piece);
            for (long long i = begin; i < end; i++) append_support_vector(out, model, static_cast<int>(i));
            out.swap(text[static_cast<size_t>(k)]);
        });
        for (int k = 0; k < pieces; k++) fwrite(text[k].data(), 1, text[k].size(), fp);
    }
}

}  // namespace

namespace svmkit {

std::string unwritable_model(const svm_model *model) {
    // A classifier trained on no data has no class; no file could describe
    // it to the reader.
    if (model->nr_class < 1) return "the model has no class";
    // The names come from the tables, which end at their last entry.
    if (model->param.svm_type < C_SVC || model->param.svm_type > NU_SVR)
        return "the svm type " + std::to_string(model->param.svm_type) + " is unknown";
    if (model->param.kernel_type < LINEAR || model->param.kernel_type > PRECOMPUTED)
        return "the kernel type " + std::to_string(model->param.kernel_type) + " is unknown";
    return support_vector_fault(model);
}

namespace {

// write_model without its check of the model: false with errno set when a
// write fails.
bool write_model_text(FILE *fp, const svm_model *model) {
    CLocaleScope c_locale;
    errno = 0;
    write_header(fp, model);
    write_support_vectors(fp, model);
    if (fflush(fp) == 0 && ferror(fp) == 0) return true;
    if (errno == 0) errno = EIO;
    return false;
}

}  // namespace

bool write_model(FILE *fp, const svm_model *model, std::string &error) {
    error = unwritable_model(model);
    if (!error.empty()) return false;
    if (write_model_text(fp, model)) return true;
    error = std::string("write error: ") + strerror(errno);
    return false;
}

int save_model_file(const char *path, const svm_model *model, std::string &error) {
    std::string prefix = std::string("cannot write ") + path + ": ";
    // refused before the destination is touched
    std::string fault = unwritable_model(model);
    if (!fault.empty()) {
        error = prefix + fault;
        return EINVAL;
    }
    ReplacingFile out;
    if (!out.open(path, error)) return out.error_number();
    FILE *fp = out.stream();
    if (fp == nullptr) {
        // commit() says why the destination did not open
        if (!out.commit(error)) return out.error_number();
        error = prefix + strerror(EIO);
        return EIO;
    }
    if (!write_model_text(fp, model)) {
        int reason = errno;
        error = prefix + strerror(reason);
        return reason;  // the destructor removes the temporary file
    }
    return out.commit(error) ? 0 : out.error_number();
}

}  // namespace svmkit

// errno tells why a save failed: EINVAL for a null name or a model the
// reader would not read back, which leave an existing file intact.
extern "C" SVMKIT_API int svm_save_model(const char *model_file_name, const svm_model *model) {
    int reason;
    if (model_file_name == nullptr) {
        reason = EINVAL;
    } else {
        try {
            std::string error;
            reason = svmkit::save_model_file(model_file_name, model, error);
        } catch (const std::bad_alloc &) {
            reason = ENOMEM;
        }
    }
    if (reason == 0) return 0;
    errno = reason;
    return -1;
}

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

bool is_space(char c) { return c == '\n' || is_blank(c); }

// Everything read from the file before it is turned into a model.
struct ModelText {
    svm_parameter param;
    int nr_class = -1;
    int total_sv = -1;
    std::vector<double> rho, probA, probB;
    std::vector<int> label, nr_sv;
    bool has_svm_type = false, has_kernel_type = false;
    bool has_rho = false, has_label = false, has_probA = false, has_probB = false,
         has_nr_sv = false;
    bool has_degree = false, has_gamma = false, has_coef0 = false;
    std::vector<double> coef;          // total_sv rows of nr_class-1 values
    std::vector<svm_node> nodes;       // all vectors, each ended by index -1
    std::vector<size_t> vector_start;  // offset of each vector in nodes

    ModelText() { memset(&param, 0, sizeof param); }
};

// A line ends at LF, at CRLF (the CR is then a blank before the LF) or at
// a lone CR.
class ModelReader {
public:
    ModelReader(const char *file_name, const std::string &text, std::string &error)
        : name(file_name), text(text), error(error) {}

    bool read(ModelText &m) { return read_header(m) && read_support_vectors(m); }

private:
    const char *name;
    const std::string &text;
    std::string &error;
    size_t pos = 0;
    int line = 1;

    bool fail(const std::string &what) { return fail_at(line, what); }

    bool fail_at(int at_line, const std::string &what) { return fixed_text_at(at_line, what + "."); }

    // The message as it is, after the place.
    bool fixed_text_at(int at_line, const std::string &text) {
        error = std::string(name) + ":" + std::to_string(at_line) + ": " + text;
        return false;
    }

    bool at_end() const { return pos >= text.size(); }

    // A line ends at p: a LF, or a CR before anything but a LF.
    bool ends_line(size_t p) const {
        return p < text.size() &&
               (text[p] == '\n' || (text[p] == '\r' && (p + 1 == text.size() || text[p + 1] != '\n')));
    }

    bool at_line_end() const { return ends_line(pos); }

    // Steps over the line end at pos.
    void next_line() {
        ++pos;
        ++line;
    }

    void skip_space() {
        while (!at_end() && is_space(text[pos])) {
            if (at_line_end())
                next_line();
            else
                ++pos;
        }
    }

    void skip_blanks() {
        while (!at_end() && is_blank(text[pos]) && !at_line_end()) ++pos;
    }

    // The next white-space delimited token, at most max_len characters (a
    // longer one is split and its rest read as the next token).
    std::string token(size_t max_len) {
        skip_space();
        size_t begin = pos;
        while (!at_end() && !is_space(text[pos]) && pos - begin < max_len) ++pos;
        return text.substr(begin, pos - begin);
    }

    // The whole token must be the number (a NUL byte inside it is not).
    static bool parse_int(const std::string &s, int &out) {
        if (s.empty()) return false;
        errno = 0;
        char *end;
        long long v = strtoll(s.c_str(), &end, 10);
        if (end != s.c_str() + s.size() || errno != 0 || v < INT_MIN || v > INT_MAX)
            return false;
        out = static_cast<int>(v);
        return true;
    }

    static bool parse_double(const std::string &s, double &out) {
        if (s.empty()) return false;
        char *end;
        out = strtod(s.c_str(), &end);
        return end == s.c_str() + s.size();
    }

    // parse_double of the characters [begin, end); a short token is read
    // from a copy on the stack, by the data reader's parse (the same
    // doubles as strtod in the "C" locale, which the reader runs under).
    static bool parse_double_range(const char *begin, const char *end, double &out) {
        size_t n = static_cast<size_t>(end - begin);
        char copy[64];
        if (n >= sizeof copy) return parse_double(std::string(begin, n), out);
        if (n == 0) return false;
        memcpy(copy, begin, n);
        copy[n] = '\0';
        return svmkit::parse_number(copy, out) == copy + n;
    }

    // Value readers report the keyword's line, not the line of a stray token.
    bool read_int_in(int &out, int low, int high, const char *what) {
        int keyword_line = line;
        if (!parse_int(token(SIZE_MAX), out) || out < low || out > high)
            return fail_at(keyword_line, what);
        return true;
    }

    bool read_double(double &out, const char *what) {
        int keyword_line = line;
        if (!parse_double(token(SIZE_MAX), out)) return fail_at(keyword_line, what);
        return true;
    }

    template <class T>
    bool read_values(std::vector<T> &values, bool &seen, const char *keyword, int n,
                     const ModelText &m) {
        if (seen) return fail((std::string("keyword ") + keyword + " appears twice").c_str());
        if (m.nr_class < 0)
            return fail((std::string(keyword) + " comes before nr_class").c_str());
        seen = true;
        int keyword_line = line;
        std::string message = "expected " + std::to_string(n) + (n == 1 ? " number" : " numbers") +
                              " after " + keyword;
        for (int i = 0; i < n; i++) {
            T v;
            bool ok;
            if constexpr (std::is_same<T, int>::value)
                ok = parse_int(token(SIZE_MAX), v);
            else
                ok = parse_double(token(SIZE_MAX), v);
            if (!ok) return fail_at(keyword_line, message.c_str());
            values.push_back(v);
        }
        return true;
    }

    bool read_table_name(const char *const *table, int &out) {
        std::string name_token = token(80);
        for (int i = 0; table[i] != nullptr; i++)
            if (name_token == table[i]) {
                out = i;
                return true;
            }
        return false;
    }

    bool once(bool &seen, const char *keyword) {
        if (seen) return fail((std::string("keyword ") + keyword + " appears twice").c_str());
        seen = true;
        return true;
    }

    bool read_header(ModelText &m) {
        for (;;) {
            skip_space();
            if (at_end()) return fail("file ends before the SV section");
            int token_line = line;
            std::string cmd = token(80);
            int pairs = pair_count(m.nr_class);
            if (cmd == "svm_type") {
                if (!once(m.has_svm_type, "svm_type")) return false;
                int keyword_line = line;
                if (!read_table_name(svm_type_table, m.param.svm_type))
                    return fixed_text_at(keyword_line, "unknown svm type.");
            } else if (cmd == "kernel_type") {
                if (!once(m.has_kernel_type, "kernel_type")) return false;
                int keyword_line = line;
                if (!read_table_name(kernel_type_table, m.param.kernel_type))
                    return fixed_text_at(keyword_line, "unknown kernel function.");
            } else if (cmd == "degree") {
                if (!once(m.has_degree, "degree") ||
                    !read_int_in(m.param.degree, INT_MIN, INT_MAX, "degree must be a whole number"))
                    return false;
            } else if (cmd == "gamma") {
                if (!once(m.has_gamma, "gamma") ||
                    !read_double(m.param.gamma, "gamma must be a number"))
                    return false;
            } else if (cmd == "coef0") {
                if (!once(m.has_coef0, "coef0") ||
                    !read_double(m.param.coef0, "coef0 must be a number"))
                    return false;
            } else if (cmd == "nr_class") {
                if (m.nr_class >= 0) return fail("keyword nr_class appears twice");
                if (!read_int_in(m.nr_class, 1, MAX_NR_CLASS,
                                 "nr_class must be a whole number from 1 to 65536"))
                    return false;
            } else if (cmd == "total_sv") {
                if (m.total_sv >= 0) return fail("keyword total_sv appears twice");
                if (!read_int_in(m.total_sv, 0, INT_MAX,
                                 "total_sv must be a whole number from 0 to 2147483647"))
                    return false;
            } else if (cmd == "rho") {
                if (!read_values(m.rho, m.has_rho, "rho", pairs, m)) return false;
            } else if (cmd == "label") {
                if (!read_values(m.label, m.has_label, "label", m.nr_class, m)) return false;
            } else if (cmd == "probA") {
                if (!read_values(m.probA, m.has_probA, "probA", pairs, m)) return false;
            } else if (cmd == "probB") {
                if (!read_values(m.probB, m.has_probB, "probB", pairs, m)) return false;
            } else if (cmd == "nr_sv") {
                if (!read_values(m.nr_sv, m.has_nr_sv, "nr_sv", m.nr_class, m)) return false;
            } else if (cmd == "SV") {
                return check_header(m);
            } else {
                return fixed_text_at(token_line, "unknown text in model file: [" +
                                                     svmkit::visible_text(cmd.data(), cmd.size()) + "]");
            }
        }
    }

    bool check_header(const ModelText &m) {
        if (!m.has_svm_type) return fail("svm_type is missing");
        if (!m.has_kernel_type) return fail("kernel_type is missing");
        if (m.nr_class < 0) return fail("nr_class is missing");
        if (m.total_sv < 0) return fail("total_sv is missing");
        if (!m.has_rho) return fail("rho is missing");
        int kernel = m.param.kernel_type;
        if (kernel == POLYNOMIAL && !m.has_degree) return fail("degree is missing");
        if ((kernel == POLYNOMIAL || kernel == RBF || kernel == SIGMOID) && !m.has_gamma)
            return fail("gamma is missing");
        if ((kernel == POLYNOMIAL || kernel == SIGMOID) && !m.has_coef0)
            return fail("coef0 is missing");
        if (svmkit::has_single_function(m.param.svm_type)) {
            if (m.nr_class != 2) return fail("a one-class or regression model must have nr_class 2");
            return true;
        }
        if (!m.has_label) return fail("label is missing");
        if (!m.has_nr_sv) return fail("nr_sv is missing");
        long sum = 0;
        for (int n : m.nr_sv) {
            if (n < 0) return fail("nr_sv must not be negative");
            sum += n;
        }
        if (sum != m.total_sv) return fail("nr_sv does not add up to total_sv");
        return true;
    }

    // Reads "index:value" at pos into node; false on bad syntax.
    bool read_element(svm_node &node) {
        size_t begin = pos;
        while (!at_end() && !is_space(text[pos])) ++pos;
        const char *first = text.data() + begin, *last = text.data() + pos;
        const char *colon = static_cast<const char *>(memchr(first, ':', pos - begin));
        if (colon == nullptr) return fail("element without a colon");
        // The data reader's index: a sign and digits within int, up to the
        // colon (a negative one is as bad as none).
        if (svmkit::parse_index(first, node.index) != colon || node.index < 0)
            return fail("bad index in element");
        if (!parse_double_range(colon + 1, last, node.value)) return fail("bad value in element");
        return true;
    }

    // Room in m for what the text [from, to) of at most `vectors` support
    // vector lines can hold: an element each of its colons and an end each
    // line. Only a help: without the memory the arrays grow as they are
    // filled.
    void reserve_room(ModelText &m, size_t from, size_t to, size_t vectors) const {
        size_t colons = svmkit::count_byte(text.data() + from, to - from, ':');
        try {
            m.nodes.reserve(m.nodes.size() + colons + vectors);
            m.vector_start.reserve(m.vector_start.size() + vectors);
        } catch (const std::exception &) {
        }
    }

    bool read_support_vector(ModelText &m) {
        for (int j = 0; j < m.nr_class - 1; j++) {
            skip_blanks();
            if (at_end() || at_line_end()) return fail("support vector line ends early");
            double v;
            size_t begin = pos;
            while (!at_end() && !is_space(text[pos])) ++pos;
            if (!parse_double_range(text.data() + begin, text.data() + pos, v)) return fail("bad coefficient");
            m.coef.push_back(v);
        }
        m.vector_start.push_back(m.nodes.size());
        int previous_index = -1;
        for (;;) {
            skip_blanks();
            if (at_end()) return fail("file ends inside a support vector line");
            if (at_line_end()) break;
            svm_node node;
            if (!read_element(node)) return false;
            // Index 0 holds the serial number of a precomputed-kernel row.
            if (node.index == 0 && m.param.kernel_type != PRECOMPUTED)
                return fail("index 0 is below the minimum 1");
            if (node.index <= previous_index) return fail("indices do not ascend");
            previous_index = node.index;
            m.nodes.push_back(node);
        }
        next_line();
        svm_node end;
        end.index = -1;
        end.value = 0;
        m.nodes.push_back(end);
        return true;
    }

    bool read_support_vectors(ModelText &m) {
        // the rest of the "SV" line
        while (!at_end() && !at_line_end()) ++pos;
        if (!at_end()) next_line();
        if (text.size() - pos >= SHARED_VECTOR_BYTES && svmkit::thread_count() > 1) {
            if (!read_support_vectors_in_pieces(m)) return false;
        } else {
            // The rest of the text has at most its LF and CR bytes and one
            // lines.
            const char *rest = text.data() + pos;
            size_t left = text.size() - pos;
            size_t ends = 1 + svmkit::count_byte(rest, left, '\n') + svmkit::count_byte(rest, left, '\r');
            reserve_room(m, pos, text.size(), std::min(ends, static_cast<size_t>(m.total_sv)));
            for (int i = 0; i < m.total_sv; i++) {
                if (at_end()) return fail("fewer support vector lines than total_sv");
                if (!read_support_vector(m)) return false;
            }
        }
        skip_space();
        if (!at_end()) return fail("more support vector lines than total_sv");
        return true;
    }

    // The first place at p or after it where a line ends (ends_line), or
    // the end of the text: the next LF, unless a CR before it ends the line.
    size_t line_end(size_t p) const {
        const char *base = text.data();
        const void *lf = memchr(base + p, '\n', text.size() - p);
        size_t end = lf != nullptr ? static_cast<size_t>(static_cast<const char *>(lf) - base) : text.size();
        for (size_t q = p; q < end; ++q) {
            const void *cr = memchr(base + q, '\r', end - q);
            if (cr == nullptr) break;
            q = static_cast<size_t>(static_cast<const char *>(cr) - base);
            if (ends_line(q)) return q;
        }
        return end;
    }

    // From this much text the support vector lines are read on the
    // library's threads, in pieces of about VECTOR_PIECE_BYTES.
    static const size_t SHARED_VECTOR_BYTES = size_t{1} << 20;
    static const size_t VECTOR_PIECE_BYTES = size_t{1} << 16;

    // The loop above, on threads: the starts of the next total_sv lines are
    // found first (a line ends where the reader's lines end), then each
    // piece of lines is read by a reader of its own from its first line's
    // place into a text of its own, and the pieces are joined in order. A
    // piece stops at its first fault, so the first piece with a fault
    // holds the loop's; short of total_sv lines, the loop's fault at the
    // end of the text.
    bool read_support_vectors_in_pieces(ModelText &m) {
        std::vector<size_t> start;
        size_t after = pos;  // where the loop would be after its last line
        while (after < text.size() && start.size() < static_cast<size_t>(m.total_sv)) {
            start.push_back(after);
            after = line_end(after);
            if (after < text.size()) ++after;
        }
        size_t lines = start.size();
        size_t pieces = std::max<size_t>(1, std::min(lines, (after - pos) / VECTOR_PIECE_BYTES));
        struct Piece {
            ModelText part;
            std::string error;
            bool failed = false;
        };
        std::vector<Piece> parts(pieces);
        std::atomic<size_t> first_fault{pieces};
        int first_line = line;
        svmkit::parallel_for(static_cast<int>(pieces), svmkit::thread_count(), [&](int k) {
            size_t q = static_cast<size_t>(k);
            if (q > first_fault.load(std::memory_order_relaxed)) return;
            svmkit::CLocaleScope c_locale;
            Piece &piece = parts[q];
            piece.part.param.kernel_type = m.param.kernel_type;
            piece.part.nr_class = m.nr_class;
            size_t lo = lines * q / pieces, hi = lines * (q + 1) / pieces;
            if (lo < hi) reserve_room(piece.part, start[lo], hi < lines ? start[hi] : after, hi - lo);
            ModelReader reader(name, text, piece.error);
            reader.pos = start[lo];
            reader.line = first_line + static_cast<int>(lo);
            for (size_t i = lo; i < hi; i++) {
                if (!reader.read_support_vector(piece.part)) {
                    piece.failed = true;
                    size_t seen = first_fault.load();
                    while (q < seen && !first_fault.compare_exchange_weak(seen, q)) {
                    }
                    return;
                }
            }
        });
        size_t nodes = 0, coefs = 0;
        for (Piece &piece : parts) {
            if (piece.failed) {
                error = std::move(piece.error);
                return false;
            }
            nodes += piece.part.nodes.size();
            coefs += piece.part.coef.size();
        }
        m.nodes.reserve(m.nodes.size() + nodes);
        m.coef.reserve(m.coef.size() + coefs);
        m.vector_start.reserve(m.vector_start.size() + lines);
        for (Piece &piece : parts) {
            size_t offset = m.nodes.size();
            for (size_t s : piece.part.vector_start) m.vector_start.push_back(offset + s);
            m.nodes.insert(m.nodes.end(), piece.part.nodes.begin(), piece.part.nodes.end());
            m.coef.insert(m.coef.end(), piece.part.coef.begin(), piece.part.coef.end());
            piece.part = ModelText();
        }
        line = first_line + static_cast<int>(lines);
        pos = after;
        if (lines < static_cast<size_t>(m.total_sv)) return fail("fewer support vector lines than total_sv");
        return true;
    }
};

template <class T>
T *malloc_copy(const std::vector<T> &v, bool present) {
    if (!present) return nullptr;
    T *array = static_cast<T *>(malloc(sizeof(T) * (v.empty() ? 1 : v.size())));
    if (array != nullptr && !v.empty()) memcpy(array, v.data(), sizeof(T) * v.size());
    return array;
}

// The model of m, in memory from malloc as svm_destroy_model releases it;
// throws std::bad_alloc, having released what it took, when malloc fails.
svm_model *build_model(const ModelText &m) {
    svm_model *model = static_cast<svm_model *>(calloc(1, sizeof(svm_model)));
    if (model == nullptr) throw std::bad_alloc();
    model->param = m.param;
    model->nr_class = m.nr_class;
    model->l = m.total_sv;
    model->free_sv = 1;
    model->rho = malloc_copy(m.rho, true);
    model->label = malloc_copy(m.label, m.has_label);
    model->probA = malloc_copy(m.probA, m.has_probA);
    model->probB = malloc_copy(m.probB, m.has_probB);
    model->nSV = malloc_copy(m.nr_sv, m.has_nr_sv);
    // An array the file holds is null only where malloc failed.
    bool ok = model->rho != nullptr && (model->label != nullptr || !m.has_label) &&
              (model->probA != nullptr || !m.has_probA) && (model->probB != nullptr || !m.has_probB) &&
              (model->nSV != nullptr || !m.has_nr_sv);

    int rows = m.nr_class - 1;
    int l = m.total_sv;
    // Zeroed, so that svm_destroy_model finds no row and no vector where
    // an allocation failed.
    if (ok) {
        model->sv_coef = static_cast<double **>(calloc(rows > 0 ? rows : 1, sizeof(double *)));
        ok = model->sv_coef != nullptr;
    }
    for (int j = 0; ok && j < rows; j++) {
        model->sv_coef[j] = static_cast<double *>(malloc(sizeof(double) * (l > 0 ? l : 1)));
        ok = model->sv_coef[j] != nullptr;
        for (int i = 0; ok && i < l; i++) model->sv_coef[j][i] = m.coef[static_cast<size_t>(i) * rows + j];
    }
    if (ok) {
        model->SV = static_cast<svm_node **>(calloc(l > 0 ? l : 1, sizeof(svm_node *)));
        ok = model->SV != nullptr;
    }
    if (ok && l > 0) {
        svm_node *x_space = malloc_copy(m.nodes, true);
        ok = x_space != nullptr;
        for (int i = 0; ok && i < l; i++) model->SV[i] = x_space + m.vector_start[i];
    }
    if (!ok) {
        svm_destroy_model(model);
        throw std::bad_alloc();
    }
    return model;
}

// The whole file. A regular file is read whatever its size; any other
// input is held to the library's limits, so that a device or a pipe
// without end fails.
bool read_file(FILE *fp, const char *name, std::string &text, std::string &error) {
    svmkit::InputLimits limits = svmkit::library_limits();
    struct stat st;
    bool bounded = !(fstat(fileno(fp), &st) == 0 && S_ISREG(st.st_mode));
    if (!bounded && st.st_size > 0) text.reserve(static_cast<size_t>(st.st_size));
    char buffer[65536];
    size_t n;
    size_t line_start = 0;  // where the last line begins in text
    int line = 1;
    while ((n = fread(buffer, 1, sizeof buffer, fp)) > 0) {
        size_t offset = text.size();
        text.append(buffer, n);
        if (!bounded) continue;
        for (size_t i = offset; i < text.size(); i++)
            if (text[i] == '\n' || (text[i] == '\r' && i + 1 < text.size() && text[i + 1] != '\n')) {
                line_start = i + 1;
                ++line;
            }
        if (text.size() - line_start > limits.max_line_bytes) {
            error = std::string(name) + ":" + std::to_string(line) + ": the line is longer than " +
                    std::to_string(limits.max_line_bytes >> 20) + " MB.";
            return false;
        }
        if (text.size() > limits.max_file_bytes) {
            error = svmkit::too_large_message(name, limits) + ".";
            return false;
        }
    }
    if (ferror(fp) != 0) {
        error = std::string("cannot read ") + name + ": " + strerror(errno) + ".";
        return false;
    }
    return true;
}

// Reads the model; opening and reading failures are told apart from a bad
// file, which the classic loader reports and they do not.
svm_model *load(const char *path, std::string &error, bool &bad_file) {
    bad_file = false;
    if (path == nullptr) {
        error = "cannot open the model file: the path is null.";
        return nullptr;
    }
    FILE *fp = fopen(path, "rb");
    if (fp == nullptr) {
        error = std::string("cannot open ") + path + ": " + strerror(errno) + ".";
        return nullptr;
    }
    try {
        std::string text;
        bool read_ok = read_file(fp, path, text, error);
        fclose(fp);
        fp = nullptr;
        if (!read_ok) {
            bad_file = error.compare(0, 12, "cannot read ") != 0;
            return nullptr;
        }
        bad_file = true;
        svmkit::CLocaleScope c_locale;
        ModelText m;
        ModelReader reader(path, text, error);
        if (!reader.read(m)) return nullptr;
        return build_model(m);
    } catch (const std::bad_alloc &) {
        if (fp != nullptr) fclose(fp);
        bad_file = true;
        error = std::string(path) + ": not enough memory to load the model.";
        return nullptr;
    }
}

}  // namespace

namespace svmkit {

svm_model *read_model_file(const char *path, std::string &error) {
    bool bad_file;
    svm_model *model = load(path, error, bad_file);
    if (model != nullptr) error.clear();
    return model;
}

}  // namespace svmkit

// A file that cannot be opened or read gives null silently; a bad file
// gives null and its one-line message on standard error.
extern "C" SVMKIT_API svm_model *svm_load_model(const char *model_file_name) {
    std::string error;
    bool bad_file;
    svm_model *model = load(model_file_name, error, bad_file);
    if (model == nullptr && bad_file) fprintf(stderr, "%s\n", error.c_str());
    return model;
}
