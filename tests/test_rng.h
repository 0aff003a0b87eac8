// The tests' random source: a small xorshift generator whose sequence is the
// same on every platform and standard library, so the seed printed with a
// failure replays it exactly.
#ifndef TAVI_TEST_RNG_H
#define TAVI_TEST_RNG_H

#include <cstdint>

class Rng {
public:
    explicit Rng(uint64_t seed) : state(seed * 0x9E3779B97F4A7C15ull + 1) {}
    uint32_t next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return static_cast<uint32_t>(state >> 16);
    }
    // 0 to n - 1; 0 when n is 0.
    int below(int n) { return n > 0 ? static_cast<int>(next() % static_cast<uint32_t>(n)) : 0; }
    // lo to hi, both included.
    int range(int lo, int hi) { return lo + below(hi - lo + 1); }
    bool chance(int percent) { return below(100) < percent; }

private:
    uint64_t state;
};

#endif
