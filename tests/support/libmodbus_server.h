// A Modbus TCP server built on libmodbus, an implementation we did not write, so the program's
// Modbus TCP framing is checked against the standard as others read it. It holds coils, discrete
// inputs and holding registers for one unit id, serves 127.0.0.1 on a free port from a thread
// of its own, and stays silent to other unit ids as a single device on the network does.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

struct _modbus_mapping_t;

class LibmodbusServer {
public:
    explicit LibmodbusServer(int unitId = 1, int port = 0);
    ~LibmodbusServer();
    LibmodbusServer(const LibmodbusServer&) = delete;
    LibmodbusServer& operator=(const LibmodbusServer&) = delete;

    bool Ok() const { return listenFd_ >= 0; }
    int Port() const { return port_; }
    int UnitId() const { return unitId_; }

    bool Coil(int index);
    void SetCoil(int index, bool on);
    void SetInput(int index, bool on);
    std::uint16_t Register(int index);
    // Requests answered so far.
    int Served() const { return served_; }

private:
    void Serve();

    int unitId_;
    int port_ = 0;
    int listenFd_ = -1;
    int wakeFd_[2] = {-1, -1};
    _modbus_mapping_t* map_ = nullptr;
    std::mutex mutex_;
    std::atomic<int> served_{0};
    std::thread thread_;
};
