// Script commands handed to a window that holds the line: the device sees each command once,
// the window's pictures follow, what went wrong is told, and the socket is the user's own, no
// other user can reach it, and a window serves a bounded number of scripts.
#include "script_fixture.h"

#include "app/unit1.h"
#include "vcl/application.h"

namespace {

class ScriptWindowTest : public ScriptTest {
protected:
    void TearDown() override {
        form_.reset();
        Application().SetExceptionHandler(nullptr);
        ScriptTest::TearDown();
    }

    // A window on the simulator's line, connected and at rest, taking scripts at the user's
    // socket.
    TForm1& WindowOnTheLine() {
        Application().SetExceptionHandler(
            [this](const QString& message) { shownErrors << message; });
        form_ =
            std::make_unique<TForm1>(FormEnvironment::InFolder(QString::fromStdString(dir.Path())));
        form_->PresetLink(form_->Controller().Link(), true);
        EXPECT_TRUE(QTest::qWaitFor(
            [this] {
                return form_->Controller().State() == LinkState::Up && Idle(form_->Controller());
            },
            10000));
        server_ = std::make_unique<ScriptServer>(form_->Controller());
        QString error;
        const QString folder = ScriptSocketFolder(&error);
        EXPECT_FALSE(folder.isEmpty()) << error.toStdString();
        EXPECT_TRUE(server_->Listen(NewScriptSocketPath(folder), &error)) << error.toStdString();
        return *form_;
    }

    ScriptServer& Server() { return *server_; }

    QStringList shownErrors;

private:
    std::unique_ptr<TForm1> form_;
    std::unique_ptr<ScriptServer> server_;
};

// An RLIMIT_NOFILE soft limit for the scope; the old one back at its end.
class DescriptorLimit {
public:
    explicit DescriptorLimit(rlim_t soft) {
        ok_ = ::getrlimit(RLIMIT_NOFILE, &old_) == 0;
        rlimit lowered = old_;
        lowered.rlim_cur = soft;
        ok_ = ok_ && ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &old_); }
    DescriptorLimit(const DescriptorLimit&) = delete;
    DescriptorLimit& operator=(const DescriptorLimit&) = delete;
    bool Ok() const { return ok_; }

private:
    rlimit old_{};
    bool ok_ = false;
};

int OpenDescriptors() {
    return static_cast<int>(QDir(QStringLiteral("/proc/self/fd"))
                                .entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)
                                .size());
}

constexpr int kFlood = 40;

// Opens kFlood connections, each with half a line written, and holds them until the window has
// closed each one; how many it closed. Only calls that are safe after fork.
int HoldHalfLines(const char* path) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    pollfd fds[kFlood];
    for (pollfd& p : fds) {
        p = {::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0), POLLIN, 0};
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
        if (p.fd < 0 ||
            ::connect(p.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            return 200;
        const char half[] = "{\"type\":\"hel";
        if (::write(p.fd, half, sizeof half - 1) < 0)
            continue; // closed already: seen below
    }
    int closed = 0;
    while (closed < kFlood) {
        if (::poll(fds, kFlood, kProcessTimeoutMs) <= 0)
            break;
        for (pollfd& p : fds) {
            if (p.fd < 0 || p.revents == 0)
                continue;
            char bytes[512];
            if (::read(p.fd, bytes, sizeof bytes) <= 0) {
                ::close(p.fd);
                p.fd = -1;
                ++closed;
            }
        }
    }
    return closed;
}

