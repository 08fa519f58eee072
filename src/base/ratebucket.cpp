#include "base/ratebucket.h"

#include <chrono>
#include <cmath>

namespace {
constexpr qint64 kNsPerSecond = 1000 * 1000 * 1000;
} // namespace

qint64 RateBucket::nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
}

void RateBucket::setRate(qint64 perSecond, qint64 nowNs)
{
    perSecond = qBound<qint64>(0, perSecond, kMaxRate);
    if (perSecond == m_rate)
        return;
    if (m_rate == 0) {
        m_tokens = perSecond;
    } else {
        available(nowNs);
        m_tokens = qMin(m_tokens, perSecond);
    }
    m_rate = perSecond;
    m_lastNs = nowNs;
    m_fraction = 0;
}

qint64 RateBucket::available(qint64 nowNs)
{
    if (m_rate == 0)
        return 0;
    const qint64 elapsed = nowNs - m_lastNs;
    if (elapsed <= 0)
        return m_tokens;
    m_lastNs = nowNs;
    if (elapsed >= kNsPerSecond || m_tokens >= m_rate) {
        m_tokens = m_rate;
        m_fraction = 0;
        return m_tokens;
    }
    // rate × elapsed / 1e9 with the rate split at whole tokens per ns, so that no product
    // leaves 64 bits (elapsed < 1e9, the rate's remainder < 1e9, its quotient < 2^20).
    const qint64 whole = m_rate / kNsPerSecond;
    const qint64 part = m_rate % kNsPerSecond;
    const qint64 parts = part * elapsed + m_fraction;
    m_tokens += whole * elapsed + parts / kNsPerSecond;
    m_fraction = parts % kNsPerSecond;
    if (m_tokens >= m_rate) {
        m_tokens = m_rate;
        m_fraction = 0;
    }
    return m_tokens;
}

void RateBucket::take(qint64 tokens)
{
    m_tokens -= qBound<qint64>(0, tokens, m_tokens);
}

void RateBucket::giveBack(qint64 tokens)
{
    m_tokens = qMin(m_rate, m_tokens + qMax<qint64>(0, tokens));
}

qint64 RateBucket::nsUntil(qint64 tokens) const
{
    if (m_rate == 0)
        return 0;
    const qint64 missing = qMin(tokens, m_rate) - m_tokens;
    if (missing <= 0)
        return 0;
    // Rounded up: woken at that time, the bucket holds them.
    const long double parts = static_cast<long double>(missing) * kNsPerSecond - m_fraction;
    return qint64(std::ceil(parts / static_cast<long double>(m_rate)));
}
