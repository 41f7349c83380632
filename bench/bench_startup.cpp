// Start-up to a mapped window: the program's window, with its default settings and icons,
// against a plain Qt Widgets window with as many controls, each started as a process of its own
// in alternating pairs; the figure is the ratio of the medians. Run on an X display (Xvfb).
//   bench_startup [pairs, default 15]
#include "app/unit1.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <unistd.h>
#include <vector>

namespace {

// The kinds of Qt controls a window is made of, with their numbers: "label=66,image=46,...".
// A list box's line edit and drop-down parts come with the list box.
QString KindsOf(const QWidget& window) {
    std::map<QString, int> counts;
    for (QWidget* w : window.findChildren<QWidget*>()) {
        if (qobject_cast<QComboBox*>(w->parentWidget()))
            continue;
        QString kind = QStringLiteral("widget");
        if (auto* combo = qobject_cast<QComboBox*>(w))
            kind = combo->isEditable() ? QStringLiteral("editlist") : QStringLiteral("list");
        else if (qobject_cast<QGroupBox*>(w))
            kind = QStringLiteral("group");
        else if (qobject_cast<QRadioButton*>(w))
            kind = QStringLiteral("radio");
        else if (qobject_cast<QCheckBox*>(w))
            kind = QStringLiteral("check");
        else if (qobject_cast<QPushButton*>(w))
            kind = QStringLiteral("button");
        else if (qobject_cast<QLineEdit*>(w))
            kind = QStringLiteral("edit");
        else if (qobject_cast<QLabel*>(w))
            kind = QStringLiteral("label");
        else if (qobject_cast<QFrame*>(w))
            kind = QStringLiteral("frame");
        else if (w->inherits("TImage"))
            kind = QStringLiteral("picture");
        ++counts[kind];
    }
    QStringList parts;
    for (const auto& [kind, count] : counts)
        parts.append(kind + QLatin1Char('=') + QString::number(count));
    return parts.join(QLatin1Char(','));
}

// A plain window of those kinds and numbers of controls, built the way any Qt program would.
void BuildKinds(QWidget& window, const QString& kinds) {
    QPixmap picture(68, 64);
    picture.fill(Qt::darkGreen);
    int i = 0;
    for (const QString& part : kinds.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QString kind = part.section(QLatin1Char('='), 0, 0);
        const int count = part.section(QLatin1Char('='), 1).toInt();
        for (int n = 0; n < count; ++n, ++i) {
            const QString text = QStringLiteral("%1 %2").arg(kind).arg(n);
            QWidget* w = nullptr;
            QSize size(60, 20);
            if (kind == "label") {
                w = new QLabel(text, &window);
            } else if (kind == "picture") {
                auto* label = new QLabel(&window);
                label->setPixmap(picture);
                w = label;
                size = QSize(68, 64);
            } else if (kind == "group") {
                w = new QGroupBox(text, &window);
                size = QSize(160, 100);
            } else if (kind == "list" || kind == "editlist") {
                auto* combo = new QComboBox(&window);
                combo->setEditable(kind == "editlist");
                combo->addItems({"2400", "9600", "19200", "115200"});
                w = combo;
                size = QSize(80, 21);
            } else if (kind == "edit") {
                w = new QLineEdit(text, &window);
            } else if (kind == "check") {
                w = new QCheckBox(text, &window);
            } else if (kind == "radio") {
                w = new QRadioButton(text, &window);
            } else if (kind == "button") {
                w = new QPushButton(text, &window);
                size = QSize(100, 30);
            } else if (kind == "frame") {
                auto* frame = new QFrame(&window);
                frame->setFrameStyle(QFrame::Panel | QFrame::Raised);
                w = frame;
            } else {
                w = new QWidget(&window);
            }
            w->setGeometry(QRect(QPoint((i * 37) % 860, (i * 23) % 640), size));
        }
    }
}

// The child: builds one window, says when it is mapped, and ends without saving anything.
// `what` is the number of controls of the plain window, or the kinds of the kinds window.
int Child(int argc, char** argv, const QString& which, const QString& what) {
    QElapsedTimer sinceMain;
    sinceMain.start();
    QApplication app(argc, argv);
    const double appMs = static_cast<double>(sinceMain.nsecsElapsed()) / 1e6;
    int count = 0;
    QWidget* shown = nullptr;
    TForm1* relaypanel = nullptr;
    QWidget plain;
    QString kinds;
    if (which == "form") {
        relaypanel = new TForm1(
            FormEnvironment::ForExecutable(QDir::tempPath() + "/bench_startup_none.ini"));
        shown = relaypanel;
        count = static_cast<int>(relaypanel->findChildren<QWidget*>().size());
        kinds = KindsOf(*relaypanel);
    } else if (which == "kinds") {
        plain.setFixedSize(943, 720);
        BuildKinds(plain, what);
        shown = &plain;
        count = static_cast<int>(plain.findChildren<QWidget*>().size());
    } else {
        // As many controls, a third of them lists, at absolute places like the form's.
        const int controls = what.toInt();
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
    std::printf("mapped %d %s\n", count, qPrintable(kinds));
    std::fflush(stdout);
    // No close: the settings file stays untouched.
    std::_Exit(0);
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Starts a child and returns the milliseconds until it said it was mapped; -1 on failure.
// Starts a child and returns the milliseconds until it said it was mapped; -1 on failure. The
// child's line ("mapped <controls> <kinds>") goes to *said.
double StartOnce(const QString& self, const QStringList& args, QByteArray* said = nullptr) {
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
    if (said)
        *said = child.readLine().trimmed();
    child.waitForFinished(10000);
    return ms;
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::string(argv[1]) == "child")
        return Child(argc, argv, QString::fromLocal8Bit(argv[2]),
                     argc > 3 ? QString::fromLocal8Bit(argv[3]) : QString());
    if (!std::getenv("DISPLAY")) {
        std::fprintf(stderr, "bench_startup needs an X display (run it under Xvfb)\n");
        return 2;
    }
    const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 15;
    QCoreApplication app(argc, argv);
    const QString self = QCoreApplication::applicationFilePath();

    // A first start of each warms the caches, and tells how many controls the form has and
    // of which kinds.
    QByteArray said;
    if (StartOnce(self, {"child", "form"}, &said) < 0) {
        std::fprintf(stderr, "the form did not start\n");
        return 1;
    }
    const QList<QByteArray> words = said.split(' ');
    const QString controls = QString::fromLatin1(words.value(1));
    const QString kinds = QString::fromLatin1(words.value(2));
    const std::vector<QStringList> windows = {
        {"child", "form"}, {"child", "plain", controls}, {"child", "kinds", kinds}};
    for (std::size_t w = 1; w < windows.size(); ++w)
        StartOnce(self, windows[w]);

    std::vector<std::vector<double>> times(windows.size());
    for (int i = 0; i < rounds; ++i) {
        // Each round starts with another window, so a drift of the machine falls on all.
        for (std::size_t k = 0; k < windows.size(); ++k) {
            const std::size_t w = (k + static_cast<std::size_t>(i)) % windows.size();
            const double ms = StartOnce(self, windows[w]);
            if (ms >= 0)
                times[w].push_back(ms);
        }
    }
    const double mf = Median(times[0]);
    const double mp = Median(times[1]);
    const double mk = Median(times[2]);
    std::printf("controls %s (%s), rounds %d\n", qPrintable(controls), qPrintable(kinds), rounds);
    std::printf("start to mapped window: relaypanel median %.1f ms, plain Qt median %.1f ms, "
                "ratio %.2f\n",
                mf, mp, mp > 0 ? mf / mp : 0.0);
    std::printf("the same kinds of Qt controls: median %.1f ms, relaypanel to it %.2f, "
                "it to plain Qt %.2f\n",
                mk, mk > 0 ? mf / mk : 0.0, mp > 0 ? mk / mp : 0.0);
    return 0;
}
