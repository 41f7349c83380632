// The scripts' sockets: where they are and who may use them, the window's server with one
// session a connection, and the script's client that asks every window at once.
#include "cli/script_socket.h"

#include "cli/traffic.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSocketNotifier>
#include <QStandardPaths>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// A connection refused (or dropped) by a window that cannot take more is tried again this soon.
constexpr int kAcceptRetryMs = 200;
// The most connections taken in one wake-up, so the window stays live under a flood.
constexpr int kMaxAcceptsAtOnce = 256;
constexpr int kListenBacklog = 64;

QByteArray Line(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
}

QJsonObject Typed(const char* type) {
    QJsonObject object;
    object.insert(QStringLiteral("type"), QLatin1String(type));
    return object;
}

QJsonObject Typed(const char* type, const char* key, const QString& text) {
    QJsonObject object = Typed(type);
    object.insert(QLatin1String(key), text);
    return object;
}

bool Address(const QString& path, sockaddr_un& address) {
    const QByteArray bytes = QFile::encodeName(path);
    address = {};
    if (bytes.isEmpty() || bytes.size() >= static_cast<qsizetype>(sizeof address.sun_path))
        return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, bytes.constData(), static_cast<std::size_t>(bytes.size()));
    return true;
}

// Someone listens at path: a connect succeeds.
bool SomeoneAnswers(const QString& path) {
    sockaddr_un address{};
    if (!Address(path, address))
        return false;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    int result = 0;
    do
        result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    while (result != 0 && errno == EINTR);
    ::close(fd);
    return result == 0;
}

bool IsOwnSocket(const QString& path) {
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 && S_ISSOCK(info.st_mode) &&
           info.st_uid == ::geteuid();
}

