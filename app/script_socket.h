// How a script reaches a running window: a local socket per user in the runtime folder, which
// only that user can open. The script sends its link and its commands, one JSON object a line;
// the window, when it holds that link, runs them through its panel and answers each with its
// outcome, so its pictures, status line and traffic view show them.
#pragma once

#include "app/script_commands.h"

#include <QByteArray>
#include <QList>
#include <QLocalServer>
#include <QLocalSocket>
#include <QObject>
#include <QString>
#include <QTimer>

#include <memory>

// What a line of the exchange may hold at most, and how many commands one script may hand over:
// a peer cannot grow the window's memory without bound.
inline constexpr int kMaxScriptLine = 4096;
inline constexpr int kMaxScriptCommands = 256;
inline constexpr int kScriptProtocolVersion = 1;

// "<runtime folder>/relaypanel-<uid>.sock". Empty, with why, when the runtime folder is
// missing or not the user's own (owned by another user, or open to group or others): a socket
// there could be replaced or reached by someone else.
QString ScriptSocketPath(QString* why = nullptr);

// The process at the other end of a connected local socket runs as this process's user.
bool PeerIsThisUser(qintptr descriptor);

// The window's side: takes scripts' commands and runs them through its panel.
class ScriptServer : public QObject {
    Q_OBJECT
public:
    explicit ScriptServer(PanelController& panel, QObject* parent = nullptr);
    ~ScriptServer() override;

    // Listens at path, owner-only; a socket file left by a window that is gone is replaced, one
    // another window still answers on is not. The caller has checked the folder (see
    // ScriptSocketPath). False with the reason.
    bool Listen(const QString& path, QString* error);
    QString Path() const { return server_.fullServerName(); }

private:
    void Accept();

    PanelController& panel_;
    QLocalServer server_;
};

// The server of the running window at the user's socket, or null (with a warning on the link
// category) when scripts cannot reach this window: the window works on without them.
std::unique_ptr<ScriptServer> StartScriptServer(PanelController& panel);

// The script's side: hands its commands to the window at path and reports what it answers.
class ScriptClient : public QObject {
    Q_OBJECT
public:
    explicit ScriptClient(QObject* parent = nullptr);
    ~ScriptClient() override;

    void Start(const QString& path, const LinkSettings& link, const QList<ScriptCommand>& commands);

signals:
    // No window took the commands (none runs, or it is on another line or not connected): the
    // script runs them on the line itself.
    void NoWindow(const QString& why);
    // The window found a command it cannot run (an unknown channel name): nothing was sent.
    void Rejected(const QString& error);
    void Result(const ScriptResult& result);
    void Finished(bool allOk);
    // The window went away before every command had its outcome.
    void Broken(const QString& why);

private:
    void Read();
    void Handle(const QByteArray& line);
    void Lost(const QString& why);

    QLocalSocket socket_;
    QTimer answerTimer_;
    QByteArray buffer_;
    QByteArray request_;
    bool accepted_ = false;
    bool ended_ = false;
    bool allOk_ = true;
};
