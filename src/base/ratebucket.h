#ifndef RATEBUCKET_H
#define RATEBUCKET_H

// Internal to the library.

#include <QtCore/QtGlobal>

/*
    A token bucket: tokens come back at a steady rate per second, continuously, and it holds
    at most one second's worth, which it starts with (the burst). Pure arithmetic on times
    the caller reads off the monotonic clock (nowNs()), so that it can be tested on its own;
    not thread-safe (the caller holds what lock it needs).
*/
class RateBucket
{
public:
    RateBucket() = default;

    // A new rate (0: none, every call below a no-op): a bucket that had none starts full,
    // one that had a rate keeps what it holds, up to the new capacity.
    void setRate(qint64 perSecond, qint64 nowNs);
    qint64 rate() const { return m_rate; }

    // The tokens held at that time (the refill until then counted in).
    qint64 available(qint64 nowNs);
    // Spends tokens that available() showed.
    void take(qint64 tokens);
    // Returns tokens taken and not used, up to the capacity.
    void giveBack(qint64 tokens);
    // How long after the last available() or take() until the bucket holds that many
    // tokens (at most its capacity), in ns; 0 when it holds them already.
    qint64 nsUntil(qint64 tokens) const;

    static qint64 nowNs();
    // Higher rates are taken as this: beyond it no socket notices the bound, and the
    // arithmetic stays within 64 bits.
    static constexpr qint64 kMaxRate = qint64(1) << 50;

private:
    qint64 m_rate = 0;
    qint64 m_tokens = 0;
    // The refill counted up to m_lastNs, and what it left below one token, in units of
    // 1/1e9 token (a rate of r per second adds r of them each ns).
    qint64 m_lastNs = 0;
    qint64 m_fraction = 0;
};

#endif // RATEBUCKET_H
