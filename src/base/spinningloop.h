#ifndef SPINNINGLOOP_H
#define SPINNINGLOOP_H

// Internal to the library.

class QEventLoop;

/*
    Runs a thread's event loop so that, once it has run out of work, it keeps looking for
    more without blocking for a few microseconds before it sleeps: a call or a read that comes
    within that time is taken at once, without waking a sleeping thread (some 20 to 30 µs on
    the VMs measured; a client's request makes two such wake-ups of an I/O thread). The spin
    gives its core to any other thread that wants it, and costs nothing while no work comes.
*/
class SpinningLoop
{
public:
    // Runs loop until it is quit, as loop.exec() does, on the loop's thread; with 0 it is
    // loop.exec().
    static void exec(QEventLoop &loop, int spinMicroseconds);
};

#endif // SPINNINGLOOP_H
