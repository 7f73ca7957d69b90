/*
 * Records each command line in the transcript and acts out a few of them in the board root instead
 * of running them. plat_system first checks the configured "shell.fail" prefixes. emulate then
 * splits the line into words, drops redirections and "&", and dispatches on the program's
 * basename. A redirected command that has no emulation gets canned text taken from configuration.
 * Only the HTTP server command starts anything real.
 */
#include "shell.h"

#include "board_internal.h"
#include "httpd_internal.h"

#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {


// One word of the command line. bQuoted marks that any part of it came from quotes, so a quoted
// ">" or "&" stays an ordinary argument.
struct Word {
    std::string text;
    bool bQuoted = false;
};

// Splits a command line into words, honouring double and single quotes and backslash escapes
// inside double quotes. Redirection operators become words of their own.
std::vector<Word> split_words(std::string_view cmd) {
    std::vector<Word> words;
    Word cur;
    bool inWord = false;
    for (std::size_t i = 0; i < cmd.size(); ++i) {
        const char c = cmd[i];
        if (c == '"' || c == '\'') {
            const char q = c;
            inWord = true;
            cur.bQuoted = true;
            // The quoted part joins the current word, so a"b c" becomes the single word "ab c". An
            // unclosed quote runs to the end of the line. Inside double quotes a backslash takes
            // the next character literally.
            for (++i; i < cmd.size() && cmd[i] != q; ++i) {
                if (q == '"' && cmd[i] == '\\' && i + 1 < cmd.size()) ++i;
                cur.text.push_back(cmd[i]);
            }
            continue;
        }
        if (c == ' ' || c == '\t') {
            if (inWord) words.push_back(std::move(cur));
            cur = {};
            inWord = false;
            continue;
        }
        if (c == '>' || c == '&') {
            // "2>" and ">" and "&" are operators; "2" directly before ">" belongs to it.
            if (c == '>' && inWord && cur.text == "2" && !cur.bQuoted) {
                cur.text = "2>";
                words.push_back(std::move(cur));
                cur = {};
                inWord = false;
                continue;
            }
            if (inWord) words.push_back(std::move(cur));
            cur = {};
            inWord = false;
            words.push_back({std::string(1, c), false});
            continue;
        }
        inWord = true;
        cur.text.push_back(c);
    }
    if (inWord) words.push_back(std::move(cur));
    return words;
}

bool starts_with(std::string_view s, std::string_view prefix) {
    // substr stops at the end of s, so a prefix longer than s never matches.
    return s.substr(0, prefix.size()) == prefix;
}

std::string basename_of(std::string_view prog) {
    const auto slash = prog.rfind('/');
    return std::string(slash == std::string_view::npos ? prog : prog.substr(slash + 1));
}

// Canned output for a redirected command: an explicit rule of the board configuration
// ("shell.output = <command prefix> => <board file>") or /etc/boardsim/output/<program>.
std::string canned_output_for(std::string_view cmd, std::string_view prog) {
    // Rules are tried in configuration order. The first rule whose prefix matches and whose file
    // reads wins; a matching rule whose file cannot be read falls through to the next rule.
    for (const auto& rule : plat_config_get_all("shell.output")) {
        const auto arrow = rule.find("=>");
        if (arrow == std::string::npos) continue;
        std::string prefix = rule.substr(0, arrow);
        std::string file = rule.substr(arrow + 2);
        while (!prefix.empty() && prefix.back() == ' ') prefix.pop_back();
        while (!file.empty() && file.front() == ' ') file.erase(file.begin());
        if (!prefix.empty() && starts_with(cmd, prefix)) {
            std::string text;
            if (plat_read_file(file, text)) return text;
        }
    }
    std::string text;
    // The result of this read is not checked; whatever text holds is returned and written to the
    // target.
    plat_read_file("/etc/boardsim/output/" + basename_of(prog), text);
    return text;
}

void emulate(std::string_view cmd) {
    const auto words = split_words(cmd);
    std::vector<std::string> args;
    std::string stdoutTarget;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const auto& w = words[i];
        // The word after ">" or "2>" is consumed as that operator's target. Only ">" sets
        // stdoutTarget, so the last ">" wins. An operator at the end of the line is simply
        // dropped.
        if (!w.bQuoted && (w.text == ">" || w.text == "2>")) {
            if (i + 1 < words.size()) {
                if (w.text == ">") stdoutTarget = words[i + 1].text;
                ++i;
            }
            continue;
        }
        if (!w.bQuoted && w.text == "&") continue;
        args.push_back(w.text);
    }
    if (args.empty()) return;
    const std::string prog = basename_of(args[0]);
    // Output to /dev/null or to the terminal counts as not captured, so echo and canned output
    // write nothing in that case.
    const bool toFile = !stdoutTarget.empty() && stdoutTarget != "/dev/null";

    if (prog == "echo") {
        if (!toFile) return;
        std::string text;
        for (std::size_t i = 1; i < args.size(); ++i) {
            if (i > 1) text.push_back(' ');
            text += args[i];
        }
        text.push_back('\n');
        plat_write_file(stdoutTarget, text);
        return;
    }
    // cp is emulated only in its two-operand form. Errors are absorbed in ec, and the command
    // still reports success.
    if (prog == "cp" && args.size() == 3) {
        std::error_code ec;
        const auto dst = plat_path(args[2]);
        fs::create_directories(fs::path(dst).parent_path(), ec);
        fs::copy_file(plat_path(args[1]), dst, fs::copy_options::overwrite_existing, ec);
        return;
    }
    if (prog == "rm") {
        for (std::size_t i = 1; i < args.size(); ++i) {
            // Options such as -f are skipped, and directories are left alone, so rm never removes
            // a tree.
            if (args[i].empty() || args[i][0] == '-') continue;
            std::error_code ec;
            if (!fs::is_directory(plat_path(args[i]), ec)) fs::remove(plat_path(args[i]), ec);
        }
        return;
    }
    if (prog == "mknod" && args.size() >= 2) {
        const auto path = plat_path(args[1]);
        std::error_code ec;
        fs::create_directories(fs::path(path).parent_path(), ec);
        // mknod is acted out as an empty file at the board path. Anything already at that path is
        // kept.
        if (!fs::exists(path, ec)) plat_write_file(args[1], "");
        return;
    }
    // The HTTP server is the one program that really runs (on a host copy of its configuration).
    if (args[0] == PLAT_HTTPD_BOARD_BINARY && args.size() == 3 && args[1] == "-f") {
        plat_httpd_start(args[2]);
        return;
    }
    if (toFile) plat_write_file(stdoutTarget, canned_output_for(cmd, args[0]));
}

bool scripted_failure(std::string_view cmd) {
    for (const auto& prefix : plat_config_get_all("shell.fail")) {
        if (!prefix.empty() && starts_with(cmd, prefix)) return true;
    }
    return false;
}

} // namespace

int plat_system(const char* szCommand) {
    // A null command answers 0 and records nothing.
    if (szCommand == nullptr) return 0;
    const std::string_view cmd(szCommand);
    // Every command goes to the transcript before anything else happens, including commands
    // scripted to fail.
    plat_transcript_append(cmd);
    if (scripted_failure(cmd)) return 1 << 8;  // as system() reports "exit status 1"
    emulate(cmd);
    return 0;
}
