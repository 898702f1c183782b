/* latency_histogram.h -- log-linear histogram of durations in nanoseconds:
 * exact below 128 ns, then 64 buckets per power of two (under 1.6 % error).
 * One per worker thread, merged at the end; no locking. */
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>

struct latency_histogram {
    static constexpr int sub_bits = 6;
    static constexpr uint64_t sub = uint64_t(1) << sub_bits;  // 64
    static constexpr int buckets = int(sub) * (64 - sub_bits + 1);

    std::array<uint64_t, buckets> counts{};
    uint64_t total = 0;
    uint64_t max_ns = 0;

    static int index_of(uint64_t v)
    {
        if (v < 2 * sub) return int(v);
        const int msb = 63 - __builtin_clzll(v);
        const int shift = msb - sub_bits;
        return (shift + 1) * int(sub) + int((v >> shift) - sub);
    }

    // Smallest value that falls into bucket i.
    static uint64_t lower_of(int i)
    {
        if (i < int(2 * sub)) return uint64_t(i);
        const int shift = i / int(sub) - 1;
        return (sub + uint64_t(i % int(sub))) << shift;
    }

    static uint64_t width_of(int i) { return i < int(2 * sub) ? 1 : uint64_t(1) << (i / int(sub) - 1); }

    void add(uint64_t ns)
    {
        ++counts[index_of(ns)];
        ++total;
        max_ns = std::max(max_ns, ns);
    }

    void merge(const latency_histogram& o)
    {
        for (int i = 0; i < buckets; ++i) counts[i] += o.counts[i];
        total += o.total;
        max_ns = std::max(max_ns, o.max_ns);
    }

    // Value at quantile q (0..1): the middle of the bucket holding it, never
    // above the largest value seen. 0 when empty.
    uint64_t quantile(double q) const
    {
        if (total == 0) return 0;
        uint64_t rank = uint64_t(q * double(total));
        if (rank >= total) rank = total - 1;
        uint64_t seen = 0;
        for (int i = 0; i < buckets; ++i) {
            seen += counts[i];
            if (seen > rank) return std::min(max_ns, lower_of(i) + width_of(i) / 2);
        }
        return max_ns;
    }
};
