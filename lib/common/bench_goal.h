// The goal lines of the benchmarks: one line per goal, alone on its line,
//     goal <name>: <figure> (<op> <target>) met
//     goal <name>: <figure> (<op> <target>) missed
//     goal <name>: skipped (<why>)
// which scripts/bench collects. A benchmark returns ExitCode() from main: non-zero when a goal was
// missed. A figure that cannot be measured (not finite, or a rate or ratio below zero) is a miss.
#pragma once

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>

namespace qv {

class BenchGoals {
public:
    // op is one of ">=", "<=", ">", "<"; the figure and target are printed with `decimals` places.
    bool Check(const char* name, double figure, const char* op, double target, int decimals = 2)
    {
        bool met = std::isfinite(figure) && figure >= 0;
        if (met) {
            if (!std::strcmp(op, ">="))
                met = figure >= target;
            else if (!std::strcmp(op, "<="))
                met = figure <= target;
            else if (!std::strcmp(op, ">"))
                met = figure > target;
            else if (!std::strcmp(op, "<"))
                met = figure < target;
            else
                met = false;
        }
        if (std::isfinite(figure) && figure >= 0)
            std::printf("goal %s: %.*f (%s %.*f) %s\n", name, decimals, figure, op, decimals, target,
                        met ? "met" : "missed");
        else
            std::printf("goal %s: not measured (%s %.*f) missed\n", name, op, decimals, target);
        std::fflush(stdout);
        m_Missed += !met;
        return met;
    }
    // A yes-or-no goal ("none lost"): its figure is what was found.
    bool Require(const char* name, bool met, const char* found, const char* wanted)
    {
        std::printf("goal %s: %s (%s) %s\n", name, found, wanted, met ? "met" : "missed");
        std::fflush(stdout);
        m_Missed += !met;
        return met;
    }
    void Skip(const char* name, const char* why)
    {
        std::printf("goal %s: skipped (%s)\n", name, why);
        std::fflush(stdout);
    }
    int Missed() const { return m_Missed; }
    int ExitCode() const { return m_Missed ? 1 : 0; }

private:
    int m_Missed = 0;
};

// Removes a benchmark's working tree on every way out of the scope (a benchmark leaves no file behind).
class BenchTreeRemover {
public:
    explicit BenchTreeRemover(std::string path) : m_Path(std::move(path)) {}
    BenchTreeRemover(const BenchTreeRemover&) = delete;
    BenchTreeRemover& operator=(const BenchTreeRemover&) = delete;
    ~BenchTreeRemover()
    {
        std::error_code error;
        if (!m_Path.empty())
            std::filesystem::remove_all(m_Path, error);
    }

private:
    std::string m_Path;
};

// The options of a benchmark's one-arm mode (scripts/bench-outside): `--name value` pairs, each name
// one of `options`' keys, whose values they replace (the keys' values are the defaults). False on any
// other word and on a name without its value.
inline bool BenchOptions(int argc, char** argv, std::map<std::string, std::string>& options)
{
    for (int i = 1; i < argc; i += 2) {
        auto option = options.find(argv[i]);
        if (option == options.end() || i + 1 == argc)
            return false;
        option->second = argv[i + 1];
    }
    return true;
}

}  // namespace qv
