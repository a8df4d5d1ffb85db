// A program for the launcher's tests to start: it writes what it was given (its arguments, its
// environment, its working folder and the descriptors it holds open) to "launch-report.json" in its
// working folder, then runs until a file "stop" appears there (at most two minutes).

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

extern char** environ;

int main(int argc, char** argv) {
  nlohmann::json report;
  report["arguments"] = nlohmann::json::array();
  for (int i = 1; i < argc; ++i) report["arguments"].push_back(argv[i]);
  report["environment"] = nlohmann::json::object();
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    const auto equals = text.find('=');
    report["environment"][text.substr(0, equals)] = equals == std::string::npos ? "" : text.substr(equals + 1);
  }
  report["workingDirectory"] = std::filesystem::current_path().string();
  report["sessionLeader"] = getsid(0) == getpid();
  report["descriptors"] = nlohmann::json::array();
  if (DIR* folder = opendir("/proc/self/fd")) {
    const int own = dirfd(folder);
    while (const dirent* entry = readdir(folder)) {
      const std::string name = entry->d_name;
      if (name == "." || name == ".." || std::stoi(name) == own) continue;
      report["descriptors"].push_back(std::stoi(name));
    }
    closedir(folder);
  }
  {
    std::ofstream out("launch-report.json.tmp");
    out << report.dump();
  }
  std::filesystem::rename("launch-report.json.tmp", "launch-report.json");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!std::filesystem::exists("stop") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 0;
}
