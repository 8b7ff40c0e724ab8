// System settings: the named words of the compiled header's setting area.
#include <cstring>

#include "compiler/qvc/qvc.h"

namespace {

enum parser_kind { P_NUM, P_MS, P_NUM64, P_BOOL, P_THROTTLE, P_CHECK };

struct setting_row {
    int slot;
    const char* name;
    parser_kind kind;
};

const setting_row systemsettings[] = {
    {1, "TIMEOUTCLOSED", P_MS}, {2, "TIMEOUTSYNSENT", P_MS}, {3, "TIMEOUTSYNRCVD", P_MS},
    {4, "TIMEOUTFINWAIT", P_MS}, {5, "TIMEOUTCLOSEWAIT", P_MS}, {6, "TIMEOUTCLOSING", P_MS},
    {8, "TIMEOUTLASTACK", P_MS}, {13, "TIMEOUTBOOTSTART", P_MS}, {14, "TIMEOUTCOLDSTART", P_MS},
    {9, "TIMEOUTUDP", P_MS}, {10, "TIMEOUTICMP", P_MS}, {7, "TIMEOUTESTAB", P_MS},
    {12, "TIMEOUTERROR", P_MS}, {11, "TIMEOUTDISCONNECT", P_MS}, {17, "TIMEOUTCONNCLEANUP", P_MS},
    {20, "BLOCKIPV6", P_BOOL}, {21, "PASSNULLIP", P_BOOL}, {22, "BLOCKSAMESRCDSTIP", P_BOOL},
    {0, "TIMEOUTFRAGMENT", P_MS}, {19, "IPFRAGSENDTIMEEXCEEDED", P_BOOL}, {18, "MAXIPFRAG", P_NUM},
    {15, "vulnerabilityShieldPassiveMode", P_BOOL}, {16, "networkDriverGlobalDetectOnlyMode", P_BOOL},
    {25, "pcapMode", P_NUM}, {26, "IDSCtrl", P_NUM}, {27, "TIMEOUTENDPOINTHISTORY", P_MS},
    {28, "logsPerSec", P_NUM}, {31, "maxConnectionsTcp", P_THROTTLE}, {33, "maxConnectionsUdp", P_THROTTLE},
    {35, "maxConnectionsIcmp", P_THROTTLE}, {37, "maxConnectionsPeriodicCleanup", P_NUM},
    {38, "maxConnectionsPacketizedCleanup", P_NUM}, {39, "tcpNsQueueMax", P_NUM}, {40, "tcpMssLimit", P_NUM},
    {41, "logNodeMax", P_NUM}, {41, "nodeMax", P_NUM}, {43, "tcpSilentRst", P_BOOL}, {44, "debugMode", P_BOOL},
    {45, "debugPacketMax", P_NUM}, {46, "traceSeverity", P_NUM}, {47, "pduStateful", P_BOOL},
    {48, "pduStatefulFirst", P_BOOL}, {50, "pduSnapLength", P_NUM}, {51, "standby", P_BOOL},
    {52, "lightweightNormalization", P_BOOL}, {53, "standbyPulseInterval", P_NUM},
    {54, "standbyPulseTimeout", P_NUM}, {55, "standbyStablePulse", P_NUM}, {56, "standbySecret1", P_NUM64},
    {58, "standbySecret2", P_NUM64}, {60, "standbyDestIp", P_NUM}, {61, "standbyAdapter", P_NUM},
    {63, "timeoutAckStorm", P_MS}, {65, "connectionEventsUdp", P_BOOL}, {64, "connectionEventsTcp", P_BOOL},
    {66, "connectionEventsIcmp", P_BOOL}, {67, "bypassWaasConnections", P_BOOL}, {72, "fragMinOffset", P_NUM},
    {73, "fragMinSize", P_NUM}, {68, "reassemblyOverlapFragAct", P_BOOL}, {69, "reassemblyFragStreaming", P_BOOL},
    {70, "dropEvasiveRetransmit", P_BOOL}, {71, "verifyTcpChecksum", P_BOOL}, {74, "SSLSessionSize", P_NUM},
    {75, "SSLSessionTime", P_MS}, {76, "filterIPv4Tunnels", P_NUM}, {77, "filterIPv6Tunnels", P_NUM},
    {78, "strictTeredoPortCheck", P_BOOL}, {79, "dropTeredoAnomalies", P_BOOL}, {80, "maxTunnelDepth", P_NUM},
    {81, "dropTunnelDepthExceeded", P_BOOL}, {82, "TeredoConnTimeout", P_MS}, {83, "dropIPv6RouteType0", P_BOOL},
    {84, "dropIPZeroPayload", P_BOOL}, {85, "dropIPv6SiteLocal", P_BOOL}, {86, "dropIPv6Reserved", P_BOOL},
    {87, "dropIPv6Bogons", P_BOOL}, {88, "drop6to4Bogons", P_BOOL}, {89, "dropIPv6MinMTU", P_BOOL},
    {90, "firewallEnabled", P_BOOL}, {91, "dpiEnabled", P_BOOL}, {92, "allowEncryptedDataCollection", P_BOOL},
    {93, "nvsBlockMode", P_NUM}, {94, "failureHandlingHardLimitsExceeded", P_CHECK},
    {95, "failureHandlingSoftLimitsExceeded", P_CHECK}, {96, "failureHandlingSystemErrors", P_CHECK},
    {97, "exclusiveInterfaces", P_NUM}, {0, nullptr, P_NUM},
};
static_assert(sizeof systemsettings / sizeof systemsettings[0] == 88);

struct setting_default {
    int slot;
    uint32_t value;
};

const setting_default defaults[] = {
    {1, 1000}, {2, 20000}, {3, 60000}, {4, 120000}, {5, 120000}, {6, 1000}, {8, 30000}, {13, 20000},
    {14, 20000}, {9, 10000}, {10, 60000}, {7, 10800000}, {12, 10000}, {11, 10000}, {17, 10000}, {21, 1},
    {22, 1}, {0, 60000}, {19, 1}, {18, 1000}, {25, 1}, {27, 3600000}, {28, 100}, {31, 1000}, {32, 2000},
    {33, 1000}, {34, 2000}, {35, 10000}, {36, 20000}, {37, 1000}, {38, 10}, {39, 100}, {41, 10000}, {45, 8},
    {46, 1}, {50, 1500}, {53, 10000}, {54, 8}, {55, 2}, {63, 1000}, {72, 60}, {73, 120}, {68, 0xFFFFFFFF},
    {74, 2500}, {75, 86400000}, {76, 1}, {77, 1}, {78, 1}, {79, 1}, {80, 1}, {81, 1}, {82, 60000}, {83, 1},
    {86, 1}, {87, 1}, {88, 1}, {89, 1}, {92, 1}, {94, 3}, {95, 3}, {96, 3},
    // unnamed slots
    {29, 4096}, {30, 16182}, {49, 60}, {62, 0},
};

enum { S_FIREWALL = 90, S_DPI = 91, S_BLOCKIPV6 = 20, S_V4TUN = 76, S_V6TUN = 77, S_SITELOCAL = 85,
       S_RESERVED = 86, S_BOGONS = 87, S_6TO4 = 88, S_PACKETIZED = 38 };

void run_parser(const setting_row& row, const char* value)
{
    uint32_t* w = g.settings;
    switch (row.kind) {
    case P_NUM:
    case P_MS:
        w[row.slot] = qvc_num(value);
        return;
    case P_NUM64: {
        uint64_t v = qvc_num64(value);
        w[row.slot] = uint32_t(v);
        w[row.slot + 1] = uint32_t(v >> 32);
        return;
    }
    case P_BOOL:
        if (qvc_ieq(value, "false")) {
            w[row.slot] = 0;
        } else if (qvc_ieq(value, "true")) {
            w[row.slot] = 1;
        } else {
            errf("invalid syntax for bool true/false setting");
            w[row.slot] = 0;
        }
        return;
    case P_THROTTLE: {
        uint32_t v = qvc_num(value);
        uint32_t low = uint32_t(uint64_t(v) * 8 / 10);
        w[row.slot] = low;
        w[row.slot + 1] = v;
        if (v < 10)
            errf("invalid throttle setting");
        uint32_t cleanup = (v - low) / 20;
        if (cleanup > w[S_PACKETIZED])
            w[S_PACKETIZED] = cleanup;
        return;
    }
    case P_CHECK: {
        if (qvc_ieq(value, "false")) {
            w[row.slot] = 0;
            return;
        }
        if (qvc_ieq(value, "true")) {
            w[row.slot] = 3;
            return;
        }
        long v = qvc_int(value);
        if (v == -1)
            return;
        if (v < 0 || v > 3) {
            errf("invalid check setting value");
            return;
        }
        w[row.slot] = uint32_t(v);
        return;
    }
    }
}

bool special_setting(const char* name, const char* value)
{
    if (qvc_ieq(name, "managerPort")) {
        g.manager_port = value;
        g.have_manager_port = true;
    } else if (qvc_ieq(name, "agentPort")) {
        g.agent_port = value;
        g.have_agent_port = true;
    } else if (qvc_ieq(name, "failureHandlingMode")) {
        int v = int(qvc_int(value));
        printf("parse_system_setting detected failure handling mode \n");
        printf("parse_system_setting detected failure handling mode filure_mode= %d \n", v);
        g.settings[94] = g.settings[95] = g.settings[96] = uint32_t(v);
    } else if (qvc_ieq(name, "logRules")) {
        g.log_rules = int(qvc_int(value));
    } else if (qvc_ieq(name, "ignoreStatus0")) {
        g.ignore_status[0] = int(qvc_int(value));
    } else if (qvc_ieq(name, "ignoreStatus1")) {
        g.ignore_status[1] = int(qvc_int(value));
    } else if (qvc_ieq(name, "ignoreStatus2")) {
        g.ignore_status[2] = int(qvc_int(value));
    } else if (qvc_ieq(name, "pduStatefulPeriod")) {
        g.settings[49] = qvc_num(value) / 1000;
    } else {
        return false;
    }
    return true;
}

}  // namespace

