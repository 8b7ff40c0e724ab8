// Event, status and database records that travel from the agent to the manager. Records that are
// rows of an agent database name their attributes after the table's columns and their list's
// element after the table, so the database layer can build its statements from the field table.
#pragma once

#include "qvacore/records.h"

namespace GFRpc {

using QvaCore::AnyChild;
using QvaCore::Attr;
using QvaCore::Child;
using QvaCore::List;
using QvaCore::Text;
using QvaCore::XMLField;
using QvaCore::XMLFieldTable;
using QvaCore::XMLList;
using QvaCore::XMLRecord;

// One row of AgentEvents.
class CAgentEvent : public XMLRecord<CAgentEvent> {
public:
    static constexpr const char* ElementName = "AgentEvent";
    enum Severity { SeverityInfo = 1, SeverityWarning = 2, SeverityError = 3 };
    std::optional<int64_t> jTime; // milliseconds since 1970
    std::optional<int32_t> severity;
    std::optional<std::string> data;
    std::optional<int64_t> time; // seconds since 1970
    std::optional<int32_t> code;

    // Severity of a message of the logging library's level (0 fatal, 1 error, 2 warning, 3 message,
    // 4 status, 5 verbose, 6 debug...).
    static int32_t ToSeverity(unsigned long level);
    static const XMLFieldTable& Fields()
    {
        static constexpr XMLField f[] = {
            Attr<&CAgentEvent::jTime>("jTime"),
            Attr<&CAgentEvent::severity>("severity"),
            Attr<&CAgentEvent::data>("data"),
            Attr<&CAgentEvent::time>("time"),
            Attr<&CAgentEvent::code>("code"),
        };
        static const XMLFieldTable t(f);
        return t;
    }
};
class CAgentEvents : public XMLList<CAgentEvents, CAgentEvent> {
public:
    static constexpr const char* ElementName = "AgentEvents";
};

class CAgentStatus : public XMLRecord<CAgentStatus> {
public:
    static constexpr const char* ElementName = "AgentStatus";
    enum _VmProtection { VmProtectionUnknown = 0, VmProtectionOn = 1, VmProtectionOff = 2 };
    int32_t worstEventLevel = 0;
    std::string configurationDigest;
    int32_t configurationState = 0;
    int32_t driverState = 0;
    int64_t lastAgentToManager = 0; // seconds since 1970
    int64_t lastManagerToAgent = 0;
    int32_t integrityScanStatus = 0;
    int32_t updateState = 2; // 0 idle, 1 busy, 2 unknown
    int32_t vmProtection = VmProtectionUnknown;
    // local sessions only
    std::optional<std::string> agentFingerprint;
    std::optional<std::string> managerUrl;
    std::optional<std::string> managerSubject;
    std::optional<std::string> managerFingerprint;
    std::optional<std::string> managerText;
    static const XMLFieldTable& Fields();
};

// One database of the agent (DatabaseInfo).
class CDatabaseInfo : public XMLRecord<CDatabaseInfo> {
public:
    static constexpr const char* ElementName = "DatabaseInfo";
    std::string name;
    std::string guid;
    int64_t creationTime = 0;
    int32_t version = 0;
    std::optional<int64_t> tableSeqSum;
    void SetTableSeqSum(int64_t sum) { tableSeqSum = sum; }
    static const XMLFieldTable& Fields()
    {
        static constexpr XMLField f[] = {
            Attr<&CDatabaseInfo::name>("name"),
            Attr<&CDatabaseInfo::guid>("guid"),
            Attr<&CDatabaseInfo::creationTime>("creationTime"),
            Attr<&CDatabaseInfo::version>("version"),
            Attr<&CDatabaseInfo::tableSeqSum>("tableSeqSum"),
        };
        static const XMLFieldTable t(f);
        return t;
    }
};
class CDatabaseInfos : public XMLList<CDatabaseInfos, CDatabaseInfo> {
public:
    static constexpr const char* ElementName = "DatabaseInfos";
};

// ---- module events (rows of the per-module databases) ----

class CSqlLogInspectionEvent : public XMLRecord<CSqlLogInspectionEvent> {
public:
    static constexpr const char* ElementName = "LogInspectionEvent";
    std::optional<int64_t> logInspectionEventId, recorded, logInspectionRuleId, ruleId, level;
    std::optional<std::string> groups, hostname, programName, log, location, sourceIP, sourcePort, destinationIP,
        destinationPort, protocol, action, sourceUser, destinationUser, id, status, command, url, data, systemName,
        fullLog, description;
    static const XMLFieldTable& Fields();
};
class CSqlLogInspectionEvents : public XMLList<CSqlLogInspectionEvents, CSqlLogInspectionEvent> {
public:
    static constexpr const char* ElementName = "LogInspectionEvents";
};

class CSqlAmEvent : public XMLRecord<CSqlAmEvent> {
public:
    static constexpr const char* ElementName = "AntiMalwareEvent";
    std::optional<int64_t> eventId, amConfigId, recordTime;
    std::optional<std::string> infectedFilePath, malwareName;
    std::optional<int32_t> scanType, scanResultAction1, scanResultAction2, scanAction1, scanAction2, errorCode;
    std::optional<std::string> quarantineFileId;
    std::optional<int64_t> quarantineFileSizeBytes;
    static const XMLFieldTable& Fields();
};
class CSqlAmEvents : public XMLList<CSqlAmEvents, CSqlAmEvent> {
public:
    static constexpr const char* ElementName = "AntiMalwareEvents";
};

class CSqlAsEventItem : public XMLRecord<CSqlAsEventItem> {
public:
    static constexpr const char* ElementName = "AntiMalwareSpywareEventItem";
    std::optional<int64_t> itemId, eventId;
    std::optional<std::string> infectedResource;
    std::optional<int32_t> resourceType, spywareType, riskLevel, scanAction, scanResultAction, errorCode;
    static const XMLFieldTable& Fields();
};
class CSqlAsEvent : public XMLRecord<CSqlAsEvent> {
public:
    static constexpr const char* ElementName = "AntiMalwareSpywareEvent";
    static constexpr const char* ItemTable = "AntiMalwareSpywareEventItems";
    std::optional<int64_t> eventId, amConfigId, recordTime;
    std::optional<std::string> spywareName;
    std::optional<int32_t> scanType, scanAction, scanResultAction, errorCode;
    std::optional<std::string> quarantineFileId;
    std::optional<int64_t> quarantineFileSizeBytes;
    std::vector<std::unique_ptr<CSqlAsEventItem>> items;
    static const XMLFieldTable& Fields();
};
class CSqlAsEvents : public XMLList<CSqlAsEvents, CSqlAsEvent> {
public:
    static constexpr const char* ElementName = "AntiMalwareSpywareEvents";
};

class CSqlNvsEvent : public XMLRecord<CSqlNvsEvent> {
public:
    static constexpr const char* ElementName = "NorvessaEvent";
    std::optional<int64_t> norvessaEventId, recordTime; // milliseconds since 1970
    std::optional<std::string> url;
    std::optional<int32_t> riskLevel, blockReason;
    std::optional<bool> detectOnly;
    std::optional<int32_t> category;
    std::optional<std::string> ip;
    static const XMLFieldTable& Fields();
};
class CSqlNvsEvents : public XMLList<CSqlNvsEvents, CSqlNvsEvent> {
public:
    static constexpr const char* ElementName = "NorvessaEvents";
};

// ---- integrity monitoring ----

class CEntityAttribute : public XMLRecord<CEntityAttribute> {
public:
    static constexpr const char* ElementName = "Attribute";
    std::optional<int64_t> attributeId, entityId;
    std::optional<std::string> name, value, friendlyValue, internalValue;
    static const XMLFieldTable& Fields();
};

// One version of a monitored entity (a row of Entitys with its Attributes).
class CSqlEntity : public XMLRecord<CSqlEntity> {
public:
    static constexpr const char* ElementName = "Entity";
    std::optional<int64_t> entityId;
    std::optional<std::string> entityType;
    std::optional<int64_t> entitySetId, integrityRuleId;
    std::optional<int32_t> integrityRuleSeverity;
    std::optional<std::string> keyCanonical, key;
    std::optional<int64_t> whenScanned;
    std::optional<std::string> attributeHash; // hexadecimal
    std::optional<int64_t> supercededBy;
    std::vector<std::unique_ptr<CEntityAttribute>> attributes;
    static const XMLFieldTable& Fields();
};
class CSqlEntitys : public XMLList<CSqlEntitys, CSqlEntity> {
public:
    static constexpr const char* ElementName = "Entitys";
};
// The entity records the manager pulls (the same columns).
using CEntity = CSqlEntity;
using CEntitys = CSqlEntitys;

class CSqlIntegrityEvent : public XMLRecord<CSqlIntegrityEvent> {
public:
    static constexpr const char* ElementName = "IntegrityEvent";
    std::optional<int64_t> integrityEventId, recorded;
    std::optional<int32_t> status;
    std::optional<int64_t> integrityRuleId;
    std::optional<int32_t> change, severity;
    std::optional<int64_t> wasEntity, isEntity;
    std::optional<std::string> user, process, entityType, key, description;
    static const XMLFieldTable& Fields();
};
class CSqlIntegrityEvents : public XMLList<CSqlIntegrityEvents, CSqlIntegrityEvent> {
public:
    static constexpr const char* ElementName = "IntegrityEvents";
};
// The form older managers read: the events with the entities they reference.
class CIntegrityEvents : public XMLRecord<CIntegrityEvents> {
public:
    static constexpr const char* ElementName = "IntegrityEventsWithEntities";
    std::unique_ptr<CSqlIntegrityEvents> events = std::make_unique<CSqlIntegrityEvents>();
    std::unique_ptr<CSqlEntitys> entities = std::make_unique<CSqlEntitys>();
    static const XMLFieldTable& Fields()
    {
        static constexpr XMLField f[] = {
            Child<&CIntegrityEvents::events>(),
            Child<&CIntegrityEvents::entities>(),
        };
        static const XMLFieldTable t(f);
        return t;
    }
};

class CSqlSubscan : public XMLRecord<CSqlSubscan> {
public:
    static constexpr const char* ElementName = "Subscan";
    std::optional<int64_t> subscanId, scanId, startTime, endTime;
    std::optional<std::string> entityType;
    std::optional<int32_t> scanStep;
    std::optional<int64_t> numEntitiesDeleted;
    std::optional<std::string> checkpointInfo;
    static const XMLFieldTable& Fields();
};
class CSqlSubscans : public XMLList<CSqlSubscans, CSqlSubscan> {
public:
    static constexpr const char* ElementName = "Subscans";
};

class CImScanStatus : public XMLRecord<CImScanStatus> {
public:
    static constexpr const char* ElementName = "ImScanStatus";
    int32_t scanInProgress = 0; // 0 none, else the scan kind plus 1
    int32_t state = 0;
    int32_t requestsPending = 0; // bit mask
    int64_t highestEntityId = 0;
    int64_t integrityRuleCount = 0;
    int64_t subscanCount = 0;
    int64_t subscansFinished = 0;
    int64_t entitiesCurrent = 0;
    static const XMLFieldTable& Fields();
};

// The answer to an event or entity query: one list of a module's records.
class CEvents : public XMLRecord<CEvents> {
public:
    static constexpr const char* ElementName = "Events";
    std::unique_ptr<QvaCore::XMLObject> list;
    static const XMLFieldTable& Fields();
};

} // namespace GFRpc
