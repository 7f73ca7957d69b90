// The board simulator: builds a board root for the system to run on, then plays the board's
// peripherals beside the running system and shows what the system does with its lines.
//
//   boardsim init <root>                      create the board root (kept when it is a board;
//                                             refused when it holds anything else)
//   boardsim check <root> [<address>]         may a run start there (writes nothing): a new or
//                                             empty root or a board that is not running, and
//                                             an address of this machine a client can reach
//   boardsim run <root> [--no-mcu] [--no-gps] create it when missing, then play the board
//                                             until a signal
//   boardsim status <root>                    the lines as the running simulator sees them
//   boardsim key <root> wps|reset|both [ms]   press a key (200 ms unless given)
//   boardsim mcu <root> <frame>...            send a microcontroller frame (alive, power-key,
//                                             battery <reading>, sample <count>, key <code>,
//                                             raw <hex>...) or hang the line up (hangup)
//   boardsim gps <root> [--raw] <sentence>... send NMEA sentences (the checksum is added)
//   boardsim gps-script <root> <file>         send the timed lines of a file
//   boardsim card-insert <root> <size>|<image> put a card in the SD slot; card-remove <root>,
//                                             card-resize <root> <size> (see sim_card.h)
#include "board_root.h"
#include "sim_card.h"
#include "sim_check.h"
#include "sim_control.h"
#include "sim_run.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: boardsim init <root>\n"
                 "       boardsim check <root> [<address>]\n"
                 "       boardsim run <root> [--no-mcu] [--no-gps]\n"
                 "       boardsim status <root>\n"
                 "       boardsim key <root> wps|reset|both [milliseconds]\n"
                 "       boardsim mcu <root> alive|power-key|battery <reading>|sample <count>|key <code>|"
                 "raw <hex>...|hangup\n"
                 "       boardsim gps <root> [--raw] <sentence>...\n"
                 "       boardsim gps-script <root> <file>\n"
                 "       boardsim card-insert <root> <size>|<image>; card-remove <root>; card-resize <root> <size>\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    const std::string cmd = argv[1];
    const fs::path root = fs::absolute(argv[2]);
    if (root == "/") {
        std::fprintf(stderr, "boardsim: refusing / as the board root\n");
        return 2;
    }
    std::vector<std::string> args(argv + 3, argv + argc);
    if (cmd == "init") return args.empty() ? init_root(root) : usage();
    if (cmd == "check") {
        if (args.size() > 1) return usage();
        return check_board(root, args.empty() ? std::nullopt : std::optional<std::string>(args[0]));
    }
    if (int rc = 0; card_command(root, cmd, args, rc)) return rc;
    if (cmd == "run") {
        RunOptions opts;
        for (const std::string& a : args) {
            if (a == "--no-mcu") {
                opts.bMcu = false;
            } else if (a == "--no-gps") {
                opts.bGps = false;
            } else {
                return usage();
            }
        }
        return run_board(root, opts);
    }
    if (cmd == "status" || cmd == "key" || cmd == "mcu" || cmd == "gps" || cmd == "gps-script") {
        // A script file is read by the simulator, from its own working directory.
        if (cmd == "gps-script" && args.size() == 1) args[0] = fs::absolute(args[0]).string();
        args.insert(args.begin(), cmd);
        return control_send(root, args);
    }
    return usage();
}
