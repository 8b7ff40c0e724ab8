#include "feed.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "common/icfwide.h"

namespace icffeed {

namespace {

bool ReadFile(const std::string& path, std::string& data)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    data = ss.str();
    return !in.bad();
}

size_t CurlWrite(char* p, size_t size, size_t n, void* user)
{
    auto* out = static_cast<std::string*>(user);
    if (out->size() + size * n > (1ull << 31))
        return 0;
    out->append(p, size * n);
    return size * n;
}

std::string OpenSslError()
{
    const unsigned long e = ERR_get_error();
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return buf;
}

}  // namespace

std::string OwnDirectory()
{
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&OwnDirectory), &info) == 0 || !info.dli_fname)
        return "./";
    std::string path = info.dli_fname;
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
}

bool Fetch(const std::string& url, const std::string& relative, std::string& data, std::string& error)
{
    data.clear();
    std::string base = url;
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    if (base.rfind("https://", 0) == 0 || base.rfind("http://", 0) == 0) {
        CURL* curl = curl_easy_init();
        if (!curl) {
            error = "curl_easy_init failed";
            return false;
        }
        const std::string full = base + "/" + relative;
        curl_easy_setopt(curl, CURLOPT_URL, full.c_str());
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CurlWrite);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &data);
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 15L);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 60L);
        // The relay's certificate is its own; what is fetched is checked by the signature.
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
        curl_easy_setopt(curl, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
        const CURLcode rc = curl_easy_perform(curl);
        long code = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
        curl_easy_cleanup(curl);
        if (rc != CURLE_OK || code != 200) {
            error = full + ": " + (rc != CURLE_OK ? curl_easy_strerror(rc) : "HTTP " + std::to_string(code));
            return false;
        }
        return true;
    }
    if (base.rfind("file://", 0) == 0)
        base = base.substr(7);
    if (!ReadFile(base + "/" + relative, data)) {
        error = base + "/" + relative + ": " + strerror(errno);
        return false;
    }
    return true;
}

bool ParseIndex(const std::string& text, std::vector<Entry>& entries, std::string& error)
{
    entries.clear();
    std::istringstream in(text);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        ++n;
        const size_t hash = line.find('#');
        if (hash != std::string::npos)
            line.resize(hash);
        std::istringstream ls(line);
        Entry e;
        if (!(ls >> e.cls)) {
            if (line.find_first_not_of(" \t\r") == std::string::npos)
                continue;
            error = "index line " + std::to_string(n);
            return false;
        }
        std::string extra;
        if (!(ls >> e.type >> e.platform >> e.language >> e.region >> e.oem >> e.version >> e.package >> e.size >>
              e.sha256) ||
            (ls >> extra) || !SafePackagePath(e.package) || e.sha256.size() != 64 || !IsVersion(e.version)) {
            error = "index line " + std::to_string(n);
            return false;
        }
        entries.push_back(e);
    }
    return true;
}

Error Load(const std::string& url, const std::string& caFile, Feed& feed, std::string& error)
{
    feed = Feed{};
    feed.url = url;
    if (!Fetch(url, "index", feed.index, error) || !Fetch(url, "index.p7s", feed.signature, error))
        return Error::Source;
    // The signature over the index, by a certificate of the CA beside the library.
    X509_STORE* store = X509_STORE_new();
    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> storeGuard(store, X509_STORE_free);
    if (!store || X509_STORE_load_file(store, caFile.c_str()) != 1) {
        error = "CA file " + caFile + ": " + OpenSslError();
        return Error::Signature;
    }
    const unsigned char* p = reinterpret_cast<const unsigned char*>(feed.signature.data());
    CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(feed.signature.size()));
    std::unique_ptr<CMS_ContentInfo, decltype(&CMS_ContentInfo_free)> cmsGuard(cms, CMS_ContentInfo_free);
    BIO* content = BIO_new_mem_buf(feed.index.data(), static_cast<int>(feed.index.size()));
    std::unique_ptr<BIO, decltype(&BIO_free)> contentGuard(content, BIO_free);
    if (!cms || !content || CMS_verify(cms, nullptr, store, content, nullptr, CMS_BINARY) != 1) {
        error = "index signature: " + OpenSslError();
        return Error::Signature;
    }
    if (!ParseIndex(feed.index, feed.entries, error))
        return Error::Format;
    return Error::None;
}

Error FetchPackage(const std::string& url, const Entry& entry, const std::string& path, std::string& error)
{
    std::string data;
    if (!Fetch(url, entry.package, data, error))
        return Error::Source;
    if (data.size() != entry.size || Sha256Hex(data) != entry.sha256) {
        error = entry.package + ": size or digest differs from the index";
        return Error::Package;
    }
    const std::string tmp = path + ".part";
    {
        errno = 0;
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
        out.close();
        if (!out) {
            error = tmp + ": " + strerror(errno ? errno : EIO);
            unlink(tmp.c_str());
            return Error::Local;
        }
    }
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        error = path + ": " + strerror(errno);
        unlink(tmp.c_str());
        return Error::Local;
    }
    return Error::None;
}

std::string Sha256Hex(const std::string& data)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

bool IsVersion(const std::string& v)
{
    if (v.empty() || v.size() > 40 || v.front() == '.' || v.back() == '.' || v.find("..") != std::string::npos)
        return false;
    return v.find_first_not_of("0123456789.") == std::string::npos;
}

int CompareVersions(const std::string& a, const std::string& b)
{
    size_t i = 0, j = 0;
    while (i < a.size() || j < b.size()) {
        unsigned long long x = 0, y = 0;
        while (i < a.size() && a[i] != '.')
            x = x * 10 + static_cast<unsigned>(a[i++] - '0');
        while (j < b.size() && b[j] != '.')
            y = y * 10 + static_cast<unsigned>(b[j++] - '0');
        if (x != y)
            return x < y ? -1 : 1;
        ++i;
        ++j;
    }
    return 0;
}

bool SafePackagePath(const std::string& path)
{
    const std::string prefix = "packages/";
    if (path.compare(0, prefix.size(), prefix) != 0)
        return false;
    const std::string name = path.substr(prefix.size());
    return !name.empty() && name.find('/') == std::string::npos && name != "." && name != ".." &&
           name.size() > 4 && name.compare(name.size() - 4, 4, ".zip") == 0;
}

std::string Injected(const std::string& fileName, const std::string& key)
{
    std::ifstream in(OwnDirectory() + fileName);
    std::string k, v;
    while (in >> k >> v)
        if (k == key)
            return v;
    return std::string();
}

namespace {
thread_local long t_ReasonStatus = 0;
thread_local std::string t_Reason;
thread_local std::wstring t_Text;
}  // namespace

void SetReason(long status, const std::string& why)
{
    t_ReasonStatus = status;
    t_Reason = why;
}

const wchar_t* WithReason(long status, const wchar_t* text)
{
    if (status != t_ReasonStatus || t_Reason.empty())
        return text;
    t_Text = std::wstring(text) + L": " + icf::Widen(t_Reason);
    return t_Text.c_str();
}

}  // namespace icffeed
