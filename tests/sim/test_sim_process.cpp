// relaysim as a process: ready line, COM link, control socket, and every way it ends.
#include "sim_link.h"
#include "support/sim_process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <functional>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// lstat counts a symlink even when its target is gone, so a dangling COM link still shows as
// present.
bool Exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

std::string LinkTarget(const std::string& path) {
    char buffer[256] = {};
    // readlink does not add a terminator. The returned length bounds the string, and any failure
    // yields an empty string.
    const ssize_t n = readlink(path.c_str(), buffer, sizeof buffer - 1);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

TEST(SimProcess, ReadyLineNamesTheLines) {
    SimProcess sim;
    ASSERT_TRUE(sim.Ready()) << sim.Error();
    // rfind at position 0 tests whether the ready line starts with the prefix.
    EXPECT_EQ(sim.ReadyLine().rfind("ready pty=/dev/pts/", 0), 0u) << sim.ReadyLine();
    EXPECT_GT(sim.TcpPort(), 0);
    EXPECT_TRUE(Exists(sim.PtyPath()));
    // The status reply repeats the ready line without its six-character "ready " prefix.
    EXPECT_EQ(sim.Command("status"), "ok " + sim.ReadyLine().substr(6));
}

TEST(SimProcess, ComLinkLivesAsLongAsTheSimulator) {
    TempDir ports;
    const std::string link = ports.File("COM5");
    // A link left behind by an earlier run is replaced.
    ASSERT_EQ(symlink("/dev/null", link.c_str()), 0);
    SimProcess sim({"--ports", ports.Path(), "--com", "5"});
    ASSERT_TRUE(sim.Ready()) << sim.Error();
    EXPECT_EQ(sim.ComLink(), link);
    EXPECT_EQ(LinkTarget(link), sim.PtyPath());
    EXPECT_EQ(sim.Stop(), 0);
    EXPECT_FALSE(Exists(link));
}

TEST(SimProcess, EndsCleanlyEveryWay) {
    struct Way {
        const char* name;
        std::vector<std::string> args;
        std::function<void(SimProcess&)> end;
    };
    // Each way must end the simulator with status 0 and remove its COM link. The time-limit case
    // needs no action, since the simulator ends by itself after 0.2 s.
    const Way ways[] = {
        {"sigterm", {}, [](SimProcess& s) { kill(s.Pid(), SIGTERM); }},
        {"sigint", {}, [](SimProcess& s) { kill(s.Pid(), SIGINT); }},
        {"quit", {}, [](SimProcess& s) { EXPECT_EQ(s.Command("quit"), "ok quit"); }},
        {"stdin_end", {}, [](SimProcess& s) { s.CloseInput(); }},
        {"time_limit", {"--time-limit", "0.2"}, [](SimProcess&) {}},
    };
    for (const Way& way : ways) {
        TempDir ports;
        std::vector<std::string> args = way.args;
        // A fresh directory per way keeps one case's COM2 link from hiding another's cleanup.
        args.insert(args.end(), {"--ports", ports.Path(), "--com", "2"});
        SimProcess sim(args);
        ASSERT_TRUE(sim.Ready()) << way.name << ": " << sim.Error();
        way.end(sim);
        EXPECT_EQ(sim.WaitExit(5000), 0) << way.name;
        EXPECT_FALSE(Exists(ports.File("COM2"))) << way.name;
    }
}

TEST(SimProcess, RefusesBadOptions) {
    // Board 1 listed twice must end the simulator with status 2 and no ready line.
    SimProcess sim({"--boards", "1,1"});
    EXPECT_FALSE(sim.Ready());
    EXPECT_EQ(sim.Stop(), 2);
}

TEST(SimProcess, BusyTcpPortIsAnError) {
    SimProcess first;
    ASSERT_TRUE(first.Ready()) << first.Error();
    // The second simulator asks for the port the first already holds and must exit with status 1.
    SimProcess second({"--tcp-port", std::to_string(first.TcpPort())});
    EXPECT_FALSE(second.Ready());
    EXPECT_EQ(second.Stop(), 1);
}

TEST(SimProcess, ControlSocketTakesCommands) {
    // Port 0 lets the simulator choose, and ControlPort reports the choice.
    SimProcess sim({"--control-port", "0"});
    ASSERT_TRUE(sim.Ready()) << sim.Error();
    ASSERT_GT(sim.ControlPort(), 0);
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(sim.ControlPort()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Two commands go in one send. The replies come back in order, with the hex in upper case.
    const std::string commands = "coils 1 0f\ninputs 2 80\n";
    ASSERT_EQ(send(fd, commands.data(), commands.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(commands.size()));
    std::string replies;
    char chunk[256];
    // TCP may split or join the replies, so reading continues until two newlines arrive or the
    // peer closes.
    while (std::count(replies.begin(), replies.end(), '\n') < 2) {
        const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            break;
        replies.append(chunk, static_cast<std::size_t>(n));
    }
    close(fd);
    EXPECT_EQ(replies, "ok coils 1 0F\nok inputs 2 80\n");
    EXPECT_EQ(sim.Command("coils 1"), "ok coils 1 0F");
}

TEST(SimProcess, LogKeepsEveryFrameWithItsTime) {
    SimProcess sim;
    ASSERT_TRUE(sim.Ready()) << sim.Error();
    simtest::SimLink link = simtest::SimLink::Tcp(sim.TcpPort());
    // Each reply is six bytes: address, function, byte count, one coil or input byte and a
    // two-byte CRC.
    const simtest::Bytes first = simtest::WithCrc("010100000008");
    const simtest::Bytes second = simtest::WithCrc("020200000008");
    ASSERT_TRUE(link.Send(first));
    ASSERT_EQ(link.Receive(6, 2000).size(), 6u);
    ASSERT_TRUE(link.Send(second));
    ASSERT_EQ(link.Receive(6, 2000).size(), 6u);
    const auto log = sim.Log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].hex, simtest::ToHex(first));
    EXPECT_EQ(log[1].hex, simtest::ToHex(second));
    // Entries are kept in arrival order with non-decreasing times.
    EXPECT_LE(log[0].seconds, log[1].seconds);
    EXPECT_GT(log[0].seconds, 0.0);
    EXPECT_EQ(sim.Command("log clear"), "ok log cleared");
    EXPECT_TRUE(sim.Log().empty());
}

} // namespace