TEST_F(ScriptWindowTest, AWindowOnTheLineRunsTheCommandsAndShowsThem) {
    TForm1& form = WindowOnTheLine();
    PanelController& panel = form.Controller();
    struct Case {
        const char* name;
        QStringList arguments;
        int exitCode;
        QString line;
        std::optional<Frame> sentOnce;
        int channel; // whose picture follows, -1 none
        Shown shown;
    };
    const std::vector<Case> cases = {
        {"on",
         {"--switch", "Fan=on"},
         0,
         "board 1 coil 1 (Fan): on, confirmed",
         SwitchCoilCommand(1, 1, true).request,
         1,
         Shown::On},
        {"off by BOARD:COIL",
         {"--switch", "1:1=off"},
         0,
         "board 1 coil 1 (Fan): off, confirmed",
         SwitchCoilCommand(1, 1, false).request,
         1,
         Shown::Off},
        {"toggle",
         {"--switch", "Gate=toggle"},
         0,
         "board 2 coil 3 (Gate): toggled on, confirmed",
         SwitchCoilCommand(2, 3, true).request,
         11,
         Shown::On},
        {"all on",
         {"--all-on", "2"},
         0,
         "board 2: all on, confirmed",
         WriteAllCoilsCommand(2, true).request,
         15,
         Shown::On},
        {"a pulse ends off",
         {"--switch", "Door=pulse:1"},
         0,
         "board 1 coil 6 (Door): pulse of 1 s, on and off, confirmed",
         SwitchCoilCommand(1, 6, false).request,
         6,
         Shown::Off},
        {"inputs",
         {"--read", "inputs", "1"},
         0,
         "board 1 inputs: 1 1 0 0 0 0 0 0",
         ReadInputsCommand(1).request,
         -1,
         Shown::Off},
    };
    ASSERT_TRUE(sim->Ok("inputs 1 03"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(QTest::qWaitFor([&panel] { return Idle(panel); }, 10000));
        ASSERT_TRUE(sim->Ok("log clear"));
        const ScriptRun run = Script(c.arguments);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err.toStdString();
        EXPECT_EQ(run.lines, QStringList{c.line}) << run.out.toStdString();
        // Nothing but the results: no warning of Qt's reaches the script's output.
        EXPECT_TRUE(run.err.isEmpty()) << run.err.toStdString();
        if (c.sentOnce) {
            EXPECT_EQ(Received(*c.sentOnce), 1);
        }
        if (c.channel >= 0) {
            EXPECT_TRUE(QTest::qWaitFor([&] { return panel.ChannelAt(c.channel).shown == c.shown; },
                                        10000));
        }
    }
    // The window kept the line throughout: the program never took it from the window.
    EXPECT_EQ(panel.State(), LinkState::Up);
    EXPECT_TRUE(shownErrors.isEmpty()) << shownErrors.join("; ").toStdString();
}

// A pulse handed to a window that is asked to end meanwhile (as a signal asks it): the window
// sends the off before its line closes and tells the script its pulse was cut short.
TEST_F(ScriptWindowTest, AWindowThatEndsDuringAScriptsPulseSwitchesItOff) {
    TForm1& form = WindowOnTheLine();
    ASSERT_TRUE(sim->Ok("coils 1 00"));
    ASSERT_TRUE(sim->Ok("log clear"));
    QProcess process;
    StartScript(process, {"--switch", "Door=pulse:60"});
    ASSERT_TRUE(process.waitForStarted(kProcessTimeoutMs));
    ASSERT_TRUE(QTest::qWaitFor([&] { return Coils(1) == "coils 1 40"; }, kProcessTimeoutMs))
        << Coils(1);
    form.CloseUnattended(QStringLiteral("asked to end"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return form.Controller().HasEnded(); }, 10000));
    EXPECT_EQ(Coils(1), "coils 1 00");
    EXPECT_EQ(Received(SwitchCoilCommand(1, 6, false).request), 1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; },
                                kProcessTimeoutMs));
    EXPECT_EQ(process.exitCode(), 1);
    EXPECT_TRUE(QString::fromUtf8(process.readAllStandardOutput())
                    .startsWith("board 1 coil 6 (Door): pulse of 60 s, cut short"));
    EXPECT_TRUE(shownErrors.isEmpty()) << shownErrors.join("; ").toStdString();
}

