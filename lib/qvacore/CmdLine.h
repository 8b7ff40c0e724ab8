// CCmdLineParser: switches, options with text or number values and positional parameters, parsed with
// getopt_long ("-p 4118", "-p4118", "--port=4118", "--port 4118"), with help and usage text.
//
//   QvaCore::CCmdLineParser p(argc, argv);
//   p.AddStandard();
//   p.AddSwitch('d', "debug", "debug mode - prevents the program from forking on Unix");
//   p.AddOption('p', "port", "the TCP port to listen on", QvaCore::CmdLineType::Number);
//   if (p.Parse() != 0) return false;
//   long port;
//   if (p.Found("port", &port)) ...
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace QvaCore {

enum class CmdLineType { String, Number };

enum CmdLineFlags : int {
  CmdLine_Optional = 0,
  CmdLine_Mandatory = 1,  // Parse fails when the option (or parameter) is missing
  CmdLine_Help = 2,       // a switch that makes Parse print the usage and answer -1
  CmdLine_Multiple = 4,   // parameters: takes all remaining arguments
};

class CCmdLineParser {
 public:
  CCmdLineParser(int argc, const char* const* argv);

  // shortName 0: long name only. Names are looked up by the long name.
  void AddSwitch(char shortName, const std::string& longName, const std::string& description, int flags = 0);
  void AddOption(char shortName, const std::string& longName, const std::string& description,
                 CmdLineType type = CmdLineType::String, int flags = 0);
  // Positional parameter; without any AddParam extra arguments are an error.
  void AddParam(const std::string& name, const std::string& description, int flags = 0);
  // -h/--help (help switch) and -v/--verbose.
  void AddStandard();

  // 0: parsed; -1: help was asked for (usage printed to standard output); 1: error (message and usage
  // printed to standard error, and kept in GetError). With giveUsage false nothing is printed.
  int Parse(bool giveUsage = true);

  // Overwrites with NUL bytes, in `argv` (the arguments this parser was made from, as main got them),
  // every value given to one of the named options, and a value a refused abbreviation may have meant
  // for one ("--pass=x" where "--password" and "--passwd-file" both begin so). Every user reads a
  // process's arguments in /proc/PID/cmdline; the parser keeps what it read. Call it after Parse,
  // whatever Parse answered.
  void BlankValues(const std::vector<std::string>& longNames, int argc, char** argv) const;

  bool Found(const std::string& longName) const;
  bool Found(const std::string& longName, std::string* value) const;
  bool Found(const std::string& longName, long* value) const;
  // Values of the positional parameters in order.
  const std::vector<std::string>& GetParams() const { return m_params; }
  const std::string& GetError() const { return m_error; }
  std::string GetUsageString() const;
  void Usage() const;  // prints the usage text to standard output

 private:
  struct Entry {
    bool isSwitch = false;
    char shortName = 0;
    std::string longName;
    std::string description;
    CmdLineType type = CmdLineType::String;
    int flags = 0;
    bool found = false;
    std::string value;
    long number = 0;
    // Where each value given to the option lies: the argument's index and the value's offset in it.
    std::vector<std::pair<size_t, size_t>> places;
  };
  struct Param {
    std::string name;
    std::string description;
    int flags = 0;
  };

  void AddEntry(bool isSwitch, char shortName, const std::string& longName, const std::string& description,
                CmdLineType type, int flags);
  const Entry* Find(const std::string& longName) const;
  bool Fail(const std::string& message, bool giveUsage);
  // The index of the argument that holds `at` (a pointer into one of m_args), or m_args.size().
  size_t ArgumentOf(const char* at) const;

  std::vector<std::string> m_args;
  std::vector<Entry> m_entries;
  std::vector<Param> m_paramDefs;
  std::vector<std::string> m_params;
  std::string m_error;
};

}  // namespace QvaCore
