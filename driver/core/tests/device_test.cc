// The configuration and log ioctls and the main device's read, over the device socket of a loaded
// module on the manual clock, with images compiled by qvc.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/qva_config.h"
#include "common/qva_ioctl.h"
#include "driver/core/core_common.h"
#include "driver/core/core_packet_rules.h"
#include "driver/core/core_dom.h"
#include "driver/core/core_stats.h"
#include "driver/core/tests/qvc_compile.h"
#include "driver/host/host_device.h"
#include "driver/platform/gf_platform.h"
#include "qvadev/qvadev.h"

namespace {

const char* kSettingsXml = R"(<?xml version="1.0"?>
<fset>
 <SystemSetting name="agentPort" value="4118"/>
 <SystemSetting name="logsPerSec" value="123"/>
 <SystemSetting name="logNodeMax" value="55"/>
 <SystemSetting name="tcpSilentRst" value="true"/>
 <SystemSetting name="firewallEnabled" value="false"/>
 <SystemSetting name="dpiEnabled" value="true"/>
</fset>
)";

class Device : public ::testing::Test {
protected:
    // Compiles with qvc; with `settings`, also reads the file's setting words with the independent
    // image decoder.
    static std::vector<uint8_t> compile(const std::string& xml, std::vector<long long>* settings = nullptr)
    {
        return qvc_compile(xml, settings);
    }

    void SetUp() override
    {
        image_ = compile(kSettingsXml);
        if (image_.empty())
            GTEST_SKIP() << "qvc did not compile the test configuration";
        char tmpl[] = "/tmp/qva-dev-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir_ = tmpl;
        qvahost::SetDeviceDir(dir_);
        gf_clock_set_manual(1700000000ull * 1000000, 100ull * 1000000);
        ASSERT_EQ(0, _init());
        fd_ = qvadev_open((dir_ + "/qva").c_str(), O_RDWR);
        ASSERT_GE(fd_, 0);
    }
    void TearDown() override
    {
        if (fd_ >= 0)
            qvadev_close(fd_);
        if (!dir_.empty()) {
            EXPECT_EQ(0, _fini());
            rmdir(dir_.c_str());
        }
        gf_clock_set_real();
    }

    int ioctl(uint32_t cmd, const void* in, uint32_t in_len, void* out = nullptr, uint32_t out_len = 0)
    {
        qva_ioctl_block_s b{};
        b.in = uint64_t(uintptr_t(in));
        b.in_len = in_len;
        b.out = uint64_t(uintptr_t(out));
        b.out_len = out_len;
        int rc = qvadev_ioctl(fd_, cmd, &b);
        produced_ = b.out_len;
        return rc == -1 ? errno : rc;
    }
    int install(const std::vector<uint8_t>& img, size_t len = SIZE_MAX)
    {
        return ioctl(QVA_IOCTL_SET_FILTER_CONFIG, img.data(), uint32_t(std::min(len, img.size())));
    }
    int get_var(uint32_t id, uint32_t* value)
    {
        qva_filter_variable_s v{id, 0}, out{};
        int rc = ioctl(QVA_IOCTL_GET_VAR, &v, 4, &out, 8);
        *value = out.value;
        return rc;
    }
    int set_var(uint32_t id, uint32_t value)
    {
        qva_filter_variable_s v{id, value}, out{};
        return ioctl(QVA_IOCTL_SET_VAR, &v, 8, &out, 8);
    }
    static int64_t pool_bytes()
    {
        qva_stats_s rec{};
        rec.hdr.n_cpus = 1;
        rec.hdr.n_counters = QVA_STATS_COUNTERS;
        qva_accum_cpu_stats(nullptr, &rec);
        return int64_t(rec.sum[qva_stats_pool_word(0, QVA_STATS_POOL_BYTES)].get());
    }

    std::vector<uint8_t> image_;
    std::string dir_;
    int fd_ = -1;
    uint32_t produced_ = 0;
};

TEST_F(Device, InstallChecksAndBackToBackInstalls)
{
    auto rev = image_;
    rev[3] ^= 1; // revision 5051
    EXPECT_EQ(install(image_, 4327), GF_ERR_INVAL);
    EXPECT_EQ(install(rev), GF_ERR_INVAL);
    EXPECT_EQ(ioctl(QVA_IOCTL_CLR_FILTER_CONFIG, nullptr, 0), GF_ERR_NO_CONFIG);
    ASSERT_EQ(install(image_), 0);
    ASSERT_EQ(install(image_), 0); // into the other object
    EXPECT_EQ(install(image_), 0);  // back into the first: no packet holds it
    EXPECT_EQ(core_dom_sdh_object.config.generation, 3u);
    EXPECT_EQ(ioctl(QVA_IOCTL_CLR_FILTER_CONFIG, nullptr, 0), 0);
}

