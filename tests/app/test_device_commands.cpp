// Reading and setting a device's bus address and setting its baud rate, through the window's
// buttons, against the simulator on a serial line (and a scripted device where the simulator
// cannot give the reply wanted).
#include "form_fixture.h"
#include "modbus/frames.h"
#include "modbus/crc.h"
#include "support/sim_process.h"
#include "vcl/sysutils.h"

#include <QAbstractButton>
#include <QDir>
#include <QMessageBox>
#include <QTest>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr int kComNumber = 7;

std::string PortsDir(const TempDir& dir) {
    return dir.Path() + "/ports";
}

std::vector<std::string> SimArgs(const TempDir& dir, std::vector<std::string> args) {
    QDir().mkpath(QString::fromStdString(PortsDir(dir)));
    args.insert(args.end(),
                {"--no-tcp", "--ports", PortsDir(dir), "--com", std::to_string(kComNumber)});
    return args;
}

// Ticks "connect" on COM<n> as the operator would.
void ConnectSerial(TForm1& form) {
    Find<TComboBox>(form, "ComboBoxPort")->SetText(QStringLiteral("COM%1").arg(kComNumber));
    Find<TComboBox>(form, "ComboBoxSpeed")->SetText("115200");
    Find<TCheckBox>(form, "CheckBoxConnect")->SetChecked(true);
}

bool Connected(TForm1& form) {
    return form.Controller().State() == LinkState::Up;
}

// The device the device panel's buttons talk to: the item of its target list. The last item is
// every device on the line, at address 0.
constexpr int kFirstBoard = 0;
constexpr int kEveryDevice = 2;

void ChooseTarget(TForm1& form, int item) {
    TComboBox* target = Find<TComboBox>(form, "DeviceTarget");
    ASSERT_EQ(target->ItemCount(), 3);
    target->SetItemIndex(item);
}

// Answers the question a command to every device asks first, as the operator does.
void ConfirmEveryDevice(TForm1& form) {
    QMessageBox* box = nullptr;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            box = form.findChild<QMessageBox*>();
            return box && box->isVisible();
        },
        5000));
    EXPECT_TRUE(box->text().contains("goes to address 0")) << box->text().toStdString();
    QAbstractButton* send = nullptr;
    for (QAbstractButton* button : box->buttons())
        if (button->text() == "Send to every device")
            send = button;
    ASSERT_NE(send, nullptr);
    QTest::mouseClick(send, Qt::LeftButton);
}

// Answers the question a command to one board asks first; the question names what it
// says, `go` is the button that goes on (else it is cancelled).
void AnswerOneBoard(TForm1& form, const QStringList& says, bool go) {
    QMessageBox* box = nullptr;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            box = form.findChild<QMessageBox*>(QStringLiteral("ConfirmOneBoard"));
            return box && box->isVisible();
        },
        5000));
    for (const QString& part : says)
        EXPECT_TRUE(box->text().contains(part)) << box->text().toStdString();
    QAbstractButton* button = go ? static_cast<QAbstractButton*>(box->findChild<QAbstractButton*>(
                                       QStringLiteral("ConfirmOneBoardGo")))
                                 : box->button(QMessageBox::Cancel);
    ASSERT_NE(button, nullptr);
    QTest::mouseClick(button, Qt::LeftButton);
}

std::string Hex(const Frame& frame) {
    return QByteArray(reinterpret_cast<const char*>(frame.Data()), frame.length)
        .toHex()
        .toUpper()
        .toStdString();
}

// The frames the simulator received on its pty, in order.
std::vector<std::string> Received(SimProcess& sim) {
    std::vector<std::string> frames;
    for (const SimProcess::LogEntry& entry : sim.Log())
        if (entry.line == "pty")
            frames.push_back(entry.hex);
    return frames;
}

