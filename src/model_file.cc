// The text model file: a header of keyword lines, then "SV" and one line
// per support vector (its coefficients, then its elements).
//
// The reader takes the whole file into memory and checks everything it
// relies on: keyword order and repetition, counts against nr_class, number
// syntax, the support-vector lines against total_sv and nr_sv, ascending
// indices. A bad file gives null and one line on standard error.
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "c_locale.h"
#include "svm.h"

namespace {

// Largest class count whose pair count k(k-1)/2 fits an int.
const int MAX_NR_CLASS = 65536;

// k(k-1)/2 formed in 64 bits: the product overflows an int for k = 65536.
int pair_count(int nr_class) {
    return static_cast<int>(static_cast<long long>(nr_class) * (nr_class - 1) / 2);
}

bool single_function(int svm_type) {
    return svm_type == ONE_CLASS || svm_type == EPSILON_SVR || svm_type == NU_SVR;
}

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

void write_support_vectors(FILE *fp, const svm_model *model) {
    fprintf(fp, "SV\n");
    for (int i = 0; i < model->l; i++) {
        for (int j = 0; j < model->nr_class - 1; j++)
            fprintf(fp, "%.16g ", model->sv_coef[j][i]);
        const svm_node *p = model->SV[i];
        if (model->param.kernel_type == PRECOMPUTED) {
            fprintf(fp, "0:%d ", serial_number(p->value));
        } else {
            for (; p->index != -1; p++) fprintf(fp, "%d:%.8g ", p->index, p->value);
        }
        fprintf(fp, "\n");
    }
}

}  // namespace