TEST_F(ScriptWindowTest, AWindowTellsTheScriptWhatWentWrong) {
    TForm1& form = WindowOnTheLine();
    PanelController& panel = form.Controller();
    // The window's names, checked before anything is sent.
    ASSERT_TRUE(sim->Ok("log clear"));
    const ScriptRun unknown = Script({"--switch", "Boiler=on"});
    EXPECT_EQ(unknown.exitCode, 2);
    EXPECT_TRUE(unknown.err.contains("no channel is named 'Boiler'")) << unknown.err.toStdString();
    EXPECT_TRUE(sim->Log().empty());

    // A silent board: the script hears why, the window's status line shows it.
    ASSERT_TRUE(QTest::qWaitFor([&panel] { return Idle(panel); }, 10000));
    ASSERT_TRUE(sim->Ok("fault all silence"));
    const ScriptRun silent = Script({"--switch", "Horn=on"});
    ASSERT_TRUE(sim->Ok("clear"));
    EXPECT_EQ(silent.exitCode, 1);
    EXPECT_EQ(silent.lines, QStringList{"board 2 coil 5 (Horn): on, not confirmed: no reply from "
                                        "the device at address 2"});
    EXPECT_TRUE(form.StatusFailureText().contains("no reply from the device at address 2"))
        << form.StatusFailureText().toStdString();
    EXPECT_EQ(panel.ChannelAt(13).shown, Shown::Off);
}

TEST_F(ScriptWindowTest, AWindowThatDoesNotHoldTheLineLeavesItToTheScript) {
    TForm1& form = WindowOnTheLine();
    form.Controller().Disconnect();
    ASSERT_TRUE(
        QTest::qWaitFor([&form] { return form.Controller().State() == LinkState::Down; }, 10000));
    ASSERT_TRUE(sim->Ok("coils 1 00"));
    const ScriptRun run = Script({"--switch", "Valve=on"});
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_EQ(run.lines, QStringList{"board 1 coil 4 (Valve): on, confirmed"});
    EXPECT_EQ(Coils(1), "coils 1 10");
    // The window was not asked to show what it did not do.
    EXPECT_EQ(form.Controller().ChannelAt(4).shown, Shown::Off);
}

// ---- Nobody else.

TEST_F(ScriptWindowTest, TheSocketIsTheUsersOwn) {
    WindowOnTheLine();
    const QString path = Server().Path();
    struct stat socketInfo {};
    ASSERT_EQ(::lstat(QFile::encodeName(path).constData(), &socketInfo), 0);
    EXPECT_TRUE(S_ISSOCK(socketInfo.st_mode));
    EXPECT_EQ(socketInfo.st_uid, ::geteuid());
    EXPECT_EQ(socketInfo.st_mode & 077, 0u) << std::oct << socketInfo.st_mode;
    // Each window a socket of its own: the user's id, the window's process and its number.
    EXPECT_TRUE(
        QRegularExpression(
            QStringLiteral("^relaypanel-%1-%2-[0-9]+\\.sock$").arg(::geteuid()).arg(::getpid()))
            .match(QFileInfo(path).fileName())
            .hasMatch())
        << path.toStdString();
    EXPECT_EQ(QFileInfo(path).absolutePath(), Path("run"));
    EXPECT_EQ(ScriptSocketPaths(Path("run")), QStringList{path});

    // A runtime folder that others may enter, or that is another user's, is never used: the
    // socket goes elsewhere (Qt's own fallback, private as well) or nowhere.
    const auto neverLoose = [this] {
        const QString folder = ScriptSocketFolder();
        if (folder.isEmpty())
            return;
        EXPECT_NE(folder, Path("run"));
        struct stat info {};
        ASSERT_EQ(::stat(QFile::encodeName(folder).constData(), &info), 0);
        EXPECT_EQ(info.st_uid, ::geteuid());
        EXPECT_EQ(info.st_mode & 077, 0u) << std::oct << info.st_mode;
    };
    for (const mode_t mode : {0750, 0755, 0711, 0777}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(::chmod(dir.File("run").c_str(), mode), 0);
        neverLoose();
    }
    ASSERT_EQ(::chmod(dir.File("run").c_str(), 0700), 0);
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(dir.File("run").c_str(), kOtherUser, kOtherUser), 0);
        neverLoose();
        ASSERT_EQ(::chown(dir.File("run").c_str(), 0, 0), 0);
    }
    ASSERT_EQ(::chmod(dir.File("run").c_str(), 0700), 0);
}