// A device on a pty of our own that answers the first request with the bytes it is given,
// for replies the simulator's devices never send.
class ScriptedDevice {
public:
    ScriptedDevice(const std::string& comLink, std::vector<std::uint8_t> reply)
        : reply_(std::move(reply)) {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
            return;
        const char* slave = ptsname(master_);
        if (!slave || symlink(slave, comLink.c_str()) != 0)
            return;
        ok_ = true;
        worker_ = std::thread([this] { Serve(); });
    }
    ~ScriptedDevice() {
        if (worker_.joinable())
            worker_.join();
        if (master_ >= 0)
            close(master_);
    }
    ScriptedDevice(const ScriptedDevice&) = delete;
    ScriptedDevice& operator=(const ScriptedDevice&) = delete;

    bool Ok() const { return ok_; }
    // Joins the device; what it received.
    std::vector<std::uint8_t> Request() {
        if (worker_.joinable())
            worker_.join();
        return request_;
    }

private:
    void Serve() {
        // A request of the read kind is 8 bytes; give up after two seconds of silence.
        std::uint8_t buffer[64];
        while (request_.size() < 8) {
            pollfd p{master_, POLLIN, 0};
            const int ready = poll(&p, 1, 2000);
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready <= 0)
                return;
            const ssize_t n = read(master_, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return;
            request_.insert(request_.end(), buffer, buffer + n);
        }
        std::size_t written = 0;
        while (written < reply_.size()) {
            const ssize_t n = write(master_, reply_.data() + written, reply_.size() - written);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return;
            written += static_cast<std::size_t>(n);
        }
    }

    std::vector<std::uint8_t> reply_;
    std::vector<std::uint8_t> request_;
    int master_ = -1;
    bool ok_ = false;
    std::thread worker_;
};

const std::string kReadAddressRequest = "00030000000185DB";

} // namespace

TEST_F(FormTest, ReadAddressShowsTheAddressOfASoundReply) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* fault; // control command before the read, or none
        QString shown;
    };
    const std::vector<Case> cases = {
        // 00 03 02 00 0A 05 83
        {"reply under address 0", {"--boards", "10", "--zero-reply", "zero"}, nullptr, "10"},
        // 0A 03 02 00 0A 9D 82
        {"reply under its own address", {"--boards", "10", "--zero-reply", "own"}, nullptr, "10"},
        {"the board that answers address 0 is chosen",
         {"--boards", "4,200", "--zero-board", "200"},
         nullptr,
         "200"},
        {"no reply", {"--boards", "10"}, "fault 10 silence", "77"},
        {"bad CRC", {"--boards", "10"}, "fault 10 badcrc", "77"},
        {"one byte too many", {"--boards", "10"}, "fault 10 extra", "77"},
        {"exception reply", {"--boards", "10"}, "fault 10 exception 2", "77"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimProcess sim(SimArgs(dir, c.args));
        ASSERT_TRUE(sim.Ready()) << sim.Error();
        if (c.fault) {
            ASSERT_TRUE(sim.Ok(c.fault)) << sim.Error();
        }
        auto form = std::make_unique<TForm1>(Environment());
        ConnectSerial(*form);
        ASSERT_TRUE(Connected(*form));
        // Read Adrress asks whichever device answers address 0.
        ChooseTarget(*form, kEveryDevice);
        Find<TEdit>(*form, "Edit1")->SetText("77");
        Press(Find<TLabel>(*form, "Label4"));
        ASSERT_TRUE(WaitIdle(*form));
        EXPECT_EQ(Find<TEdit>(*form, "Edit1")->Text(), c.shown);
        Release(Find<TLabel>(*form, "Label4"));
        EXPECT_EQ(Find<TLabel>(*form, "Label4")->pos(), QPoint(28, 36));
        EXPECT_EQ(Received(sim), std::vector<std::string>{kReadAddressRequest});
        EXPECT_TRUE(shownErrors.isEmpty());
    }
}

