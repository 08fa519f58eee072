#include "sessionpreamble.h"

SessionPreamble::SessionPreamble(QObject *parent) : QObject(parent) { }

SessionPreamble::~SessionPreamble() = default;