void system_setting_defaults()
{
    for (const setting_default& d : defaults)
        g.settings[d.slot] = d.value;
}

void parse_system_setting(const char** atts)
{
    const char* name = nullptr;
    const char* value = nullptr;
    for (int i = 0; atts[i]; i += 2) {
        if (qvc_ieq(atts[i], "name"))
            name = atts[i + 1];
        else if (qvc_ieq(atts[i], "value"))
            value = atts[i + 1];
        else
            notef("unrecognised attribute");
    }
    if (!name || !value) {
        errf("invalid system setting");
        return;
    }
    for (const setting_row* row = systemsettings; row->name; row++) {
        if (qvc_ieq(row->name, name)) {
            run_parser(*row, value);
            return;
        }
    }
    if (!special_setting(name, value))
        notef("unrecognised system setting");
}

void override_system_settings()
{
    uint32_t* w = g.settings;
    if (g.npacket_filters_read > 0) {
        w[S_FIREWALL] = 1;
    } else {
        w[S_FIREWALL] = 0;
        for (int s : {S_BLOCKIPV6, S_V4TUN, S_V6TUN, S_SITELOCAL, S_RESERVED, S_BOGONS, S_6TO4})
            w[s] = 0;
    }
    w[S_DPI] = g.ctrules.empty() ? 0 : 1;
}