// One line on a descriptor the window will not serve, without waiting: the script hears why.
void TellAndClose(int fd, const QJsonObject& object) {
    const QByteArray line = Line(object);
    ssize_t sent = 0;
    do
        sent = ::send(fd, line.constData(), static_cast<std::size_t>(line.size()),
                      MSG_DONTWAIT | MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    ::close(fd);
}

// The link the script names is the one the window's settings or its line name.
bool NamesLink(const PanelController& panel, const LinkSettings& wanted) {
    if (wanted.port == kLan)
        return panel.Link().port == kLan && panel.Link().host == wanted.host &&
               panel.Link().tcpPort == wanted.tcpPort && panel.Link().protocol == wanted.protocol;
    return panel.TrafficLinkName().compare(wanted.port, Qt::CaseInsensitive) == 0 ||
           panel.Link().port.compare(wanted.port, Qt::CaseInsensitive) == 0;
}

// The window holds the link the script names: connected (or being connected) to that port, or
// to that gateway.
bool HoldsLink(const PanelController& panel, const LinkSettings& wanted, QString& why) {
    if (panel.State() == LinkState::Down) {
        why = QStringLiteral("the window is not connected");
        return false;
    }
    const QString held = panel.TrafficLinkName();
    const bool same = wanted.port == kLan ? held == kLan && panel.Link().host == wanted.host &&
                                                panel.Link().tcpPort == wanted.tcpPort &&
                                                panel.Link().protocol == wanted.protocol
                                          : held.compare(wanted.port, Qt::CaseInsensitive) == 0;
    if (!same)
        why = QStringLiteral("the window is on %1, not on %2")
                  .arg(ScriptLinkName(panel.Link()), ScriptLinkName(wanted));
    return same;
}

// One script's connection to the window: its lines read and checked; the commands, once the
// script has said go, run to their end even when the script goes away (a pulse is always
// ended). A script that does not say what it wants in time is let go.
class ScriptSession : public QObject {
public:
    ScriptSession(PanelController& panel, QLocalSocket* socket, int timeoutMs,
                  std::shared_ptr<int> count, QObject* parent)
        : QObject(parent), panel_(panel), socket_(socket), count_(std::move(count)) {
        ++*count_;
        socket_->setParent(this);
        connect(socket_, &QLocalSocket::readyRead, this, [this] { Read(); });
        connect(socket_, &QLocalSocket::disconnected, this, [this] {
            if (state_ != State::Running)
                deleteLater();
        });
        timer_.setSingleShot(true);
        connect(&timer_, &QTimer::timeout, this, [this] {
            if (state_ == State::Reading || state_ == State::Asked) {
                Refuse("error", QStringLiteral("the script did not finish its request in time"));
                // Whatever it could not take of the answer is dropped: it is going anyway.
                socket_->flush();
                socket_->abort();
                deleteLater();
            }
        });
        timer_.start(timeoutMs);
    }
    ~ScriptSession() override { --*count_; }

private:
    enum class State { Reading, Asked, Running, Ended };

    void Read() {
        if (state_ != State::Reading && state_ != State::Asked) {
            if (socket_->bytesAvailable() > 0)
                socket_->readAll();
            return;
        }
        buffer_ += socket_->readAll();
        qsizetype end = 0;
        while ((state_ == State::Reading || state_ == State::Asked) &&
               (end = buffer_.indexOf('\n')) >= 0) {
            const QByteArray line = buffer_.left(end);
            buffer_.remove(0, end + 1);
            Handle(line);
        }
        if ((state_ == State::Reading || state_ == State::Asked) && buffer_.size() > kMaxScriptLine)
            Refuse("error", QStringLiteral("a line longer than %1 bytes").arg(kMaxScriptLine));
    }

    void Handle(const QByteArray& line) {
        if (line.size() > kMaxScriptLine) {
            Refuse("error", QStringLiteral("a line longer than %1 bytes").arg(kMaxScriptLine));
            return;
        }
        QJsonParseError parsed{};
        const QJsonDocument document = QJsonDocument::fromJson(line, &parsed);
        const QJsonObject object = document.object();
        const QString type = object.value(QStringLiteral("type")).toString();
        if (parsed.error != QJsonParseError::NoError || !document.isObject()) {
            Refuse("error", QStringLiteral("a line that is no JSON object"));
        } else if (state_ == State::Asked) {
            if (type == QLatin1String("go"))
                Go();
            else
                Refuse("error",
                       QStringLiteral("an unknown line '%1' after the acceptance").arg(type));
        } else if (type == QLatin1String("hello")) {
            if (object.value(QStringLiteral("version")).toInt() != kScriptProtocolVersion) {
                Refuse("error", QStringLiteral("this window speaks version %1 of the scripts' "
                                               "protocol")
                                    .arg(kScriptProtocolVersion));
                return;
            }
            const QJsonValue deadline = object.value(QStringLiteral("deadline"));
            if (!deadline.isDouble()) {
                Refuse("error", QStringLiteral("a hello without a deadline"));
                return;
            }
            hello_ = true;
            deadline_ = static_cast<qint64>(deadline.toDouble());
            wanted_.port = object.value(QStringLiteral("port")).toString();
            wanted_.host = object.value(QStringLiteral("host")).toString();
            wanted_.tcpPort = object.value(QStringLiteral("tcpPort")).toString();
            // A script of a copy that does not name the protocol means the gateway's default.
            wanted_.protocol =
                LanProtocolFromKey(
                    object.value(QStringLiteral("protocol")).toString().toStdString())
                    .value_or(kDefaultLanProtocol);
        } else if (type == QLatin1String("command")) {
            ScriptCommand command;
            QString error;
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

    // Nothing may start when the line is the scan's or when the script has given up already.
    bool MayStart() {
        if (panel_.Scanning() && NamesLink(panel_, wanted_)) {
            Refuse("busy", QStringLiteral("the window is scanning for devices on %1; nothing was "
                                          "carried out, try again when the scan has ended")
                               .arg(ScriptLinkName(wanted_)));
            return false;
        }
        if (ScriptClockMs() >= deadline_) {
            Refuse("expired", QStringLiteral("the window took the commands after the script's "
                                             "deadline; nothing was carried out"));
            return false;
        }
        return true;
    }

    void Run() {
        QString why;
        if (!hello_) {
            Refuse("error", QStringLiteral("commands without a hello"));
            return;
        }
        if (panel_.Scanning() ? !NamesLink(panel_, wanted_) : !HoldsLink(panel_, wanted_, why)) {
            if (why.isEmpty())
                why = QStringLiteral("the window is on %1, not on %2")
                          .arg(ScriptLinkName(panel_.Link()), ScriptLinkName(wanted_));
            Refuse("refused", why);
            return;
        }
        if (!MayStart())
            return;
        QString error;
        if (!ResolveScriptCommands(panel_, commands_, error)) {
            Refuse("error", error);
            return;
        }
        state_ = State::Asked;
        Send(Line(Typed("accepted")));
    }

    void Go() {
        if (!MayStart())
            return;
        timer_.stop();
        state_ = State::Running;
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
            state_ = State::Ended;
            Close();
        });
        runner->Start();
    }

    void Send(const QByteArray& line) {
        if (socket_->state() == QLocalSocket::ConnectedState)
            socket_->write(line);
    }

    void Refuse(const char* type, const QString& why) {
        state_ = State::Ended;
        timer_.stop();
        Send(Line(Typed(type, std::string_view(type) == "error" ? "error" : "why", why)));
        Close();
    }

    void Close() {
        if (socket_->state() == QLocalSocket::UnconnectedState) {
            deleteLater();
            return;
        }
        // Whatever is written still goes out; the session ends with the connection.
        socket_->disconnectFromServer();
    }

    PanelController& panel_;
    QLocalSocket* socket_;
    std::shared_ptr<int> count_;
    QTimer timer_;
    QByteArray buffer_;
    LinkSettings wanted_;
    QList<ScriptCommand> commands_;
    qint64 deadline_ = 0;
    bool hello_ = false;
    State state_ = State::Reading;
};

const QRegularExpression& EndpointName() {
    static const QRegularExpression name(
        QStringLiteral("^relaypanel-%1-([0-9]+)-[0-9]+\\.sock$").arg(::geteuid()));
    return name;
}

} // namespace

