// RTU frames to and from a LAN gateway, in the framing it speaks.
#include "panel/gateway_link.h"

#include <QLoggingCategory>

#include <algorithm>
#include <chrono>
#include <cstring>

// Adapts a LAN transport to the RTU byte link the exchange queue reads. Each write either passes
// the RTU frame through or wraps it in an MBAP ADU under the next transaction id. Received bytes
// either go straight to the read buffer, or collect until whole ADUs can be checked against the
// last id and unit and turned back into RTU. The transport's Readable drives Pump, and ReadBytes
// and WaitReadable also pump before reading, so the queue only sees RTU bytes. A dormant link
// holds the next request and calls the reconnect callback; SendHeld writes it once the new
// connection is up.
Q_DECLARE_LOGGING_CATEGORY(lcLink)

namespace {

// Requests that went out over RTU framing without a byte coming back before the link suggests
// that the gateway may expect Modbus TCP.
constexpr int kSilentRequestsForHint = 3;
// What is held of received bytes not yet sorted: a peer that sends without end is cut here.
constexpr std::size_t kMaxRaw = 64 * 1024;

// Formats bytes for notices and logs as uppercase two-digit hex separated by spaces: bytes 0x01
// and 0xAB give "01 AB".
QString Hex(const std::uint8_t* bytes, int count) {
    QString text;
    for (int i = 0; i < count; ++i)
        text += QStringLiteral("%1 ").arg(bytes[i], 2, 16, QLatin1Char('0'));
    return text.trimmed().toUpper();
}

} // namespace

GatewayLink::GatewayLink(Clock& clock, QObject* parent) : LineLink(parent), clock_(clock) {}

void GatewayLink::Attach(LineLink* transport, LanProtocol protocol) {
    // Cuts the old transport's signal first, so it no longer drives Pump; every buffer and flag
    // then starts afresh, including the once-only hint.
    disconnect(readable_);
    transport_ = transport;
    protocol_ = protocol;
    dormant_ = false;
    held_.clear();
    raw_.clear();
    out_.clear();
    awaiting_ = false;
    hinted_ = false;
    ConnectionBegan();
    if (transport_)
        readable_ = connect(transport_, &LineLink::Readable, this, [this] {
            Pump();
            if (!out_.empty() || !transport_ || !transport_->IsUp())
                emit Readable();
        });
}

void GatewayLink::ConnectionBegan() {
    requests_ = 0;
    received_ = 0;
    lastActivityMs_ = clock_.NowMs();
}

void GatewayLink::SetDormant(std::function<void()> reconnect) {
    dormant_ = true;
    reconnect_ = std::move(reconnect);
    raw_.clear();
    out_.clear();
}

void GatewayLink::SendHeld() {
    // Counts restart even when nothing was held; the held request is written only if the link was
    // dormant and has a transport.
    const bool wasDormant = dormant_;
    dormant_ = false;
    ConnectionBegan();
    if (!wasDormant || held_.empty() || !transport_)
        return;
    // The moved-from vector is cleared so that held_ is surely empty afterwards.
    const std::vector<std::uint8_t> held = std::move(held_);
    held_.clear();
    ++requests_;
    if (transport_->WriteBytes(held.data(), static_cast<int>(held.size())) !=
        static_cast<int>(held.size()))
        qCInfo(lcLink) << "the request held for the new connection could not be written";
}

void GatewayLink::DropHeld() {
    dormant_ = false;
    held_.clear();
}

bool GatewayLink::IsUp() const {
    // A dormant link reports up, so requests keep coming and the next write starts the reconnect.
    return transport_ && (dormant_ || transport_->IsUp());
}

void GatewayLink::DiscardInput() {
    if (transport_ && transport_->IsUp())
        transport_->DiscardInput();
    raw_.clear();
    out_.clear();
}

