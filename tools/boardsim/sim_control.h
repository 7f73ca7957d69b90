// The running simulator's command socket (boardsim.sock in the board's socket directory,
// plat_socket_dir: <root>/var/run unless the root's path is too long for it): one command a
// connection, its words one a line and an empty line after them; the answer is text lines and a
// last line "= <status>".
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

// What a command handler writes back; false once the client has gone.
using Reply = std::function<bool(const std::string& szLine)>;
using CommandHandler = std::function<int(const std::vector<std::string>& words, const Reply& reply)>;

std::filesystem::path control_socket_path(const std::filesystem::path& root);

// A simulator answers on the root's socket: the board runs.
bool control_answers(const std::filesystem::path& root);
// Listens on the socket; -1 (with a message) when it cannot, or when a simulator already answers
// there.
int control_listen(const std::filesystem::path& root);
// Serves connections until stop() is true, each command on a thread of its own.
void control_serve(int fdListen, const CommandHandler& handler, const std::function<bool()>& stop);

// Sends one command to the simulator running on the root, prints its answer, returns its status
// (2 when no simulator runs there).
int control_send(const std::filesystem::path& root, const std::vector<std::string>& words);
