// qvm_standin: what a manager sends to an agent, for tests and the demo.
//
//   qvm_standin batch NAME                      a request batch (see kBatches) on standard output
//   qvm_standin sign CONFIG SIGNER KEY [AGENT]  a SignedSecurityConfiguration of the configuration
//                                               XML, signed by SIGNER/KEY (PEM) and, with the
//                                               agent's certificate, compressed and enveloped to it
//   qvm_standin wrap SIGNED                     a batch of one type-5 request carrying that record
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

#include "common/zbio.h"
#include "gfrpc/messages.h"
#include "qvacore/http.h"

namespace {

std::unique_ptr<GFRpc::CRequest> Request(int32_t type, const std::string& id,
                                         std::unique_ptr<QvaCore::XMLObject> payload = nullptr)
{
    auto r = std::make_unique<GFRpc::CRequest>();
    r->type = type;
    r->identifier = id;
    r->payload = std::move(payload);
    return r;
}

// The named batches.
bool Batch(const std::string& name, GFRpc::CMessageRequest& batch)
{
    if (name == "empty")
        return true;
    if (name == "status") {
        batch.Add(Request(2, "status"));
        return true;
    }
    if (name == "diagnostic") {
        auto diag = std::make_unique<QvaCore::CCreateDiagnostic>();
        diag->size = 0x10000000;
        diag->items = "Dump,logs,xyz";
        batch.Add(Request(10, "diag", std::move(diag)));
        return true;
    }
    if (name == "users") {
        auto queries = std::make_unique<GFRpc::CHostMetaDataQueries>();
        auto& q = queries->AddNew();
        q.identifier = "u1";
        q.name = "getUsers";
        batch.Add(Request(8, "users", std::move(queries)));
        return true;
    }
    if (name == "mixed") {
        batch.Add(Request(2, "a"));
        batch.Add(Request(21, "b"));
        batch.Add(Request(26, "c"));
        batch.Add(Request(15, "d"));
        batch.Add(Request(1, "e"));
        return true;
    }
    return false;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int Fail(const char* what)
{
    std::fprintf(stderr, "qvm_standin: %s\n", what);
    ERR_print_errors_fp(stderr);
    return 1;
}

int Sign(const std::string& configPath, const std::string& signerPath, const std::string& keyPath,
         const std::string& agentPath)
{
    std::string config = ReadFile(configPath);
    BIO* f = BIO_new_file(signerPath.c_str(), "r");
    X509* signer = f ? PEM_read_bio_X509(f, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(f);
    f = BIO_new_file(keyPath.c_str(), "r");
    EVP_PKEY* key = f ? PEM_read_bio_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(f);
    if (!signer || !key)
        return Fail("cannot read the signer's certificate or key");
    BIO* data = BIO_new_mem_buf(config.data(), static_cast<int>(config.size()));
    PKCS7* p7 = PKCS7_sign(signer, key, nullptr, data, PKCS7_BINARY);
    BIO_free(data);
    if (!p7)
        return Fail("signing failed");
    unsigned char* der = nullptr;
    int derLength = i2d_PKCS7(p7, &der);
    PKCS7_free(p7);
    std::string message(reinterpret_cast<char*>(der), static_cast<size_t>(derLength));
    OPENSSL_free(der);
    if (!agentPath.empty()) {
        // Enveloped: the signed message, zlib-compressed, encrypted to the agent's certificate.
        BIO* mem = BIO_new(BIO_s_mem());
        BIO* z = BIO_push(BIO_new(qv::zbio_method()), mem);
        if (BIO_write(z, message.data(), static_cast<int>(message.size())) != static_cast<int>(message.size()) ||
            BIO_flush(z) != 1)
            return Fail("compression failed");
        char* zdata = nullptr;
        long zlength = BIO_get_mem_data(mem, &zdata);
        std::string compressed(zdata, static_cast<size_t>(zlength));
        BIO_free_all(z);
        f = BIO_new_file(agentPath.c_str(), "r");
        X509* agent = f ? PEM_read_bio_X509(f, nullptr, nullptr, nullptr) : nullptr;
        BIO_free(f);
        if (!agent)
            return Fail("cannot read the agent's certificate");
        STACK_OF(X509)* recipients = sk_X509_new_null();
        sk_X509_push(recipients, agent);
        BIO* in = BIO_new_mem_buf(compressed.data(), static_cast<int>(compressed.size()));
        PKCS7* env = PKCS7_encrypt(recipients, in, EVP_aes_256_cbc(), PKCS7_BINARY);
        BIO_free(in);
        sk_X509_pop_free(recipients, X509_free);
        if (!env)
            return Fail("enveloping failed");
        der = nullptr;
        derLength = i2d_PKCS7(env, &der);
        PKCS7_free(env);
        message.assign(reinterpret_cast<char*>(der), static_cast<size_t>(derLength));
        OPENSSL_free(der);
    }
    X509_free(signer);
    EVP_PKEY_free(key);
    GFRpc::CSignedSecurityConfiguration record;
    record.content = QvaCore::toBase64String(message);
    std::cout << record.ToXML();
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string command = argc > 1 ? argv[1] : "";
    if (command == "batch" && argc == 3) {
        GFRpc::CMessageRequest batch;
        if (!Batch(argv[2], batch))
            return Fail("unknown batch");
        std::cout << batch.ToXML();
        return 0;
    }
    if (command == "sign" && (argc == 5 || argc == 6))
        return Sign(argv[2], argv[3], argv[4], argc == 6 ? argv[5] : "");
    if (command == "wrap" && argc == 3) {
        auto record = std::make_unique<GFRpc::CSignedSecurityConfiguration>();
        if (!record->Parse(ReadFile(argv[2])))
            return Fail("not a SignedSecurityConfiguration");
        GFRpc::CMessageRequest batch;
        batch.Add(Request(5, "config", std::move(record)));
        std::cout << batch.ToXML();
        return 0;
    }
    std::fputs("usage: qvm_standin batch NAME | sign CONFIG SIGNER KEY [AGENT] | wrap SIGNED\n", stderr);
    return 2;
}
