#include "random.h"

namespace svmkit {

void Random::seed(unsigned int s) {
    if (s == 0) s = 1;
    // The state's words are signed 32-bit: a seed above INT32_MAX wraps.
    int32_t word = static_cast<int32_t>(s);
    state_[0] = word;
    for (int i = 1; i < kWords; i++) {
        // 16807 * word % (2^31 - 1) without overflow (Schrage's method),
        // in the arithmetic of the reference, truncating toward zero.
        long hi = word / 127773;
        long lo = word % 127773;
        word = static_cast<int32_t>(16807 * lo - 2836 * hi);
        if (word < 0) word += 2147483647;
        state_[i] = word;
    }
    front_ = kSeparation;
    rear_ = 0;
    for (int i = 0; i < 10 * kWords; i++) next();
}

int Random::next() {
    uint32_t value = static_cast<uint32_t>(state_[front_]) + static_cast<uint32_t>(state_[rear_]);
    state_[front_] = static_cast<int32_t>(value);
    if (++front_ >= kWords) {
        front_ = 0;
        ++rear_;
    } else if (++rear_ >= kWords) {
        rear_ = 0;
    }
    return static_cast<int>(value >> 1);
}

void Random::get_state(unsigned int out[kStateSize]) const {
    for (int i = 0; i < kWords; i++) out[i] = static_cast<uint32_t>(state_[i]);
    out[kWords] = static_cast<unsigned int>(front_);
    out[kWords + 1] = static_cast<unsigned int>(rear_);
}

bool Random::set_state(const unsigned int in[kStateSize]) {
    unsigned int front = in[kWords], rear = in[kWords + 1];
    if (front >= static_cast<unsigned>(kWords) || rear >= static_cast<unsigned>(kWords)) return false;
    // The front runs kSeparation positions ahead of the rear, modulo kWords.
    if ((front + kWords - rear) % kWords != static_cast<unsigned>(kSeparation)) return false;
    // Each step is invertible and keeps words of zeros zero; seeding never
    // starts there, so no stream is ever all zeros.
    bool all_zero = true;
    for (int i = 0; i < kWords; i++)
        if (in[i] != 0) all_zero = false;
    if (all_zero) return false;
    for (int i = 0; i < kWords; i++) state_[i] = static_cast<int32_t>(in[i]);
    front_ = static_cast<int>(front);
    rear_ = static_cast<int>(rear);
    return true;
}

}  // namespace svmkit
