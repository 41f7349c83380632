// The script tests' fixture: relaysim on a pty as COM7 of a folder of the test's own, a settings
// file that names its channels, a runtime folder for the scripts' socket, and the program run
// as a user runs it, without a display.
#pragma once

#include "cli/command_line.h"
#include "cli/script_commands.h"
#include "cli/script_socket.h"
#include "panel/panel_test_hook.h"
#include "support/sim_process.h"
#include "support/temp_dir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTest>
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <functional>
#include <grp.h>
#include <memory>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// The program, built beside the tests in the same build tree.
const QString kProgram = QStringLiteral(RELAYPANEL_ARTIFACTS_DIR "/../app/relaypanel");
constexpr int kCom = 7;
constexpr int kProcessTimeoutMs = 30000;
constexpr uid_t kOtherUser = 65534; // nobody

// Channel names: a pump with a pulse time of its own, two names that differ only in case, and
// a name that is part of another.
const char* const kSettings = "[Settings]\r\n"
                              "ID0=1\r\nID1=2\r\n"
                              "outName0=Pump\r\noutTime0=1\r\n"
                              "outName1=Fan\r\n"
                              "outName2=Lamp\r\n"
                              "outName3=Light\r\n"
                              "outName4=Valve\r\n"
                              "outName5=Heater\r\n"
                              "outName6=Door\r\n"
                              "outName7=Siren\r\n"
                              "outName8=Heater Room\r\n"
                              "outName9=Pump Cellar\r\n"
                              "outName10=LAMP\r\n"
                              "outName11=Gate\r\n"
                              "outName12=Bell\r\n"
                              "outName13=Horn\r\n"
                              "outName14=Spare 1\r\n"
                              "outName15=Spare 2\r\n"
                              "[Connection]\r\nPort=COM7\r\nBaud=115200\r\nTempID=3\r\n";

inline QString Hex(const Frame& frame) {
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char*>(frame.Data()), frame.length).toHex().toUpper());
}

struct ScriptRun {
    int exitCode = -1;
    QString out;
    QString err;
    QStringList lines;
};

class ScriptTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(QDir().mkpath(Path("ports")));
        // A runtime folder of the test's own: the scripts' socket of parallel tests and of the
        // user's own windows is elsewhere.
        ASSERT_TRUE(QDir().mkpath(Path("run")));
        ASSERT_EQ(::chmod(dir.File("run").c_str(), 0700), 0);
        previousRuntime_ = qgetenv("XDG_RUNTIME_DIR");
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(Path("run")));
        QFile file(Settings());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(kSettings);
        file.close();
        sim = std::make_unique<SimProcess>(std::vector<std::string>{
            "--ports", dir.File("ports"), "--com", std::to_string(kCom), "--no-tcp"});
        ASSERT_TRUE(sim->Ready()) << sim->Error();
        ASSERT_TRUE(QFileInfo::exists(QString::fromStdString(sim->ComLink())));
    }

    void TearDown() override { qputenv("XDG_RUNTIME_DIR", previousRuntime_); }

    QString Path(const char* name) const { return QString::fromStdString(dir.File(name)); }
    QString Settings() const { return Path("relaypanel.ini"); }

    // The program with the test's settings file and the arguments, without a display. With
    // a window in this process, the event loop runs while the program waits for its answers.
    ScriptRun Script(QStringList arguments, const QString& settings = QString(),
                     const QStringList& unset = {}) {
        QProcess process;
        StartScript(process, arguments, settings, unset);
        ScriptRun run;
        if (!process.waitForStarted(kProcessTimeoutMs)) {
            ADD_FAILURE() << "cannot start " << kProgram.toStdString();
            return run;
        }
        const bool ended = QTest::qWaitFor(
            [&process] { return process.state() == QProcess::NotRunning; }, kProcessTimeoutMs);
        EXPECT_TRUE(ended) << arguments.join(' ').toStdString();
        if (!ended) {
            process.kill();
            process.waitForFinished();
        }
        EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
        run.exitCode = process.exitCode();
        run.out = QString::fromUtf8(process.readAllStandardOutput());
        run.err = QString::fromUtf8(process.readAllStandardError());
        run.lines = run.out.split('\n', Qt::SkipEmptyParts);
        return run;
    }

    // Starts the program as Script does, without waiting for it.
    void StartScript(QProcess& process, QStringList arguments, const QString& settings = QString(),
                     const QStringList& unset = {}) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
            env.remove(name);
        for (const QString& name : unset)
            env.remove(name);
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), Path("run"));
        process.setProcessEnvironment(env);
        arguments.prepend(settings.isEmpty() ? Settings() : settings);
        arguments.prepend(QStringLiteral("--settings"));
        process.start(kProgram, arguments);
    }

    static bool Idle(PanelController& panel) { return PanelTestHook::Idle(panel); }

    void WriteSettings(const QByteArray& text) {
        QFile file(Settings());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
    }

    // The hex of every frame the simulator received, in order.
    QStringList Frames() {
        QStringList frames;
        for (const SimProcess::LogEntry& entry : sim->Log())
            frames << QString::fromStdString(entry.hex);
        return frames;
    }

    std::string Coils(int board) {
        std::string reply;
        EXPECT_TRUE(sim->Ok("coils " + std::to_string(board), &reply)) << sim->Error();
        return reply;
    }

    // How often the simulator received exactly this request.
    int Received(const Frame& request) {
        int count = 0;
        for (const SimProcess::LogEntry& entry : sim->Log())
            if (QString::fromStdString(entry.hex) == Hex(request))
                ++count;
        return count;
    }

    TempDir dir;
    std::unique_ptr<SimProcess> sim;

private:
    QByteArray previousRuntime_;
};
