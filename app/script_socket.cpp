// The scripts' socket: where it is and who may use it, the window's server with one session a
// connection, and the script's client.
#include "app/script_socket.h"

#include "app/traffic.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QStandardPaths>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// A window answers at once (it only checks the commands); one that does not is not taken.
constexpr int kConnectTimeoutMs = 2000;
// Once connected and after writing its request, the client waits this long for the window's first
// line. After "accepted" the timer ends nothing.
constexpr int kAnswerTimeoutMs = 5000;

// Compact JSON holds no raw newline, so each message is exactly one '\n'-ended line. Both ends
// split on that newline.
QByteArray Line(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
}

// A message with only its type field, for example {"type":"run"}.
QJsonObject Typed(const char* type) {
    QJsonObject object;
    object.insert(QStringLiteral("type"), QLatin1String(type));
    return object;
}

// Someone listens at path: a connect succeeds.
bool SomeoneAnswers(const QString& path) {
    const QByteArray bytes = QFile::encodeName(path);
    sockaddr_un address{};
    // sun_path must also hold a terminating zero. A path that long or longer counts as nobody
    // answering. address{} zeroes the struct, so the memcpy needs no terminator.
    if (bytes.size() >= static_cast<qsizetype>(sizeof address.sun_path))
        return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, bytes.constData(), static_cast<std::size_t>(bytes.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    int result = 0;
    // The connect is retried when a signal interrupts it. Only whether it succeeds matters, so the
    // descriptor is closed at once.
    do
        result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    while (result != 0 && errno == EINTR);
    ::close(fd);
    return result == 0;
}

// The window holds the link the script names: connected (or being connected) to that port, or
// to that gateway.
bool HoldsLink(const PanelController& panel, const LinkSettings& wanted, QString& why) {
    if (panel.State() == LinkState::Down) {
        why = QStringLiteral("the window is not connected");
        return false;
    }
    const QString held = panel.TrafficLinkName();
    // For the LAN port, host and TCP port must match as well. A serial port matches by name alone,
    // ignoring case.
    const bool same = wanted.port == kLan ? held == kLan && panel.Link().host == wanted.host &&
                                                panel.Link().tcpPort == wanted.tcpPort
                                          : held.compare(wanted.port, Qt::CaseInsensitive) == 0;
    if (!same)
        why = QStringLiteral("the window is on %1, not on %2")
                  .arg(ScriptLinkName(panel.Link()), ScriptLinkName(wanted));
    return same;
}

// One script's connection to the window: its lines read, checked and run. The commands, once
// accepted, run to their end even when the script goes away (a pulse is always ended).
class ScriptSession : public QObject {
public:
    // The socket becomes the session's child and dies with it. A disconnect deletes the session
    // only while no commands run. A running session is deleted through Close after its runner
    // finishes.
    ScriptSession(PanelController& panel, QLocalSocket* socket, QObject* parent)
        : QObject(parent), panel_(panel), socket_(socket) {
        socket_->setParent(this);
        connect(socket_, &QLocalSocket::readyRead, this, [this] { Read(); });
        connect(socket_, &QLocalSocket::disconnected, this, [this] {
            if (!running_)
                deleteLater();
        });
    }

private:
    void Read() {
        // Once accepted or refused, later bytes are read and dropped, so they neither pile up nor
        // get handled.
        if (decided_) {
            socket_->readAll();
            return;
        }
        buffer_ += socket_->readAll();
        qsizetype end = 0;
        // The loop stops at the first decision, so lines after a "run" or a refusal in the same
        // read are never handled. An unfinished line stays in buffer_ for the next read.
        while (!decided_ && (end = buffer_.indexOf('\n')) >= 0) {
            const QByteArray line = buffer_.left(end);
            buffer_.remove(0, end + 1);
            Handle(line);
        }
        // An unfinished line already past kMaxScriptLine is refused without waiting for its end,
        // which bounds buffer_.
        if (!decided_ && buffer_.size() > kMaxScriptLine)
            Refuse("error", QStringLiteral("a line longer than %1 bytes").arg(kMaxScriptLine));
    }

    void Handle(const QByteArray& line) {
        // A long line that arrives whole, newline included, in one read passes the check in Read.
        // It is caught here instead.
        if (line.size() > kMaxScriptLine) {
            Refuse("error", QStringLiteral("a line longer than %1 bytes").arg(kMaxScriptLine));
            return;
        }
        QJsonParseError parsed{};
        const QJsonDocument document = QJsonDocument::fromJson(line, &parsed);
        // An invalid document yields an empty object and an empty type. The parse error is checked
        // first, so such a line gets the JSON message.
        const QJsonObject object = document.object();
        const QString type = object.value(QStringLiteral("type")).toString();
        if (parsed.error != QJsonParseError::NoError || !document.isObject()) {
            Refuse("error", QStringLiteral("a line that is no JSON object"));
        } else if (type == QLatin1String("hello")) {
            // A hello without a version reads as 0 and is refused.
            if (object.value(QStringLiteral("version")).toInt() != kScriptProtocolVersion) {
                Refuse("error", QStringLiteral("this window speaks version %1 of the scripts' "
                                               "protocol")
                                    .arg(kScriptProtocolVersion));
                return;
            }
            // A second hello replaces the wanted link, and the commands gathered so far are kept.
            hello_ = true;
            wanted_.port = object.value(QStringLiteral("port")).toString();
            wanted_.host = object.value(QStringLiteral("host")).toString();
            wanted_.tcpPort = object.value(QStringLiteral("tcpPort")).toString();
        } else if (type == QLatin1String("command")) {
            ScriptCommand command;
            QString error;
            // The command past kMaxScriptCommands refuses the whole session, not just that one
            // command.
            if (commands_.size() >= kMaxScriptCommands)
                Refuse("error", QStringLiteral("more than %1 commands").arg(kMaxScriptCommands));
            else if (!ScriptCommandFromJson(object, command, error))
                Refuse("error", error);
            else
                commands_ << command;
        } else if (type == QLatin1String("run")) {
            Run();
        } else {
            Refuse("error", QStringLiteral("an unknown line '%1'").arg(type));
        }
    }

    // The checks run in order: hello, link held, commands resolved. Only a link mismatch is sent
    // as "refused", which the client reports as NoWindow; the other failures go as "error", which
    // it reports as Rejected.
    void Run() {
        QString why;
        if (!hello_) {
            Refuse("error", QStringLiteral("commands without a hello"));
            return;
        }
        if (!HoldsLink(panel_, wanted_, why)) {
            Refuse("refused", why);
            return;
        }
        QString error;
        if (!ResolveScriptCommands(panel_, commands_, error)) {
            Refuse("error", error);
            return;
        }
        // decided_ stops any further lines from being handled. running_ keeps a disconnect from
        // deleting the session, and the runner that is its child, before Finished.
        decided_ = true;
        running_ = true;
        // "accepted" is written before the runner starts, so it precedes every result line.
        socket_->write(Line(Typed("accepted")));
        auto* runner = new ScriptRunner(panel_, commands_, this);
        connect(runner, &ScriptRunner::Result, this, [this](const ScriptResult& result) {
            QJsonObject line = Typed("result");
            line.insert(QStringLiteral("ok"), result.ok);
            line.insert(QStringLiteral("text"), result.text);
            line.insert(QStringLiteral("result"), result.json);
            Send(Line(line));
        });
        connect(runner, &ScriptRunner::Finished, this, [this](bool allOk) {
            QJsonObject line = Typed("done");
            line.insert(QStringLiteral("ok"), allOk);
            Send(Line(line));
            // running_ is cleared before Close, so the disconnect that follows may delete the
            // session.
            running_ = false;
            Close();
        });
        runner->Start();
    }

    void Send(const QByteArray& line) {
        // If the script has gone, its results are dropped while the runner carries on.
        if (socket_->state() == QLocalSocket::ConnectedState)
            socket_->write(line);
    }

    void Refuse(const char* type, const QString& why) {
        decided_ = true;
        QJsonObject line = Typed(type);
        // A "refused" line carries its reason under "why" and any other type under "error", as the
        // client reads them. For example: {"type":"error","error":"commands without a hello"}.
        line.insert(QLatin1String(std::string_view(type) == "refused" ? "why" : "error"), why);
        Send(Line(line));
        Close();
    }

    void Close() {
        // An unconnected socket will send no disconnected signal, so the session deletes itself
        // here.
        if (socket_->state() == QLocalSocket::UnconnectedState) {
            deleteLater();
            return;
        }
        // Whatever is written still goes out; the session ends with the connection.
        socket_->disconnectFromServer();
    }

    PanelController& panel_;
    QLocalSocket* socket_;
    QByteArray buffer_;
    LinkSettings wanted_;
    QList<ScriptCommand> commands_;
    // hello_ is set by a hello of the right version. decided_ is set once the session is accepted
    // or refused. running_ is true from acceptance to Finished.
    bool hello_ = false;
    bool decided_ = false;
    bool running_ = false;
};

} // namespace

