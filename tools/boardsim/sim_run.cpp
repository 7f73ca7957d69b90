/*
 * Runs the simulated board until SIGINT or SIGTERM. After init_root it opens the control socket,
 * releases both keys, writes a pid file and makes a SimPty for each device that was asked for. It
 * then hands each control command to handle through control_serve. A Board ties together the root,
 * the terminals and a SimWatch, which is told after each send which bytes the system should read.
 * On stop, only the control socket, the device links and the pid file are removed, and the process
 * leaves through _exit.
 */
#include "sim_run.h"

#include "board_root.h"
#include "sim_control.h"
#include "sim_frames.h"
#include "sim_log.h"
#include "sim_pty.h"
#include "sim_watch.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Set only by on_signal; control_serve polls it to stop, and gps-script checks it between lines.
std::atomic<bool> g_bStop{false};

void on_signal(int) { g_bStop = true; }

constexpr int kDefaultPressMs = 200;
// A press lasts from 1 to 60000 ms; 200 ms is used when no length is given.
constexpr int kLongestPressMs = 60000;

using Words = std::vector<std::string>;

struct Board {
    fs::path root;
    std::unique_ptr<SimPty> pMcu;
    std::unique_ptr<SimPty> pGps;
    std::unique_ptr<SimWatch> pWatch;
};

// Always returns 1, so a command can report its error and return its status in one statement.
int fail(const Reply& reply, const std::string& szWhy) {
    reply("error: " + szWhy);
    return 1;
}

// On a failed send, only the error reply goes out: nothing is logged and the watch is not told to
// expect a read.
bool send_on(Board& b, SimPty* pPty, const std::vector<std::uint8_t>& bytes, const std::string& szWhat,
             const Reply& reply) {
    std::string szWhy;
    if (!pPty->send(bytes, szWhy)) {
        fail(reply, pPty->name() + ": " + szWhy);
        return false;
    }
    sim_log(pPty->name() + ": sent " + szWhat);
    b.pWatch->expect_read(pPty, szWhat);
    reply("sent " + szWhat);
    return true;
}

int cmd_mcu(Board& b, const Words& args, const Reply& reply) {
    if (!b.pMcu) return fail(reply, "the microcontroller is not simulated (boardsim run --no-mcu)");
    // Only the single word hangup is handled here; every other form goes to mcu_frame as a frame
    // command.
    if (args.size() == 1 && args[0] == "hangup") {
        if (!b.pMcu->hangup()) return fail(reply, "mcu: no new terminal");
        sim_log("mcu: hung up; the line is now " + b.pMcu->tty());
        reply("hung up; the line is now " + b.pMcu->tty());
        return 0;
    }
    std::string szWhy;
    const auto frame = mcu_frame(args, szWhy);
    if (!frame) return fail(reply, szWhy);
    // For raw, the description is the bytes alone; otherwise it is the command words followed by
    // the frame, so "battery 512" gives "battery 512 frame <hex>".
    std::string szWhat = args[0];
    for (std::size_t i = 1; i < args.size() && args[0] != "raw"; ++i) szWhat += " " + args[i];
    szWhat += " frame " + hex_bytes(*frame);
    if (args[0] == "raw") szWhat = "bytes " + hex_bytes(*frame);
    return send_on(b, b.pMcu.get(), *frame, szWhat, reply) ? 0 : 1;
}

std::string printable(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    for (char& c : s) {
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) c = '.';
    }
    return s;
}

// A sentence as the reports show it: in quotes, its line end dropped, control bytes as dots.
std::string in_quotes(const std::string& s) {
    std::string q(1, '"');
    q += printable(s);
    q += '"';
    return q;
}

int cmd_gps(Board& b, const Words& args, const Reply& reply) {
    if (!b.pGps) return fail(reply, "the GPS receiver is not simulated (boardsim run --no-gps)");
    // --raw counts only as the first word; each later word becomes its own line.
    const bool bRaw = !args.empty() && args[0] == "--raw";
    const std::size_t nFirst = bRaw ? 1 : 0;
    if (args.size() <= nFirst) return fail(reply, "gps [--raw] <sentence>...");
    std::string szLines;
    // Each word gets its own CR LF, and all the lines go out in a single send.
    for (std::size_t i = nFirst; i < args.size(); ++i) szLines += nmea_line(args[i], bRaw);
    const std::vector<std::uint8_t> bytes(szLines.begin(), szLines.end());
    return send_on(b, b.pGps.get(), bytes, in_quotes(szLines), reply) ? 0 : 1;
}

