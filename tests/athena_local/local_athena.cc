/*
 * Runs the service as a child process whose standard output is a pipe back to the test. Start
 * creates the data folder, forks, and waits for one line on the pipe, which must be the loopback
 * endpoint. The returned object owns the process, and destroying it ends the child.
 */
#include "tests/athena_local/local_athena.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "absl/strings/str_cat.h"

namespace tv::athenalocal::testing {

Result<std::unique_ptr<LocalAthena>> LocalAthena::Start(LocalAthenaOptions opts) {
  std::error_code ec;
  std::filesystem::create_directories(opts.data_dir, ec);
  if (ec) return Error::New(absl::StrCat("create ", opts.data_dir, ": ", ec.message()));
  std::vector<std::string> args = {opts.executable, "--port", "0", "--data", opts.data_dir};
  if (opts.demo) args.push_back("--demo");
  args.insert(args.end(), opts.extra_flags.begin(), opts.extra_flags.end());
  int fds[2];
  if (pipe(fds) != 0) return Error::New("pipe failed");
  pid_t pid = fork();
  if (pid < 0) return Error::New("fork failed");
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    if (!opts.stderr_path.empty()) {
      int err = open(opts.stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (err < 0) _exit(127);
      dup2(err, 2);
    }
    // The keys travel in the environment, not on the command line.
    setenv("ATHENA_LOCAL_ACCESS_KEY", opts.access_key.c_str(), 1);
    setenv("ATHENA_LOCAL_SECRET_KEY", opts.secret_key.c_str(), 1);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached when execv fails; _exit skips the exit handlers and buffers inherited from the test.
    _exit(127);
  }
  // With the parent's write end closed, a child that dies early gives end of file instead of a
  // wait for the timeout.
  close(fds[1]);
  std::unique_ptr<LocalAthena> p(new LocalAthena());
  p->pid_ = pid;
  p->opts_ = std::move(opts);
  // The endpoint line; the demo database may take a few seconds on first start.
  std::string line;
  char c;
  pollfd pfd{fds[0], POLLIN, 0};
  while (poll(&pfd, 1, 60000) == 1 && read(fds[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  close(fds[0]);
  if (line.rfind("http://127.0.0.1:", 0) != 0) {
    // Returning here destroys p, which stops the child.
    return Error::New(absl::StrCat("athena-local did not start: ", line));
  }
  p->endpoint_ = line;
  return p;
}

LocalAthena::~LocalAthena() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int st;
    // Reaps the child, so it is gone before the caller removes its data folder.
    waitpid(pid_, &st, 0);
  }
}

}  // namespace tv::athenalocal::testing