// The path is "relaypanel-<euid>.sock" in the runtime folder. On any failure the path is empty and
// *why, if given, holds the reason.
QString ScriptSocketPath(QString* why) {
    // A script started by cron or over ssh often has no XDG_RUNTIME_DIR, while the window of
    // the same user, in a desktop session, has the one the login manager made; the script
    // looks there too, or it would never find the window.
    const QString sessionFolder = QStringLiteral("/run/user/%1").arg(::geteuid());
    const QString folder =
        qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR") && QFileInfo(sessionFolder).isDir()
            ? sessionFolder
            : QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    const auto fail = [why](const QString& text) {
        if (why)
            *why = text;
        return QString();
    };
    if (folder.isEmpty())
        return fail(QStringLiteral("no runtime folder"));
    // lstat does not follow a symlink, so a link put in place of the folder fails the directory
    // test.
    struct stat info {};
    if (::lstat(QFile::encodeName(folder).constData(), &info) != 0)
        return fail(QStringLiteral("the runtime folder %1: %2").arg(folder, strerror(errno)));
    // The folder must be a directory owned by the effective user with no group or other bits set.
    // For example, mode 0700 passes and 0755 fails.
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0)
        return fail(
            QStringLiteral("the runtime folder %1 is not this user's own (mode 0700)").arg(folder));
    return folder + QStringLiteral("/relaypanel-%1.sock").arg(::geteuid());
}

