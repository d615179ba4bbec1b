// The units' shared helpers that are more than a line: count_byte against
// std::count, and mapped arrays.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>

#include "common.h"

namespace {

// Every length up to three blocks and past them, at every offset of a
// buffer, with the byte rare, common and everywhere (255 a block is the
// most a byte can count).
TEST(CountByte, CountsAsStdCount) {
    std::mt19937 random(3);
    for (int density : {0, 1, 8, 64, 128}) {
        std::string text(2000, 'x');
        for (char &c : text)
            if (static_cast<int>(random() % 128) < density) c = ':';
        if (density == 128) text.assign(2000, ':');
        for (size_t offset : {size_t{0}, size_t{1}, size_t{7}}) {
            for (size_t n = 0; n + offset <= text.size(); n += n < 800 ? 1 : 97) {
                const char *p = text.data() + offset;
                ASSERT_EQ(svmkit::count_byte(p, n, ':'), static_cast<size_t>(std::count(p, p + n, ':')))
                    << "density " << density << ", offset " << offset << ", length " << n;
            }
        }
    }
    std::string all(1 << 20, '\n');
    EXPECT_EQ(svmkit::count_byte(all.data(), all.size(), '\n'), all.size());
    EXPECT_EQ(svmkit::count_byte(all.data(), all.size(), ':'), 0u);
}

// Arrays below and from MAPPED_ARRAY_MIN_BYTES (and of no element) come
// zeroed and hold what is written to each end. A mapped array's pages
// leave the process when it is released: mincore then finds no mapping
// there (ENOMEM). That holds after a large block was malloc'd and freed
// too, from which malloc itself would keep blocks of these sizes on its
// heap, whose freed pages stay mapped.
TEST(MappedArray, IsZeroedAndLargeOnesAreUnmappedWhenReleased) {
    void *volatile block = malloc(size_t{32} << 20);
    ASSERT_NE(block, nullptr);
    static_cast<char *>(block)[0] = 1;
    free(block);
    const long long large = static_cast<long long>(svmkit::MAPPED_ARRAY_MIN_BYTES / sizeof(double));
    for (long long n : {0LL, 1LL, 1000LL, large - 1, large, 4 * large}) {
        svmkit::MappedArray<double> a = svmkit::mapped_array<double>(n);
        long long count = n > 0 ? n : 1;
        ASSERT_NE(a.get(), nullptr) << n;
        EXPECT_TRUE(std::all_of(a.get(), a.get() + count, [](double v) { return v == 0; })) << n;
        a[0] = 1;
        a[count - 1] = 2;
        EXPECT_EQ(a[count - 1], 2) << n;
        size_t bytes = sizeof(double) * static_cast<size_t>(count);
        if (bytes < svmkit::MAPPED_ARRAY_MIN_BYTES) continue;
        size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        void *first = a.get();
        ASSERT_EQ(reinterpret_cast<uintptr_t>(first) % page, 0u) << n;
        unsigned char resident[1];
        EXPECT_EQ(mincore(first, page, resident), 0) << n;
        a.reset();
        errno = 0;
        EXPECT_EQ(mincore(first, page, resident), -1) << n;
        EXPECT_EQ(errno, ENOMEM) << n;
    }
}

}  // namespace
