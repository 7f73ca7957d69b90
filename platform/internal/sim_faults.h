// Inside the platform layer: the injected faults of a simulated device. Each kind fires on its
// next n occasions; any thread may inject, take or clear.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>

template <std::size_t N>
class SimFaults {
public:
    // Arms nCount occasions of a fault (replacing what was left); unknown kinds are ignored.
    void inject(int nFault, int nCount) {
        if (nFault < 0 || nFault >= static_cast<int>(N)) return;
        m_an[static_cast<std::size_t>(nFault)] = std::max(nCount, 0);
    }

    // True, once per armed occasion, when the fault is due now.
    bool take(int nFault) {
        auto& n = m_an[static_cast<std::size_t>(nFault)];
        int v = n.load();
        while (v > 0)
            if (n.compare_exchange_weak(v, v - 1)) return true;
        return false;
    }

    void clear() {
        for (auto& n : m_an) n = 0;
    }

private:
    std::array<std::atomic<int>, N> m_an{};
};
