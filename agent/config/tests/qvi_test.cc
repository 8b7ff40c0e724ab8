// The module device library against a stand-in device node.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "agent/config/qvi.h"
#include "agent/config/tests/StubDevice.h"
#include "agent/core/tests/TestSupport.h"
#include "common/byteorder.h"
#include "common/qva_log.h"

namespace {

using agenttest::StubCall;
using agenttest::StubDevice;

class Qvi : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_Stub = std::make_unique<StubDevice>(m_Dir / "qva");
        ASSERT_EQ(qvi_open((m_Dir / "qva").c_str(), &m_H), 0);
    }
    void TearDown() override
    {
        if (m_H) {
            EXPECT_EQ(qvi_close(m_H), 0);
        }
        m_Stub.reset();
    }

    agenttest::TempDir m_Dir;
    std::unique_ptr<StubDevice> m_Stub;
    qvi_handle_s* m_H = nullptr;
};

// A log record: the 176-byte header with its own length, and data when given.
std::vector<uint8_t> LogRecord(uint16_t seq, std::vector<uint8_t> data, uint16_t claimed = 0xFFFF)
{
    std::vector<uint8_t> r(QVA_LOG_ENTRY_SIZE);
    qv::store_be32(r.data() + 16, QVA_LOG_ENTRY_SIZE);
    qv::store_be16(r.data() + 78, seq);
    qv::store_be16(r.data() + 76, claimed == 0xFFFF ? uint16_t(data.size()) : claimed);
    if (!data.empty() || claimed != 0xFFFF)
        qv::store_be32(r.data() + 84, QVA_LD_DATA_FOLLOWS);
    qv::store_be32(r.data() + 8, QVA_LOG_ENTRY_HDR + (claimed == 0xFFFF ? uint32_t(data.size()) : claimed));
    r.insert(r.end(), data.begin(), data.end());
    return r;
}