TEST_F(FormTest, ReadAddressTakesTheLowByteOfTheRegister) {
    // Register value 01 2C: no board has such an address, so a scripted device answers.
    QDir().mkpath(QString::fromStdString(PortsDir(dir)));
    ScriptedDevice device(PortsDir(dir) + "/COM" + std::to_string(kComNumber),
                          {0x00, 0x03, 0x02, 0x01, 0x2C, 0x85, 0xC9});
    ASSERT_TRUE(device.Ok());
    TForm1& form = Form();
    ConnectSerial(form);
    ASSERT_TRUE(Connected(form));
    ChooseTarget(form, kEveryDevice);
    Press(Find<TImage>(form, "Image4"));
    Release(Find<TImage>(form, "Image4"));
    ASSERT_TRUE(WaitIdle(form));
    EXPECT_EQ(Find<TEdit>(form, "Edit1")->Text(), "44");
    const std::vector<std::uint8_t> request = device.Request();
    EXPECT_EQ(
        QByteArray(reinterpret_cast<const char*>(request.data()), static_cast<int>(request.size()))
            .toHex()
            .toUpper()
            .toStdString(),
        kReadAddressRequest);
}

TEST_F(FormTest, ReadAddressWithNothingConnectedChangesNothing) {
    TForm1& form = Form();
    ChooseTarget(form, kEveryDevice);
    Find<TEdit>(form, "Edit1")->SetText("77");
    Press(Find<TLabel>(form, "Label4"));
    Release(Find<TLabel>(form, "Label4"));
    ASSERT_TRUE(WaitIdle(form));
    EXPECT_EQ(Find<TEdit>(form, "Edit1")->Text(), "77");
    EXPECT_TRUE(shownErrors.isEmpty());
}

