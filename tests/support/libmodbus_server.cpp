// libmodbus's own TCP server loop (modbus_receive, modbus_reply) on one thread around poll.
#include "support/libmodbus_server.h"

#include <modbus/modbus.h>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// Sizes of the coil and discrete-input tables; the indexes given to Coil, SetCoil and SetInput
// must stay below these counts, since those methods index the tables directly.
constexpr int kCoils = 16;
constexpr int kInputs = 16;
// Up to the baud-rate code register of the relay boards.
constexpr int kRegisters = 1002;

// Closes a descriptor and marks it -1, so calling it again on the same field does nothing.
void CloseFd(int& fd) {
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

} // namespace

// If any step fails, listenFd_ stays -1, so Ok() reports false and no serving thread is started.
LibmodbusServer::LibmodbusServer(int unitId, int port) : unitId_(unitId) {
    map_ = modbus_mapping_new(kCoils, kInputs, kRegisters, 0);
    if (!map_)
        return;
    // Seeds fixed register values; -510 is stored as its 16-bit two's complement, 65026.
    map_->tab_registers[0] = static_cast<std::uint16_t>(unitId);
    map_->tab_registers[1] = 2345;
    map_->tab_registers[2] = static_cast<std::uint16_t>(-510);
    map_->tab_registers[1001] = 3;
    // modbus_tcp_listen would need a context per client; a plain socket keeps the port choice
    // (0: any free one) and the accept in our hands, and libmodbus does the Modbus.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    const int one = 1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // Each failure closes the socket and returns with listenFd_ still -1; getsockname reads back
    // the port the kernel actually bound, which matters when port is 0.
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        ::pipe2(wakeFd_, O_CLOEXEC) != 0) {
        ::close(fd);
        return;
    }
    port_ = ntohs(addr.sin_port);
    listenFd_ = fd;
    // The thread starts only after listenFd_, port_ and wakeFd_ are set, because Serve reads all
    // three.
    thread_ = std::thread([this] { Serve(); });
}

// One byte on the wake pipe makes Serve's poll return and its loop end; the join comes before the
// descriptors are closed so the thread never polls a closed one.
LibmodbusServer::~LibmodbusServer() {
    if (thread_.joinable()) {
        const char byte = 0;
        ssize_t n;
        do
            n = ::write(wakeFd_[1], &byte, 1);
        while (n < 0 && errno == EINTR);
        thread_.join();
    }
    CloseFd(listenFd_);
    CloseFd(wakeFd_[0]);
    CloseFd(wakeFd_[1]);
    if (map_)
        modbus_mapping_free(map_);
}

// Locked because Serve's modbus_reply reads and writes the same tables under mutex_; needs map_
// non-null, as after a successful construction.
bool LibmodbusServer::Coil(int index) {
    const std::lock_guard<std::mutex> lock(mutex_);
    return map_->tab_bits[index] != 0;
}

void LibmodbusServer::SetCoil(int index, bool on) {
    const std::lock_guard<std::mutex> lock(mutex_);
    map_->tab_bits[index] = on ? 1 : 0;
}

void LibmodbusServer::SetInput(int index, bool on) {
    const std::lock_guard<std::mutex> lock(mutex_);
    map_->tab_input_bits[index] = on ? 1 : 0;
}

std::uint16_t LibmodbusServer::Register(int index) {
    const std::lock_guard<std::mutex> lock(mutex_);
    return map_->tab_registers[index];
}

// Each pass rebuilds the poll list: slot 0 is the wake pipe, slot 1 the listening socket, and slot
// i from 2 on belongs to clients[i - 2].
void LibmodbusServer::Serve() {
    struct Client {
        modbus_t* ctx;
    };
    std::vector<Client> clients;
    std::uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
    for (;;) {
        std::vector<pollfd> fds = {{wakeFd_[0], POLLIN, 0}, {listenFd_, POLLIN, 0}};
        for (const Client& c : clients)
            fds.push_back({modbus_get_socket(c.ctx), POLLIN, 0});
        // A negative timeout waits with no limit; any poll error other than EINTR ends the loop.
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        // Any event on the wake pipe ends serving, even if client requests are pending.
        if (fds[0].revents)
            break;
        if (fds[1].revents & POLLIN) {
            const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                // The context is never connected; it only carries the TCP framing for the accepted
                // socket. A client accepted here lies past the slots fds covers, so it is first
                // polled on the next pass.
                modbus_t* ctx = modbus_new_tcp("127.0.0.1", port_);
                modbus_set_socket(ctx, fd);
                clients.push_back({ctx});
            }
        }
        for (std::size_t i = 2; i < fds.size(); ++i) {
            if (!fds[i].revents)
                continue;
            modbus_t* ctx = clients[i - 2].ctx;
            const int rc = modbus_receive(ctx, query);
            // On an error or a closed peer the context is freed and its slot nulled, not erased,
            // so clients[i - 2] stays aligned with fds for the rest of this loop.
            if (rc < 0) {
                modbus_close(ctx);
                modbus_free(ctx);
                clients[i - 2].ctx = nullptr;
                continue;
            }
            // The unit id sits last in the MBAP header; a request for another unit is not ours.
            if (rc == 0 || query[modbus_get_header_length(ctx) - 1] != unitId_)
                continue;
            const std::lock_guard<std::mutex> lock(mutex_);
            modbus_reply(ctx, query, rc, map_);
            // Counts only requests that got a reply, not those dropped for another unit id.
            ++served_;
        }
        std::erase_if(clients, [](const Client& c) { return c.ctx == nullptr; });
    }
    // Contexts still open when the loop ends are closed and freed here.
    for (Client& c : clients) {
        modbus_close(c.ctx);
        modbus_free(c.ctx);
    }
}
