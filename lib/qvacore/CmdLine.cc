#include "qvacore/CmdLine.h"

#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace QvaCore {

namespace {
// getopt_long keeps its state in globals.
std::mutex g_getoptLock;
constexpr int kLongOnlyBase = 256;
}  // namespace

CCmdLineParser::CCmdLineParser(int argc, const char* const* argv) {
  for (int i = 0; i < argc; ++i) m_args.emplace_back(argv[i] != nullptr ? argv[i] : "");
  if (m_args.empty()) m_args.emplace_back("program");
}

void CCmdLineParser::AddEntry(bool isSwitch, char shortName, const std::string& longName,
                              const std::string& description, CmdLineType type, int flags) {
  Entry e;
  e.isSwitch = isSwitch;
  e.shortName = shortName;
  e.longName = longName;
  e.description = description;
  e.type = type;
  e.flags = flags;
  m_entries.push_back(std::move(e));
}

void CCmdLineParser::AddSwitch(char shortName, const std::string& longName, const std::string& description,
                               int flags) {
  AddEntry(true, shortName, longName, description, CmdLineType::String, flags);
}

void CCmdLineParser::AddOption(char shortName, const std::string& longName, const std::string& description,
                               CmdLineType type, int flags) {
  AddEntry(false, shortName, longName, description, type, flags);
}

void CCmdLineParser::AddParam(const std::string& name, const std::string& description, int flags) {
  m_paramDefs.push_back(Param{name, description, flags});
}

void CCmdLineParser::AddStandard() {
  AddSwitch('h', "help", "show this help message", CmdLine_Help);
  AddSwitch('v', "verbose", "generate verbose log messages");
}

bool CCmdLineParser::Fail(const std::string& message, bool giveUsage) {
  m_error = message;
  if (giveUsage) fprintf(stderr, "%s\n%s", message.c_str(), GetUsageString().c_str());
  return false;
}