int GatewayLink::WriteBytes(const std::uint8_t* data, int count) {
    if (!transport_ || data == nullptr || count <= 0)
        return 0;
    if (UsesMbap(protocol_)) {
        std::uint8_t adu[kMbapMaxAdu];
        // The id is 16-bit and wraps: after 65535 the next request gets 0, the same id WireRequest
        // announced as transactionId_ + 1.
        ++transactionId_;
        const int n = MbapFromRtu(data, count, transactionId_, adu);
        // A frame the conversion rejects counts as nothing written.
        if (n == 0)
            return 0;
        lastSent_.assign(adu, adu + n);
        unitId_ = data[0];
        awaiting_ = true;
        // Each request awaits its own reply: unsorted bytes and the previous reply ADU are
        // dropped.
        replyAdu_.clear();
        raw_.clear();
    } else {
        lastSent_.assign(data, data + count);
    }
    lastActivityMs_ = clock_.NowMs();
    // Checked before this write is counted: after three writes with no byte back since the
    // connection began, the fourth raises the hint.
    if (!UsesMbap(protocol_) && protocol_ == LanProtocol::RtuTcp &&
        requests_ >= kSilentRequestsForHint && received_ == 0)
        Hint(QStringLiteral("no reply at all over RTU framing though the connection is up: if "
                            "the gateway is set to Modbus TCP, choose that protocol"));
    if (dormant_) {
        // The gateway closed the connection while nothing was asked: a new one is made for this
        // request, which goes out as soon as it is up, within its reply window.
        held_ = lastSent_;
        if (reconnect_)
            reconnect_();
        // The caller is told the whole frame went out, so its reply window runs while the new
        // connection is made.
        return count;
    }
    ++requests_;
    const int size = static_cast<int>(lastSent_.size());
    const int written = transport_->WriteBytes(lastSent_.data(), size);
    // Success reports the caller's RTU length, not the larger ADU size; a short write reports
    // nothing written.
    return written == size ? count : 0;
}

void GatewayLink::Pump() {
    if (!transport_)
        return;
    std::uint8_t chunk[1024];
    for (;;) {
        // Reads until the transport has nothing more, so one Readable empties it.
        const int n = transport_->ReadBytes(chunk, static_cast<int>(sizeof chunk));
        if (n <= 0)
            break;
        // Counts every byte received, MBAP headers included.
        received_ += n;
        if (!UsesMbap(protocol_)) {
            if (protocol_ == LanProtocol::RtuTcp && LooksLikeMbap(chunk, n))
                Hint(QStringLiteral("the reply looks like Modbus TCP (%1): if the gateway is "
                                    "set to Modbus TCP, choose that protocol")
                         .arg(Hex(chunk, n)));
            out_.insert(out_.end(), chunk, chunk + n);
            // Nobody reads a peer that floods: only the newest bytes are kept.
            if (out_.size() > kMaxRaw)
                out_.erase(out_.begin(), out_.end() - static_cast<std::ptrdiff_t>(kMaxRaw));
            continue;
        }
        // The raw buffer is emptied rather than trimmed, so only the new chunk is kept.
        if (raw_.size() + static_cast<std::size_t>(n) > kMaxRaw)
            raw_.clear();
        raw_.insert(raw_.end(), chunk, chunk + n);
    }
    if (UsesMbap(protocol_))
        SortAdus();
}

