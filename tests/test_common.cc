// The units' shared helpers that are more than a line: count_byte against
// std::count.
#include <gtest/gtest.h>

#include <algorithm>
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

}  // namespace
