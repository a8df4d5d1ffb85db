#pragma once
// The proportional set size (PSS) of a process tree, as the memory benchmarks of the window read it.

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

namespace brimvale::bench {

constexpr double kKibPerMb = 1e6 / 1024.0;  // KiB, as the kernel counts, in a megabyte of 10^6 bytes

// Every process whose chain of parents reaches `root`, and `root` itself.
inline std::set<pid_t> process_tree(pid_t root) {
  std::map<pid_t, pid_t> parents;
  if (DIR* proc = ::opendir("/proc")) {
    while (dirent* entry = ::readdir(proc)) {
      const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
      if (pid <= 0) continue;
      std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
      std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
      // The name in parentheses may hold spaces: the fields after it start past its last ')'.
      const auto close = text.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream fields(text.substr(close + 2));
      std::string state;
      pid_t parent = 0;
      fields >> state >> parent;
      parents[pid] = parent;
    }
    ::closedir(proc);
  }
  std::set<pid_t> tree{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, parent] : parents)
      if (tree.contains(parent) && tree.insert(pid).second) grew = true;
  }
  return tree;
}

// The tree's PSS in megabytes, all of it and its anonymous part, and each process's share by its
// name (the native process, WebKitWebProcess, WebKitNetworkProcess). The anonymous part is the tree's
// own; the rest is its share of library pages, which shrinks as other programs map the same ones.
struct TreePss {
  double total_mb = 0;
  double anonymous_mb = 0;
  std::map<std::string, double> by_process_mb;
};

// The short name the kernel keeps, cut to its first 15 bytes ("WebKitWebProces").
inline std::string process_name(pid_t pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

inline TreePss tree_pss(pid_t root) {
  TreePss pss;
  long total = 0;
  long anonymous = 0;
  for (const pid_t pid : process_tree(root)) {
    long own = 0;
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (std::string line; std::getline(rollup, line);) {
      if (line.starts_with("Pss:")) own += std::atol(line.c_str() + 4);
      if (line.starts_with("Pss_Anon:")) anonymous += std::atol(line.c_str() + 9);
    }
    total += own;
    pss.by_process_mb[pid == root ? std::string("app") : process_name(pid)] += static_cast<double>(own) / kKibPerMb;
  }
  pss.total_mb = static_cast<double>(total) / kKibPerMb;
  pss.anonymous_mb = static_cast<double>(anonymous) / kKibPerMb;
  return pss;
}

}  // namespace brimvale::bench