void GatewayLink::SortAdus() {
    // Takes whole ADUs from the front while a header's worth is there.
    while (raw_.size() >= static_cast<std::size_t>(kMbapHeaderSize)) {
        const auto header = ParseMbapHeader(raw_.data(), static_cast<int>(raw_.size()));
        const MbapVerdict verdict = CheckMbapReply(*header, transactionId_, unitId_);
        if (verdict == MbapVerdict::NotModbus || verdict == MbapVerdict::BadLength) {
            // No way to find the next header in a stream whose framing is lost: all of it goes.
            const QString seen =
                Hex(raw_.data(),
                    static_cast<int>(std::min<std::size_t>(raw_.size(), kMbapHeaderSize + 8)));
            raw_.clear();
            if (verdict == MbapVerdict::NotModbus)
                Hint(QStringLiteral("the reply is not Modbus TCP (%1): if the gateway passes RTU "
                                    "frames through, choose RTU over TCP")
                         .arg(seen));
            else
                emit Notice(QStringLiteral("a reply with %1 was rejected (%2)")
                                .arg(QLatin1String(MbapVerdictText(verdict)), seen));
            return;
        }
        const int size = header->AduSize();
        // An ADU not fully in yet stays for the next Pump.
        if (raw_.size() < static_cast<std::size_t>(size))
            return;
        // Verdicts other than Ok, and any reply once the current request's reply was taken, are
        // logged and dropped.
        if (verdict != MbapVerdict::Ok || !awaiting_) {
            qCInfo(lcLink).noquote()
                << QStringLiteral("dropped: %1: %2")
                       .arg(QLatin1String(verdict == MbapVerdict::Ok ? "a second reply to a request"
                                                                     : MbapVerdictText(verdict)),
                            Hex(raw_.data(), size));
        } else {
            std::uint8_t rtu[kMbapMaxAdu];
            const int n = RtuFromMbap(raw_.data(), size, rtu);
            out_.insert(out_.end(), rtu, rtu + n);
            // Kept whole for WireReply; awaiting_ turns false so a duplicate is dropped.
            replyAdu_.assign(raw_.begin(), raw_.begin() + size);
            awaiting_ = false;
        }
        // The handled ADU leaves the front and the loop looks at the next header.
        raw_.erase(raw_.begin(), raw_.begin() + size);
    }
}

std::vector<std::uint8_t> GatewayLink::WireRequest(const Frame& request) const {
    if (!UsesMbap(protocol_))
        return LineLink::WireRequest(request);
    std::uint8_t adu[kMbapMaxAdu];
    // Uses the id the next WriteBytes will give, so the announced bytes match what goes out.
    const int n = MbapFromRtu(request.Data(), request.length,
                              static_cast<std::uint16_t>(transactionId_ + 1), adu);
    return {adu, adu + n};
}

std::vector<std::uint8_t> GatewayLink::WireReply(const ReplyBuffer& reply) const {
    // Before the current request's reply is in, the RTU bytes are shown.
    if (!UsesMbap(protocol_) || replyAdu_.empty())
        return LineLink::WireReply(reply);
    return replyAdu_;
}

void GatewayLink::Hint(const QString& text) {
    // One hint per Attach: hinted_ is reset only there.
    if (hinted_)
        return;
    hinted_ = true;
    emit Notice(text);
}

bool GatewayLink::WaitReadable(int timeoutMs) {
    // Bytes the transport already holds are sorted first, so a finished reply returns at once.
    Pump();
    if (!out_.empty())
        return true;
    // A dormant link has no connection to wait on.
    if (!transport_ || dormant_)
        return false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        // Once the transport is down or its wait ends empty, the answer is whatever was already
        // sorted.
        if (!transport_ || !transport_->IsUp() ||
            !transport_->WaitReadable(static_cast<int>(std::max<long long>(0, left.count()))))
            return !out_.empty();
        Pump();
        if (!out_.empty())
            return true;
        // A partial ADU leaves out_ empty and the loop waits again for the time left: with 100 ms
        // given and half an ADU at 40 ms, about 60 ms more.
        if (left.count() <= 0)
            return false;
    }
}

int GatewayLink::ReadBytes(std::uint8_t* dest, int count) {
    if (dest == nullptr || count <= 0)
        return 0;
    // Pumps first, so bytes are readable without waiting for Readable; reads take from the front,
    // in arrival order.
    Pump();
    const int n = std::min(count, static_cast<int>(out_.size()));
    if (n == 0)
        return 0;
    std::memcpy(dest, out_.data(), static_cast<std::size_t>(n));
    out_.erase(out_.begin(), out_.begin() + n);
    return n;
}
