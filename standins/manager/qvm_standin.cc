// qvm_standin: what a manager sends to an agent, for tests and the demo.
//
//   qvm_standin batch NAME                      a request batch (see Batch) on standard output
//   qvm_standin sign CONFIG SIGNER KEY [AGENT]  a SignedSecurityConfiguration of the configuration
//                                               XML, signed by SIGNER/KEY (PEM) and, with the
//                                               agent's certificate, compressed and enveloped to it
//   qvm_standin wrap SIGNED                     a batch of one type-5 request carrying that record
//   qvm_standin ca DIR GUID                     the material of a manager and its surroundings in
//                                               DIR: manager (a CA), agent ("/DC=qva:GUID/CN=agent",
//                                               signed by manager), other (signed by manager, neither
//                                               manager nor agent), foreign (another CA) and stranger
//                                               (signed by foreign), signer (signed by manager, a
//                                               configuration signer); each NAME.crt and NAME.key (PEM)
//   qvm_standin send [--cert C --key K] [--trust T] [-H 'Name: value']... HOST PORT REQUEST...
//                                               one keep-alive TLS connection with that identity and
//                                               headers; each REQUEST is "METHOD TARGET" or
//                                               "METHOD TARGET @BODYFILE"; every whole response goes
//                                               to standard output (status line, headers, blank line,
//                                               body); "(closed)" when the agent ended the connection
//   qvm_standin serve [OPTIONS]                 the manager's end of the sessions the agent dials:
//                                               accepts, runs the TLS client side, sends the steps
//                                               and records what came back (see Serve)
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

#include "common/configsigner.h"
#include "common/zbio.h"
#include "gfrpc/messages.h"
#include "qvacore/http.h"
#include "qvacore/tls.h"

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

// What the pulls of this process brought back so far: the highest id of each module's events. The
// next pull asks only for the events after them, as a manager does (and the agent then drops the
// events far enough behind them).
struct PulledIds {
    std::mutex lock;
    int64_t integrity = 0, loginspection = 0;
};
PulledIds g_pulled;

