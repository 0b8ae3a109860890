// The processes a benchmark starts (a local service, plugins, Python peers): each is killed when
// the benchmark fails, exits or is interrupted (SIGINT, SIGTERM, SIGHUP), and dies with it.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace tv::bench {

inline constexpr int kMaxChildren = 8;

inline std::atomic<pid_t>* ChildSlots() {
  static std::atomic<pid_t> slots[kMaxChildren] = {-1, -1, -1, -1, -1, -1, -1, -1};
  return slots;
}

inline void KillChildren() {
  for (int i = 0; i < kMaxChildren; ++i) {
    pid_t p = ChildSlots()[i].exchange(-1);
    if (p > 0) kill(p, SIGKILL);
  }
}

inline void OnFatalSignal(int sig) {
  KillChildren();
  signal(sig, SIG_DFL);
  raise(sig);
}

// Kills every registered child on exit and on SIGINT, SIGTERM or SIGHUP.
inline void KillChildrenOnExit() {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) signal(sig, OnFatalSignal);
  std::atexit(KillChildren);
}

// Registers (pid > 0) or forgets (pid = -1) the child of a slot.
inline void SetChild(int slot, pid_t pid) { ChildSlots()[slot] = pid; }

[[noreturn]] inline void Fail(const std::string& program, const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program.c_str(), what.c_str());
  KillChildren();
  std::exit(2);
}

// Spawns argv with its standard output on a pipe (*out_fd) and, when err_path is given, its
// standard error into that file; the child is killed when this process dies. Returns -1 when
// the process cannot be started. The kernel sends the parent-death signal when the calling
// *thread* ends: call it from a thread that lives as long as the child is needed.
inline pid_t Spawn(const std::vector<std::string>& argv, int* out_fd,
                   const std::string& err_path = "") {
  int p[2];
  if (pipe(p) != 0) return -1;
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    dup2(p[1], STDOUT_FILENO);
    close(p[0]);
    close(p[1]);
    if (!err_path.empty()) {
      FILE* f = std::fopen(err_path.c_str(), "w");
      if (f == nullptr) _exit(127);
      dup2(fileno(f), STDERR_FILENO);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  close(p[1]);
  *out_fd = p[0];
  return pid;
}

// One line (without its newline) read from fd, at most 64 KiB.
inline std::string ReadLine(int fd) {
  std::string line;
  char c;
  while (line.size() < (64 << 10) && read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

// Stops the child of a slot (SIGTERM) and waits for it.
inline void Reap(int slot) {
  pid_t p = ChildSlots()[slot].exchange(-1);
  if (p <= 0) return;
  kill(p, SIGTERM);
  int status = 0;
  waitpid(p, &status, 0);
}

inline double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace tv::bench
