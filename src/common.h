// Small helpers shared by the library's units: allocation of the records
// handed to callers, of large buffers and of buffers that parallel passes
// fill, the kinds of formulation, counts of class pairs and the length of
// a row.
#ifndef SVMKIT_COMMON_H
#define SVMKIT_COMMON_H

#include <climits>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include <sys/mman.h>

#include "svm.h"

namespace svmkit {

// malloc'd storage for n elements (at least one), released with free; it
// throws std::bad_alloc rather than returning null, and the entry points
// turn that into an "out of memory" failure.
template <class T>
T *malloc_array(long long n) {
    size_t count = n > 0 ? static_cast<size_t>(n) : 1;
    if (count > static_cast<size_t>(-1) / sizeof(T)) throw std::bad_alloc();
    T *p = static_cast<T *>(malloc(sizeof(T) * count));
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

// Storage for n elements (at least one) of a trivial type, zeroed; large
// blocks are mapped from the system and unmapped when released. For the
// large buffers that a training allocates and frees by the dozen (a class
// pair's store of entries): each such block that malloc maps and frees
// raises the size from which malloc maps blocks, and the process then keeps
// the freed memory of the next ones, beyond the cache budget. Throws
// std::bad_alloc.
const size_t MAPPED_ARRAY_MIN_BYTES = size_t{1} << 20;
struct MappedArrayFree {
    size_t bytes;
    void operator()(void *p) const {
        if (bytes >= MAPPED_ARRAY_MIN_BYTES)
            munmap(p, bytes);
        else
            free(p);
    }
};
template <class T>
using MappedArray = std::unique_ptr<T[], MappedArrayFree>;
template <class T>
MappedArray<T> mapped_array(long long n) {
    static_assert(std::is_trivial<T>::value, "mapped arrays hold trivial types");
    size_t count = n > 0 ? static_cast<size_t>(n) : 1;
    if (count > static_cast<size_t>(-1) / sizeof(T)) throw std::bad_alloc();
    size_t bytes = sizeof(T) * count;
    void *p;
    if (bytes >= MAPPED_ARRAY_MIN_BYTES) {
        p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
    } else {
        p = calloc(count, sizeof(T));
        if (p == nullptr) throw std::bad_alloc();
    }
    return MappedArray<T>(static_cast<T *>(p), MappedArrayFree{bytes});
}

// An allocator whose vectors leave new elements of trivial types
// uninitialised (resize does not zero them), for buffers that parallel
// passes fill: their pages are then first touched by the threads that fill
// them, not zeroed by one thread beforehand.
template <class T>
struct UninitializedAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UninitializedAllocator<U>;
    };
    UninitializedAllocator() = default;
    template <class U>
    UninitializedAllocator(const UninitializedAllocator<U> &) noexcept {}
    template <class U>
    void construct(U *p) noexcept(std::is_nothrow_default_constructible<U>::value) {
        ::new (static_cast<void *>(p)) U;
    }
    template <class U, class... Args>
    void construct(U *p, Args &&...args) {
        ::new (static_cast<void *>(p)) U(std::forward<Args>(args)...);
    }
};
template <class T>
using UninitializedVector = std::vector<T, UninitializedAllocator<T>>;

inline bool is_classification(int svm_type) { return svm_type == C_SVC || svm_type == NU_SVC; }
inline bool is_regression(int svm_type) { return svm_type == EPSILON_SVR || svm_type == NU_SVR; }
// One-class and regression models have one decision function.
inline bool has_single_function(int svm_type) {
    return svm_type == ONE_CLASS || is_regression(svm_type);
}

// Pairs of k classes, without overflow.
inline long long pair_count(long long k) { return k > 1 ? k * (k - 1) / 2 : 0; }

// Nodes of a row before its terminating -1.
inline long long row_length(const svm_node *row) {
    long long n = 0;
    while (row[n].index != -1) ++n;
    return n;
}

// How many of the n bytes at p are c. Counted in blocks of 255 bytes,
// whose counts fit a byte, so that the compiler adds the matches in the
// vector registers' byte lanes instead of widening each to 64 bits.
inline size_t count_byte(const char *p, size_t n, char c) {
    size_t total = 0;
    while (n > 0) {
        size_t block = n < 255 ? n : 255;
        unsigned char found = 0;
        for (size_t k = 0; k < block; k++) found = static_cast<unsigned char>(found + (p[k] == c));
        total += found;
        p += block;
        n -= block;
    }
    return total;
}

// A precomputed kernel row's serial number: a whole number from 1 to
// INT_MAX, so that it converts to an int and indexes the row.
inline bool is_serial_number(double value) {
    return value >= 1 && value <= INT_MAX && value == static_cast<double>(static_cast<long long>(value));
}

// A target as a class label, truncated toward zero. Targets beyond an int
// saturate and NaN becomes INT_MIN, so that unchecked targets convert
// without undefined behaviour.
inline int class_label(double target) {
    if (target >= 2147483647.0) return INT_MAX;
    if (target > -2147483649.0) return static_cast<int>(target);
    return INT_MIN;
}

}  // namespace svmkit

#endif
