// System settings: the named words of the compiled header's setting area.
#include <cstring>

#include "common/qva_filter_vars.h"
#include "compiler/qvc/qvc.h"

namespace {

enum parser_kind { P_NUM, P_MS, P_NUM64, P_BOOL, P_THROTTLE, P_CHECK };

struct setting_row {
    unsigned slot; // filter variable id
    const char* name;
    parser_kind kind;
};

const setting_row systemsettings[] = {
    {QVA_VAR_MSEC_TIMEOUT_CLOSED, "TIMEOUTCLOSED", P_MS},
    {QVA_VAR_MSEC_TIMEOUT_SYN_SENT, "TIMEOUTSYNSENT", P_MS},
    {QVA_VAR_MSEC_TIMEOUT_SYN_RCVD, "TIMEOUTSYNRCVD", P_MS},
    {QVA_VAR_MSEC_TIMEOUT_FIN_WAIT1, "TIMEOUTFINWAIT", P_MS},
    {QVA_VAR_MSEC_TIMEOUT_CLOSE_WAIT, "TIMEOUTCLOSEWAIT", P_MS},
    {QVA_VAR_MSEC_TIMEOUT_CLOSING, "TIMEOUTCLOSING", P_MS},
    {QVA_VAR_MSEC_TIMEOUT_LAST_ACK, "TIMEOUTLASTACK", P_MS},
    {QVA_VAR_MSEC_TIMEOUT_BOOTSTART, "TIMEOUTBOOTSTART", P_MS},
    {QVA_VAR_MSEC_TIMEOUT_COLDSTART, "TIMEOUTCOLDSTART", P_MS},
    {QVA_VAR_MSEC_TIMEOUT_UDP, "TIMEOUTUDP", P_MS},
    {QVA_VAR_MSEC_TIMEOUT_ICMP, "TIMEOUTICMP", P_MS},
    {QVA_VAR_MSEC_TIMEOUT_ESTAB, "TIMEOUTESTAB", P_MS},
    {QVA_VAR_MSEC_TIMEOUT_ERROR, "TIMEOUTERROR", P_MS},
    {QVA_VAR_MSEC_TIMEOUT_DISCONNECT, "TIMEOUTDISCONNECT", P_MS},
    {QVA_VAR_PERIODIC_CLEANUP_MSECS, "TIMEOUTCONNCLEANUP", P_MS},
    {QVA_VAR_BLOCK_IPV6, "BLOCKIPV6", P_BOOL},
    {QVA_VAR_PASS_NULL_IP, "PASSNULLIP", P_BOOL},
    {QVA_VAR_BLOCK_SAME_SRCDST_IP, "BLOCKSAMESRCDSTIP", P_BOOL},
    {QVA_VAR_MSEC_TIMEOUT_FRAGMENT, "TIMEOUTFRAGMENT", P_MS},
    {QVA_VAR_IPFRAG_SENDTIMEEXCEEDED, "IPFRAGSENDTIMEEXCEEDED", P_BOOL},
    {QVA_VAR_MAX_IPFRAG, "MAXIPFRAG", P_NUM},
    {QVA_VAR_PASSIVE_MODE, "vulnerabilityShieldPassiveMode", P_BOOL},
    {QVA_VAR_HOST_DETECT_MODE, "networkDriverGlobalDetectOnlyMode", P_BOOL},
    {QVA_VAR_PCAP_MODE, "pcapMode", P_NUM},
    {QVA_VAR_IDS_CTRL, "IDSCtrl", P_NUM},
    {QVA_VAR_MSEC_TIMEOUT_ENDPOINT_HISTORY, "TIMEOUTENDPOINTHISTORY", P_MS},
    {QVA_VAR_MAX_LOGS_PER_SEC, "logsPerSec", P_NUM},
    {QVA_VAR_THROTTLE_TCP_LOW_CONN, "maxConnectionsTcp", P_THROTTLE},
    {QVA_VAR_THROTTLE_UDP_LOW_CONN, "maxConnectionsUdp", P_THROTTLE},
    {QVA_VAR_THROTTLE_ICMP_LOW_CONN, "maxConnectionsIcmp", P_THROTTLE},
    {QVA_VAR_PERIODIC_CLEANUP_MAX_COUNT, "maxConnectionsPeriodicCleanup", P_NUM},
    {QVA_VAR_HOOK_CLEANUP_MAX_COUNT, "maxConnectionsPacketizedCleanup", P_NUM},
    {QVA_VAR_TCP_NSQUEUE_MAX, "tcpNsQueueMax", P_NUM},
    {QVA_VAR_TCP_MSS_LIMIT, "tcpMssLimit", P_NUM},
    {QVA_VAR_MAX_LOG_NODES, "logNodeMax", P_NUM},
    {QVA_VAR_MAX_LOG_NODES, "nodeMax", P_NUM},
    {QVA_VAR_TCP_SILENT_RST, "tcpSilentRst", P_BOOL},
    {QVA_VAR_DEBUG_MODE, "debugMode", P_BOOL},
    {QVA_VAR_DEBUG_PACKET_MAX, "debugPacketMax", P_NUM},
    {QVA_VAR_TRACE_SEVERITY, "traceSeverity", P_NUM},
    {QVA_VAR_PDU_STATEFUL, "pduStateful", P_BOOL},
    {QVA_VAR_PDU_STATEFUL_FIRST, "pduStatefulFirst", P_BOOL},
    {QVA_VAR_PDU_SNAP_LENGTH, "pduSnapLength", P_NUM},
    {QVA_VAR_STANDBY, "standby", P_BOOL},
    {QVA_VAR_SLIM, "lightweightNormalization", P_BOOL},
    {QVA_VAR_STANDBY_PULSE, "standbyPulseInterval", P_NUM},
    {QVA_VAR_STANDBY_PULSE_TIMEOUT, "standbyPulseTimeout", P_NUM},
    {QVA_VAR_STANDBY_STABLE_PULSE, "standbyStablePulse", P_NUM},
    {QVA_VAR_STANDBY_SECRET1_HI, "standbySecret1", P_NUM64},
    {QVA_VAR_STANDBY_SECRET2_HI, "standbySecret2", P_NUM64},
    {QVA_VAR_STANDBY_DEST_IP, "standbyDestIp", P_NUM},
    {QVA_VAR_STANDBY_ADAPTER, "standbyAdapter", P_NUM},
    {QVA_VAR_MSEC_TIMEOUT_ACKSTORM, "timeoutAckStorm", P_MS},
    {QVA_VAR_CONNECTION_EVENTS_UDP, "connectionEventsUdp", P_BOOL},
    {QVA_VAR_CONNECTION_EVENTS_TCP, "connectionEventsTcp", P_BOOL},
    {QVA_VAR_CONNECTION_EVENTS_ICMP, "connectionEventsIcmp", P_BOOL},
    {QVA_VAR_BYPASS_WAAS_CONNECTIONS, "bypassWaasConnections", P_BOOL},
    {QVA_VAR_FRAG_MIN_OFFSET, "fragMinOffset", P_NUM},
    {QVA_VAR_FRAG_MIN_SIZE, "fragMinSize", P_NUM},
    {QVA_VAR_REASSEMBLY_OVERLAP_FRAG_ACT, "reassemblyOverlapFragAct", P_BOOL},
    {QVA_VAR_REASSEMBLY_FRAG_STREAMING, "reassemblyFragStreaming", P_BOOL},
    {QVA_VAR_DROP_EVASIVE_RETRANSMIT, "dropEvasiveRetransmit", P_BOOL},
    {QVA_VAR_VERIFY_TCP_CHECKSUM, "verifyTcpChecksum", P_BOOL},
    {QVA_VAR_SSL_SESSION_SIZE, "SSLSessionSize", P_NUM},
    {QVA_VAR_SSL_SESSION_TIME, "SSLSessionTime", P_MS},
    {QVA_VAR_IPV4_TUNNEL_FILTERING, "filterIPv4Tunnels", P_NUM},
    {QVA_VAR_IPV6_TUNNEL_FILTERING, "filterIPv6Tunnels", P_NUM},
    {QVA_VAR_STRICT_TEREDO_PORT_CHECK, "strictTeredoPortCheck", P_BOOL},
    {QVA_VAR_DROP_TEREDO_ANOMALIES, "dropTeredoAnomalies", P_BOOL},
    {QVA_VAR_MAX_TUNNEL_DEPTH, "maxTunnelDepth", P_NUM},
    {QVA_VAR_MAX_TUNNEL_DEPTH_EXCEEDED, "dropTunnelDepthExceeded", P_BOOL},
    {QVA_VAR_MSEC_TIMEOUT_TEREDO_CONN, "TeredoConnTimeout", P_MS},
    {QVA_VAR_DROP_IPV6_EXT_ROUTE_TYPE_0, "dropIPv6RouteType0", P_BOOL},
    {QVA_VAR_DROP_IP_ZERO_PAYLOAD, "dropIPZeroPayload", P_BOOL},
    {QVA_VAR_DROP_IPV6_SITE_LOCAL, "dropIPv6SiteLocal", P_BOOL},
    {QVA_VAR_DROP_IPV6_RESERVED, "dropIPv6Reserved", P_BOOL},
    {QVA_VAR_DROP_IPV6_BOGONS, "dropIPv6Bogons", P_BOOL},
    {QVA_VAR_DROP_IPV6_6TO4_BOGONS, "drop6to4Bogons", P_BOOL},
    {QVA_VAR_DROP_IPV6_MIN_MTU, "dropIPv6MinMTU", P_BOOL},
    {QVA_VAR_FIREWALL_ENABLED, "firewallEnabled", P_BOOL},
    {QVA_VAR_DPI_ENABLED, "dpiEnabled", P_BOOL},
    {QVA_VAR_LOG_SSL_DATA, "allowEncryptedDataCollection", P_BOOL},
    {QVA_VAR_NVS_BLOCK_MODE, "nvsBlockMode", P_NUM},
    {QVA_VAR_FAILURE_HANDLING_HARD_LIMITS_EXCEEDED, "failureHandlingHardLimitsExceeded", P_CHECK},
    {QVA_VAR_FAILURE_HANDLING_SOFT_LIMITS_EXCEEDED, "failureHandlingSoftLimitsExceeded", P_CHECK},
    {QVA_VAR_FAILURE_HANDLING_SYSTEM_ERRORS, "failureHandlingSystemErrors", P_CHECK},
    {QVA_VAR_EXCLUSIVE_NIC_MASK, "exclusiveInterfaces", P_NUM},
    {0, nullptr, P_NUM},
};
static_assert(sizeof systemsettings / sizeof systemsettings[0] == 88);

struct setting_default {
    unsigned slot;
    uint32_t value;
};

const setting_default defaults[] = {
    {QVA_VAR_MSEC_TIMEOUT_CLOSED, 1000},
    {QVA_VAR_MSEC_TIMEOUT_SYN_SENT, 20000},
    {QVA_VAR_MSEC_TIMEOUT_SYN_RCVD, 60000},
    {QVA_VAR_MSEC_TIMEOUT_FIN_WAIT1, 120000},
    {QVA_VAR_MSEC_TIMEOUT_CLOSE_WAIT, 120000},
    {QVA_VAR_MSEC_TIMEOUT_CLOSING, 1000},
    {QVA_VAR_MSEC_TIMEOUT_LAST_ACK, 30000},
    {QVA_VAR_MSEC_TIMEOUT_BOOTSTART, 20000},
    {QVA_VAR_MSEC_TIMEOUT_COLDSTART, 20000},
    {QVA_VAR_MSEC_TIMEOUT_UDP, 10000},
    {QVA_VAR_MSEC_TIMEOUT_ICMP, 60000},
    {QVA_VAR_MSEC_TIMEOUT_ESTAB, 10800000},
    {QVA_VAR_MSEC_TIMEOUT_ERROR, 10000},
    {QVA_VAR_MSEC_TIMEOUT_DISCONNECT, 10000},
    {QVA_VAR_PERIODIC_CLEANUP_MSECS, 10000},
    {QVA_VAR_PASS_NULL_IP, 1},
    {QVA_VAR_BLOCK_SAME_SRCDST_IP, 1},
    {QVA_VAR_MSEC_TIMEOUT_FRAGMENT, 60000},
    {QVA_VAR_IPFRAG_SENDTIMEEXCEEDED, 1},
    {QVA_VAR_MAX_IPFRAG, 1000},
    {QVA_VAR_PCAP_MODE, 1},
    {QVA_VAR_MSEC_TIMEOUT_ENDPOINT_HISTORY, 3600000},
    {QVA_VAR_MAX_LOGS_PER_SEC, 100},
    {QVA_VAR_THROTTLE_TCP_LOW_CONN, 1000},
    {QVA_VAR_THROTTLE_TCP_HIGH_CONN, 2000},
    {QVA_VAR_THROTTLE_UDP_LOW_CONN, 1000},
    {QVA_VAR_THROTTLE_UDP_HIGH_CONN, 2000},
    {QVA_VAR_THROTTLE_ICMP_LOW_CONN, 10000},
    {QVA_VAR_THROTTLE_ICMP_HIGH_CONN, 20000},
    {QVA_VAR_PERIODIC_CLEANUP_MAX_COUNT, 1000},
    {QVA_VAR_HOOK_CLEANUP_MAX_COUNT, 10},
    {QVA_VAR_TCP_NSQUEUE_MAX, 100},
    {QVA_VAR_MAX_LOG_NODES, 10000},
    {QVA_VAR_DEBUG_PACKET_MAX, 8},
    {QVA_VAR_TRACE_SEVERITY, 1},
    {QVA_VAR_PDU_SNAP_LENGTH, 1500},
    {QVA_VAR_STANDBY_PULSE, 10000},
    {QVA_VAR_STANDBY_PULSE_TIMEOUT, 8},
    {QVA_VAR_STANDBY_STABLE_PULSE, 2},
    {QVA_VAR_MSEC_TIMEOUT_ACKSTORM, 1000},
    {QVA_VAR_FRAG_MIN_OFFSET, 60},
    {QVA_VAR_FRAG_MIN_SIZE, 120},
    {QVA_VAR_REASSEMBLY_OVERLAP_FRAG_ACT, 0xFFFFFFFF},
    {QVA_VAR_SSL_SESSION_SIZE, 2500},
    {QVA_VAR_SSL_SESSION_TIME, 86400000},
    {QVA_VAR_IPV4_TUNNEL_FILTERING, 1},
    {QVA_VAR_IPV6_TUNNEL_FILTERING, 1},
    {QVA_VAR_STRICT_TEREDO_PORT_CHECK, 1},
    {QVA_VAR_DROP_TEREDO_ANOMALIES, 1},
    {QVA_VAR_MAX_TUNNEL_DEPTH, 1},
    {QVA_VAR_MAX_TUNNEL_DEPTH_EXCEEDED, 1},
    {QVA_VAR_MSEC_TIMEOUT_TEREDO_CONN, 60000},
    {QVA_VAR_DROP_IPV6_EXT_ROUTE_TYPE_0, 1},
    {QVA_VAR_DROP_IPV6_RESERVED, 1},
    {QVA_VAR_DROP_IPV6_BOGONS, 1},
    {QVA_VAR_DROP_IPV6_6TO4_BOGONS, 1},
    {QVA_VAR_DROP_IPV6_MIN_MTU, 1},
    {QVA_VAR_LOG_SSL_DATA, 1},
    {QVA_VAR_FAILURE_HANDLING_HARD_LIMITS_EXCEEDED, 3},
    {QVA_VAR_FAILURE_HANDLING_SOFT_LIMITS_EXCEEDED, 3},
    {QVA_VAR_FAILURE_HANDLING_SYSTEM_ERRORS, 3},
    // slots without a setting name
    {QVA_VAR_THROTTLE_MEM_LOW_KB, 4096},
    {QVA_VAR_THROTTLE_MEM_HIGH_KB, 16182},
    {QVA_VAR_PDU_STATEFUL_PERIOD, 60},
    {QVA_VAR_PROFILE_MODE, 0},
};

enum : unsigned {
    S_FIREWALL = QVA_VAR_FIREWALL_ENABLED,
    S_DPI = QVA_VAR_DPI_ENABLED,
    S_BLOCKIPV6 = QVA_VAR_BLOCK_IPV6,
    S_V4TUN = QVA_VAR_IPV4_TUNNEL_FILTERING,
    S_V6TUN = QVA_VAR_IPV6_TUNNEL_FILTERING,
    S_SITELOCAL = QVA_VAR_DROP_IPV6_SITE_LOCAL,
    S_RESERVED = QVA_VAR_DROP_IPV6_RESERVED,
    S_BOGONS = QVA_VAR_DROP_IPV6_BOGONS,
    S_6TO4 = QVA_VAR_DROP_IPV6_6TO4_BOGONS,
    S_PACKETIZED = QVA_VAR_HOOK_CLEANUP_MAX_COUNT,
    S_PDU_PERIOD = QVA_VAR_PDU_STATEFUL_PERIOD,
    S_FAIL_HARD = QVA_VAR_FAILURE_HANDLING_HARD_LIMITS_EXCEEDED,
    S_FAIL_SOFT = QVA_VAR_FAILURE_HANDLING_SOFT_LIMITS_EXCEEDED,
    S_FAIL_SYSTEM = QVA_VAR_FAILURE_HANDLING_SYSTEM_ERRORS,
};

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
        g.settings[S_FAIL_HARD] = g.settings[S_FAIL_SOFT] = g.settings[S_FAIL_SYSTEM] = uint32_t(v);
    } else if (qvc_ieq(name, "logRules")) {
        g.log_rules = int(qvc_int(value));
    } else if (qvc_ieq(name, "ignoreStatus0")) {
        g.ignore_status[0] = int(qvc_int(value));
    } else if (qvc_ieq(name, "ignoreStatus1")) {
        g.ignore_status[1] = int(qvc_int(value));
    } else if (qvc_ieq(name, "ignoreStatus2")) {
        g.ignore_status[2] = int(qvc_int(value));
    } else if (qvc_ieq(name, "pduStatefulPeriod")) {
        g.settings[S_PDU_PERIOD] = qvc_num(value) / 1000;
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
    // Stateful inspection is the firewall's work too: a document that switches it on for an interface
    // must not compile to a configuration the module passes unjudged for want of a packet rule.
    w[S_FIREWALL] = g.npacket_filters_read > 0 || qvc_stateful_inspection() ? 1 : 0;
    if (g.npacket_filters_read == 0) {
        for (int s : {S_BLOCKIPV6, S_V4TUN, S_V6TUN, S_SITELOCAL, S_RESERVED, S_BOGONS, S_6TO4})
            w[s] = 0;
    }
    w[S_DPI] = g.ctrules.empty() ? 0 : 1;
}
