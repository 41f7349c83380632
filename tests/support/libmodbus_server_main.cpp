// The libmodbus server as a program: "libmodbus_server [PORT [UNIT]]" prints "ready PORT", serves
// 127.0.0.1 until its stdin ends, then prints the coils it holds.
#include "support/libmodbus_server.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

int main(int argc, char** argv) {
    const int port = argc > 1 ? std::atoi(argv[1]) : 0;
    const int unit = argc > 2 ? std::atoi(argv[2]) : 1;
    LibmodbusServer server(unit, port);
    if (!server.Ok()) {
        std::fprintf(stderr, "libmodbus_server: cannot listen on 127.0.0.1:%d\n", port);
        return 1;
    }
    std::printf("ready %d\n", server.Port());
    std::fflush(stdout);
    char buffer[256];
    for (;;) {
        const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
        if (n == 0 || (n < 0 && errno != EINTR))
            break;
    }
    std::printf("coils");
    for (int i = 0; i < 8; ++i)
        std::printf(" %d", server.Coil(i) ? 1 : 0);
    std::printf("\n");
    return 0;
}