int CCmdLineParser::Parse(bool giveUsage) {
  for (Entry& e : m_entries) {
    e.found = false;
    e.value.clear();
    e.places.clear();
  }
  m_params.clear();
  m_error.clear();

  std::string shortOpts = ":";
  std::vector<option> longOpts;
  for (size_t i = 0; i < m_entries.size(); ++i) {
    const Entry& e = m_entries[i];
    int hasArg = e.isSwitch ? no_argument : required_argument;
    if (e.shortName != 0) {
      shortOpts += e.shortName;
      if (!e.isSwitch) shortOpts += ':';
    }
    if (!e.longName.empty())
      longOpts.push_back(option{e.longName.c_str(), hasArg, nullptr,
                                e.shortName != 0 ? static_cast<unsigned char>(e.shortName)
                                                 : kLongOnlyBase + static_cast<int>(i)});
  }
  longOpts.push_back(option{nullptr, 0, nullptr, 0});

  std::vector<char*> argv;
  for (std::string& a : m_args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(m_args.size());

  std::lock_guard lock(g_getoptLock);
  optind = 0;  // glibc: start over, including its internal state
  opterr = 0;
  bool help = false;
  // The whole line is read even after a fault, so that every value's place is known (BlankValues);
  // the first fault is the one reported.
  std::string fault;
  int c;
  int longIndex = -1;
  while ((c = getopt_long(argc, argv.data(), shortOpts.c_str(), longOpts.data(), &longIndex)) != -1) {
    if (c == '?' || c == ':') {
      // Long options are reported as written, short ones by their letter.
      std::string arg = optind > 0 && optind <= argc ? argv[static_cast<size_t>(optind - 1)] : "";
      const bool isLong = arg.rfind("--", 0) == 0;
      std::string what = isLong ? arg.substr(0, arg.find('=')) : std::string("-") + static_cast<char>(optopt);
      if (fault.empty())
        fault = c == '?' ? "Unknown option '" + what + "'" : "Option '" + what + "' requires a value.";
      // A refused abbreviation ("--pa" for "--password" and "--port") may still carry a value meant for
      // any option it begins: in the argument after "=", else in the next one.
      if (c == '?' && isLong && what.size() > 2) {
        const size_t at = ArgumentOf(argv[static_cast<size_t>(optind - 1)]);
        const size_t equals = arg.find('=');
        for (Entry& cand : m_entries) {
          if (cand.isSwitch || cand.longName.compare(0, what.size() - 2, what, 2) != 0) continue;
          if (equals != std::string::npos)
            cand.places.emplace_back(at, equals + 1);
          else if (at + 1 < m_args.size())
            cand.places.emplace_back(at + 1, 0);
        }
      }
      continue;
    }
    Entry* e = nullptr;
    if (c >= kLongOnlyBase) {
      e = &m_entries[static_cast<size_t>(c - kLongOnlyBase)];
    } else {
      for (Entry& cand : m_entries)
        if (cand.shortName == c) e = &cand;
    }
    if (e == nullptr) continue;
    e->found = true;
    if (e->isSwitch) {
      if (e->flags & CmdLine_Help) help = true;
      continue;
    }
    e->value = optarg != nullptr ? optarg : "";
    if (optarg != nullptr) {
      const size_t at = ArgumentOf(optarg);
      if (at < m_args.size()) e->places.emplace_back(at, static_cast<size_t>(optarg - m_args[at].data()));
    }
    if (e->type == CmdLineType::Number) {
      errno = 0;
      char* end = nullptr;
      long n = strtol(e->value.c_str(), &end, 10);
      if (e->value.empty() || errno != 0 || *end != '\0') {
        if (fault.empty())
          fault = "'" + e->value + "' is not a correct numeric value for option '" + e->longName + "'.";
        continue;
      }
      e->number = n;
    }
  }
  if (!fault.empty()) {
    Fail(fault, giveUsage);
    return 1;
  }
  for (int i = optind; i < argc; ++i) m_params.emplace_back(argv[static_cast<size_t>(i)]);

  if (help) {
    if (giveUsage) Usage();
    return -1;
  }
  for (const Entry& e : m_entries) {
    if ((e.flags & CmdLine_Mandatory) && !e.found) {
      Fail("The value for the option '" + e.longName + "' must be specified.", giveUsage);
      return 1;
    }
  }
  size_t maxParams = 0;
  size_t minParams = 0;
  bool unlimited = false;
  for (const Param& p : m_paramDefs) {
    ++maxParams;
    if (p.flags & CmdLine_Mandatory) minParams = maxParams;
    if (p.flags & CmdLine_Multiple) unlimited = true;
  }
  if (m_params.size() < minParams) {
    Fail("The required parameter '" + m_paramDefs[m_params.size()].name + "' was not specified.", giveUsage);
    return 1;
  }
  if (!unlimited && m_params.size() > maxParams) {
    Fail("Unexpected parameter '" + m_params[maxParams] + "'", giveUsage);
    return 1;
  }
  return 0;
}

size_t CCmdLineParser::ArgumentOf(const char* at) const {
  for (size_t i = 0; i < m_args.size(); ++i) {
    const char* begin = m_args[i].data();
    if (at >= begin && at <= begin + m_args[i].size()) return i;
  }
  return m_args.size();
}

void CCmdLineParser::BlankValues(const std::vector<std::string>& longNames, int argc, char** argv) const {
  for (const Entry& e : m_entries) {
    bool named = false;
    for (const std::string& name : longNames) named = named || e.longName == name;
    if (!named) continue;
    for (const auto& [index, offset] : e.places) {
      // Only the argument the parser read: same place, same length.
      if (index >= static_cast<size_t>(argc) || argv[index] == nullptr) continue;
      const size_t length = strlen(argv[index]);
      if (length != m_args[index].size() || offset > length) continue;
      explicit_bzero(argv[index] + offset, length - offset);
    }
  }
}

const CCmdLineParser::Entry* CCmdLineParser::Find(const std::string& longName) const {
  for (const Entry& e : m_entries)
    if (e.longName == longName || (longName.size() == 1 && e.shortName == longName[0])) return &e;
  return nullptr;
}

bool CCmdLineParser::Found(const std::string& longName) const {
  const Entry* e = Find(longName);
  return e != nullptr && e->found;
}

bool CCmdLineParser::Found(const std::string& longName, std::string* value) const {
  const Entry* e = Find(longName);
  if (e == nullptr || !e->found || e->isSwitch) return false;
  *value = e->value;
  return true;
}

bool CCmdLineParser::Found(const std::string& longName, long* value) const {
  const Entry* e = Find(longName);
  if (e == nullptr || !e->found || e->isSwitch || e->type != CmdLineType::Number) return false;
  *value = e->number;
  return true;
}

std::string CCmdLineParser::GetUsageString() const {
  std::string prog = m_args[0];
  size_t slash = prog.rfind('/');
  if (slash != std::string::npos) prog = prog.substr(slash + 1);

  std::string line = "Usage: " + prog;
  std::vector<std::pair<std::string, std::string>> rows;
  for (const Entry& e : m_entries) {
    std::string valueName = e.type == CmdLineType::Number ? "<num>" : "<str>";
    std::string brief = e.shortName != 0 ? std::string("-") + e.shortName : "--" + e.longName;
    if (!e.isSwitch) brief += " " + valueName;
    line += (e.flags & CmdLine_Mandatory) ? " " + brief : " [" + brief + "]";

    std::string names;
    if (e.shortName != 0) names += std::string("-") + e.shortName;
    if (!e.longName.empty()) names += (names.empty() ? "--" : ", --") + e.longName;
    if (!e.isSwitch) names += (e.longName.empty() ? " " : "=") + valueName;
    rows.emplace_back(names, e.description);
  }
  for (const Param& p : m_paramDefs) {
    std::string brief = p.name + ((p.flags & CmdLine_Multiple) ? "..." : "");
    line += (p.flags & CmdLine_Mandatory) ? " " + brief : " [" + brief + "]";
    rows.emplace_back(p.name, p.description);
  }
  size_t width = 0;
  for (const auto& r : rows) width = std::max(width, r.first.size());
  std::string out = line + "\n";
  for (const auto& r : rows) out += "  " + r.first + std::string(width - r.first.size() + 2, ' ') + r.second + "\n";
  return out;
}

void CCmdLineParser::Usage() const { fputs(GetUsageString().c_str(), stdout); }

}  // namespace QvaCore
