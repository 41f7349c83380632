// A link the panel's event loop drives: the byte link requests go out on and replies are read
// from, and a signal whenever bytes may be waiting (or the line has hung up), so nothing ever
// waits on it.
#pragma once

#include "link/byte_link.h"
#include "modbus/frames.h"
#include "modbus/reply_wait.h"

#include <QObject>

#include <cstdint>
#include <vector>

class LineLink : public QObject, public ByteLink {
    Q_OBJECT
public:
    using QObject::QObject;

    // Whether what is sent may come back as an echo of the line's own adapter (a serial
    // RS-485 adapter that hears its transmitter), worth a read to find out before a write whose
    // echo would look like its confirmation. A gateway on the network handles its own line.
    virtual bool MayEcho() const { return true; }

    // The bytes of a request as they will go on the network or the line, told before it is
    // written, and of a reply as they came: the RTU frames themselves, unless the link frames
    // them otherwise (a Modbus TCP gateway's header).
    virtual std::vector<std::uint8_t> WireRequest(const Frame& request) const {
        return {request.Data(), request.Data() + request.length};
    }
    virtual std::vector<std::uint8_t> WireReply(const ReplyBuffer& reply) const {
        return {reply.Data(), reply.Data() + reply.count};
    }

signals:
    void Readable();
};