// Runs `body` in a child process, as another user when asked; its exit status, or -1. The
// test process runs its event loop meanwhile, so the window can answer.
int InChild(int (*body)(const char* path), const QByteArray& path, bool otherUser) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only calls that are safe after fork in a threaded process.
        if (otherUser && (::setgroups(0, nullptr) != 0 || ::setgid(kOtherUser) != 0 ||
                          ::setuid(kOtherUser) != 0))
            ::_exit(100);
        ::_exit(body(path.constData()));
    }
    if (pid < 0)
        return -1;
    int status = 0;
    const bool ended =
        QTest::qWaitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, kProcessTimeoutMs);
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// 0: the connect was refused for want of permission; 1: it got through; 2: another failure.
int TryToConnect(const char* path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
        return 1;
    return errno == EACCES || errno == EPERM ? 0 : 2;
}

// Connects, sends a whole script and reads the answer. 0: the window closed without a byte;
// 1: it answered; 2: no connection.
int SendAScript(const char* path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return 2;
    const char script[] = "{\"type\":\"hello\",\"version\":1,\"port\":\"COM7\"}\n"
                          "{\"type\":\"command\",\"command\":\"switch\",\"channel\":\"1\","
                          "\"action\":\"on\"}\n{\"type\":\"run\"}\n";
    if (::write(fd, script, sizeof script - 1) < 0)
        return 0; // already closed on us
    char answer[256];
    const ssize_t got = ::read(fd, answer, sizeof answer);
    return got > 0 ? 1 : 0;
}

TEST_F(ScriptWindowTest, AnotherUserCannotReachTheWindow) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "becoming another user needs root";
    TForm1& form = WindowOnTheLine();
    ASSERT_TRUE(sim->Ok("log clear"));
    // The test's own folder lets the other user pass, so only the runtime folder and the
    // socket stand in the way.
    ASSERT_EQ(::chmod(dir.Path().c_str(), 0711), 0);
    // The folder keeps the other user out of the socket.
    EXPECT_EQ(InChild(TryToConnect, QFile::encodeName(Server().Path()), true), 0);

    // A socket in a folder anyone may enter, with its mode opened by hand: the window still
    // refuses the other user by the peer's credentials.
    ASSERT_TRUE(QDir().mkpath(Path("open")));
    ASSERT_EQ(::chmod(dir.File("open").c_str(), 0755), 0);
    ScriptServer open(form.Controller());
    QString error;
    ASSERT_TRUE(open.Listen(Path("open") + "/scripts.sock", &error)) << error.toStdString();
    ASSERT_EQ(::chmod(dir.File("open/scripts.sock").c_str(), 0777), 0);
    const QByteArray openPath = QFile::encodeName(Path("open") + "/scripts.sock");
    EXPECT_EQ(InChild(SendAScript, openPath, true), 0);
    ASSERT_TRUE(QTest::qWaitFor([&form] { return Idle(form.Controller()); }, 10000));
    EXPECT_EQ(Received(SwitchCoilCommand(1, 1, true).request), 0);
    EXPECT_EQ(form.Controller().ChannelAt(1).shown, Shown::Off);

    // This user gets through the same socket.
    EXPECT_EQ(InChild(SendAScript, openPath, false), 1);
}

// ---- What scripts are told, and what never happens behind their back.

// A script's side spoken by hand, in this process, so each line can be given or held back.
class RawClient {
public:
    explicit RawClient(const QString& path) { socket_.connectToServer(path); }