int cmd_gps_script(Board& b, const Words& args, const Reply& reply) {
    if (!b.pGps) return fail(reply, "the GPS receiver is not simulated (boardsim run --no-gps)");
    if (args.size() != 1) return fail(reply, "gps-script <file>");
    std::ifstream in(args[0]);
    if (!in) return fail(reply, "cannot read " + args[0]);
    // The whole file is parsed before anything is sent, so a bad line anywhere means nothing is
    // sent.
    std::vector<ScriptLine> lines;
    std::string szLine;
    for (int nLine = 1; std::getline(in, szLine); ++nLine) {
        std::string szWhy;
        if (auto l = parse_script_line(szLine, szWhy)) {
            lines.push_back(*l);
        } else if (!szWhy.empty()) {
            return fail(reply, args[0] + ":" + std::to_string(nLine) + ": " + szWhy);
        }
    }
    const auto start = std::chrono::steady_clock::now();
    for (const ScriptLine& l : lines) {
        // Times count from the start of sending, not from the previous line; a line whose time has
        // already passed goes out at once.
        std::this_thread::sleep_until(start + std::chrono::duration<double>(l.dAt));
        // Checked after each wait, so a stop ends the script once the current wait is over, before
        // that line is sent.
        if (g_bStop) return 1;
        const std::string szText = nmea_line(l.szText, false);
        const std::vector<std::uint8_t> bytes(szText.begin(), szText.end());
        if (!send_on(b, b.pGps.get(), bytes, in_quotes(szText), reply)) return 1;
    }
    return 0;
}

int cmd_key(Board& b, const Words& args, const Reply& reply) {
    if (args.empty() || args.size() > 2) return fail(reply, "key wps|reset|both [milliseconds]");
    std::vector<int> lines;
    if (args[0] == "wps" || args[0] == "both") lines.push_back(SIM_GPIO_KEY_WPS);
    if (args[0] == "reset" || args[0] == "both") lines.push_back(SIM_GPIO_KEY_RESET);
    if (lines.empty()) return fail(reply, "keys: wps (GPIO 28), reset (GPIO 19), both");
    int nMs = kDefaultPressMs;
    if (args.size() == 2) {
        char* pEnd = nullptr;
        const long n = std::strtol(args[1].c_str(), &pEnd, 10);
        // The whole word must be a number: "200ms" leaves pEnd on 'm' and is refused, and an
        // overflowing value that strtol clamps fails the range check.
        if (*pEnd != '\0' || n < 1 || n > kLongestPressMs) {
            return fail(reply, "a press lasts 1.." + std::to_string(kLongestPressMs) + " ms");
        }
        nMs = static_cast<int>(n);
    }
    // With both keys, lines[0] is the WPS line and the reset line is written as the fixed " and
    // 19".
    const std::string szWhat = args[0] + " key" + (lines.size() > 1 ? "s" : "") + " (GPIO " +
                               std::to_string(lines[0]) + (lines.size() > 1 ? " and 19" : "") + ")";
    // A value of 0 means pressed and 1 means released; this thread sleeps through the press, so
    // the command's reply waits for the release.
    for (int nGpio : lines) replace_file(gpio_value_path(b.root, nGpio), "0\n");
    sim_log(szWhat + " pressed for " + std::to_string(nMs) + " ms");
    std::this_thread::sleep_for(std::chrono::milliseconds(nMs));
    for (int nGpio : lines) replace_file(gpio_value_path(b.root, nGpio), "1\n");
    sim_log(szWhat + " released");
    reply(szWhat + " pressed for " + std::to_string(nMs) + " ms and released");
    return 0;
}

