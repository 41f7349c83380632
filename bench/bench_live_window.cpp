// How live the window is, on a real X display (run under Xvfb): the longest a window manager
// ping waits for its answer while the window talks to a silent board (at 2400 baud on the
// serial line, and over LAN); click to picture at 115200 baud against a plain Qt window whose
// click writes the same coil with libmodbus; press to frame with 10 and 1,000 icons in the
// folder; and the length error of TIME pulses.
//   bench_live_window [ping|click|press|pulse|all] [rounds]
#include "app/unit1.h"
#include "bench_support.h"
#include "panel/panel_test_hook.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QTest>
#include <QTimer>

#include <QLabel>
#include <QLoggingCategory>
#include <QMouseEvent>

#include <modbus.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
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

// A control of the window by its design name ("OutImage3", "ComboBoxPort").
template <class T> T* Find(TForm1& form, const QString& name) {
    T* control = form.findChild<T*>(name);
    if (!control) {
        std::fprintf(stderr, "the window has no %s\n", qPrintable(name));
        std::exit(1);
    }
    return control;
}

// Runs the event loop for ms, as the program's own loop would. (QTest::qWait sleeps between its
// turns, which would make every timer and every answer look up to 10 ms late.)
void Spin(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
}

// Connects the window to a serial port as the operator does.
bool ConnectSerial(TForm1& form, const QString& port, const QString& baud) {
    Find<TComboBox>(form, "ComboBoxPort")->SetText(port);
    Find<TComboBox>(form, "ComboBoxSpeed")->SetText(baud);
    Find<TCheckBox>(form, "CheckBoxConnect")->SetChecked(true);
    return QTest::qWaitFor([&] { return form.Controller().State() == LinkState::Up; }, 5000);
}