// SO_PEERCRED gives the uid of the process at the other end. A failed or short answer counts as
// another user.
bool PeerIsThisUser(qintptr descriptor) {
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(static_cast<int>(descriptor), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0)
        return false;
    return length == sizeof peer && peer.uid == ::geteuid();
}

// ---- The window's server.

ScriptServer::ScriptServer(PanelController& panel, QObject* parent)
    : QObject(parent), panel_(panel) {
    // The socket file itself owner-only, in a folder that is the user's own.
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    connect(&server_, &QLocalServer::newConnection, this, &ScriptServer::Accept);
}

ScriptServer::~ScriptServer() {
    server_.close();
}

// A failed listen with AddressInUseError and no one answering means the file is stale, so it is
// removed and listen is tried once more. The final error asks the socket again to tell a live
// window apart from other failures.
bool ScriptServer::Listen(const QString& path, QString* error) {
    if (server_.listen(path))
        return true;
    if (server_.serverError() == QAbstractSocket::AddressInUseError && !SomeoneAnswers(path)) {
        // Left by a window that ended without closing it.
        QLocalServer::removeServer(path);
        if (server_.listen(path))
            return true;
    }
    if (error)
        *error = SomeoneAnswers(path)
                     ? QStringLiteral("another window of this user takes scripts at %1").arg(path)
                     : server_.errorString();
    return false;
}

void ScriptServer::Accept() {
    // Every pending connection is taken on each signal, not only one.
    while (QLocalSocket* socket = server_.nextPendingConnection()) {
        // The socket's mode keeps other users out; its peer's credentials are checked all the
        // same, so a mode loosened by hand does not let anyone else switch relays.
        if (!PeerIsThisUser(socket->socketDescriptor())) {
            qCWarning(lcLink) << "refused a script from another user";
            socket->abort();
            socket->deleteLater();
            continue;
        }
        // The session is parented to the server and deletes itself when it ends.
        new ScriptSession(panel_, socket, this);
    }
}

// When no path is found or listening fails, only a warning is logged and null returned. The window
// then runs without taking scripts.
std::unique_ptr<ScriptServer> StartScriptServer(PanelController& panel) {
    QString why;
    const QString path = ScriptSocketPath(&why);
    if (path.isEmpty()) {
        qCWarning(lcLink).noquote() << "scripts cannot reach this window:" << why;
        return nullptr;
    }
    auto server = std::make_unique<ScriptServer>(panel);
    if (!server->Listen(path, &why)) {
        qCWarning(lcLink).noquote() << "scripts cannot reach this window:" << why;
        return nullptr;
    }
    return server;
}

// ---- The script's client.