TEST_F(FormTest, SetAddressAndSpeedSendWhatTheFieldsHold) {
    struct Case {
        const char* name;
        bool address; // Set Adrress, else Set speed
        QString edit1;
        int speedItem;
        std::string request;
        std::string check; // control command whose reply shows the device took it
        std::string after;
        std::string note; // what the status line says of it
    };
    const std::vector<Case> cases = {
        {"address 10", true, "10", 2, "00100000000102000A2BC7", "reg 10 0", "reg 10 0 10",
         "the device answers at address 10 now"},
        {"address 247, the last there is", true, "247", 2, "0010000000010200F7EA46", "reg 247 0",
         "reg 247 0 247", "the device answers at address 247 now"},
        {"speed 9600 to device 1", false, "1", 2, "011003E90001020003C3A8", "reg 1 1001",
         "reg 1 1001 3", "the device talks at 9600 baud now"},
        {"speed 115200", false, "1", 6, "011003E90001020007C26B", "reg 1 1001", "reg 1 1001 7",
         "the device talks at 115200 baud now"},
        {"no speed selected", false, "1", -1, "011003E9000102000083A9", "reg 1 1001",
         "reg 1 1001 0", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Board 5 answers address 0 and is the one that takes a new address.
        SimProcess sim(SimArgs(dir, {"--boards", "1,5", "--zero-board", "5", "--baud-code", "2"}));
        ASSERT_TRUE(sim.Ready()) << sim.Error();
        auto form = std::make_unique<TForm1>(Environment());
        ConnectSerial(*form);
        ASSERT_TRUE(Connected(*form));
        ASSERT_TRUE(WaitIdle(*form));
        // A new address goes to every device, after the question; a speed to the first
        // board, at address 1.
        Find<TComboBox>(*form, "AddressCombo", 0)->SetText("1");
        ChooseTarget(*form, c.address ? kEveryDevice : kFirstBoard);
        // Only the command is looked at on the line, not the reads of the board's states.
        ASSERT_TRUE(WaitIdle(*form));
        ASSERT_TRUE(sim.Ok("log clear"));
        Find<TEdit>(*form, "Edit1")->SetText(c.edit1);
        Find<TComboBox>(*form, "ComboBoxSetSpeed")->SetItemIndex(c.speedItem);
        TLabel* label = c.address ? Find<TLabel>(*form, "Label5") : Find<TLabel>(*form, "Label6");
        const QPoint at = label->pos();
        // Any button starts the command, on the caption as on the image.
        Press(label, Qt::RightButton);
        Release(label, Qt::RightButton);
        EXPECT_EQ(label->pos(), at);
        if (c.address)
            ConfirmEveryDevice(*form);
        else
            AnswerOneBoard(*form, {"board 1 (address 1)", "keep theirs"}, true);
        ASSERT_TRUE(WaitIdle(*form));
        // A new address is read back there before the status line says the device answers.
        std::vector<std::string> expected = {c.request};
        if (c.address)
            expected.push_back(Hex(ReadAddressFrame(LowByte(c.edit1.toInt()))));
        EXPECT_EQ(Received(sim), expected);
        std::string reply;
        ASSERT_TRUE(sim.Ok(c.check, &reply)) << sim.Error();
        EXPECT_EQ(reply, c.after);
        // The field keeps what it held; the status line says what the device took.
        EXPECT_EQ(Find<TEdit>(*form, "Edit1")->Text(), c.edit1);
        EXPECT_TRUE(form->StatusFailureText().contains(QString::fromStdString(c.note)))
            << form->StatusFailureText().toStdString();
        EXPECT_TRUE(shownErrors.isEmpty());
    }
}

TEST_F(FormTest, SetCommandsWithATextThatIsNoAddressSendNothing) {
    SimProcess sim(SimArgs(dir, {"--boards", "1"}));
    ASSERT_TRUE(sim.Ready()) << sim.Error();
    TForm1& form = Form();
    ConnectSerial(form);
    ASSERT_TRUE(Connected(form));
    ASSERT_TRUE(WaitIdle(form));
    ASSERT_TRUE(sim.Ok("log clear"));
    // Set Adrress takes the new address from the field; Set speed talks to the first board,
    // whose address is no number.
    Find<TEdit>(form, "Edit1")->SetText("12x");
    Find<TComboBox>(form, "AddressCombo", 0)->SetText("1");
    shownErrors.clear();
    Press(Find<TImage>(form, "Image5"));
    Release(Find<TImage>(form, "Image5"));
    EXPECT_EQ(shownErrors, QStringList{"'12x' is not a valid integer value"});
    Find<TEdit>(form, "Edit1")->SetText("3");
    Find<TComboBox>(form, "AddressCombo", 0)->SetText("12x");
    shownErrors.clear();
    Press(Find<TImage>(form, "Image6"));
    Release(Find<TImage>(form, "Image6"));
    EXPECT_EQ(shownErrors, QStringList{"'12x' is not a valid integer value"});
    // A number that is no device's address is not cut to its low byte (300 would be 44, 256
    // every device): refused the same way, before anything is sent.
    Find<TComboBox>(form, "AddressCombo", 0)->SetText("1");
    for (const char* address : {"300", "256", "0"}) {
        Find<TEdit>(form, "Edit1")->SetText(address);
        shownErrors.clear();
        Press(Find<TImage>(form, "Image5"));
        Release(Find<TImage>(form, "Image5"));
        EXPECT_EQ(shownErrors,
                  QStringList{QStringLiteral("%1 is no bus address (1 to 247)").arg(address)});
    }
    ASSERT_TRUE(WaitIdle(form));
    EXPECT_TRUE(Received(sim).empty());
    EXPECT_EQ(Find<TLabel>(form, "Label5")->pos(), QPoint(28, 76));
    EXPECT_EQ(Find<TLabel>(form, "Label6")->pos(), QPoint(28, 116));
}

TEST_F(FormTest, OneBoardsAddressChangesOnlyAfterTheQuestionAndIsReadBackThere) {
    struct Case {
        const char* name;
        bool go;
        std::vector<std::string> requests;
        const char* status; // what the status line says, empty: nothing of it
        const char* address; // board 1's address afterwards
    };
    const std::vector<Case> cases = {
        {"cancelled", false, {}, "", "5"},
        {"answers at the new address",
         true,
         {Hex(SetAddressFrame(5, 9)), Hex(ReadAddressFrame(9))},
         "the device answers at address 9 now",
         "9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimProcess sim(SimArgs(dir, {"--boards", "5"}));
        ASSERT_TRUE(sim.Ready()) << sim.Error();
        auto form = std::make_unique<TForm1>(Environment());
        ConnectSerial(*form);
        ASSERT_TRUE(Connected(*form));
        Find<TComboBox>(*form, "AddressCombo", 0)->SetText("5");
        ChooseTarget(*form, kFirstBoard);
        ASSERT_TRUE(WaitIdle(*form));
        ASSERT_TRUE(sim.Ok("log clear"));
        Find<TEdit>(*form, "Edit1")->SetText("9");
        Press(Find<TImage>(*form, "Image5"));
        Release(Find<TImage>(*form, "Image5"));
        AnswerOneBoard(*form, {"board 1 (address 5)", "new bus address 9"}, c.go);
        ASSERT_TRUE(WaitIdle(*form));
        EXPECT_EQ(Received(sim), c.requests);
        if (*c.status) {
            EXPECT_TRUE(form->StatusFailureText().contains(c.status))
                << form->StatusFailureText().toStdString();
        }
        EXPECT_EQ(form->Controller().BoardAt(0).addressText, c.address);
    }
}

TEST_F(FormTest, AnAddressChangeTheBoardDoesNotAnswerAtIsSaidSo) {
    // The device confirms the write, then is never heard again.
    QDir().mkpath(QString::fromStdString(PortsDir(dir)));
    std::vector<std::uint8_t> reply = {0x05, 0x10, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00};
    AppendCrc(reply.data(), 6);
    ScriptedDevice device(PortsDir(dir) + "/COM" + std::to_string(kComNumber), reply);
    ASSERT_TRUE(device.Ok());
    TForm1& form = Form();
    ConnectSerial(form);
    ASSERT_TRUE(Connected(form));
    Find<TComboBox>(form, "AddressCombo", 0)->SetText("5");
    ChooseTarget(form, kFirstBoard);
    Find<TEdit>(form, "Edit1")->SetText("9");
    Press(Find<TImage>(form, "Image5"));
    Release(Find<TImage>(form, "Image5"));
    AnswerOneBoard(form, {"board 1 (address 5)"}, true);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return form.StatusFailureText().contains("does not answer there"); }, 10000))
        << form.StatusFailureText().toStdString();
    EXPECT_FALSE(form.StatusFailureText().contains("answers at address 9 now"));
}

TEST_F(FormTest, ASpeedChangeToOneBoardAsksFirstAndCanBeCancelled) {
    SimProcess sim(SimArgs(dir, {"--boards", "1"}));
    ASSERT_TRUE(sim.Ready()) << sim.Error();
    TForm1& form = Form();
    ConnectSerial(form);
    ASSERT_TRUE(Connected(form));
    Find<TComboBox>(form, "AddressCombo", 0)->SetText("1");
    ChooseTarget(form, kFirstBoard);
    ASSERT_TRUE(WaitIdle(form));
    ASSERT_TRUE(sim.Ok("log clear"));
    Find<TComboBox>(form, "ComboBoxSetSpeed")->SetItemIndex(4);
    Press(Find<TImage>(form, "Image6"));
    Release(Find<TImage>(form, "Image6"));
    AnswerOneBoard(form, {"board 1 (address 1)", "38400 baud", "keep theirs"}, false);
    ASSERT_TRUE(WaitIdle(form));
    EXPECT_TRUE(Received(sim).empty());
}
