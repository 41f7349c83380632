// Start-up to a mapped window: the program's window, with its default settings and icons,
// against a plain Qt Widgets window with as many controls, each started as a process of its own
// in alternating pairs; the figure is the ratio of the medians. Run on an X display (Xvfb).
//   bench_startup [pairs, default 15]
#include "app/unit1.h"

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QProcess>
#include <QTest>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <vector>

namespace {

// The child: builds one window, says when it is mapped, and ends without saving anything.
int Child(int argc, char** argv, bool form, int controls) {
    QElapsedTimer sinceMain;
    sinceMain.start();
    QApplication app(argc, argv);
    const double appMs = static_cast<double>(sinceMain.nsecsElapsed()) / 1e6;
    int count = 0;
    QWidget* shown = nullptr;
    TForm1* relaypanel = nullptr;
    QWidget plain;
    if (form) {
        relaypanel = new TForm1(
            FormEnvironment::ForExecutable(QDir::tempPath() + "/bench_startup_none.ini"));
        shown = relaypanel;
        count = static_cast<int>(relaypanel->findChildren<QWidget*>().size());
    } else {
        // As many controls, a third of them lists, at absolute places like the form's.
        plain.setFixedSize(943, 720);
        for (int i = 0; i < controls; ++i) {
            QWidget* w = i % 3 == 0 ? static_cast<QWidget*>(new QComboBox(&plain))
                                    : new QLabel(QStringLiteral("Label %1").arg(i), &plain);
            w->setGeometry((i * 37) % 880, (i * 23) % 680, 60, 20);
        }
        shown = &plain;
        count = controls;
    }
    const double builtMs = static_cast<double>(sinceMain.nsecsElapsed()) / 1e6;
    shown->show();
    if (!QTest::qWaitForWindowExposed(shown))
        return 1;
    // Where the time went, for a look by hand: application, window built, window mapped.
    std::fprintf(stderr, "application %.1f ms, built %.1f ms, mapped %.1f ms\n", appMs, builtMs,
                 static_cast<double>(sinceMain.nsecsElapsed()) / 1e6);
    std::printf("mapped %d\n", count);
    std::fflush(stdout);
    // No close: the settings file stays untouched.
    std::_Exit(0);
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Starts a child and returns the milliseconds until it said it was mapped; -1 on failure.
double StartOnce(const QString& self, const QStringList& args, int* controls) {
    QProcess child;
    QElapsedTimer timer;
    timer.start();
    child.start(self, args);
    if (!child.waitForStarted(10000))
        return -1;
    while (!child.canReadLine()) {
        if (!child.waitForReadyRead(20000))
            return -1;
    }
    const double ms = static_cast<double>(timer.nsecsElapsed()) / 1e6;
    const QByteArray line = child.readLine().trimmed();
    if (controls)
        *controls = line.mid(7).toInt();
    child.waitForFinished(10000);
    return ms;
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::string(argv[1]) == "child")
        return Child(argc, argv, std::string(argv[2]) == "form", argc > 3 ? std::atoi(argv[3]) : 0);
    if (!std::getenv("DISPLAY")) {
        std::fprintf(stderr, "bench_startup needs an X display (run it under Xvfb)\n");
        return 2;
    }
    const int pairs = argc > 1 ? std::max(3, std::atoi(argv[1])) : 15;
    QCoreApplication app(argc, argv);
    const QString self = QCoreApplication::applicationFilePath();

    int controls = 0;
    // A first start of each warms the caches, and tells how many controls the form has.
    if (StartOnce(self, {"child", "form"}, &controls) < 0) {
        std::fprintf(stderr, "the form did not start\n");
        return 1;
    }
    const QString n = QString::number(controls);
    StartOnce(self, {"child", "plain", n}, nullptr);

    std::vector<double> form, plain;
    for (int i = 0; i < pairs; ++i) {
        // Alternate which goes first, so a drift of the machine falls on both.
        const bool formFirst = i % 2 == 0;
        for (int k = 0; k < 2; ++k) {
            const bool isForm = (k == 0) == formFirst;
            const double ms = StartOnce(
                self, isForm ? QStringList{"child", "form"} : QStringList{"child", "plain", n},
                nullptr);
            if (ms >= 0)
                (isForm ? form : plain).push_back(ms);
        }
    }
    const double mf = Median(form);
    const double mp = Median(plain);
    std::printf("controls %d, pairs %d\n", controls, pairs);
    std::printf("start to mapped window: relaypanel median %.1f ms, plain Qt median %.1f ms, "
                "ratio %.2f\n",
                mf, mp, mp > 0 ? mf / mp : 0.0);
    return 0;
}