TEST_F(Device, SettingsReadBackAsTheXmlSaysAndVariablesAreChecked)
{
    uint32_t v = 0;
    EXPECT_EQ(get_var(17, &v), GF_ERR_NO_CONFIG);
    ASSERT_EQ(install(image_), 0);
    // The words the XML names, then every word as the image decoder reads the file.
    struct {
        uint32_t slot, value;
    } settings[] = {{28, 123}, {41, 55}, {43, 1}, {90, 0}};
    for (auto& s : settings) {
        ASSERT_EQ(get_var(s.slot, &v), 0);
        EXPECT_EQ(v, s.value) << s.slot;
        EXPECT_EQ(produced_, 8u);
    }
    std::vector<long long> decoded;
    compile(kSettingsXml, &decoded);
    ASSERT_EQ(decoded.size(), 1024u);
    for (uint32_t slot = 0; slot < 1024; ++slot) {
        ASSERT_EQ(get_var(slot, &v), 0);
        long long want = decoded[slot];
        if ((slot == 17 && want == 0) || (slot == 1 && want == 0))
            continue; // the install fills these
        EXPECT_EQ((long long)v, want) << slot;
    }
    EXPECT_EQ(set_var(1024, 1), GF_ERR_INVAL);
    EXPECT_EQ(get_var(1024, &v), GF_ERR_INVAL);
    ASSERT_EQ(set_var(17, 0), 0);
    ASSERT_EQ(get_var(17, &v), 0);
    EXPECT_EQ(v, 1u);
    qva_filter_variable_s shortv{17, 0}, out{};
    EXPECT_EQ(ioctl(QVA_IOCTL_SET_VAR, &shortv, 4, &out, 8), GF_ERR_INVAL);
}

TEST_F(Device, TimeZoneVersionAndTableCheckWord)
{
    int32_t tz = 86400;
    EXPECT_EQ(ioctl(QVA_IOCTL_SET_TZ, &tz, 4), 0);
    tz = 86401;
    EXPECT_EQ(ioctl(QVA_IOCTL_SET_TZ, &tz, 4), GF_ERR_RANGE);
    int32_t got = 0;
    ASSERT_EQ(ioctl(QVA_IOCTL_GET_TZ, nullptr, 0, &got, 4), 0);
    EXPECT_EQ(got, 86400);
    gf_set_tz_adjust(0);

    char version[16] = {};
    ASSERT_EQ(ioctl(QVA_IOCTL_GET_VERSION, nullptr, 0, version, 16), 0);
    EXPECT_EQ(produced_, 16u);
    EXPECT_EQ(std::string(version, 16), std::string("9.0.0.5505\0" "5060\0", 16));

    ASSERT_EQ(install(image_), 0);
    qva_table_entry_s e{}, out{};
    std::strcpy(e.path, "t");
    std::strcpy(e.key, "k");
    e.value = 5;
    e.check = qva_table_entry_sum(&e) + 1;
    EXPECT_EQ(ioctl(QVA_IOCTL_TABLE_SET, &e, 300, &out, 300), GF_ERR_INVAL);
    EXPECT_EQ(ioctl(QVA_IOCTL_TABLE_GET, &e, 300, &out, 299), GF_ERR_NOSPACE);
}

TEST_F(Device, LargeImageGrowsThePool)
{
    std::string xml = "<?xml version=\"1.0\"?>\n<fset>\n <SystemSetting name=\"agentPort\" value=\"4118\"/>\n"
                      " <PacketEngine>\n";
    for (int i = 0; i < 26000; ++i)
        xml += "  <PacketFilter id=\"" + std::to_string(1000 + i) + "\" protocol=\"6\" priority=\"4\" filterAction=\"3\"/>\n";
    xml += " </PacketEngine>\n</fset>\n";
    auto big = compile(xml);
    ASSERT_GT(big.size(), 3u << 20);
    int64_t before = pool_bytes();
    ASSERT_EQ(install(big), 0);
    // The new configuration's packet-rule index comes from the same pool.
    core_config_hold hold;
    core_config_take(&core_dom_sdh_object.config, &hold);
    const packet_rule_index* x = hold.data ? hold.data->rules : nullptr;
    core_config_drop(&hold);
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(pool_bytes() - before - int64_t(x->bytes), int64_t(big.size() + 8) - int64_t(CORE_CONFIG_OBJ_SIZE));
    EXPECT_EQ(core_dom_sdh_object.config.cur->capacity, big.size() + 8);
}

TEST_F(Device, ReadsTakeWholeRecordsAndFlushWakesTheReader)
{
    ASSERT_EQ(core_log_event(&core_dom_sdh_object.log, -10019), 0);
    std::vector<uint8_t> buf(176 * 2);
    errno = 0;
    EXPECT_EQ(qvadev_read(fd_, buf.data(), 175), -1);
    EXPECT_EQ(errno, 10002);
    ASSERT_EQ(qvadev_read(fd_, buf.data(), buf.size()), 176);
    EXPECT_EQ(qv::load_be16(buf.data() + 22), uint16_t(-10019));
    EXPECT_EQ(ioctl(QVA_IOCTL_FLUSH_LOGS, nullptr, 0), 0);
}

} // namespace