    bool Connected() {
        return QTest::qWaitFor([this] { return socket_.state() == QLocalSocket::ConnectedState; },
                               10000);
    }
    void Write(const QByteArray& bytes) {
        socket_.write(bytes);
        socket_.flush();
    }
    // The window's next line, or an empty object when it closed first.
    QJsonObject Next() {
        [[maybe_unused]] const bool came = QTest::qWaitFor(
            [this] {
                Take();
                return buffer_.contains('\n') || socket_.state() == QLocalSocket::UnconnectedState;
            },
            15000);
        Take();
        const qsizetype end = buffer_.indexOf('\n');
        if (end < 0)
            return {};
        const QJsonObject line = QJsonDocument::fromJson(buffer_.left(end)).object();
        buffer_.remove(0, end + 1);
        return line;
    }
    // The window closed the connection.
    bool Closed() {
        return QTest::qWaitFor(
            [this] {
                Take();
                return socket_.state() == QLocalSocket::UnconnectedState;
            },
            15000);
    }

private:
    void Take() {
        if (socket_.bytesAvailable() > 0)
            buffer_ += socket_.readAll();
    }

    QLocalSocket socket_;
    QByteArray buffer_;
};

QByteArray Hello(qint64 deadline) {
    return QStringLiteral("{\"type\":\"hello\",\"version\":%1,\"port\":\"COM7\",\"host\":\"\","
                          "\"tcpPort\":\"\",\"deadline\":%2}\n")
        .arg(kScriptProtocolVersion)
        .arg(deadline)
        .toUtf8();
}

const QByteArray kHeaterOn =
    "{\"type\":\"command\",\"command\":\"switch\",\"channel\":\"Heater\",\"action\":\"on\"}\n";
const QByteArray kRun = "{\"type\":\"run\"}\n";
const QByteArray kGo = "{\"type\":\"go\"}\n";

