// Fuzz target: the XML reader, its variables and the child lists over every node.
#include <cstdint>
#include <cstring>

#include "agent/loginspect/engine/lorix.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    init_gfstdc();
    OS_XML xml;
    if (OS_ReadXMLBuffer(reinterpret_cast<const char*>(data), size, &xml) == 0) {
        OS_ApplyVariables(&xml);
        xml_node** roots = OS_GetElementsbyNode(&xml, nullptr);
        for (xml_node** r = roots; r && *r; r++) OS_ClearNode(OS_GetElementsbyNode(&xml, *r));
        OS_ClearNode(roots);
        OS_ClearXML(&xml);
    }
    if (gfstdc_alloc_count() != 0) __builtin_trap();  // the reader leaves nothing behind
    cleanup_gfstdc();
    return 0;
}