TEST_F(Qvi, OpenMakesTwelveDescriptorsAndCloseEndsThem)
{
    EXPECT_EQ(m_Stub->Opens(), QVI_DESCRIPTORS);
    EXPECT_EQ(qvi_driver_available(m_H), 1);
    EXPECT_EQ(qvi_is_dummy(m_H), 0);
    EXPECT_EQ(qvi_close(m_H), 0);
    m_H = nullptr;
    for (int i = 0; i < 50 && m_Stub->Closes() < QVI_DESCRIPTORS; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(m_Stub->Closes(), QVI_DESCRIPTORS);
}

TEST(QviOpen, MissingNodeGivesTheErrorAndNoHandle)
{
    agenttest::TempDir dir;
    qvi_handle_s* h = reinterpret_cast<qvi_handle_s*>(1);
    EXPECT_EQ(qvi_open((dir / "qva").c_str(), &h), ENOENT);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(qvi_driver_available(h), 0);
}

// The thirteenth caller waits for a descriptor and goes on as soon as one comes back.
TEST_F(Qvi, ThirteenCallsShareTwelveDescriptors)
{
    std::mutex lock;
    std::condition_variable cond;
    int inside = 0, most = 0, released = 0;
    m_Stub->SetHandler([&](const StubCall&, uint8_t* out, uint32_t& produced) {
        std::unique_lock<std::mutex> g(lock);
        most = std::max(most, ++inside);
        cond.notify_all();
        cond.wait(g, [&] { return released > 0; });
        released--;
        inside--;
        if (out)
            qv::store_be32(out, 7);
        produced = 4;
        return 0;
    });
    std::vector<int> results(13, -1);
    std::vector<std::thread> threads;
    for (int i = 0; i < 13; i++)
        threads.emplace_back([&, i] {
            int32_t tz = 0;
            results[size_t(i)] = qvi_get_tz(m_H, &tz);
        });
    auto wait_inside = [&](int n) {
        std::unique_lock<std::mutex> g(lock);
        return cond.wait_for(g, std::chrono::seconds(10), [&] { return inside == n; });
    };
    ASSERT_TRUE(wait_inside(12));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(m_Stub->Calls().size(), 12u) << "the thirteenth call went out without a free descriptor";
    {
        std::lock_guard<std::mutex> g(lock);
        released = 1;
        cond.notify_all();
    }
    for (int i = 0; i < 500 && m_Stub->Calls().size() < 13; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(m_Stub->Calls().size(), 13u);
    {
        std::lock_guard<std::mutex> g(lock);
        released = 100;
        cond.notify_all();
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(most, 12);
    for (int r : results)
        EXPECT_EQ(r, 0);
}

TEST_F(Qvi, ResultCodesPassThrough)
{
    for (int code : {0, -10003, -10017, EFAULT, EINVAL}) {
        m_Stub->SetHandler([code](const StubCall&, uint8_t*, uint32_t& produced) {
            produced = 8;
            return code;
        });
        qva_filter_variable_s var{};
        EXPECT_EQ(qvi_get_var(m_H, 17, &var), code);
    }
    EXPECT_EQ(qvi_get_var(m_H, 17, nullptr), QVI_ERR_ARGUMENT);
}

TEST_F(Qvi, NullHandleSendsNothing)
{
    int before = m_Stub->Frames();
    uint32_t produced = 99;
    EXPECT_EQ(qvi_ioctl(nullptr, QVA_IOCTL_GET_VAR, nullptr, 0, nullptr, 0, &produced), QVI_ERR_NO_HANDLE);
    EXPECT_EQ(produced, 99u);
    qva_filter_variable_s var{};
    EXPECT_EQ(qvi_get_var(nullptr, 1, &var), QVI_ERR_NO_HANDLE);
    EXPECT_EQ(qvi_clear_config(nullptr), QVI_ERR_NO_HANDLE);
    qva_log_entry_s hdr;
    const uint8_t* data;
    uint32_t len;
    EXPECT_EQ(qvi_get_log(nullptr, &hdr, &data, &len), QVI_ERR_NO_HANDLE);
    EXPECT_EQ(m_Stub->Frames(), before);
}

// Each wrapper's command word and the lengths of its argument block.
TEST_F(Qvi, CommandWordsAndLengths)
{
    std::vector<uint8_t> buf(8192);
    qv::store_be32(buf.data() + 36, 40); // blacklist: 40 bytes of entries
    std::vector<uint8_t> counts(16 + 8 * 3);
    qv::store_be32(counts.data() + 4, 3);
    std::vector<uint8_t> frame(64);
    qv::store_be32(frame.data() + 8, 50);
    std::vector<uint8_t> profile(4 + 20);
    qv::store_be32(profile.data(), 20);
    qva_filter_variable_s var{5, 6};
    qva_table_entry_s entry{};
    qvi_version_s version{};
    char trace[1024] = {};
    uint32_t u32 = 0, produced = 0;
    int32_t s32 = 0;
    void* event = nullptr;
    struct Case {
        const char* name;
        std::function<int()> call;
        uint32_t cmd, in_len, out_len;
    };
    const Case cases[] = {
        {"load_config", [&] { return qvi_load_config(m_H, buf.data(), 5000); }, 0x0100E800, 5000, 0},
        {"set_var", [&] { return qvi_set_var(m_H, 60, 1); }, 0x02000800, 8, 8},
        {"set_varv", [&] { return qvi_set_varv(m_H, &var); }, 0x02000800, 8, 8},
        {"get_var", [&] { return qvi_get_var(m_H, 17, &var); }, 0x03000808, 8, 8},
        {"get_varv", [&] { return qvi_get_varv(m_H, &var); }, 0x03000808, 8, 8},
        {"ifconfig", [&] { return qvi_ifconfig(m_H, buf.data()); }, 0x04000084, 0, 4740},
        {"get_stats", [&] { return qvi_get_stats(m_H, buf.data(), 1720); }, 0x06008080, 128, 1720},
        {"add_blacklist", [&] { return qvi_add_blacklist(m_H, buf.data()); }, 0x08001800, 24, 0},
        {"get_blacklist", [&] { return qvi_get_blacklist(m_H, buf.data()); }, 0x09002C2C, 84, 84},
        {"clear_config", [&] { return qvi_clear_config(m_H); }, 0x0A000000, 0, 0},
        {"set_tz", [&] { return qvi_set_tz(m_H, -3600); }, 0x0B000400, 4, 0},
        {"get_tz", [&] { return qvi_get_tz(m_H, &s32); }, 0x0C000004, 0, 4},
        {"ssl_response", [&] { return qvi_ssl_response(m_H, buf.data(), 120); }, 0x0D004800, 120, 0},
        {"tcp_conn_counts", [&] { return qvi_get_tcp_conn_counts(m_H, counts.data()); }, 0x0E001010, 16, 40},
        {"conn_states", [&] { return qvi_get_conn_states(m_H, buf.data()); }, 0x0F0000A8, 680, 680},
        {"dump_conn_info", [&] { return qvi_dump_conn_info(m_H, buf.data()); }, 0x1000001C, 28, 0},
        {"flush_logs", [&] { return qvi_flush_logs(m_H); }, 0x11000000, 0, 0},
        {"get_trace", [&] { return qvi_get_trace(m_H, trace, 512); }, 0x28000001, 0, 512},
        {"get_trace_config", [&] { return qvi_get_trace_config(m_H, trace); }, 0x29000000, 0, 1024},
        {"set_trace_config", [&] { return qvi_set_trace_config(m_H, trace); }, 0x2A000000, 1024, 0},
        {"get_version", [&] { return qvi_get_version(m_H, &version); }, 0x2D000070, 0, 100},
        {"get_table", [&] { return qvi_get_table(m_H, &entry); }, 0x2E00002C, 300, 300},
        {"set_table", [&] { return qvi_set_table(m_H, &entry); }, 0x2F00002C, 300, 300},
        {"walk_table", [&] { return qvi_walk_table(m_H, &entry); }, 0x3000002C, 300, 300},
        {"inject", [&] { return qvi_inject(m_H, frame.data(), &u32); }, 0x32001C00, 64, 4},
        {"conntrack", [&] { return qvi_get_conntrack(m_H, buf.data(), 16 + 56 * 2, &produced); }, 0x33001010, 128, 128},
        {"profile_stats", [&] { return qvi_get_profile_stats(m_H, profile.data()); }, 0x37000004, 0, 24},
        {"set_selftest", [&] { return qvi_set_selftest(m_H, 1); }, 0x3C000400, 4, 0},
        {"get_selftest", [&] { return qvi_get_selftest(m_H, &u32); }, 0x3D000004, 0, 4},
        {"get_vstats", [&] { return qvi_get_vstats(m_H, buf.data(), 1720); }, 0x65008080, 128, 1720},
        {"event_get", [&] { return qvi_event_get(m_H, &event); }, 0x6E000008, 0, 8192},
        {"nvs_rate", [&] { return qvi_nvs_rate(m_H, buf.data()); }, 0x6F008C00, 140, 0},
    };
    for (const Case& c : cases) {
        size_t before = m_Stub->Calls().size();
        EXPECT_EQ(c.call(), 0) << c.name;
        auto calls = m_Stub->Calls();
        ASSERT_EQ(calls.size(), before + 1) << c.name;
        EXPECT_EQ(calls.back().cmd, c.cmd) << c.name;
        EXPECT_EQ(calls.back().in_len, c.in_len) << c.name;
        EXPECT_EQ(calls.back().out_len, c.out_len) << c.name;
    }
    free(event);
}

// The dummy handle of test mode: every operation succeeds and nothing reaches a device.
TEST(QviDummy, TransfersNothing)
{
    qvi_handle_s* h = nullptr;
    ASSERT_EQ(qvi_open_dummy(&h), 0);
    EXPECT_EQ(qvi_is_dummy(h), 1);
    EXPECT_EQ(qvi_driver_available(h), 1);
    qva_filter_variable_s var{3, 1234};
    EXPECT_EQ(qvi_get_var(h, 3, &var), 0);
    EXPECT_EQ(var.value, 0u); // filled before the call, never answered
    std::vector<uint8_t> buf(8192, 0xEE);
    EXPECT_EQ(qvi_ifconfig(h, buf.data()), 0);
    EXPECT_EQ(qvi_get_stats(h, buf.data(), 1720), 0);
    EXPECT_EQ(qvi_get_blacklist(h, buf.data()), 0);
    EXPECT_EQ(qvi_load_config(h, buf.data(), 100), 0);
    EXPECT_EQ(qvi_clear_config(h), 0);
    qva_log_entry_s hdr;
    std::memset(&hdr, 0xEE, sizeof hdr);
    const uint8_t* data = nullptr;
    uint32_t len = 5;
    EXPECT_EQ(qvi_get_log(h, &hdr, &data, &len), 0);
    EXPECT_EQ(len, 5u);
    for (uint8_t b : std::vector<uint8_t>(qva_log_bytes(&hdr), qva_log_bytes(&hdr) + sizeof hdr))
        ASSERT_EQ(b, 0xEE);
    for (uint8_t b : buf)
        ASSERT_EQ(b, 0xEE);
    EXPECT_EQ(qvi_close(h), 0);
    EXPECT_EQ(qvi_close(h), 0); // the one dummy stays
}

TEST_F(Qvi, TableEntryCarriesItsCheckWord)
{
    m_Stub->SetHandler([](const StubCall& call, uint8_t*, uint32_t&) {
        uint32_t words[75], sum = 0;
        std::memcpy(words, call.in.data(), sizeof words);
        for (uint32_t w : words)
            sum += w;
        return words[0] * 2 == sum ? 0 : -10003;
    });
    qva_table_entry_s e{};
    e.check = 12345;
    std::strcpy(e.path, "/blocked/hosts");
    std::strcpy(e.key, "198.18.0.7");
    e.value = 0xFFFFFFF0;
    EXPECT_EQ(qvi_set_table(m_H, &e), 0);
    EXPECT_EQ(e.check, qva_table_entry_sum(&e));
}

TEST_F(Qvi, VersionTextAndSecondText)
{
    struct Case {
        std::vector<char> answer;
        uint32_t produced;
        const char* text;
        const char* second;
    };
    static const std::string longText(99, 'x');
    const Case cases[] = {
        {{'9', '.', '0', '.', '0', '.', '5', '5', '0', '5', 0, '5', '0', '5', '0', 0}, 16, "9.0.0.5505", "5050"},
        {{'9', '.', '0', '.', '0', '.', '5', '5', '0', '5', 0}, 11, "9.0.0.5505", nullptr},
        {std::vector<char>(120, 'x'), 100, longText.c_str(), nullptr},
    };
    for (const Case& c : cases) {
        m_Stub->SetHandler([&](const StubCall&, uint8_t* out, uint32_t& produced) {
            std::memcpy(out, c.answer.data(), std::min<size_t>(c.answer.size(), 100));
            produced = c.produced;
            return 0;
        });
        qvi_version_s v{};
        ASSERT_EQ(qvi_get_version(m_H, &v), 0);
        EXPECT_STREQ(v.text, c.text);
        if (c.second)
            EXPECT_STREQ(v.second, c.second);
        else
            EXPECT_EQ(v.second, nullptr);
    }
}

// Records as the device delivers them, and reads that hold none.
TEST_F(Qvi, LogRecordsFromTheDevice)
{
    std::vector<uint8_t> two = LogRecord(1, {});
    std::vector<uint8_t> second = LogRecord(2, {'a', 'b', 'c'});
    two.insert(two.end(), second.begin(), second.end());
    m_Stub->QueueRead(two);
    m_Stub->QueueRead(std::vector<uint8_t>(100, 0x11));          // too short for a header
    m_Stub->QueueRead(LogRecord(3, std::vector<uint8_t>(300, 7), 500)); // claims more than there is
    // a header of the wrong size among good records: reported, and the good ones after it kept; the
    // stream finds its place again past bytes that only look like a header at a glance
    std::vector<uint8_t> bad = LogRecord(4, {'x', 'y'});
    qv::store_be32(bad.data() + 16, 175);
    std::vector<uint8_t> mixed = LogRecord(5, {'d'});
    mixed.insert(mixed.end(), bad.begin(), bad.end());
    std::vector<uint8_t> decoy(QVA_LOG_ENTRY_SIZE, 0);
    qv::store_be32(decoy.data() + 16, QVA_LOG_ENTRY_SIZE);  // the size is right, the length word is not
    mixed.insert(mixed.end(), decoy.begin(), decoy.begin() + 40);
    for (uint16_t seq : {6, 7}) {
        std::vector<uint8_t> good = LogRecord(seq, std::vector<uint8_t>(seq, uint8_t(seq)));
        mixed.insert(mixed.end(), good.begin(), good.end());
    }
    m_Stub->QueueRead(mixed);
    std::vector<uint8_t> tail = LogRecord(8, {});
    qv::store_be32(tail.data() + 16, 0);
    m_Stub->QueueRead(tail);                                    // nothing to trust after it
    m_Stub->QueueRead({});                                      // an empty read

    qva_log_entry_s hdr;
    const uint8_t* data = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(qvi_get_log(m_H, &hdr, &data, &len), 0);
    EXPECT_EQ(hdr.seq.get(), 1);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(len, 0u);
    ASSERT_EQ(qvi_get_log(m_H, &hdr, &data, &len), 0);
    EXPECT_EQ(hdr.seq.get(), 2);
    ASSERT_EQ(len, 3u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), 3), "abc");

    for (uint16_t expect_seq : {uint16_t(0), uint16_t(3)}) {
        std::memset(&hdr, 0xEE, sizeof hdr);
        int rc = qvi_get_log(m_H, &hdr, &data, &len);
        if (expect_seq == 0) {
            EXPECT_EQ(rc, QVI_NO_RECORD);
            EXPECT_EQ(hdr.seq.get(), 0xEEEE) << "header touched without a record";
        } else {
            ASSERT_EQ(rc, 0);
            EXPECT_EQ(hdr.seq.get(), expect_seq);
            EXPECT_EQ(len, 300u);
        }
    }
    // seq, size field, data length; the damaged header comes without data
    const struct {
        uint16_t seq;
        uint32_t size, len;
    } expected[] = {{5, 176, 1}, {4, 175, 0}, {6, 176, 6}, {7, 176, 7}, {8, 0, 0}};
    for (const auto& e : expected) {
        ASSERT_EQ(qvi_get_log(m_H, &hdr, &data, &len), 0) << e.seq;
        EXPECT_EQ(hdr.seq.get(), e.seq);
        EXPECT_EQ(hdr.size.get(), e.size) << e.seq;
        EXPECT_EQ(len, e.len) << e.seq;
        if (e.len) {
            EXPECT_EQ(data[0], e.len == 1 ? 'd' : e.seq) << e.seq;
        }
    }
    std::memset(&hdr, 0xEE, sizeof hdr);
    EXPECT_EQ(qvi_get_log(m_H, &hdr, &data, &len), QVI_NO_RECORD);
}

TEST_F(Qvi, SslRequestsReadFromTheirOwnNode)
{
    StubDevice ssl(m_Dir / "qva_ssl");
    std::vector<uint8_t> req(QVI_SSL_REQUEST_HDR);
    qv::store_be32(req.data(), 4);
    req.insert(req.end(), {1, 2, 3, 4});
    ssl.QueueRead(req);
    uint8_t hdr[QVI_SSL_REQUEST_HDR];
    const uint8_t* data = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(qvi_get_ssl_request(m_H, hdr, &data, &len), 0);
    EXPECT_EQ(ssl.Opens(), 1);
    ASSERT_EQ(len, 4u);
    EXPECT_EQ(data[3], 4);
    EXPECT_EQ(m_Stub->Frames(), QVI_DESCRIPTORS); // the main node saw only its opens
}

TEST_F(Qvi, SslNodeMissingGivesTheOpenError)
{
    uint8_t hdr[QVI_SSL_REQUEST_HDR];
    const uint8_t* data = nullptr;
    uint32_t len = 0;
    EXPECT_EQ(qvi_get_ssl_request(m_H, hdr, &data, &len), ENOENT);
}

}  // namespace