// Notes the ids of the events an answer to a pull holds.
void NotePulled(const std::string& answer)
{
    GFRpc::CMessageResponse batch;
    if (!batch.Parse(answer))
        return;
    int64_t integrity = 0, loginspection = 0;
    for (const auto& response : batch) {
        const auto* events = response->status == 0 ? response->Get<GFRpc::CEvents>() : nullptr;
        if (!events)
            continue;
        // integrity events come with the entities they reference, or alone
        const GFRpc::CSqlIntegrityEvents* changes = dynamic_cast<const GFRpc::CSqlIntegrityEvents*>(events->list.get());
        if (const auto* with = dynamic_cast<const GFRpc::CIntegrityEvents*>(events->list.get()))
            changes = with->events.get();
        if (changes)
            for (const auto& e : *changes)
                integrity = std::max(integrity, e->integrityEventId.value_or(0));
        if (const auto* list = dynamic_cast<const GFRpc::CSqlLogInspectionEvents*>(events->list.get()))
            for (const auto& e : *list)
                loginspection = std::max(loginspection, e->logInspectionEventId.value_or(0));
    }
    std::lock_guard<std::mutex> hold(g_pulled.lock);
    g_pulled.integrity = std::max(g_pulled.integrity, integrity);
    g_pulled.loginspection = std::max(g_pulled.loginspection, loginspection);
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
    if (name == "events") {
        batch.Add(Request(1, "events"));
        return true;
    }
    // What a manager pulls with each heartbeat: the agent's events, then the integrity and the
    // log-inspection events after those an earlier pull of this process brought back.
    if (name == "pull") {
        batch.Add(Request(1, "events"));
        std::lock_guard<std::mutex> hold(g_pulled.lock);
        for (auto [module, last] : {std::pair{"integrity", g_pulled.integrity},
                                    std::pair{"loginspection", g_pulled.loginspection}}) {
            auto state = std::make_unique<GFRpc::CEventState>();
            state->type = module;
            state->lastId = last;
            state->maxEvents = 1000;
            batch.Add(Request(14, module, std::move(state)));
        }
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

// ---- CA material ----

struct Pem {
    X509* cert = nullptr;
    EVP_PKEY* key = nullptr;
    ~Pem()
    {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
};

// A certificate for `subject` ("/DC=../CN=.."), signed by `issuer` or, without one, by itself; with
// `usage`, that extended key usage.
bool MakeCert(const std::string& subject, const Pem* issuer, bool ca, Pem& out, const std::string& usage = "")
{
    out.key = EVP_RSA_gen(2048);
    out.cert = X509_new();
    if (!out.key || !out.cert)
        return false;
    X509_set_version(out.cert, 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(out.cert));
    BN_free(bn);
    X509_gmtime_adj(X509_getm_notBefore(out.cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(out.cert), 3L * 24 * 3600);
    X509_NAME* name = X509_get_subject_name(out.cert);
    size_t at = 1;
    while (at < subject.size()) {
        size_t next = subject.find('/', at);
        std::string part = subject.substr(at, next == std::string::npos ? std::string::npos : next - at);
        size_t eq = part.find('=');
        if (eq == std::string::npos ||
            !X509_NAME_add_entry_by_txt(name, part.substr(0, eq).c_str(), MBSTRING_UTF8,
                                        reinterpret_cast<const unsigned char*>(part.c_str() + eq + 1), -1, -1, 0))
            return false;
        at = next == std::string::npos ? subject.size() : next + 1;
    }
    X509_set_issuer_name(out.cert, issuer ? X509_get_subject_name(issuer->cert) : name);
    X509_set_pubkey(out.cert, out.key);
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer ? issuer->cert : out.cert, out.cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext =
        X509V3_EXT_conf_nid(nullptr, &ctx, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
    if (!ext || !X509_add_ext(out.cert, ext, -1))
        return false;
    X509_EXTENSION_free(ext);
    if (!usage.empty()) {
        ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_ext_key_usage, usage.c_str());
        if (!ext || !X509_add_ext(out.cert, ext, -1))
            return false;
        X509_EXTENSION_free(ext);
    }
    return X509_sign(out.cert, issuer ? issuer->key : out.key, EVP_sha256()) > 0;
}

bool WritePem(const std::string& dir, const std::string& name, const Pem& pem)
{
    BIO* c = BIO_new_file((dir + "/" + name + ".crt").c_str(), "w");
    bool ok = c && PEM_write_bio_X509(c, pem.cert);
    BIO_free(c);
    BIO* k = BIO_new_file((dir + "/" + name + ".key").c_str(), "w");
    ok = ok && k && PEM_write_bio_PrivateKey(k, pem.key, nullptr, nullptr, 0, nullptr, nullptr);
    BIO_free(k);
    return ok;
}

int MakeCa(const std::string& dir, const std::string& guid)
{
    // Configurations are signed by the manager itself or by "signer", whose key usage marks it a
    // configuration signer; agent certificates serve TLS only and can sign nothing an agent accepts.
    Pem manager, agent, other, foreign, stranger, signer;
    if (!MakeCert("/CN=manager", nullptr, true, manager) ||
        !MakeCert("/DC=qva:" + guid + "/CN=agent", &manager, false, agent, "serverAuth,clientAuth") ||
        !MakeCert("/CN=other", &manager, false, other) || !MakeCert("/CN=foreign", nullptr, true, foreign) ||
        !MakeCert("/CN=stranger", &foreign, false, stranger) ||
        !MakeCert("/CN=signer", &manager, false, signer, std::string("emailProtection,") + qv::kConfigSignerOid))
        return Fail("cannot make the certificates");
    for (const auto& [name, pem] : {std::pair<const char*, const Pem*>{"manager", &manager}, {"agent", &agent},
                                    {"other", &other}, {"foreign", &foreign}, {"stranger", &stranger},
                                    {"signer", &signer}})
        if (!WritePem(dir, name, *pem))
            return Fail("cannot write the certificates");
    return 0;
}

// ---- the keep-alive client ----

int Send(int argc, char** argv)
{
    std::string cert, key, trust;
    std::vector<std::pair<std::string, std::string>> headers;
    int i = 2;
    for (; i + 1 < argc && argv[i][0] == '-'; i += 2) {
        std::string option = argv[i];
        if (option == "--cert")
            cert = argv[i + 1];
        else if (option == "--key")
            key = argv[i + 1];
        else if (option == "--trust")
            trust = argv[i + 1];
        else if (option == "-H") {
            std::string h = argv[i + 1];
            size_t colon = h.find(':');
            if (colon == std::string::npos)
                return Fail("a header is 'Name: value'");
            size_t value = h.find_first_not_of(' ', colon + 1);
            headers.emplace_back(h.substr(0, colon), value == std::string::npos ? "" : h.substr(value));
        } else
            return Fail("unknown option");
    }
    if (argc - i < 3)
        return Fail("send needs HOST PORT REQUEST...");
    std::string host = argv[i];
    auto port = static_cast<uint16_t>(std::atoi(argv[i + 1]));
    auto ctx = QvaCore::CSSLContext::New(QvaCore::CSSLContext::Role::Client);
    if (!ctx)
        return Fail("no TLS context");
    if (!cert.empty()) {
        BIO* f = BIO_new_file(key.c_str(), "r");
        EVP_PKEY* pkey = f ? PEM_read_bio_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
        BIO_free(f);
        bool ok = pkey && ctx->UseCertificateChainFile(cert) && ctx->UsePrivateKey(pkey);
        EVP_PKEY_free(pkey);
        if (!ok)
            return Fail("cannot use the identity");
    }
    if (!trust.empty() ? !ctx->LoadVerifyLocations(trust) : false)
        return Fail("cannot load the certificate to trust");
    ctx->SetVerifyPeer(!trust.empty());
    QvaCore::CHTTPClient client;
    QvaCore::HttpLimits limits;
    limits.body = uint64_t{1} << 32;
    client.SetLimits(limits);
    client.SetSocketTimeout(30000);
    client.SetHost(host);
    for (const auto& [name, value] : headers)
        client.AddHTTPHeader(name, value);
    std::string bare = host.size() > 2 && host.front() == '[' ? host.substr(1, host.size() - 2) : host;
    if (!client.Connect(bare, port) || !client.ConnectTLS(*ctx, ""))
        return Fail(("cannot connect: " + client.GetError()).c_str());
    for (++i, ++i; i < argc; ++i) {
        std::string request = argv[i];
        size_t blank = request.find(' ');
        if (blank == std::string::npos)
            return Fail("a request is 'METHOD TARGET [@BODYFILE]'");
        std::string method = request.substr(0, blank);
        std::string target = request.substr(blank + 1);
        std::string body;
        size_t at = target.find(" @");
        if (at != std::string::npos) {
            body = ReadFile(target.substr(at + 2));
            target.resize(at);
        }
        int status = 0;
        std::string text, why;
        if (!client.SendRequest(method, target, body) || !client.ReadResponse() ||
            !client.ReadContent(text, status, why)) {
            std::cout << "(closed)\n";
            return 3;
        }
        std::cout << "HTTP/1.1 " << client.GetStatus() << " " << client.GetReason() << "\r\n";
        for (const auto& [name, value] : client.GetHeaders())
            std::cout << name << ": " << value << "\r\n";
        std::cout << "\r\n" << text << std::flush;
        if (client.ShouldClose())
            break;
    }
    return 0;
}

// ---- serve: the manager's end of agent-dialled sessions ----

struct ServeOptions {
    std::string listen = "127.0.0.1:0";
    std::string portFile, logFile, cert, key, pin;
    std::string saveDir;             // each whole response body goes to DIR/<connection>.<step>
    std::vector<std::string> steps;  // "METHOD TARGET [BODY]"; BODY is a file or "batch:NAME"
    // With these, the first connection is an activation: no certificate of ours, no pin, these steps
    // (certificates, then perhaps a configuration); every later one gets --cert, --pin and --step.
    std::vector<std::string> firstSteps;
    long count = 0;                  // connections to serve; 0 = until killed
    long holdMs = 0;                 // the connection stays open this long after the steps
    long delayMs = 0;                // wait before the handshake
};

std::mutex g_logLock;
FILE* g_log = nullptr;

long long NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void Record(const std::string& line)
{
    std::lock_guard<std::mutex> lock(g_logLock);
    FILE* out = g_log ? g_log : stdout;
    std::fprintf(out, "%s\n", line.c_str());
    std::fflush(out);
}

std::string Body(const std::string& spec)
{
    if (spec.rfind("batch:", 0) == 0) {
        GFRpc::CMessageRequest batch;
        if (!Batch(spec.substr(6), batch))
            return {};
        return batch.ToXML();
    }
    return ReadFile(spec);
}

void ServeOne(int fd, std::string peer, const ServeOptions& o, const QvaCore::CSSLContext& ctx, int number)
{
    std::string tag = "#" + std::to_string(number) + " ";
    Record(tag + "connect " + std::to_string(NowMs()) + " " + peer);
    if (o.delayMs > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(o.delayMs));
    QvaCore::CHTTPClient client;
    client.Attach(fd);
    client.SetSocketTimeout(20000);
    client.AddHTTPHeader("User-Agent", "qvm_standin/9.0");
    if (!client.ConnectTLS(ctx, "")) {
        Record(tag + "handshake-failed " + client.Stream().GetError());
        Record(tag + "close " + std::to_string(NowMs()));
        return;
    }
    std::string fingerprint;
    if (X509* x = SSL_get1_peer_certificate(client.Stream().GetSSL())) {
        QvaCore::CSSLCert cert(x);
        X509_free(x);
        fingerprint = cert.GetFingerprint();
    }
    Record(tag + "fingerprint " + fingerprint);
    bool activation = number == 1 && !o.firstSteps.empty();
    if (!activation && !o.pin.empty() && fingerprint != o.pin) {
        Record(tag + "pin-mismatch");
        Record(tag + "close " + std::to_string(NowMs()));
        return;
    }
    int stepNumber = 0;
    for (const std::string& step : activation ? o.firstSteps : o.steps) {
        ++stepNumber;
        std::istringstream words(step);
        std::string method, target, body;
        words >> method >> target >> body;
        std::string content = body.empty() ? std::string() : Body(body);
        int status = 0;
        std::string answer, statusText;
        bool ok = client.SendRequest(method, "/" + target, content, content.empty() ? "" : "text/xml") &&
                  client.ReadResponse() && client.ReadContent(answer, status, statusText);
        if (!ok) {
            Record(tag + "failed " + target + " " + client.GetError());
            break;
        }
        // Saved before the response is logged: a reader that sees the line finds the body.
        if (!o.saveDir.empty()) {
            std::string path = o.saveDir + "/" + std::to_string(number) + "." + std::to_string(stepNumber);
            std::ofstream(path + ".tmp", std::ios::binary) << answer;
            std::rename((path + ".tmp").c_str(), path.c_str());
        }
        if (body == "batch:pull")
            NotePulled(answer);
        Record(tag + "response " + std::to_string(NowMs()) + " " + std::to_string(client.GetStatus()) + " " + target +
               " " + client.GetReason());
        for (const auto& [name, value] : client.GetHeaders())
            if (strncasecmp(name.c_str(), "X-QVA-", 6) == 0 || strncasecmp(name.c_str(), "X-QVM-", 6) == 0)
                Record(tag + "header " + name + ": " + value);
        if (!answer.empty()) {
            std::string flat = answer.substr(0, 2000);
            for (char& c : flat)
                if (c == '\n' || c == '\r')
                    c = ' ';
            Record(tag + "body " + flat);
        }
    }
    if (o.holdMs > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(o.holdMs));
    client.Disconnect();
    Record(tag + "close " + std::to_string(NowMs()));
}

int Serve(int argc, char** argv)
{
    ServeOptions o;
    for (int i = 2; i + 1 < argc; i += 2) {
        std::string name = argv[i], value = argv[i + 1];
        if (name == "--listen") o.listen = value;
        else if (name == "--port-file") o.portFile = value;
        else if (name == "--log") o.logFile = value;
        else if (name == "--cert") o.cert = value;
        else if (name == "--key") o.key = value;
        else if (name == "--pin") o.pin = value;
        else if (name == "--save") o.saveDir = value;
        else if (name == "--step") o.steps.push_back(value);
        else if (name == "--first-step") o.firstSteps.push_back(value);
        else if (name == "--count") o.count = std::atol(value.c_str());
        else if (name == "--hold") o.holdMs = std::atol(value.c_str());
        else if (name == "--delay") o.delayMs = std::atol(value.c_str());
        else return Fail(("unknown option " + name).c_str());
    }
    if ((argc - 2) % 2 != 0)
        return Fail("an option lacks its value");
    signal(SIGPIPE, SIG_IGN);
    if (!o.logFile.empty() && !(g_log = std::fopen(o.logFile.c_str(), "a")))
        return Fail("cannot open the log");
    auto ctx = QvaCore::CSSLContext::New(QvaCore::CSSLContext::Role::Client);
    if (!ctx)
        return Fail("no TLS context");
    ctx->SetVerifyPeer(false);  // the agent is judged by its pinned fingerprint
    auto bare = QvaCore::CSSLContext::New(QvaCore::CSSLContext::Role::Client);
    if (!bare)
        return Fail("no TLS context");
    bare->SetVerifyPeer(false);
    if (!o.cert.empty()) {
        BIO* f = BIO_new_file(o.key.c_str(), "r");
        EVP_PKEY* key = f ? PEM_read_bio_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
        BIO_free(f);
        if (!key || !ctx->UseCertificateChainFile(o.cert) || !ctx->UsePrivateKey(key))
            return Fail("cannot use the manager's certificate and key");
        EVP_PKEY_free(key);
    }
    size_t colon = o.listen.rfind(':');
    if (colon == std::string::npos)
        return Fail("--listen wants ADDRESS:PORT");
    std::string host = o.listen.substr(0, colon), port = o.listen.substr(colon + 1);
    if (host.size() > 1 && host.front() == '[')
        host = host.substr(1, host.size() - 2);
    addrinfo hints{}, *list = nullptr;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &list) != 0 || !list)
        return Fail("bad listen address");
    int server = socket(list->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (server < 0 || bind(server, list->ai_addr, list->ai_addrlen) != 0 || listen(server, 16) != 0)
        return Fail("cannot listen");
    freeaddrinfo(list);
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    getsockname(server, reinterpret_cast<sockaddr*>(&bound), &length);
    char service[32] = {};
    getnameinfo(reinterpret_cast<sockaddr*>(&bound), length, nullptr, 0, service, sizeof service, NI_NUMERICSERV);
    if (!o.portFile.empty()) {
        std::string tmp = o.portFile + ".tmp";
        std::ofstream(tmp) << service << "\n";
        std::rename(tmp.c_str(), o.portFile.c_str());
    }
    std::vector<std::thread> sessions;
    for (long served = 0; o.count == 0 || served < o.count; ++served) {
        sockaddr_storage peer{};
        socklen_t peerLength = sizeof peer;
        int fd = accept4(server, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC);
        if (fd < 0) {
            --served;
            continue;
        }
        char address[1025] = {};
        getnameinfo(reinterpret_cast<sockaddr*>(&peer), peerLength, address, sizeof address, nullptr, 0,
                    NI_NUMERICHOST);
        bool activation = served == 0 && !o.firstSteps.empty();
        sessions.emplace_back(ServeOne, fd, std::string(address), std::cref(o), std::cref(activation ? *bare : *ctx),
                              static_cast<int>(served + 1));
        // Serving until killed: a session's thread ends on its own (nothing waits for it, and a
        // long run does not keep every ended session's stack).
        if (o.count == 0) {
            sessions.back().detach();
            sessions.pop_back();
        }
    }
    for (auto& t : sessions)
        t.join();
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
    if (command == "ca" && argc == 4)
        return MakeCa(argv[2], argv[3]);
    if (command == "send")
        return Send(argc, argv);
    if (command == "serve")
        return Serve(argc, argv);
    std::fputs("usage: qvm_standin batch NAME | sign CONFIG SIGNER KEY [AGENT] | wrap SIGNED | ca DIR GUID |\n"
               "       send [--cert C --key K] [--trust T] [-H 'Name: value']... HOST PORT REQUEST... |\n"
               "       serve [OPTIONS]\n",
               stderr);
    return 2;
}
