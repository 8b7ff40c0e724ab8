// qvvp: the relay's web-server launcher.
//
//   qvvp ADDRESS:PORT STORE_ROOT NGINX [NGINX_ARGUMENTS...]
//
// The child leaves the caller's session, starts nginx in the foreground ("daemon off" in its
// configuration) and answers, as a FastCGI responder on ADDRESS:PORT, the uploads that nginx passes on
// for /data/: a PUT or POST whose body file lies in STORE_ROOT/upload is moved to STORE_ROOT/data/<name>
// (201) while the store has room (else 507); anything else gets 405. Whatever the answer, the body file
// it was given is gone afterwards. STORE_ROOT/upload is emptied before nginx starts: bodies left there
// by an nginx that ended mid-request belong to nobody. The child ends when nginx ends. The parent exits 0 once the pid file of nginx's configuration names a live nginx, 1 when nginx
// or the child ended first or after 20 s.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/relay_store.h"

namespace {

volatile sig_atomic_t g_Stop = 0;

int Usage()
{
    fprintf(stderr, "usage: qvvp ADDRESS:PORT STORE_ROOT NGINX [NGINX_ARGUMENTS...]\n");
    return 1;
}

int Listen(const std::string& endpoint)
{
    const size_t colon = endpoint.rfind(':');
    if (colon == std::string::npos)
        return -1;
    std::string host = endpoint.substr(0, colon);
    const std::string port = endpoint.substr(colon + 1);
    if (host.size() > 1 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    addrinfo hints{}, *res = nullptr;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0 || !res)
        return -1;
    const int fd = socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    if (fd >= 0)
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const bool ok = fd >= 0 && bind(fd, res->ai_addr, res->ai_addrlen) == 0 && listen(fd, 16) == 0;
    freeaddrinfo(res);
    if (!ok && fd >= 0)
        close(fd);
    return ok ? fd : -1;
}

// The pid file that nginx's configuration names ("pid "path";"), relative paths under the prefix.
std::string PidFile(const std::vector<std::string>& args)
{
    std::string prefix, conf;
    for (size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == "-p")
            prefix = args[i + 1];
        if (args[i] == "-c")
            conf = args[i + 1];
    }
    std::ifstream in(conf);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string key, value;
        if (!(ls >> key) || key != "pid")
            continue;
        std::getline(ls, value);
        const size_t a = value.find_first_not_of(" \t\""), b = value.find_last_not_of(" \t\";");
        if (a == std::string::npos)
            return std::string();
        value = value.substr(a, b - a + 1);
        return value.front() == '/' ? value : prefix + value;
    }
    return prefix + "logs/nginx.pid";
}

bool LiveNginx(const std::string& pidFile)
{
    std::ifstream in(pidFile);
    int pid = 0;
    if (!(in >> pid) || pid <= 1 || kill(pid, 0) != 0)
        return false;
    std::ifstream cmd("/proc/" + std::to_string(pid) + "/cmdline");
    std::string text((std::istreambuf_iterator<char>(cmd)), {});
    return text.find("nginx") != std::string::npos;
}

// ---- FastCGI ----

enum { FCGI_BEGIN_REQUEST = 1, FCGI_END_REQUEST = 3, FCGI_PARAMS = 4, FCGI_STDIN = 5, FCGI_STDOUT = 6 };

bool ReadFull(int fd, void* buf, size_t n)
{
    auto* p = static_cast<char*>(buf);
    while (n) {
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, 30000) != 1)
            return false;
        const ssize_t r = read(fd, p, n);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

bool WriteFull(int fd, const std::string& data)
{
    size_t off = 0;
    while (off < data.size()) {
        const ssize_t w = write(fd, data.data() + off, data.size() - off);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        off += static_cast<size_t>(w);
    }
    return true;
}

std::string Record(int type, uint16_t id, const std::string& content)
{
    std::string r;
    r += static_cast<char>(1);
    r += static_cast<char>(type);
    r += static_cast<char>(id >> 8);
    r += static_cast<char>(id & 0xff);
    r += static_cast<char>(content.size() >> 8);
    r += static_cast<char>(content.size() & 0xff);
    r += '\0';
    r += '\0';
    return r + content;
}