qint64 ScriptClockMs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

QString ScriptSocketFolder(QString* why) {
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
    struct stat info {};
    if (::lstat(QFile::encodeName(folder).constData(), &info) != 0)
        return fail(QStringLiteral("the runtime folder %1: %2").arg(folder, strerror(errno)));
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0)
        return fail(
            QStringLiteral("the runtime folder %1 is not this user's own (mode 0700)").arg(folder));
    return folder;
}

QString NewScriptSocketPath(const QString& folder) {
    // The process id keeps windows of different processes apart, the count those of one.
    static int made = 0;
    return folder +
           QStringLiteral("/relaypanel-%1-%2-%3.sock").arg(::geteuid()).arg(::getpid()).arg(++made);
}

QStringList ScriptSocketPaths(const QString& folder) {
    QStringList paths;
    const QStringList names =
        QDir(folder).entryList({QStringLiteral("relaypanel-*.sock")},
                               QDir::System | QDir::Files | QDir::Hidden, QDir::Name);
    for (const QString& name : names) {
        const QString path = folder + QLatin1Char('/') + name;
        if (EndpointName().match(name).hasMatch() && IsOwnSocket(path))
            paths << path;
    }
    return paths;
}

void RemoveEndedScriptSockets(const QString& folder) {
    for (const QString& path : ScriptSocketPaths(folder)) {
        const pid_t pid = static_cast<pid_t>(
            EndpointName().match(QFileInfo(path).fileName()).captured(1).toLong());
        // A process that still runs may be a window between its bind and its listen.
        if (pid <= 0 || pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH)
            continue;
        if (!SomeoneAnswers(path))
            ::unlink(QFile::encodeName(path).constData());
    }
}

bool PeerIsThisUser(qintptr descriptor) {
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(static_cast<int>(descriptor), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0)
        return false;
    return length == sizeof peer && peer.uid == ::geteuid();
}

// ---- The window's server.

ScriptServer::ScriptServer(PanelController& panel, QObject* parent)
    : QObject(parent), panel_(panel), sessions_(std::make_shared<int>(0)) {
    retry_.setSingleShot(true);
    connect(&retry_, &QTimer::timeout, this, [this] {
        if (spare_ < 0)
            spare_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (notifier_)
            notifier_->setEnabled(true);
        Accept();
    });
}

ScriptServer::~ScriptServer() {
    Close();
}

void ScriptServer::SetSessionLimits(int maxSessions, int timeoutMs) {
    maxSessions_ = maxSessions;
    timeoutMs_ = timeoutMs;
}

