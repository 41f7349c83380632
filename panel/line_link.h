// A link the panel's event loop drives: the byte link requests go out on and replies are read
// from, and a signal whenever bytes may be waiting (or the line has hung up), so nothing ever
// waits on it.
#pragma once

#include "link/byte_link.h"

#include <QObject>

class LineLink : public QObject, public ByteLink {
    Q_OBJECT
public:
    using QObject::QObject;

signals:
    void Readable();
};