bool ParseParams(const std::string& data, std::map<std::string, std::string>& params)
{
    size_t i = 0;
    auto length = [&](size_t& out) {
        if (i >= data.size())
            return false;
        const unsigned char b = static_cast<unsigned char>(data[i]);
        if (b < 0x80) {
            out = b;
            ++i;
            return true;
        }
        if (i + 4 > data.size())
            return false;
        out = ((b & 0x7fu) << 24) | (static_cast<unsigned char>(data[i + 1]) << 16) |
              (static_cast<unsigned char>(data[i + 2]) << 8) | static_cast<unsigned char>(data[i + 3]);
        i += 4;
        return true;
    };
    while (i < data.size()) {
        size_t n = 0, v = 0;
        if (!length(n) || !length(v) || n > data.size() - i || v > data.size() - i - n)
            return false;
        params[data.substr(i, n)] = data.substr(i + n, v);
        i += n + v;
    }
    return true;
}

std::string RealDir(const std::string& path)
{
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

// The store's data directory holds at most relay_store::kMaxFiles files, and it and the upload
// directory together at most the stored part of the quota, so that the bodies nginx may still be
// writing fit beside it: whatever the clients do, uploads cannot fill the disk. A file replaced by its
// upload does not count; the body being moved counts once (it lies in the upload directory).

// Files and bytes of the regular files in `dir` (names beginning with "." and `skip` left out).
bool CountFiles(const std::string& dir, const std::string& skip, size_t& files, uint64_t& bytes)
{
    DIR* d = opendir(dir.c_str());
    if (!d)
        return false;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.' || skip == e->d_name)
            continue;
        struct stat st {};
        if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        ++files;
        bytes += static_cast<uint64_t>(st.st_size);
    }
    closedir(d);
    return true;
}

bool StoreHasRoom(const std::string& data, const std::string& upload, const std::string& replaced)
{
    size_t files = 0, bodies = 0;
    uint64_t bytes = 0;
    if (!CountFiles(data, replaced, files, bytes) || !CountFiles(upload, std::string(), bodies, bytes))
        return false;
    return files < relay_store::kMaxFiles && bytes <= relay_store::StoredBytes();
}

// Removes every entry of `dir` (not the directory itself).
void EmptyDirectory(const std::string& dir)
{
    DIR* d = opendir(dir.c_str());
    if (!d)
        return;
    std::vector<std::string> names;
    while (dirent* e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
    closedir(d);
    for (const std::string& name : names) {
        const std::string path = dir + "/" + name;
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            EmptyDirectory(path);
            rmdir(path.c_str());
        } else {
            unlink(path.c_str());
        }
    }
}

// Moves the request body into the store; the HTTP status. A body file that is nginx's (in the store's
// upload directory) and not moved into the store is removed, whatever the answer.
int HandleUpload(const std::map<std::string, std::string>& params, const std::string& store)
{
    auto get = [&](const char* key) {
        const auto it = params.find(key);
        return it == params.end() ? std::string() : it->second;
    };
    const std::string method = get("REQUEST_METHOD"), uri = get("URI"), file = get("CONTENT_FILE");
    const std::string upload = RealDir(store + "/upload");
    char buf[PATH_MAX];
    const std::string body = !file.empty() && realpath(file.c_str(), buf) ? std::string(buf) : std::string();
    const bool bodyOk = !upload.empty() && body.compare(0, upload.size() + 1, upload + "/") == 0;
    struct Remover {
        const std::string& path;
        bool armed;
        ~Remover()
        {
            if (armed)
                unlink(path.c_str());
        }
    } remover{body, bodyOk};
    if (method != "PUT" && method != "POST")
        return 405;
    const std::string prefix = "/data/";
    const std::string name = uri.compare(0, prefix.size(), prefix) == 0 ? uri.substr(prefix.size()) : std::string();
    // The name one plain component of a file name, without control characters (a line break in a
    // name would be carried on into listings and bundles).
    bool plain = !name.empty() && name.size() <= NAME_MAX && name[0] != '.' && name.find('/') == std::string::npos &&
                 name.find('\\') == std::string::npos;
    for (unsigned char c : name)
        plain = plain && c >= 0x20 && c != 0x7f;
    if (!plain || !bodyOk)
        return 405;
    const std::string data = store + "/data";
    mkdir(data.c_str(), 0711);
    const std::string target = data + "/" + name;
    if (!StoreHasRoom(data, upload, name))
        return 507;
    if (rename(body.c_str(), target.c_str()) != 0)
        return 500;
    remover.armed = false;
    chmod(target.c_str(), 0644);
    return 201;
}

