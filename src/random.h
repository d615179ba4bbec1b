// The random stream of a context: the additive feedback generator with 31
// words of state that glibc's srandom()/random() use (and rand(), which is
// random() there), seeded the same way, including its signed 32-bit
// arithmetic and seed 0 read as 1. The same seed gives the same numbers on
// every platform.
#ifndef SVMKIT_RANDOM_H
#define SVMKIT_RANDOM_H

#include <cstdint>

namespace svmkit {

class Random {
public:
    static const int kWords = 31;   // state words
    static const int kSeparation = 3;
    static const int kStateSize = kWords + 2;  // words, front and rear positions

    Random() { seed(1); }

    void seed(unsigned int s);
    // A number in [0, 2^31), as random() returns.
    int next();

    void get_state(unsigned int out[kStateSize]) const;
    // False, leaving the stream as it was, for positions no stream can have.
    bool set_state(const unsigned int in[kStateSize]);

private:
    int32_t state_[kWords];
    int front_;
    int rear_;
};

}  // namespace svmkit

#endif
