// Why a port would not open, as the status line says it: each failure of a real open, the
// permission case tried by a process that has given up root.
#include "link/com_map.h"
#include "link/port_errors.h"
#include "panel/tcomsocket.h"
#include "support/pty_pair.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <grp.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

class PortErrorsTest : public ::testing::Test {
protected:
    void SetUp() override {
        old_ = GetComMapRoots();
        std::filesystem::create_directories(dir_.File("ports"));
        std::filesystem::create_directories(dir_.File("dev"));
        std::filesystem::create_directories(dir_.File("sys"));
        SetComMapRoots({dir_.File("ports"), dir_.File("dev"), dir_.File("sys")});
    }
    void TearDown() override { SetComMapRoots(old_); }

    void Link(int n, const std::string& target) {
        std::filesystem::create_symlink(target, dir_.File("ports/COM" + std::to_string(n)));
    }

    // Opens COMn and returns the text its failure gives; empty when it opened.
    static std::string FailureOf(int n) {
        TCOMSocket port;
        if (!port.SetPortName("COM" + std::to_string(n)))
            return "bad name";
        if (port.Open())
            return {};
        return OpenFailureText("COM" + std::to_string(n), port.DevicePath, port.LastError);
    }

    TempDir dir_;
    ComMapRoots old_;
};

TEST_F(PortErrorsTest, MissingAndHeldPortsSayWhy) {
    PtyPair pty;
    ASSERT_TRUE(pty.Ok());
    Link(3, pty.SlavePath());
    Link(4, dir_.File("dev/gone"));
    TCOMSocket holder;
    ASSERT_TRUE(holder.SetPortName("COM3"));
    ASSERT_TRUE(holder.Open());

    EXPECT_EQ(FailureOf(3), "COM3 (" + pty.SlavePath() + ") is in use by another program");
    EXPECT_EQ(FailureOf(9), "COM9: no such device (unplugged?)");
    holder.Close();
    EXPECT_EQ(FailureOf(3), "");
}

TEST_F(PortErrorsTest, PermissionDeniedNamesTheGroupAndTheFix) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give a device to a group and then give up root";
    const group* dialout = getgrnam("dialout");
    const gid_t gid = dialout ? dialout->gr_gid : 20;
    const std::string groupName = dialout ? "dialout" : std::to_string(gid);
    PtyPair pty;
    ASSERT_TRUE(pty.Ok());
    ASSERT_EQ(chown(pty.SlavePath().c_str(), 0, gid), 0);
    ASSERT_EQ(chmod(pty.SlavePath().c_str(), 0660), 0);
    Link(6, pty.SlavePath());
    // The ports folder is the user's to read, as it would be.
    for (const std::string& folder : {dir_.Path(), dir_.File("ports")})
        ASSERT_EQ(chmod(folder.c_str(), 0755), 0);

    // A user outside that group: a child that gives up root for nobody.
    int pipeFd[2];
    ASSERT_EQ(pipe(pipeFd), 0);
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        close(pipeFd[0]);
        std::string text = "could not give up root";
        if (setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0)
            text = FailureOf(6);
        (void)!write(pipeFd[1], text.data(), text.size());
        _exit(0);
    }
    close(pipeFd[1]);
    std::string text;
    char buffer[512];
    ssize_t n;
    while ((n = read(pipeFd[0], buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(n));
    close(pipeFd[0]);
    int status = 0;
    waitpid(child, &status, 0);

    EXPECT_NE(text.find("COM6 (" + pty.SlavePath() + "): permission denied"), std::string::npos)
        << text;
    EXPECT_NE(text.find("belongs to the group \"" + groupName + "\""), std::string::npos) << text;
    EXPECT_NE(text.find("sudo usermod -aG " + groupName + " $USER"), std::string::npos) << text;
}

} // namespace