extern "C" SVM_API int svm_save_model(const char *model_file_name, const svm_model *model) {
    // A classifier trained on no data has no class; no file could describe
    // it to the reader, so none is written (an existing file stays intact).
    if (model->nr_class < 1) return -1;
    FILE *fp = fopen(model_file_name, "w");
    if (fp == nullptr) return -1;
    svmkit::CLocaleScope c_locale;
    write_header(fp, model);
    write_support_vectors(fp, model);
    if (ferror(fp) != 0) {
        fclose(fp);
        return -1;
    }
    return fclose(fp) == 0 ? 0 : -1;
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

class ModelReader {
public:
    ModelReader(const char *file_name, std::string text)
        : name(file_name), text(std::move(text)) {}

    bool read(ModelText &m) { return read_header(m) && read_support_vectors(m); }

private:
    const char *name;
    std::string text;
    size_t pos = 0;
    int line = 1;

    bool fail(const char *what) { return fail_at(line, what); }

    bool fail_at(int at_line, const char *what) {
        fprintf(stderr, "%s:%d: %s.\n", name, at_line, what);
        return false;
    }

    bool at_end() const { return pos >= text.size(); }

    void skip_space() {
        while (!at_end() && is_space(text[pos])) {
            if (text[pos] == '\n') ++line;
            ++pos;
        }
    }

    void skip_blanks() {
        while (!at_end() && is_blank(text[pos])) ++pos;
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
            std::string cmd = token(80);
            int pairs = pair_count(m.nr_class);
            if (cmd == "svm_type") {
                if (!once(m.has_svm_type, "svm_type")) return false;
                if (!read_table_name(svm_type_table, m.param.svm_type)) {
                    fprintf(stderr, "unknown svm type.\n");
                    return false;
                }
            } else if (cmd == "kernel_type") {
                if (!once(m.has_kernel_type, "kernel_type")) return false;
                if (!read_table_name(kernel_type_table, m.param.kernel_type)) {
                    fprintf(stderr, "unknown kernel function.\n");
                    return false;
                }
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
                fprintf(stderr, "unknown text in model file: [%s]\n", cmd.c_str());
                return false;
            }
        }
    }

    bool check_header(const ModelText &m) {
        if (!m.has_svm_type) return fail("svm_type is missing");
        if (!m.has_kernel_type) return fail("kernel_type is missing");
        if (m.nr_class < 0) return fail("nr_class is missing");
        if (m.total_sv < 0) return fail("total_sv is missing");
        if (!m.has_rho) return fail("rho is missing");
        if (single_function(m.param.svm_type)) {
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
        std::string element = text.substr(begin, pos - begin);
        size_t colon = element.find(':');
        if (colon == std::string::npos) return fail("element without a colon");
        if (!parse_int(element.substr(0, colon), node.index) || node.index < 0)
            return fail("bad index in element");
        if (!parse_double(element.substr(colon + 1), node.value))
            return fail("bad value in element");
        return true;
    }

    bool read_support_vector(ModelText &m) {
        for (int j = 0; j < m.nr_class - 1; j++) {
            skip_blanks();
            if (at_end() || text[pos] == '\n') return fail("support vector line ends early");
            double v;
            size_t begin = pos;
            while (!at_end() && !is_space(text[pos])) ++pos;
            if (!parse_double(text.substr(begin, pos - begin), v))
                return fail("bad coefficient");
            m.coef.push_back(v);
        }
        m.vector_start.push_back(m.nodes.size());
        int previous_index = -1;
        for (;;) {
            skip_blanks();
            if (at_end()) return fail("file ends inside a support vector line");
            if (text[pos] == '\n') break;
            svm_node node;
            if (!read_element(node)) return false;
            if (node.index <= previous_index) return fail("indices do not ascend");
            previous_index = node.index;
            m.nodes.push_back(node);
        }
        ++pos;  // the newline
        svm_node end;
        end.index = -1;
        end.value = 0;
        m.nodes.push_back(end);
        ++line;
        return true;
    }

    bool read_support_vectors(ModelText &m) {
        // the rest of the "SV" line
        while (!at_end() && text[pos] != '\n') ++pos;
        if (!at_end()) {
            ++pos;
            ++line;
        }
        for (int i = 0; i < m.total_sv; i++) {
            if (at_end()) return fail("fewer support vector lines than total_sv");
            if (!read_support_vector(m)) return false;
        }
        skip_space();
        if (!at_end()) return fail("more support vector lines than total_sv");
        return true;
    }
};

template <class T>
T *malloc_copy(const std::vector<T> &v, bool present) {
    if (!present) return nullptr;
    T *array = static_cast<T *>(malloc(sizeof(T) * (v.empty() ? 1 : v.size())));
    if (!v.empty()) memcpy(array, v.data(), sizeof(T) * v.size());
    return array;
}

svm_model *build_model(const ModelText &m) {
    svm_model *model = static_cast<svm_model *>(malloc(sizeof(svm_model)));
    model->param = m.param;
    model->nr_class = m.nr_class;
    model->l = m.total_sv;
    model->rho = malloc_copy(m.rho, true);
    model->label = malloc_copy(m.label, m.has_label);
    model->probA = malloc_copy(m.probA, m.has_probA);
    model->probB = malloc_copy(m.probB, m.has_probB);
    model->nSV = malloc_copy(m.nr_sv, m.has_nr_sv);

    int rows = m.nr_class - 1;
    int l = m.total_sv;
    model->sv_coef = static_cast<double **>(malloc(sizeof(double *) * (rows > 0 ? rows : 1)));
    for (int j = 0; j < rows; j++) {
        model->sv_coef[j] = static_cast<double *>(malloc(sizeof(double) * (l > 0 ? l : 1)));
        for (int i = 0; i < l; i++) model->sv_coef[j][i] = m.coef[static_cast<size_t>(i) * rows + j];
    }
    model->SV = static_cast<svm_node **>(malloc(sizeof(svm_node *) * (l > 0 ? l : 1)));
    if (l > 0) {
        svm_node *x_space = malloc_copy(m.nodes, true);
        for (int i = 0; i < l; i++) model->SV[i] = x_space + m.vector_start[i];
    }
    model->free_sv = 1;
    return model;
}

bool read_file(FILE *fp, std::string &text) {
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, fp)) > 0) text.append(buffer, n);
    return ferror(fp) == 0;
}

}  // namespace

extern "C" SVM_API svm_model *svm_load_model(const char *model_file_name) {
    FILE *fp = fopen(model_file_name, "rb");
    if (fp == nullptr) return nullptr;
    std::string text;
    bool read_ok = read_file(fp, text);
    if (fclose(fp) != 0 || !read_ok) return nullptr;

    svmkit::CLocaleScope c_locale;
    try {
        ModelText m;
        ModelReader reader(model_file_name, std::move(text));
        if (!reader.read(m)) return nullptr;
        return build_model(m);
    } catch (const std::bad_alloc &) {
        fprintf(stderr, "%s: not enough memory to load the model.\n", model_file_name);
        return nullptr;
    }
}
