// Reading the temperature sensor through "Read Temp", against the simulator on a serial line.
#include "link_helpers.h"
#include "modbus/crc.h"
#include "sim_form_fixture.h"
#include "support/pty_pair.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLocale>
#include <QTest>
#include <QTimer>

namespace {

constexpr int kComNumber = 9;
constexpr int kSensorId = 1;

const QString kWaiting = QStringLiteral("Waiting for data...");
const std::string kRequestId1 = "01030001000295CB";

class TemperatureTest : public SimFormTest {
protected:
    void SetUp() override {
        SimFormTest::SetUp();
        // Whether it came up is each test's first check.
        StartSim(kComNumber, {"--boards", "10", "--sensor", std::to_string(kSensorId), "--no-tcp"});
    }

    // The window, connected to the simulator's line.
    TForm1& Connected() {
        TForm1& form = Form();
        Find<TComboBox>(form, "ComboBoxPort")->SetText(QStringLiteral("COM%1").arg(kComNumber));
        Find<TComboBox>(form, "ComboBoxSpeed")->SetText("115200");
        Find<TCheckBox>(form, "CheckBoxConnect")->SetChecked(true);
        return form;
    }

    std::vector<std::string> Received() {
        std::vector<std::string> frames;
        for (const SimProcess::LogEntry& entry : sim_->Log())
            if (entry.line == "pty")
                frames.push_back(entry.hex);
        return frames;
    }

    struct Texts {
        QString first, second, status;
        bool operator==(const Texts&) const = default;
    };
    static Texts Shown(TForm1& form) {
        return {Find<TLabel>(form, "Label7")->Caption(), Find<TLabel>(form, "Label8")->Caption(),
                Find<TLabel>(form, "Label10")->Caption()};
    }
};

} // namespace

TEST_F(TemperatureTest, ValuesShowWithTheirLimits) {
    struct Case {
        int first;
        int second;
        QString firstText;
        QString secondText;
    };
    const std::vector<Case> cases = {
        {2345, 0, "Tint=23.45°C", "Text=0.00°C"},
        {-5, -2000, "Tint=-0.05°C", "Text=-20.00°C"},
        {-20000, 20000, "Tint=-200.00°C", "Text=200.00°C"},
        {-20001, 20001, "Tint=N/A", "Text=N/A"},
        {32767, -32768, "Tint=327.67°C", "Text=-327.68°C"},
        // Each limit bounds one side only.
        {-32768, 32767, "Tint=N/A", "Text=N/A"},
        {20001, -20001, "Tint=200.01°C", "Text=-200.01°C"},
    };
    ASSERT_TRUE(Sim().Ready()) << Sim().Error();
    TForm1& form = Connected();
    ASSERT_EQ(form.Controller().State(), LinkState::Up);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.firstText.toStdString() + " " + c.secondText.toStdString());
        ASSERT_TRUE(Sim().Ok("temp 1 " + std::to_string(c.first) + " " + std::to_string(c.second)))
            << Sim().Error();
        Click(Find<TButton>(form, "Button1"));
        ASSERT_TRUE(WaitIdle(form));
        EXPECT_EQ(Shown(form), (Texts{c.firstText, c.secondText, "OK"}));
        EXPECT_TRUE(Find<TButton>(form, "Button1")->Enabled());
    }
    const std::vector<std::string> sent = Received();
    EXPECT_EQ(sent.size(), cases.size());
    for (const std::string& frame : sent)
        EXPECT_EQ(frame, kRequestId1);
    EXPECT_TRUE(shownErrors.isEmpty());
}

TEST_F(TemperatureTest, TheUsersDecimalSeparatorIsUsed) {
    ASSERT_TRUE(Sim().Ready()) << Sim().Error();
    const QLocale previous;
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    TForm1& form = Connected();
    ASSERT_TRUE(Sim().Ok("temp 1 2345 -5"));
    Click(Find<TButton>(form, "Button1"));
    ASSERT_TRUE(WaitIdle(form));
    QLocale::setDefault(previous);
    EXPECT_EQ(Shown(form), (Texts{"Tint=23,45°C", "Text=-0,05°C", "OK"}));
}

TEST_F(TemperatureTest, NoSoundReplyIsNoAnswer) {
    struct Case {
        const char* name;
        QString id;
        const char* fault;
        std::string request;
    };
    const std::vector<Case> cases = {
        {"silence", "1", "fault 1 silence", kRequestId1},
        {"one byte too many", "1", "fault 1 extra", kRequestId1},
        {"bad CRC", "1", "fault 1 badcrc", kRequestId1},
        {"exception reply", "1", "fault 1 exception 2", kRequestId1},
        {"no sensor at id 62", "62", nullptr, "3E030001000290C4"},
    };
    ASSERT_TRUE(Sim().Ready()) << Sim().Error();
    TForm1& form = Connected();
    ASSERT_TRUE(Sim().Ok("temp 1 2345 -510"));
    Click(Find<TButton>(form, "Button1"));
    ASSERT_TRUE(WaitIdle(form));
    const Texts before{"Tint=23.45°C", "Text=-5.10°C", "OK"};
    ASSERT_EQ(Shown(form), before);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(Sim().Ok("log clear"));
        ASSERT_TRUE(Sim().Ok("clear"));
        if (c.fault) {
            ASSERT_TRUE(Sim().Ok(c.fault)) << Sim().Error();
        }
        Find<TComboBox>(form, "ComboBox1")->SetText(c.id);
        Click(Find<TButton>(form, "Button1"));
        ASSERT_TRUE(WaitIdle(form));
        // The values of the last reading stay.
        EXPECT_EQ(Shown(form), (Texts{before.first, before.second, "no answer"}));
        EXPECT_TRUE(Find<TButton>(form, "Button1")->Enabled());
        EXPECT_EQ(Received(), std::vector<std::string>{c.request});
    }
}