// Until the line is free and nothing waits for it.
bool Settle(TForm1& form) {
    return QTest::qWaitFor([&] { return PanelTestHook::Idle(form.Controller()); }, 5000);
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
double PingDuringSilentExchanges(bool lan, double seconds) {
    TempDir dir;
    const auto simProcess = StartSim(dir, 7, {"--baud", "2400"});
    if (!simProcess)
        return -1;
    SimProcess& sim = *simProcess;
    if (!sim.Ok("fault all silence")) {
        std::fprintf(stderr, "relaysim: %s\n", sim.Error().c_str());
        return -1;
    }
    TForm1 form(EnvironmentIn(dir));
    form.show();
    if (!QTest::qWaitForWindowExposed(&form))
        std::fprintf(stderr, "the window was not exposed\n");
    Find<TComboBox>(form, "AddressCombo0")->SetText("1");
    bool up = false;
    if (lan) {
        Find<TComboBox>(form, "ComboBoxPort")->SetText(kLan);
        Find<TEdit>(form, "EditPort")->SetText(QString::number(sim.TcpPort()));
        Find<TCheckBox>(form, "CheckBoxConnect")->SetChecked(true);
        up = QTest::qWaitFor([&] { return form.Controller().State() == LinkState::Up; }, 5000);
    } else {
        up = ConnectSerial(form, "COM7", "2400");
    }
    if (!up) {
        std::fprintf(stderr, "no connection to relaysim\n");
        return -1;
    }
    Settle(form);
    int exchanges = 0;
    // A new read whenever the line is free: it is never idle for long.
    QTimer next;
    QObject::connect(&next, &QTimer::timeout, &form, [&] {
        if (form.Controller().Busy() || PanelTestHook::Waiting(form.Controller()) > 0)
            return;
        form.ReadRelayState(0);
        ++exchanges;
    });
    double longest = 0;
    int answered = 0;
    {
        Pinger pinger(static_cast<xcb_window_t>(form.winId()));
        next.start(1);
        Spin(static_cast<int>(seconds * 1000));
        next.stop();
        longest = pinger.LongestMs();
        answered = pinger.Count();
    }
    std::printf("  %-4s exchanges %3d  pings answered %4d  longest answer %7.1f ms\n",
                lan ? "LAN" : "2400", exchanges, answered, longest);
    std::fflush(stdout);
    return longest;
}

void BenchPing(int rounds) {
    std::printf("Window manager ping during exchanges with a silent board (target: one frame, "
                "16 ms)\n");
    for (bool lan : {false, true}) {
        std::vector<double> longest;
        for (int r = 0; r < rounds; ++r)
            longest.push_back(PingDuringSilentExchanges(lan, 3));
        std::printf("%s: longest answer, worst of %d rounds: %.1f ms\n",
                    lan ? "LAN" : "serial 2400 baud", rounds,
                    *std::max_element(longest.begin(), longest.end()));
    }
}

// Click to picture at 115200 baud: a click on a BISTABIL output until its picture shows the
// switched relay, against a plain Qt window whose click writes the same coil with libmodbus and
// then shows a picture. Both talk to the same relaysim, alternating, so the machine's load
// falls on both alike.
void BenchClick(int rounds) {
    std::printf("Click to picture at 115200 baud (ours against plain Qt + libmodbus)\n");
    TempDir dir;
    const auto simProcess = StartSim(dir, 9, {"--baud", "115200"});
    if (!simProcess)
        return;
    SimProcess& sim = *simProcess;
    TForm1 form(EnvironmentIn(dir));
    form.show();
    (void)QTest::qWaitForWindowExposed(&form);
    Find<TComboBox>(form, "AddressCombo0")->SetText("1");
    form.Controller().SetChannelMode(0, 1);
    TImage* picture = Find<TImage>(form, "OutImage0");

    // The reference: a label that shows a picture once libmodbus has written the coil.
    QImage on(68, 64, QImage::Format_RGB32), off(68, 64, QImage::Format_RGB32);
    on.fill(Qt::green);
    off.fill(Qt::gray);
    QLabel plain;
    plain.setPixmap(QPixmap::fromImage(off));
    plain.resize(68, 64);
    plain.move(10, 10);
    plain.show();
    (void)QTest::qWaitForWindowExposed(&plain);
    bool plainOn = false;
    modbus_t* ctx = nullptr;
    const std::string device = sim.PtyPath();

    std::vector<double> ours, theirs;
    for (int r = 0; r < rounds; ++r) {
        // Ours: connected for this block, so the reference can have the line in its turn.
        if (!ConnectSerial(form, "COM9", "115200"))
            return;
        Settle(form);
        for (int i = 0; i < 50; ++i) {
            // The picture is drawn when the window hears of the switch; the frame is out when
            // the repaint that follows has run.
            QEventLoop shown;
            Clock::time_point end{};
            const auto watch = QObject::connect(
                &form.Controller(), &PanelController::ChannelChanged, &shown, [&](int n) {
                    if (n != 0)
                        return;
                    picture->repaint();
                    end = Clock::now();
                    shown.quit();
                });
            QTimer::singleShot(2000, &shown, &QEventLoop::quit);
            const Clock::time_point start = Clock::now();
            QTest::mousePress(picture, Qt::LeftButton);
            QTest::mouseRelease(picture, Qt::LeftButton);
            shown.exec();
            QObject::disconnect(watch);

            if (end != Clock::time_point{})
                ours.push_back(Ms(end - start));
            Settle(form);
        }
        Find<TCheckBox>(form, "CheckBoxConnect")->SetChecked(false);

        ctx = modbus_new_rtu(device.c_str(), 115200, 'N', 8, 1);
        if (!ctx || modbus_set_slave(ctx, 1) != 0 || modbus_connect(ctx) != 0) {
            std::fprintf(stderr, "libmodbus cannot connect: %s\n", modbus_strerror(errno));
            return;
        }
        modbus_set_response_timeout(ctx, 1, 0);
        for (int i = 0; i < 50; ++i) {
            const Clock::time_point start = Clock::now();
            // What a click handler of a plain window would do: write, then show.
            QMouseEvent press(QEvent::MouseButtonPress, QPointF(5, 5), QPointF(5, 5),
                              Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
            QCoreApplication::sendEvent(&plain, &press);
            if (modbus_write_bit(ctx, 0, plainOn ? 0 : 1) == 1) {
                plainOn = !plainOn;
                plain.setPixmap(QPixmap::fromImage(plainOn ? on : off));
            }
            plain.repaint();
            theirs.push_back(Ms(Clock::now() - start));
            QCoreApplication::processEvents();
        }
        modbus_close(ctx);
        modbus_free(ctx);
        ctx = nullptr;
    }
    const double a = Median(ours), b = Median(theirs);
    std::printf("  ours: median %.2f ms   plain Qt + libmodbus: median %.2f ms   ratio %.3f "
                "(target 1.03)\n",
                a, b, b > 0 ? a / b : 0.0);
    std::fflush(stdout);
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
        Find<TComboBox>(form, "AddressCombo0")->SetText("1");
        Find<TComboBox>(form, "AddressCombo1")->SetText("2");
        for (int c = 0; c < kChannels; ++c) {
            form.Controller().SetChannelMode(c, 1);
            form.Controller().SetChannelIcons(
                c, QStringLiteral("icon%1.bmp").arg(c * 7 % count, 4, 10, QChar('0')),
                QStringLiteral("icon%1.bmp").arg(c * 3 % count, 4, 10, QChar('0')));
        }
        form.show();
        if (!QTest::qWaitForWindowExposed(&form))
            std::fprintf(stderr, "the window was not exposed\n");
        QTest::qWait(800); // the listing made once the window is up
        std::vector<double> times;
        for (int i = 0; i < rounds * 50; ++i) {
            TImage* image = Find<TImage>(form, QStringLiteral("OutImage%1").arg(i % kChannels));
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

// The length of TIME pulses as the board sees them: from the switch-on's arrival to the
// switch-off's, on the simulator's clock, at 115200 baud paced as a real line.
void BenchPulse(int pulses) {
    std::printf("TIME pulse length as the board sees it, 115200 baud (target: median within "
                "1 ms of T)\n");
    TempDir dir;
    const auto simProcess = StartSim(dir, 8, {"--baud", "115200"});
    if (!simProcess)
        return;
    SimProcess& sim = *simProcess;
    TForm1 form(EnvironmentIn(dir));
    form.show();
    Find<TComboBox>(form, "AddressCombo0")->SetText("1");
    if (!ConnectSerial(form, "COM8", "115200"))
        return;
    TImage* picture = Find<TImage>(form, "OutImage0");
    for (int seconds : {1, 3}) {
        form.Controller().SetChannelMode(0, 2);
        form.Controller().SetChannelTime(0, seconds);
        Settle(form);
        sim.Ok("log clear");
        for (int i = 0; i < pulses; ++i) {
            QTest::mousePress(picture, Qt::LeftButton);
            QTest::mouseRelease(picture, Qt::LeftButton);
            Spin(seconds * 1000 + 300);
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
    // The silent board's failures are the point of the ping rounds, not news.
    QLoggingCategory::setFilterRules(QStringLiteral("relaypanel.link.warning=false"));
    const QString what = argc > 1 ? QString(argv[1]) : QStringLiteral("all");
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    if (QGuiApplication::platformName() != "xcb" && (what == "ping" || what == "all"))
        std::fprintf(stderr, "the ping needs an X display (xcb), not %s\n",
                     qPrintable(QGuiApplication::platformName()));
    if (what == "ping" || what == "all")
        BenchPing(rounds);
    if (what == "click" || what == "all")
        BenchClick(rounds);
    if (what == "press" || what == "all")
        BenchPress(rounds);
    if (what == "pulse" || what == "all")
        BenchPulse(10);
    return 0;
}
