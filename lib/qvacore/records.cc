#include "qvacore/records.h"

namespace QvaCore {

const XMLTypeRegistry& CoreRecordTypes()
{
    static const XMLTypeRegistry r = [] {
        XMLTypeRegistry t;
        t.Add<CIdObject>();
        t.Add<CIdNameObject>();
        t.Add<CHostMetaData>();
        t.Add<CHostMetaDatas>();
        t.Add<CHostMetaDataQueryResult>();
        t.Add<CHostMetaDataQueryResults>();
        t.Add<CIP>();
        t.Add<CInterface>();
        t.Add<CInterfaces>();
        t.Add<CListenPort>();
        t.Add<CListenPorts>();
        t.Add<CCreateDiagnostic>();
        return t;
    }();
    return r;
}

} // namespace QvaCore
