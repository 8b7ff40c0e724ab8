#pragma once
// Opens an enciphered filter file apart from our code: key and IV derived in python (EVP_BytesToKey
// with sha256, no salt, 59 rounds over the machine key), `openssl enc -d`, python's zlib, xmllint.

#include <string>

#include "agent/core/tests/TestSupport.h"
#include "keyhold/keyhold.h"
#include "qvacore/Util.h"

namespace agenttest {

// False when this host has no machine key.
inline bool MachineKeyHex(std::string* hex)
{
    unsigned char machine[16];
    if (GF_Get_CNxN_Symetric_Key(machine, 128) != 1)
        return false;
    hex->clear();
    for (unsigned char b : machine)
        *hex += QvaCore::Format("%02x", b);
    return true;
}

// Deciphers and inflates `file` into `xml` with the key of `machineHex`, then checks it with xmllint;
// the commands' result.
inline CommandResult OpenFilterFileWith(const std::string& machineHex, const std::string& file, const std::string& xml)
{
    std::string derive = R"(import hashlib,sys
data=bytes.fromhex(sys.argv[1]); out=b''; prev=b''
while len(out) < 48:
    d=prev+data
    for i in range(59): d=hashlib.sha256(d).digest()
    out+=d; prev=d
print(out[:32].hex(), out[32:48].hex()))";
    auto keys = Shell("python3 -c " + Quote(derive) + " " + machineHex);
    if (keys.status != 0 || keys.output.size() < 97)
        return keys;
    std::string key = keys.output.substr(0, 64), iv = keys.output.substr(65, 32);
    return Shell("openssl enc -d -aes-256-cbc -K " + key + " -iv " + iv + " -in " + Quote(file) + " -out " +
                 Quote(xml + ".z") + " && python3 -c 'import zlib,sys; sys.stdout.buffer.write(zlib.decompress(open(" +
                 "sys.argv[1],\"rb\").read()))' " + Quote(xml + ".z") + " > " + Quote(xml) + " && xmllint --noout " +
                 Quote(xml));
}

// As above; the machine key follows the host's interfaces, which tests running beside this one add
// and remove, so a file written after such a change opens with the key read now.
inline CommandResult OpenFilterFile(const std::string& machineHex, const std::string& file, const std::string& xml)
{
    CommandResult result = OpenFilterFileWith(machineHex, file, xml);
    std::string now;
    if (result.status != 0 && MachineKeyHex(&now) && now != machineHex)
        result = OpenFilterFileWith(now, file, xml);
    return result;
}

}  // namespace agenttest