void Serve(int client, const std::string& store)
{
    std::map<std::string, std::string> params;
    std::string paramData;
    uint16_t id = 1;
    bool paramsDone = false, stdinDone = false;
    while (!(paramsDone && stdinDone)) {
        unsigned char h[8];
        if (!ReadFull(client, h, sizeof h))
            return;
        const int type = h[1];
        id = static_cast<uint16_t>((h[2] << 8) | h[3]);
        const size_t len = static_cast<size_t>((h[4] << 8) | h[5]) + h[6];
        std::string content(len, '\0');
        if (len && !ReadFull(client, content.data(), len))
            return;
        content.resize(static_cast<size_t>((h[4] << 8) | h[5]));
        if (type == FCGI_PARAMS) {
            if (content.empty())
                paramsDone = true;
            else if (paramData.size() < (1u << 20))
                paramData += content;
        } else if (type == FCGI_STDIN && content.empty()) {
            stdinDone = true;
        }
    }
    const int status = ParseParams(paramData, params) ? HandleUpload(params, store) : 400;
    const char* reason = status == 201   ? "Created"
                         : status == 405 ? "Method Not Allowed"
                         : status == 507 ? "Insufficient Storage"
                                         : "Error";
    const std::string head = "Status: " + std::to_string(status) + " " + reason +
                             "\r\nContent-Type: text/plain\r\n\r\n" + reason + "\n";
    std::string end(8, '\0');
    WriteFull(client, Record(FCGI_STDOUT, id, head) + Record(FCGI_STDOUT, id, "") + Record(FCGI_END_REQUEST, id, end));
}

int RunChild(int listener, const std::string& store, const std::vector<std::string>& nginx)
{
    setsid();
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        if (null > 2)
            close(null);
    }
    struct sigaction sa {};
    sa.sa_handler = [](int) { g_Stop = 1; };
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    const pid_t child = fork();
    if (child < 0)
        return 1;
    if (child == 0) {
        signal(SIGTERM, SIG_DFL);
        signal(SIGINT, SIG_DFL);
        std::vector<char*> argv;
        for (const auto& a : nginx)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    for (;;) {
        int status = 0;
        if (waitpid(child, &status, WNOHANG) == child)
            return 0;
        if (g_Stop) {
            kill(child, SIGQUIT);
            g_Stop = 0;
        }
        pollfd pfd{listener, POLLIN, 0};
        if (poll(&pfd, 1, 200) == 1) {
            const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) {
                Serve(client, store);
                close(client);
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 4)
        return Usage();
    const std::string endpoint = argv[1];
    std::string store = argv[2];
    while (store.size() > 1 && store.back() == '/')
        store.pop_back();
    std::vector<std::string> nginx(argv + 3, argv + argc);
    const int listener = Listen(endpoint);
    if (listener < 0) {
        fprintf(stderr, "qvvp: cannot listen on %s: %s\n", endpoint.c_str(), strerror(errno));
        return 1;
    }
    const std::string pidFile = PidFile(nginx);
    EmptyDirectory(store + "/upload");
    const pid_t child = fork();
    if (child < 0)
        return 1;
    if (child == 0)
        _exit(RunChild(listener, store, nginx));
    close(listener);
    // The child's nginx writes its pid file once it listens.
    for (int waited = 0; waited < 20000; waited += 50) {
        if (LiveNginx(pidFile))
            return 0;
        int status = 0;
        if (waitpid(child, &status, WNOHANG) == child) {
            fprintf(stderr, "qvvp: nginx ended before it started\n");
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    fprintf(stderr, "qvvp: no pid file %s\n", pidFile.c_str());
    return 1;
}