TEST_F(TemperatureTest, AnIdThatIsNoNumberSendsNothing) {
    ASSERT_TRUE(Sim().Ready()) << Sim().Error();
    TForm1& form = Connected();
    // The last item of the list is empty.
    Find<TComboBox>(form, "ComboBox1")->SetItemIndex(62);
    ASSERT_EQ(Find<TComboBox>(form, "ComboBox1")->Text(), "");
    Click(Find<TButton>(form, "Button1"));
    ASSERT_TRUE(WaitIdle(form));
    EXPECT_EQ(shownErrors, QStringList{"'' is not a valid integer value"});
    EXPECT_EQ(Shown(form), (Texts{"Tint=", "Text=", "STATUS"}));
    EXPECT_TRUE(Find<TButton>(form, "Button1")->Enabled());
    EXPECT_TRUE(Received().empty());
}

TEST_F(TemperatureTest, WithoutALineTheReadingEndsWithNoAnswerAndTheButtonComesBack) {
    TForm1& form = Form();
    Click(Find<TButton>(form, "Button1"));
    ASSERT_TRUE(WaitIdle(form));
    EXPECT_EQ(Shown(form), (Texts{"Tint=", "Text=", "no answer"}));
    EXPECT_TRUE(Find<TButton>(form, "Button1")->Enabled());
    EXPECT_TRUE(shownErrors.isEmpty());
}

// Records the caption a label has each time it is painted.
class PaintedCaptions : public QObject {
public:
    explicit PaintedCaptions(TLabel* label) : label_(label) { label->installEventFilter(this); }
    QStringList captions;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == label_ && event->type() == QEvent::Paint)
            captions << label_->Caption();
        return false;
    }

private:
    TLabel* label_;
};

// The sensor here is a pty the test answers on, once it has seen the status painted: the
// reading waits as long as the device takes, within the reply time the settings give.
TEST_F(TemperatureTest, TheStatusIsPaintedWhileTheReadingWaits) {
    // A port of its own, beside the simulator's.
    constexpr int kDeviceCom = kComNumber + 10;
    PtyPair device;
    ASSERT_TRUE(device.Ok());
    {
        QFile settings(Environment().settingsPath);
        ASSERT_TRUE(settings.open(QIODevice::WriteOnly));
        // No board has an address, so the connect reads nothing.
        settings.write("[Settings]\r\nID0=-1\r\nID1=-1\r\n[Connection]\r\nReplyTimeout=5000\r\n");
    }
    TForm1& form = Form();
    LinkCom(form, kDeviceCom, device.SlavePath());
    Find<TComboBox>(form, "ComboBoxPort")->SetText(QStringLiteral("COM%1").arg(kDeviceCom));
    Find<TCheckBox>(form, "CheckBoxConnect")->SetChecked(true);
    ASSERT_EQ(form.Controller().State(), LinkState::Up);
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    TButton* button = Find<TButton>(form, "Button1");
    PaintedCaptions painted(Find<TLabel>(form, "Label10"));
    // Nothing waits inside the click: the reading is queued, and the work that was already
    // waiting runs once the click has returned, before the reading goes out on the line.
    std::vector<Texts> ranWith;
    std::vector<bool> busyWhenRan;
    QTimer::singleShot(0, &form, [&] {
        ranWith.push_back(Shown(form));
        busyWhenRan.push_back(form.Controller().Busy());
    });
    // A timer that falls due meanwhile is not held back by the reading.
    QTimer due;
    due.setSingleShot(true);
    due.start(0);
    Click(button);
    // At once: the status says the reading waits, and the button waits for its answer.
    EXPECT_EQ(Shown(form), (Texts{"Tint=", "Text=", kWaiting}));
    EXPECT_FALSE(button->Enabled());
    EXPECT_TRUE(ranWith.empty());
    // The request goes out; while the device has not answered, the status is painted and the
    // timer has run.
    std::vector<std::uint8_t> request;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            const std::vector<std::uint8_t> got = device.ReadOnce(0);
            request.insert(request.end(), got.begin(), got.end());
            return request.size() >= 8;
        },
        5000));
    EXPECT_EQ(
        QByteArray(reinterpret_cast<const char*>(request.data()), static_cast<int>(request.size()))
            .toHex()
            .toUpper()
            .toStdString(),
        kRequestId1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return painted.captions.contains(kWaiting); }, 3000))
        << painted.captions.join("|").toStdString();
    EXPECT_FALSE(due.isActive());
    EXPECT_TRUE(form.Controller().Busy());
    ASSERT_EQ(ranWith.size(), 1u);
    EXPECT_EQ(ranWith[0], (Texts{"Tint=", "Text=", kWaiting}));
    EXPECT_FALSE(busyWhenRan[0]);
    // The answer: 1.00 and 2.00 degrees.
    std::uint8_t reply[9] = {0x01, 0x03, 0x04, 0x00, 0x64, 0x00, 0xC8};
    AppendCrc(reply, 7);
    ASSERT_TRUE(device.Send(std::vector<std::uint8_t>(reply, reply + 9)));
    ASSERT_TRUE(QTest::qWaitFor([&] { return Shown(form).status != kWaiting; }, 5000));
    EXPECT_EQ(Shown(form), (Texts{"Tint=1.00°C", "Text=2.00°C", "OK"}));
    EXPECT_TRUE(button->Enabled());
}