bool ScriptServer::Listen(const QString& path, QString* error) {
    const auto fail = [error](const QString& why) {
        if (error)
            *error = why;
        return false;
    };
    Close();
    sockaddr_un address{};
    if (!Address(path, address))
        return fail(QStringLiteral("the socket path %1 is too long").arg(path));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return fail(QStringLiteral("no socket for scripts: %1").arg(strerror(errno)));
    const auto bound = [&] {
        return ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    };
    // bind never replaces a file: a window's socket is only ever removed by its window, or,
    // once nobody answers on it, as left over.
    bool ok = bound();
    if (!ok && errno == EADDRINUSE && IsOwnSocket(path) && !SomeoneAnswers(path)) {
        ::unlink(QFile::encodeName(path).constData());
        ok = bound();
    }
    if (!ok) {
        const int cause = errno;
        ::close(fd);
        if (cause == EADDRINUSE && SomeoneAnswers(path))
            return fail(
                QStringLiteral("a running window of this user takes scripts at %1").arg(path));
        return fail(QStringLiteral("cannot listen at %1: %2").arg(path, strerror(cause)));
    }
    const QByteArray name = QFile::encodeName(path);
    struct stat info {};
    // Owner-only, in a folder that is the user's own: nobody else could reach it even before.
    if (::chmod(name.constData(), 0600) != 0 || ::listen(fd, kListenBacklog) != 0 ||
        ::lstat(name.constData(), &info) != 0) {
        const int cause = errno;
        ::unlink(name.constData());
        ::close(fd);
        return fail(QStringLiteral("cannot listen at %1: %2").arg(path, strerror(cause)));
    }
    listening_ = fd;
    path_ = path;
    device_ = info.st_dev;
    inode_ = info.st_ino;
    spare_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    notifier_ = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, &ScriptServer::Accept);
    return true;
}

void ScriptServer::Close() {
    notifier_.reset();
    retry_.stop();
    if (listening_ >= 0) {
        ::close(listening_);
        listening_ = -1;
        // Only the file this server made: never one another window put there since.
        struct stat info {};
        const QByteArray name = QFile::encodeName(path_);
        if (::lstat(name.constData(), &info) == 0 && info.st_dev == device_ &&
            info.st_ino == inode_)
            ::unlink(name.constData());
    }
    if (spare_ >= 0) {
        ::close(spare_);
        spare_ = -1;
    }
}

void ScriptServer::Pause() {
    if (notifier_)
        notifier_->setEnabled(false);
    retry_.start(kAcceptRetryMs);
}

void ScriptServer::Accept() {
    for (int i = 0; i < kMaxAcceptsAtOnce && listening_ >= 0; ++i) {
        const int fd = ::accept4(listening_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) {
            Take(fd);
            continue;
        }
        if (errno == EINTR || errno == ECONNABORTED)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return;
        if ((errno == EMFILE || errno == ENFILE) && spare_ >= 0) {
            // No descriptor left: the waiting connection is taken with the spare's and closed
            // with a word, so it does not wait in the queue for ever.
            ::close(spare_);
            spare_ = -1;
            const int dropped = ::accept4(listening_, nullptr, nullptr, SOCK_CLOEXEC);
            if (dropped >= 0)
                TellAndClose(dropped, Typed("full", "why",
                                            QStringLiteral("the window has no file descriptors "
                                                           "left for another script")));
            spare_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (!warnedFull_) {
                warnedFull_ = true;
                qCWarning(lcLink) << "scripts refused: no file descriptors left";
            }
            continue;
        }
        // Out of descriptors without a spare, or short of memory: tried again soon, not in a
        // loop that would take the processor.
        Pause();
        return;
    }
    // Still more waiting: the rest at the next turn of the event loop.
    if (listening_ >= 0) {
        if (notifier_)
            notifier_->setEnabled(false);
        retry_.start(0);
    }
}

void ScriptServer::Take(int fd) {
    // The socket's mode keeps other users out; its peer's credentials are checked all the
    // same, so a mode loosened by hand does not let anyone else switch relays.
    if (!PeerIsThisUser(fd)) {
        qCWarning(lcLink) << "refused a script from another user";
        ::close(fd);
        return;
    }
    if (*sessions_ >= maxSessions_) {
        TellAndClose(fd, Typed("full", "why",
                               QStringLiteral("the window serves %1 scripts already; try again")
                                   .arg(maxSessions_)));
        return;
    }
    auto* socket = new QLocalSocket;
    if (!socket->setSocketDescriptor(fd, QLocalSocket::ConnectedState, QIODevice::ReadWrite)) {
        delete socket;
        ::close(fd);
        return;
    }
    new ScriptSession(panel_, socket, timeoutMs_, sessions_, this);
}

std::unique_ptr<ScriptServer> StartScriptServer(PanelController& panel) {
    QString why;
    const QString folder = ScriptSocketFolder(&why);
    if (folder.isEmpty()) {
        qCWarning(lcLink).noquote() << "scripts cannot reach this window:" << why;
        return nullptr;
    }
    RemoveEndedScriptSockets(folder);
    auto server = std::make_unique<ScriptServer>(panel);
    if (!server->Listen(NewScriptSocketPath(folder), &why)) {
        qCWarning(lcLink).noquote() << "scripts cannot reach this window:" << why;
        return nullptr;
    }
    return server;
}