TEST_F(ScriptWindowTest, AWindowCarriesOutNothingPastTheScriptsDeadline) {
    TForm1& form = WindowOnTheLine();
    PanelController& panel = form.Controller();
    constexpr qint64 kSoon = 300;
    struct Case {
        const char* name;
        qint64 deadlineFromNow; // INT64_MIN: the hello has none
        bool goLate;            // go is sent once the deadline has passed
        QStringList answers;    // the window's lines, in order, by type
        bool switched;
    };
    const std::vector<Case> cases = {
        {"the deadline passed before the window read the script", -1, false, {"expired"}, false},
        {"go came after the deadline", kSoon, true, {"accepted", "expired"}, false},
        {"a hello without a deadline", INT64_MIN, false, {"error"}, false},
        {"in time", 60000, false, {"accepted", "result", "done"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(sim->Ok("coils 1 00"));
        ASSERT_TRUE(QTest::qWaitFor([&panel] { return Idle(panel); }, 10000));
        ASSERT_TRUE(sim->Ok("log clear"));
        RawClient client(Server().Path());
        ASSERT_TRUE(client.Connected());
        const qint64 deadline = ScriptClockMs() + c.deadlineFromNow;
        QByteArray hello = Hello(deadline);
        if (c.deadlineFromNow == INT64_MIN)
            hello.replace(QByteArray(",\"deadline\":") + QByteArray::number(deadline), "");
        client.Write(hello + kHeaterOn + kRun);
        QStringList answers;
        for (QJsonObject line = client.Next(); !line.isEmpty(); line = client.Next()) {
            const QString type = line.value("type").toString();
            answers << type;
            if (type != "accepted")
                continue;
            if (c.goLate) {
                ASSERT_TRUE(
                    QTest::qWaitFor([deadline] { return ScriptClockMs() > deadline; }, 10000));
            }
            client.Write(kGo);
        }
        EXPECT_EQ(answers, c.answers);
        ASSERT_TRUE(QTest::qWaitFor([&panel] { return Idle(panel); }, 10000));
        EXPECT_EQ(Received(SwitchCoilCommand(1, 5, true).request), c.switched ? 1 : 0);
        EXPECT_EQ(Coils(1), c.switched ? "coils 1 20" : "coils 1 00");
    }
}

TEST_F(ScriptWindowTest, AWindowOutOfDescriptorsKeepsItsSocketAndServesAgain) {
    TForm1& form = WindowOnTheLine();
    Server().SetSessionLimits(kMaxScriptSessions, 300);
    const QString path = Server().Path();
    struct stat before {};
    ASSERT_EQ(::lstat(QFile::encodeName(path).constData(), &before), 0);
    {
        // A few descriptors to spare, then none: the flood finds the window without any.
        const DescriptorLimit limit(static_cast<rlim_t>(OpenDescriptors() + 4));
        ASSERT_TRUE(limit.Ok());
        // Each connection is closed by the window: refused for want of a descriptor, or let
        // go when its half line stays half.
        EXPECT_EQ(InChild(HoldHalfLines, QFile::encodeName(path), false), kFlood);
    }
    struct stat after {};
    ASSERT_EQ(::lstat(QFile::encodeName(path).constData(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    ASSERT_TRUE(QTest::qWaitFor([this] { return Server().Sessions() == 0; }, 10000));

    // And it takes scripts again.
    ASSERT_TRUE(sim->Ok("coils 1 00"));
    const ScriptRun run = Script({"--switch", "Fan=on"});
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_EQ(run.lines, QStringList{"board 1 coil 1 (Fan): on, confirmed"});
    EXPECT_TRUE(QTest::qWaitFor(
        [&form] { return form.Controller().ChannelAt(1).shown == Shown::On; }, 10000));
}

TEST_F(ScriptWindowTest, ScriptsThatDoNotFinishTheirRequestAreLetGo) {
    TForm1& form = WindowOnTheLine();
    Server().SetSessionLimits(kMaxScriptSessions, 200);
    struct Case {
        const char* name;
        QByteArray sent;
        QStringList answers; // by type, before the window closes
    };
    const qint64 later = ScriptClockMs() + 600000;
    const std::vector<Case> cases = {
        {"nothing said", "", {"error"}},
        {"half a line", "{\"type\":\"hel", {"error"}},
        {"a hello and no run", Hello(later), {"error"}},
        {"accepted, and no go", Hello(later) + kHeaterOn + kRun, {"accepted", "error"}},
    };
    ASSERT_TRUE(sim->Ok("log clear"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(Server().Path());
        ASSERT_TRUE(client.Connected());
        client.Write(c.sent);
        QStringList answers;
        for (QJsonObject line = client.Next(); !line.isEmpty(); line = client.Next())
            answers << line.value("type").toString();
        EXPECT_EQ(answers, c.answers);
        EXPECT_TRUE(client.Closed());
        EXPECT_TRUE(QTest::qWaitFor([this] { return Server().Sessions() == 0; }, 10000));
    }
    ASSERT_TRUE(QTest::qWaitFor([&form] { return Idle(form.Controller()); }, 10000));
    EXPECT_EQ(Received(SwitchCoilCommand(1, 5, true).request), 0);
}

TEST_F(ScriptWindowTest, AWindowServesABoundedNumberOfScripts) {
    WindowOnTheLine();
    constexpr int kMax = 2;
    Server().SetSessionLimits(kMax, 600000);
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < kMax; ++i) {
        idle.push_back(std::make_unique<RawClient>(Server().Path()));
        ASSERT_TRUE(idle.back()->Connected());
    }
    ASSERT_TRUE(QTest::qWaitFor([this] { return Server().Sessions() == kMax; }, 10000));
    RawClient extra(Server().Path());
    EXPECT_EQ(extra.Next().value("type"), "full");
    EXPECT_TRUE(extra.Closed());

    // A script that cannot be heard by the window that may hold its line does nothing.
    ASSERT_TRUE(sim->Ok("log clear"));
    const ScriptRun refused = Script({"--switch", "Fan=on"});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_TRUE(refused.out.contains("serves 2 scripts already")) << refused.out.toStdString();
    EXPECT_TRUE(sim->Log().empty());

    idle.clear();
    ASSERT_TRUE(QTest::qWaitFor([this] { return Server().Sessions() == 0; }, 10000));
    const ScriptRun run = Script({"--switch", "Fan=on"});
    EXPECT_EQ(run.exitCode, 0) << run.out.toStdString() << run.err.toStdString();
}

// The pid of a process that has ended.
pid_t EndedProcess() {
    const pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return pid;
}

TEST_F(ScriptWindowTest, EachWindowHasItsOwnSocketAndScriptsFindTheOneOnTheirLine) {
    TForm1& form = WindowOnTheLine();
    const QString first = Server().Path();
    struct stat before {};
    ASSERT_EQ(::lstat(QFile::encodeName(first).constData(), &before), 0);

    // A second window of the same user, on no line, with a socket of its own.
    PanelController unconnected;
    auto second = std::make_unique<ScriptServer>(unconnected);
    QString error;
    ASSERT_TRUE(second->Listen(NewScriptSocketPath(Path("run")), &error)) << error.toStdString();
    EXPECT_NE(second->Path(), first);
    // The first one's socket is never taken over, and the error names what holds it.
    ScriptServer third(unconnected);
    EXPECT_FALSE(third.Listen(first, &error));
    EXPECT_TRUE(error.contains("a running window of this user takes scripts at " + first))
        << error.toStdString();
    EXPECT_FALSE(error.contains("another program"));
    // A socket left by a window that has ended: nobody listens on it.
    const QString left =
        Path("run") +
        QStringLiteral("/relaypanel-%1-%2-1.sock").arg(::geteuid()).arg(EndedProcess());
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, QFile::encodeName(left).constData(),
                     sizeof address.sun_path - 1);
        ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
    }
    ASSERT_EQ(ScriptSocketPaths(Path("run")).size(), 3);

    struct Case {
        const char* name;
        std::function<void()> before;
        const char* action;
        Shown shown;
    };
    const std::vector<Case> cases = {
        {"three sockets, one window on the line", [] {}, "on", Shown::On},
        {"the second window gone", [&second] { second.reset(); }, "off", Shown::Off},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.before();
        const ScriptRun run = Script({"--switch", QStringLiteral("Fan=%1").arg(c.action)});
        EXPECT_EQ(run.exitCode, 0) << run.out.toStdString() << run.err.toStdString();
        EXPECT_EQ(run.lines,
                  QStringList{QStringLiteral("board 1 coil 1 (Fan): %1, confirmed").arg(c.action)});
        EXPECT_TRUE(run.err.isEmpty()) << run.err.toStdString();
        // Through the window: its picture follows.
        EXPECT_TRUE(QTest::qWaitFor([&] { return form.Controller().ChannelAt(1).shown == c.shown; },
                                    10000));
        struct stat now {};
        ASSERT_EQ(::lstat(QFile::encodeName(first).constData(), &now), 0);
        EXPECT_EQ(now.st_ino, before.st_ino);
    }
    // The next window to start clears what ended windows left, and only that.
    RemoveEndedScriptSockets(Path("run"));
    EXPECT_EQ(ScriptSocketPaths(Path("run")), QStringList{first});
}

TEST_F(ScriptWindowTest, AWindowThatScansRefusesScripts) {
    TForm1& form = WindowOnTheLine();
    PanelController& panel = form.Controller();
    ScanPlan plan;
    plan.port = QStringLiteral("COM%1").arg(kCom);
    // Slow speeds first: the scan outlasts the script by far.
    plan.speeds = {2400, 4800, 9600, 19200, 38400};
    panel.StartScan(plan);
    ASSERT_TRUE(panel.Scanning());
    const ScriptRun run = Script({"--switch", "Fan=on", "--json"});
    EXPECT_TRUE(panel.Scanning());
    panel.CancelScan();
    EXPECT_EQ(run.exitCode, 1) << run.out.toStdString() << run.err.toStdString();
    ASSERT_EQ(run.lines.size(), 1) << run.out.toStdString();
    const QJsonObject failed = QJsonDocument::fromJson(run.lines[0].toUtf8()).object();
    EXPECT_EQ(failed.value("ok"), false);
    EXPECT_TRUE(failed.value("error").toString().contains("the window is scanning"))
        << run.lines[0].toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&panel] { return !panel.Scanning() && Idle(panel); }, 10000));
    EXPECT_EQ(Received(SwitchCoilCommand(1, 1, true).request), 0);
}

} // namespace
