// How live the window is, on a real X display (run under Xvfb): the longest a window manager
// ping waits for its answer while the window talks to a silent board (at 2400 baud on the
// serial line, and over LAN), with the wait giving the window its turns and without (as before);
// press to frame with 10 and 1,000 icons in the folder; and the length error of TIME pulses.
//   bench_live_window [ping|press|pulse|all] [rounds]
#include "app/unit1.h"
#include "support/sim_process.h"
#include "support/temp_dir.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QTest>
#include <QTimer>

#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <poll.h>
#include <sstream>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

double Median(std::vector<double> v) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

FormEnvironment EnvironmentIn(const TempDir& dir) {
    return FormEnvironment::InFolder(QString::fromStdString(dir.Path()));
}

xcb_atom_t Atom(xcb_connection_t* c, const char* name) {
    xcb_intern_atom_reply_t* r =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr);
    const xcb_atom_t atom = r ? r->atom : XCB_NONE;
    free(r);
    return atom;
}

// Pings a window as a window manager does, one ping at a time, and keeps the longest wait for
// the answer.
class Pinger {
public:
    explicit Pinger(xcb_window_t window) : window_(window) {
        thread_ = std::thread([this] { Run(); });
    }
    ~Pinger() {
        stop_ = true;
        thread_.join();
    }
    double LongestMs() const { return longest_; }
    int Count() const { return count_; }

private:
    void Run() {
        xcb_connection_t* c = xcb_connect(nullptr, nullptr);
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        // Qt answers to the root window for clients that watch its structure, as a window manager
        // does.
        const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        xcb_change_window_attributes(c, screen->root, XCB_CW_EVENT_MASK, &mask);
        const xcb_atom_t protocols = Atom(c, "WM_PROTOCOLS");
        const xcb_atom_t ping = Atom(c, "_NET_WM_PING");
        uint32_t stamp = 1;
        while (!stop_) {
            xcb_client_message_event_t ev{};
            ev.response_type = XCB_CLIENT_MESSAGE;
            ev.format = 32;
            ev.window = window_;
            ev.type = protocols;
            ev.data.data32[0] = ping;
            ev.data.data32[1] = ++stamp;
            ev.data.data32[2] = window_;
            const Clock::time_point sent = Clock::now();
            xcb_send_event(c, 0, window_, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<char*>(&ev));
            xcb_flush(c);
            bool answered = false;
            while (!answered && !stop_) {
                pollfd pfd{xcb_get_file_descriptor(c), POLLIN, 0};
                poll(&pfd, 1, 20);
                while (xcb_generic_event_t* e = xcb_poll_for_event(c)) {
                    if ((e->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
                        auto* cm = reinterpret_cast<xcb_client_message_event_t*>(e);
                        answered = cm->window == screen->root && cm->data.data32[0] == ping &&
                                   cm->data.data32[1] == stamp;
                    }
                    free(e);
                }
            }
            if (answered) {
                longest_ = std::max(longest_.load(), Ms(Clock::now() - sent));
                ++count_;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        xcb_disconnect(c);
    }

    xcb_window_t window_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<double> longest_{0};
    std::atomic<int> count_{0};
};

// The window connected to relaysim, its boards silent; exchanges one after another from the
// event loop, as clicks would start them, for `seconds`; the longest ping answer meanwhile.
double PingDuringSilentExchanges(bool lan, bool live, double seconds) {
    TempDir dir;
    std::filesystem::create_directories(dir.File("ports"));
    SimProcess sim({"--ports", dir.File("ports"), "--com", "7", "--baud", "2400"});
    if (!sim.Ready() || !sim.Ok("fault all silence")) {
        std::fprintf(stderr, "relaysim: %s\n", sim.Error().c_str());
        return -1;
    }
    TForm1 form(EnvironmentIn(dir));
    form.show();
    if (!QTest::qWaitForWindowExposed(&form))
        std::fprintf(stderr, "the window was not exposed\n");
    form.AddressCombo[0]->SetText("1");
    if (lan) {
        form.ComboBoxPort->SetText(kLan);
        form.EditPort->SetText(QString::number(sim.TcpPort()));
        form.CheckBoxConnect->SetChecked(true);
        if (!QTest::qWaitFor([&] { return form.ClientSocket1->Connected(); }, 5000)) {
            std::fprintf(stderr, "no connection to relaysim\n");
            return -1;
        }
    } else {
        form.ComboBoxPort->SetText("COM7");
        form.ComboBoxSpeed->SetText("2400");
        form.CheckBoxConnect->SetChecked(true);
    }
    QTest::qWait(300);
    if (!live)
        form.Bus().SetIdle({});
    int exchanges = 0;
    QTimer next;
    QObject::connect(&next, &QTimer::timeout, &form, [&] {
        form.ReadRelayState(0);
        ++exchanges;
    });
    double longest = 0;
    int answered = 0;
    {
        Pinger pinger(static_cast<xcb_window_t>(form.winId()));
        next.start(0);
        QTest::qWait(static_cast<int>(seconds * 1000));
        next.stop();
        longest = pinger.LongestMs();
        answered = pinger.Count();
    }
    std::printf("  %-4s %-10s exchanges %3d  pings answered %4d  longest answer %7.1f ms\n",
                lan ? "LAN" : "2400", live ? "live" : "as before", exchanges, answered, longest);
    std::fflush(stdout);
    return longest;
}

void BenchPing(int rounds) {
    std::printf("Window manager ping during exchanges with a silent board\n");
    for (bool lan : {false, true}) {
        std::vector<double> before, now;
        for (int r = 0; r < rounds; ++r) {
            before.push_back(PingDuringSilentExchanges(lan, false, 3));
            now.push_back(PingDuringSilentExchanges(lan, true, 3));
        }
        std::printf("%s: longest answer, worst of %d rounds: as before %.1f ms, live %.1f ms\n",
                    lan ? "LAN" : "serial 2400 baud", rounds,
                    *std::max_element(before.begin(), before.end()),
                    *std::max_element(now.begin(), now.end()));
    }
}

// A press on an output picture until its frame is out: the handler, then every repaint it
// caused. Not connected, so no exchange is in the figure: it is the window's own cost.
void BenchPress(int rounds) {
    std::printf("Press to frame\n");
    QImage icon(68, 64, QImage::Format_RGB888);
    icon.fill(Qt::darkGreen);
    for (int count : {10, 1000}) {
        TempDir dir;
        const QString icons = QString::fromStdString(dir.File("Icons/"));
        QDir().mkpath(icons);
        for (int i = 0; i < count; ++i)
            icon.save(icons + QStringLiteral("icon%1.bmp").arg(i, 4, 10, QChar('0')), "BMP");
        TForm1 form(EnvironmentIn(dir));
        form.AddressCombo[0]->SetText("1");
        form.AddressCombo[1]->SetText("2");
        for (int c = 0; c < kChannels; ++c) {
            form.OutMode[c] = 1;
            form.ImgOnPath[c] =
                QStringLiteral("Icons/icon%1.bmp").arg(c * 7 % count, 4, 10, QChar('0'));
            form.ImgOffPath[c] =
                QStringLiteral("Icons/icon%1.bmp").arg(c * 3 % count, 4, 10, QChar('0'));
        }
        form.show();
        if (!QTest::qWaitForWindowExposed(&form))
            std::fprintf(stderr, "the window was not exposed\n");
        QTest::qWait(800); // the listing made once the window is up
        std::vector<double> times;
        for (int i = 0; i < rounds * 50; ++i) {
            TImage* image = form.OutImage[i % kChannels];
            const Clock::time_point start = Clock::now();
            QTest::mousePress(image, Qt::LeftButton);
            QTest::mouseRelease(image, Qt::LeftButton);
            QCoreApplication::processEvents();
            times.push_back(Ms(Clock::now() - start));
            QTest::qWait(2);
        }
        // On a shared machine a press now and then waits for the processor: the 99th percentile
        // and the count above 2 ms tell those from presses that are slow by themselves.
        std::vector<double> sorted = times;
        std::sort(sorted.begin(), sorted.end());
        const auto over =
            std::count_if(times.begin(), times.end(), [](double t) { return t > 2.0; });
        std::printf("  %4d icons: median %.2f ms, 99th percentile %.2f ms, max %.2f ms, "
                    "%td of %zu presses over 2 ms\n",
                    count, Median(times), sorted[sorted.size() * 99 / 100], sorted.back(), over,
                    times.size());
        std::fflush(stdout);
    }
}

// Seconds of the simulator's log entries for the write of coil 0 on and off, in order.
std::vector<std::pair<double, bool>> CoilZeroWrites(SimProcess& sim) {
    std::vector<std::pair<double, bool>> writes;
    for (const SimProcess::LogEntry& e : sim.Log()) {
        if (e.hex.rfind("01050000FF00", 0) == 0)
            writes.emplace_back(e.seconds, true);
        else if (e.hex.rfind("010500000000", 0) == 0)
            writes.emplace_back(e.seconds, false);
    }
    return writes;
}

void BenchPulse(int pulses) {
    std::printf("TIME pulse length (switch-on received to switch-off received)\n");
    TempDir dir;
    std::filesystem::create_directories(dir.File("ports"));
    SimProcess sim({"--ports", dir.File("ports"), "--com", "8"});
    TForm1 form(EnvironmentIn(dir));
    form.show();
    form.AddressCombo[0]->SetText("1");
    form.ComboBoxPort->SetText("COM8");
    form.ComboBoxSpeed->SetText("115200");
    form.CheckBoxConnect->SetChecked(true);
    for (int seconds : {1, 3}) {
        form.OutMode[0] = 2;
        form.OutTime[0] = seconds;
        sim.Ok("log clear");
        for (int i = 0; i < pulses; ++i) {
            QTest::mousePress(form.OutImage[0], Qt::LeftButton);
            QTest::mouseRelease(form.OutImage[0], Qt::LeftButton);
            QTest::qWait(seconds * 1000 + 300);
        }
        std::vector<double> errors;
        const auto writes = CoilZeroWrites(sim);
        for (std::size_t i = 0; i + 1 < writes.size(); ++i)
            if (writes[i].second && !writes[i + 1].second)
                errors.push_back((writes[i + 1].first - writes[i].first - seconds) * 1000);
        if (errors.empty()) {
            std::printf("  T = %d s: no pulses seen\n", seconds);
            continue;
        }
        std::printf("  T = %d s, %zu pulses: error min %+.1f ms, median %+.1f ms, max %+.1f ms\n",
                    seconds, errors.size(), *std::min_element(errors.begin(), errors.end()),
                    Median(errors), *std::max_element(errors.begin(), errors.end()));
        std::fflush(stdout);
    }
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const QString what = argc > 1 ? QString(argv[1]) : QStringLiteral("all");
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    if (QGuiApplication::platformName() != "xcb" && what != "pulse" && what != "press")
        std::fprintf(stderr, "the ping needs an X display (xcb), not %s\n",
                     qPrintable(QGuiApplication::platformName()));
    if (what == "ping" || what == "all")
        BenchPing(rounds);
    if (what == "press" || what == "all")
        BenchPress(rounds);
    if (what == "pulse" || what == "all")
        BenchPulse(10);
    return 0;
}
