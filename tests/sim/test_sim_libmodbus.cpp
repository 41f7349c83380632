// relaysim against a standard Modbus master: libmodbus over the simulator's pty.
#include "support/sim_process.h"

#include <gtest/gtest.h>
#include <modbus/modbus.h>

#include <cerrno>

namespace {

// Fixture giving each test its own default simulator and a libmodbus RTU context on its pty,
// talking to slave 1. A failed readiness check or connect in SetUp stops the test before its body
// runs.
class LibmodbusMaster : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(sim_.Ready()) << sim_.Error();
        ASSERT_TRUE(Connect());
    }
    // Disconnect copes with a null context, so TearDown is fine after a failed Connect or after a
    // test has already cycled the connection itself.
    void TearDown() override { Disconnect(); }

    bool Connect() {
        // libmodbus applies 9600 8N1 to the pty itself on connect, and the simulator reads those
        // settings from the pty.
        ctx_ = modbus_new_rtu(sim_.PtyPath().c_str(), 9600, 'N', 8, 1);
        if (!ctx_)
            return false;
        // Keeps a request that gets no answer from stalling a test for long.
        modbus_set_response_timeout(ctx_, 1, 0);
        modbus_set_slave(ctx_, 1);
        if (modbus_connect(ctx_) != 0) {
            ADD_FAILURE() << "modbus_connect: " << modbus_strerror(errno);
            return false;
        }
        return true;
    }
    void Disconnect() {
        // The context is freed even when modbus_connect failed, because Connect leaves ctx_ set in
        // that case.
        if (ctx_) {
            modbus_close(ctx_);
            modbus_free(ctx_);
        }
        ctx_ = nullptr;
    }

    SimProcess sim_;
    modbus_t* ctx_ = nullptr;
};

TEST_F(LibmodbusMaster, WritesOneCoil) {
    // Coil address 3 is bit 3 of board 1's first coil byte, so "coils 1" reports 1<<3 = 08.
    ASSERT_EQ(modbus_write_bit(ctx_, 3, 1), 1) << modbus_strerror(errno);
    EXPECT_EQ(sim_.Command("coils 1"), "ok coils 1 08");
    ASSERT_EQ(modbus_write_bit(ctx_, 3, 0), 1) << modbus_strerror(errno);
    EXPECT_EQ(sim_.Command("coils 1"), "ok coils 1 00");
}

