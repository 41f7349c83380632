// The window's relay commands against a standard Modbus RTU server (libmodbus, unit 1) on a pty:
// the writes are confirmed and the reads show what the server holds.
#include "form_fixture.h"
#include "link_helpers.h"

#include <QTest>
#include <modbus/modbus.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

namespace {

constexpr int kServerCom = 7;
constexpr int kUnit = 1;

// libmodbus serving one unit on the device side of a pty, on a thread of its own. The mapping
// is shared with the test under `mutex`.
class LibmodbusServer {
public:
    LibmodbusServer() {
        mapping_ = modbus_mapping_new(8, 8, 0, 0);
        ctx_ = modbus_new_rtu(pty_.SlavePath().c_str(), 115200, 'N', 8, 1);
    }
    ~LibmodbusServer() {
        Stop();
        if (ctx_)
            modbus_free(ctx_);
        if (mapping_)
            modbus_mapping_free(mapping_);
    }
    LibmodbusServer(const LibmodbusServer&) = delete;
    LibmodbusServer& operator=(const LibmodbusServer&) = delete;

    // The server takes the pty's master, so the window opens a real tty device path.
    bool Start() {
        if (!pty_.Ok() || !ctx_ || !mapping_ || modbus_set_slave(ctx_, kUnit) != 0 ||
            modbus_set_socket(ctx_, pty_.Master()) != 0 ||
            // Wakes up now and then to notice the end of the test.
            modbus_set_indication_timeout(ctx_, 0, 50000) != 0)
            return false;
        thread_ = std::thread([this] { Serve(); });
        return true;
    }
    void Stop() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (ctx_)
            modbus_set_socket(ctx_, -1); // the pty owns its descriptor
    }

    const std::string& DevicePath() const { return pty_.SlavePath(); }

    std::uint8_t Bits(const std::uint8_t* table) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::uint8_t byte = 0;
        for (int k = 0; k < 8; ++k)
            byte |= static_cast<std::uint8_t>((table[k] ? 1 : 0) << k);
        return byte;
    }
    void SetBits(std::uint8_t* table, std::uint8_t byte) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (int k = 0; k < 8; ++k)
            table[k] = (byte >> k) & 1;
    }
    std::uint8_t Coils() { return Bits(mapping_->tab_bits); }
    std::uint8_t Inputs() { return Bits(mapping_->tab_input_bits); }
    void SetCoils(std::uint8_t byte) { SetBits(mapping_->tab_bits, byte); }
    void SetInputs(std::uint8_t byte) { SetBits(mapping_->tab_input_bits, byte); }
    int Replies() const { return replies_; }

private:
    void Serve() {
        std::uint8_t query[MODBUS_RTU_MAX_ADU_LENGTH];
        while (!stop_) {
            const int rc = modbus_receive(ctx_, query);
            if (rc <= 0)
                continue; // time-out, or a frame that was not for us
            std::lock_guard<std::mutex> lock(mutex_);
            if (modbus_reply(ctx_, query, rc, mapping_) > 0)
                ++replies_;
        }
    }

    PtyPair pty_;
    modbus_t* ctx_ = nullptr;
    modbus_mapping_t* mapping_ = nullptr;
    std::thread thread_;
    std::mutex mutex_;
    std::atomic<bool> stop_{false};
    std::atomic<int> replies_{0};
};

class RelayInteropTest : public FormTest {
protected:
    void SetUp() override {
        FormTest::SetUp();
        ASSERT_TRUE(server_.Start());
        TForm1& form = Form();
        comMap_.Apply();
        LinkCom(form, kServerCom, server_.DevicePath());
        Find<TComboBox>(form, "AddressCombo", 0)->SetText(QString::number(kUnit));
        TypeInto(Find<TComboBox>(form, "ComboBoxPort"), "COM" + QString::number(kServerCom));
        TypeInto(Find<TComboBox>(form, "ComboBoxSpeed"), "115200");
        Click(Find<TCheckBox>(form, "CheckBoxConnect"));
        ASSERT_EQ(form.Controller().State(), LinkState::Up);
        // The connect reads the board's states; those reads are over before a test begins.
        ASSERT_TRUE(WaitIdle(form));
    }
    void TearDown() override {
        FormTest::TearDown();
        server_.Stop();
    }

    LibmodbusServer server_;
    IsolatedComMap comMap_;
};

// Runs a command of the window's controller; whether the server confirmed it.
bool Confirmed(const std::function<void(const PanelController::Done&)>& start) {
    const std::optional<CommandResult> result = Await(start);
    EXPECT_TRUE(result) << "no outcome";
    return result && result->Ok();
}

TEST_F(RelayInteropTest, WritesAreConfirmedByTheServer) {
    PanelController& panel = Form().Controller();
    // The connect has read the board's states already.
    const int atConnect = server_.Replies();
    EXPECT_TRUE(Confirmed([&](const auto& done) { panel.SwitchChannel(3, true, done); }));
    EXPECT_EQ(server_.Coils(), 0x08);
    EXPECT_TRUE(Confirmed([&](const auto& done) { panel.SwitchChannel(6, true, done); }));
    EXPECT_EQ(server_.Coils(), 0x48);
    EXPECT_TRUE(Confirmed([&](const auto& done) { panel.SwitchChannel(3, false, done); }));
    EXPECT_EQ(server_.Coils(), 0x40);
    EXPECT_TRUE(Confirmed([&](const auto& done) { panel.AllOn(0, done); }));
    EXPECT_EQ(server_.Coils(), 0xFF);
    EXPECT_TRUE(Confirmed([&](const auto& done) { panel.AllOff(0, done); }));
    EXPECT_EQ(server_.Coils(), 0x00);
    EXPECT_EQ(server_.Replies() - atConnect, 5);
}

TEST_F(RelayInteropTest, ReadsShowWhatTheServerHolds) {
    TForm1& form = Form();
    const QImage& lampOff = Find<TImage>(form, "Image2")->Picture();
    const QImage& lampOn = Find<TImage>(form, "Image3")->Picture();
    // Board 1 has no server: its states stay as they are, whatever board 0 reads.
    std::vector<int> secondBoard;
    for (int c = 8; c < 16; ++c)
        secondBoard.push_back(form.Controller().ChannelAt(c).OutState);
    for (std::uint8_t byte : {0xA5, 0x80, 0x00, 0xFF}) {
        SCOPED_TRACE(static_cast<int>(byte));
        server_.SetCoils(byte);
        server_.SetInputs(static_cast<std::uint8_t>(~byte));
        form.ReadRelayState(0);
        form.ReadInputState(0);
        ASSERT_TRUE(WaitIdle(form));
        for (int k = 0; k < 8; ++k) {
            const bool coil = (byte >> k) & 1;
            EXPECT_EQ(form.Controller().ChannelAt(k).OutState, coil ? 1 : 0) << k;
            // The inputs hold the complement of the coils.
            EXPECT_TRUE(ShowsPicture(Find<TImage>(form, "InImage", k), coil ? lampOff : lampOn))
                << k;
        }
        for (int c = 8; c < 16; ++c)
            EXPECT_EQ(form.Controller().ChannelAt(c).OutState, secondBoard[c - 8]) << c;
    }
}

} // namespace
