// The filter variable table and its dumps.
#include <string.h>

#include "agent/comm/gf_dump.h"
#include "common/qva_filter_vars.h"

extern "C" {

// Every id with its enumeration name and its setting key. Id 26 has no row; id 63 has two (two
// spellings of its key). Scans stop at the end row.
const struct gf_filter_variable_row filter_variables[99] = {
    {0, "MSEC_TIMEOUT_FRAGMENT", "timeoutFragment"},
    {1, "MSEC_TIMEOUT_CLOSED", "timeoutClosed"},
    {2, "MSEC_TIMEOUT_SYN_SENT", "timeoutSynSent"},
    {3, "MSEC_TIMEOUT_SYN_RCVD", "timeoutSynRcvd"},
    {4, "MSEC_TIMEOUT_FIN_WAIT1", "timeoutFinWait"},
    {5, "MSEC_TIMEOUT_CLOSE_WAIT", "timeoutCloseWait"},
    {6, "MSEC_TIMEOUT_CLOSING", "timeoutClosing"},
    {7, "MSEC_TIMEOUT_ESTAB", "timeoutEstab"},
    {8, "MSEC_TIMEOUT_LAST_ACK", "timeoutLastAck"},
    {9, "MSEC_TIMEOUT_UDP", "timeoutUdp"},
    {10, "MSEC_TIMEOUT_ICMP", "timeoutIcmp"},
    {11, "MSEC_TIMEOUT_DISCONNECT", "timeoutDisconnect"},
    {12, "MSEC_TIMEOUT_ERROR", "timeoutError"},
    {13, "MSEC_TIMEOUT_BOOTSTART", "timeoutBootStart"},
    {14, "MSEC_TIMEOUT_COLDSTART", "timeoutColdStart"},
    {15, "PASSIVE_MODE", "passiveMode"},
    {16, "HOST_DETECT_MODE", "networkDriverDetectOnlyMode"},
    {17, "PERIODIC_CLEANUP_MSECS", "timeoutConnCleanup"},
    {18, "MAX_IPFRAG", "maxIPFrag"},
    {19, "IPFRAG_SENDTIMEEXCEEDED", "ipFragSendTimeExceeded"},
    {20, "BLOCK_IPV6", "blockIPV6"},
    {21, "PASS_NULL_IP", "passNullIP"},
    {22, "BLOCK_SAME_SRCDST_IP", "blockSameSrcDstIP"},
    {23, "qvxMode", "qvxMode"},
    {24, "transpo", "transpo"},
    {25, "pcapMode", "pcapMode"},
    {27, "MSEC_TIMEOUT_ENDPOINT_HISTORY", "timeoutEndPointHistory"},
    {28, "MAX_LOGS_PER_SEC", "logsPerSec"},
    {29, "THROTTLE_MEM_LOW_KB", "throttleMemLwm"},
    {30, "THROTTLE_MEM_HIGH_KB", "throttleMem"},
    {31, "THROTTLE_TCP_LOW_CONN", "maxConnectionsTcpLwm"},
    {32, "THROTTLE_TCP_HIGH_CONN", "maxConnectionsTcp"},
    {33, "THROTTLE_UDP_LOW_CONN", "maxConnectionsUdpLwm"},
    {34, "THROTTLE_UDP_HIGH_CONN", "maxConnectionsUdp"},
    {35, "THROTTLE_ICMP_LOW_CONN", "maxConnectionsIcmpLwm"},
    {36, "THROTTLE_ICMP_HIGH_CONN", "maxConnectionsIcmp"},
    {37, "PERIODIC_CLEANUP_MAX_COUNT", "maxConnectionsPeriodicCleanup"},
    {38, "HOOK_CLEANUP_MAX_COUNT", "maxConnectionsPacketizedCleanup"},
    {39, "TCP_NSQUEUE_MAX", "tcpNsQueueMax"},
    {40, "TCP_MSS_LIMIT", "tcpMssLimit"},
    {41, "MAX_LOG_NODES", "logNodeMax"},
    {42, "LOCKED_IFMASK", "lockedIfMask"},
    {43, "TCP_SILENT_RST", "tcpSilentRst"},
    {44, "DEBUG_MODE", "debugMode"},
    {45, "DEBUG_PACKET_MAX", "debugPacketMax"},
    {46, "TRACE_SEVERITY", "traceSeverity"},
    {47, "pduStateful", "pduStateful"},
    {48, "pduStatefulFirst", "pduStatefulFirst"},
    {49, "pduStatefulPeriod", "pduStatefulPeriod"},
    {50, "pduSnapLength", "pduSnapLength"},
    {51, "standby", "standby"},
    {52, "slim", "slim"},
    {53, "standbyPulse", "standbyPulse"},
    {54, "standbyPulseTimeout", "standbyPulseTimeout"},
    {55, "standbyStablePulse", "standbyStablePulse"},
    {56, "standbySecret1_hi", "standbySecret1_hi"},
    {57, "standbySecret1_lo", "standbySecret1_lo"},
    {58, "standbySecret2_hi", "standbySecret2_hi"},
    {59, "standbySecret2_lo", "standbySecret2_lo"},
    {60, "standbyDestIp", "standbyDestIp"},
    {61, "standbyAdapter", "standbyAdapter"},
    {62, "profileMode", "profileMode"},
    {63, "MSEC_TIMEOUT_ACKSTORM", "timeoutAckStorm"},
    {63, "MSEC_TIMEOUT_ACKSTORM", "timeoutAckstorm"},
    {64, "connectionEventsTcp", "connectionEventsTcp"},
    {65, "connectionEventsUdp", "connectionEventsUdp"},
    {66, "connectionEventsIcmp", "connectionEventsIcmp"},
    {72, "fragMinOffset", "fragMinOffset"},
    {73, "fragMinSize", "fragMinSize"},
    {67, "bypassWaasConnections", "bypassWaasConnections"},
    {68, "reassemblyOverlapFragAct", "reassemblyOverlapFragAct"},
    {69, "reassemblyFragStreaming", "reassemblyFragStreaming"},
    {70, "dropEvasiveRetransmit", "dropEvasiveRetransmit"},
    {71, "verifyTcpChecksum", "verifyTcpChecksum"},
    {74, "SSLSessionSize", "SSLSessionSize"},
    {75, "SSLSessionTime", "SSLSessionTime"},
    {76, "IPV4_TUNNEL_FILTERING", "ipv4tunnel"},
    {77, "IPV6_TUNNEL_FILTERING", "ipv6tunnel"},
    {78, "STRICT_TEREDO_PORT_CHECK", "strictTeredoPort"},
    {79, "DROP_TEREDO_ANOMALIES", "dropTeredoAnomalies"},
    {80, "MAX_TUNNEL_DEPTH", "maxTunnelDepth"},
    {81, "MAX_TUNNEL_DEPTH_EXCEEDED", "dropTunnelDepthExceeded"},
    {82, "MSEC_TIMEOUT_TEREDO_CONN", "TeredoConnTimeout"},
    {83, "DROP_IPV6_EXT_ROUTE_TYPE_0", "dropIPv6RouteType0"},
    {84, "DROP_IP_ZERO_PAYLOAD", "dropIPZeroPayload"},
    {85, "DROP_IPV6_SITE_LOCAL", "dropIPv6SiteLocal"},
    {86, "DROP_IPV6_RESERVED", "dropIPv6Reserved"},
    {87, "DROP_IPV6_BOGONS", "dropIPv6Bogons"},
    {88, "DROP_IPV6_6TO4_BOGONS", "drop6to4Bogons"},
    {89, "DROP_IPV6_MIN_MTU", "dropIPv6MinMTU"},
    {90, "FIREWALL_ENABLED", "firewallEnabled"},
    {91, "DPI_ENABLED", "dpiEnabled"},
    {92, "logSslData", "logSslData"},
    {93, "nvsBlockMode", "nvsBlockMode"},
    {94, "FAILURE_HANDLING_HARD_LIMITS_EXCEEDED", "failureHandlingHardLimitsExceeded"},
    {95, "FAILURE_HANDLING_SOFT_LIMITS_EXCEEDED", "failureHandlingSoftLimitsExceeded"},
    {96, "FAILURE_HANDLING_SYSTEM_ERRORS", "failureHandlingSystemErrors"},
    {97, "QVA_VAR_EXCLUSIVE_NIC_MASK", "exclusiveInterfaces"},
    {0xFFFFFFFFu, nullptr, nullptr},
};

struct gf_dump_s* gf_dump_filter_variable_list(struct gf_dump_s* p)
{
    p->print(p, "Variable list\n");
    for (const gf_filter_variable_row* r = filter_variables; r->name; r++)
        p->print(p, "%-30s %s\n", r->name, r->key);
    return p;
}

int gf_filter_variable_is_secret(uint32_t id)
{
    return id >= QVA_VAR_STANDBY_SECRET1_HI && id <= QVA_VAR_STANDBY_SECRET2_LO;
}

struct gf_dump_s* gf_dump_filter_variable(struct gf_dump_s* p, const struct qva_filter_variable_s* var,
                                          const void* reportUnknown)
{
    if (var && var->id < GF_DUMP_VARIABLES) {
        for (const gf_filter_variable_row* r = filter_variables; r->name; r++) {
            if (r->id == var->id) {
                // A diagnostic package travels: the standby key stays with the module.
                if (gf_filter_variable_is_secret(var->id))
                    p->print(p, "%-30s ( %-30s) = (secret)\n", r->name, r->key);
                else
                    p->print(p, "%-30s ( %-30s) = %d\n", r->name, r->key, int(var->value));
                return p;
            }
        }
    }
    if (reportUnknown)
        p->print(p, "%-30s ( %-30d) = %d\n", "Unknown Index", var ? int(var->id) : 0, var ? int(var->value) : 0);
    return p;
}

struct gf_dump_s* gf_dump_global_variables(struct gf_dump_s* p, const uint32_t* vars, const void* reportUnknown)
{
    if (!vars) {
        p->print(p, "null globalvariable\n");
        return p;
    }
    uint32_t count = vars[0];
    p->print(p, "Global Variables: %d ( dumping %d ) \n", int(count), int(GF_DUMP_VARIABLES));
    uint32_t n = count >= 1 && count < GF_DUMP_VARIABLES ? count : uint32_t(GF_DUMP_VARIABLES);
    for (uint32_t i = 0; i < n; i++) {
        qva_filter_variable_s v{i, vars[1 + i]};
        gf_dump_filter_variable(p, &v, reportUnknown);
    }
    return p;
}

uint32_t gf_lookup_filter_variable(const char* name)
{
    if (!name)
        return 0xFFFFFFFFu;
    for (const gf_filter_variable_row* r = filter_variables; r->name; r++)
        if (strcmp(r->name, name) == 0 || strcmp(r->key, name) == 0)
            return r->id;
    return 0xFFFFFFFFu;
}

} // extern "C"