ScriptClient::ScriptClient(QObject* parent) : QObject(parent) {
    // One timer covers two waits: kConnectTimeoutMs from Start until connected, then
    // kAnswerTimeoutMs for the first line.
    answerTimer_.setSingleShot(true);
    connect(&answerTimer_, &QTimer::timeout, this, [this] {
        if (accepted_)
            return;
        ended_ = true;
        socket_.abort();
        emit NoWindow(QStringLiteral("the window did not answer"));
    });
    connect(&socket_, &QLocalSocket::connected, this, [this] {
        // Nobody but this user may have answered: the folder is the user's own, and the
        // socket in it too.
        struct stat info {};
        // A failed lstat of the socket, or an owner other than the effective user, ends the client
        // before anything is sent.
        if (::lstat(QFile::encodeName(socket_.fullServerName()).constData(), &info) != 0 ||
            info.st_uid != ::geteuid()) {
            ended_ = true;
            socket_.abort();
            emit NoWindow(QStringLiteral("the socket is not this user's"));
            return;
        }
        // The whole request goes in one write: the hello, every command, then run.
        socket_.write(request_);
        answerTimer_.start(kAnswerTimeoutMs);
    });
    connect(&socket_, &QLocalSocket::readyRead, this, &ScriptClient::Read);
    connect(&socket_, &QLocalSocket::errorOccurred, this, [this](QLocalSocket::LocalSocketError) {
        // Lines that already arrived are handled before the loss. If they ended the exchange, Lost
        // does nothing.
        Read();
        Lost(socket_.errorString());
    });
    connect(&socket_, &QLocalSocket::disconnected, this, [this] {
        // What came before the close is read first: the window closes after its last line.
        Read();
        Lost(QStringLiteral("the window closed the connection"));
    });
}

ScriptClient::~ScriptClient() = default;

// The request is built in the order the session needs: the hello, each command typed "command",
// and "run" last.
void ScriptClient::Start(const QString& path, const LinkSettings& link,
                         const QList<ScriptCommand>& commands) {
    QJsonObject hello = Typed("hello");
    hello.insert(QStringLiteral("version"), kScriptProtocolVersion);
    hello.insert(QStringLiteral("port"), link.port);
    hello.insert(QStringLiteral("host"), link.host);
    hello.insert(QStringLiteral("tcpPort"), link.tcpPort);
    request_ = Line(hello);
    for (const ScriptCommand& command : commands) {
        QJsonObject line = ScriptCommandToJson(command);
        line.insert(QStringLiteral("type"), QStringLiteral("command"));
        request_ += Line(line);
    }
    request_ += Line(Typed("run"));
    // This timer ends the attempt if no connection comes within kConnectTimeoutMs.
    answerTimer_.start(kConnectTimeoutMs);
    socket_.connectToServer(path);
}

void ScriptClient::Read() {
    // Only an open socket is read. Lines already in buffer_ are still handled.
    if (socket_.isOpen())
        buffer_ += socket_.readAll();
    qsizetype end = 0;
    // ended_ stops the loop at "done", at a refusal, or at a loss.
    while (!ended_ && (end = buffer_.indexOf('\n')) >= 0) {
        const QByteArray line = buffer_.left(end);
        buffer_.remove(0, end + 1);
        Handle(line);
    }
    // A result line is a few hundred bytes; a peer that sends more without an end is no
    // window of ours.
    if (!ended_ && buffer_.size() > kMaxScriptLine)
        Lost(QStringLiteral("the window's answer is too long"));
}

void ScriptClient::Handle(const QByteArray& line) {
    const QJsonObject object = QJsonDocument::fromJson(line).object();
    const QString type = object.value(QStringLiteral("type")).toString();
    // The first line decides the exchange. "accepted" goes on; "error" emits Rejected; "refused"
    // emits NoWindow with its why; anything else emits NoWindow as not understood.
    if (!accepted_) {
        answerTimer_.stop();
        ended_ = type != QLatin1String("accepted");
        if (type == QLatin1String("accepted"))
            accepted_ = true;
        else if (type == QLatin1String("error"))
            emit Rejected(object.value(QStringLiteral("error")).toString());
        else
            emit NoWindow(type == QLatin1String("refused")
                              ? object.value(QStringLiteral("why")).toString()
                              : QStringLiteral("the window's answer is not understood"));
        return;
    }
    if (type == QLatin1String("result")) {
        ScriptResult result;
        result.ok = object.value(QStringLiteral("ok")).toBool();
        result.text = object.value(QStringLiteral("text")).toString();
        result.json = object.value(QStringLiteral("result")).toObject();
        // allOk_ becomes false at the first result that is not ok, and Finished reports it.
        if (!result.ok)
            allOk_ = false;
        emit Result(result);
    } else if (type == QLatin1String("done")) {
        // Setting ended_ here keeps the window's closing disconnect from being reported as a loss.
        ended_ = true;
        emit Finished(allOk_);
    } else {
        Lost(QStringLiteral("the window's answer is not understood"));
    }
}

void ScriptClient::Lost(const QString& why) {
    // At most one ending is reported. After "accepted" it is Broken, since some commands may have
    // run; before that it is NoWindow.
    if (ended_)
        return;
    ended_ = true;
    answerTimer_.stop();
    socket_.abort();
    if (accepted_)
        emit Broken(why);
    else
        emit NoWindow(why);
}