int handle(Board& b, const Words& words, const Reply& reply) {
    if (words.empty()) return fail(reply, "no command");
    const Words args(words.begin() + 1, words.end());
    const std::string& cmd = words[0];
    if (cmd == "status") {
        std::string s = b.pWatch->status();
        // Each full line of the status is replied separately; any text after the last newline is
        // not sent.
        for (std::size_t nl; (nl = s.find('\n')) != std::string::npos; s.erase(0, nl + 1)) reply(s.substr(0, nl));
        return 0;
    }
    if (cmd == "mcu") return cmd_mcu(b, args, reply);
    if (cmd == "gps") return cmd_gps(b, args, reply);
    if (cmd == "gps-script") return cmd_gps_script(b, args, reply);
    if (cmd == "key") return cmd_key(b, args, reply);
    return fail(reply, "unknown command " + cmd);
}

bool write_pid(const fs::path& p) {
    // Truncates any earlier pid file; the result is false when the file cannot be opened or
    // written.
    std::ofstream out(p, std::ios::trunc);
    out << ::getpid() << "\n";
    return static_cast<bool>(out);
}

}  // namespace

int run_board(const fs::path& root, const RunOptions& opts) {
    // init_root's nonzero status is returned unchanged.
    if (const int rc = init_root(root); rc != 0) return rc;
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    // Ignored, so a control client that leaves early makes writes fail instead of ending the
    // process.
    std::signal(SIGPIPE, SIG_IGN);

    const int fdListen = control_listen(root);
    if (fdListen < 0) return 1;
    // Keys are released at power-on, whatever a simulator that was stopped mid-press left.
    for (int nGpio : {SIM_GPIO_KEY_WPS, SIM_GPIO_KEY_RESET}) replace_file(gpio_value_path(root, nGpio), "1\n");

    const fs::path pidFile = root / "var/run/boardsim.pid";
    if (!write_pid(pidFile)) {
        std::fprintf(stderr, "boardsim: cannot write %s\n", pidFile.c_str());
        return 1;
    }
    Board b;
    b.root = root;
    sim_log("board root " + root.string());
    std::vector<SimPty*> ptys;
    if (opts.bMcu) {
        b.pMcu = std::make_unique<SimPty>(root / "dev/ttyO2", "mcu");
        if (!b.pMcu->ok()) {
            std::fprintf(stderr, "boardsim: cannot make the microcontroller's terminal\n");
            return 1;
        }
        ptys.push_back(b.pMcu.get());
        sim_log("supervisor microcontroller on /dev/ttyO2 (" + b.pMcu->tty() + ")");
    }
    if (opts.bGps) {
        b.pGps = std::make_unique<SimPty>(root / "dev/ttyO1", "gps");
        if (!b.pGps->ok()) {
            std::fprintf(stderr, "boardsim: cannot make the GPS receiver's terminal\n");
            return 1;
        }
        ptys.push_back(b.pGps.get());
        sim_log("GPS receiver on /dev/ttyO1 (" + b.pGps->tty() + ")");
    }
    // Made after the terminals, so the watch gets only the devices that are actually simulated.
    b.pWatch = std::make_unique<SimWatch>(root, ptys);
    sim_log("keys GPIO 28 (WPS) and GPIO 19 (reset) released; watching GPIO 52 (watchdog) and 45 (power-down)");
    sim_log("commands: boardsim key|mcu|gps|gps-script|status " + root.string() + " ... (see platform/README.md)");

    // b lives until _exit, so the captured reference stays valid for every connection still being
    // served.
    const CommandHandler handler = [&b](const Words& words, const Reply& reply) { return handle(b, words, reply); };
    control_serve(fdListen, handler, [] { return g_bStop.load(); });

    // Connections still being served (a long key press, a script) end with the process, so the
    // devices stay as they are; only what leads the system to them goes.
    ::close(fdListen);
    std::error_code ec;
    // Errors are ignored; a file that is already gone is fine.
    fs::remove(control_socket_path(root), ec);
    if (b.pMcu) b.pMcu->unlink();
    if (b.pGps) b.pGps->unlink();
    fs::remove(pidFile, ec);
    sim_log("stopped");
    // Flushed by hand because _exit neither flushes stdio nor runs destructors.
    std::fflush(stdout);
    ::_exit(0);
}