TEST_F(LibmodbusMaster, WritesAllEightCoils) {
    const std::uint8_t on[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    ASSERT_EQ(modbus_write_bits(ctx_, 0, 8, on), 8) << modbus_strerror(errno);
    EXPECT_EQ(sim_.Command("coils 1"), "ok coils 1 FF");
    // Coil i maps to bit i: coils 1, 3, 4 and 6 give 0x02+0x08+0x10+0x40 = 0x5A.
    const std::uint8_t pattern[8] = {0, 1, 0, 1, 1, 0, 1, 0};
    ASSERT_EQ(modbus_write_bits(ctx_, 0, 8, pattern), 8) << modbus_strerror(errno);
    EXPECT_EQ(sim_.Command("coils 1"), "ok coils 1 5A");
    // Board 2 stays at 00, so writes reach only the addressed slave.
    EXPECT_EQ(sim_.Command("coils 2"), "ok coils 2 00");
}

TEST_F(LibmodbusMaster, ReadsCoilsAndInputs) {
    // 0xA5 sets bits 0, 2, 5 and 7, and 0x3C sets bits 2 to 5. The expected arrays below unpack
    // these bytes, one entry per bit.
    ASSERT_EQ(sim_.Command("coils 1 A5"), "ok coils 1 A5");
    ASSERT_EQ(sim_.Command("inputs 1 3C"), "ok inputs 1 3C");
    std::uint8_t bits[8] = {};
    ASSERT_EQ(modbus_read_bits(ctx_, 0, 8, bits), 8) << modbus_strerror(errno);
    const std::uint8_t coils[8] = {1, 0, 1, 0, 0, 1, 0, 1};
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(bits[i], coils[i]) << "coil " << i;
    ASSERT_EQ(modbus_read_input_bits(ctx_, 0, 8, bits), 8) << modbus_strerror(errno);
    const std::uint8_t inputs[8] = {0, 0, 1, 1, 1, 1, 0, 0};
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(bits[i], inputs[i]) << "input " << i;
}

TEST_F(LibmodbusMaster, ReadsBothTemperatures) {
    // Registers 1 and 2 of slave 3 hold the two temperatures as 16-bit values. -510 travels as
    // 0xFE02 (65536 - 510), so the cast below restores the sign.
    ASSERT_EQ(sim_.Command("temp 3 2345 -510"), "ok temp 3 2345 -510");
    modbus_set_slave(ctx_, 3);
    std::uint16_t regs[2] = {};
    ASSERT_EQ(modbus_read_registers(ctx_, 1, 2, regs), 2) << modbus_strerror(errno);
    EXPECT_EQ(static_cast<std::int16_t>(regs[0]), 2345);
    EXPECT_EQ(static_cast<std::int16_t>(regs[1]), -510);
}

TEST_F(LibmodbusMaster, WritesBaudCodeWithFunction16) {
    const std::uint16_t code = 5;
    // Function 16 writes one register at 1001. The control "reg" command and a function 3
    // read-back must both see 5.
    ASSERT_EQ(modbus_write_registers(ctx_, 1001, 1, &code), 1) << modbus_strerror(errno);
    EXPECT_EQ(sim_.Command("reg 1 1001"), "ok reg 1 1001 5");
    std::uint16_t back = 0;
    ASSERT_EQ(modbus_read_registers(ctx_, 1001, 1, &back), 1) << modbus_strerror(errno);
    EXPECT_EQ(back, 5);
}

TEST_F(LibmodbusMaster, UnknownFunctionIsIllegalFunction) {
    // Report Server ID (0x11) is a function the boards do not have.
    std::uint8_t id[64] = {};
    // Clearing errno first keeps a value left over from an earlier call from passing the check.
    errno = 0;
    // libmodbus turns the exception reply into -1 with errno set to EMBXILFUN.
    EXPECT_EQ(modbus_report_slave_id(ctx_, sizeof id, id), -1);
    EXPECT_EQ(errno, EMBXILFUN);

    // Slave 1, function 0x11 and no data. libmodbus appends the CRC when it sends the raw request.
    const std::uint8_t request[] = {1, 0x11};
    ASSERT_GT(modbus_send_raw_request(ctx_, request, sizeof request), 0);
    std::uint8_t reply[MODBUS_RTU_MAX_ADU_LENGTH] = {};
    // libmodbus hands a raw confirmation back unchecked: the exception is in its bytes.
    ASSERT_EQ(modbus_receive_confirmation(ctx_, reply), 5);
    EXPECT_EQ(reply[0], 0x01);
    EXPECT_EQ(reply[1], 0x91);
    EXPECT_EQ(reply[2], MODBUS_EXCEPTION_ILLEGAL_FUNCTION);
}

TEST_F(LibmodbusMaster, AddressOutOfRangeIsIllegalDataAddress) {
    std::uint8_t bits[4] = {};
    errno = 0;
    // Coils 6 to 9 run past the board's coil range. Holding register 1 is likewise absent on board
    // 1, and both give EMBXILADD.
    EXPECT_EQ(modbus_read_bits(ctx_, 6, 4, bits), -1);
    EXPECT_EQ(errno, EMBXILADD);
    std::uint16_t reg = 0;
    errno = 0;
    EXPECT_EQ(modbus_read_registers(ctx_, 1, 1, &reg), -1);
    EXPECT_EQ(errno, EMBXILADD);
}

TEST_F(LibmodbusMaster, PortReopensAfterMasterCloses) {
    // Coil 0 is set once. Every round must reopen the pty and read it back as still set.
    ASSERT_EQ(modbus_write_bit(ctx_, 0, 1), 1) << modbus_strerror(errno);
    for (int round = 0; round < 3; ++round) {
        Disconnect();
        ASSERT_TRUE(Connect());
        std::uint8_t bits[8] = {};
        ASSERT_EQ(modbus_read_bits(ctx_, 0, 8, bits), 8)
            << "round " << round << ": " << modbus_strerror(errno);
        EXPECT_EQ(bits[0], 1);
    }
}

TEST_F(LibmodbusMaster, ChangedAddressAnswersFromTheNextRequest) {
    const std::uint16_t newAddress = 17;
    // Register 0 holds the board's address. The write is confirmed under address 1, and after that
    // the board answers only at 17.
    ASSERT_EQ(modbus_write_registers(ctx_, 0, 1, &newAddress), 1) << modbus_strerror(errno);
    modbus_set_slave(ctx_, 17);
    std::uint16_t reg = 0;
    ASSERT_EQ(modbus_read_registers(ctx_, 0, 1, &reg), 1) << modbus_strerror(errno);
    EXPECT_EQ(reg, 17);
}

// libmodbus sets the pty's speed and format itself; a device hears and carries out only what a
// master that speaks as it does sends, and a device of another kind refuses the write whatever
// the settings. Each
// case has a simulator of its own: libmodbus leaves the unread rest of a garbled reply in the
// port, and a case must not start with another's bytes.
TEST(LibmodbusLine, DevicesAnswerOnlyAtTheirSpeedAndFormat) {
    struct Case {
        int baud;
        char parity;
        int stopBits;
        int slave;
        int expected; // 1 for a confirmed write, or -1
        int error;    // errno that must come with -1; 0 for any failure
    };
    // The simulator's boards use 8E1, board 7 uses 19200, and device 9 is of another kind at 8N1.
    // So slave 1 must answer only to 9600 8E1 and board 7 only to 19200 8E1. Slave 9 hears 8N1 but
    // refuses the write with EMBXILFUN.
    const Case cases[] = {
        {9600, 'E', 1, 1, 1, 0},   {9600, 'N', 1, 1, -1, 0},         {9600, 'O', 1, 1, -1, 0},
        {9600, 'E', 2, 1, -1, 0},  {19200, 'E', 1, 7, 1, 0},         {9600, 'E', 1, 7, -1, 0},
        {19200, 'N', 1, 7, -1, 0}, {9600, 'N', 1, 9, -1, EMBXILFUN},
    };
    for (const Case& c : cases) {
        const std::string what = std::to_string(c.baud) + " 8" + c.parity +
                                 std::to_string(c.stopBits) + " slave " + std::to_string(c.slave);
        SimProcess sim({"--boards", "1", "--format", "8E1", "--device", "board:7@19200", "--device",
                        "other:9/8N1"});
        ASSERT_TRUE(sim.Ready()) << sim.Error();
        modbus_t* ctx = modbus_new_rtu(sim.PtyPath().c_str(), c.baud, c.parity, 8, c.stopBits);
        ASSERT_NE(ctx, nullptr);
        modbus_set_response_timeout(ctx, 1, 0);
        modbus_set_slave(ctx, c.slave);
        ASSERT_EQ(modbus_connect(ctx), 0) << modbus_strerror(errno);
        // Reset so a later errno check sees only this write's failure.
        errno = 0;
        EXPECT_EQ(modbus_write_bit(ctx, 0, 1), c.expected)
            << what << ": " << modbus_strerror(errno);
        // Zero leaves errno unchecked, so any failure counts.
        if (c.error != 0) {
            EXPECT_EQ(errno, c.error) << what;
        }
        modbus_close(ctx);
        modbus_free(ctx);
        // A board that did not hear the request carried nothing out.
        if (c.slave != 9) {
            // Coil 0 reads 01 only when the write was confirmed.
            EXPECT_EQ(sim.Command("coils " + std::to_string(c.slave)),
                      "ok coils " + std::to_string(c.slave) + (c.expected == 1 ? " 01" : " 00"))
                << what;
        }
    }
}

} // namespace