// ---- The script's client.

struct ScriptClient::Attempt {
    enum class State { Asking, Refused, Full, Gone, Chosen };
    QString path;
    QLocalSocket* socket = nullptr;
    QByteArray buffer;
    State state = State::Asking;
    QString why;
};

ScriptClient::ScriptClient(QObject* parent) : QObject(parent) {
    deadlineTimer_.setSingleShot(true);
    deadlineTimer_.setTimerType(Qt::PreciseTimer);
    connect(&deadlineTimer_, &QTimer::timeout, this, [this] {
        // What came meanwhile counts: a window that accepted in time is taken.
        for (const auto& attempt : attempts_)
            if (!ended_ && !chosen_ && attempt->state == Attempt::State::Asking)
                Read(*attempt);
        if (ended_ || chosen_)
            return;
        for (const auto& attempt : attempts_)
            if (attempt->state == Attempt::State::Asking) {
                emit Failed(QStringLiteral("the window at %1 did not answer within %2 s (is it "
                                           "stopped?); nothing was carried out")
                                .arg(attempt->path)
                                .arg(kScriptAnswerTimeoutMs / 1000.0));
                End();
                return;
            }
        Decide();
    });
}

ScriptClient::~ScriptClient() {
    ended_ = true;
    for (const auto& attempt : attempts_)
        if (attempt->socket)
            attempt->socket->disconnect(this);
}

void ScriptClient::Start(const QStringList& paths, const LinkSettings& link,
                         const QList<ScriptCommand>& commands, qint64 deadline) {
    deadline_ = deadline >= 0 ? deadline : ScriptClockMs() + kScriptAnswerTimeoutMs;
    QJsonObject hello = Typed("hello");
    hello.insert(QStringLiteral("version"), kScriptProtocolVersion);
    hello.insert(QStringLiteral("port"), link.port);
    hello.insert(QStringLiteral("host"), link.host);
    hello.insert(QStringLiteral("tcpPort"), link.tcpPort);
    hello.insert(QStringLiteral("protocol"), QLatin1String(LanProtocolKey(link.protocol)));
    hello.insert(QStringLiteral("deadline"), static_cast<double>(deadline_));
    request_ = Line(hello);
    for (const ScriptCommand& command : commands) {
        QJsonObject line = ScriptCommandToJson(command);
        line.insert(QStringLiteral("type"), QStringLiteral("command"));
        request_ += Line(line);
    }
    request_ += Line(Typed("run"));
    deadlineTimer_.start(static_cast<int>(std::max<qint64>(0, deadline_ - ScriptClockMs())));
    for (const QString& path : paths) {
        attempts_.push_back(std::make_unique<Attempt>());
        Attempt& attempt = *attempts_.back();
        attempt.path = path;
        attempt.socket = new QLocalSocket(this);
        QLocalSocket* socket = attempt.socket;
        connect(socket, &QLocalSocket::connected, this, [this, &attempt] {
            // Nobody but this user may have answered: the folder is the user's own, and the
            // socket in it too.
            if (!IsOwnSocket(attempt.path)) {
                Lost(attempt, QStringLiteral("the socket is not this user's"));
                return;
            }
            attempt.socket->write(request_);
        });
        connect(socket, &QLocalSocket::readyRead, this, [this, &attempt] { Read(attempt); });
        connect(socket, &QLocalSocket::errorOccurred, this,
                [this, &attempt](QLocalSocket::LocalSocketError) {
                    Read(attempt);
                    Lost(attempt, attempt.socket->errorString());
                });
        connect(socket, &QLocalSocket::disconnected, this, [this, &attempt] {
            // What came before the close is read first: the window closes after its last line.
            Read(attempt);
            Lost(attempt, QStringLiteral("the window closed the connection"));
        });
    }
    for (const auto& attempt : attempts_)
        attempt->socket->connectToServer(attempt->path);
    // No window at all: told from the event loop, as every other answer.
    if (attempts_.empty())
        QTimer::singleShot(0, this, [this] { Decide(); });
}

