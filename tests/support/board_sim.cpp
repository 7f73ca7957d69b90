/*
 * Runs the simulator as a forked child whose output goes to boardsim.txt under the board root, and
 * drives it with separate one-shot "boardsim <command> <root>" runs against that same root. The
 * constructor returns once "status" succeeds or ten seconds pass, and ready() tells which. stop()
 * does nothing once the pid is reset, so calling it before the destructor is harmless.
 */
#include "board_sim.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

std::string boardsim_bin() { return test_bin_dir() + "/tools/boardsim/boardsim"; }

}  // namespace

BoardSim::BoardSim(const TestBoard& board, const std::vector<std::string>& options)
    : m_szRoot(board.root()), m_szOut(board.root() + "/boardsim.txt") {
    const std::string bin = boardsim_bin();
    std::vector<std::string> args = {bin, "run", m_szRoot};
    args.insert(args.end(), options.begin(), options.end());
    m_pid = ::fork();
    if (m_pid == 0) {
        // In the child, standard output and standard error share one truncated file, so output()
        // sees them interleaved.
        const int fd = ::open(m_szOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fd, STDOUT_FILENO);
        ::dup2(fd, STDERR_FILENO);
        std::vector<char*> argv;
        // execv wants mutable char pointers, which the child's own args strings supply.
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(bin.c_str(), argv.data());
        ::_exit(127);
    }
    m_bReady = wait_until([&] { return command("status").nExit == 0; }, std::chrono::seconds(10));
}

BoardSim::~BoardSim() { stop(); }

void BoardSim::stop() {
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGTERM);
    int status = 0;
    // Up to 250 polls of 20 ms, about five seconds, before falling back to SIGKILL.
    for (int i = 0; i < 250; ++i) {
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, &status, 0);
    m_pid = -1;
}

std::string BoardSim::output() const { return read_text_file(m_szOut); }

RunResult BoardSim::command(const std::string& szCommand, const std::vector<std::string>& args) const {
    std::vector<std::string> all = {boardsim_bin(), szCommand, m_szRoot};
    all.insert(all.end(), args.begin(), args.end());
    return run(all, 90);
}

std::map<std::string, std::string> BoardSim::status() const {
    std::map<std::string, std::string> out;
    std::istringstream in(command("status").szOutput);
    for (std::string line; std::getline(in, line);) {
        const auto eq = line.find(" = ");
        // Only lines containing " = " count; a repeated key keeps its last value.
        if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 3);
    }
    return out;
}
