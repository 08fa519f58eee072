// Says which Corvane and which Qt it was built with and runs on: the driver checks the major.

#include <corvane.h>

#include <QtCore/QtGlobal>

#include <cstdio>

int main()
{
    std::printf("Corvane %s, built with Qt %s, running on Qt %s\n", CorvaneVersion(),
                QT_VERSION_STR, qVersion());
    return 0;
}