void ScriptClient::Read(Attempt& attempt) {
    // A closed socket is not read: Qt warns of every read of a device that is not open.
    if (attempt.socket && attempt.socket->bytesAvailable() > 0)
        attempt.buffer += attempt.socket->readAll();
    qsizetype end = 0;
    while (!ended_ &&
           (attempt.state == Attempt::State::Asking || attempt.state == Attempt::State::Chosen) &&
           (end = attempt.buffer.indexOf('\n')) >= 0) {
        const QByteArray line = attempt.buffer.left(end);
        attempt.buffer.remove(0, end + 1);
        Handle(attempt, line);
    }
    // A result line is a few hundred bytes; a peer that sends more without an end is no
    // window of ours.
    if (!ended_ && attempt.buffer.size() > kMaxScriptLine)
        Lost(attempt, QStringLiteral("the window's answer is too long"));
}

void ScriptClient::Handle(Attempt& attempt, const QByteArray& line) {
    const QJsonObject object = QJsonDocument::fromJson(line).object();
    const QString type = object.value(QStringLiteral("type")).toString();
    const QString why = object.value(QStringLiteral("why")).toString();
    if (attempt.state == Attempt::State::Chosen) {
        if (type == QLatin1String("result")) {
            ScriptResult result;
            result.ok = object.value(QStringLiteral("ok")).toBool();
            result.text = object.value(QStringLiteral("text")).toString();
            result.json = object.value(QStringLiteral("result")).toObject();
            if (!result.ok)
                allOk_ = false;
            emit Result(result);
        } else if (type == QLatin1String("done")) {
            emit Finished(allOk_);
            End();
        } else if (type == QLatin1String("expired") || type == QLatin1String("busy")) {
            // The window woke after the go, past the deadline, or found the line taken.
            emit Failed(why);
            End();
        } else {
            Lost(attempt, QStringLiteral("the window's answer is not understood"));
        }
        return;
    }
    if (type == QLatin1String("accepted")) {
        // Taken only while this script still waits: past its deadline it has given up.
        if (chosen_ || ScriptClockMs() >= deadline_) {
            Lost(attempt, QStringLiteral("the window accepted too late"));
            return;
        }
        chosen_ = &attempt;
        attempt.state = Attempt::State::Chosen;
        deadlineTimer_.stop();
        attempt.socket->write(Line(Typed("go")));
        // The others are not needed; one that holds the same gateway never hears go.
        for (const auto& other : attempts_)
            if (other.get() != &attempt && other->state == Attempt::State::Asking) {
                other->state = Attempt::State::Gone;
                other->socket->abort();
            }
    } else if (type == QLatin1String("refused")) {
        attempt.state = Attempt::State::Refused;
        attempt.why = why;
        attempt.socket->abort();
        Decide();
    } else if (type == QLatin1String("full")) {
        attempt.state = Attempt::State::Full;
        attempt.why = why;
        Decide();
    } else if (type == QLatin1String("error")) {
        emit Rejected(object.value(QStringLiteral("error")).toString());
        End();
    } else if (type == QLatin1String("expired") || type == QLatin1String("busy")) {
        emit Failed(why);
        End();
    } else {
        Lost(attempt, QStringLiteral("the window's answer is not understood"));
    }
}

void ScriptClient::Lost(Attempt& attempt, const QString& why) {
    if (ended_)
        return;
    if (attempt.state == Attempt::State::Chosen) {
        emit Broken(why);
        End();
        return;
    }
    if (attempt.state != Attempt::State::Asking)
        return;
    // A socket nobody listens on is left by a window that has ended.
    attempt.state = Attempt::State::Gone;
    attempt.why = why;
    attempt.socket->abort();
    Decide();
}

void ScriptClient::Decide() {
    if (ended_ || chosen_)
        return;
    QStringList refusals;
    const Attempt* full = nullptr;
    for (const auto& attempt : attempts_) {
        switch (attempt->state) {
        case Attempt::State::Asking:
            return;
        case Attempt::State::Refused:
            refusals << attempt->why;
            break;
        case Attempt::State::Full:
            full = attempt.get();
            break;
        default:
            break;
        }
    }
    // A window that could not hear the script may hold its line: nothing is done elsewhere.
    if (full) {
        emit Failed(full->why);
        End();
        return;
    }
    const QString why = refusals.isEmpty() ? QStringLiteral("no window of this user runs")
                                           : refusals.join(QStringLiteral("; "));
    End();
    emit NoWindow(why);
}

void ScriptClient::End() {
    ended_ = true;
    deadlineTimer_.stop();
    for (const auto& attempt : attempts_)
        if (attempt->socket && attempt->state != Attempt::State::Chosen)
            attempt->socket->abort();
}
