// A fresh board root per test, laid out by the board simulator, with the platform layer
// pointed at it.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

class TestBoard {
public:
    // Creates <TMPDIR>/doccam-XXXXXX, runs "boardsim init" on it, points the layer at it and
    // gives the board a loopback address of its own (127.88.x.y). With nRootLength, the root is a
    // directory below it whose path is that many bytes long (path_of_length).
    explicit TestBoard(std::size_t nRootLength = 0);
    ~TestBoard();
    TestBoard(const TestBoard&) = delete;
    TestBoard& operator=(const TestBoard&) = delete;

    const std::string& root() const { return m_szRoot; }
    std::string path(const std::string& boardPath) const { return m_szRoot + boardPath; }
    // Appends lines to etc/board.conf and reloads the configuration.
    void configure(const std::string& lines) const;
    std::string read(const std::string& boardPath) const;
    void write(const std::string& boardPath, const std::string& text) const;
    std::string transcript() const { return read("/var/log/commands.log"); }
    std::string address() const;

private:
    std::string m_szTop;
    std::string m_szRoot;
};

// A scratch directory <TMPDIR>/<prefix>-XXXXXX of a test's own, removed with everything in it at
// its end (kept with DOCCAM_KEEP_BOARD); dir is empty when it could not be made.
struct ScratchDir {
    explicit ScratchDir(const std::string& szPrefix);
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    std::filesystem::path dir;
};

// A path of exactly nLength bytes: dir, then directories of at most 100 bytes each below it
// ("ddd..."); nothing is made. Empty when dir alone is as long.
std::string path_of_length(const std::filesystem::path& dir, std::size_t nLength);

// Removes the directory of a board's sockets that lies outside its root (plat_socket_dir), as the
// root itself is removed.
void remove_socket_dir(const std::string& szRoot);

// A loopback address in the /16 szNet ("127.88") of this process and its running test: the same
// test in two test runs side by side gets two addresses, so fixed ports never meet.
std::string own_loopback_address(const std::string& szNet);

// A TCP port that nothing uses on that address now (the kernel's choice); 0 when none was given.
unsigned free_tcp_port(const std::string& szAddr);

// A whole file's bytes; empty when it cannot be read.
std::string read_text_file(const std::string& szPath);

// Polls a condition until it holds or the limit passes; its last answer.
template <class Pred>
bool wait_until(Pred p, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (p()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return p();
}

// Every entry under a directory by its path below it: a file's bytes, a directory as "<dir>", a
// link as "<link TARGET>", anything else as "<special>" (never opened); a path that is a file
// gives that file's bytes under "".
std::map<std::string, std::string> directory_contents(const std::string& szDir);

// How often a piece of text stands in a text (overlaps counted).
std::size_t count_in(const std::string& text, const std::string& what);

// The lines of a text, without their line ends.
std::vector<std::string> lines_of(const std::string& text);

// Directory of the build (for the doccam and boardsim binaries) and of the sources.
std::string test_bin_dir();
std::string test_source_dir();
