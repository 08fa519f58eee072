#ifndef IOMODE_H
#define IOMODE_H

#include <QtCore/QtGlobal>

// The mode a test runs in: CTest runs each behaviour test with CORVANE_IO_THREADS=0 and
// again with 4, which every server object made without setting ioThreads takes as its
// default. A test asks only where the modes differ by design: the threads a process has,
// and the order of reports across clients.
inline int ioThreadsUnderTest()
{
    return qEnvironmentVariableIntValue("CORVANE_IO_THREADS");
}

inline bool usesIoThreads()
{
    return ioThreadsUnderTest() > 0;
}

#endif // IOMODE_H
