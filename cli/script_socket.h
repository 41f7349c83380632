// How a script reaches a running window: each window listens at a local socket of its own in
// the user's runtime folder, which only that user can open. The script asks every window of the
// user at once, with its link, its commands and a deadline; the window that holds that link
// accepts, and runs them only once the script, still waiting, says go, so a command the script
// gave up on is never carried out later. Each answer is one JSON object a line.
#pragma once

#include "cli/script_commands.h"

#include <QByteArray>
#include <QList>
#include <QLocalSocket>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <memory>
#include <sys/types.h>
#include <vector>

class QSocketNotifier;

// What a line of the exchange may hold at most, and how many commands one script may hand over:
// a peer cannot grow the window's memory without bound.
inline constexpr int kMaxScriptLine = 4096;
inline constexpr int kMaxScriptCommands = 256;
inline constexpr int kScriptProtocolVersion = 2;
// How many scripts a window serves at once, and how long one may take to say what it wants
// (and go): a peer that connects and says nothing, or half a line, is let go.
inline constexpr int kMaxScriptSessions = 32;
inline constexpr int kScriptSessionTimeoutMs = 10000;
// How long a script waits for a window to take its commands: past this it gives up, and the
// window, should it wake later, does not carry them out.
inline constexpr int kScriptAnswerTimeoutMs = 5000;

// The clock script deadlines are given in: milliseconds of CLOCK_MONOTONIC, which every process
// of the machine reads alike and which no change of the wall clock moves.
qint64 ScriptClockMs();

// The user's runtime folder, where the windows' sockets are. Empty, with why, when it is
// missing or not the user's own (owned by another user, or open to group or others): a socket
// there could be replaced or reached by someone else.
QString ScriptSocketFolder(QString* why = nullptr);
// A socket path in folder for one window of this process, which no other window uses:
// "relaypanel-<uid>-<pid>-<n>.sock".
QString NewScriptSocketPath(const QString& folder);
// The sockets of this user's windows in folder, as scripts look for them.
QStringList ScriptSocketPaths(const QString& folder);

// The process at the other end of a connected local socket runs as this process's user.
bool PeerIsThisUser(qintptr descriptor);

// The window's side: takes scripts' commands and runs them through its panel.
class ScriptServer : public QObject {
    Q_OBJECT
public:
    explicit ScriptServer(PanelController& panel, QObject* parent = nullptr);
    ~ScriptServer() override;

    // Listens at path, owner-only. A socket file there that nobody answers on (left by a window
    // that ended without closing it) is replaced; one a window answers on never is. The caller
    // has checked the folder (see ScriptSocketFolder). False with the reason.
    bool Listen(const QString& path, QString* error);
    QString Path() const { return path_; }
    // The limits of the sessions; tests shorten them.
    void SetSessionLimits(int maxSessions, int timeoutMs);
    int Sessions() const { return *sessions_; }

private:
    void Accept();
    void Take(int descriptor);
    void Pause();
    void Close();

    PanelController& panel_;
    QString path_;
    int listening_ = -1;
    // Kept open to be given up when the process runs out of descriptors: with it closed, one
    // waiting connection can be accepted and closed, so the queue empties instead of waking the
    // server again and again.
    int spare_ = -1;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    std::unique_ptr<QSocketNotifier> notifier_;
    QTimer retry_;
    std::shared_ptr<int> sessions_;
    bool warnedFull_ = false;
    int maxSessions_ = kMaxScriptSessions;
    int timeoutMs_ = kScriptSessionTimeoutMs;
};

// Removes the sockets in folder of this user's windows that have ended: their process is gone
// and nobody answers on them.
void RemoveEndedScriptSockets(const QString& folder);

// The server of this window at a socket of its own, or null (with a warning on the link
// category) when scripts cannot reach this window: the window works on without them.
std::unique_ptr<ScriptServer> StartScriptServer(PanelController& panel);

// The script's side: asks the windows at paths to run its commands and reports what the one
// that took them answers.
class ScriptClient : public QObject {
    Q_OBJECT
public:
    explicit ScriptClient(QObject* parent = nullptr);
    ~ScriptClient() override;

    // The windows must take the commands before deadline (ScriptClockMs); -1: the usual time
    // from now.
    void Start(const QStringList& paths, const LinkSettings& link,
               const QList<ScriptCommand>& commands, qint64 deadline = -1);

signals:
    // No window holds the line (none runs, or each is on another line or not connected): the
    // script runs them on the line itself.
    void NoWindow(const QString& why);
    // The window found a command it cannot run (an unknown channel name): nothing was sent.
    void Rejected(const QString& error);
    // A window that holds (or may hold) the line carried out nothing: it did not answer in
    // time, it is scanning, or it takes no more scripts now.
    void Failed(const QString& why);
    void Result(const ScriptResult& result);
    void Finished(bool allOk);
    // The window went away before every command had its outcome.
    void Broken(const QString& why);

private:
    struct Attempt;

    void Read(Attempt& attempt);
    void Handle(Attempt& attempt, const QByteArray& line);
    void Lost(Attempt& attempt, const QString& why);
    void Decide();
    void End();

    std::vector<std::unique_ptr<Attempt>> attempts_;
    Attempt* chosen_ = nullptr;
    QTimer deadlineTimer_;
    QByteArray request_;
    qint64 deadline_ = 0;
    bool ended_ = false;
    bool allOk_ = true;
};
